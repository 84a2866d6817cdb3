/*
 * Settles each certificate passed to a check by comparing its fingerprint with the one stored in
 * the settings database, then with an in-memory set, and only then by refusing it or asking the
 * user. check() packs mode, window and log into a callable that a connection can invoke on its own
 * thread, and that callable ends in decide(). The set is the only state a CertificateTrust holds,
 * and its mutex covers single lookups, inserts and clears. The free functions above decide() turn
 * certificate fields and error reasons into the text of the question and the log lines.
 */
#include "session/certificate_trust.h"

#include "platform/ui/console.h"
#include "platform/ui/dialogs.h"
#include "storage/settings_db.h"
#include "storage/sqlite_db.h"

#include <QCoreApplication>
#include <QThread>
#include <QWidget>

namespace larkspan::session {

namespace {

QString host_key(const QString& host) {
    return server_key(host);
}

// Ignores case because hex digits may come in either: "ab:cd" and "AB:CD" are the same
// fingerprint.
bool same_fingerprint(const QString& a, const QString& b) {
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A text the certificate brought, as it may be shown: one line, no reordering characters,
// bounded.
QString shown(const QString& text) {
    // The ellipsis counts towards the limit: a text of 300 passes unchanged, one of 301 becomes
    // its first 299 plus the ellipsis.
    constexpr int kMax = 300;
    QString out = larkspan::visible_text(text);
    if (out.size() > kMax)
        out = out.left(kMax - 1) + QChar(0x2026);
    return out.isEmpty() ? QStringLiteral("(none)") : out;
}

// A SHA-256 fingerprint over two lines of 16 byte pairs, so that it can be read and compared.
QString fingerprint_lines(const QString& fingerprint) {
    const QStringList pairs = fingerprint.split(QLatin1Char(':'));
    // A fingerprint of 32 pairs breaks after the 16th, and the colon between the halves stays at
    // the end of the first line. One with 16 parts or fewer, or without colons, comes back as it
    // is.
    if (pairs.size() <= 16)
        return fingerprint;
    return pairs.mid(0, 16).join(QLatin1Char(':')) + QStringLiteral(":\n") +
           pairs.mid(16).join(QLatin1Char(':'));
}

// One reason the certificate does not verify, in plain words; reasons without words of their
// own are given as OpenSSL words them.
QString plain_reason(const QString& reason, const ftp::CertificateInfo& info) {
    // Case and hyphens are levelled only for the comparison, so "self-signed certificate" and
    // "self signed certificate" both match. The fallback at the end shows the original reason, not
    // this key.
    QString key = reason.toLower();
    key.replace(QLatin1Char('-'), QLatin1Char(' '));
    if (key == QLatin1String("self signed certificate"))
        return QStringLiteral("it is self-signed (no certificate authority vouches for it)");
    if (key == QLatin1String("self signed certificate in certificate chain"))
        return QStringLiteral(
            "it is signed by a self-signed authority this computer does not "
            "trust");
    if (key == QLatin1String("unable to get local issuer certificate") ||
        key == QLatin1String("unable to get issuer certificate") ||
        key == QLatin1String("unable to verify the first certificate"))
        return QStringLiteral("it is signed by an authority this computer does not trust");
    if (key == QLatin1String("hostname mismatch"))
        return QStringLiteral("it is issued for another name than %1").arg(shown(info.host));
    if (key == QLatin1String("ip address mismatch"))
        return QStringLiteral("it is issued for another address than %1").arg(shown(info.host));
    if (key == QLatin1String("certificate has expired"))
        return QStringLiteral("it has expired (valid until %1)").arg(shown(info.valid_until));
    if (key == QLatin1String("certificate is not yet valid"))
        return QStringLiteral("it is not valid yet (valid from %1)").arg(shown(info.valid_from));
    return shown(reason);
}

// The result is never empty: the single reason stands in for an empty list, and a fixed sentence
// for neither. question_text() relies on this when it picks its heading by the count.
QStringList plain_reasons(const ftp::CertificateInfo& info) {
    QStringList out;
    const QStringList reasons =
        info.reasons.isEmpty() && !info.reason.isEmpty() ? QStringList{info.reason} : info.reasons;
    for (const QString& reason : reasons)
        out.append(plain_reason(reason, info));
    if (out.isEmpty())
        out.append(QStringLiteral("no reason was given"));
    return out;
}

// The codes are filled into the suffix alone, so a percent sign in the database's message is not
// taken for a placeholder.
QString db_error_text(const storage::DbError& e) {
    return QString::fromUtf8(e.what()) +
           QStringLiteral(" (database code %1, extended code %2)")
               .arg(e.code())
               .arg(e.extended_code());
}

}  // namespace

// Stored entries and the in-memory set both go through this form, for writing as for looking up.
// Changing it would leave fingerprints already stored under the old form unfound.
QString server_key(const QString& host) {
    return host.toLower();
}

int ask_user(const QPointer<QWidget>& parent, const QString& title, const QString& text,
             const QStringList& buttons, int cancel) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app)
        return cancel;
    // The window is read when this runs, on the GUI thread, so one destroyed while the call was
    // queued is passed as null.
    const auto put = [&] {
        return ui::dialogs().choose(parent.data(), title, text, buttons, cancel);
    };
    // A blocking queued call to the caller's own thread would deadlock, so the GUI thread asks
    // directly.
    if (QThread::currentThread() == app->thread())
        return put();
    int answer = cancel;
    // Blocking keeps the locals captured by reference alive until the answer is written. The GUI
    // thread must not be waiting for this thread meanwhile, or neither goes on.
    QMetaObject::invokeMethod(
        app, [&] { answer = put(); }, Qt::BlockingQueuedConnection);
    return answer;
}

