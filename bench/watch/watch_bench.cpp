// Change notifier benchmark: event throughput and delay for 10,000 files written across 100
// folders, and the watch set-up time for a tree of 100,000 files in 5,000 folders, compared with
// inotifywait -r. Usage: bench_watch [--files N] [--folders N] [--tree-files N] [--tree-folders N]

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/watch/change_notifier.h"

using namespace larkspan::watch;
using Clock = std::chrono::steady_clock;

namespace {

struct Args {
    int files = 10000;
    int folders = 100;
    int tree_files = 100000;
    int tree_folders = 5000;
    int rounds = 3;
};

Args parse(const QStringList& arguments) {
    Args args;
    for (int i = 1; i + 1 < arguments.size(); i += 2) {
        const QString key = arguments[i];
        const int value = arguments[i + 1].toInt();
        if (key == "--files") {
            args.files = value;
        } else if (key == "--folders") {
            args.folders = value;
        } else if (key == "--tree-files") {
            args.tree_files = value;
        } else if (key == "--tree-folders") {
            args.tree_folders = value;
        } else if (key == "--rounds") {
            args.rounds = value;
        }
    }
    return args;
}

bool write_small(const QByteArray& path) {
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    static const char data[64] = "benchmark payload";
    const bool ok = ::write(fd, data, sizeof data) == static_cast<ssize_t>(sizeof data);
    return ::close(fd) == 0 && ok;
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

long rss_kib() {
    QFile file("/proc/self/statm");
    if (!file.open(QIODevice::ReadOnly)) {
        return 0;
    }
    const QList<QByteArray> fields = file.readAll().split(' ');
    return fields.size() > 1 ? fields[1].toLong() * (::sysconf(_SC_PAGESIZE) / 1024) : 0;
}

class Collector {
  public:
    void on_event(const ChangeEvent& event) {
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        ++total_;
        last_ = now;
        if (event.is_directory) {
            ++folders_;
        } else if (event.type == ChangeType::Created) {
            created_.emplace(event.src_native, now);
        } else if (event.type == ChangeType::Modified) {
            modified_.emplace(event.src_native, now);
        }
        changed_.notify_all();
    }
    bool wait(const std::function<bool()>& ready, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t total_ = 0;
    std::size_t folders_ = 0;
    Clock::time_point last_;
    std::unordered_map<QByteArray, Clock::time_point> created_;
    std::unordered_map<QByteArray, Clock::time_point> modified_;
};

int run_events(const Args& args) {
    QTemporaryDir tmp;
    const QByteArray root = QFile::encodeName(tmp.path());
    Collector collector;
    QStringList errors;
    auto notifier = ChangeNotifier::create();
    notifier->schedule(
        tmp.path(), [&](const ChangeEvent& event) { collector.on_event(event); },
        [&](const QString& text) { errors << text; });
    notifier->start();

    std::vector<QByteArray> folders;
    for (int f = 0; f < args.folders; ++f) {
        folders.push_back(root + "/folder" + QByteArray::number(f));
        ::mkdir(folders.back().constData(), 0755);
    }
    const auto folder_count = static_cast<std::size_t>(args.folders);
    collector.wait([&] { return collector.folders_ >= folder_count; }, 30000);

    std::vector<QByteArray> paths;
    std::vector<Clock::time_point> closed(static_cast<std::size_t>(args.files));
    paths.reserve(static_cast<std::size_t>(args.files));
    for (int i = 0; i < args.files; ++i) {
        paths.push_back(folders[static_cast<std::size_t>(i % args.folders)] + "/file" +
                        QByteArray::number(i));
    }
    std::size_t baseline;
    {
        std::lock_guard<std::mutex> lock(collector.mutex_);
        baseline = collector.total_;
    }
    const auto begin = Clock::now();
    for (int i = 0; i < args.files; ++i) {
        write_small(paths[static_cast<std::size_t>(i)]);
        closed[static_cast<std::size_t>(i)] = Clock::now();
    }
    const auto written = Clock::now();
    const auto file_count = static_cast<std::size_t>(args.files);
    const bool complete = collector.wait(
        [&] {
            return collector.modified_.size() >= file_count &&
                   collector.created_.size() >= file_count;
        },
        60000);
    notifier->stop();

    std::vector<double> delays;
    std::size_t missing_created = 0;
    std::size_t missing_modified = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (collector.created_.count(paths[i]) == 0) {
            ++missing_created;
        }
        auto it = collector.modified_.find(paths[i]);
        if (it == collector.modified_.end()) {
            ++missing_modified;
            continue;
        }
        delays.push_back(std::chrono::duration<double, std::milli>(it->second - closed[i]).count());
    }
    const double seconds = std::chrono::duration<double>(collector.last_ - begin).count();
    const std::size_t delivered = collector.total_ - baseline;
    std::printf("events: %d files in %d folders, written in %.1f ms\n", args.files, args.folders,
                std::chrono::duration<double, std::milli>(written - begin).count());
    std::printf("  delivered %zu events (created+modified) in %.1f ms: %.0f events/s%s\n",
                delivered, seconds * 1000, static_cast<double>(delivered) / seconds,
                complete ? "" : " (INCOMPLETE)");
    std::printf("  lost: %zu created, %zu modified\n", missing_created, missing_modified);
    std::printf("  delay close -> modified event: median %.3f ms, p99 %.3f ms, max %.3f ms\n",
                percentile(delays, 0.5), percentile(delays, 0.99), percentile(delays, 1.0));
    for (const QString& text : errors) {
        std::printf("  error: %s\n", qPrintable(text));
    }
    return missing_created + missing_modified == 0 ? 0 : 1;
}

// Time until inotifywait reports "Watches established.".
double inotifywait_setup_ms(const QString& dir) {
    const QString program = QStandardPaths::findExecutable("inotifywait");
    if (program.isEmpty()) {
        return -1;
    }
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    process.start(program,
                  {"-r", "-m", "-e", "create,delete,moved_from,moved_to,close_write", dir});
    QByteArray err;
    while (!err.contains("Watches established.")) {
        if (!process.waitForReadyRead(60000)) {
            break;
        }
        err += process.readAll();
    }
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    process.kill();
    process.waitForFinished();
    return err.contains("Watches established.") ? ms : -1;
}

int run_setup(const Args& args) {
    QTemporaryDir tmp;
    const QByteArray root = QFile::encodeName(tmp.path());
    const int tops = std::max(1, args.tree_folders / 100);
    const int per_top = std::max(1, args.tree_folders / tops - 1);
    std::vector<QByteArray> dirs;
    for (int t = 0; t < tops; ++t) {
        dirs.push_back(root + "/top" + QByteArray::number(t));
        ::mkdir(dirs.back().constData(), 0755);
        for (int s = 0; s < per_top; ++s) {
            dirs.push_back(dirs[static_cast<std::size_t>(t) * (per_top + 1)] + "/sub" +
                           QByteArray::number(s));
            ::mkdir(dirs.back().constData(), 0755);
        }
    }
    for (int i = 0; i < args.tree_files; ++i) {
        const QByteArray path =
            dirs[static_cast<std::size_t>(i) % dirs.size()] + "/f" + QByteArray::number(i);
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    std::printf("set-up: tree of %d files in %zu folders\n", args.tree_files, dirs.size() + 1);

    std::vector<double> ours;
    std::vector<double> theirs;
    long rss_growth = 0;
    for (int round = 0; round < args.rounds; ++round) {
        auto notifier = ChangeNotifier::create();
        notifier->schedule(tmp.path(), [](const ChangeEvent&) {});
        const long before = rss_kib();
        const auto begin = Clock::now();
        notifier->start();
        ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        rss_growth = std::max(rss_growth, rss_kib() - before);
        notifier->stop();
        theirs.push_back(inotifywait_setup_ms(tmp.path()));
    }
    const double our_median = percentile(ours, 0.5);
    const double their_median = percentile(theirs, 0.5);
    std::printf("  this notifier: median %.1f ms over %d rounds (memory growth %ld KiB)\n",
                our_median, args.rounds, rss_growth);
    if (their_median < 0) {
        std::printf("  inotifywait -r: not available (install inotify-tools)\n");
    } else {
        std::printf("  inotifywait -r: median %.1f ms (process start included)\n", their_median);
        std::printf("  ratio this/inotifywait: %.2f\n", our_median / their_median);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const Args args = parse(app.arguments());
    const int events = run_events(args);
    run_setup(args);
    return events;
}
