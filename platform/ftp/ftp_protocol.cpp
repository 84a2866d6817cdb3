/*
 * Turns what an FTP server sends into values, and addresses and path names into what can be sent;
 * nothing here does any I/O. Control bytes pass through ReplyParser, where feed() collects a line
 * and finish_line() collects lines until the reply is complete, both working on state kept between
 * calls. The remaining functions hold no state: they take the text of one reply, one listing line
 * or one name. Replies that break the protocol throw NetworkError through malformed(), addresses
 * or names that cannot be used throw ArgumentError, and listing lines in another form just give no
 * entry. In UTF-8 mode encode_path() undoes decode_name() byte for byte, even for names that are
 * not valid UTF-8.
 */
#include "platform/ftp/ftp_protocol.h"

#include "platform/ftp/ftp_errors.h"

#include <QRegularExpression>
#include <QUrl>

#include <arpa/inet.h>

#include <limits>
#include <tuple>
#include <vector>

namespace larkspan::ftp {

namespace {

// A short, printable excerpt of a line the server sent, for error messages.
std::string excerpt(const QByteArray& line) {
    // Counts bytes of the line, not the dots: a 100-byte line gives 80 characters and "...". Bytes
    // outside printable ASCII become "?", so that control bytes from the server do not reach an
    // error message.
    constexpr int kMax = 80;
    std::string out;
    for (int i = 0; i < line.size() && i < kMax; ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
    }
    if (line.size() > kMax) {
        out += "...";
    }
    return out;
}

// Compares with the ASCII digits directly, so a byte above 0x7F, negative where char is signed, is
// simply no digit; std::isdigit would need a cast first.
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Never returns, and callers rely on that: after a failed check they go on without an else branch.
[[noreturn]] void malformed(const std::string& why) {
    throw NetworkError("Malformed reply from the server: " + why);
}

}  // namespace

// The four fields go together. A line left in lines_ would make the next reply's first line count
// as a continuation of the old one, and a stale byte count would shorten the next reply's limit.
void ReplyParser::reset() {
    line_.clear();
    lines_.clear();
    code_ = 0;
    reply_bytes_ = 0;
}

// Returns how many bytes were used. With `stop_after_first` that ends just behind the line feed
// completing a reply: "220 a\r\n230 b\r\n" gives 7, and the caller keeps the rest. Otherwise all
// bytes are used and `out` may gain several replies. A reply cut anywhere between two calls is
// carried on, since its parts stay in the members.
std::size_t ReplyParser::feed(const char* data, std::size_t size, std::vector<Reply>& out,
                              bool stop_after_first) {
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        // Counts across lines and calls until finish_line() completes the reply. The line limit
        // alone would not stop a multi-line reply that never ends.
        if (++reply_bytes_ > kMaxReplyBytes) {
            malformed("the reply is longer than " + std::to_string(kMaxReplyBytes) + " bytes");
        }
        if (c == '\0') {
            malformed("it contains a NUL byte");
        }
        if (c != '\n') {
            // The carriage return still counts here, because it is only removed once the line feed
            // has come.
            if (static_cast<std::size_t>(line_.size()) >= kMaxLineBytes) {
                malformed("a line is longer than " + std::to_string(kMaxLineBytes) + " bytes");
            }
            line_.append(c);
            continue;
        }
        bool completed = false;
        finish_line(out, completed);
        // A line feed inside a multi-line reply leaves `completed` false, so the loop goes on to
        // the closing line.
        if (completed && stop_after_first) {
            return i + 1;
        }
    }
    return size;
}

