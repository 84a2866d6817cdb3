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
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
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
// True when `peer`, the address `fd` is connected to, is on this host: a loopback address, or
// the address of this end of the connection.
bool on_this_host(int fd, const sockaddr_storage& peer) {
    if (peer.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        if ((ntohl(in.sin_addr.s_addr) >> 24) == 127) {
            return true;
        }
    } else if (peer.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
        if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) {
            return true;
        }
        if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127) {
            return true;
        }
    }
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.ss_family != peer.ss_family) {
        return false;
    }
    if (peer.ss_family == AF_INET) {
        return reinterpret_cast<const sockaddr_in&>(local).sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in&>(peer).sin_addr.s_addr;
    }
    if (peer.ss_family == AF_INET6) {
        return std::memcmp(&reinterpret_cast<const sockaddr_in6&>(local).sin6_addr,
                           &reinterpret_cast<const sockaddr_in6&>(peer).sin6_addr,
                           sizeof(in6_addr)) == 0;
    }
    return false;
}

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
    peer_on_this_host_ = on_this_host(fd, peer_);
    fd_ = fd;
    open_ = true;
    type_ = 0;
    prepared_port_.reset();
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
    utf8_names_.clear();
    Reply reply = command("USER " + user_bytes);
    if (reply.kind() == 3) {
        reply = command("PASS " + pass_bytes);
    }
    if (reply.kind() == 3) {
        reply = command("ACCT ");
    }
    if (reply.kind() == 5) {
        throw LoginRefused(reply.code, shown_reply(reply));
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
    prepared_port_.reset();
    utf8_ = false;
    utf8_names_.clear();
    first_encrypted_reply_ = nullptr;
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
    return decoded_path(parse_pwd_reply(reply.lines.first()));
}

void Client::cwd(const QString& path) {
    const QByteArray arg = encode(path.isEmpty() ? QStringLiteral(".") : path);
    command_expect_2xx("CWD " + arg);
}

QString Client::mkd(const QString& path) {
    const QByteArray arg = encode(path);
    const Reply reply = command_expect_2xx("MKD " + arg);
    if (reply.code != 257 || !reply.lines.first().contains(QLatin1Char('"'))) {
        return QString();
    }
    return decoded_path(parse_pwd_reply(reply.lines.first()));
}

void Client::dele(const QString& path) {
    const QByteArray arg = encode(path);
    const Reply reply = command("DELE " + arg);
    if (reply.code != 250 && reply.code != 200) {
        fail(reply);
    }
}

void Client::rename(const QString& from, const QString& to) {
    const QByteArray from_bytes = encode(from);
    const QByteArray to_bytes = encode(to);
    const Reply reply = command("RNFR " + from_bytes);
    if (reply.kind() != 3) {
        fail(reply);
    }
    command_expect_2xx("RNTO " + to_bytes);
}

std::uint64_t Client::size(const QString& path) {
    const QByteArray arg = encode(path);
    set_type('I');
    const Reply reply = command("SIZE " + arg);
    if (reply.code != 213) {
        fail(reply);
    }
    return parse_size_reply(reply.lines.last());
}

std::optional<std::uint64_t> Client::size_if_reported(const QString& path) {
    const QByteArray arg = encode(path);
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
    const QByteArray arg = encode(listing_argument(path));
    if (has_wildcards(path)) {
        return noted(list_inside(path, "NLST "), Listing::Names);
    }
    return noted(split_listing(receive_listing("NLST " + arg), utf8_), Listing::Names);
}

QStringList Client::list(const QString& path) {
    if (path.isEmpty()) {
        return noted(split_listing(receive_listing("LIST"), utf8_), Listing::Long);
    }
    const QByteArray arg = encode(listing_argument(path));
    if (has_wildcards(path)) {
        return noted(list_inside(path, "LIST"), Listing::Long);
    }
    return noted(split_listing(receive_listing("LIST " + arg), utf8_), Listing::Long);
}

