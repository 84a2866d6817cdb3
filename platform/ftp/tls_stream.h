#pragma once

// TLS over one non-blocking socket of the FTP client (OpenSSL). The stream never waits: reads
// and writes that cannot go on say which readiness of the socket they need, and the client
// waits for it in its own poll loops (which also watch the control connection and the
// time-outs).

#include "platform/ftp/ftp_security.h"

#include <QString>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

struct ssl_st;
struct ssl_session_st;
typedef struct ssl_session_st SSL_SESSION;

namespace larkspan::ftp {

class TlsStream {
  public:
    // The outcome of a step that could not complete now.
    enum class Want { Nothing, Read, Write };

    // A client stream on `fd` (not owned) for `host` (name or address, checked against the
    // certificate). `resume` is the control connection whose TLS session a data connection
    // resumes, or null.
    TlsStream(int fd, const QString& host, const TlsStream* resume);
    ~TlsStream();
    TlsStream(const TlsStream&) = delete;
    TlsStream& operator=(const TlsStream&) = delete;

    // One step of the handshake: true when it is complete; otherwise want() says what to wait
    // for. Throws NetworkError when the handshake fails.
    bool handshake_step();
    // After the handshake: whether the certificate verified, and if not, why and which it is.
    bool verified() const;
    CertificateInfo certificate(quint16 port) const;
    bool session_reused() const;
    QString fingerprint() const;  // of the peer's certificate, as in CertificateInfo
    QString version() const;

    // Like recv()/send() on a non-blocking socket: > 0 bytes moved; 0 from read() when the
    // peer ended the stream; -1 when the step must wait (want() says for what). Errors throw
    // NetworkError with `what` in the message.
    ssize_t read(char* buffer, std::size_t size);
    ssize_t write(const char* data, std::size_t size);
    // Decrypted bytes (or whole records) already received and waiting to be read: the socket
    // may show nothing while these are there.
    bool has_pending() const;
    // Sends close_notify, without waiting for the peer's: true once it is sent; false when the
    // step must wait (want() says for what).
    bool shutdown();

    Want want() const { return want_; }

    // The session the next data connection resumes, shared by a control connection and its
    // data connections.
    class SessionSlot {
      public:
        SessionSlot() = default;
        ~SessionSlot();
        SessionSlot(const SessionSlot&) = delete;
        SessionSlot& operator=(const SessionSlot&) = delete;
        SSL_SESSION* session() const { return session_; }
        void replace(SSL_SESSION* session);  // takes the reference

      private:
        SSL_SESSION* session_ = nullptr;
    };
    // The poll events to wait for: those the last step asked for, else `fallback`.
    short events(short fallback) const;

  private:
    void offer_session(SSL_SESSION* session);
    ssize_t moved(std::size_t bytes);
    ssize_t failed(int rc, bool writing);

    ssl_st* ssl_ = nullptr;
    QString host_;
    std::shared_ptr<SessionSlot> slot_;
    Want want_ = Want::Nothing;
    bool data_ = false;
    // Every reason the peer's certificate did not verify (X509_V_ERR_...), in the order the
    // verification found them: it goes on past the first, so that the user is told them all.
    std::vector<int> verify_errors_;
};

}  // namespace larkspan::ftp
