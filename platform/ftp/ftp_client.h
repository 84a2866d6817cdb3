#pragma once

// The program's FTP client: one control connection (RFC 959, with SIZE and MLSD of RFC 3659),
// passive data connections. Path names go in UTF-8 on a connection whose server lists UTF8
// among its features (RFC 2640; see login() and utf8()). Elsewhere a name the server sends is
// shown as UTF-8 when its bytes are valid UTF-8 (many servers store UTF-8 without saying so),
// otherwise as Latin-1, and every command sends a name's bytes as the server sent them; names
// the server has not sent go in Latin-1.
//
// Errors: every operation throws a subclass of Error.
//   PermanentReplyError  the server answered 5xx; what() is its reply line, code() its code.
//   ReplyError           any other reply the operation did not expect (4xx, or a 1xx/2xx/3xx
//                        that does not fit); what() is the reply line.
//   NetworkError         connect failure, reset, closed connection, time-out, or a reply that
//                        breaks the protocol (garbage, NUL bytes, over-long lines).
//   ArgumentError        a name or credential holding CR, LF or NUL or a character that the
//                        connection's encoding cannot carry; nothing is sent.
//   LocalFileError       the file of an upload could not be opened, read or measured.
//
// Threads: the client has no thread affinity. It may be used from any thread, one thread at a
// time. Its methods do NOT lock anything themselves: whoever uses a shared client holds mutex()
// around each compound operation (one command, one listing, PWD+CWD+CWD back, STOR with its
// SIZE check, QUIT with the close), so that such sequences are not interleaved. is_open() is
// the only member that may be called without the lock.
//
// After a time-out, a protocol violation or a dropped connection, the control connection is
// out of step with the server: later commands fail at once with NetworkError, while is_open()
// stays true until quit() or close() is called. A 421 reply means that the server is closing
// the connection: the operation fails with that reply, and quit() then sends nothing.
//
// Every command waits for its final reply, past any preliminary 1xx. A reply that arrives when
// no command is waiting for one is never taken for the answer to the next command: that
// command fails with the 421 when it is one (a server closing an idle connection), and
// otherwise with NetworkError "Unexpected reply from the server: ...", the connection then
// being out of step.

#include "platform/ftp/ftp_errors.h"
#include "platform/ftp/ftp_protocol.h"
#include "platform/ftp/ftp_security.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace larkspan::ftp {

class TlsStream;

class Client {
  public:
    using Progress = std::function<void(std::uint64_t sent)>;

    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Opens the control connection and reads the greeting. `host` is "name", "name:port",
    // "[v6]:port" or a bare IPv6 literal (port 21 by default; an address that cannot be read
    // fails with NetworkError, like one that cannot be reached); each resolved address is tried
    // in turn. The time-out, if any, bounds the connect, the wait for every later final reply
    // (however many 1xx replies come first) and every time a transfer's data does not move,
    // whatever the server says meanwhile. A client that is already open is closed first.
    //
    // Security follows the host's form (see Security): "ftps://" requires TLS (a server that
    // refuses AUTH TLS fails with SecurityError), "ftp://" is plain FTP, a bare host tries
    // AUTH TLS and goes on in plain FTP when the server does not offer it
    // (unencrypted_fallback() is then true). Under TLS the server's certificate is verified
    // against the system's trust store and the host name; one that does not verify is handed
    // to the certificate check, and refused (SecurityError) when the check says no or there is
    // none. A TLS handshake that fails or times out is a NetworkError.
    void connect(const QString& host, std::optional<std::chrono::milliseconds> timeout = {});
    QString welcome() const { return welcome_; }

    void set_certificate_check(CertificateCheck check) { certificate_check_ = std::move(check); }
    // True when the control connection is encrypted; data connections then are too (PROT P),
    // each resuming the control connection's TLS session.
    bool encrypted() const { return tls_ != nullptr; }
    // Called once, on the thread that reads it, when the first reply comes over TLS on the
    // control connection: only then has the server accepted the handshake (one that demands a
    // client certificate fails right after the handshake instead). Set after connect(); a new
    // connect() or close() drops it.
    void on_first_encrypted_reply(std::function<void()> call) {
        first_encrypted_reply_ = std::move(call);
    }
    // A bare host whose server does not offer AUTH TLS: the connection went on in plain FTP.
    bool unencrypted_fallback() const { return fallback_; }
    // The protocol of the TLS connection ("TLSv1.3"), or "" when not encrypted.
    QString tls_version() const;

