// Folder mirroring speed and memory, on loopback servers with folders in memory:
//
//   latency  a 1 KiB file saved (rewritten and closed) under a quick-connect monitor, time from
//            the close to the worker's "Upload confirmed" line: median and p99.
//   burst    N files in F pre-created folders written at once under a monitor whose lines all
//            pass through a session tab's log and filter engine on the UI thread: time until
//            the last "Upload confirmed", whether every file arrived, the UI thread's event
//            loop lag (p99), against `lftp -e "mirror -R"` of the same tree to the same server.
//   memory   resident memory of one idle monitor of a tree of M files.
//
//   bench_sync [--server scripted|vsftpd|both] [--saves 200] [--files 10000] [--folders 100]
//              [--tree-files 100000] [--only latency|burst|memory]

#include "bench_servers.h"
#include "paired_runs.h"

#include "filters/notification_filter.h"
#include "platform/ftp/ftp_client.h"
#include "session/ftp_tab.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "sync/observer_thread.h"

#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

using namespace larkspan_bench;
using Clock = std::chrono::steady_clock;

namespace {

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

// Reads the process's own resident size from procfs, so it works on Linux only. A line such as
// "VmRSS:   5120 kB" loses its six-character key, is trimmed and cut at the next space, leaving
// 5120. Returns 0 when no such line is found.
long rss_kib() {
    QFile f(QStringLiteral("/proc/self/status"));
    f.open(QIODevice::ReadOnly);
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return 0;
}

// Truncates an existing file. The close happens in QFile's destructor, so the file is complete and
// closed when this returns.
void write_file(const QString& path, const QByteArray& content) {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
}

// Makes a new client on every call, so each benchmark's monitor works on a control connection of
// its own.
SessionConnection login(const BenchServer& server) {
    auto client = std::make_shared<larkspan::ftp::Client>();
    client->connect(QStringLiteral("ftp://127.0.0.1:%1").arg(server.port()),
                    std::chrono::seconds(30));
    client->login(server.user(), server.password());
    return client;
}

// The worker's lines with the time each was logged, and a wait for one of them.
class Lines {
  public:
    void add(const QString& line) {
        // Read before the lock is taken, so time spent waiting for the mutex does not count as
        // upload time.
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        if (line.startsWith(QLatin1String("Upload confirmed: "))) {
            // The prefix is 18 characters long, and the local path ends at the first " to ":
            // "Upload confirmed: /tmp/x/a.txt to a.txt" gives the key "/tmp/x/a.txt".
            const QString path = line.mid(18).section(QLatin1String(" to "), 0, 0);
            // A later confirmation of the same path replaces the earlier time, so the map's size
            // counts distinct files, not confirmations.
            confirmed_[path] = now;
            last_confirmed_ = now;
        }
        last_line_ = now;
        ++count_;
        recent_.push_back(line);
        if (recent_.size() > 40)
            recent_.pop_front();
        changed_.notify_all();
    }
    // Waits until `path` is confirmed after `since`.
    bool wait_confirmed(const QString& path, Clock::time_point since, Clock::time_point* when) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The map still holds the confirmation of the previous save of the same path, so finding
        // the key is not enough: its time must not be earlier than `since`. After 30 seconds
        // without one the result is false and *when is left untouched.
        const bool ok = changed_.wait_for(lock, std::chrono::seconds(30), [&] {
            auto it = confirmed_.find(path);
            return it != confirmed_.end() && it->second >= since;
        });
        if (ok)
            *when = confirmed_[path];
        return ok;
    }
    size_t confirmed_count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return confirmed_.size();
    }
    Clock::time_point last_confirmed() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_confirmed_;
    }
    Clock::time_point last_line() {
        std::lock_guard<std::mutex> lock(mutex_);
        return last_line_;
    }
    long count() {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    QStringList recent() {
        std::lock_guard<std::mutex> lock(mutex_);
        return QStringList(recent_.begin(), recent_.end());
    }

  private:
    // Guards all the fields below: add() is called from the monitor's callback while the
    // benchmark's thread reads them, which is why the accessors return copies.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::unordered_map<QString, Clock::time_point> confirmed_;
    Clock::time_point last_confirmed_{};
    Clock::time_point last_line_{};
    long count_ = 0;
    std::deque<QString> recent_;
};