// Lists a folder whose name a server could take for a pattern: change into it, list the working
// folder, change back. The caller holds the lock around the whole, so no other user of the
// connection sees the changed working folder.
QStringList Client::list_inside(const QString& path, const QByteArray& command) {
    const QString back = pwd();
    if (back.isEmpty()) {
        throw ReplyError(
            257, "The server did not name its working folder: " + last_response_.toStdString());
    }
    cwd(path);
    QStringList lines;
    try {
        lines = split_listing(receive_listing(command), utf8_);
    } catch (...) {
        try {
            cwd(back);
        } catch (const Error&) {
        }
        throw;
    }
    cwd(back);
    return lines;
}

std::vector<MlsdEntry> Client::mlsd(const QString& path) {
    const QByteArray arg = encode(listing_argument(path));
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
    for (const QString& line : noted(split_listing(data, utf8_), Listing::Facts)) {
        if (auto entry = parse_mlsd_line(line)) {
            entries.push_back(std::move(*entry));
        }
    }
    return entries;
}

// --- names on a connection without UTF8 among its features ----------------------------------
//
// Such a server sends its names' bytes as they are; many store UTF-8 (vsftpd by default) but
// do not say so. A name whose bytes are valid UTF-8 (and not plain ASCII) is shown as UTF-8,
// any other as Latin-1, as before. Commands must send each name's very bytes again, so the
// connection remembers which names it has shown as UTF-8: those go back in UTF-8, every other
// name in Latin-1.

QString Client::shown(const QString& latin1) const {
    if (utf8_) {
        return latin1;
    }
    bool plain = true;
    for (const QChar c : latin1) {
        if (c.unicode() > 0x7f) {
            plain = false;
            break;
        }
    }
    if (plain) {
        return latin1;
    }
    const QByteArray bytes = latin1.toLatin1();
    // decode_name, not QString::fromUtf8: that one drops a leading U+FEFF.
    return is_valid_utf8(bytes) ? decode_name(bytes, true) : latin1;
}

void Client::note_utf8_name(const QString& name) {
    for (const QString& part : name.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        for (const QChar c : part) {
            if (c.unicode() > 0x7f) {
                utf8_names_.insert(part);
                break;
            }
        }
    }
}

// Lines of a listing decoded by split_listing (as Latin-1 on such a connection): each shown as
// above, and the names shown as UTF-8 remembered.
QStringList Client::noted(QStringList lines, Listing kind) {
    if (utf8_) {
        return lines;
    }
    for (QString& line : lines) {
        QString text = shown(line);
        if (text.size() == line.size() && text == line) {
            continue;
        }
        line = std::move(text);
        switch (kind) {
            case Listing::Names:
                note_utf8_name(line);
                break;
            case Listing::Facts:
                if (auto entry = parse_mlsd_line(line)) {
                    note_utf8_name(entry->name);
                }
                break;
            case Listing::Long:
                if (auto entry = parse_unix_list_line(line)) {
                    note_utf8_name(entry->name);
                    note_utf8_name(entry->link_target);
                } else {
                    note_utf8_name(line);  // a form the walk does not read: its NLST decides
                }
                break;
        }
    }
    return lines;
}

QString Client::decoded_path(const QString& latin1) {
    if (utf8_) {
        return decode_name(latin1.toLatin1(), true);
    }
    const QString text = shown(latin1);
    if (text != latin1) {
        note_utf8_name(text);
    }
    return text;
}

QByteArray Client::encode(const QString& path) const {
    if (utf8_ || utf8_names_.isEmpty()) {
        return encode_path(path, utf8_, "path");
    }
    QByteArray out;
    const QStringList parts = path.split(QLatin1Char('/'));
    for (int i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            out.append('/');
        }
        out.append(encode_path(parts[i], utf8_names_.contains(parts[i]), "path"));
    }
    return out;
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

std::string Client::shown_reply(const Reply& reply) const {
    // The text is only shown: on a UTF-8 connection it is read as UTF-8, bad bytes replaced.
    return (utf8_ ? QString::fromUtf8(reply.text().toLatin1()) : shown(reply.text())).toStdString();
}

