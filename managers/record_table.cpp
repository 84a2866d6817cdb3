/*
 * Provides a table with a check box column and a window base that runs deletion and editing over
 * its rows. A row carries two marks, Qt's selection and a tick; a click or the space bar on the
 * box changes both. The record id is kept in the row's Select cell and read back through
 * record_id. The window settles with the user which rows to take, copies them into SelectedRecord
 * values and hands these or their ids to callbacks that do the work. The reload callback runs only
 * when that work ends without an exception or an early stop.
 */
#include "managers/record_table.h"

#include "platform/ui/dialogs.h"
#include "platform/ui/resources.h"
#include "platform/ui/window_fit.h"
#include "storage/sqlite_db.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStyledItemDelegate>
#include <QVBoxLayout>

namespace {

// The delegate of the "Select" column; it also tells where it draws the check box.
class SelectColumnDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The cell holds only its check box: the focus is shown around the whole cell, not around
    // the empty text beside the box (which reads as a second, empty box).
    void paint(QPainter* painter, const QStyleOptionViewItem& option,
               const QModelIndex& index) const override {
        // The base class paints from a copy without the focus flag, so it draws no focus frame of
        // its own; the untouched option still tells whether one is due below.
        QStyleOptionViewItem plain = option;
        plain.state &= ~QStyle::State_HasFocus;
        QStyledItemDelegate::paint(painter, plain, index);
        if (!(option.state & QStyle::State_HasFocus))
            return;
        QStyleOptionFocusRect focus;
        // Copies only the base fields both option types share, such as state and palette. The rect
        // is then pulled in by one pixel per side, so a 60 by 30 cell gets a 58 by 28 frame.
        focus.QStyleOption::operator=(option);
        focus.rect = option.rect.adjusted(1, 1, -1, -1);
        focus.backgroundColor = option.palette.color(QPalette::Base);
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : QApplication::style();
        style->drawPrimitive(QStyle::PE_FrameFocusRect, &focus, painter, widget);
    }

    // Builds the option from the view and the model and asks the style for the box, so clicks are
    // tested against the place where the style puts it. The result is in viewport coordinates,
    // like the view's mouse positions.
    QRect check_box_rect(const QAbstractItemView* view, const QModelIndex& index) const {
        QStyleOptionViewItem option;
        option.initFrom(view);
        option.rect = view->visualRect(index);
        initStyleOption(&option, index);
        const QWidget* widget = option.widget ? option.widget : view;
        return widget->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &option,
                                               widget);
    }
};

}  // namespace

LarkspanRecordTable::LarkspanRecordTable(const QStringList& text_headers, QWidget* parent)
    : QTableWidget(parent) {
    QStringList headers{QStringLiteral("Select")};
    headers.append(text_headers);
    setColumnCount(headers.size());
    setHorizontalHeaderLabels(headers);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::MultiSelection);
    // A click only ever toggles the selection; a cell is edited in place after a double-click.
    setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed);
    // A view does not own its delegates, so the table is passed as the parent that deletes this
    // one.
    setItemDelegateForColumn(0, new SelectColumnDelegate(this));
    // The check box column stays narrow; the texts share the rest of the width.
    horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Must follow the call above, which sets the mode of every column, this one included.
    horizontalHeader()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
}

void LarkspanRecordTable::set_rows(const std::vector<Row>& rows, const QList<int>& read_only) {
    clearSelection();
    // Going through zero rows deletes the old items, so no tick, id or text of an earlier load
    // survives even when the row count stays the same.
    setRowCount(0);
    setRowCount(static_cast<int>(rows.size()));
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        // Ticked only through toggle_tick, so that a click ticks and selects together.
        auto* select = new QTableWidgetItem();
        // Leaving out the user-checkable flag stops Qt from flipping the box itself, which would
        // cancel the change made by toggle_tick.
        select->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
        select->setCheckState(Qt::Unchecked);
        select->setData(Qt::UserRole, rows[r].id);
        setItem(r, 0, select);
        // Text c goes to table column c + 1, after the Select column, and texts beyond the last
        // column are dropped. read_only counts texts as well, so a 1 in it locks table column 2.
        for (int c = 0; c < rows[r].texts.size() && c + 1 < columnCount(); ++c) {
            auto* cell = new QTableWidgetItem(rows[r].texts[c]);
            if (read_only.contains(c))
                cell->setFlags(cell->flags() & ~Qt::ItemIsEditable);
            setItem(r, c + 1, cell);
        }
    }
}

QList<int> LarkspanRecordTable::selected_row_numbers() const {
    QList<int> rows;
    QSet<int> seen;
    // The rows keep the order the selection model gives, which need not be top to bottom.
    for (const QModelIndex& index : selectionModel()->selectedRows()) {
        if (!seen.contains(index.row())) {
            seen.insert(index.row());
            rows.append(index.row());
        }
    }
    return rows;
}

