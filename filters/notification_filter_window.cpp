// The notification manager window: the rule table with its state buttons, the rule buttons and
// the add/edit dialog. The engine and the merge settings are in notification_filter.cpp.
#include "filters/add_filter_dialog.h"
#include "filters/notification_filter.h"
#include "platform/ui/window_fit.h"

#include "platform/ui/console.h"
#include "platform/ui/dialogs.h"
#include "storage/paths.h"
#include "storage/sqlite_db.h"

#include <QAbstractItemView>
#include <QBrush>
#include <QColor>
#include <QFont>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QTableWidget>
#include <algorithm>

using larkspan::filters::FilterRule;
using larkspan::filters::FilterStoreError;
using larkspan::storage::Db;

namespace {

const QColor kEnabledColour(200, 255, 200);
const QColor kDisabledColour(255, 200, 200);
constexpr int kValueColumnWidth = 300;

QPushButton* rule_button(const char* text, QWidget* parent) {
    auto* button = new QPushButton(QString::fromLatin1(text), parent);
    // As wide as its text needs in the desktop's font, and never narrower than 150.
    button->setFixedSize(std::max(150, button->sizeHint().width()), 30);
    return button;
}

// Puts `text` into a cell, reusing the cell's item; the cells show the rules and are never
// edited in place. The user's own rules are shown in bold.
void set_cell(QTableWidget* table, int row, int column, const QString& text,
              const QBrush& background, bool own_rule) {
    QTableWidgetItem* item = table->item(row, column);
    if (!item) {
        item = new QTableWidgetItem();
        item->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
        table->setItem(row, column, item);
    }
    if (item->text() != text)
        item->setText(text);
    if (item->background() != background)
        item->setBackground(background);
    // Dark text on the light row colours, whatever the desktop's palette (a dark palette would
    // give light text on light green).
    static const QBrush kText{QColor(Qt::black)};
    if (item->foreground() != kText)
        item->setForeground(kText);
    if (item->font().bold() != own_rule) {
        QFont font = item->font();
        font.setBold(own_rule);
        item->setFont(font);
    }
}

// What a rule's value cell shows: the value as stored, and for a default rule whose value does
// not say it plainly, what it selects.
QString value_text(const FilterRule& rule) {
    const QString note = larkspan::filters::default_rule_note(rule);
    return note.isEmpty() ? rule.value : rule.value + QStringLiteral(" \u2014 ") + note;
}

}  // namespace

void LarkspanNotificationFilter::build_rule_widgets() {
    rule_order_label = new QLabel(
        QStringLiteral("Rules are tried from the top; the first enabled rule that matches a line "
                       "decides where it goes. Your own rules (in bold: the ones you added or "
                       "edited) come first, then the program's default rules."),
        this);
    rule_order_label->setTextFormat(Qt::PlainText);
    rule_order_label->setWordWrap(true);

    filter_table = new QTableWidget(this);
    filter_table->setColumnCount(8);
    filter_table->setHorizontalHeaderLabels(
        {QStringLiteral("Enabled"), QStringLiteral("Enabled Status"), QStringLiteral("Type"),
         QStringLiteral("Value"), QStringLiteral("Delay (s)"), QStringLiteral("Send to Log"),
         QStringLiteral("Send to Notification"), QStringLiteral("Merge Delay (s)")});
    filter_table->setSelectionBehavior(QAbstractItemView::SelectRows);
    filter_table->setSelectionMode(QAbstractItemView::SingleSelection);
    filter_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A value of many kilobytes stays on one elided line instead of growing its row.
    filter_table->setWordWrap(false);

    add_filter_button = rule_button("&Add Filter", this);
    edit_filter_button = rule_button("&Edit Filter", this);
    delete_filter_button = rule_button("&Delete Filter", this);
    reset_defaults_button = rule_button("&Reset Default Filters", this);
    connect(add_filter_button, &QPushButton::clicked, this, [this] { add_filter(); });
    connect(edit_filter_button, &QPushButton::clicked, this, [this] { edit_filter(); });
    connect(delete_filter_button, &QPushButton::clicked, this, [this] { delete_filter(); });
    connect(reset_defaults_button, &QPushButton::clicked, this, [this] {
        change_rules(QStringLiteral("The default rules could not be restored"),
                     [this] { reset_default_filters(); });
    });
}

void LarkspanNotificationFilter::refresh_filter_table() {
    filter_table_stale_ = true;
    if (isVisible())
        update_filter_table();
}

void LarkspanNotificationFilter::showEvent(QShowEvent* event) {
    if (filter_table_stale_)
        update_filter_table();
    if (!fitted_to_screen_) {
        fitted_to_screen_ = true;
        larkspan::ui::fit_to_screen(this);
    }
    QWidget::showEvent(event);
}

