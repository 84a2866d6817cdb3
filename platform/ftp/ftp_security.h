#pragma once

// What the client needs to know about securing a connection: the form of the server's address
// and the certificate of a server that does not verify.

#include <QString>
#include <QStringList>

#include <functional>

namespace larkspan::ftp {

// How a connection is secured, from the form of the host the user wrote.
enum class Security {
    Auto,      // "name[:port]": AUTH TLS first; plain FTP when the server does not offer it
    Required,  // "ftps://name[:port]": TLS or no connection
    Plain,     // "ftp://name[:port]": plain FTP, no AUTH TLS
};

// The certificate of a server that did not verify against the system's trust store and the
// host name.
struct CertificateInfo {
    QString host;  // the host as connected to (name or address, without the port)
    quint16 port = 0;
    QString fingerprint;  // SHA-256 of the DER certificate, upper-case hex pairs joined by ":"
    QString reason;       // why it did not verify ("self-signed certificate", ...): every
                          // reason of `reasons`, joined by "; "
    QStringList reasons;  // each reason it did not verify, as OpenSSL words it, in the order
                          // found ("self-signed certificate", "hostname mismatch", ...)
    QString subject;      // one-line forms, for the user
    QString issuer;
    QString valid_from;
    QString valid_until;
};

// Decides about a certificate that did not verify: true goes on with this connection. Called
// on the thread that connects, during connect(). Without a check such a certificate is refused.
using CertificateCheck = std::function<bool(const CertificateInfo&)>;

}  // namespace larkspan::ftp
