/*
 * Makes one FTP connect on a work thread: it connects, logs in, and after a failure that may pass
 * it waits and tries again. The constructor wraps its callbacks in Hooks and runs
 * connect_with_retry there, which blocks and answers by returning a client or throwing. That
 * outcome becomes a step posted to the UI thread, where the cancel token is tested before a report
 * is made. The object, the work thread and the posted steps share one State, so the object may be
 * destroyed while the work still runs.
 */
#include "session/connect_attempt.h"

#include "platform/ftp/ftp_client.h"
#include "platform/ui/console.h"
#include "session/certificate_trust.h"
#include "session/server_connection.h"

#include <QStringList>
#include <QWidget>

#include <algorithm>
#include <mutex>

namespace larkspan::session {

namespace ftp = larkspan::ftp;
using larkspan::error_text;

namespace {

// Failures another attempt may mend: the network, a time-out, a transient reply (4xx).
bool worth_retrying(const std::exception& e) {
    if (dynamic_cast<const ftp::NetworkError*>(&e))
        return true;
    // A permanent reply is a ReplyError too, so testing the base type alone would retry it.
    return dynamic_cast<const ftp::ReplyError*>(&e) &&
           !dynamic_cast<const ftp::PermanentReplyError*>(&e);
}

bool is_ftp_error(const std::exception& e) {
    return dynamic_cast<const ftp::ReplyError*>(&e) || dynamic_cast<const ftp::NetworkError*>(&e) ||
           dynamic_cast<const ftp::SecurityError*>(&e);
}

// Writes each distinct line once (how the connection is secured, the certificate decision),
// not once per attempt. Any thread.
class OnceLog {
  public:
    explicit OnceLog(std::function<void(const QString&)> log) : log_(std::move(log)) {}
    void operator()(const QString& line) {
        {
            // The lock covers only the test and the append. The line is recorded before it is
            // written, so a second thread bringing the same line stays silent, and log_ runs
            // without the lock held.
            std::lock_guard<std::mutex> lock(mutex_);
            if (written_.contains(line))
                return;
            written_.append(line);
        }
        if (log_)
            log_(line);
    }

  private:
    std::function<void(const QString&)> log_;
    std::mutex mutex_;
    QStringList written_;
};

}  // namespace

// The tab logs this text unchanged, and its rules select failure lines by "rror" and "refused", so
// the wording decides where the line goes.
QString ConnectAttempt::login_refused_text(const QString& host, const QString& reply) {
    return QStringLiteral("Login refused by ") + host + QStringLiteral(": ") + reply;
}

QString ConnectAttempt::all_attempts_failed_text(const QString& host, const QString& last_error) {
    return QStringLiteral("Failed to connect to FTP server at ") + host +
           QStringLiteral(" after multiple retries (last error: ") + last_error + QLatin1Char(')');
}

SessionConnection ConnectAttempt::connect_with_retry(const ConnectLogin& login,
                                                     const ConnectSettings& settings,
                                                     const ftp::CertificateCheck& check,
                                                     const Hooks& hooks) {
    const auto cancelled = [&hooks] { return hooks.cancel && hooks.cancel->cancelled(); };
    // Shared because a std::function must be copyable and OnceLog, which holds a mutex, is not;
    // the copies of `log` thus also share one list of written lines.
    auto once = std::make_shared<OnceLog>(hooks.log);
    const ConnectionLog log = [once](const QString& line) { (*once)(line); };
    // Zero or a negative number still makes one attempt.
    const int attempts = std::max(1, settings.attempts);
    double backoff = settings.backoff_seconds;
    QString last_error;
    for (int attempt = 1; attempt <= attempts; ++attempt) {
        if (cancelled())
            throw Cancelled{};
        if (hooks.attempt_started)
            hooks.attempt_started(attempt);
        auto client = std::make_shared<ftp::Client>();
        // Tells a failed login from a failed connect: only a connection that got as far as the
        // login may be kept.
        bool connected = false;
        try {
            connect_server(*client, login.host, settings.timeout, check, log, hooks.answer);
            connected = true;
            if (cancelled()) {
                client->close();  // no login is sent for a cancelled connect
                // Cancelled is no std::exception, so it passes the handler below; that is why the
                // client is closed here first.
                throw Cancelled{};
            }
            client->login(login.username, login.password);
            return client;
        } catch (const std::exception& e) {
            // A failed login is dropped without QUIT, or handed over when asked to.
            if (settings.keep_failed_login && connected && hooks.failed_login)
                *hooks.failed_login = client;
            else
                client->close();
            // A cancel wins over whatever error came with it. A connection kept just above stays
            // in failed_login, for the caller to close.
            if (cancelled())
                throw Cancelled{};
            // Tested before worth_retrying, so that a refused login ends the connect whatever kind
            // of reply it is.
            if (const auto* refused = dynamic_cast<const ftp::LoginRefused*>(&e))
                throw *refused;
            if (!worth_retrying(e))
                throw;
            // A single attempt passes its own error on, since the text about multiple retries
            // would not fit it.
            if (attempts == 1)
                throw;
            last_error = error_text(e);
            // The attempts left after this one: "2" after the first of three.
            hooks.log(QStringLiteral("Error connecting to FTP: ") + last_error +
                      QStringLiteral(", retries left: ") + QString::number(attempts - attempt));
            if (hooks.wait)
                hooks.wait(backoff);
            // From 1.0 the waits grow to 2.0 and then 4.0 seconds.
            backoff *= 2;
        }
    }
    throw ftp::NetworkError(all_attempts_failed_text(login.host, last_error).toStdString());
}

struct ConnectAttempt::State {
    CancelToken cancel;
    PlainLoginAnswer answer;
    Reports reports;  // UI thread only

