/*
 * Turns the state reports of several monitor threads into one line of text. A report goes into the
 * monitor's own locked buffer on the thread that emits it; the first one posts a call that starts
 * a timer in the label's thread, where deliver() empties the buffer and show_state() updates the
 * entry, the text and the failure signal. The entries are used in the label's thread alone, so
 * only the buffers need a lock.
 */
#include "sync/monitor_status.h"

#include "platform/ui/console.h"
#include "sync/deletion_guard.h"
#include "sync/observer_thread.h"
#include "sync/reconnect_schedule.h"

#include <QMetaObject>
#include <QPair>
#include <QRegularExpression>
#include <QTimer>
#include <QVector>

#include <mutex>

namespace larkspan::sync {

MonitorStatusLabel::MonitorStatusLabel(QWidget* parent) : QLabel(parent) {
    setObjectName(QStringLiteral("monitor_status"));
    // Folder names and reasons from a server are shown literally; with the automatic format, text
    // that looks like markup would be rendered as such.
    setTextFormat(Qt::PlainText);
}

// What a monitor reported and the label has not shown yet, filled on the monitor's thread.
struct MonitorStatusLabel::Reports {
    std::mutex mutex;
    QVector<QPair<QString, int>> states;  // under mutex, oldest first
    bool wake_posted = false;             // under mutex: a delivery will look at the states
};

// Reports emitted before this call are not seen, so a monitor is best tracked before it is
// started. Its entry reads "starting" until the first delivery.
void MonitorStatusLabel::track(LarkspanObserverThread* monitor) {
    entries_.insert(monitor, {monitor->remote_path, QStringLiteral("starting"), 0});
    // Shared with the connection below, which writes to it without looking into reports_: that
    // hash belongs to the label's thread. The buffer also stays valid for a late report after
    // reports_ has dropped it.
    auto reports = std::make_shared<Reports>();
    reports_.insert(monitor, reports);
    // Any thread: the report waits in `reports`, and the first one of a frame wakes the label.
    connect(
        monitor, &LarkspanObserverThread::status_changed, this,
        [this, monitor, reports](const QString& state, int pending) {
            {
                std::lock_guard<std::mutex> lock(reports->mutex);
                auto& states = reports->states;
                // "sending 1", "sending 2", "waiting for the server", "sending 3" within a frame
                // leave three states: "sending 2" overwrites "sending 1", the failure is appended,
                // and "sending 3" is appended because the last one is a failure.
                if (!states.isEmpty() && !is_failure(states.last().first) && !is_failure(state))
                    states.last() = {state, pending};  // nobody would have seen the one before
                else
                    states.append({state, pending});
                // The delivery already on its way will take this report too: deliver() clears the
                // flag under the same lock under which it takes the states, so none falls between.
                if (reports->wake_posted)
                    return;
                reports->wake_posted = true;
            }
            // A timer is started in the label's own thread.
            QMetaObject::invokeMethod(
                this,
                [this, monitor] {
                    QTimer::singleShot(kGather, this, [this, monitor] { deliver(monitor); });
                },
                Qt::QueuedConnection);
        },
        Qt::DirectConnection);
    // The monitor is only a key here and must not be dereferenced, as it is already being
    // destroyed.
    connect(monitor, &QObject::destroyed, this, [this, monitor] {
        entries_.remove(monitor);
        reports_.remove(monitor);
        update_text();
    });
    connect(
        monitor, &QThread::finished, this,
        [this, monitor] {
            // What it reported last comes first: a monitor that could not start stays shown.
            deliver(monitor);
            // Only this exact state outlives the thread, until the monitor object is destroyed. An
            // entry in another failure state, such as "waiting", goes when the thread ends.
            auto it = entries_.find(monitor);
            if (it != entries_.end() && it->state != QLatin1String("stopped with an error")) {
                entries_.erase(it);
                update_text();
            }
        },
        Qt::QueuedConnection);
    update_text();
}

// The states are swapped out under the lock and shown after it is released, so the monitor thread
// is not held up by the text update or by slots. A monitor destroyed before its timer fired is no
// longer found, and a second delivery for the same reports finds an empty list.
void MonitorStatusLabel::deliver(LarkspanObserverThread* monitor) {
    const auto found = reports_.find(monitor);
    if (found == reports_.end())
        return;
    const std::shared_ptr<Reports> reports = found.value();
    QVector<QPair<QString, int>> states;
    {
        std::lock_guard<std::mutex> lock(reports->mutex);
        states.swap(reports->states);
        reports->wake_posted = false;
    }
    for (const auto& [state, pending] : std::as_const(states))
        show_state(monitor, state, pending);
}

void MonitorStatusLabel::show_state(LarkspanObserverThread* monitor, const QString& state,
                                    int pending) {
    auto it = entries_.find(monitor);
    if (it == entries_.end())
        return;
    // Worked out before the entry is overwritten. The kind of an ordinary state is empty, so
    // entering any failure counts, and so does passing from one kind of failure to another.
    const bool entered = is_failure(state) && failure_kind(it->state) != failure_kind(state);
    it->state = state;
    it->pending = pending;
    update_text();
    if (entered)
        Q_EMIT failure_entered(it->remote, state);
}

// The texts themselves are the contract with the code that emits them: a state reworded there but
// not here would pass for an ordinary one. Prefixes are compared where a reason, path or count
// follows.
bool MonitorStatusLabel::is_failure(const QString& state) {
    return state.startsWith(QLatin1String("waiting")) ||
           state == QLatin1String("stopped with an error") || is_reconnect_stopped_state(state) ||
           state.startsWith(QLatin1String("cannot be sent")) ||
           state.startsWith(QLatin1String("the watched folder is missing"));
}

QString MonitorStatusLabel::failure_kind(const QString& state) {
    if (!is_failure(state))
        return {};
    // "waiting for the server, next try in 5 s" becomes "waiting for the server", and "cannot be
    // sent: disk full, 3 files" becomes "cannot be sent: disk full". A new countdown or count is
    // thus no new failure.
    static const QRegularExpression changing(QStringLiteral(", (next try .*|\\d+ files?)$"));
    return QString(state).remove(changing);
}

bool MonitorStatusLabel::can_try_now(const QString& state) {
    return state.startsWith(QLatin1String("waiting")) || is_reconnect_stopped_state(state);
}

bool MonitorStatusLabel::waiting() const {
    for (const Entry& e : entries_) {
        if (can_try_now(e.state))
            return true;
    }
    return false;
}

void MonitorStatusLabel::try_now() {
    for (auto it = entries_.cbegin(); it != entries_.cend(); ++it) {
        if (can_try_now(it->state))
            it.key()->try_now();
    }
}

int MonitorStatusLabel::pending_total() const {
    int total = 0;
    for (const Entry& e : entries_)
        total += e.pending;
    return total;
}

QStringList MonitorStatusLabel::failures() const {
    QStringList out;
    for (const Entry& e : entries_) {
        if (is_failure(e.state))
            out.append((e.remote.isEmpty() ? QStringLiteral(".") : e.remote) +
                       QStringLiteral(": ") + e.state);
    }
    out.sort();
    return out;
}

void MonitorStatusLabel::update_text() {
    QStringList parts;
    for (const Entry& e : entries_) {
        QString part =
            (e.remote.isEmpty() ? QStringLiteral(".") : e.remote) + QStringLiteral(": ") + e.state;
        if (e.pending > 0)
            part += QStringLiteral(", %1 pending").arg(count_text(e.pending));
        parts.append(part);
    }
    // A QHash has no fixed order; sorted, the parts keep their places from one update to the next.
    parts.sort();
    // Folder names and the reasons given with a state may hold a server's or a user's text.
    setText(larkspan::visible_text(parts.join(QStringLiteral("; "))));
    Q_EMIT status_changed();
}

}  // namespace larkspan::sync