qint64 LarkspanRecordTable::record_id(int row) const {
    const QTableWidgetItem* select = item(row, 0);
    // A row without a Select item, such as one out of range, gives 0.
    return select ? select->data(Qt::UserRole).toLongLong() : 0;
}

bool LarkspanRecordTable::is_ticked(int row) const {
    const QTableWidgetItem* select = item(row, 0);
    return select && select->checkState() == Qt::Checked;
}

QString LarkspanRecordTable::cell_text(int row, int text_column) const {
    // Text column 0 is table column 1; a missing cell reads as an empty text.
    const QTableWidgetItem* cell = item(row, text_column + 1);
    return cell ? cell->text() : QString();
}

QRect LarkspanRecordTable::check_box_rect(int row) const {
    // The cast is unchecked and holds only because the constructor installs this delegate, so
    // column 0 must not be given one of another type.
    const auto* delegate = static_cast<const SelectColumnDelegate*>(itemDelegateForColumn(0));
    return delegate->check_box_rect(this, model()->index(row, 0));
}

bool LarkspanRecordTable::on_check_box(const QPoint& position) const {
    const QModelIndex index = indexAt(position);
    // Only the box itself counts: a click beside it in the same cell changes the selection but not
    // the tick.
    return index.isValid() && index.column() == 0 && check_box_rect(index.row()).contains(position);
}

