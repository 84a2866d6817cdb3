// Change notifier benchmark: event throughput and delay for 10,000 files written across 100
// folders, a mixed burst of creates and deletes across 50 folders with every event accounted for,
// and the watch set-up time for a tree of 100,000 files in 5,000 folders, compared with
// inotifywait -r, both as whole processes (ours: this program with --watch-tree DIR). Usage:
// bench_watch [--files N] [--folders N] [--burst-files N]
// [--burst-deletes N] [--burst-folders N] [--burst-rounds N] [--tree-files N] [--tree-folders N]
// [--rounds N] [--only events|burst|setup]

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
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/watch/change_notifier.h"

using namespace larkspan::watch;
using Clock = std::chrono::steady_clock;

namespace {

// Defaults for a full run. An empty `only` runs all three parts.
struct Args {
    int files = 10000;
    int folders = 100;
    int tree_files = 100000;
    int tree_folders = 5000;
    int rounds = 3;
    int burst_files = 50000;
    int burst_deletes = 45000;
    int burst_folders = 50;
    int burst_rounds = 1;
    QString only;
};

// Reads the arguments as key and value pairs, starting after the program name. An unknown key is
// skipped together with its value, and a last key without a value is ignored. Text that is no
// number gives 0.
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
        } else if (key == "--burst-files") {
            args.burst_files = value;
        } else if (key == "--burst-deletes") {
            args.burst_deletes = value;
        } else if (key == "--burst-folders") {
            args.burst_folders = value;
        } else if (key == "--burst-rounds") {
            args.burst_rounds = value;
        } else if (key == "--only") {
            args.only = arguments[i + 1];
        }
    }
    return args;
}

bool write_small(const QByteArray& path) {
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // The text is shorter than the array, so the rest is zero bytes and each file gets 64 bytes.
    static const char data[64] = "benchmark payload";
    const bool ok = ::write(fd, data, sizeof data) == static_cast<ssize_t>(sizeof data);
    // close stands first in the condition so that it runs even after a failed write. It is also
    // the step that gives the modified event, so its failure counts as a failure of the whole
    // write.
    return ::close(fd) == 0 && ok;
}

// Takes a copy, so the sort leaves the caller's order alone, and picks the nearest rank without
// interpolating. With four values, p = 0.5 gives 0.5 * 3 + 0.5 = 2, the third smallest. p = 0
// gives the minimum and p = 1 the maximum; an empty list gives 0.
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
    // The second field of statm is the resident size in pages. With pages of 4096 bytes, 500 pages
    // give 500 * 4 = 2000 KiB.
    return fields.size() > 1 ? fields[1].toLong() * (::sysconf(_SC_PAGESIZE) / 1024) : 0;
}

// Notes when the first created and the first modified event of each path came in. The notifier's
// callback and the waiting main thread share the fields through mutex_; run_events reads them
// directly, under the lock while the notifier runs and without it after stop().
class Collector {
  public:
    void on_event(const ChangeEvent& event) {
        // Taken before the lock, so time spent waiting for the mutex does not count as event
        // delay.
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        ++total_;
        last_ = now;
        // Folder events are only counted. run_events waits on that count before it writes any
        // file.
        if (event.is_directory) {
            ++folders_;
        } else if (event.type == ChangeType::Created) {
            // emplace keeps the first time seen for a path. A repeated event still raises total_,
            // so it shows in the delivered count but not in the delays.
            created_.emplace(event.src_native, now);
        } else if (event.type == ChangeType::Modified) {
            modified_.emplace(event.src_native, now);
        }
        changed_.notify_all();
    }
    // `ready` is called with mutex_ held: it may read the collector's fields but must not lock the
    // mutex itself. Returns false if the condition still does not hold at the timeout.
    bool wait(const std::function<bool()>& ready, int timeout_ms) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t total_ = 0;
    std::size_t folders_ = 0;
    // Arrival of the latest event, used as the end of the throughput measurement.
    Clock::time_point last_;
    std::unordered_map<QByteArray, Clock::time_point> created_;
    std::unordered_map<QByteArray, Clock::time_point> modified_;
};

