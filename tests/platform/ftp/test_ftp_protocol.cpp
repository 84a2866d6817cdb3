// Reply framing and the parsers of reply texts, without a server.

#include "platform/ftp/ftp_errors.h"
#include "platform/ftp/ftp_protocol.h"

#include <QtTest>

using namespace larkspan::ftp;

// Drives the FTP text functions with fixed byte strings and compares what they return or throw.
// Most checks come in pairs: Qt Test runs the slot ending in _data first to fill a table, then
// calls its partner once per row, where QFETCH reads the columns by name and type. Rows for
// refused input carry a marker such as -1, a null string or false, which turns the check into one
// for an exception. Replies reach the parser through feed_all, both whole and byte by byte, and
// names go through decode_name and back through encode_path. The declaration here lets
// std::vector<int> be used as a column type.
Q_DECLARE_METATYPE(std::vector<int>)

namespace {

// The escape of a byte that is not valid UTF-8.
QString esc(int byte) {
    // Byte 0xe9, for example, becomes the lone low surrogate U+DCE9, a code unit that valid UTF-8
    // never decodes to.
    return QString(QChar(static_cast<char16_t>(0xdc00 + byte)));
}

// Starts a new parser on each call, so nothing carries over between rows or between the two ways
// of feeding. An exception from feed passes through to the caller, and a reply still open at the
// end of the input is not in the result.
std::vector<Reply> feed_all(const QByteArray& bytes, bool one_byte_at_a_time) {
    ReplyParser parser;
    std::vector<Reply> out;
    if (one_byte_at_a_time) {
        // Puts a read boundary after each byte, even between CR and LF, so the parser has to keep
        // its partial line and open reply between calls.
        for (char c : bytes) {
            parser.feed(&c, 1, out);
        }
    } else {
        parser.feed(bytes.constData(), static_cast<std::size_t>(bytes.size()), out);
    }
    return out;
}

}  // namespace

