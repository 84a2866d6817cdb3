#pragma once

#include "filters/notification_filter.h"

#include <QDialog>

#include <optional>

class QComboBox;
class QLineEdit;
class QPushButton;
class QShowEvent;
class QSpinBox;

// The modal dialog that adds a notification filter rule or edits one: match kind, value,
// delay, the two destinations and the merge delay. Any value is accepted, the empty one too.
class LarkspanAddFilterDialog : public QDialog {
    Q_OBJECT

  public:
    // Without a rule the dialog starts at "begins with", an empty value, 0, "Allow", "Allow"
    // and 0; with one it shows that rule's fields. The match kinds are offered in words (each
    // entry's data is the kind as stored). A text that is not among a box's choices leaves the
    // box at its first choice, and a number outside 0..3600 is shown clamped.
    explicit LarkspanAddFilterDialog(
        QWidget* parent = nullptr,
        const std::optional<larkspan::filters::FilterRule>& filter_data = std::nullopt);

    // The rule as entered, enabled: id 0, enabled 1, then the fields of the dialog.
    larkspan::filters::FilterRule get_filter_data() const;

    QComboBox* filter_type_combo = nullptr;
    QLineEdit* filter_value_input = nullptr;
    QSpinBox* delay_input = nullptr;
    QComboBox* send_to_log_combo = nullptr;
    QComboBox* send_to_notification_combo = nullptr;
    QSpinBox* merge_delay_input = nullptr;
    QPushButton* ok_button = nullptr;
    QPushButton* cancel_button = nullptr;

  protected:
    // Kept on the screen's free area (a small screen, a large scale factor).
    void showEvent(QShowEvent* event) override;

  private:
    bool fitted_to_screen_ = false;
};
