#include "platform/ftp/tls_stream.h"

#include "platform/ftp/ftp_errors.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace larkspan::ftp {

namespace {

int slot_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int verify_errors_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Notes each reason the certificate does not verify and lets the verification go on, so that
// one that is self-signed, issued for another name and expired is shown with all three. The
// decision is taken after the handshake (see verified()), never here.
int note_verify_error(int preverify_ok, X509_STORE_CTX* store) {
    if (preverify_ok == 1) {
        return 1;
    }
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* errors = ssl != nullptr
                       ? static_cast<std::vector<int>*>(SSL_get_ex_data(ssl, verify_errors_index()))
                       : nullptr;
    const int error = X509_STORE_CTX_get_error(store);
    if (errors != nullptr && std::find(errors->begin(), errors->end(), error) == errors->end()) {
        errors->push_back(error);
    }
    return 1;
}

// Every session the server gives, on the control connection or on a data connection, replaces
// the one the next data connection resumes: servers may take a TLS 1.3 ticket only once, and
// send a new one on each connection that used one.
int on_new_session(SSL* ssl, SSL_SESSION* session) {
    auto* slot = static_cast<TlsStream::SessionSlot*>(SSL_get_ex_data(ssl, slot_index()));
    if (slot == nullptr) {
        return 0;
    }
    slot->replace(session);
    return 1;  // the reference is kept
}

// Socket I/O for OpenSSL with MSG_NOSIGNAL: a server that goes away never raises SIGPIPE.
int bio_write(BIO* bio, const char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::send(static_cast<int>(BIO_get_fd(bio, nullptr)), data,
                             static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_write(bio);
    }
    return static_cast<int>(n);
}

int bio_read(BIO* bio, char* data, int size) {
    BIO_clear_retry_flags(bio);
    const ssize_t n = ::recv(static_cast<int>(BIO_get_fd(bio, nullptr)), data,
                             static_cast<std::size_t>(size), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(n);
}

BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "larkspan socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_puts(m, BIO_meth_get_puts(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return m;
    }();
    return method;
}

SSL_CTX* client_context() {
    static SSL_CTX* context = [] {
        SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
        if (ctx == nullptr) {
            return ctx;
        }
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // The system's trust store (SSL_CERT_FILE / SSL_CERT_DIR may point elsewhere). The
        // result of the verification is read after the handshake, so that a certificate that
        // does not verify can be shown to the user instead of failing the handshake.
        SSL_CTX_set_default_verify_paths(ctx);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_session_cache_mode(ctx,
                                       SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, on_new_session);
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // A server that closes a data connection without close_notify ends the data; the
        // transfer's final reply, on the protected control connection, says whether it is whole.
        SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
        // No TLS 1.2 renegotiation: FTP servers have no need of it, and a renegotiated
        // connection would present a certificate nobody checked.
        SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
        return ctx;
    }();
    return context;
}

std::string openssl_errors() {
    std::string text;
    while (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) {
            text += "; ";
        }
        text += buffer;
    }
    return text;
}

QString one_line_name(const X509_NAME* name) {
    if (name == nullptr) {
        return QString();
    }
    BIO* out = BIO_new(BIO_s_mem());
    X509_NAME_print_ex(out, name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    QString text = QString::fromUtf8(data, static_cast<int>(size));
    BIO_free(out);
    return text;
}

QString time_text(const ASN1_TIME* time) {
    if (time == nullptr) {
        return QString();
    }
    BIO* out = BIO_new(BIO_s_mem());
    ASN1_TIME_print(out, time);
    char* data = nullptr;
    const long size = BIO_get_mem_data(out, &data);
    QString text = QString::fromLatin1(data, static_cast<int>(size));
    BIO_free(out);
    return text;
}

QString fingerprint_of(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha256(), digest, &length) != 1) {
        return QString();
    }
    QString text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0) {
            text += QLatin1Char(':');
        }
        text += QStringLiteral("%1").arg(digest[i], 2, 16, QLatin1Char('0')).toUpper();
    }
    return text;
}

}  // namespace

