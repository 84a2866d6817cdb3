#pragma once

// The sync worker: mirrors the changes of one watched local folder to one remote folder.
//
// The change notifier calls on_created, on_modified, on_deleted and on_moved on its own thread;
// they only queue the change and signal the worker, which lives in its monitor's thread and
// carries the changes out there, in the order they happened:
//  - a file is sent once its writer has finished: at its close, or, when no close comes, once
//    its size has stayed the same for a while. Changes that come while it waits or while it is
//    sent are merged into one more upload. An upload is confirmed only when the local file did
//    not change during the transfer and the server reports the same size.
//  - a failed upload waits for its retry in a list while the other files go on; a file that
//    still fails, or that could not be sent because the connection was down, stays pending
//    (kept on disk) and is tried again after a reconnect and at the connection checks.
//  - a deleted file is deleted on the server, a moved file or folder is renamed there, missing
//    remote folders are made before a file is sent into them, and a folder moved away has the
//    files below it deleted on the server.
//  - a deletion waits for the end of its spell (deletions close together); a spell of more
//    files than the mirror settings allow is held until the user answers (deletion_guard.h).
//  - names matching the excluded patterns are never mirrored.
//  - the watched folder itself going away (moved, deleted as a whole, unmounted, a parent
//    renamed) is never a deletion: deletions wait briefly and are sent only while the folder is
//    still the one watched; a missing folder is looked for again, watched anew once it is back
//    and compared with the server without deleting (sync/watched_folder.h).
// The worker also keeps its connection alive (a NOOP every minute, and before an upload when
// the connection has been idle for a while or after an error) and logs in anew when it was lost.
// Every step is reported through log_signal.

#include "platform/watch/change_notifier.h"
#include "session/session_connection.h"
#include "storage/mirror_store.h"
#include "sync/deletion_guard.h"
#include "sync/mirror_rules.h"
#include "sync/sync_control.h"
#include "sync/unsendable_files.h"
#include "sync/watched_folder.h"

#include <QElapsedTimer>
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
class ReconnectSchedule;