    // USER, PASS when USER got 3xx, an empty ACCT when PASS got 3xx. An empty user name logs in
    // as "anonymous". Any final reply other than 2xx fails with that reply; a 5xx one (the
    // login was refused: a wrong password, an unknown or locked user) as LoginRefused. User name
    // and password are sent in Latin-1. After the login, FEAT: when the server lists UTF8, the
    // client sends OPTS UTF8 ON (whatever it answers) and uses UTF-8 for path names from then
    // on; a server that refuses FEAT or does not list UTF8 keeps Latin-1.
    void login(const QString& user, const QString& password);

    // True when this connection sends and reads path names in UTF-8 (false again after
    // connect() and close()). Names the server sends that are not valid UTF-8 then hold their
    // bytes 0x80..0xFF as the lone surrogates U+DC80..U+DCFF, which commands send back as the
    // same bytes (see decode_name and encode_path).
    bool utf8() const { return utf8_; }

    QString noop();  // returns the 2xx reply line
    void quit();     // QUIT, then closes, even when QUIT fails (the failure is rethrown)
    void close();    // closes without QUIT
    bool is_open() const { return open_.load(); }
    // Sends nothing: reads what the server sent unasked. False when the connection is closed,
    // out of step, or the server said it is closing it (a 421); it is then of no further use.
    // A connection lost without the server closing it is not seen here: NOOP finds that.
    bool still_open();

    QString pwd();
    void cwd(const QString& path);
    QString mkd(const QString& path);  // the folder named in the 257 reply, or "" without one
    void dele(const QString& path);
    void rename(const QString& from, const QString& to);

    // SIZE: the number of a 213 reply. Any other reply fails (5xx: PermanentReplyError).
    std::uint64_t size(const QString& path);
    // SIZE, but a positive reply other than 213 gives no size instead of an error.
    std::optional<std::uint64_t> size_if_reported(const QString& path);

    // Listings longer than a million lines or 64 MiB fail with NetworkError "The listing sent
    // by the server is too large". A relative path starting with "-" is sent as "./-..." so
    // that no server reads it as options of its listing command.
    // TYPE A, then NLST (always "NLST " + path, so the working folder lists as "NLST "). A path
    // holding "*", "?", "[" or "]", which some servers expand as a pattern, is listed from
    // inside: PWD, CWD path, "NLST ", CWD back (the names then come without the path).
    QStringList nlst(const QString& path = QString());
    // TYPE A, then LIST ("LIST" alone for the working folder): the lines of the listing, in
    // whatever form the server writes them (see parse_unix_list_line). Paths are sent and
    // patterns avoided as for nlst().
    QStringList list(const QString& path = QString());
    // TYPE A, then MLSD ("MLSD" alone for the working folder). A server that answers it with
    // 500 or 502 lacks it: lacks_mlsd() then stays true for this connection.
    std::vector<MlsdEntry> mlsd(const QString& path = QString());
    bool lacks_mlsd() const { return lacks_mlsd_; }

    // TYPE I, then STOR of the whole local file. The data is sent once the server has answered
    // STOR with its preliminary reply (or, from a server that sends none, after a grace of
    // 5 s or half the time-out, whichever is shorter); a failure reply instead ends the upload at
    // once. The time-out runs from STOR: a server that never answers it fails the upload once
    // the time-out has passed, however the wait was spent. Succeeds when all bytes of the file went
    // over the data connection, that connection was closed, and the final reply was 2xx. `progress`
    // is called with the bytes sent so far.
    void stor(const QString& remote_path, const QString& local_file, Progress progress = {});

    // stor(), then SIZE of the stored file: the size a 213 reply gives, none for another
    // positive reply; an error reply fails (5xx: PermanentReplyError; 550, no file under that
    // name after the server took the upload: NotStoredUnderNameError). With `more_follow`,
    // PASV (EPSV on IPv6) for the next transfer goes out together with SIZE, so that a run of
    // uploads costs one round trip per file less; that passive port serves the next data
    // connection if it comes within prepared_passive_life (3 s; servers keep a passive port
    // open far longer), and is dropped otherwise.
    std::optional<std::uint64_t> stor_and_size(const QString& remote_path,
                                               const QString& local_file, bool more_follow,
                                               Progress progress = {});
    void set_prepared_passive_life(std::chrono::milliseconds life) { prepared_life_ = life; }

