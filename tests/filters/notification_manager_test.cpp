// The notification manager window driven like a user drives it: clicks on the state buttons,
// the rule buttons and the add/edit dialog. Every change is checked in the rule database on
// disk and in the routing of a session tab's engine right after the change.
#include "app/main_window.h"
#include "filters/add_filter_dialog.h"
#include "filters/notification_filter.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/window_fit.h"
#include "session/ftp_tab.h"
#include "session/session_log_pane.h"
#include "storage/paths.h"
#include "storage/sqlite_db.h"
#include "support/scripted_dialogs.h"
#include "support/test_env.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QTableWidget>
#include <QtTest>

#include <functional>
#include <memory>

using larkspan::filters::FilterRule;
using larkspan::filters::RoutingDecision;
using larkspan::storage::Db;

namespace larkspan::filters {
// Qt Test finds this overload by argument-dependent lookup when a QCOMPARE fails, so it sits in
// the namespace of the type it prints. QTest::toString allocates the returned text and Qt Test
// frees it. A decision of "both" with delay 3 prints as (both, 3).
char* toString(const RoutingDecision& d) {
    return QTest::toString(QStringLiteral("(%1, %2)").arg(d.destination).arg(d.delay));
}
char* toString(const FilterRule& r) {
    // The value is cut to 60 characters so that a failing comparison of the 64 KB rule prints 60
    // letters and "..." instead of the whole text.
    return QTest::toString(
        QStringLiteral("{%1, %2, %3, \"%4\"%5, %6, %7, %8, %9}")
            .arg(r.id)
            .arg(r.enabled)
            .arg(r.type, r.value.left(60), r.value.size() > 60 ? QStringLiteral("...") : QString())
            .arg(r.delay)
            .arg(r.send_to_log, r.send_to_notification)
            .arg(r.merge_delay));
}
}  // namespace larkspan::filters

// QFETCH and addColumn keep their values in a QVariant, which needs the type declared here at
// global scope, before the data functions use it.
Q_DECLARE_METATYPE(RoutingDecision)
Q_DECLARE_METATYPE(FilterRule)

