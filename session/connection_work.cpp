/*
 * Gives each piece of connection work a thread of its own and keeps those threads in one
 * program-wide registry. A piece marks itself done under the registry's mutex as its last step,
 * and a later run() or wait_all() joins it. post() goes the other way and queues a function on the
 * application object. When the application ends, a Qt post routine first makes post() drop its
 * calls and then waits for the running pieces.
 */
#include "session/connection_work.h"

#include "platform/ui/console.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <chrono>
#include <list>
#include <memory>
#include <thread>

namespace larkspan::session {

namespace {

struct Registry {
    std::mutex mutex;
    std::condition_variable idle;
    struct Piece {
        std::thread thread;
        bool done = false;
    };
    // A list, because each thread keeps a pointer to its own piece, which must stay valid while
    // others are added and erased.
    std::list<Piece> pieces;
    int running = 0;
    bool ending = false;
    bool routine_added = false;
};

// Never destroyed: a piece still running when the program ends must find it.
Registry& registry() {
    static Registry* instance = new Registry();
    return *instance;
}

void end_of_program() {
    Registry& r = registry();
    {
        // Released before wait_all(), which locks the same mutex.
        std::lock_guard<std::mutex> lock(r.mutex);
        r.ending = true;
    }
    ConnectionWork::wait_all();
}

}  // namespace

void ConnectionWork::run(std::function<void()> work) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.routine_added && QCoreApplication::instance()) {
        r.routine_added = true;
        qAddPostRoutine(&end_of_program);
    }
    // Threads that have ended are joined here (each is past its last step).
    for (auto it = r.pieces.begin(); it != r.pieces.end();) {
        if (it->done) {
            it->thread.join();
            it = r.pieces.erase(it);
        } else {
            ++it;
        }
    }
    r.pieces.emplace_back();
    Registry::Piece* piece = &r.pieces.back();
    ++r.running;
    // Started under the mutex: even a piece that ends at once cannot be marked done before its
    // `thread` is assigned.
    piece->thread = std::thread([work = std::move(work), piece] {
        try {
            work();
        } catch (const std::exception& e) {
            larkspan::print_line(QStringLiteral("Error in connection work: ") +
                                 QString::fromUtf8(e.what()));
        } catch (...) {
            larkspan::print_line(QStringLiteral("Error in connection work"));
        }
        Registry& reg = registry();
        std::lock_guard<std::mutex> done_lock(reg.mutex);
        piece->done = true;
        --reg.running;
        reg.idle.notify_all();
    });
}

void ConnectionWork::post(std::function<void()> fn) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    QCoreApplication* app = QCoreApplication::instance();
    if (r.ending || !app)
        return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void ConnectionWork::wait_all() {
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    // The wait gives up the mutex, so that pieces can reach their last step. Once the count is 0
    // none of them needs it again, and joining under the lock cannot block on it.
    r.idle.wait(lock, [&r] { return r.running == 0; });
    for (Registry::Piece& piece : r.pieces)
        piece.thread.join();
    r.pieces.clear();
}

int ConnectionWork::running() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.running;
}

void CancelToken::cancel() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_ = true;
    }
    cv_.notify_all();
}

bool CancelToken::cancelled() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancelled_;
}

bool CancelToken::wait_for(double seconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The flag is tested before sleeping, so a cancel that came earlier returns true at once.
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                        [this] { return cancelled_; });
}

}  // namespace larkspan::session