class PendingJournal;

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
        QString kind;         // "created", "modified", "deleted", "moved", "rescan" or "bad name"
        QString path;         // the source path for a move
        QString destination;  // for "bad name": what is not done ("uploaded", ...)
        bool is_directory = false;
        qint64 queued_ms = 0;  // when it was queued (the worker's clock)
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
    // Saves the records not saved yet.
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
    void queue_event(const QString& kind, const QString& path, const QString& destination = {},
                     bool is_directory = false);

    // Monitor thread.
    // Puts a finished file in the upload queue (once) and runs the queue unless it runs.
    void queue_upload(const QString& local_path);
    void process_next_upload();
    // One attempt; a failure puts the file in the retry list (`retries` left) or pending.
    void upload_file(const QString& local_path, int retries = 3);
    bool file_exists(const QString& remote_path);
    // True when the server no longer has the file (deleted, or it had none). A deletion the
    // server could not be told of stays pending and is made again after a reconnect and at the
    // connection checks. A deletion waits for the end of its spell, and one of many files for
    // the user's answer (false meanwhile).
    bool delete_file(const QString& local_path);
    // Renames on the server. A source the server does not have (never uploaded) is sent
    // under its new name instead.
    enum class MoveResult { Renamed, SentInstead, Failed };
    MoveResult move_remote_file(const QString& source_path, const QString& destination_path);
    void move_remote_folder(const QString& source_path, const QString& destination_path);
    // A folder deleted or moved away: the files below its remote folder are deleted (those with
    // a local file again are kept). When the server cannot be reached this stays pending.
    void delete_remote_folder_files(const QString& local_folder_path);

    void setup_timers();
    bool ensure_connection();

    // Compares the files below `local_dir` (the whole folder when empty) with the server in one
    // walk and sends every file missing there or different; reports the remote files without
    // a local copy (deletes them only when the user turned that on).
    void catch_up(const QString& local_dir = QString());

    // How the worker stops watching the folder when it goes missing, and watches it anew when
    // it is back (`watch_again` returns false when that failed; it is tried again later).
    void set_watch_control(std::function<bool()> watch_again, std::function<void()> stop_watching);

    // The connection the worker uses now (the session connection until a reconnect).
    SessionConnection connection() const { return ftp; }

    // Files not yet confirmed on the server, and deletions not yet made there.
    int pending_count() const { return pending_.size() + removals_.size(); }
    QStringList pending_files() const { return pending_.keys(); }
    // Local files and folders gone whose remote copies are still to be deleted.
    QStringList pending_removals() const { return removals_.keys(); }
    // Saves the records changed since the last save.
    void save_records();

    const QString remote_folder;
    const QString local_folder;
    const bool quickconnect_in_use;

  public Q_SLOTS:
    // "Synchronize Now": a catch-up of the whole folder; without a connection, a reconnect
    // first (as "Try Now").
    void synchronize_now();
    void process_event_queue();
    void check_connection();
    bool reconnect();
    // "Try Now": waiting for the server (or stopped by a refused login), a reconnect at once;
    // otherwise the files that wait for a reason of the server's are sent again now.
    void try_now();

  Q_SIGNALS:
    void log_signal(const QString& message);
    void process_event_signal();
    void reconnection_signal();
    // A reconnect made a new connection; the tab uses it from now on.
    void connection_replaced(SessionConnection connection);
    // The number of files not yet confirmed on the server changed.
    void pending_changed(int count);
    // What the worker does now ("watching", "sending 3 of 10", "retrying", "reconnecting",
    // "catching up", "waiting for the server, next try at 21:47:05", "stopped: the server
    // refused the login (530 ...); Try Now sends the same password again, or connect again with the
    // corrected login", "waiting: <why>, 3 files") and how many files are pending.
    void status_changed(const QString& state, int pending);

  private:
    struct Settling {
        qint64 size = -1;
        qint64 since_ms = 0;  // when the size was last seen to change
    };
    struct Retry {
        int retries = 0;  // left after the attempt that is due
        qint64 due_ms = 0;
    };
    struct Pending {
        QString reason;
        qint64 since_ms = 0;
        bool announced = false;
    };
    struct Removal {
        QString reason;
        qint64 since_ms = 0;
        bool folder = false;
    };

    void log(const QString& message) { Q_EMIT log_signal(message); }
    bool probe();
    bool wait(std::chrono::milliseconds duration);
    // A later change already queued deletes the path or moves it away.
    bool leaves_later(const QString& path);
    std::optional<QueuedChange> take_change();
    void handle_change(const QueuedChange& change);
    void tick();
    QString relative_of(const QString& local_path) const;
    QString remote_of(const QString& local_path) const;
    bool excluded(const QString& local_path, bool is_directory = false) const;
    // Drops every waiting state of a file (it is gone or handled otherwise).
    void forget_waiting(const QString& local_path);
    // Moves every waiting state of the files below `from` (or of `from` itself) to `to`.
    void rename_waiting(const QString& from, const QString& to);
    // Creates the remote folders a file's remote path needs (each level once).
    void ensure_remote_folders(const QString& relative);
    // After an upload the server refused: makes the remote folder itself and the folders of
    // `relative` again, whatever was known of them. True when one was missing (it was made).
    bool remake_remote_folders(const QString& relative);
    // The file cannot be sent under its name: pending with `reason`, not sent again until it
    // changes or the user asks.
    void hold_unsendable(const QString& local_path, const QString& reason);
    void mark_pending(const QString& local_path, const QString& reason, const QString& when);
    void clear_pending(const QString& local_path);
    // A deletion (of a file, or of the files below a folder) that did not reach the server.
    void mark_removal(const QString& local_path, bool folder, const QString& reason,
                      const QString& when);
    void clear_removal(const QString& local_path);
    // A deletion of this file (or of a folder above it) waits for the server.
    bool removal_pending(const QString& local_path) const;
    // Logs once that nothing is pending any more.
    void report_all_sent();
    // Runs `op` (commands under the connection's lock). When the connection turns out to be
    // lost, logs in anew once and runs it again; when the server cannot be reached, the worker
    // goes offline and the error is thrown. Offline, throws at once without sending anything.
    void run_remote(const std::function<void()>& op);
    // Offline (the server could not be reached, and no connection check has reached it since):
    // throws the network error that sending would end in.
    void throw_if_offline() const;
    void record_confirmed(const QString& local_path, qint64 size, qint64 mtime_ms);
    void forget_record(const QString& local_path);
    // Every pending file whose last failure is older than `min_age_ms` goes back to the queue;
    // with `connection_only`, only those that waited for the connection.
    void retry_pending(qint64 min_age_ms, bool connection_only = false);
    void load_records();
    // Started without a catch-up: recorded files gone locally become deletions; returns those
    // changed since their last confirmed upload (see start_check.h).
    QStringList check_sent_files();
    void queue_files_below(const QString& local_dir);
    // The watched folder: checked every few seconds, and before any deletion is sent.
    void check_folder();
    // It went away as a whole: no change of it is mirrored, nothing is deleted, and it is
    // looked for again.
    void folder_lost();
    // It is there again: watched anew, and compared with the server without deleting.
    void folder_back();
    // The watched folder is still the one watched (else it is taken as lost) and no catch-up
    // that may not delete is under way.
    bool deletions_allowed();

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
    QSet<QString> queued_;
    bool uploading = false;
    bool running_ = false;
    // Created files waiting for their close or for their size to settle.
    QHash<QString, Settling> settling_;
    // Failed files waiting for their next attempt.
    QHash<QString, Retry> retry_;
    // The file being sent now, and whether it changed meanwhile.
    QString sending_;
    bool sending_changed_ = false;
    QHash<QString, Pending> pending_;
    QHash<QString, Removal> removals_;
    // Remote folders known to exist (relative paths).
    QSet<QString> known_folders_;
    // Files that cannot be sent under their names.
    larkspan::sync::UnsendableFiles unsendable_;
    // Size and modification time of each file's last confirmed upload, by relative path.
    QHash<QString, std::pair<qint64, qint64>> confirmed_;
    QSet<QString> unsaved_;
    bool offline_ = false;
    // For the status: what is under way, and how many uploads this run has done.
    bool reconnecting_ = false;
    bool catching_up_ = false;
    int sent_in_run_ = 0;
    QString last_state_;
    int last_pending_ = -1;
    void report_status();
    // A connection was lost: the next successful reconnect is followed by a catch-up.
    bool lost_connection_ = false;
    // Files this monitor may overwrite without asking: the user said Yes, or it began to send
    // them itself (a transfer that failed may have left a part on the server).
    QSet<QString> overwrite_allowed_;
    // "Confirm Overwrite" questions: one is shown at a time, the others wait their turn; the
    // files they are about wait for the answer while every other change goes on.
    struct Question {
        QStringList paths;
        QString text;
    };
    std::deque<Question> questions_;
    bool question_open_ = false;
    QSet<QString> awaiting_answer_;
    void ask_overwrite(const QStringList& paths, const QString& text);
    void ask_next_question();
    void overwrite_answered(const QStringList& paths, bool yes);
    // Mass deletions (sync_worker_deletions.cpp): a deletion is sent only once its spell has
    // ended small, or the user answered "Delete on the Server".
    std::unique_ptr<larkspan::sync::DeletionGuard> deletions_;
    void make_deletion_guard();
    void load_kept();
    // Whether delete_file may delete the file now; otherwise its deletion waits (pending) or
    // is not made at all (the user kept the file on the server).
    bool deletion_allowed(const QString& local_path);
    void deletion_sent_again(const QString& relative);
    void end_deletion_spell();
    // The deletions of the spell under way are not made (the watched folder went with them).
    void drop_gathered_deletions();
    // The watched folder holds at least one file that is mirrored.
    bool holds_a_file() const;
    // A catch-up found the watched folder without any file, and deleted on the server: the
    // spell of those deletions is asked about whatever its size.
    bool empty_folder_found_ = false;
    void ask_next_deletion();
    void deletion_answered(int choice);
    larkspan::storage::MirrorSettings settings_;
    QElapsedTimer clock_;
    QTimer* tick_timer_ = nullptr;
    larkspan::sync::ExcludeRules rules_;
    larkspan::storage::MirrorMonitorKey key_;
    QString database_;
    // Writes the pending list and the records (see pending_journal.h).
    std::unique_ptr<larkspan::sync::PendingJournal> journal_;

    SessionConnection ftp;
    QString ftp_host;
    std::optional<QString> ftp_user;
    std::optional<QString> ftp_pass;  // memory only, never logged
    QTimer* connection_check_timer = nullptr;
    // While the server cannot be reached: when the next reconnect comes.
    larkspan::sync::ReconnectSchedule* reconnect_schedule_ = nullptr;
    // When the worker last had a reply from the server on `ftp` (clock_), or -1 after an error
    // or before the first one: ensure_connection sends NOOP only when this is old or unset.
    qint64 last_reply_ms_ = -1;

    larkspan::sync::SyncTimings timings_;
    std::shared_ptr<larkspan::sync::SyncControl> control_;

    larkspan::sync::WatchedFolder folder_;
    qint64 next_folder_check_ms_ = 0;
    bool deletions_suppressed_ = false;
    // The change at the front of the queue is a deletion still held (deletion_hold).
    bool held_ = false;
    std::function<bool()> watch_again_;
    std::function<void()> stop_watching_;
};

Q_DECLARE_METATYPE(SessionConnection)
