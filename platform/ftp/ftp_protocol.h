#pragma once

// Protocol pieces of the FTP client that need no socket: reply framing, reply-text parsers and
// the encoding of command arguments. Kept apart so that they can be tested and fuzzed alone.

#include "platform/ftp/ftp_security.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace larkspan::ftp {

// One complete server reply.
struct Reply {
    int code = 0;
    QStringList lines;  // every line of the reply, decoded from Latin-1, without line ends

    // The reply as one text: its lines joined with "\n".
    QString text() const { return lines.join(QLatin1Char('\n')); }
    int kind() const { return code / 100; }
};

// Splits the bytes of a control connection into replies (RFC 959 section 4.2). A multi-line
// reply ("123-...") ends only at a line that starts with the same code followed by a space (or
// that is the bare code); lines in between may hold anything, digits included. Lines end with
// CRLF or a bare LF. Malformed input (no valid code, a NUL byte, a line longer than
// kMaxLineBytes, a reply longer than kMaxReplyBytes) makes feed() throw NetworkError; the parser
// is then unusable.
class ReplyParser {
  public:
    static constexpr std::size_t kMaxLineBytes = 8 * 1024;
    static constexpr std::size_t kMaxReplyBytes = 64 * 1024;

    // Consumes bytes and appends every reply completed by them to `out`. Returns how many bytes
    // were consumed: feed() stops right after the end of the first completed reply when
    // `stop_after_first` is set, so that the caller can keep the rest for later.
    std::size_t feed(const char* data, std::size_t size, std::vector<Reply>& out,
                     bool stop_after_first = false);

    // True while part of a reply has been received but not its end.
    bool in_reply() const { return !lines_.isEmpty() || !line_.isEmpty(); }
    void reset();

  private:
    void finish_line(std::vector<Reply>& out, bool& completed);

    QByteArray line_;
    QStringList lines_;
    int code_ = 0;
    std::size_t reply_bytes_ = 0;
};

// Host and port of a server address: "name", "name:port", "[v6]", "[v6]:port" or a bare IPv6
// literal; port 21 when none is given. Throws ArgumentError for anything else.
std::pair<QString, quint16> parse_host_port(const QString& text);

// A server address as the user writes it: an optional "ftps://" or "ftp://" (any case; one
// trailing "/" is allowed after the host), then what parse_host_port() takes.
struct ServerAddress {
    Security security = Security::Auto;
    QString host;
    quint16 port = 21;
};
ServerAddress parse_server_address(const QString& text);

// Encodes a command argument (name, path or credential) as Latin-1. Throws ArgumentError when
// it holds a character above U+00FF or a CR, LF or NUL. `what` names the argument in the message.
QByteArray encode_argument(const QString& value, const char* what);

// Encodes a path name for a connection in UTF-8 (RFC 2640) or, when `utf8` is false, in
// Latin-1 (as encode_argument). In UTF-8, a lone U+DC80..U+DCFF stands for the byte 0x80..0xFF
// that decode_name could not read (a name that is not valid UTF-8 on the server) and becomes
// that byte again; any other lone surrogate, like a CR, LF or NUL, throws ArgumentError.
QByteArray encode_path(const QString& value, bool utf8, const char* what);

// Decodes a name the server sent: Latin-1, or for a UTF-8 connection UTF-8 in which every byte
// that is not part of a valid sequence becomes the lone surrogate U+DC00 + byte, so that
// encode_path gives the same bytes back.
QString decode_name(const QByteArray& bytes, bool utf8);

// True when `text` holds a lone surrogate U+DC80..U+DCFF: a byte of a server's name that is
// not valid UTF-8.
bool has_escaped_bytes(const QString& text);

// True when a reply to FEAT lists the feature UTF8 (RFC 2640) on one of its feature lines.
bool features_list_utf8(const Reply& reply);

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(const QByteArray& bytes);

// The port of a 227 reply: the six numbers h1,h2,h3,h4,p1,p2 found anywhere in the text, each
// at most 255. The address part is returned too but the client never uses it. Throws
// NetworkError when the text holds no such numbers.
std::pair<QString, quint16> parse_pasv_reply(const QString& text);

// The port of a 229 reply: "(|||port|)" with any delimiter. Throws NetworkError.
quint16 parse_epsv_reply(const QString& text);

// The folder of a 257 reply: the text between the first quote and its closing quote, with
// doubled quotes ("") read as one. Servers that do not double the quotes inside the name are
// understood too: the name then ends at the last quote followed by a space or the line's end.
// Throws NetworkError when there is no quoted name.
QString parse_pwd_reply(const QString& text);

// True when a path holds a character that some servers expand as a pattern in NLST.
bool has_wildcards(const QString& path);

// A listing command's argument for `path`: "./" is put before a relative path starting with
// "-", which servers would otherwise read as options.
QString listing_argument(const QString& path);

// The number of a 213 reply to SIZE. Throws NetworkError when it is not a whole number.
std::uint64_t parse_size_reply(const QString& text);

struct MlsdEntry {
    QString name;
    std::map<QString, QString> facts;  // fact names in lower case, values as sent
};

// One line of an MLSD listing ("fact=value;fact=value; name"), or nothing when the line has no
// space separating facts and name.
std::optional<MlsdEntry> parse_mlsd_line(const QString& line);

// One line of a LIST listing in the usual Unix form, as "ls -l" writes it:
//   drwxr-xr-x    2 1000     1000         4096 Dec 15 19:05 name
//   -rw-r--r--    1 ftp      ftp      12345678 Mar  3  2024 name with spaces
//   lrwxrwxrwx    1 ftp      ftp             4 Dec 15 19:05 alias -> real
// The type letter comes first, then nine permission letters (and perhaps a "+", "@" or "."),
// the link count, owner, group (some servers leave it out), size ("major, minor" for devices),
// the date ("Mon DD HH:MM" or "Mon DD YYYY") and, after one space, the name as sent: spaces
// inside and at its start are kept. A link's name ends before its first " -> ".
struct ListEntry {
    char type = 0;  // the type letter: 'd' folder, '-' file, 'l' link, 'c', 'b', 'p', 's' ...
    QString name;
    QString link_target;  // for 'l': what follows " -> " (may be empty)
};

// One line of a LIST listing in the Unix form above, or nothing for any other form (DOS/IIS
// style, "total 12", an empty name ...).
std::optional<ListEntry> parse_unix_list_line(const QString& line);

// Splits listing data (CRLF or LF line ends) into its non-empty lines, decoded as decode_name
// does.
QStringList split_listing(const QByteArray& data, bool utf8 = false);

}  // namespace larkspan::ftp