TlsStream::SessionSlot::~SessionSlot() {
    replace(nullptr);
}

void TlsStream::SessionSlot::replace(SSL_SESSION* session) {
    if (session_ != nullptr) {
        SSL_SESSION_free(session_);
    }
    session_ = session;
}

TlsStream::TlsStream(int fd, const QString& host, const TlsStream* resume)
    : host_(host),
      slot_(resume != nullptr ? resume->slot_ : std::make_shared<SessionSlot>()),
      data_(resume != nullptr) {
    SSL_CTX* ctx = client_context();
    ssl_ = ctx ? SSL_new(ctx) : nullptr;
    BIO* bio = ssl_ ? BIO_new(socket_method()) : nullptr;
    if (bio == nullptr) {
        if (ssl_ != nullptr) {
            SSL_free(ssl_);
            ssl_ = nullptr;
        }
        throw NetworkError("Could not start TLS: " + openssl_errors());
    }
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    SSL_set_bio(ssl_, bio, bio);
    // The control connection reads a record's header and body in one receive instead of two
    // (what is read ahead counts as pending: see has_pending()).
    if (!data_) {
        SSL_set_read_ahead(ssl_, 1);
    }
    // The certificate must name the host: an address is checked as an address, a name as a
    // DNS name (and sent as the server name).
    const QString bare = host.section(QLatin1Char('%'), 0, 0);
    const QByteArray literal = bare.toLatin1();
    in6_addr v6{};
    in_addr v4{};
    if (inet_pton(AF_INET, literal.constData(), &v4) == 1 ||
        inet_pton(AF_INET6, literal.constData(), &v6) == 1) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), bare.toLatin1().constData());
    } else {
        QByteArray name = QUrl::toAce(host);  // certificates name hosts in their ASCII form
        if (name.isEmpty()) {
            name = host.toLatin1();
        }
        SSL_set1_host(ssl_, name.constData());
        SSL_set_tlsext_host_name(ssl_, name.constData());
    }
    SSL_set_ex_data(ssl_, slot_index(), slot_.get());
    SSL_set_ex_data(ssl_, verify_errors_index(), &verify_errors_);
    SSL_set_verify(ssl_, SSL_VERIFY_NONE, note_verify_error);
    if (resume != nullptr) {
        offer_session(slot_->session() != nullptr ? slot_->session()
                                                  : SSL_get_session(resume->ssl_));
    }
}

// A data connection offers a copy of the session to resume, never the object itself: once a
// handshake has resumed a TLS 1.3 session, OpenSSL marks that object as used and never offers
// it again, while a server that sends no new tickets on data connections (proftpd) takes the
// control connection's session on every one of them. A server that takes each ticket only
// once (vsftpd, pyftpdlib) sends a new one on each data connection, which then replaces it.
void TlsStream::offer_session(SSL_SESSION* session) {
    if (session == nullptr) {
        return;
    }
    SSL_SESSION* copy = SSL_SESSION_dup(session);
    if (copy == nullptr) {
        return;  // a new session: a server that requires resumption refuses the transfer
    }
    SSL_set_session(ssl_, copy);
    SSL_SESSION_free(copy);
}

TlsStream::~TlsStream() {
    if (ssl_ != nullptr) {
        SSL_free(ssl_);
    }
}

bool TlsStream::handshake_step() {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl_);
    if (rc == 1) {
        want_ = Want::Nothing;
        return true;
    }
    const int err = SSL_get_error(ssl_, rc);
    if (err == SSL_ERROR_WANT_READ) {
        want_ = Want::Read;
        return false;
    }
    if (err == SSL_ERROR_WANT_WRITE) {
        want_ = Want::Write;
        return false;
    }
    const int saved = errno;
    std::string why = openssl_errors();
    if (why.empty()) {
        why = saved != 0 ? std::strerror(saved) : "the server closed the connection";
    }
    throw NetworkError("The TLS handshake with the server failed: " + why);
}

bool TlsStream::verified() const {
    return SSL_get0_peer_certificate(ssl_) != nullptr && SSL_get_verify_result(ssl_) == X509_V_OK;
}

