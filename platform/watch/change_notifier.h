#pragma once

// Recursive file-system change notifier: reports every change below one folder, once, in the
// order it happened, on the notifier's own thread. Platform-neutral; each platform provides its
// backend (Linux: inotify_backend).

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <functional>
#include <memory>
#include <stdexcept>

namespace larkspan::watch {

enum class ChangeType {
    Created,
    Modified,
    Deleted,
    Moved,
    // Changes below the folder `src_path` (is_directory is set) may have been lost: the events
    // alone no longer describe it. Whoever mirrors the tree compares that folder and everything
    // below it with its copy (files created, written or deleted meanwhile). Sent for the watched
    // root when the system dropped events (queue overflow), and for a folder that cannot be
    // watched or read (watch limit, no permission): at once, and again once it is watched after
    // all (its files are then also reported as created, before the rescan). Changes after the
    // event are reported as usual, in order.
    Rescan,
    // The watched folder itself is gone: deleted, moved away (also when only a parent was
    // renamed, where the system may say nothing at all) or its file system unmounted. Sent
    // once, for the root (is_directory is set); nothing more is reported. The files below it
    // are not reported as deleted, but a folder deleted as a whole (rm -r) first reports the
    // deletions of its contents: whoever mirrors the tree must not take those for deletions
    // the user made without making sure the folder is still there.
    RootGone,
};

// "created", "modified", "deleted", "moved", "rescan" or "root gone".
QString to_string(ChangeType type);

struct ChangeEvent {
    ChangeType type = ChangeType::Created;
    bool is_directory = false;
    // Absolute paths with "/" separators, decoded from the local 8-bit file name encoding
    // (QFile::decodeName).
    QString src_path;
    QString dest_path;  // moves only
    // The same paths as the exact bytes the system gave. Under a UTF-8 locale a name that is
    // not valid UTF-8 cannot be held in a QString without loss; these bytes still open it.
    QByteArray src_native;
    QByteArray dest_native;  // moves only

    // Compares type, directory flag and the decoded paths.
    bool operator==(const ChangeEvent& other) const {
        return type == other.type && is_directory == other.is_directory &&
               src_path == other.src_path && dest_path == other.dest_path;
    }
    bool operator!=(const ChangeEvent& other) const { return !(*this == other); }
};

// Readable one-line form, e.g. "created dir /a/b", "moved file /a/x -> /a/y" or
// "rescan dir /a".
QString describe(const ChangeEvent& event);

class WatchError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

using ChangeHandler = std::function<void(const ChangeEvent&)>;
using ErrorHandler = std::function<void(const QString&)>;

class ChangeNotifier {
  public:
    // The backend of the platform this program runs on.
    static std::unique_ptr<ChangeNotifier> create();

    virtual ~ChangeNotifier();
    ChangeNotifier(const ChangeNotifier&) = delete;
    ChangeNotifier& operator=(const ChangeNotifier&) = delete;

    // Registers `root` and every folder below it. `handler` receives the change events and
    // `error_handler` the reports of trouble (lost events, limits, unreadable folders); both run
    // on the notifier's own thread, in order. Every loss a report tells of also reaches
    // `handler` as a Rescan event. Must be called before start(); throws WatchError while
    // running.
    virtual void schedule(const QString& root, ChangeHandler handler,
                          ErrorHandler error_handler = {}) = 0;

    // Sets up the watches and starts the notifier's thread. Throws WatchError with a clear text
    // when nothing is scheduled, the root does not exist, is not a folder or cannot be watched.
    // Does nothing when already running.
    virtual void start() = 0;

    // Stops the notifier and waits for its thread to end: once it returns, no handler runs.
    // Safe to call twice, before start() and from the destructor. Called from a handler, it
    // only asks the thread to end after that handler returns.
    virtual void stop() = 0;

    virtual bool is_running() const = 0;

  protected:
    ChangeNotifier() = default;
};

}  // namespace larkspan::watch

// Change events can travel in queued signals.
Q_DECLARE_METATYPE(larkspan::watch::ChangeEvent)
