#pragma once

// Helpers of the change notifier tests: an event recorder that waits with a deadline, a
// sentinel that proves every earlier event was delivered, and small file-system helpers.

#include <fcntl.h>
#include <unistd.h>
#include <QByteArray>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/watch/change_notifier.h"

namespace larkspan::watch::test {

inline ChangeEvent make_event(ChangeType type, bool dir, const QString& src,
                              const QString& dest = QString()) {
    ChangeEvent event;
    event.type = type;
    event.is_directory = dir;
    event.src_path = src;
    event.dest_path = dest;
    return event;
}
inline ChangeEvent created(const QString& path, bool dir = false) {
    return make_event(ChangeType::Created, dir, path);
}
inline ChangeEvent modified(const QString& path) {
    return make_event(ChangeType::Modified, false, path);
}
inline ChangeEvent deleted(const QString& path, bool dir = false) {
    return make_event(ChangeType::Deleted, dir, path);
}
inline ChangeEvent moved(const QString& from, const QString& to, bool dir = false) {
    return make_event(ChangeType::Moved, dir, from, to);
}
inline ChangeEvent rescan(const QString& dir) {
    return make_event(ChangeType::Rescan, true, dir);
}

inline ChangeEvent root_gone(const QString& root) {
    return make_event(ChangeType::RootGone, true, root);
}
inline QStringList describe_all(const std::vector<ChangeEvent>& events) {
    QStringList lines;
    for (const ChangeEvent& event : events) {
        lines << describe(event);
    }
    return lines;
}

class EventRecorder {
  public:
    ChangeHandler handler() {
        return [this](const ChangeEvent& event) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(event);
            changed_.notify_all();
        };
    }
    ErrorHandler error_handler() {
        return [this](const QString& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            errors_ << text;
            changed_.notify_all();
        };
    }

    std::vector<ChangeEvent> events() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    QStringList errors() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return errors_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.clear();
        errors_.clear();
    }

    // Waits until `ready(events, errors)` holds or the deadline passes.
    bool wait_for(
        const std::function<bool(const std::vector<ChangeEvent>&, const QStringList&)>& ready,
        int timeout_ms = 5000) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                 [&] { return ready(events_, errors_); });
    }
    bool wait_for_event(const ChangeEvent& wanted, int timeout_ms = 5000) {
        return wait_for(
            [&](const std::vector<ChangeEvent>& events, const QStringList&) {
                return std::find(events.begin(), events.end(), wanted) != events.end();
            },
            timeout_ms);
    }
    bool wait_for_error(const QString& part, int timeout_ms = 5000) {
        return wait_for(
            [&](const std::vector<ChangeEvent>&, const QStringList& errors) {
                for (const QString& text : errors) {
                    if (text.contains(part)) {
                        return true;
                    }
                }
                return false;
            },
            timeout_ms);
    }

    // Makes and removes a sentinel folder in `root` and waits for its creation. Events are
    // delivered in order, so everything before the sentinel has arrived by then. Returns the
    // events before the sentinel and forgets everything recorded so far.
    std::vector<ChangeEvent> drain(const QString& root, int timeout_ms = 5000) {
        const QString sentinel = root + QStringLiteral("/.sentinel-") + QString::number(++serial_);
        if (!QDir().mkdir(sentinel)) {
            qWarning("cannot create the sentinel folder");
            return {};
        }
        const ChangeEvent mark = created(sentinel, true);
        const ChangeEvent gone = deleted(sentinel, true);
        const bool seen = wait_for_event(mark, timeout_ms);
        QDir().rmdir(sentinel);
        if (!seen || !wait_for_event(gone, timeout_ms)) {
            qWarning("sentinel event did not arrive");
        }
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<ChangeEvent> before(events_.begin(),
                                        std::find(events_.begin(), events_.end(), mark));
        events_.clear();
        return before;
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ChangeEvent> events_;
    QStringList errors_;
    int serial_ = 0;
};

// A tree as a mirror would hold it: path -> is directory.
using Tree = std::map<QString, bool>;

// Everything below `root` on disk now.
inline Tree disk_tree(const QString& root) {
    Tree tree;
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        tree[path] = it.fileInfo().isDir() && !it.fileInfo().isSymLink();
    }
    return tree;
}