// Measures delivery for files written into folders that appear while the notifier is already
// running. Returns 0 only when each file gave both a created and a modified event.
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
    // Lets the folder events come in before the files are written; late ones would be counted
    // among the file events. After 30 seconds the run goes on regardless.
    collector.wait([&] { return collector.folders_ >= folder_count; }, 30000);

    std::vector<QByteArray> paths;
    std::vector<Clock::time_point> closed(static_cast<std::size_t>(args.files));
    paths.reserve(static_cast<std::size_t>(args.files));
    for (int i = 0; i < args.files; ++i) {
        // Names are built ahead so that the timed loop does little but write. Files go round the
        // folders: with 100 folders, file 205 is folder5/file205.
        paths.push_back(folders[static_cast<std::size_t>(i % args.folders)] + "/file" +
                        QByteArray::number(i));
    }
    std::size_t baseline;
    {
        std::lock_guard<std::mutex> lock(collector.mutex_);
        // Read under the lock because the notifier is still running. Subtracting it later takes
        // the folder events out of the delivered count.
        baseline = collector.total_;
    }
    const auto begin = Clock::now();
    for (int i = 0; i < args.files; ++i) {
        write_small(paths[static_cast<std::size_t>(i)]);
        // Stamped after the close has returned. The event can reach the collector before this line
        // runs, so a delay may come out slightly below zero.
        closed[static_cast<std::size_t>(i)] = Clock::now();
    }
    const auto written = Clock::now();
    const auto file_count = static_cast<std::size_t>(args.files);
    // Waits for the number of distinct paths in both maps, not for the number of events, so
    // doubled events cannot end the wait early.
    const bool complete = collector.wait(
        [&] {
            return collector.modified_.size() >= file_count &&
                   collector.created_.size() >= file_count;
        },
        60000);
    // The notifier is stopped first because everything below reads the collector without its lock.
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
            // A file without a modified event has no delay to add; it is reported as lost instead
            // of distorting the percentiles.
            continue;
        }
        delays.push_back(std::chrono::duration<double, std::milli>(it->second - closed[i]).count());
    }
    // Runs from the first write to the last event, so it covers the writing as well as the
    // delivery after it.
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

// Mixed burst: one thread writes files round-robin across the folders while another deletes
// most of them, each as soon as it exists. Every file must give created, modified (its close) and,
// when deleted, deleted, in that order, once each, with one exception that is correct: a file
// deleted while still open, or just as it is closed, gives no modified. The watches ask the
// kernel to drop the events of unlinked files (IN_EXCL_UNLINK), and a close that races the
// delete and comes after it is dropped by the notifier; nothing is left to upload, so the mirror
// ends right. Such files are counted apart (the writer sees whether its file lost its last link
// before the close, the deleter whether the close was done before the delete); anything else
// missing, doubled or out of order is a fault.
class BurstCollector {
  public:
    // One bit per kind of event, so a file's whole history fits in a byte: 3 is created and
    // modified, 7 is all three.
    static constexpr uint8_t kCreated = 1;
    static constexpr uint8_t kModified = 2;
    static constexpr uint8_t kDeleted = 4;

    // The index is filled before the notifier exists and not changed afterwards. It turns an
    // event's path into the file's place in seen_, which matches the order of `paths`.
    explicit BurstCollector(const std::vector<QByteArray>& paths) : seen_(paths.size(), 0) {
        for (std::size_t i = 0; i < paths.size(); ++i) {
            index_.emplace(paths[i], i);
        }
    }

    void on_event(const ChangeEvent& event) {
        if (event.is_directory) {
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        last_ = Clock::now();
        auto it = index_.find(event.src_native);
        // No file is moved in this test, so a move counts as unknown, like a path outside the
        // list. Neither is added to delivered_.
        if (it == index_.end() || event.type == ChangeType::Moved) {
            ++unknown_;
            return;
        }
        uint8_t& seen = seen_[it->second];
        // Moves were turned away above; what is neither Created nor Modified takes the deleted
        // bit.
        const uint8_t bit = event.type == ChangeType::Created    ? kCreated
                            : event.type == ChangeType::Modified ? kModified
                                                                 : kDeleted;
        // The order of the tests puts an event into one fault counter at most. Created, deleted,
        // modified leaves 5 before the last event, which counts as modified after deleted; a
        // modified event on a file still at 0 counts as out of order.
        if (seen & bit) {
            ++doubled_;
        } else if (bit == kModified && (seen & kDeleted)) {
            ++modified_after_deleted_;
        } else if ((bit != kCreated && !(seen & kCreated)) || (seen & kDeleted)) {
            ++out_of_order_;
        }
        // The bit is set even for a faulty event, so an event that came at the wrong moment is not
        // also reported as lost.
        seen |= bit;
        ++delivered_;
    }

    // Looks every few milliseconds until `ready` holds, then until no event came for
    // `quiet_ms`.
    bool wait(const std::function<bool(const std::vector<uint8_t>&)>& ready, int timeout_ms,
              int quiet_ms) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
        bool done = false;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Once `ready` has held it is not asked again; from then on only the quiet time
                // matters. It runs under the lock and must not take the mutex itself.
                done = done || ready(seen_);
                // The deadline ends the wait for `ready` but not the wait for quiet, so while
                // events keep coming this can last longer than `timeout_ms`. The result then is
                // false.
                if ((done || Clock::now() >= deadline) &&
                    Clock::now() >= last_ + std::chrono::milliseconds(quiet_ms)) {
                    return done;
                }
            }
            // Sleeps with the lock released, so events can be recorded between two looks.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::mutex mutex_;
    std::unordered_map<QByteArray, std::size_t> index_;
    std::vector<uint8_t> seen_;
    Clock::time_point last_;
    std::size_t delivered_ = 0;
    std::size_t doubled_ = 0;
    std::size_t modified_after_deleted_ = 0;
    std::size_t out_of_order_ = 0;
    std::size_t unknown_ = 0;
};

