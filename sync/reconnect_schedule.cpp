/*
 * Counts down to the next reconnect and words the monitor's status while it has no server. arm()
 * picks a wait by tries_ and starts the timer; its timeout clears next_try_ and emits due().
 * cancel() keeps tries_, so a later arm() goes on along the row, while reset() sets it to zero. An
 * empty stopped_why_ means "not stopped", which state() uses to choose between the two texts.
 */
#include "sync/reconnect_schedule.h"

#include <QHash>
#include <QStringList>
#include <QTimer>

#include <algorithm>

namespace larkspan::sync {

ReconnectSchedule::ReconnectSchedule(std::vector<std::chrono::milliseconds> waits,
                                     std::chrono::milliseconds longest, QObject* parent)
    : QObject(parent), waits_(std::move(waits)), longest_(longest) {
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    timer_->setTimerType(Qt::PreciseTimer);  // a coarse one may fire up to 5 % early
    // next_try_ is cleared before due() goes out: a slot that calls arm() at once sets a new time,
    // which clearing afterwards would wipe.
    connect(timer_, &QTimer::timeout, this, [this] {
        next_try_ = QDateTime();
        Q_EMIT due();
    });
}

// With waits of 5, 10 and 20 s and a longest of 15 s, the row gives 5, 10, 15 and then 15 s for
// every later try.
std::chrono::milliseconds ReconnectSchedule::next_wait() const {
    const auto wait = tries_ < waits_.size() ? waits_[tries_] : longest_;
    return std::min(wait, longest_);
}

void ReconnectSchedule::arm() {
    stopped_why_.clear();
    // Read before tries_ goes up, or the first wait of the row would be skipped.
    const auto wait = next_wait();
    ++tries_;
    next_try_ = QDateTime::currentDateTime().addMSecs(wait.count());
    timer_->start(static_cast<int>(wait.count()));
}

void ReconnectSchedule::cancel() {
    timer_->stop();
    next_try_ = QDateTime();
    stopped_why_.clear();
}

void ReconnectSchedule::reset() {
    timer_->stop();
    stopped_why_.clear();
    tries_ = 0;
    next_try_ = QDateTime();
}

void ReconnectSchedule::stop(const QString& why) {
    timer_->stop();
    next_try_ = QDateTime();
    // The reason must not stay empty, since stopped() would then answer false.
    stopped_why_ = why.isEmpty() ? QStringLiteral("the server cannot be reached") : why;
}

bool ReconnectSchedule::armed() const {
    return timer_->isActive();
}

QString ReconnectSchedule::state() const {
    return stopped() ? reconnect_stopped_state(stopped_why_) : waiting_for_server_state(next_try_);
}

namespace {
// Both the writer and the recogniser of the stopped state use these two texts, so a change here
// keeps them in step.
const QString kStopped = QStringLiteral("stopped: ");
const QString kStoppedEnd = QStringLiteral(
    "; Try Now sends the same password again, or connect again with the corrected login");
}  // namespace

QString login_refused_reason(const QString& reply) {
    const QString first_line = reply.section(QLatin1Char('\n'), 0, 0).trimmed();
    return QStringLiteral("the server refused the login (%1)").arg(first_line);
}

QString reconnect_stopped_state(const QString& why) {
    return kStopped + why + kStoppedEnd;
}

bool is_reconnect_stopped_state(const QString& state) {
    return state.startsWith(kStopped) && state.endsWith(kStoppedEnd);
}

QString waiting_for_server_state(const QDateTime& next_try) {
    QString state = QStringLiteral("waiting for the server");
    if (next_try.isValid())
        state += QStringLiteral(", next try at ") + next_try.toString(QStringLiteral("HH:mm:ss"));
    return state;
}

QString waiting_files_state(const QStringList& reasons) {
    QHash<QString, int> counts;
    for (const QString& reason : reasons)
        ++counts[reason];
    QString top;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        // On a tie the smaller text wins: QHash has no fixed order, and the status could otherwise
        // differ for the same reasons. Two "b" and two "a" give "waiting: a, 2 files".
        if (it.value() > most || (it.value() == most && it.key() < top)) {
            top = it.key();
            most = it.value();
        }
    }
    if (most == 0)
        return {};
    // A file that cannot be sent under its name does not wait for the server: it waits for the
    // user (a new name), and says so.
    const bool unsendable = top.startsWith(QLatin1String("cannot be sent"));
    return (unsendable ? QStringLiteral("%1, %2 %3") : QStringLiteral("waiting: %1, %2 %3"))
        .arg(top)
        .arg(most)
        .arg(most == 1 ? QStringLiteral("file") : QStringLiteral("files"));
}

}  // namespace larkspan::sync