    // How stor() moves a file's bytes on a plain data connection: sendfile() to a server on
    // another host, read and send to one on this host (Automatic), or always one of the two.
    // Over TLS they are always read, encrypted and sent.
    enum class UploadCopy { Automatic, Sendfile, ReadAndSend };
    void set_upload_copy(UploadCopy copy) { upload_copy_ = copy; }
    // True when the server of this connection is on this host (a loopback address, or this
    // host's own).
    bool peer_on_this_host() const { return peer_on_this_host_; }

    // TYPE is sent only when the transfer type changes: the client remembers the type it last
    // set on this connection (a new connection or login knows none). SIZE is always asked in
    // binary mode, since several servers refuse it in ASCII mode.

    // The per-connection lock that callers hold around each compound operation (see above).
    std::mutex& mutex() { return mutex_; }
    // The text of the last reply received (read it under the lock, like every other member).
    QString last_response() const { return last_response_; }

  private:
    void require_usable() const;
    [[noreturn]] void break_connection(const std::string& why);
    [[noreturn]] void fail(const Reply& reply) const;
    std::string shown_reply(const Reply& reply) const;

    void send_line(const QByteArray& line);
    bool pump_control(int timeout_ms);
    std::optional<Reply> parse_buffered();
    std::chrono::steady_clock::time_point reply_deadline() const;
    Reply read_reply();
    Reply read_reply(std::chrono::steady_clock::time_point deadline);
    Reply read_final_reply();
    Reply read_final_reply(std::chrono::steady_clock::time_point deadline);
    Reply accept(Reply reply);
    void expect_idle_control();
    Reply command(const QByteArray& line);
    Reply command_expect_2xx(const QByteArray& line);

    int open_data_connection();
    class DataTransfer;  // one transfer over a data connection (see the .cpp)
    QByteArray receive_listing(const QByteArray& line);
    QStringList list_inside(const QString& path, const QByteArray& command);
    void set_type(char type);
    void start_tls(Security security, const QString& host, quint16 port);
    void protect_data();
    ssize_t receive_control(char* buf, std::size_t size);
    int timeout_ms() const;

    // Names on a connection without UTF8 among the server's features (see the .cpp).
    enum class Listing { Names, Facts, Long };
    QString shown(const QString& latin1) const;
    void note_utf8_name(const QString& name);
    QStringList noted(QStringList lines, Listing kind);
    QString decoded_path(const QString& latin1);
    QByteArray encode(const QString& path) const;

    int fd_ = -1;
    sockaddr_storage peer_{};
    socklen_t peer_len_ = 0;
    std::optional<std::chrono::milliseconds> timeout_;
    ReplyParser parser_;
    QByteArray inbuf_;             // control bytes received but not yet parsed
    std::string broken_;           // non-empty: why the control connection is out of step
    bool peer_closed_ = false;     // the server ended the control connection
    bool server_closing_ = false;  // a 421 was received
    std::atomic<bool> open_{false};
    bool lacks_mlsd_ = false;
    bool utf8_ = false;         // path names in UTF-8 on this connection
    QSet<QString> utf8_names_;  // without utf8_: names shown as UTF-8, sent back so
    // A passive port the server opened for the next data connection, asked for ahead of time
    // (stor_and_size), and when.
    std::optional<quint16> prepared_port_;
    std::chrono::steady_clock::time_point prepared_at_{};
    std::chrono::milliseconds prepared_life_{3000};
    UploadCopy upload_copy_ = UploadCopy::Automatic;
    bool peer_on_this_host_ = false;
    char type_ = 0;  // the transfer type last set on this connection, 0 when unknown
    std::chrono::milliseconds preliminary_grace_{5000};
    QString welcome_;
    QString last_response_;
    std::mutex mutex_;

    CertificateCheck certificate_check_;
    std::unique_ptr<TlsStream> tls_;  // the control connection's TLS, when encrypted
    bool fallback_ = false;
    std::function<void()> first_encrypted_reply_;
    bool data_private_ = false;   // PROT P is in force: data connections are encrypted
    QString host_;                // the host connected to, which certificates must name
    QString server_fingerprint_;  // the control connection's certificate
};

}  // namespace larkspan::ftp