// Runs one burst in a fresh temporary folder: lay out the names, start the notifier, let writer
// and deleter work against each other, wait for the events, then sort what is missing into
// expected and lost. Returns 0 only without faults and without notifier errors.
int run_burst_round(const Args& args, int round) {
    QTemporaryDir tmp;
    const QByteArray root = QFile::encodeName(tmp.path());
    const auto files = static_cast<std::size_t>(args.burst_files);
    // More deletions than files cannot be asked for; the limit also keeps the spreading below to
    // one deletion per file at most.
    const auto deletes = static_cast<std::size_t>(std::min(args.burst_deletes, args.burst_files));
    std::vector<QByteArray> folders;
    for (int f = 0; f < std::max(1, args.burst_folders); ++f) {
        folders.push_back(root + "/folder" + QByteArray::number(f));
        ::mkdir(folders.back().constData(), 0755);
    }
    std::vector<QByteArray> paths;
    std::vector<bool> to_delete(files, false);
    std::vector<std::size_t> delete_order;
    for (std::size_t i = 0; i < files; ++i) {
        paths.push_back(folders[i % folders.size()] + "/b" + QByteArray::number(qulonglong(i)));
        // Spread the deletions evenly over the files.
        if ((i + 1) * deletes / files != i * deletes / files) {
            // The quotient rises by one at each chosen file and ends at `deletes`, so exactly that
            // many are picked. With 50000 files and 45000 deletes, file 0 stays (0 and 0), file 1
            // goes (1 against 0), file 9 goes (9 against 8) and file 10 stays (9 and 9): one file
            // in ten is kept.
            to_delete[i] = true;
            delete_order.push_back(i);
        }
    }

    // Declared before the notifier, so it is destroyed after it and the callback's reference stays
    // valid.
    BurstCollector collector(paths);
    QStringList errors;
    std::mutex errors_mutex;
    auto notifier = ChangeNotifier::create();
    notifier->schedule(
        tmp.path(), [&](const ChangeEvent& event) { collector.on_event(event); },
        [&](const QString& text) {
            // The list is shared with the notifier's callback, hence a lock of its own. It is read
            // without the lock only after stop().
            std::lock_guard<std::mutex> lock(errors_mutex);
            errors << text;
        });
    notifier->start();  // the folders exist and are watched from here on

    // 0: not yet created, 1: open, 2: closed; and how each deleted file met its close.
    std::unique_ptr<std::atomic<int>[]> state(new std::atomic<int>[files]);
    // Before C++20 a default-made atomic holds no defined value, so each one is set before the
    // threads start.
    for (std::size_t i = 0; i < files; ++i) {
        state[i].store(0);
    }
    // Each of these two lists is written by one thread only and read after both threads have been
    // joined, so plain bytes are enough.
    std::vector<uint8_t> unlinked_while_open(files, 0);   // writer: no link left before close
    std::vector<uint8_t> closed_before_delete(files, 0);  // deleter: close done before unlink
    std::atomic<std::size_t> created_count{0};

    const auto begin = Clock::now();
    std::thread writer([&] {
        static const char data[64] = "benchmark payload";
        for (std::size_t i = 0; i < files; ++i) {
            const int fd =
                ::open(paths[i].constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0) {
                continue;
            }
            // The state must be set before the count is raised: a deleter that sees the new count
            // then also sees at least 1 here.
            state[i].store(1);
            created_count.store(i + 1);
            [[maybe_unused]] const ssize_t written = ::write(fd, data, sizeof data);
            struct stat st;
            // Asked through the open descriptor, because the name may be gone already. A link
            // count of 0 proves that the delete came before the close. A delete between this check
            // and the close goes unnoticed here and is sorted out by the deleter's note.
            if (::fstat(fd, &st) == 0 && st.st_nlink == 0) {
                unlinked_while_open[i] = 1;
            }
            ::close(fd);
            // Set only after close has returned, so 2 proves the close is done. A state of 1
            // proves nothing either way, as the close may have just finished.
            state[i].store(2);
        }
    });
    std::thread deleter([&] {
        for (std::size_t i : delete_order) {
            // The count is one more than the index of the newest file, so file i exists once the
            // count is above i. Yielding instead of sleeping keeps the delete close behind the
            // creation.
            while (created_count.load() <= i) {
                std::this_thread::yield();
            }
            // Must be read before the unlink. If the state is 2 here, the close came first and a
            // modified event is due; read afterwards, it could show a close that the delete had
            // overtaken.
            closed_before_delete[i] = state[i].load() == 2 ? 1 : 0;
            ::unlink(paths[i].constData());
        }
    });
    // After both joins the plain lists written by the threads can be read here.
    writer.join();
    deleter.join();
    const auto written = Clock::now();

    // Everything certain has arrived; then a quiet second for late or doubled events.
    const bool complete = collector.wait(
        [&](const std::vector<uint8_t>& seen) {
            for (std::size_t i = 0; i < files; ++i) {
                // A kept file must give a modified event, and so must a deleted one whose close
                // was surely done first. For other deleted files the event may or may not come, so
                // the wait does not depend on it.
                const bool modified_due = !to_delete[i] || closed_before_delete[i];
                if (!(seen[i] & BurstCollector::kCreated) ||
                    (to_delete[i] && !(seen[i] & BurstCollector::kDeleted)) ||
                    (modified_due && !(seen[i] & BurstCollector::kModified))) {
                    return false;
                }
            }
            return true;
        },
        60000, 1000);
    notifier->stop();

    std::size_t expected = 0;
    std::size_t open_at_delete = 0;   // deleted while open: no modified, correctly
    std::size_t close_at_delete = 0;  // deleted as it was closed: either is correct
    std::size_t lost_created = 0;
    std::size_t lost_modified = 0;
    std::size_t lost_deleted = 0;
    for (std::size_t i = 0; i < files; ++i) {
        const uint8_t seen = collector.seen_[i];
        // Three events for a deleted file and two for a kept one. With 50000 files and 45000
        // deletes that makes 135000 + 10000 = 145000.
        expected += to_delete[i] ? 3 : 2;
        lost_created += (seen & BurstCollector::kCreated) ? 0 : 1;
        lost_deleted += (to_delete[i] && !(seen & BurstCollector::kDeleted)) ? 1 : 0;
        // A modified event that did arrive needs no excuse, whatever the delete did. Only files
        // without one are sorted below.
        if (seen & BurstCollector::kModified) {
            continue;
        }
        // The writer's proof is tested first, then the uncertain case. What remains is a file that
        // was kept, or closed before its delete, and there a missing modified event is a real
        // loss.
        if (to_delete[i] && unlinked_while_open[i]) {
            ++open_at_delete;
        } else if (to_delete[i] && !closed_before_delete[i]) {
            ++close_at_delete;
        } else {
            ++lost_modified;
        }
    }
    // The two excused groups are left out of the sum, so they do not fail the round.
    const std::size_t faults = lost_created + lost_modified + lost_deleted + collector.doubled_ +
                               collector.modified_after_deleted_ + collector.out_of_order_ +
                               collector.unknown_;
    const double seconds = std::chrono::duration<double>(collector.last_ - begin).count();
    std::printf(
        "burst %d: %zu files in %zu folders, %zu deleted while the writing went on, in "
        "%.1f ms\n",
        round, files, folders.size(), deletes,
        std::chrono::duration<double, std::milli>(written - begin).count());
    // Modified events that rightly did not come. Taking them off `expected` gives the number due,
    // to compare with the delivered count.
    const std::size_t unclosed = open_at_delete + close_at_delete;
    std::printf("  delivered %zu events in %.1f ms: %.0f events/s%s\n", collector.delivered_,
                seconds * 1000, static_cast<double>(collector.delivered_) / seconds,
                complete ? "" : " (INCOMPLETE)");
    std::printf(
        "  due %zu: %zu for created, modified and deleted of every file, less %zu modified "
        "of files deleted while open (%zu) or as they closed (%zu), whose close the kernel "
        "drops\n",
        expected - unclosed, expected, unclosed, open_at_delete, close_at_delete);
    std::printf(
        "  lost: %zu created, %zu modified, %zu deleted; doubled %zu; modified after "
        "deleted %zu; other out of order %zu; unknown %zu\n",
        lost_created, lost_modified, lost_deleted, collector.doubled_,
        collector.modified_after_deleted_, collector.out_of_order_, collector.unknown_);
    for (const QString& text : errors) {
        std::printf("  error: %s\n", qPrintable(text));
    }
    return faults == 0 && errors.isEmpty() ? 0 : 1;
}