void LarkspanNotificationFilter::update_filter_table() {
    filter_table_stale_ = false;
    const int rows = static_cast<int>(filters.size());
    filter_table->setRowCount(rows);
    for (int row = 0; row < rows; ++row) {
        const FilterRule& rule = filters[static_cast<std::size_t>(row)];
        const bool enabled = rule.enabled != 0;

        // A row keeps its button across refreshes: the button being clicked may be the one
        // whose click caused this refresh.
        auto* state_button = qobject_cast<QPushButton*>(filter_table->cellWidget(row, 0));
        if (!state_button) {
            state_button = new QPushButton();
            // A click switches the rule without making its row the selected one, so the row's
            // new colour shows at once.
            state_button->setFocusPolicy(Qt::NoFocus);
            connect(state_button, &QPushButton::clicked, this,
                    [this, row] { toggle_filter_enabled(row); });
            filter_table->setCellWidget(row, 0, state_button);
        }
        // The button says what a click does; the state is in words beside it.
        state_button->setText(enabled ? QStringLiteral("Disable") : QStringLiteral("Enable"));

        const QBrush background(enabled ? kEnabledColour : kDisabledColour);
        const bool own = !larkspan::filters::is_default_rule(rule);
        set_cell(filter_table, row, 1,
                 enabled ? QStringLiteral("Enabled") : QStringLiteral("Disabled"), background, own);
        set_cell(filter_table, row, 2, larkspan::filters::match_kind_text(rule.type), background,
                 own);
        set_cell(filter_table, row, 3, value_text(rule), background, own);
        set_cell(filter_table, row, 4, QString::number(rule.delay), background, own);
        set_cell(filter_table, row, 5, rule.send_to_log, background, own);
        set_cell(filter_table, row, 6, rule.send_to_notification, background, own);
        set_cell(filter_table, row, 7, QString::number(rule.merge_delay), background, own);
    }

    // Once, when first filled: every column as wide as its header and texts, and the values
    // wide enough for the default rules (a value may be far longer than any window).
    if (!filter_columns_sized_ && rows > 0) {
        filter_columns_sized_ = true;
        for (int column = 0; column < filter_table->columnCount(); ++column) {
            if (column != 3)
                filter_table->resizeColumnToContents(column);
        }
        filter_table->setColumnWidth(3, kValueColumnWidth);
    }
}

void LarkspanNotificationFilter::change_rules(const QString& failure,
                                              const std::function<void()>& change) {
    try {
        change();
        reload_filters();
    } catch (const std::exception& e) {
        larkspan::ui::dialogs().critical(
            this, QStringLiteral("Notification Manager"),
            failure + QStringLiteral(": ") + larkspan::visible_text(QString::fromUtf8(e.what())));
    }
}

void LarkspanNotificationFilter::toggle_filter_enabled(int row) {
    if (row < 0 || row >= static_cast<int>(filters.size()))
        return;
    const FilterRule rule = filters[static_cast<std::size_t>(row)];
    const QString failure = rule.enabled != 0 ? QStringLiteral("The rule could not be disabled")
                                              : QStringLiteral("The rule could not be enabled");
    change_rules(failure, [&rule] {
        Db db(larkspan::storage::notification_db());
        db.execute(QStringLiteral("UPDATE filters SET enabled = ? WHERE id = ?"),
                   {rule.enabled != 0 ? 0 : 1, rule.id});
    });
}

void LarkspanNotificationFilter::add_filter() {
    LarkspanAddFilterDialog dialog(this);
    if (larkspan::ui::dialogs().exec_dialog(&dialog) != QDialog::Accepted)
        return;
    const FilterRule rule = dialog.get_filter_data();
    change_rules(QStringLiteral("The rule could not be added"), [&rule] {
        Db db(larkspan::storage::notification_db());
        db.execute(QStringLiteral("INSERT INTO filters (enabled, type, value, delay, send_to_log, "
                                  "send_to_notification, merge_delay) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?)"),
                   {rule.enabled, rule.type, rule.value, rule.delay, rule.send_to_log,
                    rule.send_to_notification, rule.merge_delay});
    });
}

void LarkspanNotificationFilter::edit_filter() {
    const int row = filter_table->currentRow();
    if (row < 0 || row >= static_cast<int>(filters.size()))
        return;
    const qint64 id = filters[static_cast<std::size_t>(row)].id;
    LarkspanAddFilterDialog dialog(this, filters[static_cast<std::size_t>(row)]);
    if (larkspan::ui::dialogs().exec_dialog(&dialog) != QDialog::Accepted)
        return;
    const FilterRule rule = dialog.get_filter_data();
    change_rules(QStringLiteral("The rule could not be changed"), [&rule, id] {
        Db db(larkspan::storage::notification_db());
        db.execute(QStringLiteral("UPDATE filters SET enabled = ?, type = ?, value = ?, delay = ?, "
                                  "send_to_log = ?, send_to_notification = ?, merge_delay = ? "
                                  "WHERE id = ?"),
                   {rule.enabled, rule.type, rule.value, rule.delay, rule.send_to_log,
                    rule.send_to_notification, rule.merge_delay, id});
    });
    // An edited rule may have moved (the user's own rules are tried first): it stays selected.
    for (std::size_t i = 0; i < filters.size(); ++i) {
        if (filters[i].id == id)
            filter_table->setCurrentCell(static_cast<int>(i), filter_table->currentColumn());
    }
}

void LarkspanNotificationFilter::delete_filter() {
    const int row = filter_table->currentRow();
    if (row < 0 || row >= static_cast<int>(filters.size()))
        return;
    const qint64 id = filters[static_cast<std::size_t>(row)].id;
    change_rules(QStringLiteral("The rule could not be deleted"), [id] {
        Db db(larkspan::storage::notification_db());
        db.execute(QStringLiteral("DELETE FROM filters WHERE id = ?"), {id});
    });
}
