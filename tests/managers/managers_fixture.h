#pragma once

// Shared set-up of the record manager suites: an isolated environment with a settings
// database, scripted dialogs, and helpers that work the tables with real mouse clicks.

#include "managers/record_table.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "storage/sqlite_db.h"

#include "support/scripted_dialogs.h"
#include "support/test_env.h"

#include <QDirIterator>
#include <QFile>
#include <QtTest>

namespace larkspan_test {

struct ManagersFixture {
    IsolatedEnvironment env;
    ScopedDialogs dialogs;

    ManagersFixture() {
        larkspan::storage::bootstrap_settings_database(larkspan::storage::master_db_file(), {});
    }

    // Runs statements on the settings database directly (set-up and inspection).
    static void sql(const QString& statement, const QVariantList& params = {}) {
        larkspan::storage::Db db(larkspan::storage::master_db_file());
        db.execute(statement, params);
    }
    static QStringList rows(const QString& query) {
        larkspan::storage::Db db(larkspan::storage::master_db_file());
        QStringList out;
        for (const auto& row : db.query(query)) {
            QStringList cells;
            for (const QVariant& v : row)
                cells.append(v.toString());
            out.append(cells.join('|'));
        }
        return out;
    }

    // Every file of the environment (database, its journal, logs) and `extra`, searched for
    // `secret` in clear.
    QStringList places_holding(const QString& secret, const QString& extra = {}) const {
        QStringList found;
        QDirIterator it(env.root(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly) && file.readAll().contains(secret.toUtf8()))
                found.append(file.fileName());
        }
        if (extra.contains(secret))
            found.append(QStringLiteral("standard output"));
        return found;
    }
};

// Clicks like a user on a manager's table. The table must be shown.
inline void click_cell(LarkspanRecordTable* table, int row, int column) {
    const QRect cell = table->visualRect(table->model()->index(row, column));
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, cell.center());
}
inline void click_box(LarkspanRecordTable* table, int row) {
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, table->check_box_rect(row).center());
}
inline void double_click_box(LarkspanRecordTable* table, int row) {
    const QPoint at = table->check_box_rect(row).center();
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, at);
    // The second click of a double-click: a double-click event, then the release.
    QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseRelease(table->viewport(), Qt::LeftButton, {}, at);
}

inline QList<int> ticked_rows(LarkspanRecordTable* table) {
    QList<int> out;
    for (int r = 0; r < table->rowCount(); ++r) {
        if (table->is_ticked(r))
            out.append(r);
    }
    return out;
}

inline QStringList column_texts(LarkspanRecordTable* table, int text_column) {
    QStringList out;
    for (int r = 0; r < table->rowCount(); ++r)
        out.append(table->cell_text(r, text_column));
    return out;
}

// Works a table through a script of clicks: "cell R C", "box R", "dbox R" (double-click on the
// check box), "space R" (Space with the row's "Select" cell current).
inline void work_table(LarkspanRecordTable* table, const QStringList& script) {
    for (const QString& step : script) {
        const QStringList words = step.split(' ');
        const int row = words.value(1).toInt();
        if (words[0] == "cell") {
            click_cell(table, row, words.value(2).toInt());
        } else if (words[0] == "box") {
            click_box(table, row);
        } else if (words[0] == "dbox") {
            double_click_box(table, row);
        } else if (words[0] == "space") {
            table->selectionModel()->setCurrentIndex(table->model()->index(row, 0),
                                                     QItemSelectionModel::NoUpdate);
            QTest::keyClick(table, Qt::Key_Space);
        } else {
            QFAIL(qPrintable("unknown step " + step));
        }
    }
}

}  // namespace larkspan_test
