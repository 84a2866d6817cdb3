/*
 * Checks the application logger by what ends up in the log file or on standard error. A test sets
 * up an isolated environment, makes a logger for the relative path logs/larkspan.log, writes
 * records and reads the file back as text. The environment comes first, since the line counts rely
 * on starting without a log. Obstacles are planted before the logger is made, so that it meets
 * them from the start.
 */
#include "app/app_log.h"

#include "support/test_env.h"

#include <QRegularExpression>
#include <QtTest>

#include <spdlog/logger.h>

#include <iostream>
#include <sstream>
#include <thread>

#include <unistd.h>
#include <vector>

class TestAppLog : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void lines_have_the_exact_format() {
        larkspan_test::IsolatedEnvironment env;
        {
            auto logger = larkspan::make_app_logger("logs/larkspan.log");
            larkspan::log_info(*logger, "first");
            larkspan::log_info(*logger, QString::fromUtf8("zwei\nZeilen ü"));
        }
        const QString text = larkspan_test::read_text_file("logs/larkspan.log");
        // Without the multiline option, ^ and $ bind to the whole text, so a third record or stray
        // leading text fails. The newline inside the second message must appear as [U+000A], while
        // the ü passes through unchanged.
        const QRegularExpression line(
            "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} - INFO - first\\n"
            "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} - INFO - zwei\\[U\\+000A\\]Zeilen "
            "ü\\n$");
        QVERIFY2(line.match(text).hasMatch(), qPrintable(text));
    }

    void appends_across_restarts() {
        larkspan_test::IsolatedEnvironment env;
        larkspan::log_info(*larkspan::make_app_logger("logs/larkspan.log"), "one");
        // The first logger was a temporary released at the end of its statement, so this one meets
        // a file that already holds a record. Truncating it would leave only "two".
        larkspan::log_info(*larkspan::make_app_logger("logs/larkspan.log"), "two");
        const QStringList lines =
            larkspan_test::read_text_file("logs/larkspan.log").split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].endsWith(" - INFO - one"));
        QVERIFY(lines[1].endsWith(" - INFO - two"));
    }

    void writes_from_many_threads_never_interleave() {
        larkspan_test::IsolatedEnvironment env;
        auto logger = larkspan::make_app_logger("logs/larkspan.log");
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            // The loop changes t while the thread runs, so it is captured by value; the logger is
            // shared by reference.
            threads.emplace_back([&, t] {
                for (int i = 0; i < 500; ++i) {
                    larkspan::log_info(
                        *logger,
                        QString("thread %1 line %2 %3").arg(t).arg(i).arg(QString(40, 'x')));
                }
            });
        }
        for (auto& th : threads)
            th.join();
        const QStringList lines =
            larkspan_test::read_text_file("logs/larkspan.log").split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2000);
        // The timestamp takes 23 characters: 10 for the date, a space, 12 for the time with
        // milliseconds. The anchors and the run of 40 x expose a record cut short or joined to
        // another. Order between threads is not checked.
        const QRegularExpression whole("^[\\d\\- :,]{23} - INFO - thread \\d line \\d+ x{40}$");
        for (const QString& l : lines)
            QVERIFY2(whole.match(l).hasMatch(), qPrintable(l));
    }

    // Every record is one line: a server's reply text cannot forge lines of its own, nor
    // reorder what is shown, nor reach a terminal as escape sequences.
    void records_show_control_characters_visibly() {
        larkspan_test::IsolatedEnvironment env;
        {
            auto logger = larkspan::make_app_logger("logs/larkspan.log");
            larkspan::log_info(*logger,
                               QString::fromUtf8("530 no\r\n2026-01-01 00:00:00,000 - "
                                                 "INFO - forged\x1b[2J invoice_\u202Etxt"));
        }
        const QStringList lines =
            larkspan_test::read_text_file("logs/larkspan.log").split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 1);
        // Four characters are replaced by their code points; the [2J after the escape character
        // stays as ordinary text.
        QVERIFY2(lines[0].endsWith(QString::fromUtf8(
                     " - INFO - 530 no[U+000D][U+000A]2026-01-01 00:00:00,000 - INFO - "
                     "forged[U+001B][2J invoice_[U+202E]txt")),
                 qPrintable(lines[0]));
    }

    // Started in a folder others can write to, the program never writes through a planted
    // link nor into a folder of someone else: no file log then, one line on standard error.
    void never_writes_through_links_data() {
        QTest::addColumn<QString>("plant");
        QTest::newRow("log file is a link") << "file link";
        QTest::newRow("logs folder is a link") << "folder link";
        QTest::newRow("log file has a second name") << "hard link";
        QTest::newRow("logs folder of another user") << "foreign folder";
    }
    void never_writes_through_links() {
        QFETCH(QString, plant);
        larkspan_test::IsolatedEnvironment env;
        const QString victim_dir = env.root() + "/victim";
        QVERIFY(QDir().mkpath(victim_dir));
        const QString victim = victim_dir + "/.bashrc";
        {
            QFile f(victim);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("original\n");
        }
        if (plant == "file link") {
            QVERIFY(QDir().mkpath("logs"));
            QVERIFY(QFile::link(victim, "logs/larkspan.log"));
        } else if (plant == "folder link") {
            QVERIFY(QFile::link(victim_dir, "logs"));
            // Renamed so that logs/larkspan.log, followed through the folder link, names the
            // existing victim file.
            QVERIFY(QFile::rename(victim, victim_dir + "/larkspan.log"));
        } else if (plant == "hard link") {
            QVERIFY(QDir().mkpath("logs"));
            // QFile::link makes symbolic links, so the second name needs the POSIX call. Both
            // names then refer to one file, and nothing in the path itself shows it.
            QCOMPARE(::link(QFile::encodeName(victim).constData(), "logs/larkspan.log"), 0);
        } else {
            if (::geteuid() != 0)
                QSKIP("giving a folder to another user needs root");
            QVERIFY(QDir().mkpath("logs"));
            QCOMPARE(::chown("logs", 65534, 65534), 0);
        }
        std::stringstream err;
        // No check may stand between this line and the restore below: a failing QVERIFY returns at
        // once and would leave std::cerr pointing at a destroyed buffer.
        std::streambuf* previous = std::cerr.rdbuf(err.rdbuf());
        {
            auto logger = larkspan::make_app_logger("logs/larkspan.log");
            larkspan::log_info(*logger, "hostile line");
        }
        std::cerr.rdbuf(previous);
        const QString original = plant == "folder link" ? victim_dir + "/larkspan.log" : victim;
        QCOMPARE(larkspan_test::read_text_file(original), QString("original\n"));
        QVERIFY2(QString::fromStdString(err.str()).startsWith("Application log off: "),
                 err.str().c_str());
        // Making the logger and logging through it must together give one line, not one for each
        // record.
        QCOMPARE(QString::fromStdString(err.str()).count('\n'), 1);
        if (plant == "foreign folder")
            QVERIFY(!QFile::exists("logs/larkspan.log"));
    }

    void new_log_folder_and_file_are_private() {
        larkspan_test::IsolatedEnvironment env;
        larkspan::log_info(*larkspan::make_app_logger("logs/larkspan.log"), "one");
        // Qt's permission flags are hexadecimal digits, not octal: 0x0070 covers the group and
        // 0x0007 others. A folder with mode 0700 reads as 0x7700, and the mask leaves 0.
        QCOMPARE(QFileInfo("logs").permissions() & 0x0077, QFileDevice::Permissions());
        QCOMPARE(QFileInfo("logs/larkspan.log").permissions() & 0x0077, QFileDevice::Permissions());
    }

    void unwritable_log_folder_does_not_stop_the_program() {
        larkspan_test::IsolatedEnvironment env;
        QFile blocker("logs");
        QVERIFY(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
        blocker.close();
        // Getting past both calls is the check: an exception or a crash in either fails the test.
        auto logger = larkspan::make_app_logger("logs/larkspan.log");
        larkspan::log_info(*logger, "still works");
    }
};

QTEST_GUILESS_MAIN(TestAppLog)
#include "test_app_log.moc"