namespace {

// verify_table compares these exactly with the cell backgrounds: green for an enabled rule, red
// for a disabled one.
const QColor kLightGreen(200, 255, 200);
const QColor kLightRed(255, 200, 200);

// The destinations the tests expect are "both", "log", "notification" and "none"; with "none" the
// expected delay is 0.
RoutingDecision decision(const char* destination, int delay) {
    return {QString::fromLatin1(destination), delay};
}

// Arguments follow the column order of the filters table. An id of 0 stands for data read from the
// dialog, which carries no row id.
FilterRule rule(qint64 id, qint64 enabled, const QString& type, const QString& value, qint64 delay,
                const char* to_log, const char* to_notification, qint64 merge_delay) {
    FilterRule r;
    r.id = id;
    r.enabled = enabled;
    r.type = type;
    r.value = value;
    r.delay = delay;
    r.send_to_log = QString::fromLatin1(to_log);
    r.send_to_notification = QString::fromLatin1(to_notification);
    r.merge_delay = merge_delay;
    return r;
}

// Opens the database by its path on each call, so tests compare with the stored rows and not with
// what the window holds in memory.
std::vector<FilterRule> rules_on_disk() {
    std::vector<FilterRule> rules;
    Db db(larkspan::storage::notification_db());
    // Columns are read by position below, so the table's column order matters. Sorting by id lets
    // the result be compared with the expected list element by element.
    for (const QVariantList& row : db.query(QStringLiteral("SELECT * FROM filters ORDER BY id"))) {
        // The temporary byte arrays live until the whole push_back expression ends, so the
        // pointers stay valid while rule() copies the texts.
        rules.push_back(rule(row.at(0).toLongLong(), row.at(1).toLongLong(), row.at(2).toString(),
                             row.at(3).toString(), row.at(4).toLongLong(),
                             row.at(5).toString().toUtf8().constData(),
                             row.at(6).toString().toUtf8().constData(), row.at(7).toLongLong()));
    }
    return rules;
}

// Numbers the default rules as a freshly filled table does, from 1 in list order. The rule in
// table row 9 therefore has id 10, and tests convert between the two by adding or subtracting 1.
std::vector<FilterRule> first_run_set_with_ids() {
    std::vector<FilterRule> rules = larkspan::filters::first_run_default_filters();
    for (std::size_t i = 0; i < rules.size(); ++i)
        rules[i].id = qint64(i + 1);
    return rules;
}

// Changes the database without telling the window. A test that needs the window to show the change
// calls reload_filters() afterwards.
void run_sql(const QString& sql, const QVariantList& params = {}) {
    Db db(larkspan::storage::notification_db());
    db.execute(sql, params);
}

// Picks `text` in a combo box with the keyboard, as a user would.
void choose(QComboBox* box, const QString& text) {
    // Starts at the first entry, then steps down until the text matches. The loop is bounded by
    // the entry count, so a text that isn't offered ends in a failed comparison and not in an
    // endless loop.
    QTest::keyClick(box, Qt::Key_Home);
    for (int i = 0; i < box->count() && box->currentText() != text; ++i)
        QTest::keyClick(box, Qt::Key_Down);
    // A failed check in a helper like this one records the failure but returns from the helper
    // alone, so the calling test runs on and may report follow-up failures.
    QCOMPARE(box->currentText(), text);
}

// Replaces a spin box's number by typing.
void type_number(QSpinBox* box, int value) {
    box->setFocus();
    // Selecting the old number first makes the typed digits replace it; otherwise they would be
    // added to it.
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(box, QString::number(value));
    // Tab moves the focus on and so ends the edit as a user would.
    QTest::keyClick(box, Qt::Key_Tab);
    // A number outside the box's range fails here. The delay box takes up to 3600, which is why no
    // dialog input in this suite goes higher.
    QCOMPARE(box->value(), value);
}

// Replaces the line edit's text by typing; long texts and texts beyond ASCII are pasted, as a
// user would paste them.
void type_text(QLineEdit* edit, const QString& text) {
    edit->setFocus();
    QTest::keyClick(edit, Qt::Key_A, Qt::ControlModifier);
    // The old text is deleted separately because an empty `text` sends no key at all; without
    // this, the empty-value case would leave the old value standing.
    QTest::keyClick(edit, Qt::Key_Delete);
    bool ascii = true;
    for (QChar c : text)
        ascii = ascii && c.unicode() < 0x80;
    // Typing sends one key event per character, so the 64 KB value would take 65,539 of them. Text
    // beyond ASCII has no plain key to click.
    if (text.size() > 200 || !ascii) {
        QGuiApplication::clipboard()->setText(text);
        QTest::keyClick(edit, Qt::Key_V, Qt::ControlModifier);
    } else {
        QTest::keyClicks(edit, text);
    }
    // This also catches truncation: a QLineEdit holds 32,767 characters by default, so the long
    // values fit only if the dialog raises that limit.
    QCOMPARE(edit->text(), text);
}

// What a user enters in the add/edit dialog; a null value leaves the value as it is.
struct DialogInput {
    // This and the two send texts must be spelled as the combo boxes offer them, or choose()
    // fails.
    QString type;
    // Null and empty differ: QString() skips the field, while "" clears it and stores an empty
    // value.
    QString value;
    int delay;
    QString to_log;
    QString to_notification;
    int merge_delay;
};

// A match kind as the window and the dialog show it.
QString kind_words(const QString& stored) {
    static const QHash<QString, QString> words{{"begins_with", "begins with"},
                                               {"contains", "contains"},
                                               {"ends_with", "ends with"},
                                               {"exact", "is exactly"}};
    return words.value(stored, "\"" + stored + "\" (unknown, never matches)");
}

// A value as the table shows it: two default rules say what they select.
QString value_words(const FilterRule& r, bool own) {
    if (!own && r.value == "rror")
        return QStringLiteral("rror \u2014 in \"Error\", \"error\", also \"mirror\"");
    if (!own && r.value == "*")
        return QStringLiteral("* \u2014 an asterisk, not a wildcard");
    return r.value;
}

void fill_dialog(LarkspanAddFilterDialog* dialog, const DialogInput& in) {
    choose(dialog->filter_type_combo, kind_words(in.type));
    if (!in.value.isNull())
        type_text(dialog->filter_value_input, in.value);
    type_number(dialog->delay_input, in.delay);
    choose(dialog->send_to_log_combo, in.to_log);
    choose(dialog->send_to_notification_combo, in.to_notification);
    type_number(dialog->merge_delay_input, in.merge_delay);
}

QString cell(const QTableWidget* table, int row, int column) {
    const QTableWidgetItem* item = table->item(row, column);
    // A missing item becomes a readable text, so the comparison fails with a message instead of
    // dereferencing null.
    return item ? item->text() : QStringLiteral("<no item>");
}

// Column 0 holds a widget and no text to compare. The button is looked up afresh for each click,
// because a change may rebuild the table and replace it. The result is null if the cell has no
// button.
QPushButton* state_button(const QTableWidget* table, int row) {
    return qobject_cast<QPushButton*>(table->cellWidget(row, 0));
}

// Checks that the table shows `rules` row by row: state button, texts, colours, and the first
// `own` rows (the user's own rules, tried first) in bold.
void verify_table(const QTableWidget* table, const std::vector<FilterRule>& rules, int own = 0) {
    QCOMPARE(table->rowCount(), int(rules.size()));
    for (int row = 0; row < table->rowCount(); ++row) {
        const FilterRule& r = rules[std::size_t(row)];
        const bool enabled = r.enabled != 0;
        QPushButton* button = state_button(table, row);
        QVERIFY(button);
        // The button names what a click does.
        QCOMPARE(larkspan::ui::plain_text(button),
                 enabled ? QStringLiteral("Disable") : QStringLiteral("Enable"));
        const QStringList texts{enabled ? QStringLiteral("Enabled") : QStringLiteral("Disabled"),
                                kind_words(r.type),
                                value_words(r, row < own),
                                QString::number(r.delay),
                                r.send_to_log,
                                r.send_to_notification,
                                QString::number(r.merge_delay)};
        for (int column = 1; column <= 7; ++column) {
            QCOMPARE(cell(table, row, column), texts.at(column - 1));
            QCOMPARE(table->item(row, column)->background().color(),
                     enabled ? kLightGreen : kLightRed);
            QCOMPARE(table->item(row, column)->font().bold(), row < own);
        }
    }
}

// `rules` (in id order) as the table shows them: the rule at `own_index` first.
std::vector<FilterRule> with_own_first(std::vector<FilterRule> rules, std::size_t own_index) {
    const FilterRule own = rules[own_index];
    rules.erase(rules.begin() + std::ptrdiff_t(own_index));
    rules.insert(rules.begin(), own);
    return rules;
}

// Clicks a text cell of `row`, which makes it the table's current row.
void select_row(QTableWidget* table, int row) {
    // Column 2 is used because a click in column 0 would land on the state button and switch the
    // rule. The rectangle is in viewport coordinates, so the click goes to the viewport.
    const QRect rect = table->visualItemRect(table->item(row, 2));
    QVERIFY(rect.isValid());
    QTest::mouseClick(table->viewport(), Qt::LeftButton, {}, rect.center());
    // Edit and delete act on the current row, so a click that missed would change the wrong rule
    // or none.
    QCOMPARE(table->currentRow(), row);
}

}  // namespace

// Placed after the unnamed namespace closes, because the macro has to stand at global scope.
Q_DECLARE_METATYPE(DialogInput)

class NotificationManagerTest : public QObject {
    Q_OBJECT

  private:
    // Made first in init() and released last in cleanup(), so that it outlives the windows and the
    // dialog script.
    std::unique_ptr<larkspan_test::IsolatedEnvironment> env_;
    // Holds the queued dialog answers and the record of dialogs shown. Tests read the record by
    // kind: "dialog", "question" or "critical".
    std::unique_ptr<larkspan_test::ScopedDialogs> dialogs_;
    std::unique_ptr<LarkspanNotificationFilter> window_;
    // The engine of a session tab: never shown, merging off, so it routes by the rules.
    std::unique_ptr<LarkspanNotificationFilter> tab_engine_;

    void open_window() {
        // The new window is built before the old one is released, so both exist for a moment.
        // Tests that need the old one gone first reset window_ themselves.
        window_ = std::make_unique<LarkspanNotificationFilter>();
        window_->show();
        // Clicks and cell rectangles need a window that is on screen and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(window_.get()));
    }

    // Routes `message` through the tab's engine; a fresh text each time, so no repeat is
    // suppressed.
    RoutingDecision route(const QString& message) {
        tab_engine_->recent_messages.clear();
        return tab_engine_->apply_filters(message);
    }

