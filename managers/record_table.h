#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <QTableWidget>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>

class QDialog;
class QPushButton;

// The table of a record manager. Its first column "Select" holds a check box and the record's
// id (user role); the other columns hold the record's texts.
//
// Selection is by whole rows, and a click toggles one row's selection without touching the
// others. A click on a row's check box toggles the tick and the row's selection together; a
// click anywhere else in the row toggles only the selection. Space on the "Select" cell does the
// same as a click on its check box.
class LarkspanRecordTable : public QTableWidget {
    Q_OBJECT

  public:
    LarkspanRecordTable(const QStringList& text_headers, QWidget* parent = nullptr);

    struct Row {
        qint64 id = 0;
        QStringList texts;  // one per text column
    };
    // Replaces the contents. Every "Select" box starts unticked; every text cell is editable in
    // place unless its column is listed in `read_only_columns` (0 = first text column).
    void set_rows(const std::vector<Row>& rows, const QList<int>& read_only_columns = {});

    // The selected rows, in the order the user selected them.
    QList<int> selected_row_numbers() const;
    qint64 record_id(int row) const;
    bool is_ticked(int row) const;
    // The current text of a text column (0 = first text column).
    QString cell_text(int row, int text_column) const;
    // Where the check box of a row is drawn, in viewport coordinates.
    QRect check_box_rect(int row) const;

  protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    bool on_check_box(const QPoint& position) const;
    void toggle_tick(int row);
};

// The window every record manager shares: a table and the buttons below it, left to right
// `add_button`, "Edit Selected" and "Delete Selected". The subclasses fill the table and give
// the three buttons their actions.
class LarkspanRecordManager : public QWidget {
    Q_OBJECT

  public:
    LarkspanRecordTable* table = nullptr;
    QPushButton* add_button = nullptr;
    QPushButton* edit_button = nullptr;
    QPushButton* delete_button = nullptr;

    // Which selected rows Delete and Edit act on: every selected row, or only those that are
    // also ticked in the "Select" column.
    enum class Take { Selected, SelectedAndTicked };

    // A row an action takes: its record's id, and its cells' texts as they were when the
    // button was pressed (in-place changes included).
    struct SelectedRecord {
        qint64 id = 0;
        QStringList texts;  // one per text column
    };

    // What a failed Delete or Edit shows: a database error with `db_title` and `db_prefix`
    // followed by the database's message, anything else as "Unexpected error: ".
    struct FailureText {
        QString db_title;
        QString db_prefix;
    };

  protected:
    // `records` names the records in the questions, e.g. "credentials" ("No credentials
    // selected for deletion.").
    LarkspanRecordManager(QWidget* parent, const QString& title, const QStringList& text_headers,
                          const QString& add_label, const QString& records);

    // "Delete Selected": warns when no row is selected, asks for confirmation, then hands
    // `remove` the ids of the rows taken (one commit for all of them) and reloads the table with
    // `reload`. A failure is reported and the table is left as it is.
    void delete_selected(Take take, const FailureText& failure,
                         const std::function<void(const std::vector<qint64>&)>& remove,
                         const std::function<void()>& reload);

    // "Edit Selected": warns when no row is selected, asks when several are, then calls `edit`
    // once per row taken, in selection order, with the records as they were when the button
    // was pressed. `edit` returns false to stop at once (this window was destroyed, or it
    // reported a failure itself): nothing more happens, and the table is not reloaded. After the
    // last row the table is reloaded once. A failure thrown by `edit` is reported, stops the
    // rows left and leaves the table as it is.
    void edit_selected(Take take, const FailureText& failure,
                       const std::function<bool(const SelectedRecord&)>& edit,
                       const std::function<void()>& reload);

    // Runs one of the edit dialogs modally and returns its result; nothing when this window was
    // destroyed while the dialog ran (its opener replaced it), so the caller touches nothing.
    std::optional<int> run_dialog(QDialog* dialog);

    // Reports a failed operation in a critical box: a database error with `db_title` and
    // `db_prefix` followed by the database's message, anything else as "Unexpected error: ".
    void report_failure(const std::exception& error, const QString& db_title,
                        const QString& db_prefix);

  private:
    // The rows a delete acts on: nothing after a warning when no row is selected, or when the
    // user did not confirm.
    std::optional<QList<int>> rows_to_delete();
    // The rows an edit goes through, in selection order: nothing after a warning when no row is
    // selected, or when several are and the user does not want to edit them all.
    std::optional<QList<int>> rows_to_edit();
    // The records of `rows` that `take` keeps, in the same order.
    std::vector<SelectedRecord> records_of(const QList<int>& rows, Take take) const;

    QString records_;
};