CertificateInfo TlsStream::certificate(quint16 port) const {
    CertificateInfo info;
    info.host = host_;
    info.port = port;
    X509* cert = SSL_get0_peer_certificate(ssl_);
    if (cert == nullptr) {
        info.reason = QStringLiteral("the server sent no certificate");
        return info;
    }
    std::vector<int> errors = verify_errors_;
    const long result = SSL_get_verify_result(ssl_);
    if (result != X509_V_OK &&
        std::find(errors.begin(), errors.end(), static_cast<int>(result)) == errors.end()) {
        errors.push_back(static_cast<int>(result));
    }
    for (const int error : errors) {
        info.reasons.append(QString::fromLatin1(X509_verify_cert_error_string(error)));
    }
    info.reason = info.reasons.join(QStringLiteral("; "));
    info.fingerprint = fingerprint_of(cert);
    info.subject = one_line_name(X509_get_subject_name(cert));
    info.issuer = one_line_name(X509_get_issuer_name(cert));
    info.valid_from = time_text(X509_get0_notBefore(cert));
    info.valid_until = time_text(X509_get0_notAfter(cert));
    return info;
}

QString TlsStream::fingerprint() const {
    return fingerprint_of(SSL_get0_peer_certificate(ssl_));
}

bool TlsStream::session_reused() const {
    return SSL_session_reused(ssl_) == 1;
}

QString TlsStream::version() const {
    return QString::fromLatin1(SSL_get_version(ssl_));
}

ssize_t TlsStream::read(char* buffer, std::size_t size) {
    ERR_clear_error();
    errno = 0;
    std::size_t got = 0;
    const int rc = SSL_read_ex(ssl_, buffer, size, &got);
    return rc == 1 ? moved(got) : failed(rc, false);
}

ssize_t TlsStream::write(const char* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    ERR_clear_error();
    errno = 0;
    std::size_t done = 0;
    const int rc = SSL_write_ex(ssl_, data, size, &done);
    return rc == 1 ? moved(done) : failed(rc, true);
}

ssize_t TlsStream::moved(std::size_t bytes) {
    want_ = Want::Nothing;
    return static_cast<ssize_t>(bytes);
}

// What a read or write that did not move bytes means, in the terms of recv() and send(): -1
// with EAGAIN when it must wait, 0 when a read met the end, -1 with errno for a lost
// connection. Anything else breaks the TLS stream.
ssize_t TlsStream::failed(int rc, bool writing) {
    const int saved = errno;
    want_ = Want::Nothing;
    switch (SSL_get_error(ssl_, rc)) {
        case SSL_ERROR_WANT_READ:
            want_ = Want::Read;
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_WANT_WRITE:
            want_ = Want::Write;
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            if (writing) {
                errno = EPIPE;
                return -1;
            }
            return 0;
        case SSL_ERROR_SYSCALL:
            if (saved == 0) {
                if (!writing) {
                    return 0;
                }
                errno = EPIPE;
                return -1;
            }
            errno = saved;
            return -1;
        default: {
            const std::string why = openssl_errors();
            throw NetworkError("TLS error on the connection to the server: " +
                               (why.empty() ? std::string("unknown") : why));
        }
    }
}

bool TlsStream::has_pending() const {
    return SSL_has_pending(ssl_) == 1;
}

bool TlsStream::shutdown() {
    ERR_clear_error();
    const int rc = SSL_shutdown(ssl_);
    if (rc >= 0) {
        want_ = Want::Nothing;
        return true;
    }
    const int err = SSL_get_error(ssl_, rc);
    ERR_clear_error();
    if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
        want_ = err == SSL_ERROR_WANT_WRITE ? Want::Write : Want::Read;
        return false;
    }
    want_ = Want::Nothing;
    return true;  // nothing more can be sent
}

short TlsStream::events(short fallback) const {
    switch (want_) {
        case Want::Read:
            return POLLIN;
        case Want::Write:
            return POLLOUT;
        case Want::Nothing:
            break;
    }
    return fallback;
}

}  // namespace larkspan::ftp