void ReplyParser::finish_line(std::vector<Reply>& out, bool& completed) {
    // Lines ending in a bare line feed pass too. Just one carriage return is removed; another
    // before it stays in the text.
    if (line_.endsWith('\r')) {
        line_.chop(1);
    }
    const bool starts_with_code =
        line_.size() >= 3 && is_digit(line_[0]) && is_digit(line_[1]) && is_digit(line_[2]);
    // An empty lines_ means that no reply is under way, so this line has to open one;
    // finish_line() empties it again after each complete reply.
    if (lines_.isEmpty()) {
        // "220", "220 text" and "220-text" can open a reply; an empty line, "2201" or "600 text"
        // cannot. The length test on the left also guards the reads of line_[0] and line_[3].
        if (!starts_with_code || line_[0] < '1' || line_[0] > '5' ||
            (line_.size() > 3 && line_[3] != ' ' && line_[3] != '-')) {
            malformed("\"" + excerpt(line_) + "\"");
        }
        code_ = (line_[0] - '0') * 100 + (line_[1] - '0') * 10 + (line_[2] - '0');
        const bool multi_line = line_.size() > 3 && line_[3] == '-';
        // Latin-1 turns each byte into the character of the same number, so no byte is lost and a
        // name inside the reply can still be decoded as UTF-8 later.
        lines_.append(QString::fromLatin1(line_));
        line_.clear();
        if (multi_line) {
            return;
        }
    } else {
        // Only the opening code followed by a space or nothing closes the reply. After
        // "211-Features", the lines " UTF8", "211-more" and "220 x" are all content, and "211 End"
        // closes it.
        const bool last = starts_with_code && line_.left(3).toInt() == code_ &&
                          (line_.size() == 3 || line_[3] == ' ');
        lines_.append(QString::fromLatin1(line_));
        line_.clear();
        if (!last) {
            return;
        }
    }
    out.push_back(Reply{code_, lines_});
    lines_.clear();
    code_ = 0;
    reply_bytes_ = 0;
    completed = true;
}

ServerAddress parse_server_address(const QString& input) {
    QString text = input.trimmed();
    ServerAddress address;
    const auto take_scheme = [&](const QString& scheme, Security security) {
        if (!text.startsWith(scheme, Qt::CaseInsensitive)) {
            return false;
        }
        text = text.mid(scheme.size());
        if (text.endsWith(QLatin1Char('/'))) {
            text.chop(1);
        }
        address.security = security;
        return true;
    };
    // The second scheme is tried only when the first did not match, so at most one is removed; a
    // repeated one still holds slashes and is refused below.
    if (!take_scheme(QStringLiteral("ftps://"), Security::Required)) {
        take_scheme(QStringLiteral("ftp://"), Security::Plain);
    }
    std::tie(address.host, address.port) = parse_host_port(text);
    return address;
}

// Accepts "name", "name:port", "[v6]", "[v6]:port" and a bare IPv6 literal, and returns port 21
// where none is given. The host comes back without brackets.
std::pair<QString, quint16> parse_host_port(const QString& input) {
    const QString text = input.trimmed();
    const auto bad = [&](const QString& why) -> ArgumentError {
        return ArgumentError((QStringLiteral("Invalid server address \"") + text.left(100) +
                              QStringLiteral("\": ") + why)
                                 .toStdString());
    };
    if (text.isEmpty()) {
        throw ArgumentError("No server address given");
    }
    // The text is already trimmed, so a space found here lies inside it. The "@" test also refuses
    // the "user@host" form.
    for (const QChar ch : text) {
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f || ch.isSpace() || ch == '/' ||
            ch == '\\' || ch == '@') {
            throw bad(QStringLiteral("it holds a character that no host name can hold"));
        }
    }
    const auto parse_port = [&](const QString& digits) -> quint16 {
        bool ok = false;
        const uint value = digits.toUInt(&ok, 10);
        // toUInt() would accept a leading plus sign, hence the separate test for it. Leading zeros
        // pass within the five characters: "00021" is port 21.
        if (digits.isEmpty() || digits.size() > 5 || !ok || value == 0 || value > 65535 ||
            digits.contains(QLatin1Char('+'))) {
            throw bad(QStringLiteral("the port must be a number from 1 to 65535"));
        }
        return static_cast<quint16>(value);
    };
    const auto check_v6 = [&](const QString& literal) {
        // inet_pton() knows no zone, so "fe80::1%eth0" is checked as "fe80::1"; the host that is
        // returned keeps its zone.
        const QString address = literal.section(QLatin1Char('%'), 0, 0);
        in6_addr dummy{};
        if (inet_pton(AF_INET6, address.toLatin1().constData(), &dummy) != 1) {
            throw bad(QStringLiteral("not a valid IPv6 address"));
        }
    };
    QString host;
    quint16 port = 21;
    if (text.startsWith(QLatin1Char('['))) {
        const int close = text.indexOf(QLatin1Char(']'));
        if (close < 0) {
            throw bad(QStringLiteral("missing \"]\""));
        }
        // For "[::1]:2121", `close` is 4, the host is "::1" and the rest is ":2121". A colon with
        // nothing behind it fails in parse_port().
        host = text.mid(1, close - 1);
        check_v6(host);
        const QString rest = text.mid(close + 1);
        if (!rest.isEmpty()) {
            if (!rest.startsWith(QLatin1Char(':'))) {
                throw bad(QStringLiteral("unexpected text after \"]\""));
            }
            port = parse_port(rest.mid(1));
        }
        return {host, port};
    }
    const int colons = text.count(QLatin1Char(':'));
    // Two or more colons can only be an IPv6 address here, and it is taken whole: "::1:2121" is an
    // address on port 21, as a port needs the brackets.
    if (colons > 1) {
        check_v6(text);
        return {text, port};
    }
    host = text.section(QLatin1Char(':'), 0, 0);
    if (colons == 1) {
        port = parse_port(text.section(QLatin1Char(':'), 1));
    }
    if (host.isEmpty()) {
        throw bad(QStringLiteral("the host name is empty"));
    }
    // An opening bracket at the start was handled above, so one found here is out of place, as in
    // "host]:21".
    if (host.contains(QLatin1Char('[')) || host.contains(QLatin1Char(']'))) {
        throw bad(QStringLiteral("misplaced brackets"));
    }
    return {host, port};
}