void LarkspanRecordTable::toggle_tick(int row) {
    if (QTableWidgetItem* select = item(row, 0)) {
        select->setCheckState(select->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
    }
}

void LarkspanRecordTable::mousePressEvent(QMouseEvent* event) {
    // Box and row are worked out before the base handler runs, so they describe the table as it
    // was at the press. Buttons other than the left never tick.
    const bool box = event->button() == Qt::LeftButton && on_check_box(event->pos());
    const int row = indexAt(event->pos()).row();
    QTableWidget::mousePressEvent(event);  // toggles the row's selection
    if (box)
        toggle_tick(row);
}

void LarkspanRecordTable::mouseDoubleClickEvent(QMouseEvent* event) {
    // The second click of a double-click on a check box counts as a click of its own, so that
    // the tick and the selection stay together.
    if (event->button() == Qt::LeftButton && on_check_box(event->pos())) {
        // Qt sends the double-click event in place of the second press, so it is replayed as a
        // press at the same position. Two quick clicks on the box of an unmarked row thus tick and
        // select it, then undo both.
        QMouseEvent press(QEvent::MouseButtonPress, event->localPos(), event->windowPos(),
                          event->screenPos(), event->button(), event->buttons(),
                          event->modifiers());
        mousePressEvent(&press);
        return;
    }
    QTableWidget::mouseDoubleClickEvent(event);
}

void LarkspanRecordTable::keyPressEvent(QKeyEvent* event) {
    const QModelIndex current = currentIndex();
    // These are the keys with which the base view toggles the selection, so the tick follows it. A
    // held modifier, another column or an open cell editor leaves the tick alone.
    const bool toggles = (event->key() == Qt::Key_Space || event->key() == Qt::Key_Select) &&
                         event->modifiers() == Qt::NoModifier && current.isValid() &&
                         current.column() == 0 && state() != QAbstractItemView::EditingState;
    QTableWidget::keyPressEvent(event);  // toggles the current row's selection
    if (toggles)
        toggle_tick(current.row());
}

LarkspanRecordManager::LarkspanRecordManager(QWidget* parent, const QString& title,
                                             const QStringList& text_headers,
                                             const QString& add_label, const QString& records)
    : QWidget(parent), records_(records) {
    // The flag makes this a separate window while the parent link stays, so the parent still
    // deletes it and derived windows can climb through parentWidget().
    setWindowFlags(windowFlags() | Qt::Window);
    setWindowTitle(title);
    setWindowIcon(QIcon(resource_path(QStringLiteral("app_icon.ico"))));
    setGeometry(100, 100, 600, 400);
    larkspan::ui::fit_to_screen(this);

    auto* layout = new QVBoxLayout(this);
    table = new LarkspanRecordTable(text_headers, this);
    layout->addWidget(table);

    auto* buttons = new QHBoxLayout();
    // Alt+A, Alt+E and Alt+D: every add label begins with "Add".
    add_button = new QPushButton(QStringLiteral("&") + add_label, this);
    edit_button = new QPushButton(QStringLiteral("&Edit Selected"), this);
    delete_button = new QPushButton(QStringLiteral("&Delete Selected"), this);
    buttons->addWidget(add_button);
    buttons->addWidget(edit_button);
    buttons->addWidget(delete_button);
    layout->addLayout(buttons);
}

std::optional<QList<int>> LarkspanRecordManager::rows_to_delete() {
    const QList<int> rows = table->selected_row_numbers();
    auto& dialogs = larkspan::ui::dialogs();
    if (rows.isEmpty()) {
        dialogs.warning(this, QStringLiteral("No selection"),
                        QStringLiteral("No %1 selected for deletion.").arg(records_));
        return std::nullopt;
    }
    // No is the default button, and any answer but Yes counts as a refusal.
    const auto answer = dialogs.question(
        this, QStringLiteral("Confirm Delete"),
        QStringLiteral("Are you sure you want to delete the selected %1?").arg(records_),
        QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
    if (answer != QMessageBox::Yes)
        return std::nullopt;
    return rows;
}

std::optional<QList<int>> LarkspanRecordManager::rows_to_edit() {
    const QList<int> rows = table->selected_row_numbers();
    auto& dialogs = larkspan::ui::dialogs();
    if (rows.isEmpty()) {
        dialogs.warning(this, QStringLiteral("No selection"),
                        QStringLiteral("No %1 selected for editing.").arg(records_));
        return std::nullopt;
    }
    // A single row is edited without a question; two or more need a Yes.
    if (rows.size() > 1) {
        const auto answer = dialogs.question(
            this, QStringLiteral("Multiple selection"),
            QStringLiteral("Multiple %1 selected. Do you want to edit all selected items?")
                .arg(records_),
            QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
        if (answer != QMessageBox::Yes)
            return std::nullopt;
    }
    return rows;
}

std::vector<LarkspanRecordManager::SelectedRecord> LarkspanRecordManager::records_of(
    const QList<int>& rows, Take take) const {
    std::vector<SelectedRecord> records;
    for (int row : rows) {
        // A selected row without a tick is dropped without a message here, so the result can be
        // shorter than the list of rows, or empty.
        if (take == Take::SelectedAndTicked && !table->is_ticked(row))
            continue;
        SelectedRecord record;
        record.id = table->record_id(row);
        // Table column 1 becomes texts[0], so a table of six columns gives entries 0 to 4, which
        // callbacks read by position.
        for (int c = 1; c < table->columnCount(); ++c)
            record.texts.append(table->cell_text(row, c - 1));
        records.push_back(record);
    }
    return records;
}

void LarkspanRecordManager::delete_selected(
    Take take, const FailureText& failure,
    const std::function<void(const std::vector<qint64>&)>& remove,
    const std::function<void()>& reload) {
    const auto rows = rows_to_delete();
    if (!rows)
        return;
    try {
        std::vector<qint64> ids;
        for (const SelectedRecord& record : records_of(*rows, take))
            ids.push_back(record.id);
        // All ids go into a single call, so whether a failure leaves some records deleted is up to
        // the callback.
        remove(ids);
    } catch (const std::exception& e) {
        report_failure(e, failure.db_title, failure.db_prefix);
        return;
    }
    reload();
}

void LarkspanRecordManager::edit_selected(Take take, const FailureText& failure,
                                          const std::function<bool(const SelectedRecord&)>& edit,
                                          const std::function<void()>& reload) {
    const auto rows = rows_to_edit();
    if (!rows)
        return;
    // Read before the first dialog opens: each dialog shows its row as it was at the press.
    const std::vector<SelectedRecord> records = records_of(*rows, take);
    try {
        for (const SelectedRecord& record : records) {
            // False stops the run without a reload, because the callback returns it when this
            // window is gone and the reload would use it.
            if (!edit(record))
                return;
        }
    } catch (const std::exception& e) {
        report_failure(e, failure.db_title, failure.db_prefix);
        return;
    }
    reload();
}

std::optional<int> LarkspanRecordManager::run_dialog(QDialog* dialog) {
    // This window can be destroyed while the dialog is open. The QPointer then turns null, and the
    // empty result tells the caller to return without touching members.
    const QPointer<LarkspanRecordManager> alive(this);
    const int result = larkspan::ui::dialogs().exec_dialog(dialog);
    if (!alive)
        return std::nullopt;
    return result;
}

void LarkspanRecordManager::report_failure(const std::exception& error, const QString& db_title,
                                           const QString& db_prefix) {
    const QString text = QString::fromUtf8(error.what());
    // The cast on the exception's real type separates database errors, shown with the caller's
    // title and prefix, from all others, which get a general text.
    if (dynamic_cast<const larkspan::storage::DbError*>(&error)) {
        larkspan::ui::dialogs().critical(this, db_title, db_prefix + text);
    } else {
        larkspan::ui::dialogs().critical(this, QStringLiteral("Error"),
                                         QStringLiteral("Unexpected error: ") + text);
    }
}