    // Runs `step` on the UI thread if the connect is still current then. Any thread.
    static void post(const std::shared_ptr<State>& state, std::function<void(State&)> step) {
        ConnectionWork::post([state, step = std::move(step)] {
            // The one test of whether this connect is still the tab's: a cancel or the tab's
            // end came first, and this report is dropped.
            if (!state->cancel.cancelled())
                step(*state);
        });
    }
};

ConnectAttempt::ConnectAttempt(ConnectLogin login, ConnectSettings settings, QWidget* window,
                               Reports reports)
    : state_(std::make_shared<State>()) {
    state_->reports = std::move(reports);
    // The closures below capture this pointer and never `this`, which may be gone when they run.
    const std::shared_ptr<State> state = state_;
    const auto post_log = [state](const QString& line) {
        State::post(state, [line](State& s) {
            if (s.reports.log)
                s.reports.log(line);
        });
    };
    // Made on the UI thread: the question belongs to `window`.
    const ftp::CertificateCheck check =
        CertificateTrust::program().check(CertificateTrust::Mode::Ask, window, post_log);
    // The default wait ends early on a cancel. Nothing here wakes a wait the caller supplied, so a
    // cancel is noticed only after it returns.
    if (!settings.wait) {
        settings.wait = [state](double seconds) { state->cancel.wait_for(seconds); };
    }
    ConnectionWork::run([state, login = std::move(login), settings, check, post_log] {
        Hooks hooks;
        hooks.log = post_log;
        hooks.attempt_started = [state, attempts = settings.attempts](int n) {
            State::post(state, [n, attempts](State& s) {
                if (s.reports.attempt_started)
                    s.reports.attempt_started(n, attempts);
            });
        };
        hooks.wait = settings.wait;
        // Both pointers lead into the State, which this closure keeps alive for the whole run.
        hooks.cancel = &state->cancel;
        hooks.answer = &state->answer;
        SessionConnection failed_login;
        hooks.failed_login = &failed_login;
        Failure kind = Failure::Other;
        QString text;
        try {
            SessionConnection client = connect_with_retry(login, settings, check, hooks);
            // Posted directly, not through State::post, which would drop the step after a cancel
            // and leave the logged-in connection without its QUIT.
            ConnectionWork::post([state, client] {
                // Logged in: handed over only to a connect that is still current. A Connect
                // cancelled while the login ran must not connect after all.
                if (state->cancel.cancelled()) {
                    quit_in_background(client);
                    return;
                }
                // The report may destroy the ConnectAttempt, as the tab's end_connecting does; the
                // state held by this closure keeps the running function alive.
                if (state->reports.logged_in)
                    state->reports.logged_in(client);
            });
            return;
        } catch (const Cancelled&) {
            // Set when the cancel came during a login that then failed. This is a work thread
            // already, so the close needs no further hop.
            if (failed_login)
                failed_login->close();
            return;
        } catch (const ftp::LoginRefused& e) {
            kind = Failure::LoginRefused;
            text = login_refused_text(login.host, error_text(e));
        } catch (const std::exception& e) {
            kind = is_ftp_error(e) ? Failure::Ftp : Failure::Other;
            text = error_text(e);
        }
        // Also posted directly, because a kept connection must be closed if a cancel arrives
        // before this step runs.
        ConnectionWork::post([state, kind, text, failed_login] {
            if (state->cancel.cancelled()) {
                if (failed_login)
                    quit_in_background(failed_login);
                return;
            }
            if (state->reports.failed)
                state->reports.failed(kind, text, failed_login);
        });
    });
}

ConnectAttempt::~ConnectAttempt() {
    cancel();
}

// Does not wait for the work thread. Reports test the token on the UI thread, so once this returns
// there, no later one starts.
void ConnectAttempt::cancel() {
    state_->cancel.cancel();
}

void quit_in_background(const SessionConnection& client,
                        std::function<void(const QString&)> failed) {
    if (!client)
        return;
    // The closure holds its own share of the client, so the caller may reset its pointer at once,
    // as the tab's quick_connect does.
    ConnectionWork::run([client, failed] {
        try {
            std::lock_guard<std::mutex> lock(client->mutex());
            client->quit();
        } catch (const std::exception& e) {
            // quit() has closed the connection all the same.
            if (failed) {
                // Taken now, as `e` no longer exists when the posted call runs.
                const QString text = error_text(e);
                ConnectionWork::post([failed, text] { failed(text); });
            }
        }
    });
}

}  // namespace larkspan::session