// One byte per character: U+00E9 becomes 0xE9. `what` names the value in the error text.
QByteArray encode_argument(const QString& value, const char* what) {
    QByteArray out;
    out.reserve(value.size());
    for (const QChar ch : value) {
        const ushort u = ch.unicode();
        // A line break would end the command early, and the server would read the rest of the
        // value as a further command.
        if (u == '\r' || u == '\n' || u == 0) {
            throw ArgumentError(std::string("The ") + what +
                                " cannot be sent to the server: it holds a line break or a NUL "
                                "character");
        }
        // Surrogates lie above 0xFF too, so this also refuses characters beyond U+FFFF and the
        // escaped bytes that decode_name() makes.
        if (u > 0xff) {
            throw ArgumentError(std::string("The ") + what +
                                " cannot be sent to the server: it holds a character outside "
                                "Latin-1");
        }
        out.append(static_cast<char>(u));
    }
    return out;
}

namespace {

// The length of the valid UTF-8 sequence at data[i], or 0 when none starts there.
int utf8_sequence_length(const unsigned char* data, int size, int i) {
    const unsigned char c = data[i];
    if (c < 0x80) {
        return 1;
    }
    int length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;  // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        if (c == 0xe0) {
            low = 0xa0;  // no overlong forms
        } else if (c == 0xed) {
            high = 0x9f;  // no surrogates
        }
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        if (c == 0xf0) {
            // A second byte below 0x90 would encode a value under U+10000, which has a shorter
            // form.
            low = 0x90;
        } else if (c == 0xf4) {
            high = 0x8f;  // nothing above U+10FFFF
        }
    } else {
        // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only begin overlong forms of
        // ASCII, and 0xF5 and up would pass U+10FFFF.
        return 0;
    }
    // Must come before the reads below, which go up to data[i + length - 1]; a sequence cut off by
    // the end of the data counts as invalid.
    if (i + length > size) {
        return 0;
    }
    if (data[i + 1] < low || data[i + 1] > high) {
        return 0;
    }
    for (int k = 2; k < length; ++k) {
        if (data[i + k] < 0x80 || data[i + k] > 0xbf) {
            return 0;
        }
    }
    return length;
}

// These 128 lone low surrogates stand for the bytes 0x80 to 0xFF. Valid UTF-8 never decodes to a
// lone surrogate, so they cannot be confused with a character of the name. Callers must rule out a
// surrogate pair first.
bool is_escaped_byte(char16_t u) {
    return u >= 0xdc80 && u <= 0xdcff;
}

