#include "platform/ftp/ftp_client.h"

#include "platform/ftp/tls_stream.h"

#include <QFile>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <utility>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace larkspan::ftp {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kChunkBytes = 1024 * 1024;
// Bounds on a listing, so that a hostile server cannot use up memory: every line becomes a
// string (and for MLSD a map of facts) several times the size of its bytes.
constexpr std::size_t kMaxListingBytes = 64u * 1024 * 1024;
constexpr std::size_t kMaxListingLines = 1000000;

std::string errno_text(int err) {
    return std::strerror(err);
}

// Owns one file descriptor.
class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = fd;
    }

  private:
    int fd_;
};

// Closes a data connection so that the server sees the transfer aborted (reset, not EOF).
void abort_socket(UniqueFd& fd) {
    if (fd.get() < 0) {
        return;
    }
    linger lin{1, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
    fd.reset();
}

// Keeps SIGPIPE from killing the process while this thread writes to sockets with sendfile
// (which, unlike send, has no MSG_NOSIGNAL). A SIGPIPE raised meanwhile is consumed.
class SigpipeBlock {
  public:
    SigpipeBlock() {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        already_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &set, &old_);
    }
    ~SigpipeBlock() {
        if (!already_pending_) {
            sigset_t set;
            sigemptyset(&set);
            sigaddset(&set, SIGPIPE);
            const timespec zero{0, 0};
            while (sigtimedwait(&set, nullptr, &zero) > 0) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;

  private:
    sigset_t old_;
    bool already_pending_ = false;
};

// Poll time left until `deadline`, or -1 for none (time_point::max()).
int remaining_ms(Clock::time_point deadline) {
    if (deadline == Clock::time_point::max()) {
        return -1;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

int poll_retry(pollfd* fds, nfds_t n, int timeout_ms) {
    for (;;) {
        const int rc = ::poll(fds, n, timeout_ms);
        if (rc >= 0 || errno != EINTR) {
            return rc;
        }
    }
}

// Connects a non-blocking socket to one address, waiting at most `timeout_ms` (-1: no limit).
// Returns the socket, or -1 with errno set.
int connect_address(const sockaddr* addr, socklen_t len, int family, int timeout_ms) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP));
    if (fd.get() < 0) {
        return -1;
    }
    if (::connect(fd.get(), addr, len) == 0) {
        return fd.release();
    }
    if (errno != EINPROGRESS) {
        return -1;
    }
    pollfd p{fd.get(), POLLOUT, 0};
    const int rc = poll_retry(&p, 1, timeout_ms);
    if (rc == 0) {
        errno = ETIMEDOUT;
        return -1;
    }
    if (rc < 0) {
        return -1;
    }
    int err = 0;
    socklen_t err_len = sizeof err;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &err_len);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return fd.release();
}

}  // namespace

Client::Client() = default;

