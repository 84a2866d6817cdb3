#pragma once

// When a monitor that lost its server tries again: the waits grow (5 s, 10 s, 20 s by default),
// then stay at the connection check's interval, and are never longer than it. The schedule
// owns the single-shot timer of the next try; the worker runs a reconnect when it fires, and
// the user's "Try Now" runs one at once. A reconnect that trying again cannot mend (the server
// refused the login: each try would send the same password, and servers that lock accounts
// count them) stops the schedule: no try comes until the user asks for one.

#include <QDateTime>
#include <QObject>

#include <chrono>
#include <vector>

class QTimer;

namespace larkspan::sync {

class ReconnectSchedule : public QObject {
    Q_OBJECT

  public:
    ReconnectSchedule(std::vector<std::chrono::milliseconds> waits,
                      std::chrono::milliseconds longest, QObject* parent = nullptr);

    // A reconnect failed: the next try is set after the next wait of the row.
    void arm();
    // A reconnect starts (the set one, or one asked for sooner): no try is set; the next arm()
    // goes on along the row.
    void cancel();
    // The server answered: no try is set, and the next failure starts the row from its first
    // wait.
    void reset();
    // A reconnect failed in a way another try cannot mend: no try is set until the user asks
    // for one (the next cancel() or reset() ends this). `why` is shown in the state.
    void stop(const QString& why);
    // A try is set.
    bool armed() const;
    // The tries stopped (see stop()).
    bool stopped() const { return !stopped_why_.isEmpty(); }
    // The status of the monitor while it has no server: "waiting for the server, next try at
    // 21:47:05", or, when the tries stopped, "stopped: <why>; Try Now sends the same password
    // again, or connect again with the corrected login".
    QString state() const;
    // When the set try comes (local time); invalid when none is set.
    QDateTime next_try() const { return next_try_; }
    // The wait that the next arm() sets.
    std::chrono::milliseconds next_wait() const;

  Q_SIGNALS:
    // The set try is due.
    void due();

  private:
    std::vector<std::chrono::milliseconds> waits_;
    std::chrono::milliseconds longest_;
    std::size_t tries_ = 0;
    QTimer* timer_ = nullptr;
    QDateTime next_try_;
    QString stopped_why_;
};

// The status of a monitor waiting for its server: "waiting for the server, next try at
// 21:47:05".
QString waiting_for_server_state(const QDateTime& next_try);

// Why the reconnects stopped when the server refused the login, from its reply: "the server
// refused the login (530 Login incorrect.)" (the reply's first line).
QString login_refused_reason(const QString& reply);

// The status of a monitor whose reconnects stopped (ReconnectSchedule::stop): "stopped: <why>;
// Try Now sends the same password again, or connect again with the corrected login". The
// monitor keeps the password it was started with: a login corrected in the Credential Manager
// reaches it with the next connect of its tab.
QString reconnect_stopped_state(const QString& why);
// Whether a state is one of reconnect_stopped_state(): the user's "Try Now" tries again.
bool is_reconnect_stopped_state(const QString& state);

// The status of a monitor whose files wait for a reason that is not the connection: the most
// common one, "waiting: the server's disk is full (552 ...), 3 files". Empty when none waits.
QString waiting_files_state(const QStringList& reasons);

}  // namespace larkspan::sync