// Saves one file again and again, one save at a time: the next save starts only after the previous
// one is confirmed, so uploads never queue behind each other and each sample is a single round
// trip.
void bench_latency(const BenchServer& server, int saves) {
    QTemporaryDir local;
    // Declared before the monitor, whose callback holds a reference to it, so it is destroyed
    // after the monitor.
    Lines lines;
    const QString file = local.filePath(QStringLiteral("a.txt"));
    // The file exists before the monitor starts, so each timed save is a rewrite, not a creation.
    write_file(file, QByteArray(1024, 'a'));
    LarkspanObserverThread monitor(
        local.path(), QString(), login(server),
        QStringLiteral("ftp://127.0.0.1:%1").arg(server.port()),
        [&lines](const QString& l) { lines.add(l); }, true);
    monitor.start();
    QThread::msleep(300);
    std::vector<double> ms;
    // Five extra rounds come first and are not recorded: 200 saves make 205 rounds and 200
    // samples.
    for (int i = 0; i < saves + 5; ++i) {
        // The letter changes each round, so consecutive saves differ in content while the size
        // stays 1024 bytes.
        QByteArray content(1024, static_cast<char>('a' + i % 26));
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        f.write(content);
        // Taken before the close: taken after it, a busy machine can let the upload end first.
        const auto closed = Clock::now();
        f.close();
        Clock::time_point when;
        if (!lines.wait_confirmed(file, closed, &when)) {
            std::fprintf(stderr, "  save %d not confirmed within 30 s; the last lines:\n    %s\n",
                         i, qPrintable(lines.recent().join(QStringLiteral("\n    "))));
            // Ends the rounds but not the report, which then covers the samples gathered so far.
            break;
        }
        if (i >= 5)  // warm-up
            ms.push_back(std::chrono::duration<double, std::milli>(when - closed).count());
        QThread::msleep(5);
    }
    monitor.shutdown();
    std::fprintf(stderr,
                 "  save to \"Upload confirmed\", 1 KiB, %zu saves: median %.2f ms, p99 %.2f ms, "
                 "max %.2f ms\n",
                 ms.size(), percentile(ms, 0.5), percentile(ms, 0.99), percentile(ms, 1.0));
}