Client::~Client() {
    tls_.reset();
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

QString Client::tls_version() const {
    return tls_ ? tls_->version() : QString();
}

int Client::timeout_ms() const {
    if (!timeout_) {
        return -1;
    }
    return static_cast<int>(std::min<long long>(timeout_->count(), 1 << 30));
}

void Client::connect(const QString& host_text, std::optional<std::chrono::milliseconds> timeout) {
    // A server address that cannot be read fails like one that cannot be reached.
    ServerAddress address;
    try {
        address = parse_server_address(host_text);
    } catch (const ArgumentError& e) {
        throw NetworkError(e.what());
    }
    const QString host = address.host;
    const quint16 port = address.port;
    close();
    timeout_ = timeout;
    if (timeout_ && timeout_->count() <= 0) {
        timeout_ = std::chrono::milliseconds(1);
    }

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const QByteArray ace = host.contains(QLatin1Char(':')) ? host.toLatin1() : QUrl::toAce(host);
    const std::string service = std::to_string(port);
    const int gai = ::getaddrinfo(ace.constData(), service.c_str(), &hints, &found);
    if (gai != 0) {
        throw NetworkError("Could not resolve host " + host.toStdString() + ": " +
                           ::gai_strerror(gai));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    int last_error = 0;
    int fd = -1;
    for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        fd = connect_address(ai->ai_addr, ai->ai_addrlen, ai->ai_family, timeout_ms());
        if (fd >= 0) {
            std::memcpy(&peer_, ai->ai_addr, ai->ai_addrlen);
            peer_len_ = ai->ai_addrlen;
            break;
        }
        last_error = errno;
    }
    if (fd < 0) {
        const std::string reason = last_error == ETIMEDOUT
                                       ? "timed out"
                                       : errno_text(last_error ? last_error : EHOSTUNREACH);
        throw NetworkError("Could not connect to " + host.toStdString() + " port " + service +
                           ": " + reason);
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    open_ = true;
    type_ = 0;
    lacks_mlsd_ = false;
    fallback_ = false;
    data_private_ = false;
    server_fingerprint_.clear();
    host_ = host;
    try {
        const Reply greeting = read_final_reply();
        if (greeting.kind() != 2) {
            fail(greeting);
        }
        welcome_ = greeting.text();
        if (address.security != Security::Plain) {
            start_tls(address.security, host, port);
        }
    } catch (...) {
        close();
        throw;
    }
}

void Client::login(const QString& user, const QString& password) {
    const QByteArray user_bytes = encode_argument(user.isEmpty() ? "anonymous" : user, "user name");
    const QByteArray pass_bytes = encode_argument(password, "password");
    type_ = 0;  // a new login starts from the server's default type
    utf8_ = false;
    Reply reply = command("USER " + user_bytes);
    if (reply.kind() == 3) {
        reply = command("PASS " + pass_bytes);
    }
    if (reply.kind() == 3) {
        reply = command("ACCT ");
    }
    if (reply.kind() != 2) {
        fail(reply);
    }
    if (tls_) {
        protect_data();
    }
    // RFC 2640: a server listing UTF8 among its features takes and sends path names in UTF-8.
    // OPTS UTF8 ON is only a courtesy: whatever it answers, the server uses UTF-8.
    const Reply features = command("FEAT");
    if (features.code == 421) {
        fail(features);
    }
    if (features_list_utf8(features)) {
        const Reply opts = command("OPTS UTF8 ON");
        if (opts.code == 421) {
            fail(opts);
        }
        utf8_ = true;
    }
}

// AUTH TLS (RFC 4217) and the handshake on the control connection, then the server's
// certificate: one that does not verify goes to the certificate check.
void Client::start_tls(Security security, const QString& host, quint16 port) {
    const Reply reply = command("AUTH TLS");
    if (reply.code != 234) {
        if (reply.code == 421 || reply.kind() < 4) {
            if (reply.kind() < 4) {
                break_connection("Unexpected answer to AUTH TLS: " +
                                 reply.lines.first().toStdString());
            }
            fail(reply);
        }
        if (security == Security::Required) {
            throw SecurityError("The server does not offer encrypted connections (AUTH TLS: " +
                                reply.text().toStdString() + ")");
        }
        fallback_ = true;
        return;
    }
    // Nothing may follow the 234 in the clear: it would be taken for a protected reply.
    if (!inbuf_.isEmpty() || parser_.in_reply()) {
        break_connection("Unexpected data from the server after AUTH TLS");
    }
    tls_ = std::make_unique<TlsStream>(fd_, host, nullptr);
    const auto deadline = reply_deadline();
    try {
        while (!tls_->handshake_step()) {
            pollfd p{fd_, tls_->events(POLLIN), 0};
            if (poll_retry(&p, 1, remaining_ms(deadline)) == 0) {
                break_connection("Timed out during the TLS handshake with the server");
            }
        }
    } catch (const NetworkError& e) {
        break_connection(e.what());
    }
    const CertificateInfo certificate = tls_->certificate(port);
    server_fingerprint_ = certificate.fingerprint;
    if (!tls_->verified() && !(certificate_check_ && certificate_check_(certificate))) {
        throw SecurityError("The certificate of " + host.toStdString() +
                            " was not accepted: " + certificate.reason.toStdString() +
                            " (SHA-256 fingerprint " + certificate.fingerprint.toStdString() + ")");
    }
}

// After the login under TLS: data connections are encrypted too.
void Client::protect_data() {
    data_private_ = false;
    command_expect_2xx("PBSZ 0");
    const Reply reply = command("PROT P");
    if (reply.kind() != 2) {
        throw SecurityError("The server refused to encrypt data connections (PROT P: " +
                            reply.text().toStdString() + ")");
    }
    data_private_ = true;
}

QString Client::noop() {
    return command_expect_2xx("NOOP").text();
}

void Client::quit() {
    if (!open_) {
        throw NetworkError("Not connected to a server");
    }
    if (server_closing_) {
        close();
        return;
    }
    try {
        command_expect_2xx("QUIT");
        if (tls_) {
            tls_->shutdown();  // close_notify when it fits in the socket's buffer
        }
    } catch (...) {
        close();
        throw;
    }
    close();
}

void Client::close() {
    tls_.reset();
    fallback_ = false;
    data_private_ = false;
    if (fd_ >= 0) {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        fd_ = -1;
    }
    open_ = false;
    parser_.reset();
    inbuf_.clear();
    peer_closed_ = false;
    broken_.clear();
    server_closing_ = false;
    type_ = 0;
    utf8_ = false;
}

void Client::set_type(char type) {
    if (type_ == type) {
        return;
    }
    type_ = 0;
    command_expect_2xx(QByteArray("TYPE ") + type);
    type_ = type;
}

QString Client::pwd() {
    const Reply reply = command_expect_2xx("PWD");
    if (reply.code != 257) {
        return QString();
    }
    return decode_name(parse_pwd_reply(reply.lines.first()).toLatin1(), utf8_);
}

void Client::cwd(const QString& path) {
    const QByteArray arg = encode_path(path.isEmpty() ? QStringLiteral(".") : path, utf8_, "path");
    command_expect_2xx("CWD " + arg);
}

QString Client::mkd(const QString& path) {
    const QByteArray arg = encode_path(path, utf8_, "path");
    const Reply reply = command_expect_2xx("MKD " + arg);
    if (reply.code != 257 || !reply.lines.first().contains(QLatin1Char('"'))) {
        return QString();
    }
    return decode_name(parse_pwd_reply(reply.lines.first()).toLatin1(), utf8_);
}

void Client::dele(const QString& path) {
    const QByteArray arg = encode_path(path, utf8_, "path");
    const Reply reply = command("DELE " + arg);
    if (reply.code != 250 && reply.code != 200) {
        fail(reply);
    }
}

void Client::rename(const QString& from, const QString& to) {
    const QByteArray from_bytes = encode_path(from, utf8_, "path");
    const QByteArray to_bytes = encode_path(to, utf8_, "path");
    const Reply reply = command("RNFR " + from_bytes);
    if (reply.kind() != 3) {
        fail(reply);
    }
    command_expect_2xx("RNTO " + to_bytes);
}

std::uint64_t Client::size(const QString& path) {
    const QByteArray arg = encode_path(path, utf8_, "path");
    set_type('I');
    const Reply reply = command("SIZE " + arg);
    if (reply.code != 213) {
        fail(reply);
    }
    return parse_size_reply(reply.lines.last());
}

std::optional<std::uint64_t> Client::size_if_reported(const QString& path) {
    const QByteArray arg = encode_path(path, utf8_, "path");
    set_type('I');
    const Reply reply = command("SIZE " + arg);
    if (reply.code == 213) {
        return parse_size_reply(reply.lines.last());
    }
    if (reply.kind() >= 4) {
        fail(reply);
    }
    return std::nullopt;
}

QStringList Client::nlst(const QString& path) {
    const QByteArray arg = encode_path(listing_argument(path), utf8_, "path");
    if (has_wildcards(path)) {
        return nlst_inside(path);
    }
    return split_listing(receive_listing("NLST " + arg), utf8_);
}

// Lists a folder whose name a server could take for a pattern: change into it, list the working
// folder, change back. The caller holds the lock around the whole, so no other user of the
// connection sees the changed working folder.
QStringList Client::nlst_inside(const QString& path) {
    const QString back = pwd();
    if (back.isEmpty()) {
        throw ReplyError(
            257, "The server did not name its working folder: " + last_response_.toStdString());
    }
    cwd(path);
    QStringList names;
    try {
        names = split_listing(receive_listing("NLST "), utf8_);
    } catch (...) {
        try {
            cwd(back);
        } catch (const Error&) {
        }
        throw;
    }
    cwd(back);
    return names;
}

std::vector<MlsdEntry> Client::mlsd(const QString& path) {
    const QByteArray arg = encode_path(listing_argument(path), utf8_, "path");
    QByteArray data;
    try {
        data = receive_listing(path.isEmpty() ? QByteArray("MLSD") : "MLSD " + arg);
    } catch (const PermanentReplyError& e) {
        if (e.code() == 500 || e.code() == 502) {
            lacks_mlsd_ = true;
        }
        throw;
    }
    std::vector<MlsdEntry> entries;
    for (const QString& line : split_listing(data, utf8_)) {
        if (auto entry = parse_mlsd_line(line)) {
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

// --- control connection ---------------------------------------------------------------------

void Client::require_usable() const {
    if (!open_) {
        throw NetworkError("Not connected to a server");
    }
    if (!broken_.empty()) {
        throw NetworkError(broken_);
    }
}

void Client::break_connection(const std::string& why) {
    if (broken_.empty()) {
        broken_ = why;
    }
    throw NetworkError(why);
}

void Client::fail(const Reply& reply) const {
    // The text is only shown: on a UTF-8 connection it is read as UTF-8, bad bytes replaced.
    const std::string text =
        (utf8_ ? QString::fromUtf8(reply.text().toLatin1()) : reply.text()).toStdString();
    if (reply.kind() == 5) {
        throw PermanentReplyError(reply.code, text);
    }
    throw ReplyError(reply.code, text);
}

void Client::send_line(const QByteArray& line) {
    require_usable();
    const QByteArray out = line + "\r\n";
    const auto deadline = timeout_ ? Clock::now() + *timeout_ : Clock::time_point::max();
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(out.size())) {
        ssize_t n = 0;
        if (tls_) {
            try {
                n = tls_->write(out.constData() + done, out.size() - done);
            } catch (const NetworkError& e) {
                break_connection(e.what());
            }
        } else {
            n = ::send(fd_, out.constData() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, tls_ ? tls_->events(POLLOUT) : short(POLLOUT), 0};
            if (poll_retry(&p, 1, remaining_ms(deadline)) == 0) {
                break_connection("Timed out sending a command to the server");
            }
            continue;
        }
        break_connection("Connection to the server lost: " + errno_text(errno));
    }
}

// Waits up to `timeout_ms` for control data and parses what arrives. Returns false on time-out.
// Under TLS, decrypted bytes may wait inside the TLS stream while the socket shows nothing, so
// everything the stream holds is taken at once.
bool Client::pump_control(int wait_ms) {
    if (peer_closed_) {
        break_connection(parser_.in_reply() || !inbuf_.isEmpty()
                             ? "Connection closed by the server in the middle of a reply"
                             : "Connection closed by the server");
    }
    if (!tls_ || !tls_->has_pending()) {
        pollfd p{fd_, tls_ ? tls_->events(POLLIN) : short(POLLIN), 0};
        if (poll_retry(&p, 1, wait_ms) == 0) {
            return false;
        }
    }
    char buf[16384];
    do {
        const ssize_t n = receive_control(buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return true;
        }
        if (n < 0) {
            break_connection("Connection to the server lost: " + errno_text(errno));
        }
        if (n == 0) {
            // Replies received before the end are still read; only then does the end count.
            peer_closed_ = true;
            if (inbuf_.isEmpty()) {
                break_connection(parser_.in_reply()
                                     ? "Connection closed by the server in the middle of a reply"
                                     : "Connection closed by the server");
            }
            return true;
        }
        inbuf_.append(buf, static_cast<int>(n));
    } while (tls_ && tls_->has_pending());
    return true;
}

// One read from the control connection, like recv() on a non-blocking socket.
ssize_t Client::receive_control(char* buf, std::size_t size) {
    if (tls_) {
        try {
            return tls_->read(buf, size);
        } catch (const NetworkError& e) {
            break_connection(e.what());
        }
    }
    ssize_t n;
    do {
        n = ::recv(fd_, buf, size, MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    return n;
}

// The first complete reply among the bytes received so far, if any. Bytes after it stay
// buffered, so that whatever follows a reply is judged only when the next reply is read.
std::optional<Reply> Client::parse_buffered() {
    if (inbuf_.isEmpty()) {
        return std::nullopt;
    }
    std::vector<Reply> replies;
    std::size_t used = 0;
    try {
        used = parser_.feed(inbuf_.constData(), static_cast<std::size_t>(inbuf_.size()), replies,
                            true);
    } catch (const NetworkError& e) {
        break_connection(e.what());
    }
    inbuf_.remove(0, static_cast<int>(used));
    if (replies.empty()) {
        return std::nullopt;
    }
    return std::move(replies.front());
}

Clock::time_point Client::reply_deadline() const {
    return timeout_ ? Clock::now() + *timeout_ : Clock::time_point::max();
}

Reply Client::read_reply() {
    return read_reply(reply_deadline());
}

Reply Client::read_reply(Clock::time_point deadline) {
    require_usable();
    std::optional<Reply> parsed = parse_buffered();
    while (!parsed) {
        if (!pump_control(remaining_ms(deadline))) {
            break_connection("Timed out waiting for a reply from the server");
        }
        parsed = parse_buffered();
    }
    return accept(std::move(*parsed));
}

// Notes a reply as the last one received. A 421 means that the server is closing the
// connection: nothing more is sent on it.
Reply Client::accept(Reply reply) {
    last_response_ = utf8_ ? QString::fromUtf8(reply.text().toLatin1()) : reply.text();
    if (reply.code == 421) {
        server_closing_ = true;
        broken_ = "The server closed the connection: " + reply.lines.last().toStdString();
    }
    return reply;
}

// Before a command is sent nothing may be waiting on the control connection: a reply that
// arrived unasked would otherwise be taken for the answer to the command. A 421 (the server
// closing, e.g. after an idle time-out) fails the command with that reply; anything else puts
// the connection out of step.
void Client::expect_idle_control() {
    require_usable();
    if (inbuf_.isEmpty() && !parser_.in_reply()) {
        pump_control(0);
    }
    if (inbuf_.isEmpty() && !parser_.in_reply()) {
        return;
    }
    const QByteArray waiting = inbuf_;
    if (std::optional<Reply> stray = parse_buffered()) {
        if (stray->code == 421) {
            fail(accept(std::move(*stray)));
        }
        break_connection("Unexpected reply from the server: " + stray->lines.first().toStdString());
    }
    QByteArray shown =
        waiting.left(waiting.indexOf('\n') < 0 ? waiting.size() : waiting.indexOf('\n'));
    shown = shown.left(200).trimmed();
    break_connection("Unexpected reply from the server: " +
                     QString::fromLatin1(shown).toStdString());
}

Reply Client::command(const QByteArray& line) {
    expect_idle_control();
    send_line(line);
    return read_final_reply();
}

// Reads past preliminary 1xx replies to the final one. The time-out bounds the whole wait, so
// that a server repeating 1xx replies cannot hold the caller for ever.
Reply Client::read_final_reply() {
    return read_final_reply(reply_deadline());
}

Reply Client::read_final_reply(Clock::time_point deadline) {
    Reply reply = read_reply(deadline);
    while (reply.kind() == 1) {
        reply = read_reply(deadline);
    }
    return reply;
}

Reply Client::command_expect_2xx(const QByteArray& line) {
    Reply reply = command(line);
    if (reply.kind() != 2) {
        fail(reply);
    }
    return reply;
}

// --- data connections -----------------------------------------------------------------------

int Client::open_data_connection() {
    sockaddr_storage addr = peer_;
    quint16 port = 0;
    if (peer_.ss_family == AF_INET6) {
        const Reply reply = command_expect_2xx("EPSV");
        if (reply.code != 229) {
            fail(reply);
        }
        port = parse_epsv_reply(reply.text());
        reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port);
    } else {
        const Reply reply = command_expect_2xx("PASV");
        if (reply.code != 227) {
            fail(reply);
        }
        // Only the port is taken from the reply: the data connection goes to the address of
        // the control connection's peer, never to one the server names.
        port = parse_pasv_reply(reply.text()).second;
        reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
    }
    const int fd = connect_address(reinterpret_cast<sockaddr*>(&addr), peer_len_, peer_.ss_family,
                                   timeout_ms());
    if (fd < 0) {
        const int err = errno;
        break_connection("Could not open the data connection to port " + std::to_string(port) +
                         ": " + (err == ETIMEDOUT ? std::string("timed out") : errno_text(err)));
    }
    return fd;
}

// Sends the transfer command. Its replies are read while the data flows: a server may send its
// 1xx late, not at all, or its final reply before the data connection has ended.
void Client::start_transfer(const QByteArray& line) {
    expect_idle_control();
    send_line(line);
}

// Reads replies until the final one of a transfer; a 2xx ends the transfer, anything else fails.
void Client::finish_transfer(std::optional<Reply> final_reply,
                             std::optional<Clock::time_point> deadline) {
    if (!final_reply) {
        final_reply = deadline ? read_final_reply(*deadline) : read_final_reply();
    }
    if (final_reply->kind() != 2) {
        fail(*final_reply);
    }
}

// Takes the replies that arrived during a transfer. Returns false when a failure reply came
// (stored in `failure`); a 2xx is stored in `final_reply`.
bool Client::take_transfer_replies(std::optional<Reply>& final_reply,
                                   std::optional<Reply>& failure) {
    while (!final_reply) {
        std::optional<Reply> parsed = parse_buffered();
        if (!parsed) {
            break;
        }
        Reply reply = accept(std::move(*parsed));
        if (reply.kind() == 1) {
            continue;
        }
        if (reply.kind() == 2) {
            final_reply = std::move(reply);
        } else {
            failure = std::move(reply);
            return false;
        }
    }
    return true;
}

// After a transfer was cut short on our side: reads its final reply, so that the control
// connection stays in step. Returns it, or nothing when it could not be read.
std::optional<Reply> Client::drain_after_abort(std::optional<Reply> final_reply) {
    if (final_reply) {
        return final_reply;
    }
    try {
        return read_final_reply();
    } catch (const Error&) {
        return std::nullopt;
    }
}

void Client::wait_for_data(int data_fd, short events, std::optional<Reply>& final_reply,
                           Clock::time_point deadline, const std::function<void()>& abort_data,
                           const char* timeout_message) {
    for (;;) {
        pollfd fds[2] = {{data_fd, events, 0}, {final_reply ? -1 : fd_, POLLIN, 0}};
        const int rc = poll_retry(fds, 2, remaining_ms(deadline));
        if (rc == 0) {
            abort_data();
            break_connection(timeout_message);
        }
        if (rc > 0 && fds[1].revents != 0) {
            pump_control(0);
            std::optional<Reply> failure;
            if (!take_transfer_replies(final_reply, failure)) {
                abort_data();
                fail(*failure);
            }
        }
        if (rc > 0 && fds[0].revents != 0) {
            return;
        }
        if (Clock::now() >= deadline) {
            abort_data();
            break_connection(timeout_message);
        }
    }
}

bool Client::await_preliminary(std::optional<Reply>& final_reply,
                               const std::function<void()>& abort_data,
                               Clock::time_point transfer_deadline) {
    // Half the time-out at most: the data, and the final reply of a server that sends no
    // preliminary one, need the rest.
    auto grace = preliminary_grace_;
    if (timeout_)
        grace =
            std::min(grace, std::chrono::duration_cast<std::chrono::milliseconds>(*timeout_ / 2));
    const auto deadline = std::min(transfer_deadline, Clock::now() + grace);
    for (;;) {
        std::optional<Reply> parsed = parse_buffered();
        if (parsed) {
            Reply reply = accept(std::move(*parsed));
            if (reply.kind() == 1) {
                return true;
            }
            if (reply.kind() == 2) {
                final_reply = std::move(reply);
                return true;
            }
            abort_data();
            fail(reply);
        }
        const int wait = remaining_ms(deadline);
        if (wait == 0 || !pump_control(wait)) {
            return false;  // a server that sends no preliminary reply gets the data after the grace
        }
    }
}

// Encrypts a data connection (PROT P): the handshake resumes the control connection's TLS
// session, and the certificate must be the control connection's. The replies that arrive on
// the control connection meanwhile are taken as during the transfer; a failed handshake reports
// the server's reply when it gave one.
std::unique_ptr<TlsStream> Client::secure_data(int data_fd, std::optional<Reply>& final_reply,
                                               Clock::time_point deadline,
                                               const std::function<void()>& abort_data) {
    auto stream = std::make_unique<TlsStream>(data_fd, host_, tls_.get());
    const auto give_up = [&] {
        stream.reset();
        abort_data();
        const auto reply = drain_after_abort(final_reply);
        if (reply && reply->kind() != 2) {
            fail(*reply);
        }
    };
    for (;;) {
        bool done = false;
        try {
            done = stream->handshake_step();
        } catch (const NetworkError&) {
            give_up();
            throw;
        }
        if (done) {
            break;
        }
        wait_for_data(data_fd, stream->events(POLLIN), final_reply, deadline, abort_data,
                      "Timed out during the TLS handshake of the data connection");
    }
    if (stream->fingerprint() != server_fingerprint_) {
        // Whatever the server answers to the aborted transfer, this is the reason.
        stream.reset();
        abort_data();
        drain_after_abort(final_reply);
        throw SecurityError(
            "The data connection presented another certificate than the control connection");
    }
    return stream;
}

QByteArray Client::receive_listing(const QByteArray& line) {
    set_type('A');
    UniqueFd data(open_data_connection());
    std::unique_ptr<TlsStream> secure;
    const auto abort_data = [&] {
        secure.reset();
        abort_socket(data);
    };
    std::optional<Reply> final_reply;
    start_transfer(line);
    QByteArray out;
    std::size_t lines = 0;
    char buf[65536];
    // Only data moves the deadline: replies on the control connection do not keep a stalled
    // transfer alive.
    auto deadline = reply_deadline();
    if (data_private_) {
        secure = secure_data(data.get(), final_reply, deadline, abort_data);
    }
    for (;;) {
        if (!secure || !secure->has_pending()) {
            wait_for_data(data.get(), secure ? secure->events(POLLIN) : short(POLLIN), final_reply,
                          deadline, abort_data, "Timed out receiving a listing from the server");
        }
        ssize_t n = 0;
        if (secure) {
            try {
                n = secure->read(buf, sizeof buf);
            } catch (const NetworkError&) {
                abort_data();
                const auto reply = drain_after_abort(final_reply);
                if (reply && reply->kind() != 2) {
                    fail(*reply);
                }
                throw;
            }
        } else {
            n = ::recv(data.get(), buf, sizeof buf, MSG_DONTWAIT);
        }
        if (n > 0) {
            lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
            if (static_cast<std::size_t>(out.size()) + static_cast<std::size_t>(n) >
                    kMaxListingBytes ||
                lines > kMaxListingLines) {
                abort_data();
                drain_after_abort(final_reply);
                throw NetworkError("The listing sent by the server is too large");
            }
            out.append(buf, static_cast<int>(n));
            deadline = reply_deadline();
            continue;
        }
        if (n == 0) {
            break;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
            continue;
        }
        const int err = errno;
        abort_data();
        const auto reply = drain_after_abort(final_reply);
        if (reply && reply->kind() != 2) {
            fail(*reply);
        }
        throw NetworkError("The data connection failed: " + errno_text(err));
    }
    if (secure) {
        secure->shutdown();  // close_notify when it fits; the server has ended its side
        secure.reset();
    }
    data.reset();
    finish_transfer(final_reply);
    return out;
}

// Ends the sending side of an encrypted data connection and waits for the server to end its
// own. The server sends TLS records of its own (session tickets) that nobody reads: closing
// the socket with them unread would reset the connection and lose the end of the file.
// Reading them through TLS also takes the new session they carry for the next data connection.
void Client::finish_sending(TlsStream& secure, int data_fd, std::optional<Reply>& final_reply,
                            Clock::time_point deadline, const std::function<void()>& abort_data) {
    ::shutdown(data_fd, SHUT_WR);
    char discard[16384];
    for (;;) {
        if (!secure.has_pending()) {
            wait_for_data(data_fd, secure.events(POLLIN), final_reply, deadline, abort_data,
                          "Timed out sending data to the server");
        }
        ssize_t n = -1;
        try {
            n = secure.read(discard, sizeof discard);
        } catch (const NetworkError&) {
            return;  // the data is out; the final reply tells whether the server has it all
        }
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            return;
        }
    }
}

void Client::stor(const QString& remote_path, const QString& local_file, Progress progress) {
    const QByteArray arg = encode_path(remote_path, utf8_, "path");
    const std::string shown = local_file.toStdString();
    // O_NONBLOCK: opening a named pipe without a writer would otherwise wait for one.
    UniqueFd file(
        ::open(QFile::encodeName(local_file).constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (file.get() < 0) {
        throw LocalFileError("Cannot open local file " + shown + ": " + errno_text(errno));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
        throw LocalFileError("Cannot read the size of " + shown + ": " + errno_text(errno));
    }
    if (!S_ISREG(st.st_mode)) {
        throw LocalFileError("Cannot upload " + shown + ": not a regular file");
    }
    const int flags = ::fcntl(file.get(), F_GETFL);
    if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        throw LocalFileError("Cannot open local file " + shown + ": " + errno_text(errno));
    }
    require_usable();

    set_type('I');
    UniqueFd data(open_data_connection());
    std::unique_ptr<TlsStream> secure;
    const auto abort_data = [&] {
        secure.reset();
        abort_socket(data);
    };
    std::optional<Reply> final_reply;
    start_transfer("STOR " + arg);
    // One deadline from STOR on: the wait for its preliminary reply, the handshake and the
    // data share it. Data moving extends it only once the server has answered STOR; until
    // then, bytes taken by the socket buffers say nothing about a server that froze.
    auto deadline = reply_deadline();
    // The data goes out only once the server has answered STOR: a server that has not read the
    // command yet may take early data, or an early end of an empty file, for a broken
    // connection. A failure reply ends the upload at once.
    const bool answered = await_preliminary(final_reply, abort_data, deadline);
    if (data_private_) {
        secure = secure_data(data.get(), final_reply, deadline, abort_data);
    }

    // Cuts the transfer short, reads the server's answer to that, and throws `error`. The data
    // connection is closed, not reset: a server that has not accepted it yet still sees it end
    // and answers, so the control connection stays in step. The caller reports the failure.
    const auto abort_with = [&](const LocalFileError& error) {
        secure.reset();
        data.reset();
        drain_after_abort(final_reply);
        throw error;
    };
    // The server cut the data connection: report its reply if it gave a reason.
    const auto data_lost = [&](int err) {
        abort_data();
        const auto reply = drain_after_abort(final_reply);
        if (reply && reply->kind() != 2) {
            fail(*reply);
        }
        throw NetworkError("The data connection was closed before the upload was complete: " +
                           errno_text(err));
    };

    // Gives the transfer up for the caller's own reason: the data connection is closed and the
    // server's answer read, so that the next command gets its own reply.
    const auto abandon = [&] {
        secure.reset();
        data.reset();
        drain_after_abort(final_reply);
    };
    // Whatever the progress callback throws, ftp::Error included, gives the transfer up.
    const auto report = [&](std::uint64_t bytes) {
        if (!progress) {
            return;
        }
        try {
            progress(bytes);
        } catch (...) {
            abandon();
            throw;
        }
    };

    SigpipeBlock no_sigpipe;
    std::uint64_t sent = 0;
    bool use_sendfile = !secure;  // the kernel cannot encrypt
    std::vector<char> buffer;
    std::size_t buffered = 0;
    std::size_t buffer_pos = 0;
    bool file_done = false;
    // Only data moves the deadline: replies on the control connection do not keep a
    // stalled transfer alive.
    const auto moved_on = [&] {
        // More than any socket buffers hold: the server reads, whether or not it answered.
        constexpr std::uint64_t kBuffered = 16 * 1024 * 1024;
        if (answered || sent > kBuffered)
            deadline = reply_deadline();
    };
    while (!file_done || buffer_pos < buffered) {
        wait_for_data(data.get(), secure ? secure->events(POLLOUT) : short(POLLOUT), final_reply,
                      deadline, abort_data, "Timed out sending data to the server");
        if (use_sendfile) {
            const ssize_t n = ::sendfile(data.get(), file.get(), nullptr, kChunkBytes);
            if (n > 0) {
                sent += static_cast<std::uint64_t>(n);
                moved_on();
                report(sent);
            } else if (n == 0) {
                file_done = true;
            } else if (errno == EINVAL || errno == ENOSYS) {
                use_sendfile = false;
            } else if (errno == EPIPE || errno == ECONNRESET || errno == ENOTCONN) {
                data_lost(errno);
            } else if (errno != EAGAIN && errno != EINTR) {
                abort_with(LocalFileError("Cannot read " + shown + ": " + errno_text(errno)));
            }
            continue;
        }
        if (buffer_pos == buffered) {
            buffer.resize(kChunkBytes);
            const ssize_t r = ::read(file.get(), buffer.data(), buffer.size());
            if (r < 0 && errno == EINTR) {
                continue;
            }
            if (r < 0) {
                abort_with(LocalFileError("Cannot read " + shown + ": " + errno_text(errno)));
            }
            buffered = static_cast<std::size_t>(r);
            buffer_pos = 0;
            if (r == 0) {
                file_done = true;
                continue;
            }
        }
        ssize_t n = 0;
        if (secure) {
            try {
                n = secure->write(buffer.data() + buffer_pos, buffered - buffer_pos);
            } catch (const NetworkError&) {
                data_lost(EPROTO);
            }
        } else {
            n = ::send(data.get(), buffer.data() + buffer_pos, buffered - buffer_pos,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (n > 0) {
            buffer_pos += static_cast<std::size_t>(n);
            sent += static_cast<std::uint64_t>(n);
            moved_on();
            report(sent);
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            data_lost(errno);
        }
    }
    struct stat after {};
    if (::fstat(file.get(), &after) != 0) {
        abort_with(LocalFileError("Cannot read the size of " + shown + ": " + errno_text(errno)));
    }
    if (static_cast<std::uint64_t>(after.st_size) != sent) {
        abort_with(LocalFileError("The local file " + shown +
                                  " changed while it was uploaded: " + std::to_string(sent) +
                                  " bytes sent, but it holds " + std::to_string(after.st_size)));
    }
    // Closing the data connection after the last byte tells the server the file is complete
    // (under TLS, after close_notify).
    if (secure) {
        while (!secure->shutdown()) {
            wait_for_data(data.get(), secure->events(POLLOUT), final_reply, deadline, abort_data,
                          "Timed out sending data to the server");
        }
        finish_sending(*secure, data.get(), final_reply, deadline, abort_data);
        secure.reset();
    }
    data.reset();
    finish_transfer(final_reply,
                    answered ? std::nullopt : std::optional<Clock::time_point>(deadline));
}

}  // namespace larkspan::ftp
