#pragma once

// "Mirror Settings": the names never mirrored (one pattern a line), the two catch-up switches,
// the limits above which a deletion waits for the user's answer, and whether the mirrors still
// running when the program ends start again at its next start, kept in the settings database.
// Monitors started afterwards use them.

#include <QDialog>

class QCheckBox;
class QPlainTextEdit;
class QSpinBox;

namespace larkspan::sync {

class MirrorSettingsDialog : public QDialog {
    Q_OBJECT

  public:
    // Shows the settings stored in `database` (the settings database when empty).
    explicit MirrorSettingsDialog(QWidget* parent = nullptr, const QString& database = QString());

    QPlainTextEdit* patterns_edit = nullptr;
    QCheckBox* catch_up_check = nullptr;
    QCheckBox* delete_extras_check = nullptr;
    QSpinBox* mass_files_spin = nullptr;
    QSpinBox* mass_percent_spin = nullptr;
    QCheckBox* resume_check = nullptr;

    // Stores what the dialog shows; errors are shown in a message box.
    bool save();

  private:
    QString database_;
};

// Opens the dialog through the program's dialog seam and stores the settings on OK.
void show_mirror_settings(QWidget* parent);

}  // namespace larkspan::sync
