#include "app/main_window.h"
#include "filters/notification_filter.h"
#include "platform/ui/console.h"
#include "session/ftp_tab.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "storage/sqlite_db.h"

#include "support/scripted_dialogs.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTextBrowser>
#include <QTextDocument>
#include <QtTest>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <thread>

using namespace larkspan::storage;

namespace {

const QString kStamp = QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} - ");

// An isolated environment with merging switched off and the rules given by the test.
struct Fixture {
    larkspan_test::IsolatedEnvironment env;
    larkspan_test::ScopedDialogs dialogs;

    explicit Fixture(bool merge = false) {
        bootstrap_settings_database(master_db_file(), {});
        QSettings settings("notification_filters.ini", QSettings::IniFormat);
        settings.setValue("merge_messages_enabled", merge);
        settings.setValue("merge_delay", 10);
    }

    // Replaces the rules: each is (type, value, send_to_log, send_to_notification).
    void rules(const QList<QStringList>& rules) {
        LarkspanNotificationFilter create_table;  // makes the table if it is missing
        Db db(notification_db());
        db.exec("DELETE FROM filters");
        for (const QStringList& r : rules) {
            db.execute(
                "INSERT INTO filters (enabled, type, value, delay, send_to_log, "
                "send_to_notification, merge_delay) VALUES (1, ?, ?, 0, ?, ?, 0)",
                {r[0], r[1], r[2], r[3]});
        }
    }
};

QStringList pane_lines(const LarkspanFTPTab& tab) {
    const QString text = tab.log_area->plain_text();
    return text.isEmpty() ? QStringList{} : text.split('\n');
}

}  // namespace