void bench_burst(const BenchServer& server, int files, int folders, bool through_tab) {
    larkspan_test::IsolatedEnvironment env;
    larkspan_test::CaptureStdout quiet;  // the session log's copy of every line
    // The order of these steps matters: the database path is asked for only after the isolated
    // environment is in place, and the tab is built only after the database has been set up.
    larkspan::storage::bootstrap_settings_database(larkspan::storage::master_db_file(), {});
    LarkspanFTPTab tab;  // default filter rules and merge settings
    QTemporaryDir local;
    // All folders exist beforehand, locally and in both server trees, so neither our monitor nor
    // lftp has to create folders during its timed run.
    for (int d = 0; d < folders; ++d) {
        QDir(local.path()).mkpath(QStringLiteral("d%1").arg(d));
        QDir(server.root()).mkpath(QStringLiteral("ours/d%1").arg(d));
        QDir(server.root()).mkpath(QStringLiteral("lftp/d%1").arg(d));
    }
    // The folders were just made by this process's user. Where the server logs in as another local
    // user, they must change owner before that user can write into them.
    server.hand_over_files();
    Lines lines;
    LarkspanFTPTab* tab_ptr = &tab;
    LarkspanObserverThread monitor(
        local.path(), QStringLiteral("ours"), login(server),
        QStringLiteral("ftp://127.0.0.1:%1").arg(server.port()),
        [&lines, tab_ptr, through_tab](const QString& l) {
            // Recorded before the signal is emitted, so the confirmation times do not include the
            // tab's handling of the same line.
            lines.add(l);
            if (through_tab)
                Q_EMIT tab_ptr->log_signal(l);
        },
        true);
    monitor.start();
    QElapsedTimer settle;
    settle.start();
    // Runs the event loop for half a second, so the monitor's start and its first lines are dealt
    // with before the lag is measured.
    while (settle.elapsed() < 500)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);

    // The UI thread's lag: how late a 10 ms timer fires.
    std::vector<double> lag;
    QElapsedTimer tick;
    QTimer timer;
    timer.setTimerType(Qt::PreciseTimer);
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        // The first firing has no predecessor and only starts the clock. After that, the lag is
        // the gap since the last firing in whole milliseconds, less the interval: a gap of 27 ms
        // counts as 17, and an early firing counts as 0.
        if (tick.isValid())
            lag.push_back(std::max<qint64>(0, tick.nsecsElapsed() / 1000000 - 10));
        tick.restart();
    });
    timer.start();

    const QByteArray content(1024, 'b');
    const auto started = Clock::now();
    // Writes from a second thread, so the UI thread's lag does not include the file writes. It
    // uses this function's locals by reference and must be joined before they go. With 100
    // folders, file 205 becomes d5/f205.txt.
    std::thread writer([&] {
        for (int i = 0; i < files; ++i)
            write_file(local.filePath(QStringLiteral("d%1/f%2.txt").arg(i % folders).arg(i)),
                       content);
    });
    const long lines_before = lines.count();
    QElapsedTimer waited;
    waited.start();
    bool done = false;
    while (!done && waited.elapsed() < 1800000) {
        // Sleeps between events as the program's UI thread does; the lag timer wakes it.
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // Finished only when every file has been confirmed and no line has come for two seconds,
        // so trailing lines still pass through the UI thread while the lag is sampled. The quiet
        // time is not part of the result, which ends at the last confirmation.
        done = lines.confirmed_count() >= static_cast<size_t>(files) &&
               Clock::now() - lines.last_line() > std::chrono::seconds(2);
    }
    writer.join();
    timer.stop();
    const double ours = std::chrono::duration<double>(lines.last_confirmed() - started).count();
    monitor.shutdown();
    // Every file on the server, whole.
    int arrived = 0;
    for (int i = 0; i < files; ++i) {
        const QFileInfo info(server.root() +
                             QStringLiteral("/ours/d%1/f%2.txt").arg(i % folders).arg(i));
        // Looks at the server's folder directly instead of relying on the confirmations; a file
        // that exists but is shorter than 1024 bytes does not count.
        arrived += info.exists() && info.size() == content.size() ? 1 : 0;
    }
    const long logged = lines.count() - lines_before;

    const QString lftp = QStandardPaths::findExecutable(QStringLiteral("lftp"));
    double peer = 0;
    // Runs after the monitor has shut down, so the two uploads do not compete. Without lftp
    // installed, peer stays 0 and the ratio is printed as 0.00.
    if (!lftp.isEmpty()) {
        peer = run_once(Command{
            lftp,
            {QStringLiteral("-f"),
             server.lftp_script(QStringLiteral("mirror.lftp"),
                                QStringLiteral("mirror -R --no-perms %1 lftp").arg(local.path()))},
            {}});
    }
    std::fprintf(stderr,
                 "  burst of %d files of 1 KiB in %d folders: %d of %d on the server, %ld lines "
                 "%s\n",
                 files, folders, arrived, files, logged,
                 through_tab ? "through the session log" : "(session log left out)");
    std::fprintf(stderr,
                 "  time to the last \"Upload confirmed\": %.2f s; lftp mirror -R: %.2f s; "
                 "ratio %.2f\n",
                 ours, peer, peer > 0 ? ours / peer : 0.0);
    std::fprintf(stderr,
                 "  UI thread lag during the burst (%zu ticks): median %.1f ms, p99 %.1f ms, max "
                 "%.1f ms\n",
                 lag.size(), percentile(lag, 0.5), percentile(lag, 0.99), percentile(lag, 1.0));
}

