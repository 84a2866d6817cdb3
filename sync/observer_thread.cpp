/*
 * Runs one folder monitor. run() builds the worker and the notifier on the monitor thread and then
 * serves the worker's queued calls and timers in an event loop; changes go from the notifier to
 * the worker's dispatch(), and the worker's signals are passed on as this object's own.
 * observer_mutex_ guards the notifier, the worker pointer and the stop flag, which the UI thread
 * shares with run(). At the end the order is fixed: notifier stopped, worker_ cleared, worker
 * destroyed.
 */
#include "sync/observer_thread.h"

#include "platform/watch/change_notifier.h"
#include "sync/sync_worker.h"

#include <exception>

namespace watch = larkspan::watch;
using larkspan::sync::SyncControl;

LarkspanObserverThread::LarkspanObserverThread(const QString& local, const QString& remote,
                                               SessionConnection ftp, const QString& host,
                                               LogFunction log_func, bool quickconnect,
                                               std::optional<QString> username,
                                               std::optional<QString> password,
                                               larkspan::sync::SyncTimings timings)
    : local_path(local),
      remote_path(remote),
      quickconnect_in_use(quickconnect),
      ftp_(std::move(ftp)),
      host_(host),
      log_func_(std::move(log_func)),
      username_(std::move(username)),
      password_(std::move(password)),
      timings_(std::move(timings)),
      control_(std::make_shared<SyncControl>()) {
    // Questions are directed to this object from the start, still without a window;
    // set_question_parent() supplies that later.
    control_->set_question_target(this, nullptr);
}

// The worker's waits and questions are ended before the thread is waited for. Questions run on
// this object's thread, which wait() blocks, so in the opposite order the two could wait for each
// other.
LarkspanObserverThread::~LarkspanObserverThread() {
    // A running monitor thread is never destroyed (wait() also covers a thread that is
    // still emitting finished()).
    control_->abandon();
    quit();
    wait();
    std::lock_guard<std::mutex> lock(observer_mutex_);
    if (observer)
        observer->stop();
}

void LarkspanObserverThread::set_question_parent(QWidget* parent) {
    control_->set_question_target(this, parent);
}

void LarkspanObserverThread::log(const QString& message) const {
    if (log_func_)
        log_func_(message);
}

void LarkspanObserverThread::run() {
    // Declared outside the try block so that it lives through exec() below and is still destroyed
    // on this thread.
    std::unique_ptr<LarkspanFTPEventHandlerWrapper> worker;
    try {
        log(QStringLiteral("Starting observer for local path: ") + local_path +
            QStringLiteral(", remote path: ") + remote_path);
        // Built here, the worker belongs to this thread: its queued calls and timers run in
        // this thread's event loop.
        worker = std::make_unique<LarkspanFTPEventHandlerWrapper>(
            ftp_, host_, remote_path, local_path, quickconnect_in_use, log_func_, username_,
            password_, timings_, control_);
        // Direct, because this object lives on the UI thread while the worker emits on the monitor
        // thread: an automatic connection would queue the signal and emit it again from the wrong
        // thread.
        connect(worker.get(), &LarkspanFTPEventHandlerWrapper::connection_replaced, this,
                &LarkspanObserverThread::connection_replaced, Qt::DirectConnection);
        connect(worker.get(), &LarkspanFTPEventHandlerWrapper::pending_changed, this,
                &LarkspanObserverThread::pending_changed, Qt::DirectConnection);
        connect(worker.get(), &LarkspanFTPEventHandlerWrapper::status_changed, this,
                &LarkspanObserverThread::status_changed, Qt::DirectConnection);
        {
            // The check and the start share one lock. A stop() that comes before it is seen in the
            // flag; one that comes after it finds a notifier to stop. With a gap between the two,
            // a notifier could be started after stop() had looked for it.
            std::lock_guard<std::mutex> lock(observer_mutex_);
            if (stop_requested_)
                return;  // stopped before it started: it ends here
            worker_ = worker.get();
            start_notifier(worker.get());
        }
        LarkspanFTPEventHandlerWrapper* handler = worker.get();
        // Both callbacks take observer_mutex_, which is not recursive, so they must not be called
        // with it held; that is also why they are set after the block above.
        handler->set_watch_control([this, handler] { return watch_again(handler); },
                                   [this] {
                                       std::lock_guard<std::mutex> lock(observer_mutex_);
                                       if (observer)
                                           observer->stop();
                                   });
        log(QStringLiteral("Observer started successfully"));
    } catch (const std::exception& e) {
        {
            // start_notifier() may throw after worker_ was set. The pointer is cleared before the
            // worker is destroyed, so that synchronize_now() and try_now() post nothing to it.
            std::lock_guard<std::mutex> lock(observer_mutex_);
            worker_ = nullptr;
        }
        log(QStringLiteral("Error starting observer: ") + QString::fromUtf8(e.what()));
        Q_EMIT status_changed(QStringLiteral("stopped with an error"), 0);
        return;
    }

    // A stop() that came after the check above has already asked the loop to quit, and
    // exec() then returns at once.
    exec();

    // No change may reach the worker once it is gone.
    {
        std::lock_guard<std::mutex> lock(observer_mutex_);
        if (observer)
            observer->stop();
        worker_ = nullptr;
    }
    // Destroyed explicitly on the thread it was built on, since its timers belong to that thread.
    worker.reset();
}