std::optional<QString> CertificateTrust::stored_fingerprint(const QString& host, quint16 port) {
    try {
        return storage::trusted_fingerprint(host_key(host), port);
    } catch (const storage::DbError&) {
        // A failed read looks the same as no entry here; decide() reads the storage itself so that
        // it can log the failure.
        return std::nullopt;
    }
}

CertificateTrust& CertificateTrust::program() {
    static CertificateTrust trust;
    return trust;
}

// The set compares exactly, so host and fingerprint are brought to one case first.
CertificateTrust::Key CertificateTrust::key_of(const ftp::CertificateInfo& info) {
    return {host_key(info.host), info.port, info.fingerprint.toUpper()};
}

// Takes the mutex itself, which is not recursive: do not call it with the mutex held.
bool CertificateTrust::trusted_once(const ftp::CertificateInfo& info) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return once_.count(key_of(info)) > 0;
}

void CertificateTrust::forget_once() {
    std::lock_guard<std::mutex> lock(mutex_);
    once_.clear();
}

ftp::CertificateCheck CertificateTrust::check(Mode mode, QWidget* parent, Log log) {
    // The check keeps a plain pointer to this object, which must outlive every connection using
    // it.
    return Check{this, mode, QPointer<QWidget>(parent), std::move(log)};
}

bool CertificateTrust::decide(const ftp::CertificateInfo& info, Mode mode,
                              const QPointer<QWidget>& parent, const Log& log) {
    const auto say = [&log](const QString& line) {
        if (log)
            log(line);
    };
    if (info.fingerprint.isEmpty()) {
        // Nothing identifies such a server: it can be neither remembered nor compared.
        say(QStringLiteral("Refused the connection to %1: %2, and no certificate to check")
                .arg(server_text(info), shown(info.reason)));
        return false;
    }
    std::optional<QString> stored;
    try {
        stored = storage::trusted_fingerprint(host_key(info.host), info.port);
    } catch (const storage::DbError& e) {
        // The check goes on as if nothing were stored: trust given once still counts, and the
        // question is worded as for an unknown server.
        say(QStringLiteral("The trusted certificates could not be read: ") + db_error_text(e));
    }
    if (stored && same_fingerprint(*stored, info.fingerprint))
        return true;
    if (trusted_once(info))
        return true;
    // A stored fingerprint that matched has already returned, so one still present here differs
    // from the certificate's.
    const bool changed = stored.has_value();

    // Comes after both lookups, so a background reconnect still succeeds with a certificate
    // trusted earlier.
    if (mode == Mode::NeverAsk) {
        say(refusal_line(info, changed));
        return false;
    }

    const int answer =
        ask_user(parent, question_title(changed), question_text(info, stored), answers(), Cancel);
    if (answer == TrustAlways) {
        {
            // Remembered in memory before the database is written, so a failed write still leaves
            // the trust in force for this run. The inner block releases the mutex before the write
            // and the log call.
            std::lock_guard<std::mutex> lock(mutex_);
            once_.insert(key_of(info));
        }
        try {
            storage::store_trusted_fingerprint(host_key(info.host), info.port,
                                               info.fingerprint.toUpper());
            say(QStringLiteral("Certificate of %1 trusted always (SHA-256 %2)")
                    .arg(server_text(info), info.fingerprint));
        } catch (const storage::DbError& e) {
            say(QStringLiteral("The trust in the certificate of %1 could not be stored, it holds "
                               "until the program ends: %2")
                    .arg(server_text(info), db_error_text(e)));
        }
        return true;
    }
    if (answer == TrustOnce) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            once_.insert(key_of(info));
        }
        say(QStringLiteral("Certificate of %1 trusted until the program ends (SHA-256 %2)")
                .arg(server_text(info), info.fingerprint));
        return true;
    }
    say(QStringLiteral("Certificate of %1 refused").arg(server_text(info)));
    return false;
}