void bench_memory(const BenchServer& server, int tree_files) {
    QTemporaryDir local;
    const int per_folder = 100;
    for (int i = 0; i < tree_files; ++i) {
        // Integer division puts 100 files in each folder: file 250 goes to d2, which was made when
        // i was 200.
        const QString folder = local.filePath(QStringLiteral("d%1").arg(i / per_folder));
        if (i % per_folder == 0)
            QDir().mkpath(folder);
        write_file(folder + QStringLiteral("/f%1.txt").arg(i), QByteArray("x"));
    }
    // Taken after the tree is written but before the login, so the difference includes the client
    // and its connection as well as the monitor.
    const long before = rss_kib();
    Lines lines;
    LarkspanObserverThread monitor(
        local.path(), QString(), login(server),
        QStringLiteral("ftp://127.0.0.1:%1").arg(server.port()),
        [&lines](const QString& l) { lines.add(l); }, true);
    QElapsedTimer started;
    started.start();
    monitor.start();
    // The second logged line is taken as the sign that the monitor has started; the wait gives up
    // after two minutes.
    while (lines.count() < 2 && started.elapsed() < 120000)
        QThread::msleep(5);
    const qint64 start_ms = started.elapsed();
    QThread::msleep(1000);
    // Must be read before shutdown(), while the monitor still holds its memory.
    const long after = rss_kib();
    monitor.shutdown();
    std::fprintf(stderr,
                 "  idle monitor of %d files in %d folders: started in %lld ms, resident memory "
                 "+%ld KiB (%.0f bytes per file)\n",
                 tree_files, tree_files / per_folder, static_cast<long long>(start_ms),
                 after - before, (after - before) * 1024.0 / tree_files);
}

}  // namespace

int main(int argc, char* argv[]) {
    // Must come before any server or QTemporaryDir is created, since these pick their location
    // from the temp folder at that moment.
    const QString temp = use_memory_temp_folder();
    // Qt chooses its platform plugin while QApplication is constructed, so this has to be set
    // first; the tab then needs no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QString servers = QStringLiteral("both");
    QString only;
    int saves = 200, files = 10000, folders = 100, tree_files = 100000;
    bool through_tab = true;
    const QStringList args = app.arguments();
    // Options are read strictly in pairs. An unknown key is skipped together with its value, and a
    // last key without a value is ignored.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        const QString& key = args[i];
        const QString& value = args[i + 1];
        if (key == "--server")
            servers = value;
        else if (key == "--saves")
            saves = value.toInt();
        else if (key == "--files")
            files = value.toInt();
        else if (key == "--folders")
            folders = value.toInt();
        else if (key == "--tree-files")
            tree_files = value.toInt();
        else if (key == "--session-log")
            through_tab = value != "off";
        else if (key == "--only")
            only = value;
    }
    std::fprintf(stderr, "folders in %s (%s)\n", qPrintable(temp),
                 qPrintable(file_system_type(temp)));
    const QStringList kinds =
        servers == "both" ? QStringList{"vsftpd", "scripted"} : QStringList{servers};
    for (const QString& kind : kinds) {
        BenchServer server;
        // A server that cannot run is skipped, with the reason already printed by start(), and the
        // remaining kinds still run.
        if (!server.start(kind))
            continue;
        std::fprintf(stderr, "%s:\n", qPrintable(kind));
        std::fflush(stdout);
        if (only.isEmpty() || only == "latency")
            bench_latency(server, saves);
        std::fflush(stdout);
        if (only.isEmpty() || only == "burst")
            bench_burst(server, files, folders, through_tab);
        std::fflush(stdout);
        // Without --only, the memory benchmark runs for the first kind in the list alone; with
        // --only memory it runs for each server that starts.
        if ((only.isEmpty() && kind == kinds.first()) || only == "memory")
            bench_memory(server, tree_files);
        std::fflush(stdout);
    }
    return 0;
}