class TestFtpProtocol : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // The codes column lists the replies in order, while lastText is the text of the last one
    // alone. Its lines are joined by "\n", with the CR of the wire form gone.
    void replies_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<std::vector<int>>("codes");
        QTest::addColumn<QString>("lastText");

        QTest::newRow("single line")
            << QByteArray("200 OK\r\n") << std::vector<int>{200} << QString("200 OK");
        QTest::newRow("bare LF") << QByteArray("220 Ready\n331 Pass\n")
                                 << std::vector<int>{220, 331} << QString("331 Pass");
        QTest::newRow("bare code")
            << QByteArray("200\r\n") << std::vector<int>{200} << QString("200");
        // The reply stays open until a line has the opening code followed by a space. "221 other
        // code" has another code and "220x glued" has no space after it, so both are plain text,
        // and the seven lines give one reply.
        QTest::newRow("multi-line with digit-led middle lines")
            << QByteArray(
                   "220-Welcome\r\n220-still\r\n 220 indented\r\n221 other code\r\n"
                   "123 numbers\r\n220x glued\r\n220 End\r\n")
            << std::vector<int>{220}
            << QString(
                   "220-Welcome\n220-still\n 220 indented\n221 other code\n123 numbers\n"
                   "220x glued\n220 End");
        // The closing line may be the code with nothing after it, so "211" ends the reply just as
        // "211 End" would.
        QTest::newRow("multi-line ended by bare code")
            << QByteArray("211-Features\r\n MLSD\r\n211\r\n") << std::vector<int>{211}
            << QString("211-Features\n MLSD\n211");
        // A multi-line reply between two single ones shows that closing 226 resets the parser, so
        // that 200 starts a reply of its own.
        QTest::newRow("several replies in one read")
            << QByteArray("150 Go\r\n226-Done\r\n226 Bye\r\n200 Next\r\n")
            << std::vector<int>{150, 226, 200} << QString("200 Next");
        QTest::newRow("Latin-1 text")
            << QByteArray("257 \"/\xff\" created\r\n") << std::vector<int>{257}
            << QString::fromLatin1("257 \"/\xff\" created");
        // "220 almost" looks like a closing line but has no line ending yet, so the reply is still
        // open. lastText goes unused, as there is no reply to compare it with.
        QTest::newRow("incomplete reply yields nothing")
            << QByteArray("220-Hello\r\n220 almost") << std::vector<int>{} << QString();
    }

    void replies() {
        QFETCH(QByteArray, bytes);
        QFETCH(std::vector<int>, codes);
        QFETCH(QString, lastText);
        // The result must not depend on how the bytes are split over reads, so each row is parsed
        // in both ways.
        for (bool bytewise : {false, true}) {
            const auto out = feed_all(bytes, bytewise);
            std::vector<int> got;
            for (const Reply& r : out) {
                got.push_back(r.code);
            }
            QCOMPARE(got, codes);
            // Calling back() on an empty vector is undefined, and the row with the incomplete
            // reply gets here with no replies.
            if (!out.empty()) {
                QCOMPARE(out.back().text(), lastText);
            }
        }
    }

    // With the last argument true, feed returns after one complete reply and reports how many
    // bytes it took. The caller has to pass the remaining bytes again, starting at that offset.
    void stopAfterFirstLeavesTheRest() {
        ReplyParser parser;
        std::vector<Reply> out;
        const QByteArray bytes("150 Go\r\n226 Done\r\n");
        const std::size_t used = parser.feed(bytes.constData(), bytes.size(), out, true);
        // "150 Go" is 6 bytes and its CR LF 2 more, so the count includes the line ending and the
        // next call starts at the "2" of 226.
        QCOMPARE(used, std::size_t(8));
        QCOMPARE(out.size(), std::size_t(1));
        parser.feed(bytes.constData() + used, bytes.size() - used, out, true);
        // feed appends to the vector and does not clear it, so the first reply is still there at
        // index 0.
        QCOMPARE(out.size(), std::size_t(2));
        QCOMPARE(out[1].code, 226);
    }

    // The message column holds a fragment that must occur in the error text. For a bad first line
    // that is the line itself in quotes.
    void malformedReplies_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        QTest::newRow("garbage") << QByteArray("hello there\r\n") << "\"hello there\"";
        QTest::newRow("empty line") << QByteArray("\r\n") << "\"\"";
        // The code needs more than three digits in a row: 600 is refused for its first digit.
        QTest::newRow("code out of range") << QByteArray("600 No\r\n") << "\"600 No\"";
        QTest::newRow("two digits") << QByteArray("20 OK\r\n") << "\"20 OK\"";
        QTest::newRow("four digits") << QByteArray("2000 OK\r\n") << "\"2000 OK\"";
        // The length is given because QByteArray would otherwise stop at the NUL and hold just
        // "200 O". The 9 bytes are 7 of text, counting the NUL, and CR LF.
        QTest::newRow("NUL in first line") << QByteArray("200 O\0K\r\n", 9) << "NUL";
        QTest::newRow("NUL in a middle line")
            << QByteArray("200-a\r\nb\0\r\n200 c\r\n", 17) << "NUL";
        // The line holds 4 + 9000 = 9004 bytes, which is over the limit of 8192 named in the
        // message.
        QTest::newRow("over-long line") << QByteArray("200 ") + QByteArray(9000, 'x') + "\r\n"
                                        << "longer than 8192";
        // Each added line has 4 + 1000 + 2 = 1006 bytes, well below the line limit, so the limit
        // on the whole reply must be the one that fires. The hyphen after the code keeps the reply
        // open through all 100 lines, about 100,600 bytes.
        QByteArray many("200-start\r\n");
        for (int i = 0; i < 100; ++i) {
            many += "200-" + QByteArray(1000, 'y') + "\r\n";
        }
        QTest::newRow("over-long reply") << many << "longer than 65536";
        // The escape byte 0x1b appears as "?" in the message, so a terminal or log that prints it
        // does not get the control sequence.
        QTest::newRow("control bytes shown safely") << QByteArray("\x1b[31mX\r\n") << "\"?[31mX\"";
    }

    void malformedReplies() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        // The error has to come from feed itself, since feed_all does nothing with the replies
        // afterwards. It must also come when the bad line arrives in single bytes.
        for (bool bytewise : {false, true}) {
            try {
                feed_all(bytes, bytewise);
                QFAIL("no error");
            } catch (const NetworkError& e) {
                // Passing e.what() as the second argument prints the real message when the
                // fragment is missing.
                QVERIFY2(QString::fromStdString(e.what()).contains(message), e.what());
                QVERIFY(QString::fromStdString(e.what()).startsWith("Malformed reply"));
            }
        }
    }

    // A text without a port gets 21, the standard FTP control port.
    void hostPort_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("name") << "ftp.example.org"
                              << "ftp.example.org" << 21;
        QTest::newRow("name and port") << "ftp.example.org:2121"
                                       << "ftp.example.org" << 2121;
        // 65535 is the highest port that fits in 16 bits; its neighbour 65536 is among the refused
        // texts below.
        QTest::newRow("IPv4 and port") << "127.0.0.1:65535"
                                       << "127.0.0.1" << 65535;
        QTest::newRow("bracketed v6 and port") << "[::1]:2121"
                                               << "::1" << 2121;
        // The brackets are removed but the zone after "%" stays part of the host.
        QTest::newRow("bracketed v6") << "[fe80::1%eth0]"
                                      << "fe80::1%eth0" << 21;
        // Without brackets the colons of an IPv6 address cannot be told from a port separator, so
        // the whole text is the host and the default port applies.
        QTest::newRow("bare v6") << "2001:db8::7"
                                 << "2001:db8::7" << 21;
        // Blanks are dropped at the two ends alone; one inside, as in "host name", makes the text
        // invalid.
        QTest::newRow("surrounding blanks") << "  host:22 "
                                            << "host" << 22;
    }

    void hostPort() {
        QFETCH(QString, text);
        QFETCH(QString, host);
        QFETCH(int, port);
        const auto parsed = parse_host_port(text);
        QCOMPARE(parsed.first, host);
        QCOMPARE(int(parsed.second), port);
    }

    void badHostPort_data() {
        QTest::addColumn<QString>("text");
        // The texts cover an empty host or port, ports outside 1 to 65535, and signs or letters in
        // the port, so "+21" is refused though many number parsers accept it. Brackets must be
        // closed, hold an address and be followed by nothing but a port. "a:b:c" has too many
        // colons for host and port and is no IPv6 address either.
        for (const char* bad : {"", "host:", "host:0", "host:65536", "host:21x", "host:-1",
                                "host:+21", "[::1", "[::1]x", "[nonsense]:21", "a:b:c", "host name",
                                "host\n:21", "user@host", ":21", "ho[st"}) {
            QTest::newRow(bad) << QString::fromLatin1(bad);
        }
    }

    void badHostPort() {
        QFETCH(QString, text);
        // A bad value from the caller gives ArgumentError, while the parsers of server replies
        // below throw NetworkError. Code that catches one type will not see the other.
        QVERIFY_EXCEPTION_THROWN(parse_host_port(text), ArgumentError);
    }

    // Arguments are sent as Latin-1, one byte per character. When ok is false, the bytes column is
    // not looked at.
    void encodeArgument_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("ok");
        QTest::newRow("ascii") << "a b.txt" << QByteArray("a b.txt") << true;
        // The characters run up to U+00FF, the last one Latin-1 has, and each becomes the byte of
        // the same value.
        QTest::newRow("latin-1") << QString::fromUtf8("ÿä é") << QByteArray("\xff\xe4 \xe9")
                                 << true;
        // A null string is accepted and gives no bytes; it is not an error.
        QTest::newRow("empty") << QString() << QByteArray() << true;
        // The euro sign is U+20AC, above U+00FF, so it must be refused and not replaced by some
        // other character.
        QTest::newRow("euro sign") << QString::fromUtf8("a€") << QByteArray() << false;
        QTest::newRow("emoji") << QString::fromUtf8("a😀") << QByteArray() << false;
        // FTP commands end at a line break, so sending this value as it is would let "DELE x" go
        // out as a second command.
        QTest::newRow("line feed") << "a\nDELE x" << QByteArray() << false;
        QTest::newRow("carriage return") << "a\rb" << QByteArray() << false;
        QTest::newRow("NUL") << QString(QChar(0)) << QByteArray() << false;
    }

    void encodeArgument() {
        QFETCH(QString, value);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, ok);
        if (ok) {
            QCOMPARE(encode_argument(value, "file name"), bytes);
        } else {
            try {
                // The second argument is the word used in the message, so "password" here must
                // give "The password cannot be sent".
                encode_argument(value, "password");
                QFAIL("no error");
            } catch (const ArgumentError& e) {
                // The message names the argument but never repeats its value.
                QVERIFY(QString(e.what()).startsWith("The password cannot be sent"));
                // Skips the row whose value is a single NUL. The longer values can be searched for
                // in the message without a chance match on one character.
                if (value.size() > 1) {
                    QVERIFY(!QString(e.what()).contains(value));
                }
            }
        }
    }

    // The last two of the six numbers give the port as high * 256 + low. A port of -1 marks a
    // reply that must be refused.
    void pasv_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("port");
        // 195 * 256 + 80 = 50000.
        QTest::newRow("usual") << "227 Entering Passive Mode (127,0,0,1,195,80)." << 195 * 256 + 80;
        // The numbers are found without parentheses around them; 4 * 256 + 1 = 1025.
        QTest::newRow("no parentheses") << "227 =10,0,0,1,4,1" << 1025;
        QTest::newRow("other address") << "227 ok (10,11,12,13,0,21)" << 21;
        // Each number stands for one byte, so 256 is just past the highest value allowed.
        QTest::newRow("out of range") << "227 (127,0,0,1,256,1)" << -1;
        // Reading three digits and stopping would turn 1000 into 100 and give a wrong port, so the
        // extra digit has to make the reply invalid.
        QTest::newRow("port number of four digits")
            << "227 Entering Passive Mode (127,0,0,1,4,1000)" << -1;
        // The same at the front: a search that starts in the middle of 1127 would find a
        // valid-looking 127.
        QTest::newRow("address number of four digits") << "227 (1127,0,0,1,4,1)" << -1;
        // Zeros in front do not make a number octal or too long: 004 and 001 are 4 and 1, giving 4
        // * 256 + 1 = 1025.
        QTest::newRow("leading zeros") << "227 (127,0,0,1,004,001)" << 1025;
        // The number does not fit in 64 bits, so a conversion that wraps or ignores failure would
        // show up here.
        QTest::newRow("huge number") << "227 (127,0,0,1,99999999999999999999,1)" << -1;
        QTest::newRow("no numbers") << "227 Entering Passive Mode." << -1;
        QTest::newRow("five numbers") << "227 (127,0,0,1,4)" << -1;
        QTest::newRow("port zero") << "227 (127,0,0,1,0,0)" << -1;
    }

    void pasv() {
        QFETCH(QString, text);
        QFETCH(int, port);
        // Compares the port alone; the address that comes with it as the first member of the
        // result is not checked.
        if (port < 0) {
            QVERIFY_EXCEPTION_THROWN(parse_pasv_reply(text), NetworkError);
        } else {
            QCOMPARE(int(parse_pasv_reply(text).second), port);
        }
    }

    // The port stands between the third and fourth delimiter, and -1 again marks a refused reply.
    void epsv_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("port");
        QTest::newRow("usual") << "229 Entering Extended Passive Mode (|||6446|)" << 6446;
        // The delimiter is whatever character the server uses, not necessarily "|".
        QTest::newRow("other delimiter") << "229 ok (!!!21!)" << 21;
        // The two fields before the port must be empty, so a reply that names a protocol and an
        // address is refused even though its port is valid.
        QTest::newRow("address given") << "229 (|2|::1|21|)" << -1;
        QTest::newRow("too large") << "229 (|||65536|)" << -1;
        QTest::newRow("missing") << "229 Extended Passive Mode" << -1;
        QTest::newRow("not a number") << "229 (|||x|)" << -1;
    }

    void epsv() {
        QFETCH(QString, text);
        QFETCH(int, port);
        if (port < 0) {
            QVERIFY_EXCEPTION_THROWN(parse_epsv_reply(text), NetworkError);
        } else {
            QCOMPARE(int(parse_epsv_reply(text)), port);
        }
    }

    // The path stands in quotes, and a quote inside it should be doubled. A null path marks a
    // reply that must be refused.
    void pwd_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("path");
        QTest::newRow("usual") << "257 \"/home/anna\" is the current directory"
                               << "/home/anna";
        // Each doubled quote gives one: /a ""b"" c becomes /a "b" c, and the single quote before "
        // ok" ends the path.
        QTest::newRow("doubled quotes") << "257 \"/a \"\"b\"\" c\" ok"
                                        << "/a \"b\" c";
        QTest::newRow("root") << "257 \"/\""
                              << "/";
        QTest::newRow("spaces") << "257 \"/my files/\""
                                << "/my files/";
        // Servers that send the quotes of a name as they are.
        QTest::newRow("undoubled inside") << "257 \"/a\"b\" is the current directory"
                                          << "/a\"b";
        // The two quotes look like a doubled one, but then none would be left to close the path.
        // The first therefore belongs to the name and the second ends it.
        QTest::newRow("undoubled at the end") << "257 \"/a\"\" is the current directory"
                                              << "/a\"";
        // With three quotes in a row the first two make one quote of the name and the third closes
        // it, so the result equals that of the row above.
        QTest::newRow("doubled at the end") << "257 \"/a\"\"\" is the current directory"
                                            << "/a\"";
        // A quote followed by a space does not end the path as long as another quote comes later:
        // the one after "b" is kept and the one before " created" closes.
        QTest::newRow("undoubled quoted word") << "257 \"/a \"b\" c\" created"
                                               << "/a \"b\" c";
        QTest::newRow("undoubled, nothing after") << "257 \"/x\"y\"z\""
                                                  << "/x\"y\"z";
        QTest::newRow("no quotes") << "257 /home" << QString();
        QTest::newRow("unterminated") << "257 \"/home" << QString();
    }

    void pwd() {
        QFETCH(QString, text);
        QFETCH(QString, path);
        // A null path, not an empty one, is the sign for refusal, which is why the rows use
        // QString() and not "".
        if (path.isNull()) {
            QVERIFY_EXCEPTION_THROWN(parse_pwd_reply(text), NetworkError);
        } else {
            QCOMPARE(parse_pwd_reply(text), path);
        }
    }

    void size_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<qulonglong>("size");
        QTest::addColumn<bool>("ok");
        QTest::newRow("usual") << "213 1234" << qulonglong(1234) << true;
        QTest::newRow("zero") << "213 0" << qulonglong(0) << true;
        // This is 2^64 - 1, the largest size that fits, and the next row is one more and must be
        // refused instead of wrapping to 0.
        QTest::newRow("large") << "213 18446744073709551615" << qulonglong(18446744073709551615ull)
                               << true;
        QTest::newRow("overflow") << "213 18446744073709551616" << qulonglong(0) << false;
        QTest::newRow("text") << "213 abc" << qulonglong(0) << false;
        QTest::newRow("negative") << "213 -5" << qulonglong(0) << false;
        QTest::newRow("empty") << "213" << qulonglong(0) << false;
    }

    void size() {
        QFETCH(QString, text);
        QFETCH(qulonglong, size);
        QFETCH(bool, ok);
        if (ok) {
            QCOMPARE(qulonglong(parse_size_reply(text)), size);
        } else {
            QVERIFY_EXCEPTION_THROWN(parse_size_reply(text), NetworkError);
        }
    }

    // Facts run up to the first space and the rest of the line is the name, whatever it contains.
    void mlsdLine() {
        // The name keeps its own "; x=y", as the split happens at the space after "0755;". Fact
        // names are stored in lower case, so "Size" and "UNIX.mode" are looked up as "size" and
        // "unix.mode", and the semicolon that ends the list adds no empty fourth fact.
        auto e = parse_mlsd_line("Type=dir;Size=0;UNIX.mode=0755; my dir; x=y");
        QVERIFY(e);
        QCOMPARE(e->name, QString("my dir; x=y"));
        QCOMPARE(e->facts.at("type"), QString("dir"));
        QCOMPARE(e->facts.at("unix.mode"), QString("0755"));
        QCOMPARE(e->facts.size(), std::size_t(3));

        // The entry for the listed directory itself is returned like the others, so a caller that
        // does not want it has to look at its type.
        e = parse_mlsd_line("type=cdir;perm=el; .");
        QVERIFY(e);
        QCOMPARE(e->name, QString("."));
        QCOMPARE(e->facts.at("type"), QString("cdir"));

        // A space at the very start means an empty fact list, which is valid.
        e = parse_mlsd_line(" name-without-facts");
        QVERIFY(e);
        QCOMPARE(e->name, QString("name-without-facts"));
        QVERIFY(e->facts.empty());

        // Without a space there is no name, so the result is empty and nothing is thrown.
        QVERIFY(!parse_mlsd_line("type=file;no-space-at-all"));
    }

    // LIST lines in the Unix form give type, name (spaces kept) and link target; any other
    // form gives nothing, so that the caller probes instead of guessing.
    void unixListLine_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("type");  // "" when the line is not read
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("target");
        QTest::newRow("vsftpd folder")
            << "drwxr-xr-x    2 1000     1000         4096 Dec 15 19:05 docs"
            << "d"
            << "docs"
            << "";
        QTest::newRow("file with year")
            << "-rw-r--r--    1 ftp      ftp      12345678 Mar  3  2024 a b.txt"
            << "-"
            << "a b.txt"
            << "";
        // One space separates the time from the name. Of the three here the other two belong to
        // the name.
        QTest::newRow("name starting with spaces") << "-rw-r--r-- 1 u g 1 Jan 01 00:00   lead"
                                                   << "-"
                                                   << "  lead"
                                                   << "";
        // The first date in the line ends the columns. Searching for the last one would cut the
        // name down to "x".
        QTest::newRow("name that looks like a date")
            << "-rw-r--r-- 1 u g 1 Jan 01 00:00 Feb 2 2020 x"
            << "-"
            << "Feb 2 2020 x"
            << "";
        // For a link, " -> " splits the rest of the line into name and target.
        QTest::newRow("link") << "lrwxrwxrwx 1 owner group 4 Dec 15 19:05 alias -> real dir"
                              << "l"
                              << "alias"
                              << "real dir";
        // A link whose target is not shown is still read, with an empty target.
        QTest::newRow("link without target") << "lrwxrwxrwx 1 owner group 4 Dec 15 19:05 alias"
                                             << "l"
                                             << "alias"
                                             << "";
        // There is one column fewer before the date, so the name cannot be found by counting
        // columns.
        QTest::newRow("no group column") << "-rw-r--r-- 1 owner 77 Dec 15 19:05 f"
                                         << "-"
                                         << "f"
                                         << "";
        QTest::newRow("ACL mark") << "drwxr-xr-x+ 3 u g 4096 Dec 15 19:05 acl"
                                  << "d"
                                  << "acl"
                                  << "";
        // A device has two numbers, "1, 3", where other entries have a size, which shifts the
        // columns the other way.
        QTest::newRow("device") << "crw-rw-rw- 1 root root 1, 3 Dec 15 19:05 null"
                                << "c"
                                << "null"
                                << "";
        QTest::newRow("sticky bits") << "drwxrwxrwt 9 root root 4096 Dec 15 19:05 tmp"
                                     << "d"
                                     << "tmp"
                                     << "";
        QTest::newRow("upper-case month") << "-rw-r--r-- 1 u g 1 DEC 15 19:05 x"
                                          << "-"
                                          << "x"
                                          << "";
        QTest::newRow("DOS folder") << "12-15-26  07:05PM       <DIR>          docs"
                                    << ""
                                    << ""
                                    << "";
        QTest::newRow("DOS file") << "12-15-26  07:05PM                 1234 a.txt"
                                  << ""
                                  << ""
                                  << "";
        QTest::newRow("total") << "total 12"
                               << ""
                               << ""
                               << "";
        // The line ends right after the time; the next row adds the space but still no name. Both
        // must give nothing, not an entry with an empty name.
        QTest::newRow("no name") << "-rw-r--r-- 1 u g 1 Dec 15 19:05"
                                 << ""
                                 << ""
                                 << "";
        QTest::newRow("no name after space") << "-rw-r--r-- 1 u g 1 Dec 15 19:05 "
                                             << ""
                                             << ""
                                             << "";
        QTest::newRow("bad permissions") << "-rwq------ 1 u g 1 Dec 15 19:05 x"
                                         << ""
                                         << ""
                                         << "";
        QTest::newRow("unknown type") << "?rw------- 1 u g 1 Dec 15 19:05 x"
                                      << ""
                                      << ""
                                      << "";
        QTest::newRow("no date") << "-rw-r--r-- 1 u g 1 x y z"
                                 << ""
                                 << ""
                                 << "";
        QTest::newRow("bad time") << "-rw-r--r-- 1 u g 1 Dec 15 1:5 x"
                                  << ""
                                  << ""
                                  << "";
    }
    void unixListLine() {
        QFETCH(QString, line);
        QFETCH(QString, type);
        QFETCH(QString, name);
        QFETCH(QString, target);
        const auto entry = parse_unix_list_line(line);
        if (type.isEmpty()) {
            // If an entry comes back by mistake, its name is printed. The condition is needed
            // because the message is built from the entry, which is normally empty here.
            QVERIFY2(!entry, qPrintable(entry ? entry->name : QString()));
            return;
        }
        QVERIFY(entry);
        QCOMPARE(QString(QLatin1Char(entry->type)), type);
        QCOMPARE(entry->name, name);
        QCOMPARE(entry->link_target, target);
    }

    // Lines may end in CR LF or LF, even mixed, and the last may have no ending at all. The empty
    // line before "\xff" is dropped.
    void listingLines() {
        QCOMPARE(split_listing("a\r\nb\nc d\r\n\r\n\xff"),
                 QStringList({"a", "b", "c d", QString::fromLatin1("\xff")}));
        // No input gives an empty list, not a list with one empty line.
        QCOMPARE(split_listing(QByteArray()), QStringList());
        // On a UTF-8 connection each line is read as decode_name reads it.
        QCOMPARE(
            split_listing("caf\xc3\xa9\r\ncaf\xe9\n", true),
            QStringList({QString::fromUtf8("caf\xc3\xa9"), QStringLiteral("caf") + esc(0xe9)}));
    }

    // Path names on the control connection: Latin-1, or UTF-8 with the bytes of names that are
    // not valid UTF-8 carried as U+DC80..U+DCFF. An empty `error` means the text is sent.
    void encodePath_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("utf8");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("error");
        const QString resume = QString::fromUtf8("r\xc3\xa9sum\xc3\xa9.txt");
        const QString cjk = QString::fromUtf8("\xe6\x97\xa5\xe6\x9c\xac.txt");
        const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80.txt");
        QTest::newRow("ASCII, Latin-1")
            << "dir/a.txt" << false << QByteArray("dir/a.txt") << QString();
        QTest::newRow("accents, Latin-1")
            << resume << false << QByteArray("r\xe9sum\xe9.txt") << QString();
        QTest::newRow("accents, UTF-8")
            << resume << true << QByteArray("r\xc3\xa9sum\xc3\xa9.txt") << QString();
        QTest::newRow("CJK, UTF-8")
            << cjk << true << QByteArray("\xe6\x97\xa5\xe6\x9c\xac.txt") << QString();
        QTest::newRow("CJK, Latin-1") << cjk << false << QByteArray()
                                      << "The path cannot be sent to the server: it holds a "
                                         "character outside Latin-1";
        QTest::newRow("emoji, UTF-8")
            << emoji << true << QByteArray("\xf0\x9f\x98\x80.txt") << QString();
        QTest::newRow("emoji, Latin-1") << emoji << false << QByteArray() << "outside Latin-1";
        // Each escape goes out as its single byte, U+DCE9 as 0xe9, without being encoded as a
        // character.
        QTest::newRow("escaped bytes, UTF-8")
            << QStringLiteral("caf") + esc(0xe9) + esc(0x80) + esc(0xff) << true
            << QByteArray("caf\xe9\x80\xff") << QString();
        // Escapes exist for UTF-8 connections. In Latin-1 mode U+DCE9 is just a character above
        // U+00FF and is refused.
        QTest::newRow("escaped byte, Latin-1")
            << QStringLiteral("caf") + esc(0xe9) << false << QByteArray() << "outside Latin-1";
        // Escapes are turned into bytes one by one, so these two send what "é" would send.
        // decode_name would give "é" for those bytes, not two escapes, so the reverse trip does
        // not restore this text.
        QTest::newRow("escaped bytes that form UTF-8")
            << esc(0xc3) + esc(0xa9) << true << QByteArray("\xc3\xa9") << QString();
        // A pair whose low half lies in the escape range is a character, not an escape.
        QTest::newRow("pair with a low half like an escape")
            << QString(QChar(0xd800)) + QChar(0xdc80) << true << QByteArray("\xf0\x90\x82\x80")
            << QString();
        // A high surrogate has no byte of its own to stand for, so it is refused unless a low one
        // follows.
        QTest::newRow("lone high surrogate")
            << QStringLiteral("a") + QChar(0xd800) + QStringLiteral("b") << true << QByteArray()
            << "The path cannot be sent to the server: it holds a lone surrogate character";
        QTest::newRow("high surrogate at the end")
            << QStringLiteral("a") + QChar(0xdbff) << true << QByteArray() << "lone surrogate";
        // U+DC7F lies one below the escape range, and U+DD00 in the next row one above it, so
        // these two rows pin both ends of U+DC80..U+DCFF.
        QTest::newRow("lone low surrogate below the escapes")
            << QStringLiteral("a") + QChar(0xdc7f) << true << QByteArray() << "lone surrogate";
        QTest::newRow("lone low surrogate above the escapes")
            << QStringLiteral("a") + QChar(0xdd00) << true << QByteArray() << "lone surrogate";
        QTest::newRow("line break, UTF-8")
            << QString::fromUtf8("\xc3\xa9\r\nDELE x") << true << QByteArray() << "line break";
        QTest::newRow("NUL, UTF-8") << QString(QChar(0)) << true << QByteArray() << "NUL";
        QTest::newRow("line break, Latin-1") << "a\nb" << false << QByteArray() << "line break";
    }

    // The error column needs to be just a part of the message, and the word "path" passed here is
    // the one that appears in it.
    void encodePath() {
        QFETCH(QString, text);
        QFETCH(bool, utf8);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, error);
        if (error.isEmpty()) {
            QCOMPARE(encode_path(text, utf8, "path"), bytes);
            return;
        }
        try {
            encode_path(text, utf8, "path");
            QFAIL("no ArgumentError");
        } catch (const ArgumentError& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(error), e.what());
        }
    }

    // Names from the server on a UTF-8 connection: every byte that is not part of a valid
    // sequence becomes U+DC00 + byte (as Python's "surrogateescape" does), and encode_path gives
    // the very bytes back.
    void decodeName_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("name");
        QTest::newRow("ASCII") << QByteArray("a b.txt") << "a b.txt";
        QTest::newRow("accents") << QByteArray("r\xc3\xa9sum\xc3\xa9")
                                 << QString::fromUtf8("r\xc3\xa9sum\xc3\xa9");
        QTest::newRow("CJK") << QByteArray("\xe6\x97\xa5\xe6\x9c\xac")
                             << QString::fromUtf8("\xe6\x97\xa5\xe6\x9c\xac");
        QTest::newRow("emoji") << QByteArray("\xf0\x9f\x98\x80")
                               << QString::fromUtf8("\xf0\x9f\x98\x80");
        // U+10FFFF is the last code point, F4 8F BF BF in UTF-8; the row for F4 90 80 80 below is
        // the first value past it.
        QTest::newRow("largest code point")
            << QByteArray("\xf4\x8f\xbf\xbf") << QString::fromUcs4(U"\U0010FFFF", 1);
        // A name that starts with or holds U+FEFF is another name than the one without it.
        QTest::newRow("byte order mark first") << QByteArray(
                                                      "\xef\xbb\xbf"
                                                      "a.txt")
                                               << QChar(0xfeff) + QStringLiteral("a.txt");
        // The literal is split after \xbf because a hex escape takes in as many hex digits as
        // follow, and "b" is one.
        QTest::newRow("byte order mark inside") << QByteArray(
                                                       "a\xef\xbb\xbf"
                                                       "b")
                                                << QStringLiteral("a") + QChar(0xfeff) + "b";
        // 0xe9 opens a three-byte sequence in UTF-8, but nothing follows, so it is escaped and not
        // dropped or replaced.
        QTest::newRow("Latin-1 byte") << QByteArray("caf\xe9") << QStringLiteral("caf") + esc(0xe9);
        QTest::newRow("lone continuation") << QByteArray("\x80") << esc(0x80);
        QTest::newRow("byte never in UTF-8") << QByteArray("\xff\xfe") << esc(0xff) + esc(0xfe);
        // Both bytes of the unfinished character are escaped separately, which keeps their number
        // and order.
        QTest::newRow("sequence cut at the end")
            << QByteArray("a\xe6\x97") << QStringLiteral("a") + esc(0xe6) + esc(0x97);
        QTest::newRow("sequence cut by ASCII")
            << QByteArray("\xe6\x97z") << esc(0xe6) + esc(0x97) + QStringLiteral("z");
        // 0xc3 cannot continue the sequence that 0xe6 began. The 0xe6 alone is escaped, and
        // reading resumes at 0xc3 so that "é" is still recognised.
        QTest::newRow("sequence cut by a new one")
            << QByteArray("\xe6\xc3\xa9") << esc(0xe6) + QString::fromUtf8("\xc3\xa9");
        // Decoded loosely, C0 AF would give 0x2f, a slash, and the name would gain a path
        // separator its bytes do not have. The three-byte form in the next row has the same value.
        QTest::newRow("overlong slash") << QByteArray("\xc0\xaf") << esc(0xc0) + esc(0xaf);
        QTest::newRow("overlong three bytes")
            << QByteArray("\xe0\x80\xaf") << esc(0xe0) + esc(0x80) + esc(0xaf);
        // ED A0 80 would be U+D800, which UTF-8 does not allow, so its three bytes are escaped.
        QTest::newRow("encoded surrogate")
            << QByteArray("\xed\xa0\x80") << esc(0xed) + esc(0xa0) + esc(0x80);
        QTest::newRow("above U+10FFFF")
            << QByteArray("\xf4\x90\x80\x80") << esc(0xf4) + esc(0x90) + esc(0x80) + esc(0x80);
        // ED B3 A9 would decode to U+DCE9, the escape of 0xe9. Accepting it would make encode_path
        // send one byte back where three came in.
        QTest::newRow("an encoded escape is bad bytes")
            << QByteArray("\xed\xb3\xa9") << esc(0xed) + esc(0xb3) + esc(0xa9);
    }

    void decodeName() {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, name);
        const QString decoded = decode_name(bytes, true);
        QCOMPARE(decoded, name);
        // A name taken from a listing has to reach the server again with the same bytes, or later
        // commands would address another file.
        QCOMPARE(encode_path(decoded, true, "path"), bytes);
        // Escapes must appear exactly when the bytes are not valid UTF-8, which ties the two
        // helper functions to the decoder.
        QCOMPARE(is_valid_utf8(bytes), !has_escaped_bytes(decoded));
        // Latin-1 keeps every byte as its own character.
        QCOMPARE(decode_name(bytes, false), QString::fromLatin1(bytes));
    }

    // A feature counts when it stands on a line between the first and the last of a 211 reply.
    // Case and blanks around the name do not matter.
    void utf8Feature_data() {
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<bool>("listed");
        QTest::newRow("listed") << QStringList{"211-Features:", " EPSV", " UTF8", " SIZE",
                                               "211 End"}
                                << true;
        QTest::newRow("lower case") << QStringList{"211-Features:", " utf8", "211 End"} << true;
        QTest::newRow("with a trailing space")
            << QStringList{"211-Features:", " UTF8 ", "211 End"} << true;
        // The whole name must match: " UTF8X" begins with it but is another feature.
        QTest::newRow("not listed")
            << QStringList{"211-Features:", " MLST type*;size*;", " UTF8X", "211 End"} << false;
        QTest::newRow("only in a fact list")
            << QStringList{"211-Features:", " LANG EN;UTF8", "211 End"} << false;
        QTest::newRow("in the closing line") << QStringList{"211-Features:", "211 UTF8"} << false;
        QTest::newRow("single line") << QStringList{"211 No features"} << false;
        // The line in the middle would match, so it is the code 500 that has to rule the reply
        // out.
        QTest::newRow("refused") << QStringList{"500 Unknown command", " UTF8", "500 x"} << false;
    }

    void utf8Feature() {
        QFETCH(QStringList, lines);
        QFETCH(bool, listed);
        Reply reply;
        // The reply is built by hand without ReplyParser, so its code has to be taken from the
        // first three characters of the first line.
        reply.code = lines.first().left(3).toInt();
        reply.lines = lines;
        QCOMPARE(features_list_utf8(reply), listed);
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The include after it brings in
// the moc output for the Q_OBJECT class, which is declared in this source file and not in a
// header.
QTEST_GUILESS_MAIN(TestFtpProtocol)
#include "test_ftp_protocol.moc"
