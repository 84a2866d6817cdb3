// Routes session messages through a tab's log, as a busy sync produces them, and prints lines
// per second and the slowest single call. Merging is off so that every line reaches the pane.
//
//   QT_QPA_PLATFORM=offscreen bench_session_log [messages]   (default 20000)

#include "session/ftp_tab.h"
#include "storage/paths.h"
#include "storage/settings_db.h"

#include "support/test_env.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QSettings>
#include <QTextBrowser>

#include <algorithm>
#include <cstdio>
#include <vector>

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int count = argc > 1 ? std::atoi(argv[1]) : 20000;

    larkspan_test::IsolatedEnvironment env;
    larkspan::storage::bootstrap_settings_database(larkspan::storage::master_db_file(), {});
    {
        QSettings settings("notification_filters.ini", QSettings::IniFormat);
        settings.setValue("merge_messages_enabled", false);
        settings.setValue("merge_delay", 10);
    }
    LarkspanFTPTab tab;
    std::vector<double> calls;
    calls.reserve(count);
    larkspan_test::CaptureStdout quiet;  // the raw echo of every message
    QElapsedTimer total;
    total.start();
    for (int i = 0; i < count; ++i) {
        QElapsedTimer one;
        one.start();
        // Distinct texts (no de-duplication) that the default rules send to the pane.
        tab.log(QStringLiteral("Queued file for upload: /home/user/site/docs/file%1.txt").arg(i));
        calls.push_back(one.nsecsElapsed() / 1e6);
    }
    const double seconds = total.nsecsElapsed() / 1e9;
    std::sort(calls.begin(), calls.end());
    std::fprintf(stderr,
                 "%d messages in %.2f s: %.0f lines/s; per call median %.3f ms, p99 %.3f ms, max "
                 "%.3f ms; pane holds %d lines\n",
                 count, seconds, count / seconds, calls[calls.size() / 2],
                 calls[calls.size() * 99 / 100], calls.back(),
                 tab.log_area->document()->blockCount());
    return 0;
}
