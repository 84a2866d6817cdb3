#include "app/app_log.h"

#include "support/test_env.h"

#include <QRegularExpression>
#include <QtTest>

#include <spdlog/logger.h>

#include <thread>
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
        const QRegularExpression line(
            "^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} - INFO - first\\n"
            "\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3} - INFO - zwei\\nZeilen ü\\n$");
        QVERIFY2(line.match(text).hasMatch(), qPrintable(text));
    }

    void appends_across_restarts() {
        larkspan_test::IsolatedEnvironment env;
        larkspan::log_info(*larkspan::make_app_logger("logs/larkspan.log"), "one");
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
        const QRegularExpression whole("^[\\d\\- :,]{23} - INFO - thread \\d line \\d+ x{40}$");
        for (const QString& l : lines)
            QVERIFY2(whole.match(l).hasMatch(), qPrintable(l));
    }

    void unwritable_log_folder_does_not_stop_the_program() {
        larkspan_test::IsolatedEnvironment env;
        QFile blocker("logs");
        QVERIFY(blocker.open(QIODevice::WriteOnly));  // a file where the folder should be
        blocker.close();
        auto logger = larkspan::make_app_logger("logs/larkspan.log");
        larkspan::log_info(*logger, "still works");
    }
};

QTEST_GUILESS_MAIN(TestAppLog)
#include "test_app_log.moc"
