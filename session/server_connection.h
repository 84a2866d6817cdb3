#pragma once

// The one way the program opens a connection to an FTP server: every place that connects (the
// session tab, the folder dialog, the monitor's reconnect, the tools) goes through it, so the
// security rules and the session-log lines are the same everywhere.
//
// The host's form decides the security (see ftp::Security): "ftps://name[:port]" requires TLS,
// "ftp://name[:port]" is plain FTP, a bare "name[:port]" tries AUTH TLS and goes on in plain
// FTP when the server does not offer it, but never a server that has shown it can encrypt
// (see PlainLoginConsent). Once connected, exactly one line tells how:
//   "Connection encrypted (TLSv1.3)"   (when the server first answers over TLS)
//   "Warning: <host> does not offer encryption (AUTH TLS); the password and files travel
//    unencrypted"
// (nothing for "ftp://", which asks for plain FTP). No line ever holds the password. Every
// host and port that spoke TLS is remembered in the settings database.

#include "platform/ftp/ftp_security.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>

class QWidget;

namespace larkspan::ftp {
class Client;
}

namespace larkspan::session {

using ConnectionLog = std::function<void(const QString&)>;

// What the user answered to "Send the password unencrypted?" during one connect the user
// started: its further attempts go on in the clear without asking again. Any thread.
class PlainLoginAnswer {
  public:
    void allow() { allowed_.store(true); }
    bool allowed() const { return allowed_.load(); }

  private:
    std::atomic<bool> allowed_{false};
};

// Sets the certificate check, connects and logs how the connection is secured. Throws what
// Client::connect throws (SecurityError when it cannot be made as secure as the host asks).
// `answer` (may be null) holds the clear-text answer across the attempts of one connect.
void connect_server(ftp::Client& client, const QString& host,
                    std::optional<std::chrono::milliseconds> timeout, ftp::CertificateCheck check,
                    const ConnectionLog& log, PlainLoginAnswer* answer = nullptr);

// connect_server, then the login. A failed login leaves the connection open: the caller
// closes it or keeps it.
void open_connection(ftp::Client& client, const QString& host, const QString& user,
                     const QString& password, std::optional<std::chrono::milliseconds> timeout,
                     ftp::CertificateCheck check, const ConnectionLog& log);

// Whether a login to a bare host whose server refused AUTH TLS may go on in the clear, decided
// before the user name and password are sent:
//   - a host and port with a certificate trusted always, or that has spoken TLS to this
//     program before, never: encryption was expected, the refusal may be an attack
//     (SecurityError);
//   - one the user allowed "Always for this server": yes, without a question;
//   - otherwise a connection the user started asks "Send the password unencrypted?" (Always
//     for this server, Once, Cancel), and a background reconnect refuses without asking.
// "ftp://" never comes here (plain FTP was asked for), nor "ftps://" (TLS or nothing).
class PlainLoginConsent {
  public:
    enum Answer { AlwaysForServer = 0, Once = 1, Cancel = 2 };

    // Throws SecurityError when the login must not go on in the clear. `ask` false: a
    // background reconnect. `refusal` is the server's answer to AUTH TLS.
    // `answer` (may be null): an "Once" or "Always" given earlier in the same connect holds.
    static void decide(const QString& host, quint16 port, const QString& refusal, bool ask,
                       const QPointer<QWidget>& parent, const ConnectionLog& log,
                       PlainLoginAnswer* answer = nullptr);

    static QString question_title();
    static QString question_text(const QString& server);
    static QStringList answers();
    static QString attack_error(const QString& server, const QString& refusal);
};

// The lines written once connected.
QString encrypted_line(const QString& tls_version);
QString unencrypted_warning(const QString& host);

}  // namespace larkspan::session
