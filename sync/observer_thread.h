#pragma once

// A folder monitor: a thread with its own event loop that hosts the sync worker of one watched
// local folder and the change notifier that feeds it.
//
//   auto* monitor = new LarkspanObserverThread(local, remote, connection, host, log_func, ...);
//   monitor->start();
//   ...
//   monitor->stop();      // UI thread: no more changes; the work under way still ends
//   monitor->shutdown();  // program end: stop, cut waits short, wait for the thread
//
// The object lives on the UI thread and is released only once its thread has ended.

#include "session/session_connection.h"
#include "sync/sync_control.h"

#include <QString>
#include <QThread>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace larkspan::watch {
class ChangeNotifier;
}
class LarkspanFTPEventHandlerWrapper;

class LarkspanObserverThread : public QThread {
    Q_OBJECT

  public:
    using LogFunction = std::function<void(const QString&)>;

    // `host` is where the worker reconnects; `username` and `password` the login it uses.
    LarkspanObserverThread(const QString& local_path, const QString& remote_path,
                           SessionConnection ftp, const QString& host, LogFunction log_func,
                           bool quickconnect_in_use = false,
                           std::optional<QString> username = std::nullopt,
                           std::optional<QString> password = std::nullopt,
                           larkspan::sync::SyncTimings timings = {});
    // Waits for the thread if it still runs (after shutdown(), it does not).
    ~LarkspanObserverThread() override;

    // UI thread: stops the notifier (waiting for its thread) and asks the event loop to quit
    // once the work in progress is done. Does not wait for the monitor thread.
    void stop();
    // UI thread, when the program ends: stop(), then every wait and question of the worker
    // ends at once and no further change is started; waits for the thread, which the transfer
    // under way holds at most for its connection's time-out.
    void shutdown();

    // The window over which the worker's questions are shown (they run on this object's
    // thread, the UI thread).
    void set_question_parent(QWidget* parent);

    // UI thread: compares the whole folder with the server again and sends what differs.
    void synchronize_now();
    // UI thread: "Try Now": waiting for the server, the worker reconnects at once (a wait
    // between its attempts ends); files waiting for a reason of the server's are sent again.
    void try_now();

  Q_SIGNALS:
    // Emitted on the monitor thread (connect with a queued connection).
    // The worker reconnected: this connection replaces the one the monitor was given.
    void connection_replaced(SessionConnection connection);
    // The number of files not yet confirmed on the server.
    void pending_changed(int count);
    // What the monitor does now, with its pending count ("stopped with an error" when it
    // could not start).
    void status_changed(const QString& state, int pending);

  public:
    const QString local_path;
    const QString remote_path;
    const bool quickconnect_in_use;
    // Where the worker reconnects (the key of the monitor's pending list with the folders).
    const QString& host() const { return host_; }

  protected:
    void run() override;

  private:
    void log(const QString& message) const;
    // With observer_mutex_ held: a new notifier of the folder, feeding `handler`. Throws.
    void start_notifier(LarkspanFTPEventHandlerWrapper* handler);
    // Monitor thread, the folder being back after it was missing: watches it anew.
    bool watch_again(LarkspanFTPEventHandlerWrapper* handler);

    SessionConnection ftp_;
    QString host_;
    LogFunction log_func_;
    std::optional<QString> username_;
    std::optional<QString> password_;  // memory only, never logged
    larkspan::sync::SyncTimings timings_;
    std::shared_ptr<larkspan::sync::SyncControl> control_;

    // Guards the registration between the monitor thread (run) and the UI thread (stop).
    std::mutex observer_mutex_;
    std::unique_ptr<larkspan::watch::ChangeNotifier> observer;
    bool stop_requested_ = false;
    QString last_watch_error_;                          // under observer_mutex_
    LarkspanFTPEventHandlerWrapper* worker_ = nullptr;  // while run() holds it
};
