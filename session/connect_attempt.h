#pragma once

// One connect the user started in a session tab ("Connect" or "Quick Connect Now"): its
// attempts, the waits between them, which failures are tried again, the questions asked once
// for the whole connect, and its cancel.
//
// What is tried again: network failures, time-outs and transient replies (4xx, such as "421 Too
// many users"). What ends the connect at once: a refused login (ftp::LoginRefused: trying the
// same password again cannot help, and servers that lock accounts count every try), a
// connection that cannot be made as secure as asked (ftp::SecurityError, a certificate or a
// login in the clear refused), any other permanent reply, and a name that cannot be sent.
//
// The attempts run as connection work off the UI thread. What they report reaches the UI
// thread only while the connect is still current: once cancelled or destroyed it reports
// nothing more, and a connection that logs in after that is closed with QUIT instead of being
// handed over.

#include "session/connection_work.h"
#include "session/session_connection.h"

#include "platform/ftp/ftp_security.h"

#include <QString>

#include <chrono>
#include <functional>
#include <memory>

class QWidget;

namespace larkspan::session {

class PlainLoginAnswer;

// Where and as whom a connect logs in. The password lives in memory only and is never logged.
struct ConnectLogin {
    QString host;
    QString username;
    QString password;
};

struct ConnectSettings {
    int attempts = 3;
    double backoff_seconds = 1.0;  // the wait after the first failed attempt; doubled after each
    std::chrono::milliseconds timeout{30000};  // for every reply and transfer of a connection
    // Runs each wait between attempts on the connecting thread; empty: waits, and stops early
    // when the connect is cancelled. Tests record the waits instead.
    std::function<void(double seconds)> wait;
    // A connection whose login failed is handed to failed() (still connected) instead of being
    // dropped.
    bool keep_failed_login = false;
};

class ConnectAttempt {
  public:
    enum class Failure {
        LoginRefused,  // text: "Login refused by <server>: <reply>"
        Ftp,           // the server or the network: after several attempts "Failed to connect
                       // to FTP server at <host> after multiple retries (last error: <e>)"
        Other,         // anything else, such as a name that cannot be sent
    };

    // Every report runs on the UI thread, and only while the connect is current.
    struct Reports {
        std::function<void(const QString& line)> log;  // a line for the session log
        std::function<void(int attempt, int attempts)> attempt_started;
        std::function<void(const SessionConnection& connection)> logged_in;
        // `opened`: with keep_failed_login, the connection whose login failed, else null.
        std::function<void(Failure kind, const QString& text, const SessionConnection& opened)>
            failed;
    };

    // Starts the connect. Run on the UI thread; `window` is where the certificate and the
    // clear-text questions are asked (through the dialog seam).
    ConnectAttempt(ConnectLogin login, ConnectSettings settings, QWidget* window, Reports reports);
    // Cancels.
    ~ConnectAttempt();
    ConnectAttempt(const ConnectAttempt&) = delete;
    ConnectAttempt& operator=(const ConnectAttempt&) = delete;

    // UI thread: nothing more is reported; the attempt under way ends at its next step, and a
    // connection it still opens is closed.
    void cancel();

    // The attempts on the calling thread, with what they say going to `log` and every wait
    // run by `wait`. Returns the logged-in connection, or throws: ftp::LoginRefused,
    // ftp::SecurityError and other errors as they came, or ftp::NetworkError once every attempt
    // failed ("Failed to connect to FTP server at <host> after multiple retries (last
    // error: <e>)"). `cancel` (may be null) ends it early with Cancelled; `answer` (may be
    // null) keeps the clear-text answer for the further attempts.
    struct Cancelled {};
    struct Hooks {
        std::function<void(const QString& line)> log;
        std::function<void(int attempt)> attempt_started;
        std::function<void(double seconds)> wait;
        CancelToken* cancel = nullptr;
        PlainLoginAnswer* answer = nullptr;
        SessionConnection* failed_login = nullptr;  // with keep_failed_login: receives it
    };
    static SessionConnection connect_with_retry(const ConnectLogin& login,
                                                const ConnectSettings& settings,
                                                const ftp::CertificateCheck& check,
                                                const Hooks& hooks);

    // The texts of the failures.
    static QString login_refused_text(const QString& host, const QString& reply);
    static QString all_attempts_failed_text(const QString& host, const QString& last_error);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// QUIT and the close, under the connection's lock (a tree load or an upload may be using it),
// as connection work. A connection found closed, or one that breaks on QUIT, is closed all the
// same: `failed` (may be empty) gets the reason on the UI thread.
void quit_in_background(const SessionConnection& client,
                        std::function<void(const QString&)> failed = {});

}  // namespace larkspan::session