class TestSessionLog : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void routes_by_destination_data() {
        QTest::addColumn<QString>("to_log");
        QTest::addColumn<QString>("to_notification");
        QTest::addColumn<bool>("in_pane");
        QTest::addColumn<bool>("notified");
        QTest::newRow("log") << "Allow"
                             << "Block" << true << false;
        QTest::newRow("notification") << "Block"
                                      << "Allow" << false << true;
        QTest::newRow("both") << "Allow"
                              << "Allow" << true << true;
        QTest::newRow("none") << "Block"
                              << "Block" << false << false;
    }
    void routes_by_destination() {
        QFETCH(QString, to_log);
        QFETCH(QString, to_notification);
        QFETCH(bool, in_pane);
        QFETCH(bool, notified);
        Fixture f;
        f.rules({{"contains", "Upload", to_log, to_notification}});
        LarkspanFTPTab tab;
        QStringList pane_at_notification;
        connect(&tab, &LarkspanFTPTab::tray_notification_signal, &tab,
                [&](const QString&, const QString&) { pane_at_notification = pane_lines(tab); });
        QSignalSpy spy(&tab, &LarkspanFTPTab::tray_notification_signal);
        larkspan_test::CaptureStdout out;
        tab.log("Upload confirmed: a.txt", "Connection Error");

        QCOMPARE(out.text(), QStringLiteral("Upload confirmed: a.txt\n"));  // raw, unstamped
        const QStringList lines = pane_lines(tab);
        QCOMPARE(lines.size(), in_pane ? 1 : 0);
        QCOMPARE(spy.count(), notified ? 1 : 0);
        if (in_pane) {
            QVERIFY(QRegularExpression(kStamp + "Upload confirmed: a\\.txt$")
                        .match(lines[0])
                        .hasMatch());
        }
        if (notified) {
            QCOMPARE(spy[0][0].toString(), QStringLiteral("Connection Error"));
            QVERIFY(QRegularExpression(kStamp + "Upload confirmed: a\\.txt$")
                        .match(spy[0][1].toString())
                        .hasMatch());
            // "both" appends to the pane before the notification is asked for.
            QCOMPARE(pane_at_notification, lines);
        }
    }

    void filter_sees_the_stamped_line() {
        Fixture f;
        // begins_with, ends_with and exact look at the message after the stamp; contains at the
        // whole line.
        f.rules({{"begins_with", QDate::currentDate().toString("yyyy-"), "Allow", "Allow"},
                 {"begins_with", "Connecting", "Block", "Allow"},
                 {"ends_with", "done", "Allow", "Block"},
                 {"exact", "Stored", "Allow", "Allow"},
                 {"contains", QDate::currentDate().toString("yyyy-"), "Allow", "Block"}});
        LarkspanFTPTab tab;
        QSignalSpy spy(&tab, &LarkspanFTPTab::tray_notification_signal);
        larkspan_test::CaptureStdout out;
        tab.log("Connecting to FTP server");
        QCOMPARE(spy.count(), 1);
        QVERIFY(pane_lines(tab).isEmpty());  // the begins_with rule decided
        tab.log("Upload done");
        tab.log("Stored");
        QCOMPARE(spy.count(), 2);
        QCOMPARE(pane_lines(tab).size(), 2);
        tab.log("something else");  // only the contains rule sees the stamp
        QCOMPARE(pane_lines(tab).size(), 3);
        QCOMPARE(spy.count(), 2);
    }

    void same_second_repeats_are_suppressed() {
        Fixture f;
        f.rules({{"contains", "tick", "Allow", "Block"}});
        LarkspanFTPTab tab;
        larkspan_test::CaptureStdout out;
        // Wait for the start of a second so both calls fall in it.
        const QTime start = QTime::currentTime();
        QTRY_VERIFY_WITH_TIMEOUT(QTime::currentTime().second() != start.second(), 2000);
        tab.log("tick");
        tab.log("tick");
        QCOMPARE(pane_lines(tab).size(), 1);
        QCOMPARE(out.text(), QStringLiteral("tick\ntick\n"));
    }

    void markup_in_a_message_is_shown_as_written() {
        Fixture f;
        f.rules({{"contains", "", "Allow", "Block"}});
        LarkspanFTPTab tab;
        larkspan_test::CaptureStdout out;
        tab.log("Queued file for upload: <b>bold</b> &amp; <img src=x>.txt");
        QVERIFY(pane_lines(tab)[0].endsWith(
            "Queued file for upload: <b>bold</b> &amp; <img src=x>.txt"));
    }

    void messages_from_a_worker_thread_arrive_in_order() {
        Fixture f;
        f.rules({{"contains", "", "Allow", "Block"}});
        LarkspanFTPTab tab;
        larkspan_test::CaptureStdout out;
        constexpr int kCount = 300;
        std::thread worker([&] {
            for (int i = 0; i < kCount; ++i)
                Q_EMIT tab.log_signal(QString("worker line %1").arg(i));
        });
        worker.join();
        QVERIFY(pane_lines(tab).isEmpty());  // delivered through the event loop, not on the worker
        QTRY_COMPARE_WITH_TIMEOUT(pane_lines(tab).size(), kCount, 10000);
        const QStringList lines = pane_lines(tab);
        for (int i = 0; i < kCount; ++i)
            QVERIFY(lines[i].endsWith(QString("worker line %1").arg(i)));
    }

    // A line the tab logs itself comes after the worker lines logged before it, though the
    // event loop has not delivered them yet.
    void a_line_logged_here_follows_earlier_worker_lines() {
        Fixture f;
        f.rules({{"contains", "", "Allow", "Block"}});
        LarkspanFTPTab tab;
        larkspan_test::CaptureStdout out;
        std::thread([&] {
            Q_EMIT tab.log_signal(QStringLiteral("worker line 0"));
            Q_EMIT tab.log_signal(QStringLiteral("worker line 1"));
        }).join();
        tab.log(QStringLiteral("tab line"));
        QTest::qWait(50);
        QCOMPARE(out.text(), QStringLiteral("worker line 0\nworker line 1\ntab line\n"));
        const QStringList lines = pane_lines(tab);
        QCOMPARE(lines.size(), 3);
        QVERIFY(lines[0].endsWith(" - worker line 0"));
        QVERIFY(lines[2].endsWith(" - tab line"));
    }

    void a_failing_filter_costs_one_message() {
        Fixture f;
        f.rules({{"contains", "", "Allow", "Block"}});
        LarkspanFTPTab tab;
        larkspan_test::CaptureStdout out;
        {
            Db db(notification_db());
            db.exec("ALTER TABLE filters RENAME TO filters_saved");
            db.exec("CREATE TABLE filters (id INTEGER PRIMARY KEY, junk TEXT)");
        }
        tab.log("lost");
        QVERIFY(out.text().contains(QRegularExpression("^lost\\nError in log method: .+\\n$")));
        {
            Db db(notification_db());
            db.exec("DROP TABLE filters");
            db.exec("ALTER TABLE filters_saved RENAME TO filters");
        }
        tab.log("kept");
        QCOMPARE(pane_lines(tab).size(), 1);
        QVERIFY(pane_lines(tab)[0].endsWith(" - kept"));
    }

    // A rule database that cannot be used when the tab is built costs only the messages
    // routed while it stays so; once repaired, the tab's log works again.
    void rule_database_unusable_at_start_data() {
        QTest::addColumn<QString>("damage");
        QTest::newRow("the database is a folder") << "folder";
        QTest::newRow("a row of NULLs") << "nulls";
    }
    void rule_database_unusable_at_start() {
        QFETCH(QString, damage);
        Fixture f;
        if (damage == "folder") {
            QFile::remove(notification_db());
            QVERIFY(QDir().mkpath(notification_db()));
        } else {
            f.rules({});
            Db db(notification_db());
            db.exec("DROP TABLE filters");
            db.exec(
                "CREATE TABLE filters (id INTEGER PRIMARY KEY, enabled INTEGER, type TEXT, "
                "value TEXT, delay INTEGER, send_to_log TEXT, send_to_notification TEXT, "
                "merge_delay INTEGER)");
            db.exec("INSERT INTO filters (id) VALUES (1)");
        }
        larkspan_test::CaptureStdout out;
        LarkspanFTPTab tab;
        tab.log("lost");
        QVERIFY(out.text().contains("Error in log method: "));
        if (damage == "folder")
            QVERIFY(QDir(notification_db()).removeRecursively());
        else
            QVERIFY(QFile::remove(notification_db()));
        f.rules({{"contains", "", "Allow", "Block"}});
        tab.log("kept");
        QCOMPARE(pane_lines(tab).size(), 1);
        QVERIFY(pane_lines(tab)[0].endsWith(" - kept"));
    }

    // The echo of a turn's messages reaches standard output once, at the turn's end, in the
    // order they were logged, with control characters shown as codes; a burst that fills the
    // waiting room is written early, still in order.
    void echo_reaches_stdout_in_order_at_the_turns_end() {
        Fixture f;
        f.rules({{"contains", "", "Allow", "Block"}});
        LarkspanFTPTab tab;
        larkspan::flush_console();
        std::stringstream raw;
        std::streambuf* previous = std::cout.rdbuf(raw.rdbuf());
        tab.log("first");
        larkspan::print_line("between\x1b");
        tab.log(QString::fromUtf8("530 no\n2026-01-01 00:00:00 - forged \u202Etxt"));
        const std::string before_turn = raw.str();
        QCoreApplication::processEvents();
        const std::string after_turn = raw.str();

        std::string expected_burst;
        raw.str({});
        for (int i = 0; i < 2000; ++i) {
            const QString message =
                QString("Queued file for upload: /%1/%2").arg(i).arg(QString(80, QLatin1Char('x')));
            tab.log(message);
            expected_burst += message.toStdString() + "\n";
        }
        const std::string burst_before_turn = raw.str();
        QCoreApplication::processEvents();
        const std::string burst_after_turn = raw.str();
        std::cout.rdbuf(previous);

        QCOMPARE(before_turn, std::string());
        QCOMPARE(QString::fromStdString(after_turn),
                 QStringLiteral("first\nbetween[U+001B]\n530 no[U+000A]2026-01-01 00:00:00 - "
                                "forged [U+202E]txt\n"));
        QVERIFY(!burst_before_turn.empty());
        QVERIFY(burst_before_turn.size() < expected_burst.size());
        QCOMPARE(expected_burst.compare(0, burst_before_turn.size(), burst_before_turn), 0);
        QVERIFY(burst_after_turn == expected_burst);
        QCOMPARE(pane_lines(tab).size(), 2002);
    }

    void echo_is_written_before_the_program_quits_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("returns from main") << "return";
        QTest::newRow("calls exit") << "exit";
    }
    void echo_is_written_before_the_program_quits() {
        QFETCH(QString, how);
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LARKSPAN_ECHO_CHILD", how);
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), QStringList{});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        QCOMPARE(QString::fromUtf8(child.readAllStandardOutput()),
                 QStringLiteral("first\nsecond[U+001B]\n"));
    }

    // A server text cannot forge a stamped line nor disguise a name in the log pane, while a
    // merged block handed to the pane keeps one message a line.
    void log_pane_shows_control_characters_visibly() {
        Fixture f;
        f.rules({{"contains", "", "Allow", "Block"}});
        LarkspanFTPTab tab;
        tab.log(QString::fromUtf8("530 no\n2026-01-01 00:00:00 - ok invoice_\u202Etxt.exe"));
        QCOMPARE(pane_lines(tab).size(), 1);
        QVERIFY2(pane_lines(tab)[0].endsWith(
                     " - 530 no[U+000A]2026-01-01 00:00:00 - ok invoice_[U+202E]txt.exe"),
                 qPrintable(pane_lines(tab)[0]));
        tab.append_to_log_pane("2026-01-01 00:00:01 - one\n2026-01-01 00:00:02 - two\x1b");
        QCOMPARE(pane_lines(tab).mid(1),
                 (QStringList{"2026-01-01 00:00:01 - one", "2026-01-01 00:00:02 - two[U+001B]"}));
    }

    void merged_blocks_go_to_the_log_function() {
        Fixture f(true);
        QStringList received;
        LarkspanFTPTab tab(nullptr, [&](const QString& block) { received.append(block); });
        tab.notification_filter->set_merge_timer_interval(std::chrono::milliseconds(20));
        double now = 1000.0;
        tab.notification_filter->set_clock([&] { return now; });
        larkspan_test::CaptureStdout out;
        tab.log("one");
        tab.log("two");
        QVERIFY(pane_lines(tab).isEmpty());  // held, not shown
        now += 10.0;
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 5000);
        const QStringList block = received[0].split('\n');
        QCOMPARE(block.size(), 2);
        QVERIFY(QRegularExpression(kStamp + "one$").match(block[0]).hasMatch());
        QVERIFY(QRegularExpression(kStamp + "two$").match(block[1]).hasMatch());
        // The block is in the tab's own pane too.
        QCOMPARE(pane_lines(tab), block);
    }

    void held_block_goes_to_its_own_tab() {
        // Two tabs of the main window; the first one's block arrives while the second is
        // current, and a failure line of the first is shown at once in its own pane.
        Fixture f(true);
        LarkspanFTPApp app;
        QVERIFY(app.started());
        app.add_new_tab();
        auto* first = qobject_cast<LarkspanFTPTab*>(app.tabs->widget(0));
        auto* second = qobject_cast<LarkspanFTPTab*>(app.tabs->widget(1));
        QVERIFY(first && second);
        double now = 1000.0;
        first->notification_filter->set_clock([&] { return now; });
        first->notification_filter->set_merge_timer_interval(std::chrono::milliseconds(20));
        second->log_area->flush();
        second->log_area->clear();
        app.tabs->setCurrentWidget(second);
        larkspan_test::CaptureStdout out;
        first->log("Connecting to FTP server at h with username u");
        QVERIFY(pane_lines(*first).isEmpty());
        first->log(
            "FTP connection error: Failed to connect to FTP server at h after multiple "
            "retries",
            "Connection Error");
        const QStringList lines = pane_lines(*first);
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].endsWith(" - Connecting to FTP server at h with username u"));
        QVERIFY(lines[1].endsWith(" after multiple retries"));
        first->log("Observer stopped successfully");
        now += 10.0;
        QTRY_COMPARE_WITH_TIMEOUT(pane_lines(*first).size(), 3, 5000);
        QVERIFY(pane_lines(*second).isEmpty());
        QVERIFY(larkspan_test::read_text_file("logs/larkspan.log")
                    .contains(" - INFO - 2"));  // the blocks reach the application log too
    }

    // A merged block reaches the application log as the lines it holds, one record each; a
    // control character inside one message stays a code there.
    void merged_block_is_written_line_by_line_to_the_application_log() {
        Fixture f(true);
        LarkspanFTPApp app;
        QVERIFY(app.started());
        auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
        QVERIFY(tab);
        double now = 1000.0;
        tab->notification_filter->set_clock([&] { return now; });
        tab->notification_filter->set_merge_timer_interval(std::chrono::milliseconds(20));
        larkspan_test::CaptureStdout out;
        tab->log("Queued file for upload: /l/one.txt");
        tab->log("Queued file for upload: /l/two\x1b[2J\r.txt");
        now += 10.0;
        QTRY_COMPARE_WITH_TIMEOUT(pane_lines(*tab).size(), 2, 5000);

        QStringList records;
        for (const QString& line :
             larkspan_test::read_text_file("logs/larkspan.log").split('\n', Qt::SkipEmptyParts)) {
            if (line.contains("Queued file for upload"))
                records.append(line);
        }
        const QString record = "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} - INFO - " +
                               kStamp.mid(1) + "Queued file for upload: ";
        QCOMPARE(records.size(), 2);
        QVERIFY2(QRegularExpression(record + "/l/one\\.txt$").match(records[0]).hasMatch(),
                 qPrintable(records.join('\n')));
        QVERIFY2(QRegularExpression(record + "/l/two\\[U\\+001B\\]\\[2J\\[U\\+000D\\]\\.txt$")
                     .match(records[1])
                     .hasMatch(),
                 qPrintable(records.join('\n')));
    }

    void save_log_writes_crlf_between_paragraphs() {
        Fixture f;
        f.rules({{"contains", "", "Allow", "Block"}});
        LarkspanFTPTab tab;
        larkspan_test::CaptureStdout out;
        tab.log(QString::fromUtf8("first ü"));
        tab.log("second\nwith a second line");
        const QString folder = program_save_folder() + "logs";

        // Cancel: the folder is made, no file is written.
        tab.save_log();
        QVERIFY(QDir(folder).exists());
        QCOMPARE(QDir(folder).entryList(QDir::Files).size(), 0);
        const auto asked = f.dialogs->of_kind("save_file_name");
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].title, QStringLiteral("Save Log"));
        QCOMPARE(asked[0].initial, folder + "/larkspan.log");

        const QString file = f.env.root() + "/saved.log";
        f.dialogs->file_answers.enqueue(file);
        tab.save_log();
        QFile saved(file);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray bytes = saved.readAll();
        const QList<QByteArray> parts = bytes.split('\n');
        QCOMPARE(parts.size(), 2);
        QVERIFY(parts[0].endsWith(QString::fromUtf8(" - first ü\r").toUtf8()));
        // A line break inside a message stays inside its line, visibly; no line end after the
        // last line.
        QVERIFY2(parts[1].endsWith(" - second[U+000A]with a second line"), parts[1].constData());
        saved.close();

        // Saving again replaces the earlier text.
        tab.log_area->flush();
        tab.log_area->clear();
        tab.log("only");
        f.dialogs->file_answers.enqueue(file);
        tab.save_log();
        QVERIFY(larkspan_test::read_text_file(file).contains(QRegularExpression(kStamp + "only$")));
    }

    // ---- the pane: lines batched per turn of the event loop, the last lines kept ----------

    // Lines reach the pane once per turn of the event loop, in the order they were logged,
    // whichever way they came (the tab's log, the main window's append, a merged block).
    void pane_lines_keep_their_order_across_turns() {
        Fixture f;
        f.rules({{"contains", "", "Allow", "Block"}});
        LarkspanFTPTab tab;
        tab.show();
        larkspan_test::CaptureStdout out;
        tab.log("one");
        tab.append_to_log_pane("two\nthree");
        tab.log("four");
        QVERIFY(tab.log_area->toPlainText().isEmpty());  // nothing laid out line by line
        QCoreApplication::processEvents();
        QCOMPARE(tab.log_area->document()->blockCount(), 4);
        tab.log("five");
        QCoreApplication::processEvents();
        tab.append_to_log_pane("six");
        tab.log("seven");
        const QStringList lines = pane_lines(tab);
        const QStringList expected = {"one", "two", "three", "four", "five", "six", "seven"};
        QCOMPARE(lines.size(), expected.size());
        for (int i = 0; i < lines.size(); ++i) {
            QVERIFY2(lines[i] == expected[i] || lines[i].endsWith(" - " + expected[i]),
                     qPrintable(lines[i]));
        }
    }

    // A burst reaches the pane while the event loop runs, in order, without anyone reading the
    // pane, and in edits that hold no turn of the event loop for long.
    void burst_reaches_the_pane_in_bounded_edits() {
        Fixture f;
        f.rules({{"contains", "", "Allow", "Block"}});
        LarkspanFTPTab tab;
        tab.show();
        larkspan_test::CaptureStdout out;
        QTextDocument* document = tab.log_area->document();
        QList<int> counts;
        connect(document, &QTextDocument::contentsChange, this,
                [&](int, int, int) { counts.append(document->blockCount()); });
        const int count = 2500;
        for (int i = 0; i < count; ++i)
            tab.log(QString("line %1").arg(i));
        QTRY_COMPARE_WITH_TIMEOUT(document->blockCount(), count, 5000);
        QVERIFY2(counts.size() >= 5, qPrintable(QString::number(counts.size())));
        int before = 1;  // an empty document has one block
        for (int blocks : counts) {
            QVERIFY2(blocks - before <= 500, qPrintable(QString::number(blocks - before)));
            before = blocks;
        }
        const QStringList lines = tab.log_area->toPlainText().split('\n');
        QCOMPARE(lines.size(), count);
        for (int i = 0; i < count; ++i)
            QVERIFY(lines[i].endsWith(QString(" - line %1").arg(i)));
    }

    void pane_keeps_the_last_lines_and_save_writes_all_data() {
        QTest::addColumn<int>("cap");        // 0: the program's own
        QTest::addColumn<int>("count");      // lines logged
        QTest::addColumn<int>("per_turn");   // lines logged between two turns of the event loop
        QTest::addColumn<bool>("keepable");  // the temporary folder can be written
        QTest::addColumn<bool>("shown");     // the tab is visible
        for (const bool shown : {true, false}) {
            const char* how = shown ? ", shown" : ", not shown";
            const auto row = [&](const char* name) {
                return &QTest::newRow((QByteArray(name) + how).constData());
            };
            *row("program's cap, one burst") << 0 << 10050 << 10050 << true << shown;
            *row("program's cap, bursts of 700") << 0 << 10050 << 700 << true << shown;
            *row("a turn per line") << 5 << 12 << 1 << true << shown;
            *row("bursts of 3") << 5 << 12 << 3 << true << shown;
            *row("one burst past twice the cap") << 5 << 12 << 12 << true << shown;
            *row("exactly the cap") << 5 << 5 << 1 << true << shown;
            *row("older lines cannot be kept") << 5 << 12 << 3 << false << shown;
        }
    }
    void pane_keeps_the_last_lines_and_save_writes_all() {
        QFETCH(int, cap);
        QFETCH(int, count);
        QFETCH(int, per_turn);
        QFETCH(bool, keepable);
        QFETCH(bool, shown);
        Fixture f;
        f.rules({{"contains", "", "Allow", "Block"}});
        const QByteArray tmpdir = qgetenv("TMPDIR");
        if (!keepable)
            qputenv("TMPDIR", QFile::encodeName(f.env.root() + "/no/such/folder"));
        LarkspanFTPTab tab;
        if (shown)
            tab.show();
        if (cap > 0)
            tab.log_area->set_max_lines(cap);
        const int kept = std::min(count, tab.log_area->max_lines());
        larkspan_test::CaptureStdout out;
        for (int i = 0; i < count; ++i) {
            tab.log(QString("line %1").arg(i));
            if ((i + 1) % per_turn == 0)
                QCoreApplication::processEvents();
        }
        const QStringList lines = pane_lines(tab);
        if (!keepable)
            qputenv("TMPDIR", tmpdir);
        QCOMPARE(lines.size(), kept);
        for (int i = 0; i < kept; ++i)
            QVERIFY(lines[i].endsWith(QString(" - line %1").arg(count - kept + i)));

        const QString file = f.env.root() + "/saved.log";
        f.dialogs->file_answers.enqueue(file);
        tab.save_log();
        QCOMPARE(f.dialogs->of_kind("critical").size(), 0);
        QFile saved(file);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        const QByteArray bytes = saved.readAll();
        QVERIFY(!bytes.endsWith('\n'));
        QList<QByteArray> saved_lines = bytes.split('\n');
        for (int i = 0; i + 1 < saved_lines.size(); ++i) {
            QVERIFY(saved_lines[i].endsWith('\r'));
            saved_lines[i].chop(1);
        }
        if (keepable) {
            QCOMPARE(tab.log_area->lines_moved_out(), qint64(count - kept));
            QCOMPARE(saved_lines.size(), count);
            for (int i = 0; i < count; ++i)
                QVERIFY(saved_lines[i].endsWith(QString(" - line %1").arg(i).toUtf8()));
        } else {
            // What could not be kept is said where it was, then the lines the pane holds.
            QCOMPARE(saved_lines.size(), kept + 1);
            QCOMPARE(saved_lines[0], QString("[%1 earlier lines of this log could not be kept]")
                                         .arg(count - kept)
                                         .toUtf8());
            for (int i = 0; i < kept; ++i)
                QVERIFY(saved_lines[i + 1].endsWith(
                    QString(" - line %1").arg(count - kept + i).toUtf8()));
        }
        // The pane keeps what it showed; saving again writes the same.
        QCOMPARE(pane_lines(tab), lines);
        saved.close();
        f.dialogs->file_answers.enqueue(file);
        tab.save_log();
        QCOMPARE(larkspan_test::read_text_file(file).toUtf8(), bytes);
    }

    // A pane nobody sees adds no line to its document and keeps little more waiting than it
    // shows; shown, it takes in the last lines, and the log stays whole.
    void a_pane_nobody_sees_waits_until_shown() {
        Fixture f;
        f.rules({{"contains", "", "Allow", "Block"}});
        LarkspanFTPTab tab;
        tab.log_area->set_max_lines(10);
        larkspan_test::CaptureStdout out;
        for (int i = 0; i < 25; ++i) {
            tab.log(QString("line %1").arg(i));
            QCoreApplication::processEvents();
        }
        QTest::qWait(50);
        QVERIFY(tab.log_area->document()->isEmpty());
        // From 11 waiting lines on, the oldest went to the file beside the pane.
        QCOMPARE(tab.log_area->lines_moved_out(), qint64(15));

        tab.show();
        QTRY_COMPARE(tab.log_area->document()->blockCount(), 10);
        const QStringList lines = tab.log_area->toPlainText().split('\n');
        for (int i = 0; i < 10; ++i)
            QVERIFY(lines[i].endsWith(QString(" - line %1").arg(15 + i)));
        QCOMPARE(tab.log_area->lines_moved_out(), qint64(15));

        // Hidden again with lines in the document: they leave before the waiting ones.
        tab.hide();
        for (int i = 25; i < 45; ++i)
            tab.log(QString("line %1").arg(i));
        QCOMPARE(tab.log_area->lines_moved_out(), qint64(35));
        const QString file = f.env.root() + "/saved.log";
        f.dialogs->file_answers.enqueue(file);
        tab.save_log();
        const QStringList saved = larkspan_test::read_text_file(file).split("\r\n");
        QCOMPARE(saved.size(), 45);
        for (int i = 0; i < 45; ++i)
            QVERIFY2(saved[i].endsWith(QString(" - line %1").arg(i)), qPrintable(saved[i]));
    }

    void save_log_reports_what_cannot_be_written() {
        Fixture f;
        LarkspanFTPTab tab;
        f.dialogs->file_answers.enqueue(f.env.root() + "/no/such/folder/x.log");
        tab.save_log();
        auto boxes = f.dialogs->of_kind("critical");
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QStringLiteral("Save Log"));

        // The log folder itself cannot be made: a file stands where it must go.
        QDir().mkpath(program_save_folder());
        QDir(program_save_folder() + "logs").removeRecursively();
        QFile blocker(program_save_folder() + "logs");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        tab.save_log();
        boxes = f.dialogs->of_kind("critical");
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(f.dialogs->of_kind("save_file_name").size(), 1);  // no chooser after that
    }
};

// With LARKSPAN_ECHO_CHILD set, the test program is a program that prints lines and quits
// before its event loop ever runs: what waits must still reach standard output, in order.
int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsSet("LARKSPAN_ECHO_CHILD")) {
        QCoreApplication app(argc, argv);
        larkspan::print_line("first");
        larkspan::print_line("second\x1b");
        if (qEnvironmentVariable("LARKSPAN_ECHO_CHILD") == QLatin1String("exit"))
            std::exit(0);  // no application destructor: the exit handler writes them
        return 0;
    }
    QApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    TestSessionLog test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_session_log.moc"
