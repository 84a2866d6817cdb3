// Routes session messages through a shown session tab's log, as a long mirror produces them, and
// prints lines per processor second, the slowest single call of `log`, the slowest turn of the
// event loop (the pane taking in the lines of that turn and painting) and the resident memory
// as the lines add up. Merging is off, so that every line reaches the pane; standard output
// (each message's echo) goes to /dev/null.
//
//   bench_session_log [--lines N] [--per-turn K] [--hidden] [--real-clock] [--rules-changes N]
//                     [--merging]
//
// --lines: messages (default 300,000). --per-turn: messages logged between two turns of the
// event loop (default 100; messages from a monitor gather in the tab's log inbox and arrive many
// per turn in a burst). --hidden: the tab is never shown, as a tab in the background or a window
// in the tray: its pane keeps the lines waiting (the last 10,000 to 11,000) and lays none out.
// --real-clock: the rule engine's repeat memory runs on the wall clock; by default its clock
// advances 1 ms per message (1,000 messages a second, a busy mirror), so the memory it keeps for
// its 10-second time frame is what a long run keeps. --rules-changes: a rule is edited (by another
// connection) this many times, evenly spread, to show the cost of reading the rules again.
// --merging: merging on, as the program ships: every line is held and handed back in merged blocks,
// which the tab puts in its pane; the merge timer is shortened to 100 ms of real time (the run goes
// about a hundred times faster than the simulated clock's 1,000 messages a second, so a block holds
// about a hundred times more lines than in a real run).

#include "filters/notification_filter.h"
#include "session/ftp_tab.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "storage/sqlite_db.h"

#include "support/test_env.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QSettings>
#include <QTest>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

