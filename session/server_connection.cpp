/*
 * Opens a connection to a server and settles whether a password may travel over it unencrypted.
 * connect_server connects first, then either remembers that the server used TLS or, after a
 * fallback to plain FTP, lets PlainLoginConsent::decide permit the login by returning or refuse it
 * by throwing. open_connection logs in only after that, so a refusal comes before the password is
 * sent. Failures to read or store what is known of a server are logged and do not end the
 * connection by themselves.
 */
#include "session/server_connection.h"

#include "platform/ftp/ftp_client.h"
#include "session/certificate_trust.h"
#include "storage/settings_db.h"
#include "storage/sqlite_db.h"

#include <QWidget>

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

namespace {

// A host with a colon is an IPv6 address and needs brackets to set the port apart: "::1" and 21
// give "[::1]:21".
QString server_text(const QString& host, quint16 port) {
    const QString shown =
        host.contains(QLatin1Char(':')) ? QLatin1Char('[') + host + QLatin1Char(']') : host;
    return shown + QLatin1Char(':') + QString::number(port);
}

// The log is optional, and calling an empty std::function would throw.
void say(const ConnectionLog& log, const QString& line) {
    if (log)
        log(line);
}

}  // namespace

QString PlainLoginConsent::question_title() {
    return QStringLiteral("Send the password unencrypted?");
}

// The last paragraph promises what each answer does, so it has to change together with answers()
// and the branches in decide.
QString PlainLoginConsent::question_text(const QString& server) {
    return QStringLiteral(
               "%1 does not offer encryption (AUTH TLS).\n\n"
               "If you go on, your user name, your password and your files travel unencrypted: "
               "anyone on the network path can read them. An attacker between you and the server "
               "could also have removed the server's offer of encryption.\n\n"
               "Always for this server sends logins to it unencrypted from now on, also when a "
               "folder monitor reconnects; Once sends this login only; Cancel does not connect.")
        .arg(server);
}

// decide compares the number from ask_user with AlwaysForServer, Once and Cancel, so the order
// here has to agree with those values.
QStringList PlainLoginConsent::answers() {
    return {QStringLiteral("Always for this server"), QStringLiteral("Once"),
            QStringLiteral("Cancel")};
}

// Both values go into one arg call, which fills the places in a single pass: a "%2" inside the
// server's name is not replaced by the refusal.
QString PlainLoginConsent::attack_error(const QString& server, const QString& refusal) {
    return QStringLiteral(
               "Encryption was expected from %1, which has used it before, but it was refused "
               "(AUTH TLS: %2); this may be an attack, so the password was not sent")
        .arg(server, refusal);
}

void PlainLoginConsent::decide(const QString& host, quint16 port, const QString& refusal, bool ask,
                               const QPointer<QWidget>& parent, const ConnectionLog& log,
                               PlainLoginAnswer* earlier) {
    const QString key = server_key(host);
    const QString server = server_text(host, port);
    storage::ServerEncryptionMemory memory;
    try {
        memory = storage::server_encryption(key, port);
    } catch (const storage::DbError& e) {
        say(log, QStringLiteral("What is known of the encryption of %1 could not be read: %2")
                     .arg(server, QString::fromUtf8(e.what())));
    }
    // Comes before any permission is looked at: a server that has used TLS, or whose certificate
    // is stored, is refused even if plain logins to it were allowed earlier.
    if (memory.spoke_tls || CertificateTrust::stored_fingerprint(host, port))
        throw ftp::SecurityError(attack_error(server, refusal).toStdString());
    // `earlier` may be null. When given, it carries a former yes into this call, so the same
    // question is not put twice.
    if (memory.plain_allowed || (earlier && earlier->allowed()))
        return;
    if (!ask) {
        throw ftp::SecurityError(
            QStringLiteral("%1 does not offer encryption (AUTH TLS: %2), and its logins were not "
                           "allowed unencrypted, which is not asked without a window: answer "
                           "\"Always for this server\" when connecting from the session tab, or "
                           "write the host as ftp:// to allow them")
                .arg(server, refusal)
                .toStdString());
    }
    const int answer = ask_user(parent, question_title(), question_text(server), answers(), Cancel);
    // Both kinds of yes are noted before anything is stored, so the answer holds for later calls
    // with the same object even if the database write fails.
    if ((answer == AlwaysForServer || answer == Once) && earlier)
        earlier->allow();
    // A failed write does not take back the user's consent: this login goes on, and only the
    // lasting permission is missing.
    if (answer == AlwaysForServer) {
        try {
            storage::allow_plain_login(key, port);
        } catch (const storage::DbError& e) {
            say(log,
                QStringLiteral("The choice to log in to %1 unencrypted could not be stored: %2")
                    .arg(server, QString::fromUtf8(e.what())));
        }
        return;
    }
    if (answer == Once)
        return;
    // Every answer other than the two kinds of yes ends here.
    throw ftp::SecurityError(QStringLiteral("Connection to %1 cancelled: it does not offer "
                                            "encryption, and the password was not sent")
                                 .arg(server)
                                 .toStdString());
}

void connect_server(ftp::Client& client, const QString& host,
                    std::optional<std::chrono::milliseconds> timeout, ftp::CertificateCheck check,
                    const ConnectionLog& log, PlainLoginAnswer* answer) {
    // The check of a connection tells whether the user can be asked, and in which window.
    bool ask = false;
    QPointer<QWidget> parent;
    // Must be read before the check is moved into the client. A check of another type, or an empty
    // one, gives a null pointer, and then nobody is asked.
    if (const auto* trust = check.target<CertificateTrust::Check>()) {
        ask = trust->mode == CertificateTrust::Mode::Ask;
        parent = trust->parent;
    }
    client.set_certificate_check(std::move(check));
    client.connect(host, timeout);
    const ftp::ServerAddress address = ftp::parse_server_address(host);
    if (client.encrypted()) {
        // This record is what makes decide treat a later refusal of encryption by the same host
        // and port as a possible attack.
        try {
            storage::remember_spoke_tls(server_key(address.host), address.port);
        } catch (const storage::DbError& e) {
            say(log,
                QStringLiteral("That %1 uses encryption could not be stored: %2")
                    .arg(server_text(address.host, address.port), QString::fromUtf8(e.what())));
        }
        // Said once the server has answered over TLS, not when the handshake ends: a server
        // that wants a client certificate only refuses the connection after it.
        client.on_first_encrypted_reply(
            [log, line = encrypted_line(client.tls_version())] { say(log, line); });
    } else if (client.unencrypted_fallback()) {
        // The last response is still the server's refusal of encryption here, as no further
        // command has been sent; decide quotes it in its errors.
        try {
            PlainLoginConsent::decide(address.host, address.port, client.last_response(), ask,
                                      parent, log, answer);
        } catch (...) {
            // The connection is already open at this point, so it is closed before the refusal
            // reaches the caller.
            client.close();
            throw;
        }
        say(log, unencrypted_warning(host));
    }
}

// An exception from connect_server skips the login, so a refused certificate or a declined
// question leaves the password unsent.
void open_connection(ftp::Client& client, const QString& host, const QString& user,
                     const QString& password, std::optional<std::chrono::milliseconds> timeout,
                     ftp::CertificateCheck check, const ConnectionLog& log) {
    connect_server(client, host, timeout, std::move(check), log);
    client.login(user, password);
}

}  // namespace larkspan::session
