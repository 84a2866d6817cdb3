#pragma once

// The sync worker: mirrors the changes of one watched local folder to one remote folder.
//
// The change notifier calls on_created, on_modified, on_deleted and on_moved on its own thread;
// they only queue the change and signal the worker, which lives in its monitor's thread and
// carries the changes out there one at a time, in the order they happened: a created or
// modified file is uploaded and checked by size (three retries), a deleted file is deleted on
// the server, a moved file is renamed there. Folders are never created, deleted or renamed.
// The worker also keeps its connection alive (a NOOP every minute, a check before each upload)
// and logs in anew when it was lost. Every step is reported through log_signal.

#include "platform/watch/change_notifier.h"
#include "session/session_connection.h"
#include "sync/sync_control.h"

#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

class QTimer;

namespace larkspan::sync {

// The path of a local file relative to the watched folder, and the remote path that mirrors
// it: the relative path joined to the remote folder with "/" (nothing is put in between when
// the remote folder is empty or already ends with "/"). Only this platform's own separator
// becomes "/": on Linux a backslash is an ordinary character of a name.
struct RemotePath {
    QString relative;
    QString remote;
};
RemotePath remote_path_of(const QString& local_folder, const QString& remote_folder,
                          const QString& local_path);

}  // namespace larkspan::sync

class LarkspanFTPEventHandlerWrapper : public QObject {
    Q_OBJECT

  public:
    using LogFunction = std::function<void(const QString&)>;

    struct QueuedChange {
        QString kind;         // "created", "modified", "deleted", "moved" or "bad name"
        QString path;         // the source path for a move
        QString destination;  // for "bad name": what is not done ("uploaded", ...)
    };

    // `connection` is the tab's session connection (shared until the first reconnect) and
    // `host` the address it was opened to, where reconnects go. Throws when there is no
    // connection. Sends nothing.
    LarkspanFTPEventHandlerWrapper(SessionConnection connection, const QString& host,
                                   const QString& remote_folder, const QString& local_folder,
                                   bool quickconnect_in_use, LogFunction log_function,
                                   std::optional<QString> username = std::nullopt,
                                   std::optional<QString> password = std::nullopt,
                                   larkspan::sync::SyncTimings timings = {},
                                   std::shared_ptr<larkspan::sync::SyncControl> control = nullptr);
    ~LarkspanFTPEventHandlerWrapper() override;

    // Notifier thread.
    void on_created(const larkspan::watch::ChangeEvent& event);
    void on_modified(const larkspan::watch::ChangeEvent& event);
    void on_deleted(const larkspan::watch::ChangeEvent& event);
    void on_moved(const larkspan::watch::ChangeEvent& event);
    // True when a local path can be sent under its own name: its bytes (`native`, or the path
    // encoded when there are none) are valid UTF-8 and are what the path encodes to.
    static bool local_name_is_utf8(const QString& path, const QByteArray& native);
    // Calls the callback of the event's kind.
    void dispatch(const larkspan::watch::ChangeEvent& event);
    void queue_event(const QString& kind, const QString& path, const QString& destination = {});

    // Monitor thread.
    void queue_upload(const QString& local_path);
    void process_next_upload();
    void upload_file(const QString& local_path, int retries = 3);
    bool file_exists(const QString& remote_path);
    void delete_file(const QString& local_path);
    // Renames on the server. A source the server does not have (never uploaded) is sent
    // under its new name instead.
    enum class MoveResult { Renamed, SentInstead, Failed };
    MoveResult move_remote_file(const QString& source_path, const QString& destination_path);

    void setup_timers();
    bool ensure_connection();

    // The connection the worker uses now (the session connection until a reconnect).
    SessionConnection connection() const { return ftp; }

    const QString remote_folder;
    const QString local_folder;
    const bool quickconnect_in_use;

  public Q_SLOTS:
    void process_event_queue();
    void check_connection();
    bool reconnect();

  Q_SIGNALS:
    void log_signal(const QString& message);
    void process_event_signal();
    void reconnection_signal();

  private:
    void log(const QString& message) { Q_EMIT log_signal(message); }
    bool probe();
    bool wait(std::chrono::milliseconds duration);
    // A later change already queued deletes the path or moves it away.
    bool leaves_later(const QString& path);
    std::optional<QueuedChange> take_change();

    // Notifier thread to monitor thread.
    std::mutex event_mutex_;
    std::deque<QueuedChange> event_queue;
    // How many queued changes delete each path or move it away.
    QHash<QString, int> leaving_;
    bool wake_pending_ = false;

    // Monitor thread only.
    QSet<QString> files_in_process;
    // Local names not valid UTF-8 whose "not uploaded" error was logged.
    QSet<QString> bad_names_reported_;
    // Files whose last content the server does not hold: their upload was left to a later
    // change that deletes or moves them, or failed. A rename of one sends it again.
    QSet<QString> not_sent_;
    std::deque<QString> upload_queue;
    bool uploading = false;

    SessionConnection ftp;
    QString ftp_host;
    std::optional<QString> ftp_user;
    std::optional<QString> ftp_pass;  // memory only, never logged
    QTimer* connection_check_timer = nullptr;

    larkspan::sync::SyncTimings timings_;
    std::shared_ptr<larkspan::sync::SyncControl> control_;
};