double processor_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double thread_processor_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double resident_mib() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
    }
    return 0;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()))];
}

}  // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int count = 300000;
    int per_turn = 100;
    int rule_changes = 0;
    bool shown = true;
    bool real_clock = false;
    bool merging = false;
    for (int i = 1; i < argc; ++i) {
        const bool has_value = i + 1 < argc;
        if (!std::strcmp(argv[i], "--lines") && has_value)
            count = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--per-turn") && has_value)
            per_turn = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--rules-changes") && has_value)
            rule_changes = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--hidden"))
            shown = false;
        else if (!std::strcmp(argv[i], "--real-clock"))
            real_clock = true;
        else if (!std::strcmp(argv[i], "--merging"))
            merging = true;
        else {
            std::fprintf(stderr,
                         "usage: bench_session_log [--lines N] [--per-turn K] [--hidden] "
                         "[--real-clock] [--rules-changes N] [--merging]\n");
            return 2;
        }
    }

    larkspan_test::IsolatedEnvironment env;
    larkspan::storage::bootstrap_settings_database(larkspan::storage::master_db_file(), {});
    {
        QSettings settings("notification_filters.ini", QSettings::IniFormat);
        settings.setValue("merge_messages_enabled", merging);
        settings.setValue("merge_delay", 10);
    }
    // The echo of every message goes where a desktop program's standard output usually goes.
    std::fflush(stdout);
    const int result_fd = ::dup(STDOUT_FILENO);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, STDOUT_FILENO);

    LarkspanFTPTab tab;
    if (merging)
        tab.notification_filter->set_merge_timer_interval(std::chrono::milliseconds(100));
    if (shown) {
        tab.resize(1000, 700);
        tab.show();
        if (!QTest::qWaitForWindowExposed(&tab)) {
            std::fprintf(stderr, "the tab was never shown\n");
            return 1;
        }
    }
    double simulated = 1.0e9;
    if (!real_clock)
        tab.notification_filter->set_clock([&simulated] { return simulated; });
    const int reads_before = tab.notification_filter->rule_reads;
    const int change_every = rule_changes > 0 ? std::max(1, count / (rule_changes + 1)) : 0;

    std::vector<double> calls;
    std::vector<double> turns;
    std::vector<double> turn_cpu;
    calls.reserve(count);
    turns.reserve(count / per_turn + 1);
    std::vector<std::pair<int, double>> memory;
    const double rss_start = resident_mib();
    const double cpu_start = processor_seconds();
    QElapsedTimer total;
    total.start();
    QElapsedTimer one;
    for (int i = 0; i < count; ++i) {
        if (change_every && i > 0 && i % change_every == 0) {
            // Another connection edits a rule (not counted as a line's time).
            larkspan::storage::Db db(larkspan::storage::notification_db());
            db.execute(QStringLiteral("UPDATE filters SET delay = ? WHERE id = 7"), {i % 2});
        }
        one.start();
        // Distinct texts (no de-duplication) that the default rules send to the pane.
        tab.log(QStringLiteral("Queued file for upload: /home/user/site/docs/folder%1/file%2.txt")
                    .arg(i % 100)
                    .arg(i));
        calls.push_back(one.nsecsElapsed() / 1e6);
        simulated += 0.001;
        if ((i + 1) % per_turn == 0 || i + 1 == count) {
            const double cpu_before = thread_processor_ms();
            one.start();
            QCoreApplication::processEvents();
            turns.push_back(one.nsecsElapsed() / 1e6);
            turn_cpu.push_back(thread_processor_ms() - cpu_before);
        }
        if ((i + 1) % 50000 == 0 || i + 1 == count)
            memory.emplace_back(i + 1, resident_mib());
    }
    const double seconds = total.nsecsElapsed() / 1e9;
    const double cpu = processor_seconds() - cpu_start;

    std::fprintf(stderr,
                 "session log: %d lines, %s tab, %d per event-loop turn, %s clock for the rule "
                 "engine\n",
                 count, shown ? "shown" : "hidden", per_turn, real_clock ? "wall" : "simulated");
    std::fprintf(stderr,
                 "  %.0f lines per processor second (%.2f s processor, %.2f s wall, %.0f "
                 "lines/s wall)\n",
                 count / cpu, cpu, seconds, count / seconds);
    std::fprintf(stderr, "  log call: median %.4f ms, p99 %.4f ms, max %.3f ms\n",
                 percentile(calls, 0.5), percentile(calls, 0.99), percentile(calls, 1.0));
    std::fprintf(stderr,
                 "  event-loop turn (%d lines into the pane): median %.3f ms, p99 %.3f ms, "
                 "max %.3f ms\n",
                 per_turn, percentile(turns, 0.5), percentile(turns, 0.99), percentile(turns, 1.0));
    std::fprintf(stderr,
                 "  event-loop turn, processor time of the UI thread: median %.3f ms, p99 "
                 "%.3f ms, max %.3f ms\n",
                 percentile(turn_cpu, 0.5), percentile(turn_cpu, 0.99), percentile(turn_cpu, 1.0));
    std::fprintf(stderr,
                 "  worst single line (wall clock, preemption by other work included): "
                 "%.3f ms\n",
                 std::max(percentile(calls, 1.0), percentile(turns, 1.0)));
    std::fprintf(stderr, "  resident memory: %.1f MiB before", rss_start);
    for (const auto& [lines, mib] : memory)
        std::fprintf(stderr, ", %.1f MiB after %d", mib, lines);
    std::fprintf(stderr, "\n");
    std::fprintf(stderr,
                 "  pane holds %d lines, %lld moved to the file beside it; repeat memory %d "
                 "texts; rules read %d times\n",
                 tab.log_area->document()->blockCount(),
                 static_cast<long long>(tab.log_area->lines_moved_out()),
                 static_cast<int>(tab.notification_filter->recent_messages.size()),
                 tab.notification_filter->rule_reads - reads_before);
    // One line for scripts: lines per processor second, worst line ms, final RSS MiB.
    if (FILE* result = ::fdopen(result_fd, "w")) {
        std::fprintf(result,
                     "RESULT lines_per_cpu_s=%.0f worst_line_ms=%.3f worst_turn_cpu_ms=%.3f "
                     "rss_mib=%.1f\n",
                     count / cpu, std::max(percentile(calls, 1.0), percentile(turns, 1.0)),
                     percentile(turn_cpu, 1.0), memory.empty() ? 0.0 : memory.back().second);
        std::fclose(result);
    }
    return 0;
}