// The colon test finds IPv6 addresses: "::1" with port 21 gives "[::1]:21", while a host name
// stays without brackets.
QString CertificateTrust::server_text(const ftp::CertificateInfo& info) {
    const QString host = info.host.contains(QLatin1Char(':'))
                             ? QLatin1Char('[') + info.host + QLatin1Char(']')
                             : info.host;
    return shown(host) + QLatin1Char(':') + QString::number(info.port);
}

QString CertificateTrust::question_title(bool changed) {
    return changed ? QStringLiteral("Server Certificate Changed")
                   : QStringLiteral("Untrusted Server Certificate");
}

// The order must match the values of Answer, since decide() compares the chosen index with them.
QStringList CertificateTrust::answers() {
    return {QStringLiteral("Trust Always"), QStringLiteral("Trust Once"), QStringLiteral("Cancel")};
}

QString CertificateTrust::question_text(const ftp::CertificateInfo& info,
                                        const std::optional<QString>& previous) {
    QString text;
    if (previous) {
        text += QStringLiteral(
                    "WARNING: the certificate of %1 has changed since it was trusted.\n"
                    "A server may get a new certificate, but an attacker between you and the "
                    "server would also show a different one: trust it only if you know why it "
                    "changed.\n\nThe new certificate could not be verified.\n")
                    .arg(server_text(info));
    } else {
        text +=
            QStringLiteral("The certificate of %1 could not be verified.\n").arg(server_text(info));
    }
    const QStringList reasons = plain_reasons(info);
    text += reasons.size() == 1 ? QStringLiteral("Reason: ") : QStringLiteral("Reasons:\n");
    for (const QString& reason : reasons)
        text += (reasons.size() == 1 ? QString() : QStringLiteral("- ")) + reason +
                QStringLiteral(".\n");
    text += QLatin1Char('\n');
    // All four fields are filled in by one call, so a subject that contains "%2" is shown
    // literally and does not take in the issuer.
    text += QStringLiteral("Subject: %1\nIssuer: %2\nValid from: %3\nValid until: %4\n\n")
                .arg(shown(info.subject), shown(info.issuer), shown(info.valid_from),
                     shown(info.valid_until));
    text +=
        QStringLiteral("Fingerprint (SHA-256):\n%1\n\n").arg(fingerprint_lines(info.fingerprint));
    if (previous) {
        text += QStringLiteral("Fingerprint trusted before (SHA-256):\n%1\n\n")
                    .arg(fingerprint_lines(*previous));
    }
    text += QStringLiteral(
        "Compare the fingerprint with the one the server's administrator gives you. "
        "Trust Always remembers this certificate for this server; Trust Once accepts it until "
        "the program ends; Cancel does not connect.");
    return text;
}

QString CertificateTrust::refusal_line(const ftp::CertificateInfo& info, bool changed) {
    return QStringLiteral(
               "Refused the certificate of %1 (%2; SHA-256 %3): %4, and a background "
               "reconnect does not ask; connect from the tab to review it")
        .arg(server_text(info), shown(info.reason), info.fingerprint,
             changed ? QStringLiteral("it has changed since it was trusted")
                     : QStringLiteral("it is not trusted"));
}

}  // namespace larkspan::session
