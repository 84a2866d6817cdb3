/*
 * Builds a form for one notification filter rule and turns its fields back into a rule. The
 * constructor creates the widgets and, when given a rule, fills them from it. get_filter_data
 * reads the widgets afresh at each call, so they are the only copy of what was entered. Nothing
 * here touches the rule database: OK and Cancel just end the dialog with a result, and storing the
 * rule is left to the caller.
 */
#include "filters/add_filter_dialog.h"

#include "platform/ui/window_fit.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>

#include <algorithm>
#include <limits>

using larkspan::filters::FilterRule;

namespace {

constexpr int kMaxSeconds = 3600;

QSpinBox* seconds_box(QWidget* parent) {
    auto* box = new QSpinBox(parent);
    box->setRange(0, kMaxSeconds);
    return box;
}

void select_text(QComboBox* box, const QString& text) {
    // Case counts: "block" does not find "Block" and falls back to the first entry, "Allow".
    const int index = box->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    box->setCurrentIndex(index >= 0 ? index : 0);
}

// Picks the entry that stands for the stored `value`.
void select_data(QComboBox* box, const QString& value) {
    const int index = box->findData(value, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    box->setCurrentIndex(index >= 0 ? index : 0);
}

// Clamped while still 64 bits wide, because narrowing first could wrap: 4294967296 would become 0,
// whereas here it gives 3600. A value of -5 gives 0.
int clamped_seconds(qint64 value) {
    return static_cast<int>(std::clamp<qint64>(value, 0, kMaxSeconds));
}

}  // namespace

LarkspanAddFilterDialog::LarkspanAddFilterDialog(QWidget* parent,
                                                 const std::optional<FilterRule>& filter_data)
    : QDialog(parent) {
    // Titled by what it does.
    setWindowTitle(filter_data ? QStringLiteral("Edit Filter") : QStringLiteral("Add Filter"));
    setGeometry(100, 100, 600, 400);
    larkspan::ui::fit_to_screen(this);

    // The match kinds in words; each entry keeps the kind as it is stored.
    filter_type_combo = new QComboBox(this);
    // The stored kind travels as item data, which select_data searches and get_filter_data
    // returns, so the wording shown can change without altering stored rules.
    for (const larkspan::filters::MatchKind& kind : larkspan::filters::match_kinds())
        filter_type_combo->addItem(kind.shown, kind.stored);
    filter_value_input = new QLineEdit(this);
    // A rule's value may be longer than a line edit takes by default; editing such a rule
    // must not cut it short.
    filter_value_input->setMaxLength(std::numeric_limits<int>::max());
    // Widgets are created in the order of the rows, since Tab follows creation order by default.
    delay_input = seconds_box(this);
    send_to_log_combo = new QComboBox(this);
    // These texts are themselves the stored values, and routing compares them with "Allow", so
    // they cannot be reworded or translated on their own.
    send_to_log_combo->addItems({QStringLiteral("Allow"), QStringLiteral("Block")});
    send_to_notification_combo = new QComboBox(this);
    send_to_notification_combo->addItems({QStringLiteral("Allow"), QStringLiteral("Block")});
    merge_delay_input = seconds_box(this);
    ok_button = new QPushButton(QStringLiteral("&OK"), this);
    cancel_button = new QPushButton(QStringLiteral("&Cancel"), this);
    connect(ok_button, &QPushButton::clicked, this, &QDialog::accept);
    connect(cancel_button, &QPushButton::clicked, this, &QDialog::reject);

    auto* layout = new QGridLayout(this);
    const auto add_row = [&](int row, const char* label, QWidget* field) {
        auto* text = new QLabel(QString::fromLatin1(label), this);
        text->setTextFormat(Qt::PlainText);
        // The buddy makes the label's & shortcut move the focus to the field.
        text->setBuddy(field);
        layout->addWidget(text, row, 0);
        layout->addWidget(field, row, 1);
    };
    add_row(0, "Filter &Type:", filter_type_combo);
    add_row(1, "Filter &Value:", filter_value_input);
    add_row(2, "&Delay (seconds):", delay_input);
    add_row(3, "Send to &Log:", send_to_log_combo);
    add_row(4, "Send to &Notification:", send_to_notification_combo);
    add_row(5, "&Merge Delay (seconds):", merge_delay_input);
    layout->addWidget(ok_button, 6, 0);
    layout->addWidget(cancel_button, 6, 1);

    if (filter_data) {
        select_data(filter_type_combo, filter_data->type);
        filter_value_input->setText(filter_data->value);
        // setText leaves the cursor at the end, which would scroll a long value's beginning out of
        // view.
        filter_value_input->setCursorPosition(0);
        delay_input->setValue(clamped_seconds(filter_data->delay));
        select_text(send_to_log_combo, filter_data->send_to_log);
        select_text(send_to_notification_combo, filter_data->send_to_notification);
        merge_delay_input->setValue(clamped_seconds(filter_data->merge_delay));
    }
}

// The id and enabled state of the rule being edited are not kept here; a caller that wants to
// preserve them must take them from its own copy.
FilterRule LarkspanAddFilterDialog::get_filter_data() const {
    FilterRule rule;
    rule.id = 0;
    rule.enabled = 1;
    rule.type = filter_type_combo->currentData().toString();
    rule.value = filter_value_input->text();
    rule.delay = delay_input->value();
    rule.send_to_log = send_to_log_combo->currentText();
    rule.send_to_notification = send_to_notification_combo->currentText();
    rule.merge_delay = merge_delay_input->value();
    return rule;
}

void LarkspanAddFilterDialog::showEvent(QShowEvent* event) {
    // Only the first showing fits the window, so a size the user chose survives hiding and showing
    // again.
    if (!fitted_to_screen_) {
        fitted_to_screen_ = true;
        larkspan::ui::fit_to_screen(this);
    }
    QDialog::showEvent(event);
}