// Checks nothing: the caller passes a code point up to U+10FFFF that is no surrogate. U+20AC falls
// in the third branch and gives E2 82 AC.
void append_utf8(QByteArray& out, char32_t cp) {
    if (cp < 0x80) {
        out.append(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.append(static_cast<char>(0xc0 | (cp >> 6)));
        out.append(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
        out.append(static_cast<char>(0xe0 | (cp >> 12)));
        out.append(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.append(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
        out.append(static_cast<char>(0xf0 | (cp >> 18)));
        out.append(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        out.append(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        out.append(static_cast<char>(0x80 | (cp & 0x3f)));
    }
}

}  // namespace

QByteArray encode_path(const QString& value, bool utf8, const char* what) {
    if (!utf8) {
        return encode_argument(value, what);
    }
    QByteArray out;
    // Three bytes per UTF-16 unit is the most that can come out: a surrogate pair takes four bytes
    // for its two units.
    out.reserve(value.size() * 3);
    const int n = value.size();
    for (int i = 0; i < n; ++i) {
        const char16_t u = value[i].unicode();
        if (u == '\r' || u == '\n' || u == 0) {
            throw ArgumentError(std::string("The ") + what +
                                " cannot be sent to the server: it holds a line break or a NUL "
                                "character");
        }
        // Pairs must be recognised before the escape test, because their low half can look like an
        // escaped byte: U+1F480 is D83D DC80, and its second unit alone would be sent as 0x80.
        if (QChar::isHighSurrogate(u) && i + 1 < n && value[i + 1].isLowSurrogate()) {
            append_utf8(out, QChar::surrogateToUcs4(u, value[i + 1].unicode()));
            ++i;
            continue;
        }
        if (is_escaped_byte(u)) {
            // U+DCE9 goes out as the single byte 0xE9, the one decode_name() read.
            out.append(static_cast<char>(u - 0xdc00));
            continue;
        }
        // What is left is a high surrogate without its partner, or a low one outside the escape
        // range.
        if (QChar::isSurrogate(u)) {
            throw ArgumentError(std::string("The ") + what +
                                " cannot be sent to the server: it holds a lone surrogate "
                                "character, which UTF-8 cannot carry");
        }
        append_utf8(out, u);
    }
    return out;
}

QString decode_name(const QByteArray& bytes, bool utf8) {
    if (!utf8) {
        return QString::fromLatin1(bytes);
    }
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const int size = bytes.size();
    QString out;
    out.reserve(size);
    int i = 0;
    while (i < size) {
        const int length = utf8_sequence_length(data, size, i);
        if (length == 0) {
            // Only one byte is escaped before decoding resumes at the next. E2 82 41 becomes
            // U+DCE2, U+DC82 and "A", so a broken sequence does not swallow the valid character
            // after it.
            out.append(QChar(static_cast<char16_t>(0xdc00 + data[i])));
            ++i;
            continue;
        }
        // The code point of the valid sequence, built here: Qt's decoder drops U+FEFF at the
        // start of what it decodes, and a name with it is another name than the one without.
        char32_t code = length == 1   ? data[i]
                        : length == 2 ? data[i] & 0x1fu
                        : length == 3 ? data[i] & 0x0fu
                                      : data[i] & 0x07u;
        // The masks above keep the payload bits of the lead byte; each further byte adds six. E2
        // 82 AC goes 0x2, 0x82, 0x20AC.
        for (int k = 1; k < length; ++k)
            code = (code << 6) | (data[i + k] & 0x3fu);
        if (QChar::requiresSurrogates(code)) {
            out.append(QChar(QChar::highSurrogate(code)));
            out.append(QChar(QChar::lowSurrogate(code)));
        } else {
            out.append(QChar(static_cast<char16_t>(code)));
        }
        i += length;
    }
    return out;
}

bool has_escaped_bytes(const QString& text) {
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const char16_t u = text[i].unicode();
        // The same pair rule as in encode_path(); without it, U+1F480 would be reported as holding
        // an escaped byte.
        if (QChar::isHighSurrogate(u) && i + 1 < n && text[i + 1].isLowSurrogate()) {
            ++i;
        } else if (is_escaped_byte(u)) {
            return true;
        }
    }
    return false;
}

bool features_list_utf8(const Reply& reply) {
    if (reply.kind() != 2) {
        return false;
    }
    // The feature lines lie between the first line and the closing one.
    for (int i = 1; i + 1 < reply.lines.size(); ++i) {
        // Trimmed because feature lines are usually indented. The first word has to match whole,
        // in either case. A single-line reply has no lines between first and last and so lists
        // nothing.
        const QString feature = reply.lines[i].trimmed().section(QLatin1Char(' '), 0, 0);
        if (feature.compare(QLatin1String("UTF8"), Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// Empty and pure ASCII data count as valid, so a true result alone does not show that the sender
// uses UTF-8.
bool is_valid_utf8(const QByteArray& bytes) {
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const int size = bytes.size();
    for (int i = 0; i < size;) {
        const int length = utf8_sequence_length(data, size, i);
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

std::pair<QString, quint16> parse_pasv_reply(const QString& text) {
    // Whole numbers only: "1000" is out of range, never read as "100".
    static const QRegularExpression re(
        QStringLiteral("(?<!\\d)(\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)(?!\\d)"));
    const auto match = re.match(text);
    if (!match.hasMatch()) {
        malformed("no address in the passive-mode reply");
    }
    int n[6];
    for (int i = 0; i < 6; ++i) {
        bool ok = false;
        n[i] = match.captured(i + 1).toInt(&ok);
        // toInt() clears `ok` for digits beyond the range of int, so numbers of any length end in
        // this error.
        if (!ok || n[i] > 255) {
            malformed("a number in the passive-mode reply is out of range");
        }
    }
    const int port = n[4] * 256 + n[5];
    if (port == 0) {
        malformed("the passive-mode reply names port 0");
    }
    return {QStringLiteral("%1.%2.%3.%4").arg(n[0]).arg(n[1]).arg(n[2]).arg(n[3]),
            static_cast<quint16>(port)};
}

quint16 parse_epsv_reply(const QString& text) {
    const int open = text.indexOf(QLatin1Char('('));
    const int close = text.indexOf(QLatin1Char(')'), open + 1);
    // The shortest usable form, "(|||1|)", has its parentheses six apart. This also ensures that
    // `inner` is not empty when its first character is read.
    if (open < 0 || close < 0 || close - open < 6) {
        malformed("no port in the extended passive-mode reply");
    }
    const QString inner = text.mid(open + 1, close - open - 1);
    // The delimiter is whatever the server put first, so "(!!!6446!)" is read like "(|||6446|)".
    const QChar d = inner[0];
    const QStringList parts = inner.split(d);
    // "|||port|" splits into "", "", "", "port", "".
    bool ok = false;
    uint port = 0;
    // When the shape does not fit, `ok` stays false and the check below reports it.
    if (parts.size() == 5 && parts[1].isEmpty() && parts[2].isEmpty() && parts[4].isEmpty() &&
        parts[3].size() <= 5) {
        port = parts[3].toUInt(&ok, 10);
    }
    if (!ok || port == 0 || port > 65535) {
        malformed("no valid port in the extended passive-mode reply");
    }
    return static_cast<quint16>(port);
}

// Copes with servers that double the quotes inside a name and with those that send them as they
// are. `257 "/a""b" ok` and `257 "/a"b" ok` both give /a"b, the first from the loop, the second
// from the cut at the end.
QString parse_pwd_reply(const QString& text) {
    const int start = text.indexOf(QLatin1Char('"'));
    if (start < 0) {
        malformed("no quoted folder name in the reply to PWD");
    }
    const auto ends_name = [&](int quote) {
        return quote + 1 >= text.size() || text[quote + 1].isSpace();
    };
    // The last quote that a space or the end of the line follows: where a server that does not
    // double the quotes inside the name ends it.
    int last = -1;
    for (int i = text.size() - 1; i > start; --i) {
        if (text[i] == QLatin1Char('"') && ends_name(i)) {
            last = i;
            break;
        }
    }
    // RFC 959: the name ends at the first quote that is not doubled.
    QString path;
    bool doubled = false;
    for (int i = start + 1; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('"')) {
            path += text[i];
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == QLatin1Char('"')) {
            path += QLatin1Char('"');
            doubled = true;
            ++i;
            continue;
        }
        // A closing quote that ends the name, with no later one that could, or in a name whose
        // quotes were doubled, is the end.
        if (ends_name(i) && (last <= i || doubled)) {
            return path;
        }
        // This quote does not end the name by the doubling rule, so the `path` built so far is
        // given up and the name is cut from the text instead.
        break;
    }
    // The loop can also run off the end after a pair of quotes: `257 "/a""` has a last quote at
    // the line's end and gives /a" below. Only a text without any such quote fails.
    if (last < 0) {
        malformed("unterminated folder name in the reply to PWD");
    }
    // The server sent the quotes of the name as they are.
    return text.mid(start + 1, last - start - 1);
}

// A lone bracket of either kind counts, and a backslash before a character does not exempt it.
bool has_wildcards(const QString& path) {
    for (const QChar ch : path) {
        if (ch == QLatin1Char('*') || ch == QLatin1Char('?') || ch == QLatin1Char('[') ||
            ch == QLatin1Char(']')) {
            return true;
        }
    }
    return false;
}

// Only a dash in first place matters: "-la" becomes "./-la", while "/-la" and an empty path stay
// as they are.
QString listing_argument(const QString& path) {
    return path.startsWith(QLatin1Char('-')) ? QStringLiteral("./") + path : path;
}

std::uint64_t parse_size_reply(const QString& text) {
    // Skips the three-digit code and the character after it. The code itself is not checked here,
    // so the caller has to have done that.
    const QString number = text.mid(4).trimmed();
    // Twenty digits is the length of the largest 64-bit value, 18446744073709551615.
    if (number.isEmpty() || number.size() > 20) {
        malformed("no size in the reply to SIZE");
    }
    std::uint64_t value = 0;
    for (const QChar ch : number) {
        if (ch < QLatin1Char('0') || ch > QLatin1Char('9')) {
            malformed("the size in the reply to SIZE is not a number");
        }
        const std::uint64_t digit = static_cast<std::uint64_t>(ch.unicode() - '0');
        // Tested before the multiplication, since unsigned arithmetic would wrap silently. With
        // value 1844674407370955161, the digit 5 still fits and 6 does not.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            malformed("the size in the reply to SIZE is too large");
        }
        value = value * 10 + digit;
    }
    return value;
}

// The first space ends the facts, so spaces in the name survive: "type=file;size=12; a b.txt"
// gives two facts and the name "a b.txt".
std::optional<MlsdEntry> parse_mlsd_line(const QString& line) {
    const int space = line.indexOf(QLatin1Char(' '));
    if (space < 0) {
        return std::nullopt;
    }
    MlsdEntry entry;
    entry.name = line.mid(space + 1);
    const QStringList facts = line.left(space).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString& fact : facts) {
        const int eq = fact.indexOf(QLatin1Char('='));
        // Skips a fact without "=" or with nothing before it; an empty value is kept.
        if (eq <= 0) {
            continue;
        }
        // Names are lowered so that lookups need not care how the server writes them; values keep
        // their case. A repeated fact replaces the earlier one.
        entry.facts[fact.left(eq).toLower()] = fact.mid(eq + 1);
    }
    return entry;
}

namespace {

bool all_digits(QStringView text, int min, int max) {
    if (text.size() < min || text.size() > max) {
        return false;
    }
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    return true;
}

bool is_month(QStringView text) {
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    if (text.size() != 3) {
        return false;
    }
    for (const char* month : kMonths) {
        if (text.compare(QLatin1String(month), Qt::CaseInsensitive) == 0) {
            return true;
        }
    }
    return false;
}

// Tests the shape only: "9:05" and "14:30" pass as times, "2023" as a year.
bool is_time_or_year(QStringView text) {
    const int colon = text.indexOf(QLatin1Char(':'));
    if (colon < 0) {
        return all_digits(text, 4, 4);
    }
    return all_digits(text.left(colon), 1, 2) && all_digits(text.mid(colon + 1), 2, 2);
}

// Expects the text without the leading type letter, which the caller cuts off.
bool is_permissions(QStringView text) {
    static const QString kLetters = QStringLiteral("rwxsStTlL-");
    if (text.size() < 9) {
        return false;
    }
    for (int i = 0; i < 9; ++i) {
        if (!kLetters.contains(text[i])) {
            return false;
        }
    }
    // ACL or extended-attribute marks after the nine letters.
    for (int i = 9; i < text.size(); ++i) {
        if (text[i] != QLatin1Char('+') && text[i] != QLatin1Char('@') &&
            text[i] != QLatin1Char('.')) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<ListEntry> parse_unix_list_line(const QString& line) {
    static const QString kTypes = QStringLiteral("-dlcbps");
    // The length test comes first because an empty line has no line[0]. Eleven is the type, the
    // nine permission letters and one character more, so "total 12" drops out here.
    if (line.size() < 11 || !kTypes.contains(line[0])) {
        return std::nullopt;
    }
    // Fields up to the date are separated by runs of spaces; the name is what follows the
    // single space after the time or year.
    struct Field {
        int start;
        int end;
    };
    std::vector<Field> fields;
    int pos = 0;
    const int n = line.size();
    // The last date tried ends in field 8, so there is no need to split a long name to its end.
    while (pos < n && fields.size() < 12) {
        while (pos < n && line[pos] == QLatin1Char(' ')) {
            ++pos;
        }
        if (pos >= n) {
            break;
        }
        const int start = pos;
        while (pos < n && line[pos] != QLatin1Char(' ')) {
            ++pos;
        }
        fields.push_back({start, pos});
    }
    auto text = [&](std::size_t i) {
        return QStringView(line).mid(fields[i].start, fields[i].end - fields[i].start);
    };
    if (fields.empty() || fields[0].start != 0 || !is_permissions(text(0).mid(1))) {
        return std::nullopt;
    }
    // permissions, links, owner, [group], size, month, day, time: the month is field 4 without
    // a group, 5 with one, and one further for a device's "major, minor". A date further on
    // belongs to the name.
    for (std::size_t month = 4; month <= 6 && month + 2 < fields.size(); ++month) {
        // In "-rw-r--r-- 1 ftp ftp 1024 Jan 5 12:30 my file.txt" field 4 is "1024", no month, so
        // the loop moves on to field 5, "Jan", followed by "5" and "12:30".
        if (!is_month(text(month)) || !all_digits(text(month + 1), 1, 2) ||
            !is_time_or_year(text(month + 2))) {
            continue;
        }
        // In "brw-rw---- 1 root disk 8, 0 Jan 5 12:30 sda" the month is field 6 and field 4 is
        // "8,". Without that comma a month in field 6 is not accepted.
        const bool device = text(month - 2).endsWith(QLatin1Char(','));
        if ((month == 6 && !device) || !all_digits(text(month - 1), 1, 20) ||
            !all_digits(text(1), 1, 10)) {
            continue;
        }
        // Skips exactly one space, so further spaces are kept as the start of the name.
        const int name_start = fields[month + 2].end + 1;
        if (name_start >= n) {
            return std::nullopt;
        }
        ListEntry entry;
        entry.type = static_cast<char>(line[0].unicode());
        entry.name = line.mid(name_start);
        // Only a link's name is cut, at the first arrow; a plain file called "a -> b" keeps its
        // whole name.
        if (entry.type == 'l') {
            const int arrow = entry.name.indexOf(QLatin1String(" -> "));
            if (arrow >= 0) {
                entry.link_target = entry.name.mid(arrow + 4);
                entry.name.truncate(arrow);
            }
        }
        // Cutting at the arrow can leave nothing in front of it.
        if (entry.name.isEmpty()) {
            return std::nullopt;
        }
        return entry;
    }
    return std::nullopt;
}

// Takes line ends with or without a carriage return and drops empty lines: "a\r\n\r\nb" gives "a"
// and "b", the last one needing no line feed. Each line is decoded by itself, so bad bytes in one
// name do not touch the next.
QStringList split_listing(const QByteArray& data, bool utf8) {
    QStringList out;
    int start = 0;
    while (start < data.size()) {
        int end = data.indexOf('\n', start);
        if (end < 0) {
            end = data.size();
        }
        int stop = end;
        if (stop > start && data[stop - 1] == '\r') {
            --stop;
        }
        if (stop > start) {
            out.append(decode_name(data.mid(start, stop - start), utf8));
        }
        start = end + 1;
    }
    return out;
}

}  // namespace larkspan::ftp
