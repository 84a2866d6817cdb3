#include "session/server_connection.h"

#include "platform/ftp/ftp_client.h"

namespace larkspan::session {

QString encrypted_line(const QString& tls_version) {
    return tls_version.isEmpty()
               ? QStringLiteral("Connection encrypted")
               : QStringLiteral("Connection encrypted (") + tls_version + QLatin1Char(')');
}

QString unencrypted_warning(const QString& host) {
    return QStringLiteral("Warning: ") + host +
           QStringLiteral(
               " does not offer encryption (AUTH TLS); the password and files travel "
               "unencrypted");
}

void connect_server(ftp::Client& client, const QString& host,
                    std::optional<std::chrono::milliseconds> timeout, ftp::CertificateCheck check,
                    const ConnectionLog& log) {
    client.set_certificate_check(std::move(check));
    client.connect(host, timeout);
    if (!log)
        return;
    if (client.encrypted())
        log(encrypted_line(client.tls_version()));
    else if (client.unencrypted_fallback())
        log(unencrypted_warning(host));
}

void open_connection(ftp::Client& client, const QString& host, const QString& user,
                     const QString& password, std::optional<std::chrono::milliseconds> timeout,
                     ftp::CertificateCheck check, const ConnectionLog& log) {
    connect_server(client, host, timeout, std::move(check), log);
    client.login(user, password);
}

}  // namespace larkspan::session
