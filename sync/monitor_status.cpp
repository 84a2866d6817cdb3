/*
 * Merges the states of several folder monitors into one line of text. track() adds a monitor to
 * entries_ and connects to its signals; each signal changes or removes that entry, and
 * update_text() then rebuilds the whole line. After track() returns, the monitor pointer serves
 * only as a key and is not dereferenced.
 */
#include "sync/monitor_status.h"

#include "sync/observer_thread.h"

namespace larkspan::sync {

MonitorStatusLabel::MonitorStatusLabel(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("monitor_status"));
    setTextFormat(Qt::PlainText);
}

void MonitorStatusLabel::track(LarkspanObserverThread* monitor) {
    entries_.insert(monitor, {monitor->remote_path, QStringLiteral("starting"), 0});
    connect(
        monitor, &LarkspanObserverThread::status_changed, this,
        [this, monitor](const QString& state, int pending) {
            auto it = entries_.find(monitor);
            // A queued state can arrive after the entry was removed; it must not bring the monitor
            // back.
            if (it == entries_.end())
                return;
            // Worked out before the old state is overwritten. "waiting for the server" with 2
            // pending and then with 5 counts as one entry into failure.
            const bool entered = is_failure(state) && it->state != state;
            it->state = state;
            it->pending = pending;
            update_text();
            if (entered)
                Q_EMIT failure_entered(it->remote, state);
        },
        Qt::QueuedConnection);
    connect(monitor, &QObject::destroyed, this, [this, monitor] {
        entries_.remove(monitor);
        update_text();
    });
    connect(
        monitor, &QThread::finished, this,
        [this, monitor] {
            auto it = entries_.find(monitor);
            // A monitor that failed keeps its entry after its thread ends, so the error stays
            // readable until the object is destroyed.
            if (it != entries_.end() && it->state != QLatin1String("stopped with an error")) {
                entries_.erase(it);
                update_text();
            }
        },
        Qt::QueuedConnection);
    update_text();
}

bool MonitorStatusLabel::is_failure(const QString& state) {
    return state == QLatin1String("waiting for the server") ||
           state == QLatin1String("stopped with an error");
}

int MonitorStatusLabel::pending_total() const {
    int total = 0;
    for (const Entry& e : entries_)
        total += e.pending;
    return total;
}

void MonitorStatusLabel::update_text() {
    QStringList parts;
    for (const Entry& e : entries_) {
        QString part =
            (e.remote.isEmpty() ? QStringLiteral(".") : e.remote) + QStringLiteral(": ") + e.state;
        if (e.pending > 0)
            part += QStringLiteral(", %1 pending").arg(e.pending);
        parts.append(part);
    }
    // QHash has no fixed order; sorting keeps the parts from changing places between updates.
    parts.sort();
    setText(parts.join(QStringLiteral("; ")));
    Q_EMIT status_changed();
}

}  // namespace larkspan::sync