void Client::fail(const Reply& reply) const {
    const std::string text = shown_reply(reply);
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
    last_response_ = utf8_ ? QString::fromUtf8(reply.text().toLatin1()) : shown(reply.text());
    if (tls_ && first_encrypted_reply_) {
        const std::function<void()> call = std::move(first_encrypted_reply_);
        first_encrypted_reply_ = nullptr;
        call();
    }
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

bool Client::still_open() {
    try {
        expect_idle_control();
        return true;
    } catch (const Error&) {
        return false;
    }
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
    const std::optional<quint16> prepared = prepared_port_;
    prepared_port_.reset();
    if (prepared && Clock::now() - prepared_at_ < prepared_life_) {
        port = *prepared;
        if (peer_.ss_family == AF_INET6) {
            reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port);
        } else {
            reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
        }
        const int fd = connect_address(reinterpret_cast<sockaddr*>(&addr), peer_len_,
                                       peer_.ss_family, timeout_ms());
        if (fd >= 0) {
            return fd;
        }
        // The server no longer listens there: a fresh passive port, as without one.
    }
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

// --- data connections -------------------------------------------------------------------------
//
// One transfer over a passive data connection, from the transfer command to its final reply:
// listings receive, uploads send. The control connection is read while the data moves: a
// server may send its 1xx late, not at all, or its final reply before the data connection has
// ended. Only moving data extends the deadline: replies do not keep a stalled transfer alive.
//
// A transfer ends in one of these ways, each one method:
//   finish()     all data moved: the data connection is closed (under TLS after close_notify)
//                and the final reply must be 2xx;
//   lost(why)    the data connection broke: the server's reply is reported when it gave a
//                reason, NetworkError `why` otherwise;
//   give_up()    cut short on our side (a local file that cannot be read, a listing too large,
//                a progress callback that threw): the data connection is closed and the
//                server's answer to that read, so that the next command gets its own reply; the
//                caller then throws its own reason;
//   refused      a negative reply while waiting, or the deadline passing: the data connection
//                is reset and the reply (or NetworkError) thrown; after a time-out the control
//                connection is out of step.
// Any other exception that leaves a transfer resets its data connection.
class Client::DataTransfer {
  public:
    enum class Direction { Receive, Send };

    DataTransfer(Client& client, char type, const QByteArray& command, Direction direction)
        : c_(client), direction_(direction) {
        c_.set_type(type);
        data_.reset(c_.open_data_connection());
        c_.expect_idle_control();
        c_.send_line(command);
        // One deadline from the command on: the wait for its preliminary reply, the handshake
        // and the data share it.
        deadline_ = c_.reply_deadline();
        // Uploads wait for the server's answer to STOR: a server that has not read the command
        // yet may take early data, or an early end of an empty file, for a broken connection.
        answered_ = direction_ == Direction::Receive || await_preliminary();
        if (c_.data_private_) {
            secure();
        }
    }
    ~DataTransfer() { reset(); }
    DataTransfer(const DataTransfer&) = delete;
    DataTransfer& operator=(const DataTransfer&) = delete;

    bool encrypted() const { return tls_ != nullptr; }
    int fd() const { return data_.get(); }

    // Waits until data can move, taking the replies that arrive meanwhile.
    void wait() {
        if (direction_ == Direction::Receive && tls_ && tls_->has_pending()) {
            return;
        }
        const short want = direction_ == Direction::Receive ? POLLIN : POLLOUT;
        wait_for(tls_ ? tls_->events(want) : want, direction_ == Direction::Receive
                                                       ? "Timed out receiving a listing from "
                                                         "the server"
                                                       : "Timed out sending data to the server");
    }

    // Bytes received into `buf`: 0 at the end of the data, -1 with errno when none came.
    ssize_t receive(char* buf, std::size_t size) {
        if (!tls_) {
            return ::recv(data_.get(), buf, size, MSG_DONTWAIT);
        }
        try {
            return tls_->read(buf, size);
        } catch (const NetworkError& e) {
            lost(e.what());
        }
    }

    // Bytes sent from `buf`, or -1 with errno.
    ssize_t send(const char* buf, std::size_t size) {
        if (!tls_) {
            return ::send(data_.get(), buf, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        try {
            return tls_->write(buf, size);
        } catch (const NetworkError&) {
            errno = EPROTO;
            return -1;
        }
    }

    // Data moved: the deadline starts again. An upload the server has not answered yet only
    // counts once more went out than any socket buffers hold: bytes they take say nothing of
    // a server that froze.
    void moved(std::uint64_t total) {
        constexpr std::uint64_t kBuffered = 16 * 1024 * 1024;
        if (answered_ || total > kBuffered) {
            deadline_ = c_.reply_deadline();
        }
    }

    void finish() {
        if (tls_ && direction_ == Direction::Send) {
            while (!tls_->shutdown()) {
                wait_for(tls_->events(POLLOUT), "Timed out sending data to the server");
            }
            drain_sessions();
        } else if (tls_) {
            tls_->shutdown();  // close_notify when it fits; the server has ended its side
        }
        tls_.reset();
        data_.reset();
        if (!final_reply_) {
            // A server that never answered the upload has only what is left of the deadline.
            final_reply_ = answered_ ? c_.read_final_reply() : c_.read_final_reply(deadline_);
        }
        if (final_reply_->kind() != 2) {
            c_.fail(*final_reply_);
        }
    }

    [[noreturn]] void lost(const std::string& why) {
        reset();
        const auto reply = drain();
        if (reply && reply->kind() != 2) {
            c_.fail(*reply);
        }
        throw NetworkError(why);
    }

    void give_up() {
        tls_.reset();
        data_.reset();  // closed, not reset: a server that has not accepted it yet sees it end
        drain();
    }

  private:
    // Resets the data connection, so that the server sees the transfer aborted.
    void reset() {
        tls_.reset();
        abort_socket(data_);
    }

    [[noreturn]] void refuse(const Reply& reply) {
        reset();
        c_.fail(reply);
    }

    [[noreturn]] void time_out(const char* message) {
        reset();
        c_.break_connection(message);
    }

    // The final reply of a transfer cut short, so that the control connection stays in step;
    // nothing when it could not be read.
    std::optional<Reply> drain() {
        if (final_reply_) {
            return final_reply_;
        }
        try {
            final_reply_ = c_.read_final_reply();
        } catch (const Error&) {
        }
        return final_reply_;
    }

    // Takes the replies that arrived on the control connection: a 1xx goes by, a 2xx is the
    // final reply, anything else refuses the transfer.
    void take_replies() {
        while (!final_reply_) {
            std::optional<Reply> parsed = c_.parse_buffered();
            if (!parsed) {
                return;
            }
            Reply reply = c_.accept(std::move(*parsed));
            if (reply.kind() == 2) {
                final_reply_ = std::move(reply);
            } else if (reply.kind() != 1) {
                refuse(reply);
            }
        }
    }

    // Waits until the data connection is ready for `events`.
    void wait_for(short events, const char* timeout_message) {
        for (;;) {
            pollfd fds[2] = {{data_.get(), events, 0}, {final_reply_ ? -1 : c_.fd_, POLLIN, 0}};
            const int rc = poll_retry(fds, 2, remaining_ms(deadline_));
            if (rc > 0 && fds[1].revents != 0) {
                c_.pump_control(0);
                take_replies();
            }
            if (rc > 0 && fds[0].revents != 0) {
                return;
            }
            if (rc == 0 || Clock::now() >= deadline_) {
                time_out(timeout_message);
            }
        }
    }

    // True when the server answered STOR (1xx or 2xx) before the grace for servers that send
    // no preliminary reply: half the time-out at most, since the data and the final reply need
    // the rest.
    bool await_preliminary() {
        auto grace = c_.preliminary_grace_;
        if (c_.timeout_) {
            grace = std::min(
                grace, std::chrono::duration_cast<std::chrono::milliseconds>(*c_.timeout_ / 2));
        }
        const auto until = std::min(deadline_, Clock::now() + grace);
        for (;;) {
            if (std::optional<Reply> parsed = c_.parse_buffered()) {
                Reply reply = c_.accept(std::move(*parsed));
                if (reply.kind() == 1) {
                    return true;
                }
                if (reply.kind() == 2) {
                    final_reply_ = std::move(reply);
                    return true;
                }
                refuse(reply);
            }
            const int wait = remaining_ms(until);
            if (wait == 0 || !c_.pump_control(wait)) {
                return false;
            }
        }
    }

    // PROT P: the handshake resumes the control connection's TLS session, and the certificate
    // must be the control connection's. A failed handshake reports the server's reply when it
    // gave one.
    void secure() {
        tls_ = std::make_unique<TlsStream>(data_.get(), c_.host_, c_.tls_.get());
        for (;;) {
            bool done = false;
            try {
                done = tls_->handshake_step();
            } catch (const NetworkError& e) {
                lost(e.what());
            }
            if (done) {
                break;
            }
            wait_for(tls_->events(POLLIN),
                     "Timed out during the TLS handshake of the data "
                     "connection");
        }
        if (tls_->fingerprint() != c_.server_fingerprint_) {
            // Whatever the server answers to the aborted transfer, this is the reason.
            reset();
            drain();
            throw SecurityError(
                "The data connection presented another certificate than the control "
                "connection");
        }
    }

    // After close_notify on an upload: the server sends TLS records of its own (session
    // tickets) that nobody reads, and closing the socket with them unread would reset the
    // connection and lose the end of the file. Reading them through TLS also takes the new
    // session they carry for the next data connection.
    void drain_sessions() {
        ::shutdown(data_.get(), SHUT_WR);
        char discard[16384];
        for (;;) {
            if (!tls_->has_pending()) {
                wait_for(tls_->events(POLLIN), "Timed out sending data to the server");
            }
            ssize_t n = -1;
            try {
                n = tls_->read(discard, sizeof discard);
            } catch (const NetworkError&) {
                return;  // the data is out; the final reply tells whether the server has it all
            }
            if (n == 0 || (n < 0 && errno != EAGAIN)) {
                return;
            }
        }
    }

    Client& c_;
    const Direction direction_;
    UniqueFd data_;
    std::unique_ptr<TlsStream> tls_;
    std::optional<Reply> final_reply_;
    Clock::time_point deadline_;
    bool answered_ = true;
};

QByteArray Client::receive_listing(const QByteArray& line) {
    DataTransfer transfer(*this, 'A', line, DataTransfer::Direction::Receive);
    QByteArray out;
    std::size_t lines = 0;
    char buf[65536];
    for (;;) {
        transfer.wait();
        const ssize_t n = transfer.receive(buf, sizeof buf);
        if (n > 0) {
            lines += static_cast<std::size_t>(std::count(buf, buf + n, '\n'));
            if (static_cast<std::size_t>(out.size()) + static_cast<std::size_t>(n) >
                    kMaxListingBytes ||
                lines > kMaxListingLines) {
                transfer.give_up();
                throw NetworkError("The listing sent by the server is too large");
            }
            out.append(buf, static_cast<int>(n));
            transfer.moved(static_cast<std::uint64_t>(out.size()));
        } else if (n == 0) {
            transfer.finish();
            return out;
        } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            transfer.lost("The data connection failed: " + errno_text(errno));
        }
    }
}

namespace {

// The local file of an upload, opened for reading: a regular file, whose size is checked
// again once it has been sent.
UniqueFd open_upload(const QString& local_file, const std::string& shown) {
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
    return file;
}

bool connection_gone(int err) {
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN;
}

}  // namespace

// The upload: the file goes out with sendfile on a plain data connection, through a buffer
// under TLS (or where sendfile does not work). It ends in one of four ways:
//   - all bytes sent and the file still that size: finish() (the final reply decides);
//   - the data connection broke: lost() (the server's reason, if it gave one);
//   - the local file could not be read or changed meanwhile: give_up(), then LocalFileError;
//   - the progress callback threw: give_up(), then its exception.
// Replies refusing the transfer, and the time-out, end it inside the transfer's waits.
void Client::stor(const QString& remote_path, const QString& local_file, Progress progress) {
    const QByteArray arg = encode(remote_path);
    const std::string shown = local_file.toStdString();
    UniqueFd file = open_upload(local_file, shown);
    require_usable();
    DataTransfer transfer(*this, 'I', "STOR " + arg, DataTransfer::Direction::Send);

    SigpipeBlock no_sigpipe;
    std::uint64_t sent = 0;
    std::optional<LocalFileError> local_error;
    // The kernel cannot encrypt. A server on this host copies pages that sendfile() handed
    // over untouched (cold in the processor's caches) more slowly than bytes this process has
    // just copied, so the upload is faster read and sent; to another host sendfile() saves our
    // processor the copy (bench/ftp/README.md has the figures).
    bool use_sendfile =
        !transfer.encrypted() && (upload_copy_ == UploadCopy::Sendfile ||
                                  (upload_copy_ == UploadCopy::Automatic && !peer_on_this_host_));
    std::unique_ptr<char[]> buffer;  // not zero-filled: a small file touches a page or two
    std::size_t buffered = 0;
    std::size_t buffer_pos = 0;
    bool file_done = false;
    while (!local_error && (!file_done || buffer_pos < buffered)) {
        transfer.wait();
        ssize_t n = 0;
        if (use_sendfile) {
            n = ::sendfile(transfer.fd(), file.get(), nullptr, kChunkBytes);
            if (n == 0) {
                file_done = true;
            } else if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
                use_sendfile = false;
                continue;
            } else if (n < 0 && !connection_gone(errno) && errno != EAGAIN && errno != EINTR) {
                local_error = LocalFileError("Cannot read " + shown + ": " + errno_text(errno));
                continue;
            }
        } else {
            if (buffer_pos == buffered) {
                if (!buffer) {
                    buffer.reset(new char[kChunkBytes]);
                }
                const ssize_t r = ::read(file.get(), buffer.get(), kChunkBytes);
                if (r < 0 && errno == EINTR) {
                    continue;
                }
                if (r < 0) {
                    local_error = LocalFileError("Cannot read " + shown + ": " + errno_text(errno));
                    continue;
                }
                buffered = static_cast<std::size_t>(r);
                buffer_pos = 0;
                file_done = r == 0;
                if (file_done) {
                    continue;
                }
            }
            n = transfer.send(buffer.get() + buffer_pos, buffered - buffer_pos);
            if (n > 0) {
                buffer_pos += static_cast<std::size_t>(n);
            }
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
            transfer.lost("The data connection was closed before the upload was complete: " +
                          errno_text(errno));
        }
        if (n > 0) {
            sent += static_cast<std::uint64_t>(n);
            transfer.moved(sent);
            if (progress) {
                try {
                    progress(sent);
                } catch (...) {
                    transfer.give_up();
                    throw;
                }
            }
        }
    }
    if (!local_error) {
        struct stat after {};
        if (::fstat(file.get(), &after) != 0) {
            local_error =
                LocalFileError("Cannot read the size of " + shown + ": " + errno_text(errno));
        } else if (static_cast<std::uint64_t>(after.st_size) != sent) {
            local_error =
                LocalFileError("The local file " + shown +
                               " changed while it was uploaded: " + std::to_string(sent) +
                               " bytes sent, but it holds " + std::to_string(after.st_size));
        }
    }
    if (local_error) {
        transfer.give_up();
        throw *local_error;
    }
    // Closing the data connection after the last byte tells the server the file is complete.
    transfer.finish();
}

std::optional<std::uint64_t> Client::stor_and_size(const QString& remote_path,
                                                   const QString& local_file, bool more_follow,
                                                   Progress progress) {
    const QByteArray arg = encode(remote_path);
    stor(remote_path, local_file, std::move(progress));
    set_type('I');
    expect_idle_control();
    // No transfer runs now: the server takes both commands in order and answers each.
    send_line("SIZE " + arg);
    const bool v6 = peer_.ss_family == AF_INET6;
    if (more_follow) {
        send_line(v6 ? "EPSV" : "PASV");
    }
    const Reply size_reply = read_final_reply();
    if (size_reply.code == 421) {
        fail(size_reply);  // nothing follows a 421
    }
    if (more_follow) {
        const Reply passive = read_final_reply();
        try {
            if (!v6 && passive.code == 227) {
                prepared_port_ = parse_pasv_reply(passive.text()).second;
            } else if (v6 && passive.code == 229) {
                prepared_port_ = parse_epsv_reply(passive.text());
            }
            prepared_at_ = Clock::now();
        } catch (const Error&) {
            // An unreadable answer: the next transfer asks again.
        }
        if (passive.code == 421) {
            fail(passive);
        }
    }
    if (size_reply.code == 213) {
        return parse_size_reply(size_reply.lines.last());
    }
    if (size_reply.code == 550) {
        try {
            fail(size_reply);
        } catch (const PermanentReplyError& e) {
            throw NotStoredUnderNameError(e.code(), e.what());
        }
    }
    if (size_reply.kind() >= 4) {
        fail(size_reply);
    }
    return std::nullopt;
}

}  // namespace larkspan::ftp