    // Queues what the user does in the next add/edit dialog; returns what it showed at first.
    std::shared_ptr<FilterRule> answer_dialog(std::function<void(LarkspanAddFilterDialog*)> act,
                                              bool ok) {
        // Shared with the queued function, which runs later, when the dialog opens. The caller
        // must read it after the click that opens the dialog; until then it holds a default rule.
        auto shown = std::make_shared<FilterRule>();
        (*dialogs_)->dialog_answers.enqueue([act, ok, shown](QDialog* d) {
            // If some other dialog turns up, it is rejected and `shown` stays at its default, so
            // the comparison in the test fails.
            auto* dialog = qobject_cast<LarkspanAddFilterDialog*>(d);
            if (!dialog)
                return int(QDialog::Rejected);
            // Shown before anything is typed, so its fields can take the focus and the key events.
            // What it presents is then copied before `act` changes it.
            dialog->show();
            *shown = dialog->get_filter_data();
            if (act)
                act(dialog);
            // The dialog is ended through its own button, and its own result is passed on, so the
            // button handling is tested too.
            QTest::mouseClick(ok ? dialog->ok_button : dialog->cancel_button, Qt::LeftButton);
            return dialog->result();
        });
        return shown;
    }

  private Q_SLOTS:
    // Runs before each test function and again before each data row, so every case starts with the
    // first-run rules and merging off.
    void init() {
        env_ = std::make_unique<larkspan_test::IsolatedEnvironment>();
        dialogs_ = std::make_unique<larkspan_test::ScopedDialogs>();
        // Made before the settings are written and the windows are built, so none of these steps
        // depends on the folder already existing.
        QVERIFY(QDir().mkpath(larkspan::storage::database_folder()));
        {
            // The inner block destroys the settings object, which writes the file, before the
            // first engine is built and reads it.
            QSettings settings(larkspan::filters::merge_settings_file(), QSettings::IniFormat);
            settings.setValue("merge_messages_enabled", false);
            settings.setValue("merge_delay", 10);
        }
        tab_engine_ = std::make_unique<LarkspanNotificationFilter>();
        open_window();
    }
    // Releases in the reverse order of init(). Resetting a pointer a test has already emptied does
    // nothing, so tests may drop their windows early.
    void cleanup() {
        window_.reset();
        tab_engine_.reset();
        dialogs_.reset();
        env_.reset();
    }

    // ---- the window ----------------------------------------------------------------------

