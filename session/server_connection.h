#pragma once

// The one way the program opens a connection to an FTP server: every place that connects (the
// session tab, the folder dialog, the monitor's reconnect, the tools) goes through it, so the
// security rules and the session-log lines are the same everywhere.
//
// The host's form decides the security (see ftp::Security): "ftps://name[:port]" requires TLS,
// "ftp://name[:port]" is plain FTP, a bare "name[:port]" tries AUTH TLS and goes on in plain
// FTP when the server does not offer it. Once connected, exactly one line tells how:
//   "Connection encrypted (TLSv1.3)"
//   "Warning: <host> does not offer encryption (AUTH TLS); the password and files travel
//    unencrypted"
// (nothing for "ftp://", which asks for plain FTP). No line ever holds the password.

#include "platform/ftp/ftp_security.h"

#include <QString>

#include <chrono>
#include <functional>
#include <optional>

namespace larkspan::ftp {
class Client;
}

namespace larkspan::session {

using ConnectionLog = std::function<void(const QString&)>;

// Sets the certificate check, connects and logs how the connection is secured. Throws what
// Client::connect throws (SecurityError when it cannot be made as secure as the host asks).
void connect_server(ftp::Client& client, const QString& host,
                    std::optional<std::chrono::milliseconds> timeout, ftp::CertificateCheck check,
                    const ConnectionLog& log);

// connect_server, then the login. A failed login leaves the connection open: the caller
// closes it or keeps it.
void open_connection(ftp::Client& client, const QString& host, const QString& user,
                     const QString& password, std::optional<std::chrono::milliseconds> timeout,
                     ftp::CertificateCheck check, const ConnectionLog& log);

// The lines written once connected.
QString encrypted_line(const QString& tls_version);
QString unencrypted_warning(const QString& host);

}  // namespace larkspan::session
