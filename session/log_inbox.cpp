#include "session/log_inbox.h"

#include <QMetaObject>

#include <utility>

namespace larkspan::session {

LogInbox::LogInbox(Deliver deliver, QObject* parent)
    : QObject(parent), deliver_(std::move(deliver)) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &LogInbox::flush);
}

void LogInbox::push(const QString& line) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.append(line);
        waiting_.store(true, std::memory_order_release);
        if (wake_posted_)
            return;
        wake_posted_ = true;
    }
    QMetaObject::invokeMethod(
        this, [this] { woken(); }, Qt::QueuedConnection);
}

void LogInbox::woken() {
    if (gather_.count() <= 0) {
        flush();
    } else if (!timer_.isActive()) {
        timer_.start(gather_);
    }
}

void LogInbox::flush() {
    // A line delivered may log another (through the same inbox): it waits for the next turn.
    if (delivering_ || !waiting_.load(std::memory_order_acquire))
        return;
    QStringList lines;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lines.swap(lines_);
        waiting_.store(false, std::memory_order_relaxed);
        // The next line wakes this thread again; a wake already on its way finds nothing.
        wake_posted_ = false;
    }
    timer_.stop();
    delivering_ = true;
    try {
        for (const QString& line : std::as_const(lines))
            deliver_(line);
    } catch (...) {
        delivering_ = false;
        throw;
    }
    delivering_ = false;
}

}  // namespace larkspan::session