    void window_shows_the_rules() {
        QCOMPARE(window_->windowTitle(), QStringLiteral("Notification Manager"));
        // 800 by 600 as far as the screen allows (this test's screen is 800 by 600), never
        // narrower than the row of fixed-size buttons needs.
        QCOMPARE(window_->geometry().size(),
                 QSize(800, 600)
                     .boundedTo(larkspan::ui::largest_window_size(window_.get()))
                     .expandedTo(window_->minimumSize()));
        QVERIFY(window_->windowFlags() & Qt::Window);
        // Above the table, in words, the order in which the rules are tried.
        QVERIFY(window_->rule_order_label->isVisible());
        QVERIFY(window_->rule_order_label->text().contains("Your own rules"));

        QTableWidget* table = window_->filter_table;
        QStringList headers;
        for (int c = 0; c < table->columnCount(); ++c)
            headers << table->horizontalHeaderItem(c)->text();
        QCOMPARE(headers, (QStringList{"Enabled", "Enabled Status", "Type", "Value", "Delay (s)",
                                       "Send to Log", "Send to Notification", "Merge Delay (s)"}));
        QCOMPARE(table->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(table->selectionMode(), QAbstractItemView::SingleSelection);
        verify_table(table, first_run_set_with_ids());

        // The rows below the table, left to right: the rule buttons, then the merge settings
        // with the delay's label.
        const QList<QHBoxLayout*> rows = window_->findChildren<QHBoxLayout*>();
        QCOMPARE(rows.size(), 2);
        const auto widgets_of = [](QHBoxLayout* row) {
            QList<QWidget*> order;
            for (int i = 0; i < row->count(); ++i) {
                if (QWidget* w = row->itemAt(i)->widget())
                    order << w;
            }
            return order;
        };
        QCOMPARE(widgets_of(rows[0]),
                 (QList<QWidget*>{window_->add_filter_button, window_->edit_filter_button,
                                  window_->delete_filter_button, window_->reset_defaults_button}));
        const QList<QWidget*> merge_row = widgets_of(rows[1]);
        QCOMPARE(merge_row.size(), 3);
        auto* delay_label = qobject_cast<QLabel*>(merge_row[0]);
        QVERIFY(delay_label);
        QCOMPARE(delay_label->buddy(), window_->merge_delay_input);
        QCOMPARE(merge_row[1], window_->merge_delay_input);
        // The time frame's box says what it is.
        QCOMPARE(larkspan::ui::plain_text(delay_label),
                 QStringLiteral("Ignore repeats within (seconds):"));
        QCOMPARE(merge_row[2], window_->merge_messages_checkbox);
        QCOMPARE(larkspan::ui::plain_text(window_->add_filter_button),
                 QStringLiteral("Add Filter"));
        QCOMPARE(larkspan::ui::plain_text(window_->edit_filter_button),
                 QStringLiteral("Edit Filter"));
        QCOMPARE(larkspan::ui::plain_text(window_->delete_filter_button),
                 QStringLiteral("Delete Filter"));
        QCOMPARE(larkspan::ui::plain_text(window_->reset_defaults_button),
                 QStringLiteral("Reset Default Filters"));
        for (QPushButton* b : {window_->add_filter_button, window_->edit_filter_button,
                               window_->delete_filter_button, window_->reset_defaults_button}) {
            // At least 150 wide, and wide enough for its whole text in the desktop's font.
            QCOMPARE(b->height(), 30);
            QVERIFY(b->width() >= 150);
            QVERIFY(b->width() >=
                    b->fontMetrics().horizontalAdvance(larkspan::ui::plain_text(b)) + 8);
        }
    }

    void opened_without_settings_file_writes_the_defaults() {
        // The window goes before its settings file does, so the window opened next is built
        // without a file to read.
        window_.reset();
        QVERIFY(QFile::remove(larkspan::filters::merge_settings_file()));
        open_window();
        QCOMPARE(window_->merge_delay_input->value(), 10);
        // init() stored merging as off, so a checked box can only come from the defaults. The
        // delay of 10 would not tell the two apart, as init() stores the same number.
        QVERIFY(window_->merge_messages_checkbox->isChecked());
        QSettings settings(larkspan::filters::merge_settings_file(), QSettings::IniFormat);
        QCOMPARE(settings.value("merge_messages_enabled").toBool(), true);
        QCOMPARE(settings.value("merge_delay").toInt(), 10);
    }

    void merge_settings_reach_engines_built_afterwards() {
        window_->merge_messages_checkbox->setFocus();
        // Space toggles the focused box, here from off to on.
        QTest::keyClick(window_->merge_messages_checkbox, Qt::Key_Space);
        QVERIFY(window_->merge_messages_checkbox->isChecked());
        type_number(window_->merge_delay_input, 25);

        // Built while window_ is still open, so the changes must reach the settings file as they
        // are made and not when the window closes.
        LarkspanNotificationFilter later;
        QCOMPARE(later.merge_messages_enabled, true);
        QCOMPARE(later.deduplication_timeframe, 25);
        // The tab built before keeps what it read at its start.
        QCOMPARE(tab_engine_->merge_messages_enabled, false);
        QCOMPARE(route("Upload failed: a.txt"), decision("both", 0));
    }

    // A tab's engine is built with the same widgets, but its table is filled only when shown:
    // routing a message, which re-reads the rules, must not rebuild a table nobody sees.
    void hidden_engine_fills_its_table_when_shown() {
        QVERIFY(!tab_engine_->isVisible());
        QCOMPARE(tab_engine_->filter_table->rowCount(), 0);
        // The result is ignored; the call is here to make the engine read its rules while hidden.
        route("Upload failed: a.txt");
        QCOMPARE(tab_engine_->filter_table->rowCount(), 0);
        tab_engine_->show();
        verify_table(tab_engine_->filter_table, first_run_set_with_ids());
    }

    // ---- state buttons -------------------------------------------------------------------

    void state_button_switches_the_rule_data() {
        // The table row counts from 0, so the rule's id is row + 1.
        QTest::addColumn<int>("row");
        // Switches the rule off in the database before the test clicks, so that the first click
        // enables it.
        QTest::addColumn<bool>("start_disabled");
        QTest::addColumn<QString>("message");
        QTest::addColumn<RoutingDecision>("before");
        QTest::addColumn<RoutingDecision>("after");
        QTest::newRow("disable a rule that notifies")
            << 9 << false << "Verified upload: a.txt" << decision("both", 0) << decision("none", 0);
        QTest::newRow("disable a delayed rule") << 11 << false << "Upload confirmed: a.txt"
                                                << decision("both", 3) << decision("none", 0);
        QTest::newRow("enable a disabled rule") << 0 << true << "Connecting to FTP server x"
                                                << decision("none", 0) << decision("log", 0);
        // With the first matching rule off, a later matching rule decides.
        QTest::newRow("disabled first match lets a later one decide")
            << 11 << false << "Upload confirmed: Upload failed" << decision("both", 3)
            << decision("both", 0);
    }
    void state_button_switches_the_rule() {
        QFETCH(int, row);
        QFETCH(bool, start_disabled);
        QFETCH(QString, message);
        QFETCH(RoutingDecision, before);
        QFETCH(RoutingDecision, after);

        std::vector<FilterRule> expected = first_run_set_with_ids();
        if (start_disabled) {
            run_sql("UPDATE filters SET enabled = 0 WHERE id = ?", {row + 1});
            expected[std::size_t(row)].enabled = 0;
            // Without the reload the window would still show the rule as enabled.
            window_->reload_filters();
        }
        QCOMPARE(route(message), before);

        QTest::mouseClick(state_button(window_->filter_table, row), Qt::LeftButton);
        // Exactly one field of one rule may change; comparing the whole list also shows that the
        // other rows were left alone.
        expected[std::size_t(row)].enabled = start_disabled ? 1 : 0;
        QCOMPARE(rules_on_disk(), expected);
        verify_table(window_->filter_table, expected);
        // The tab's engine gets no reload call, so it must pick up the change itself. In the last
        // case the text matches two rules: row 11 gives (both, 3) while on, and with it off row
        // 12, "Upload failed", gives (both, 0).
        QCOMPARE(route(message), after);
        // The click selects nothing, so the row shows its new colour.
        QVERIFY(window_->filter_table->selectedItems().isEmpty());

        // A second click on the same button switches it back.
        QTest::mouseClick(state_button(window_->filter_table, row), Qt::LeftButton);
        expected[std::size_t(row)].enabled = start_disabled ? 0 : 1;
        QCOMPARE(rules_on_disk(), expected);
        verify_table(window_->filter_table, expected);
        QCOMPARE(route(message), before);
        QVERIFY((*dialogs_)->calls.isEmpty());
    }

    // ---- add -----------------------------------------------------------------------------

    void add_filter_data() {
        QTest::addColumn<DialogInput>("input");
        QTest::addColumn<QString>("matching");
        QTest::addColumn<RoutingDecision>("routed");

        QTest::newRow("contains, notification only")
            << DialogInput{"contains", "Backup done", 5, "Block", "Allow", 7}
            << "2026-01-01 10:00:00 - Backup done" << decision("notification", 5);
        QTest::newRow("begins_with after the time stamp")
            << DialogInput{"begins_with", "Backup", 0, "Allow", "Block", 0}
            << "2026-01-01 10:00:00 - Backup started" << decision("log", 0);
        QTest::newRow("ends_with")
            << DialogInput{"ends_with", "started", 0, "Block", "Allow", 0}
            << "2026-01-01 10:00:00 - Backup started" << decision("notification", 0);
        QTest::newRow("exact") << DialogInput{"exact", "Ping", 3600, "Allow", "Allow", 3600}
                               << "Ping" << decision("both", 3600);
        QTest::newRow("empty value matches every message")
            << DialogInput{"contains", "", 2, "Allow", "Allow", 0} << "any text at all"
            << decision("both", 2);
        QTest::newRow("markup is plain text")
            << DialogInput{"contains", "<b>bold</b><img src=x onerror=alert(1)>",
                           0,          "Allow",
                           "Allow",    0}
            << "see <b>bold</b><img src=x onerror=alert(1)> here" << decision("both", 0);
        QTest::newRow("quotes and statement text")
            << DialogInput{"contains", "x'); DROP TABLE filters; --", 1, "Allow", "Block", 1}
            << "name x'); DROP TABLE filters; -- end" << decision("log", 1);
        QTest::newRow("pattern characters are literal")
            << DialogInput{"contains", ".?[a-z]+%_\\", 0, "Block", "Allow", 0}
            << "literal .?[a-z]+%_\\ text" << decision("notification", 0);
        QTest::newRow("non-Latin text")
            << DialogInput{"contains", QStringLiteral("Übertragung ✓ 完成"), 0, "Allow", "Block", 0}
            << QStringLiteral("Datei Übertragung ✓ 完成") << decision("log", 0);
        const QString big = QString(64 * 1024, QLatin1Char('k')) + QStringLiteral("END");
        QTest::newRow("64 KB value") << DialogInput{"contains", big, 0, "Allow", "Allow", 0}
                                     << "x" + big + "y" << decision("both", 0);
    }
    void add_filter() {
        QFETCH(DialogInput, input);
        QFETCH(QString, matching);
        QFETCH(RoutingDecision, routed);

        const std::shared_ptr<FilterRule> shown =
            answer_dialog([input](LarkspanAddFilterDialog* d) { fill_dialog(d, input); }, true);
        QTest::mouseClick(window_->add_filter_button, Qt::LeftButton);

        // The empty dialog, titled and sized as the program shows it.
        QCOMPARE((*dialogs_)->of_kind("dialog").size(), 1);
        QCOMPARE((*dialogs_)->of_kind("dialog").at(0).title, QStringLiteral("Add Filter"));
        QCOMPARE(*shown, rule(0, 1, "begins_with", "", 0, "Allow", "Allow", 0));

        std::vector<FilterRule> expected = first_run_set_with_ids();
        expected.push_back(rule(qint64(expected.size()) + 1, 1, input.type, input.value,
                                input.delay, input.to_log.toLatin1().constData(),
                                input.to_notification.toLatin1().constData(), input.merge_delay));
        QCOMPARE(rules_on_disk(), expected);
        // The new rule is tried first: it heads the table.
        verify_table(window_->filter_table, with_own_first(expected, expected.size() - 1), 1);

        // The new rule routes its message; the default rules still route the lines it does not
        // match (an empty value matches them all).
        QCOMPARE(route(matching), routed);
        const bool matches_all = input.value.isEmpty();
        QCOMPARE(route("2026-01-01 10:00:00 - Upload failed: a.txt"),
                 matches_all ? routed : decision("both", 0));
        QCOMPARE(route("2026-01-01 10:00:00 - Queued file for upload: a.txt"),
                 matches_all ? routed : decision("log", 0));
    }

    void cancelled_dialogs_change_nothing() {
        // Text is typed before Cancel, so there is an unsaved change that could wrongly be stored.
        answer_dialog([](LarkspanAddFilterDialog* d) { type_text(d->filter_value_input, "x"); },
                      false);
        QTest::mouseClick(window_->add_filter_button, Qt::LeftButton);
        // Edit needs a current row; without it the second dialog would not open and the count of 2
        // below would fail.
        select_row(window_->filter_table, 3);
        answer_dialog([](LarkspanAddFilterDialog* d) { type_text(d->filter_value_input, "x"); },
                      false);
        QTest::mouseClick(window_->edit_filter_button, Qt::LeftButton);
        QCOMPARE((*dialogs_)->of_kind("dialog").size(), 2);
        QCOMPARE(rules_on_disk(), first_run_set_with_ids());
        verify_table(window_->filter_table, first_run_set_with_ids());
    }

    // ---- edit ----------------------------------------------------------------------------

    void edit_filter_data() {
        QTest::addColumn<FilterRule>("stored");
        QTest::addColumn<DialogInput>("input");
        QTest::addColumn<FilterRule>("shown");
        QTest::addColumn<FilterRule>("saved");
        QTest::addColumn<QString>("message");
        QTest::addColumn<RoutingDecision>("routed");
        // Whether the stored and the saved rule are the user's own (not a default rule as the
        // program wrote it): an own rule heads the table.
        QTest::addColumn<bool>("stored_own");
        QTest::addColumn<bool>("saved_own");

        const FilterRule upload_failed =
            rule(13, 1, "contains", "Upload failed", 0, "Allow", "Allow", 0);
        QTest::newRow("change every field")
            << upload_failed << DialogInput{"begins_with", "Upload", 9, "Block", "Allow", 4}
            << rule(0, 1, "contains", "Upload failed", 0, "Allow", "Allow", 0)
            << rule(13, 1, "begins_with", "Upload", 9, "Block", "Allow", 4)
            << "Upload failed: a.txt" << decision("notification", 9) << false << true;
        QTest::newRow("editing a disabled rule enables it")
            << rule(13, 0, "contains", "Upload failed", 0, "Allow", "Allow", 0)
            << DialogInput{"contains", "Upload failed", 0, "Allow", "Allow", 0}
            << rule(0, 1, "contains", "Upload failed", 0, "Allow", "Allow", 0) << upload_failed
            << "Upload failed: a.txt" << decision("both", 0) << false << false;
        // An edited rule is the user's: blocking both ways, it keeps the line out of the pane
        // and the balloons, and no default rule sends it there.
        QTest::newRow("blocked both ways sends the line nowhere")
            << upload_failed << DialogInput{"contains", "Upload failed", 0, "Block", "Block", 0}
            << rule(0, 1, "contains", "Upload failed", 0, "Allow", "Allow", 0)
            << rule(13, 1, "contains", "Upload failed", 0, "Block", "Block", 0)
            << "Upload failed * a.txt" << decision("none", 0) << false << true;
        // Texts the dialog does not offer show as its first choice; numbers out of range show
        // clamped. What the user then confirms is what is stored.
        QTest::newRow("unknown texts and numbers out of range")
            << rule(13, 1, "regex", "Upload failed", 99999, "allow", "maybe", -5)
            << DialogInput{"begins_with", "Upload failed", 3600, "Allow", "Allow", 0}
            << rule(0, 1, "begins_with", "Upload failed", 3600, "Allow", "Allow", 0)
            << rule(13, 1, "begins_with", "Upload failed", 3600, "Allow", "Allow", 0)
            << "Upload failed: a.txt" << decision("both", 3600) << true << true;
        // A value longer than a line edit holds by default survives an edit of another field.
        const QString long_value = QString(40000, QLatin1Char('v'));
        QTest::newRow("40,000-character value is kept")
            << rule(13, 1, "contains", long_value, 0, "Allow", "Allow", 0)
            << DialogInput{"contains", QString(), 1, "Allow", "Allow", 0}
            << rule(0, 1, "contains", long_value, 0, "Allow", "Allow", 0)
            << rule(13, 1, "contains", long_value, 1, "Allow", "Allow", 0) << "a" + long_value + "b"
            << decision("both", 1) << true << true;
    }
    void edit_filter() {
        QFETCH(FilterRule, stored);
        QFETCH(DialogInput, input);
        QFETCH(FilterRule, shown);
        QFETCH(FilterRule, saved);
        QFETCH(QString, message);
        QFETCH(RoutingDecision, routed);
        QFETCH(bool, stored_own);
        QFETCH(bool, saved_own);

        run_sql(
            "UPDATE filters SET enabled = ?, type = ?, value = ?, delay = ?, send_to_log = ?, "
            "send_to_notification = ?, merge_delay = ? WHERE id = ?",
            {stored.enabled, stored.type, stored.value, stored.delay, stored.send_to_log,
             stored.send_to_notification, stored.merge_delay, stored.id});
        window_->reload_filters();

        select_row(window_->filter_table, stored_own ? 0 : int(stored.id - 1));
        const std::shared_ptr<FilterRule> seen =
            answer_dialog([input](LarkspanAddFilterDialog* d) { fill_dialog(d, input); }, true);
        QTest::mouseClick(window_->edit_filter_button, Qt::LeftButton);
        QCOMPARE((*dialogs_)->of_kind("dialog").size(), 1);
        QCOMPARE((*dialogs_)->of_kind("dialog").at(0).title, QStringLiteral("Edit Filter"));
        QCOMPARE(*seen, shown);

        std::vector<FilterRule> expected = first_run_set_with_ids();
        expected[std::size_t(saved.id - 1)] = saved;
        QCOMPARE(rules_on_disk(), expected);
        verify_table(window_->filter_table,
                     saved_own ? with_own_first(expected, std::size_t(saved.id - 1)) : expected,
                     saved_own ? 1 : 0);
        // The edited rule stays selected where it is shown now.
        QCOMPARE(window_->filter_table->currentRow(), saved_own ? 0 : int(saved.id - 1));
        QCOMPARE(route(message), routed);
    }

    void edit_and_delete_need_a_current_row() {
        // A newly opened window has no current row, so both buttons must return without a dialog,
        // an error or a change.
        QCOMPARE(window_->filter_table->currentRow(), -1);
        QTest::mouseClick(window_->edit_filter_button, Qt::LeftButton);
        QTest::mouseClick(window_->delete_filter_button, Qt::LeftButton);
        QVERIFY((*dialogs_)->calls.isEmpty());
        QCOMPARE(rules_on_disk(), first_run_set_with_ids());
    }

    // ---- delete and reset ----------------------------------------------------------------

    void delete_filter_data() {
        QTest::addColumn<int>("row");
        QTest::addColumn<QString>("message");
        QTest::addColumn<RoutingDecision>("before");
        QTest::addColumn<RoutingDecision>("after");
        QTest::newRow("first rule")
            << 0 << "Connecting to FTP server x" << decision("log", 0) << decision("none", 0);
        QTest::newRow("middle rule")
            << 9 << "Verified upload: a.txt" << decision("both", 0) << decision("none", 0);
        // After this rule is deleted no remaining rule matches the text, so the decision falls
        // back to (none, 0).
        QTest::newRow("last rule") << 18 << "a * b" << decision("log", 3) << decision("none", 0);
    }
    void delete_filter() {
        QFETCH(int, row);
        QFETCH(QString, message);
        QFETCH(RoutingDecision, before);
        QFETCH(RoutingDecision, after);

        QCOMPARE(route(message), before);
        select_row(window_->filter_table, row);
        QTest::mouseClick(window_->delete_filter_button, Qt::LeftButton);
        QVERIFY((*dialogs_)->calls.isEmpty());  // no question asked

        std::vector<FilterRule> expected = first_run_set_with_ids();
        // The later rules keep their ids, so a gap remains: after deleting row 9, id 10 is missing
        // and row 9 shows id 11.
        expected.erase(expected.begin() + row);
        QCOMPARE(rules_on_disk(), expected);
        verify_table(window_->filter_table, expected);
        QCOMPARE(route(message), after);
    }

    void deleting_every_rule_refills_on_the_next_opening() {
        // Read once, because the row count shrinks with each deletion and would end the loop
        // halfway.
        const int count = window_->filter_table->rowCount();
        QVERIFY(count > 19);
        for (int i = 0; i < count; ++i) {
            // The next rule moves up into row 0 after each deletion, and it is selected again so
            // that delete has a current row.
            select_row(window_->filter_table, 0);
            QTest::mouseClick(window_->delete_filter_button, Qt::LeftButton);
        }
        QVERIFY(rules_on_disk().empty());
        QCOMPARE(window_->filter_table->rowCount(), 0);
        QCOMPARE(route("Upload failed: a.txt"), decision("none", 0));

        open_window();
        // An empty table is filled again on opening, and the ids must start from 1 once more for
        // this comparison to hold.
        QCOMPARE(rules_on_disk(), first_run_set_with_ids());
        verify_table(window_->filter_table, first_run_set_with_ids());
    }

    void reset_restores_the_reset_set() {
        // One rule is switched off, one deleted and one added, so the reset has three kinds of
        // change to undo.
        QTest::mouseClick(state_button(window_->filter_table, 0), Qt::LeftButton);
        select_row(window_->filter_table, 5);
        QTest::mouseClick(window_->delete_filter_button, Qt::LeftButton);
        answer_dialog(
            [](LarkspanAddFilterDialog* d) {
                fill_dialog(d, {"contains", "extra", 0, "Allow", "Allow", 0});
            },
            true);
        QTest::mouseClick(window_->add_filter_button, Qt::LeftButton);
        // This message tells the two sets apart: the first-run rules give it a delay of 3, the
        // reset rules a delay of 0.
        QCOMPARE(route("Connected and logged in to FTP server h"), decision("log", 3));

        QTest::mouseClick(window_->reset_defaults_button, Qt::LeftButton);
        QCOMPARE((*dialogs_)->of_kind("question").size(), 0);
        // The reset set is numbered from 1 as well, so the reset must also restart the ids after
        // the deletion and the addition.
        std::vector<FilterRule> expected = larkspan::filters::reset_default_filter_set();
        for (std::size_t i = 0; i < expected.size(); ++i)
            expected[i].id = qint64(i + 1);
        QCOMPARE(rules_on_disk(), expected);
        verify_table(window_->filter_table, expected);
        QCOMPARE(route("Connected and logged in to FTP server h"), decision("log", 0));
    }

    // ---- what the user cannot do ---------------------------------------------------------

    void cells_are_not_edited_in_place() {
        QTableWidget* table = window_->filter_table;
        // Row 2, column 3 is the value of the third rule.
        const QRect rect = table->visualItemRect(table->item(2, 3));
        QTest::mouseDClick(table->viewport(), Qt::LeftButton, {}, rect.center());
        // If the double click had opened an editor, it would hold the focus, so the keys go to it;
        // otherwise they go to the table. Return would then commit the text.
        QTest::keyClicks(
            table->viewport()->focusWidget() ? table->viewport()->focusWidget() : table, "typed");
        QTest::keyClick(table, Qt::Key_Return);
        QCOMPARE(cell(table, 2, 3), QStringLiteral("Connected and logged in to FTP server"));
        QCOMPARE(rules_on_disk(), first_run_set_with_ids());
    }

    void failed_change_is_reported_and_keeps_the_window() {
        run_sql("DROP TABLE filters");
        QTest::mouseClick(state_button(window_->filter_table, 0), Qt::LeftButton);
        select_row(window_->filter_table, 1);
        QTest::mouseClick(window_->delete_filter_button, Qt::LeftButton);

        const QList<larkspan_test::DialogCall> errors = (*dialogs_)->of_kind("critical");
        QCOMPARE(errors.size(), 2);
        // In words, with the reason; no name of the program's inner workings.
        QCOMPARE(errors.at(0).title, QStringLiteral("Notification Manager"));
        QVERIFY2(errors.at(0).text.startsWith("The rule could not be disabled: "),
                 qPrintable(errors.at(0).text));
        QVERIFY2(errors.at(1).text.startsWith("The rule could not be deleted: "),
                 qPrintable(errors.at(1).text));
        // The window still shows what it last read.
        verify_table(window_->filter_table, first_run_set_with_ids());
    }

    // ---- the user's rules decide ---------------------------------------------------------

    // A rule the user adds (or a default rule the user edits) in the manager opened from the
    // main window decides the very next line of a session, ahead of the default rules: in the
    // tab's log pane and in the tray balloons alike, with merging on and off. The default rules
    // still route what the user's rule does not match.
    void own_rule_decides_pane_and_balloon_data() {
        QTest::addColumn<bool>("merging");
        QTest::addColumn<QString>("edited");  // value of the default rule edited; empty: added
        QTest::addColumn<DialogInput>("input");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("in_pane");

        // "mirror" holds "rror": the default rules send these lines to a balloon.
        const DialogInput pane_only{"contains", "Deleted remote file", 0, "Allow", "Block", 0};
        const DialogInput nowhere{"contains", "Deleted remote file", 0, "Block", "Block", 0};
        const DialogInput errors_to_pane{"contains", "rror", 0, "Allow", "Block", 0};
        for (bool merging : {false, true}) {
            const char* mode = merging ? ", merging on" : ", merging off";
            QTest::newRow(qPrintable(QString("added, pane only") + mode))
                << merging << QString() << pane_only << "Deleted remote file: mirror/%1" << true;
            QTest::newRow(qPrintable(QString("added, blocked both ways") + mode))
                << merging << QString() << nowhere << "Deleted remote file: mirror/%1" << false;
            // "Error verifying upload" is a default rule ahead of "rror": the edited rule is
            // the user's own now and comes before it.
            QTest::newRow(qPrintable(QString("edited default, pane only") + mode))
                << merging << QString("rror") << errors_to_pane
                << "Error verifying upload: mirror/%1" << true;
        }
    }
    void own_rule_decides_pane_and_balloon() {
        QFETCH(bool, merging);
        QFETCH(QString, edited);
        QFETCH(DialogInput, input);
        QFETCH(QString, line);
        QFETCH(bool, in_pane);

        window_.reset();
        tab_engine_.reset();
        {
            QSettings settings(larkspan::filters::merge_settings_file(), QSettings::IniFormat);
            settings.setValue("merge_messages_enabled", merging);
        }
        LarkspanFTPApp app;
        QVERIFY(app.started());
        app.balloon_sum_window = std::chrono::milliseconds(0);  // one balloon per message
        auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
        QVERIFY(tab && tab->notification_filter);
        double now = 1000.0;
        tab->notification_filter->set_clock([&] { return now; });
        tab->notification_filter->set_merge_timer_interval(std::chrono::milliseconds(20));
        QSignalSpy balloons(&app, &LarkspanFTPApp::balloon_shown);
        const auto balloon_with = [&](const QString& text) {
            for (const QList<QVariant>& b : balloons) {
                if (b.at(1).toString().contains(text))
                    return true;
            }
            return false;
        };
        const auto pane = [&] { return tab->log_area->plain_text(); };

        // Before the rule: the default rules show the line in the pane and in a balloon.
        tab->log(line.arg("before.txt"));
        QVERIFY(balloon_with(line.arg("before.txt")));
        QVERIFY(pane().contains(line.arg("before.txt")));

        app.show_notification_manager();
        LarkspanNotificationFilter* manager = app.notification_manager;
        QVERIFY(manager && manager->isVisible());
        answer_dialog([input](LarkspanAddFilterDialog* d) { fill_dialog(d, input); }, true);
        if (edited.isEmpty()) {
            QTest::mouseClick(manager->add_filter_button, Qt::LeftButton);
        } else {
            int row = -1;
            for (int r = 0; r < manager->filter_table->rowCount() && row < 0; ++r) {
                if (cell(manager->filter_table, r, 3)
                        .startsWith(edited + QStringLiteral(" \u2014 ")))
                    row = r;
            }
            QVERIFY(row >= 0);
            select_row(manager->filter_table, row);
            QTest::mouseClick(manager->edit_filter_button, Qt::LeftButton);
        }
        QCOMPARE((*dialogs_)->of_kind("dialog").size(), 1);
        // The user's rule heads the table: it is tried first.
        QCOMPARE(cell(manager->filter_table, 0, 3), input.value);
        QVERIFY(manager->filter_table->item(0, 3)->font().bold());

        // The next line follows the user's rule; a line it does not match, the defaults.
        balloons.clear();
        tab->log(line.arg("after.txt"));
        tab->log("Queued file for upload: /l/c.txt");
        tab->log("Upload confirmed: /l/d.txt to /r/d.txt");
        now += 10.0;
        QTRY_VERIFY_WITH_TIMEOUT(pane().contains("Queued file for upload: /l/c.txt"), 5000);
        QVERIFY2(!balloon_with(line.arg("after.txt")), qPrintable(line));
        QVERIFY(balloon_with("Upload confirmed: /l/d.txt to /r/d.txt"));
        QCOMPARE(pane().contains(line.arg("after.txt")), in_pane);
        QVERIFY(pane().contains("Upload confirmed: /l/d.txt to /r/d.txt"));
        QVERIFY((*dialogs_)->of_kind("critical").isEmpty());
    }

    // What the window and the dialog show is in words: the match kinds, what a state button
    // does, and what two default rules with terse values select. What is stored stays as it
    // was, so rule databases written before keep working.
    void rules_are_shown_in_words() {
        run_sql("UPDATE filters SET enabled = 0 WHERE value = 'Upload failed'");
        run_sql(
            "INSERT INTO filters (enabled, type, value, delay, send_to_log, "
            "send_to_notification, merge_delay) VALUES (1, 'exact', 'Ping', 0, 'Allow', 'Allow', "
            "0), (1, 'regex', 'a.*b', 0, 'Allow', 'Allow', 0)");
        window_->reload_filters();
        QTableWidget* table = window_->filter_table;
        const auto row_of = [table](const QString& value_shown) {
            for (int r = 0; r < table->rowCount(); ++r) {
                if (cell(table, r, 3) == value_shown)
                    return r;
            }
            return -1;
        };
        const int ping = row_of("Ping");
        const int regex = row_of("a.*b");
        const int failed = row_of("Upload failed");
        const int rror =
            row_of(QStringLiteral("rror \u2014 in \"Error\", \"error\", also \"mirror\""));
        const int asterisk = row_of(QStringLiteral("* \u2014 an asterisk, not a wildcard"));
        QVERIFY(ping >= 0 && regex >= 0 && failed >= 0 && rror >= 0 && asterisk >= 0);
        QCOMPARE(cell(table, ping, 2), QStringLiteral("is exactly"));
        QCOMPARE(cell(table, regex, 2), QStringLiteral("\"regex\" (unknown, never matches)"));
        QCOMPARE(cell(table, rror, 2), QStringLiteral("contains"));
        QCOMPARE(state_button(table, ping)->text(), QStringLiteral("Disable"));
        QCOMPARE(cell(table, ping, 1), QStringLiteral("Enabled"));
        QCOMPARE(state_button(table, failed)->text(), QStringLiteral("Enable"));
        QCOMPARE(cell(table, failed, 1), QStringLiteral("Disabled"));

        // The dialog offers the kinds in words and stores them as before.
        std::shared_ptr<QStringList> offered = std::make_shared<QStringList>();
        answer_dialog(
            [offered](LarkspanAddFilterDialog* d) {
                for (int i = 0; i < d->filter_type_combo->count(); ++i)
                    offered->append(d->filter_type_combo->itemText(i));
                fill_dialog(d, {"ends_with", "done", 0, "Allow", "Block", 0});
            },
            true);
        QTest::mouseClick(window_->add_filter_button, Qt::LeftButton);
        QCOMPARE(*offered, (QStringList{"begins with", "contains", "ends with", "is exactly"}));
        QCOMPARE(rules_on_disk().back().type, QStringLiteral("ends_with"));
        QCOMPARE(cell(table, row_of("done"), 2), QStringLiteral("ends with"));
        // Editing shows the stored kind in words.
        select_row(table, row_of("Ping"));
        auto seen = answer_dialog(
            [](LarkspanAddFilterDialog* d) {
                QCOMPARE(d->filter_type_combo->currentText(), QStringLiteral("is exactly"));
            },
            false);
        QTest::mouseClick(window_->edit_filter_button, Qt::LeftButton);
        QCOMPARE(seen->type, QStringLiteral("exact"));
    }

    // ---- the main window's launcher ------------------------------------------------------

    void each_opening_is_a_new_window() {
        // The windows made by init() are released first, so the ones examined here belong to the
        // application.
        window_.reset();
        tab_engine_.reset();
        LarkspanFTPApp app;
        QVERIFY(app.started());
        app.show_notification_manager();
        // Kept in a separate QPointer because the next opening overwrites
        // app.notification_manager. It turns null when the window is destroyed, which the end of
        // this test relies on.
        QPointer<LarkspanNotificationFilter> first = app.notification_manager;
        QVERIFY(first);
        app.show_notification_manager();
        QPointer<LarkspanNotificationFilter> second = app.notification_manager;
        QVERIFY(second && second != first);
        for (LarkspanNotificationFilter* w : {first.data(), second.data()}) {
            QVERIFY(w->isVisible());
            // The main window is the parent and so owns it, yet it must still be a top-level
            // window and not a widget drawn inside the parent.
            QCOMPARE(w->parentWidget(), &app);
            QVERIFY(w->isWindow());
            QVERIFY(!w->log_func);
            QCOMPARE(w->filter_table->rowCount(),
                     int(larkspan::filters::first_run_default_filters().size()));
        }
        // The View menu's entry opens one more.
        for (QAction* menu : app.menuBar()->actions()) {
            for (QAction* entry : menu->menu()->actions()) {
                // The '&' that marks the shortcut letter is removed, so the comparison does not
                // depend on where it is placed.
                if (QString(entry->text()).remove('&') == QStringLiteral("Notification Manager"))
                    entry->trigger();
            }
        }
        QVERIFY(app.notification_manager && app.notification_manager != second);
        QVERIFY(app.notification_manager->isVisible());

        // Closing a window ends it; the other stays.
        first->close();
        // The window is destroyed from the event loop after close() returns, so the check is
        // repeated until the pointer turns null.
        QTRY_VERIFY(!first);
        QVERIFY(second && second->isVisible());
    }

    void unusable_database_is_reported_when_opening() {
        window_.reset();
        tab_engine_.reset();
        LarkspanFTPApp app;
        QVERIFY(app.started());
        // Something that is no database where the rules are kept.
        QVERIFY(QFile::remove(larkspan::storage::notification_db()));
        QVERIFY(QDir().mkpath(larkspan::storage::notification_db()));

        app.show_notification_manager();
        QVERIFY(!app.notification_manager);
        QVERIFY(app.findChildren<LarkspanNotificationFilter*>(QString(), Qt::FindDirectChildrenOnly)
                    .isEmpty());
        const QList<larkspan_test::DialogCall> errors = (*dialogs_)->of_kind("critical");
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.at(0).title, QStringLiteral("Notification Manager"));
        QVERIFY2(errors.at(0).text.startsWith("The Notification Manager cannot be opened: "),
                 qPrintable(errors.at(0).text));
    }
};

// Widgets need a QApplication, which this main creates. The .moc include that follows is needed
// because the Q_OBJECT class is defined in a source file.
QTEST_MAIN(NotificationManagerTest)
#include "notification_manager_test.moc"