inline QStringList tree_lines(const Tree& tree) {
    QStringList lines;
    for (const auto& [path, dir] : tree) {
        lines << (dir ? QStringLiteral("dir ") : QStringLiteral("file ")) + path;
    }
    return lines;
}

// Replays an event stream onto `tree` as a mirror would. A rescan replaces the folder's subtree
// with what is on disk at the time of the replay. Every event that does not fit what the mirror
// holds (a creation of something it has, a change, delete or move of something it lacks) is
// added to `faults`.
inline void replay(const std::vector<ChangeEvent>& events, Tree& tree, QStringList& faults,
                   int* rescans = nullptr) {
    auto below = [](const QString& path, const QString& dir) {
        return path.startsWith(dir + QLatin1Char('/'));
    };
    auto erase_below = [&](const QString& dir) {
        for (auto it = tree.begin(); it != tree.end();) {
            it = below(it->first, dir) ? tree.erase(it) : std::next(it);
        }
    };
    for (const ChangeEvent& event : events) {
        const QString line = describe(event);
        switch (event.type) {
            case ChangeType::Created:
                if (tree.count(event.src_path) != 0) {
                    faults << QStringLiteral("twice: ") + line;
                }
                tree[event.src_path] = event.is_directory;
                break;
            case ChangeType::Modified:
                if (tree.count(event.src_path) != 1 || tree[event.src_path]) {
                    faults << QStringLiteral("unknown: ") + line;
                }
                break;
            case ChangeType::Deleted:
                if (tree.erase(event.src_path) != 1) {
                    faults << QStringLiteral("unknown: ") + line;
                }
                erase_below(event.src_path);
                break;
            case ChangeType::Moved: {
                if (tree.count(event.src_path) != 1) {
                    faults << QStringLiteral("unknown: ") + line;
                }
                Tree moved_entries;
                for (auto it = tree.begin(); it != tree.end();) {
                    if (it->first == event.src_path || below(it->first, event.src_path)) {
                        moved_entries[event.dest_path + it->first.mid(event.src_path.size())] =
                            it->second;
                        it = tree.erase(it);
                    } else {
                        ++it;
                    }
                }
                erase_below(event.dest_path);
                for (const auto& [path, dir] : moved_entries) {
                    tree[path] = dir;
                }
                break;
            }
            case ChangeType::Rescan: {
                if (rescans != nullptr) {
                    ++*rescans;
                }
                erase_below(event.src_path);
                const Tree now = disk_tree(event.src_path);
                tree.insert(now.begin(), now.end());
                break;
            }
            case ChangeType::RootGone:
                tree.clear();
                break;
        }
    }
}

// Writes `data` in `chunks` write() calls and closes the file once.
inline bool write_file(const QString& path, const QByteArray& data = QByteArray("data"),
                       int chunks = 1) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    bool ok = true;
    for (int i = 0; i < chunks && ok; ++i) {
        ok = ::write(fd, data.constData(), static_cast<size_t>(data.size())) == data.size();
    }
    return ::close(fd) == 0 && ok;
}

inline bool make_dir(const QString& path) {
    return QDir().mkpath(path);
}

inline bool rename_path(const QString& from, const QString& to) {
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) == 0;
}

// Checks the events recorded below `root` since the last call against `expected`, in order,
// and prints both lists when they differ.
inline void expect_events(EventRecorder& recorder, const QString& root,
                          const std::vector<ChangeEvent>& expected) {
    const QStringList actual = describe_all(recorder.drain(root));
    const QStringList wanted = describe_all(expected);
    if (actual != wanted) {
        qWarning("got:\n  %s\nwanted:\n  %s", qPrintable(actual.join("\n  ")),
                 qPrintable(wanted.join("\n  ")));
    }
    QCOMPARE(actual, wanted);
}

// A fresh temporary folder holding the watched "root" and an unwatched "outside".
struct WatchFolders {
    std::unique_ptr<QTemporaryDir> tmp;
    QString root;
    QString outside;

    bool make() {
        tmp = std::make_unique<QTemporaryDir>();
        if (!tmp->isValid())
            return false;
        root = tmp->path() + QStringLiteral("/root");
        outside = tmp->path() + QStringLiteral("/outside");
        return make_dir(root) && make_dir(outside);
    }
};

}  // namespace larkspan::watch::test