int run_burst(const Args& args) {
    int result = 0;
    for (int round = 1; round <= args.burst_rounds; ++round) {
        // Joins the results with |=, so one failed round fails the whole part while the later
        // rounds still run.
        result |= run_burst_round(args, round);
    }
    return result;
}

// Spawns `program` with `arguments` and returns the milliseconds from just before the spawn
// until it reports "Watches established." (on either output), or -1; the process is then ended.
double whole_process_setup_ms(const QString& program, const QStringList& arguments) {
    if (program.isEmpty()) {
        return -1;
    }
    QProcess process;
    // The message may come on standard error, while readAll reads the standard output channel;
    // merging lets one loop see both.
    process.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    process.start(program, arguments);
    QByteArray err;
    while (!err.contains("Watches established.")) {
        // The 60 seconds apply to each wait for new output, not to the whole set-up. The call also
        // returns false when the process ends, so a program that fails at once does not hold up
        // the benchmark.
        if (!process.waitForReadyRead(60000)) {
            break;
        }
        // Output is collected, because the message may arrive in several pieces.
        err += process.readAll();
    }
    // Taken before the process is ended, so stopping it is not part of the figure.
    const double ms = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    process.kill();
    process.waitForFinished();
    return err.contains("Watches established.") ? ms : -1;
}