// The old notifier is stopped before it is replaced, so the folder is not watched twice. The
// callback holds a bare pointer to the worker, hence the notifier must be stopped before the
// worker goes, as run() does.
void LarkspanObserverThread::start_notifier(LarkspanFTPEventHandlerWrapper* handler) {
    if (observer)
        observer->stop();
    observer = watch::ChangeNotifier::create();
    observer->schedule(
        local_path, [handler](const watch::ChangeEvent& event) { handler->dispatch(event); },
        [this](const QString& trouble) {
            log(QStringLiteral("Error watching the local folder: ") + trouble);
        });
    observer->start();
}

// Returns false both after a stop request and when the folder cannot be watched yet. In the second
// case the notifier is dropped, so that the other methods, which test the pointer, do not take it
// for a running one.
bool LarkspanObserverThread::watch_again(LarkspanFTPEventHandlerWrapper* handler) {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    if (stop_requested_)
        return false;
    try {
        start_notifier(handler);
        // Forgotten after a success: the same trouble appearing later is logged anew.
        last_watch_error_.clear();
        return true;
    } catch (const std::exception& e) {
        observer.reset();
        // Tried again every few seconds: said once while it stays the same.
        const QString text = QString::fromUtf8(e.what());
        if (text != last_watch_error_)
            log(QStringLiteral("Error starting observer: ") + text);
        last_watch_error_ = text;
        return false;
    }
}

// The call is queued, so the comparison runs on the monitor thread. Holding the lock keeps the
// worker alive while the call is posted, since run() clears worker_ under it first. Before the
// worker is registered, and after the loop has ended, this does nothing.
void LarkspanObserverThread::synchronize_now() {
    std::lock_guard<std::mutex> lock(observer_mutex_);
    if (worker_)
        QMetaObject::invokeMethod(worker_, &LarkspanFTPEventHandlerWrapper::synchronize_now,
                                  Qt::QueuedConnection);
}

// wake() comes first and without the lock: a worker blocked in a wait does not serve its event
// loop, and the queued call alone would be reached only after that wait.
void LarkspanObserverThread::try_now() {
    control_->wake();
    std::lock_guard<std::mutex> lock(observer_mutex_);
    if (worker_)
        QMetaObject::invokeMethod(worker_, &LarkspanFTPEventHandlerWrapper::try_now,
                                  Qt::QueuedConnection);
}

void LarkspanObserverThread::stop() {
    try {
        {
            std::lock_guard<std::mutex> lock(observer_mutex_);
            // Set even when there is no notifier yet: a run() that has not reached its check then
            // ends there, while one already in its loop is ended by quit() below.
            stop_requested_ = true;
            if (observer) {
                log(QStringLiteral("Stopping observer"));
                // This waits for the notifier's thread with the mutex held, so the notifier's
                // callbacks must never take observer_mutex_.
                observer->stop();
            }
        }
        quit();
        log(QStringLiteral("Observer stopped successfully"));
    } catch (const std::exception& e) {
        log(QStringLiteral("Error stopping observer: ") + QString::fromUtf8(e.what()));
    }
}

void LarkspanObserverThread::shutdown() {
    bool stopped = false;
    {
        // Only the flag is read under the lock, because stop() takes the same mutex itself. A
        // monitor already stopped is not stopped and logged a second time.
        std::lock_guard<std::mutex> lock(observer_mutex_);
        stopped = stop_requested_;
    }
    if (!stopped)
        stop();
    control_->abandon();
    quit();
    wait();
}
