#pragma once

// Which server certificates the program accepts when they do not verify against the system's
// trust store and the host name (self-signed, expired, issued for another name, ...).
//
// A certificate is accepted without a question when
//   - its SHA-256 fingerprint is stored for the host and port ("Trust Always", kept in the
//     settings database, table trusted_certificates), or
//   - the user trusted it "once" in this program run. "Once" lasts until the program ends: the
//     tree load, later connects and reconnects of any tab, and the folder monitors of this run
//     do not ask again about the same host, port and fingerprint. A different certificate of
//     the same server is asked about anew.
// Otherwise an interactive check asks the user (through the dialog seam, always on the GUI
// thread; the connecting thread waits for the answer): Trust Always, Trust Once or Cancel. When
// another fingerprint is stored for the server, the question says that the certificate has
// changed since it was trusted. A check that must not ask (a background reconnect) refuses
// and logs a line naming the server, the reason and the fingerprint.

#include "platform/ftp/ftp_security.h"

#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

class QWidget;

namespace larkspan::session {

// Puts a question to the user through the dialog seam on the GUI thread (directly when called
// there; another thread waits for the answer): the index of the button chosen, or `cancel`
// when there is no GUI or the window is gone.
int ask_user(const QPointer<QWidget>& parent, const QString& title, const QString& text,
             const QStringList& buttons, int cancel);

// The host as the key of what is remembered about a server: host names compared without case.
QString server_key(const QString& host);

class CertificateTrust {
  public:
    using Log = std::function<void(const QString&)>;

    enum class Mode {
        Ask,       // a connection the user started: the user decides
        NeverAsk,  // a background reconnect: nothing is asked, an untrusted certificate fails
    };

    // The buttons of the question, left to right.
    enum Answer { TrustAlways = 0, TrustOnce = 1, Cancel = 2 };

    // The trust of this program run, shared by every connection of the program.
    static CertificateTrust& program();

    // What check() hands to a connection: the routine that connects (connect_server) reads its
    // mode and window to ask about a login in the clear the same way.
    struct Check {
        CertificateTrust* trust = nullptr;
        Mode mode = Mode::NeverAsk;
        QPointer<QWidget> parent;
        Log log;
        bool operator()(const ftp::CertificateInfo& info) const {
            return trust->decide(info, mode, parent, log);
        }
    };

    // The check to hand to one connection's client. `parent` (may be null) is the window the
    // question belongs to; `log` gets the lines about the decision (it may be called on the
    // connecting thread). Create it on the GUI thread; call it on any thread.
    ftp::CertificateCheck check(Mode mode, QWidget* parent, Log log);

    // What such a check answers for one certificate: true accepts it for this connection.
    // Never holds a lock while the user is asked.
    bool decide(const ftp::CertificateInfo& info, Mode mode, const QPointer<QWidget>& parent,
                const Log& log);

    bool trusted_once(const ftp::CertificateInfo& info) const;
    // Forgets every "once" trust, as a new program run starts without them.
    void forget_once();

    // Texts of the question and of the refusal in the background. `previous` is the fingerprint
    // stored for the server when it differs from the certificate's.
    static QString question_title(bool changed);
    static QString question_text(const ftp::CertificateInfo& info,
                                 const std::optional<QString>& previous);
    static QStringList answers();
    static QString refusal_line(const ftp::CertificateInfo& info, bool changed);
    // "host:port", with an IPv6 address in brackets.
    static QString server_text(const ftp::CertificateInfo& info);

    // The fingerprint stored ("Trust Always") for a host and port, if any; nothing when the
    // settings cannot be read.
    static std::optional<QString> stored_fingerprint(const QString& host, quint16 port);

  private:
    using Key = std::tuple<QString, quint16, QString>;
    static Key key_of(const ftp::CertificateInfo& info);

    mutable std::mutex mutex_;
    std::set<Key> once_;
};

}  // namespace larkspan::session