// The other side of the comparison as a whole process: starts this notifier on `dir`, says
// "Watches established." as inotifywait does once every folder is watched, then waits to be
// ended.
int watch_tree(const QString& dir) {
    auto notifier = ChangeNotifier::create();
    notifier->schedule(dir, [](const ChangeEvent&) {});
    notifier->start();
    // Printed only after start() has returned. The text must match what whole_process_setup_ms
    // looks for, letter by letter.
    std::fprintf(stderr, "Watches established.\n");
    std::fflush(stderr);
    char byte;
    // Input is read and dropped. When it ends, the process still stays in pause() with its watches
    // in place until a signal ends it.
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    ::pause();
    return 0;
}

// Builds the tree once, then times the set-up twice over: inside this process, and as whole
// processes against inotifywait.
int run_setup(const Args& args) {
    QTemporaryDir tmp;
    const QByteArray root = QFile::encodeName(tmp.path());
    const int tops = std::max(1, args.tree_folders / 100);
    // Each top folder counts as one of the total, hence the minus one. For 5000 folders: 50 tops
    // with 99 subfolders each, 50 * 100 = 5000. Small or uneven requests are rounded, so the
    // report prints the real count.
    const int per_top = std::max(1, args.tree_folders / tops - 1);
    std::vector<QByteArray> dirs;
    for (int t = 0; t < tops; ++t) {
        dirs.push_back(root + "/top" + QByteArray::number(t));
        ::mkdir(dirs.back().constData(), 0755);
        for (int s = 0; s < per_top; ++s) {
            // A top folder is followed in the list by its own subfolders, so top t lies at t *
            // (per_top + 1): with 99 subfolders, top 2 is at 200.
            dirs.push_back(dirs[static_cast<std::size_t>(t) * (per_top + 1)] + "/sub" +
                           QByteArray::number(s));
            ::mkdir(dirs.back().constData(), 0755);
        }
    }
    // The files stay empty; they only give the folders entries to hold. The defaults put 100000 /
    // 5000 = 20 in each folder.
    for (int i = 0; i < args.tree_files; ++i) {
        const QByteArray path =
            dirs[static_cast<std::size_t>(i) % dirs.size()] + "/f" + QByteArray::number(i);
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::close(fd);
        }
    }
    // The extra one is the root folder, which is watched too but is not in the list.
    std::printf("set-up: tree of %d files in %zu folders\n", args.tree_files, dirs.size() + 1);

    // In this process: the notifier's own set-up time and the memory it adds.
    std::vector<double> in_process;
    long rss_growth = 0;
    for (int round = 0; round < args.rounds; ++round) {
        auto notifier = ChangeNotifier::create();
        notifier->schedule(tmp.path(), [](const ChangeEvent&) {});
        // Memory is read before the clock starts, so reading it is not timed. create() and
        // schedule() lie outside both figures.
        const long before = rss_kib();
        const auto begin = Clock::now();
        notifier->start();
        in_process.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
        // Measured while the watches are still held. The largest growth is kept, because a later
        // round can reuse memory that an earlier one left with the process and so show less.
        rss_growth = std::max(rss_growth, rss_kib() - before);
        notifier->stop();
    }
    std::printf(
        "  this notifier in this process: median %.1f ms over %d rounds (memory growth "
        "%ld KiB)\n",
        percentile(in_process, 0.5), args.rounds, rss_growth);

    // Like with like: a whole process of ours against a whole inotifywait -r process, each
    // from its spawn until it says every folder is watched, alternating which goes first.
    const QString inotifywait = QStandardPaths::findExecutable("inotifywait");
    // Without inotifywait there is nothing to compare with; the figures already printed stand and
    // the part ends as a success.
    if (inotifywait.isEmpty()) {
        std::printf("  inotifywait -r: not available (install inotify-tools)\n");
        return 0;
    }
    const QString self = QCoreApplication::applicationFilePath();
    // With the program name these make three arguments, the exact form main tests for before it
    // reads options.
    const QStringList our_args = {"--watch-tree", tmp.path()};
    const QStringList their_args = {"-r", "-m", "-e",
                                    "create,delete,moved_from,moved_to,close_write", tmp.path()};
    std::vector<double> ours;
    std::vector<double> theirs;
    std::vector<double> ratios;
    for (int round = 0; round < args.rounds; ++round) {
        double mine;
        double their;
        // The side that runs second may find the folder data already cached by the kernel, so the
        // two take turns at going first.
        if (round % 2 == 0) {
            mine = whole_process_setup_ms(self, our_args);
            their = whole_process_setup_ms(inotifywait, their_args);
        } else {
            their = whole_process_setup_ms(inotifywait, their_args);
            mine = whole_process_setup_ms(self, our_args);
        }
        if (mine < 0 || their < 0) {
            std::printf("  a side never reported its watches established\n");
            return 1;
        }
        ours.push_back(mine);
        theirs.push_back(their);
        // Divided within the round, so both times were taken close together. Below 1 means this
        // notifier was quicker.
        ratios.push_back(mine / their);
    }
    std::printf("  whole process of ours: median %.1f ms\n", percentile(ours, 0.5));
    std::printf("  inotifywait -r: median %.1f ms\n", percentile(theirs, 0.5));
    std::printf("  ratio ours/inotifywait (whole processes): min %.2f, median %.2f, max %.2f\n",
                percentile(ratios, 0.0), percentile(ratios, 0.5), percentile(ratios, 1.0));
    // The same figures once more on a single line of key=value fields, easy for a script to pick
    // out.
    std::printf(
        "RESULT setup ours_ms=%.1f peer_ms=%.1f ratio_min=%.3f ratio_median=%.3f "
        "ratio_max=%.3f\n",
        percentile(ours, 0.5), percentile(theirs, 0.5), percentile(ratios, 0.0),
        percentile(ratios, 0.5), percentile(ratios, 1.0));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // Tested before parse, which would skip the key as unknown and start the full benchmark in the
    // child process.
    if (app.arguments().size() == 3 && app.arguments()[1] == "--watch-tree") {
        return watch_tree(app.arguments()[2]);
    }
    const Args args = parse(app.arguments());
    int result = 0;
    // Each part runs when it is named or when nothing is named. An unknown name runs none of them
    // and leaves the status at 0.
    if (args.only.isEmpty() || args.only == "events") {
        result |= run_events(args);
    }
    if (args.only.isEmpty() || args.only == "burst") {
        result |= run_burst(args);
    }
    if (args.only.isEmpty() || args.only == "setup") {
        run_setup(args);
    }
    return result;
}
