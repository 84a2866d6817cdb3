// The FTP client against the scripted pyftpdlib server, normal and misbehaving.

#include "fixtures/test_ftp_server.h"
#include "platform/ftp/ftp_client.h"
#include "tests/platform/ftp/ftp_outcome.h"
#include "tests/platform/ftp/unlisted_utf8.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include "platform/ui/console.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>

using namespace larkspan::ftp;
using larkspan_test::FtpFaults;
using larkspan_test::outcome;
using larkspan_test::TestFtpServer;
using larkspan_test::TestFtpServerOptions;
using namespace std::chrono_literals;

// QTest keeps the values of a data row in QVariants, so a type used in addColumn() and QFETCH()
// has to be declared to Qt's meta-type system. FtpFaults is a column in several tables below,
// UploadCopy in one.
Q_DECLARE_METATYPE(larkspan_test::FtpFaults)
Q_DECLARE_METATYPE(larkspan::ftp::Client::UploadCopy)

#define START_SERVER(srv) QVERIFY2((srv).start(), qPrintable((srv).error()))

namespace {

// Used where the time-out itself is not under test. Tests that wait for a time-out pass a shorter
// one to connect() (300 to 1500 ms), so that the run stays quick and the elapsed time can be
// bounded; the million-line listing takes 10 s instead.
constexpr auto kTimeout = 3000ms;

// Changes only the faults and leaves the other options at their defaults. A test that also needs
// its own account or IPv6 fills in TestFtpServerOptions itself, as login() and
// ipv6UsesExtendedPassive() do.
TestFtpServerOptions with_faults(const FtpFaults& faults) {
    TestFtpServerOptions o;
    o.faults = faults;
    return o;
}

// Returns the path so that the call can stand directly as the local-file argument of stor(). The
// QFile is destroyed, and with that flushed and closed, before the caller gets the path, so the
// client reads the whole content.
QString write_file(const QTemporaryDir& dir, const QString& name, const QByteArray& content) {
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
    return path;
}

// bounded(256) gives 0 to 255, so CR, LF and NUL bytes turn up in any larger block. An upload that
// translated line ends or stopped at a NUL would therefore differ from the original. The array may
// start uninitialized because the loop writes each byte.
QByteArray random_bytes(int size) {
    QByteArray data(size, Qt::Uninitialized);
    auto* gen = QRandomGenerator::global();
    for (int i = 0; i < size; ++i) {
        data[i] = static_cast<char>(gen->bounded(256));
    }
    return data;
}

// A file that cannot be opened reads as an empty array. transferFaults() relies on this when it
// polls: until the server has created the file, the comparison simply does not match yet and is
// tried again.
QByteArray read_file(const QString& path) {
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}

// File names of a folder as raw bytes (they need not be valid UTF-8).
QList<QByteArray> raw_names(const QByteArray& folder) {
    // The list includes "." and "..", which readdir() reports like other entries, so an empty
    // folder gives two names, not none. A folder that cannot be opened gives an empty list. The
    // order is whatever the file system returns, which is why the callers look names up with
    // contains().
    QList<QByteArray> names;
    if (DIR* dir = ::opendir(folder.constData())) {
        while (const dirent* e = ::readdir(dir)) {
            // Copies the name out of the directory entry, because the next readdir() on the same
            // stream may overwrite it.
            names.append(QByteArray(e->d_name));
        }
        ::closedir(dir);
    }
    return names;
}

// For folders whose path is ordinary text. A folder such as "dir\x80" has to go through the
// QByteArray form, since its bytes must not pass through a QString.
QList<QByteArray> raw_names(const QString& folder) {
    return raw_names(QFile::encodeName(folder));
}

// A file whose name is given as bytes, valid UTF-8 or not.
bool make_raw_file(const QString& folder, const QByteArray& name, const QByteArray& content) {
    // Only the folder goes through encodeName(). The name is appended as bytes, so a name like
    // "caf\xe9.txt" lands on disk exactly as given and not re-encoded as UTF-8.
    const QByteArray path = QFile::encodeName(folder) + '/' + name;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    // A short write counts as a failure too, so that a test never goes on with half a file. The
    // result is kept in a variable because the descriptor has to be closed either way.
    const bool ok = ::write(fd, content.constData(), content.size()) == content.size();
    ::close(fd);
    return ok;
}

// The escape of a byte that is not valid UTF-8, as the client holds it in a name.
QString esc(int byte) {
    // Byte 0xe9 becomes U+DCE9, for example. Bytes 0x80 to 0xff land on U+DC80 to U+DCFF, which
    // are low surrogates; standing alone they do not occur in valid UTF-16, so an escape cannot be
    // mistaken for a character of a properly encoded name.
    return QString(QChar(static_cast<char16_t>(0xdc00 + byte)));
}

// Throws the client's own errors, so a failure here ends the calling test as an unexpected
// exception. With a server that has no faults the command log then holds AUTH TLS, USER, PASS and
// FEAT; tests that compare the log either include these four or call clear_commands() afterwards.
// It may be called again on a client that is already connected.
void connect_and_login(Client& c, const TestFtpServer& srv) {
    c.connect(srv.address(), kTimeout);
    c.login("anna", "secret");
}

}  // namespace

// QtTest runs each private slot as a test, and a slot with the suffix _data fills the table for
// the one of the same name. Most tests script a server fault, run one client call through
// outcome(), and compare the resulting text with the server's command log. A pwd() at the end then
// shows that replies and commands are still paired. The checking macros return from the function
// they stand in, so they belong in the slot itself and not in a lambda or a helper that returns a
// value.
class TestFtpClient : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Walks through a whole session without faults, so that the log at the end pins down each
    // command and its order. The calls before it check the value each command hands back; the log
    // checks that nothing extra went out.
    void sessionSendsExactCommands() {
        TestFtpServer srv;
        START_SERVER(srv);
        QTemporaryDir tmp;
        const QString local = write_file(tmp, "a.txt", "hello world");

        Client c;
        QVERIFY(!c.is_open());
        c.connect(srv.address(), kTimeout);
        QVERIFY(c.is_open());
        QCOMPARE(c.welcome(), QString("220 Scripted test server ready."));
        c.login("anna", "secret");
        QCOMPARE(c.pwd(), QString("/"));
        QCOMPARE(c.mkd("site"), QString("/site"));
        c.cwd("site");
        c.stor("a.txt", local);
        // "hello world" is 11 bytes. The same number has to come back from SIZE here and from the
        // size fact of the MLSD entry further down, after the rename.
        QCOMPARE(c.size("a.txt"), std::uint64_t(11));
        QCOMPARE(c.nlst(), QStringList({"a.txt"}));
        c.rename("a.txt", "b.txt");
        const auto entries = c.mlsd();
        QCOMPARE(entries.size(), std::size_t(1));
        QCOMPARE(entries[0].name, QString("b.txt"));
        QCOMPARE(entries[0].facts.at("type"), QString("file"));
        QCOMPARE(entries[0].facts.at("size"), QString("11"));
        c.dele("b.txt");
        QVERIFY(c.noop().startsWith("200"));
        c.quit();
        QVERIFY(!c.is_open());

        QCOMPARE(srv.commands(),
                 QStringList({"AUTH TLS",   "USER anna", "PASS ******", "FEAT",       "PWD",
                              "MKD site",   "CWD site",  "TYPE I",      "PASV",       "STOR a.txt",
                              "SIZE a.txt", "TYPE A",    "PASV",        "NLST ",      "RNFR a.txt",
                              "RNTO b.txt", "PASV",      "MLSD",        "DELE b.txt", "NOOP",
                              "QUIT"}));
        // Looks at the disk and not at a reply: if either the rename or the delete had only been
        // acknowledged, a.txt or b.txt would still be there.
        QVERIFY(QDir(srv.root() + "/site").entryList(QDir::Files).isEmpty());
    }

    // TYPE goes out only when the type changes, and SIZE is always asked in binary mode, which
    // pyftpdlib (like several servers) insists on.
    void typeSentOnlyWhenItChanges() {
        TestFtpServer srv;
        START_SERVER(srv);
        QTemporaryDir tmp;
        const QString local = write_file(tmp, "a.txt", "12345");
        Client c;
        connect_and_login(c, srv);
        c.stor("a.txt", local);
        c.nlst();
        c.mlsd();
        QCOMPARE(c.size("a.txt"), std::uint64_t(5));
        QCOMPARE(c.size_if_reported("a.txt"), std::optional<std::uint64_t>(5));
        c.nlst();
        // A new connection starts from the server's default again.
        connect_and_login(c, srv);
        QCOMPARE(c.size("a.txt"), std::uint64_t(5));
        QCOMPARE(
            srv.commands(),
            QStringList({"AUTH TLS",    "USER anna",  "PASS ******", "FEAT",       "TYPE I",
                         "PASV",        "STOR a.txt", "TYPE A",      "PASV",       "NLST ",
                         "PASV",        "MLSD",       "TYPE I",      "SIZE a.txt", "SIZE a.txt",
                         "TYPE A",      "PASV",       "NLST ",       "AUTH TLS",   "USER anna",
                         "PASS ******", "FEAT",       "TYPE I",      "SIZE a.txt"}));
    }

    // Both ways of moving an upload's bytes deliver the file exactly, across many chunks; a
    // server on loopback counts as on this host (the automatic choice then reads and sends).
    void uploadCopyPaths_data() {
        // The column has the client's own enum type, which works through the meta-type declaration
        // at the top. The choice has to be set before the upload, so the test sets it on a fresh
        // client for each row.
        QTest::addColumn<Client::UploadCopy>("copy");
        QTest::newRow("automatic") << Client::UploadCopy::Automatic;
        QTest::newRow("sendfile") << Client::UploadCopy::Sendfile;
        QTest::newRow("read and send") << Client::UploadCopy::ReadAndSend;
    }

    void uploadCopyPaths() {
        QFETCH(Client::UploadCopy, copy);
        TestFtpServer srv;
        START_SERVER(srv);
        QTemporaryDir tmp;
        // 3 MiB plus 17 bytes is 3145745, which is no multiple of a power-of-two chunk size, so
        // the copy loop has to handle a short last piece as well as the full ones.
        QByteArray content(3 * 1024 * 1024 + 17, Qt::Uninitialized);
        // Fills whole 32-bit words: 3145745 / 4 is 786436 words, or 3145744 bytes. The one byte
        // left over keeps what it held, which makes no difference because the same array is both
        // written to the file and compared at the end.
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(content.data()),
                                              content.size() / 4);
        const QString local = write_file(tmp, "big.bin", content);
        Client c;
        c.set_upload_copy(copy);
        connect_and_login(c, srv);
        // Confirms the condition under which the automatic row makes its choice. It is asked after
        // the login, since the answer depends on the peer of an open connection.
        QVERIFY(c.peer_on_this_host());
        c.stor("big.bin", local);
        QCOMPARE(read_file(srv.root() + "/big.bin"), content);
    }

    // In a run of uploads the next file's passive port is asked for together with the size
    // check, saving a round trip per file. The port serves the next data connection whatever
    // commands come between; one too old is replaced by a fresh one.
    void runOfUploadsPreparesTheNextPassivePort_data() {
        // "expected" is the log from after the login up to the second size check. In the first row
        // no PASV stands between MKD and the second STOR, because the port prepared after "SIZE
        // a.bin" is used. In the second row a PASV follows "SIZE b.bin", because the prepared port
        // has expired.
        QTest::addColumn<bool>("too_old");
        QTest::addColumn<QString>("second");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("used after a folder is made")
            << false << "sub/b.bin"
            << QStringList{"TYPE I",  "PASV",           "STOR a.bin",     "SIZE a.bin",    "PASV",
                           "MKD sub", "SIZE sub/b.bin", "STOR sub/b.bin", "SIZE sub/b.bin"};
        QTest::newRow("too old, asked again")
            << true << "b.bin"
            << QStringList{"TYPE I",     "PASV", "STOR a.bin", "SIZE a.bin", "PASV",
                           "SIZE b.bin", "PASV", "STOR b.bin", "SIZE b.bin"};
    }

    // Runs two uploads on one connection, the first announcing that another one follows and the
    // second announcing none. What happens between them (a folder made, a refused SIZE) must not
    // use up or upset the port that was prepared.
    void runOfUploadsPreparesTheNextPassivePort() {
        QFETCH(bool, too_old);
        QFETCH(QString, second);
        QFETCH(QStringList, expected);
        TestFtpServer srv;
        START_SERVER(srv);
        QTemporaryDir tmp;
        Client c;
        // A life of zero makes each prepared port too old by the time it is needed, so the test
        // gets the expired case without sleeping.
        if (too_old)
            c.set_prepared_passive_life(std::chrono::milliseconds(0));
        connect_and_login(c, srv);
        srv.clear_commands();
        const QByteArray first(3000, 'a');
        // The last argument says whether another upload will follow. With true, PASV goes out
        // along with SIZE for the next file's sake; the returned size is the one the server
        // reported for this file.
        QCOMPARE(c.stor_and_size("a.bin", write_file(tmp, "a.bin", first), true),
                 std::optional<std::uint64_t>(first.size()));
        // The folder is needed for "sub/b.bin" and also puts an unrelated command between the
        // preparation and its use. The other row uploads to the root and goes straight on to the
        // existence check.
        if (!too_old)
            QCOMPARE(c.mkd("sub"), QString("/sub"));
        // A file the server lacks: the existence check a monitor makes before a first upload.
        QCOMPARE(outcome([&] { c.size_if_reported(second); }).left(8), QString("perm 550"));
        QByteArray content;
        for (int i = 0; i < 70000; ++i)
            content.append(static_cast<char>(QRandomGenerator::global()->bounded(256)));
        // False ends the run, so this call asks for no further port. The nlst() after the
        // comparisons proves it by sending a PASV of its own.
        QCOMPARE(c.stor_and_size(second, write_file(tmp, "b.bin", content), false),
                 std::optional<std::uint64_t>(content.size()));
        QCOMPARE(srv.commands(), expected);
        QCOMPARE(read_file(srv.root() + "/a.bin"), first);
        QCOMPARE(read_file(srv.root() + "/" + second), content);
        // Nothing prepared is left: the next transfer asks for its own port.
        c.nlst();
        // mid() skips the commands already compared with "expected", which leaves only what the
        // listing sent. If a prepared port were still held, PASV would be absent here.
        QCOMPARE(srv.commands().mid(expected.size()), QStringList({"TYPE A", "PASV", "NLST "}));
    }

    // A server whose control connection lags behind the data connection drops data (or the end
    // of an empty file) that arrives before it has read STOR, and then never answers STOR.
    void storWaitsForTheServersAnswer_data() {
        // The empty file matters most: it has no bytes to hold back, so closing the data
        // connection too early is the only way to go wrong. The 2 MiB file cannot be handed over
        // in one small write.
        QTest::addColumn<int>("size");
        QTest::newRow("empty file") << 0;
        QTest::newRow("small file") << 1000;
        QTest::newRow("large file") << 2 * 1024 * 1024;
    }

    // Delays the answer to STOR so that the data connection is ready well before the server has
    // dealt with the command. A client that sent its data or closed the connection at once would
    // lose the upload or wait in vain for a reply.
    void storWaitsForTheServersAnswer() {
        QFETCH(int, size);
        FtpFaults f;
        f.delay = {{"STOR", 0.2}};
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        QTemporaryDir tmp;
        const QByteArray content = random_bytes(size);
        const QString local = write_file(tmp, "f.bin", content);
        Client c;
        connect_and_login(c, srv);
        // Three uploads run on the same connection, so a reply left unread by one of them would
        // upset the next. The content on the server's disk is compared each time, since an "ok"
        // alone would not show lost data.
        for (int i = 0; i < 3; ++i) {
            const QString name = QString("f%1.bin").arg(i);
            QCOMPARE(outcome([&] { c.stor(name, local); }), QString("ok"));
            QCOMPARE(read_file(srv.root() + "/" + name), content);
        }
        QCOMPARE(c.pwd(), QString("/"));
    }

    // Folder names that servers could read as options or patterns are listed as themselves.
    void awkwardFolderNames_data() {
        // As a pattern "[ab]" stands for a or b, "*" for any name and "a?" for ab or a1, while
        // "-la" has the form of ls options. "sub/[ab]" puts the pattern in the last part of a
        // longer path.
        QTest::addColumn<QString>("folder");
        QTest::newRow("dash") << "-la";
        QTest::newRow("brackets") << "[ab]";
        QTest::newRow("star") << "*";
        QTest::newRow("question mark") << "a?";
        QTest::newRow("dash and brackets") << "-[x]";
        QTest::newRow("nested") << "sub/[ab]";
    }

    // Switches on both ways in which a server can misread a folder name, as listing options and as
    // a pattern. The folder then holds a single file that the decoys lack, so a result of exactly
    // "inside.txt" shows that the right folder was listed.
    void awkwardFolderNames() {
        QFETCH(QString, folder);
        FtpFaults f;
        f.listing_options = true;
        f.nlst_glob = true;
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        // Decoys that a pattern or an option would list instead.
        for (const char* decoy : {"a", "b", "ab", "a1", "la"}) {
            // The temporary QFile creates an empty file and closes it at the end of the statement.
            // The decoys are files in the root but folders below "sub", so that both the plain and
            // the nested patterns have something to match.
            QFile(srv.root() + "/" + decoy).open(QIODevice::WriteOnly);
            QDir(srv.root()).mkpath(QString("sub/") + decoy);
        }
        QVERIFY(QDir(srv.root()).mkpath(folder));
        QFile(srv.root() + "/" + folder + "/inside.txt").open(QIODevice::WriteOnly);
        Client c;
        connect_and_login(c, srv);
        QCOMPARE(c.nlst(folder), QStringList({"inside.txt"}));
        const auto entries = c.mlsd(folder);
        QCOMPARE(entries.size(), std::size_t(1));
        QCOMPARE(entries[0].name, QString("inside.txt"));
        // A client can avoid the misreading by entering the folder and listing it from inside,
        // which makes the way back part of the job. The working folder is therefore checked after
        // the two listings that worked and again after the one that failed.
        QCOMPARE(c.pwd(), QString("/"));
        // A pattern folder that cannot be entered fails, and the working folder stays put.
        QVERIFY(outcome([&] { c.nlst("[missing]"); }).startsWith("perm 550"));
        QCOMPARE(c.pwd(), QString("/"));
    }

    // Servers that send the quotes inside a 257 name as they are.
    void undoubledQuotesInFolderNames_data() {
        // For the folder /say "hi" a server that doubles the quotes answers 257 "/say ""hi""", and
        // one that does not answers 257 "/say "hi"". Both rows expect the same name from the
        // client.
        QTest::addColumn<bool>("undoubled");
        QTest::newRow("doubled") << false;
        QTest::newRow("undoubled") << true;
    }

    // The path that pwd() returns is passed back to cwd() from the root. This round trip fails if
    // a quote was lost or left doubled, even where the text looks right.
    void undoubledQuotesInFolderNames() {
        QFETCH(bool, undoubled);
        FtpFaults f;
        f.pwd_undoubled = undoubled;
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        Client c;
        connect_and_login(c, srv);
        QCOMPARE(c.mkd("say \"hi\""), QString("/say \"hi\""));
        c.cwd("say \"hi\"");
        const QString inside = c.pwd();
        QCOMPARE(inside, QString("/say \"hi\""));
        c.cwd("/");
        c.cwd(inside);
        QCOMPARE(c.pwd(), inside);
    }

    // "users" holds the name and password of the one account the server knows, and "commands" is
    // the log after AUTH TLS. The log shows where the client stopped: a login that succeeds ends
    // with FEAT, a refused one with the command that was refused.
    void login_data() {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QStringList>("users");
        QTest::addColumn<FtpFaults>("faults");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QStringList>("commands");

        FtpFaults none;
        QTest::newRow("user and password")
            << "anna"
            << "secret" << QStringList{"anna", "secret"} << none << "ok"
            << QStringList{"USER anna", "PASS ******", "FEAT"};
        // The client replaces an empty user name with "anonymous" before it sends USER, and the
        // password given by the caller still goes out with PASS.
        QTest::newRow("empty user is anonymous")
            << ""
            << "guest@" << QStringList{"anonymous", ""} << none << "ok"
            << QStringList{"USER anonymous", "PASS ******", "FEAT"};
        QTest::newRow("wrong password")
            << "anna"
            << "nope" << QStringList{"anna", "secret"} << none
            << "perm 530: 530 Authentication failed." << QStringList{"USER anna", "PASS ******"};
        // A 332 after PASS asks for an account. The client answers with an ACCT that carries no
        // account name, and a 230 to that completes the login, so FEAT follows.
        FtpFaults acct;
        acct.replies = {{"PASS", "332 Need account for login."}, {"ACCT", "230 Account ok."}};
        QTest::newRow("account asked for")
            << "anna"
            << "secret" << QStringList{"anna", "secret"} << acct << "ok"
            << QStringList{"USER anna", "PASS ******", "ACCT ", "FEAT"};
        // A second 332, this time to ACCT, is not a success and is not answered with another ACCT.
        // It comes out as a plain reply error because its code is not in the 5xx range.
        FtpFaults acct_refused;
        acct_refused.replies = {{"PASS", "332 Need account."}, {"ACCT", "332 Still need it."}};
        QTest::newRow("account refused")
            << "anna"
            << "secret" << QStringList{"anna", "secret"} << acct_refused
            << "reply 332: 332 Still need it." << QStringList{"USER anna", "PASS ******", "ACCT "};
        // A 230 to USER means that the user is already logged in, so PASS is skipped and the
        // password is not sent.
        FtpFaults user_ok;
        user_ok.replies = {{"USER", "230 No password needed."}};
        QTest::newRow("no password needed") << "anna"
                                            << "secret" << QStringList{"anna", "secret"} << user_ok
                                            << "ok" << QStringList{"USER anna", "FEAT"};
        FtpFaults temp;
        temp.replies = {{"USER", "421 Too many users, closing."}};
        FtpFaults prelim;
        // One scripted answer can hold several replies, separated by CR LF. The client has to read
        // past the 150 and report the 530 behind it; taking the 150 as the answer would leave the
        // 530 to be read for the next command.
        prelim.replies = {{"PASS", "150 Checking.\r\n530 Login incorrect."}};
        QTest::newRow("1xx before the answer to PASS")
            << "anna"
            << "nope" << QStringList{"anna", "secret"} << prelim << "perm 530: 530 Login incorrect."
            << QStringList{"USER anna", "PASS ******"};
        QTest::newRow("server busy")
            << "anna"
            << "secret" << QStringList{"anna", "secret"} << temp
            << "reply 421: 421 Too many users, closing." << QStringList{"USER anna"};
        // A banner sent as two replies: the second must never be taken for the answer to USER.
        FtpFaults two_banners;
        two_banners.replies = {{"GREETING", "220 Welcome.\r\n220 Have fun."}};
        // Here "commands" is empty: the second banner is noticed before AUTH TLS is sent, so the
        // failure comes from connect() and the server logs nothing.
        QTest::newRow("greeting of two replies, wrong password")
            << "anna"
            << "nope" << QStringList{"anna", "secret"} << two_banners
            << "network: Unexpected reply from the server: 220 Have fun." << QStringList{};
    }

    // Connecting and logging in share one outcome(), because the row with two banners fails in the
    // first step and the others in the second or not at all. The error text together with the log
    // tells which step it was.
    void login() {
        QFETCH(QString, user);
        QFETCH(QString, password);
        QFETCH(QStringList, users);
        QFETCH(FtpFaults, faults);
        QFETCH(QString, expected);
        QFETCH(QStringList, commands);
        TestFtpServerOptions o;
        o.users = {{users[0], users[1]}};
        o.faults = faults;
        TestFtpServer srv(o);
        START_SERVER(srv);
        Client c;
        QCOMPARE(outcome([&] {
                     c.connect(srv.address(), kTimeout);
                     c.login(user, password);
                 }),
                 expected);
        // A bare host asks for TLS first; this server does not offer it.
        QCOMPARE(srv.commands(),
                 commands.isEmpty() ? commands : QStringList{"AUTH TLS"} + commands);
    }

    // The search for "secret" covers the server's log, where PASS appears masked, and the last
    // reply kept by the client, which may end up in messages.
    void passwordNeverInCommandLog() {
        TestFtpServer srv;
        START_SERVER(srv);
        Client c;
        connect_and_login(c, srv);
        QVERIFY(!srv.commands().join("\n").contains("secret"));
        QVERIFY(!c.last_response().contains("secret"));
    }

    // "operation" is a command word followed by its arguments, split at spaces, so "rename a b"
    // calls rename("a", "b"). The prefix of "expected" is the error class: "perm" for 5xx, "reply"
    // for other codes that do not fit the command, and "network" for a broken or unreadable
    // connection.
    void errorClasses_data() {
        QTest::addColumn<FtpFaults>("faults");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("expected");

        FtpFaults denied;
        denied.fail_paths = QStringList{"secret.txt"};
        QTest::newRow("550 on a path") << denied << "dele secret.txt"
                                       << "perm 550: 550 Permission denied.";
        QTest::newRow("missing file") << FtpFaults{} << "dele nothing.txt"
                                      << "perm 550: 550 No such file or directory.";
        QTest::newRow("missing folder") << FtpFaults{} << "cwd nowhere"
                                        << "perm 550: 550 No such file or directory.";
        FtpFaults temp;
        temp.replies = {{"NOOP", "450 Busy, try later."}};
        QTest::newRow("4xx") << temp << "noop"
                             << "reply 450: 450 Busy, try later.";
        // A 3xx asks for a further command, which NOOP does not have. It must count as an error,
        // and as a plain reply error because 331 is no permanent refusal.
        FtpFaults odd;
        odd.replies = {{"NOOP", "331 What?"}};
        QTest::newRow("unexpected 3xx") << odd << "noop"
                                        << "reply 331: 331 What?";
        FtpFaults prelim;
        prelim.replies = {{"NOOP", "150 Working on it.\r\n200 NOOP done."}};
        QTest::newRow("1xx, then 2xx") << prelim << "noop"
                                       << "ok";
        FtpFaults prelim_rnfr;
        prelim_rnfr.replies = {{"RNFR", "150 Looking.\r\n550 No such file."}};
        QTest::newRow("RNFR: 1xx, then 550") << prelim_rnfr << "rename a b"
                                             << "perm 550: 550 No such file.";
        // 226 is a 2xx code but not one that answers DELE, so the code is checked more closely
        // than by its first digit.
        FtpFaults dele_odd;
        dele_odd.replies = {{"DELE", "226 Not quite."}};
        QTest::newRow("DELE needs 250 or 200") << dele_odd << "dele x"
                                               << "reply 226: 226 Not quite.";
        // RNFR is only half of a rename, and its proper answer is a 3xx asking for RNTO. A 250
        // here would claim that something was finished, so it is reported as an error even though
        // it is a 2xx.
        FtpFaults rnfr;
        rnfr.replies = {{"RNFR", "250 Sure."}};
        QTest::newRow("RNFR needs 3xx") << rnfr << "rename a b"
                                        << "reply 250: 250 Sure.";
        FtpFaults garbage;
        garbage.replies = {{"NOOP", "hello there"}};
        QTest::newRow("garbage") << garbage << "noop"
                                 << "network: Malformed reply from the server: \"hello there\"";
        // The length 7 is needed: "200 O", the NUL and "K" make seven characters, and without it
        // the string would end at the NUL and the row would test an ordinary reply.
        FtpFaults nul;
        nul.replies = {{"NOOP", QString::fromLatin1("200 O\0K", 7)}};
        QTest::newRow("NUL in reply") << nul << "noop"
                                      << "network: Malformed reply from the server: it contains "
                                         "a NUL byte";
        // The line is 4 + 9000 = 9004 bytes, above the 8192 the client accepts. Without a bound, a
        // server that never ended its line could make the client collect data without end.
        FtpFaults longline;
        longline.replies = {{"NOOP", "200 " + QString(9000, 'x')}};
        QTest::newRow("over-long line")
            << longline << "noop"
            << "network: Malformed reply from the server: a line is longer than 8192 bytes";
        FtpFaults size_text;
        size_text.replies = {{"SIZE", "213 lots"}};
        QTest::newRow("SIZE not a number")
            << size_text << "size a"
            << "network: Malformed reply from the server: the size in the reply to SIZE is not a "
               "number";
        // 250 is a success code, but only a 213 carries a size. The same kind of reply makes
        // size_if_reported() return no value instead of throwing, as sizeIfReported() shows.
        FtpFaults size_other;
        size_other.replies = {{"SIZE", "250 fine"}};
        QTest::newRow("SIZE without 213") << size_other << "size a"
                                          << "reply 250: 250 fine";
        FtpFaults no_size;
        no_size.no_size = true;
        QTest::newRow("no SIZE") << no_size << "size a"
                                 << "perm 500: 500 Command \"SIZE\" not understood.";
        FtpFaults no_mlsd;
        no_mlsd.no_mlsd = true;
        QTest::newRow("no MLSD") << no_mlsd << "mlsd"
                                 << "perm 500: 500 Command \"MLSD\" not understood.";
        FtpFaults stall;
        stall.stall = QStringList{"NOOP"};
        QTest::newRow("stall") << stall << "noop"
                               << "network: Timed out waiting for a reply from the server";
        FtpFaults drop;
        drop.drop_after = 4;  // AUTH TLS, USER, PASS, FEAT
        QTest::newRow("dropped while idle") << drop << "noop"
                                            << "network: Connection closed by the server";
        // "200-" opens a multi-line reply whose last line never comes. The message differs from
        // the one for a connection dropped while idle, since here part of an answer had already
        // arrived.
        FtpFaults midreply;
        midreply.replies = {{"NOOP", "200-first line\r\n"}};
        midreply.close_after = QStringList{"NOOP"};
        QTest::newRow("closed mid-reply")
            << midreply << "noop"
            << "network: Connection closed by the server in the middle of a reply";
        // Only "200 End" closes this reply, because the last line needs the opening code followed
        // by a space. "200-x" has a hyphen, " 200 indented" starts with a space, "201 other" has
        // another code, and "200x glued" has no space after the code. Stopping at one of these
        // would leave the rest to be taken for later answers.
        FtpFaults multi;
        multi.replies = {{"NOOP",
                          "200-Start\r\n200-x\r\n 200 indented\r\n201 other\r\n"
                          "200x glued\r\n200 End"}};
        QTest::newRow("multi-line reply") << multi << "noop"
                                          << "ok";
        // With the reply arriving in single bytes, code, text and line end come in separate reads,
        // so the parser has to keep its state from one read to the next.
        FtpFaults slow;
        slow.slow_replies = true;
        QTest::newRow("one byte at a time") << slow << "noop"
                                            << "ok";
    }

    void errorClasses() {
        QFETCH(FtpFaults, faults);
        QFETCH(QString, operation);
        QFETCH(QString, expected);
        TestFtpServer srv(with_faults(faults));
        START_SERVER(srv);
        Client c;
        // One second is shorter than kTimeout, so the row in which the server stalls finishes well
        // within the five seconds allowed below.
        c.connect(srv.address(), 1000ms);
        c.login("anna", "secret");
        const QStringList words = operation.split(' ');
        const QString op = words[0];
        QElapsedTimer timer;
        timer.start();
        // Exactly one branch matches the operation of each row. A new row with another command
        // word needs a branch here as well: without one nothing is called and the outcome is "ok".
        const QString got = outcome([&] {
            if (op == "dele")
                c.dele(words[1]);
            if (op == "size")
                c.size(words[1]);
            if (op == "cwd")
                c.cwd(words[1]);
            if (op == "rename")
                c.rename(words[1], words[2]);
            if (op == "mlsd")
                c.mlsd();
            if (op == "noop")
                c.noop();
        });
        QCOMPARE(got, expected);
        QVERIFY(timer.elapsed() < 5000);
        // After a network error it is no longer known which reply belongs to which command, so the
        // check is made only for the other outcomes. There the connection has to stay usable.
        if (!got.startsWith("network: ")) {
            // The connection is still in step: the next command gets its own reply.
            QCOMPARE(c.pwd(), QString("/"));
        }
        QVERIFY(c.is_open());  // a failing command never closes the connection by itself
        c.close();
        QVERIFY(!c.is_open());
    }

    // After a time-out the answer may still arrive, so the client gives up the connection for
    // good: later calls fail with the first error again and send nothing, until it is closed.
    void brokenConnectionFailsFastUntilClosed() {
        FtpFaults f;
        f.stall = QStringList{"NOOP"};
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        Client c;
        c.connect(srv.address(), 300ms);
        c.login("anna", "secret");
        QVERIFY(outcome([&] { c.noop(); }).startsWith("network: Timed out"));
        // The late reply must never be taken for the answer of a later command.
        QElapsedTimer t;
        t.start();
        // The message speaks of a time-out, but it is the stored one. The limit of 200 ms is below
        // the connection's time-out of 300 ms, so a second real wait would fail the test.
        QCOMPARE(outcome([&] { c.pwd(); }),
                 QString("network: Timed out waiting for a reply from the server"));
        QVERIFY(t.elapsed() < 200);
        QVERIFY(c.is_open());
        QVERIFY(outcome([&] { c.quit(); }).startsWith("network:"));
        QVERIFY(!c.is_open());
        // NOOP is still the last command in the log, so neither the PWD nor the QUIT that followed
        // reached the server.
        QCOMPARE(srv.commands().last(), QString("NOOP"));
    }

    // The 421 is reported twice in different forms: the command that received it throws a reply
    // error, and later commands throw a network error quoting it. quit() then has nothing left to
    // say to the server, so it just closes and succeeds.
    void reply421MeansNoQuit() {
        FtpFaults f;
        f.replies = {{"NOOP", "421 Service shutting down."}};
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        Client c;
        connect_and_login(c, srv);
        QCOMPARE(outcome([&] { c.noop(); }), QString("reply 421: 421 Service shutting down."));
        QCOMPARE(outcome([&] { c.pwd(); }),
                 QString("network: The server closed the connection: 421 Service shutting down."));
        QVERIFY(c.is_open());
        QCOMPARE(outcome([&] { c.quit(); }), QString("ok"));
        QVERIFY(!c.is_open());
        QCOMPARE(srv.commands().last(), QString("NOOP"));
    }

    // The refusal still reaches the caller as an error, but the connection is closed first or on
    // the way out. A caller need not call close() after a quit() that throws.
    void quitClosesEvenWhenRefused() {
        FtpFaults f;
        f.replies = {{"QUIT", "500 Not now."}};
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        Client c;
        connect_and_login(c, srv);
        QCOMPARE(outcome([&] { c.quit(); }), QString("perm 500: 500 Not now."));
        QVERIFY(!c.is_open());
        QCOMPARE(srv.commands().last(), QString("QUIT"));
    }

    void quitOnDroppedConnection() {
        FtpFaults f;
        f.drop_after = 4;  // AUTH TLS, USER, PASS, FEAT
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        Client c;
        connect_and_login(c, srv);
        // Gives the server's close time to arrive, so that quit() meets a connection that is
        // already gone and not one about to go.
        QThread::msleep(50);
        QVERIFY(c.is_open());  // dropped by the peer, but not closed by us
        QVERIFY(outcome([&] { c.quit(); }).startsWith("network:"));
        QVERIFY(!c.is_open());
        // Once closed, both calls fail with their own message, which differs from the errors of a
        // connection that broke while open. This holds for quit() too: a second one is not
        // silently accepted.
        QCOMPARE(outcome([&] { c.quit(); }), QString("network: Not connected to a server"));
        QCOMPARE(outcome([&] { c.noop(); }), QString("network: Not connected to a server"));
    }

    void greetings_data() {
        QTest::addColumn<FtpFaults>("faults");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("welcome");
        FtpFaults multi;
        // The same rule as for command replies: " 220 test" and "230 not end" do not close a reply
        // opened with "220-". The expected welcome text keeps all five lines, joined by a bare
        // line feed where the wire has CR LF.
        multi.replies = {{"GREETING",
                          "220-Welcome\r\n220-to the\r\n 220 test\r\n230 not end\r\n220 "
                          "server"}};
        QTest::newRow("multi-line")
            << multi << "ok"
            << "220-Welcome\n220-to the\n 220 test\n230 not end\n220 server";
        FtpFaults delayed;
        // A 120 announces a delay, and the real greeting follows. Only the 220 is kept as the
        // welcome text.
        delayed.replies = {{"GREETING", "120 Wait a moment.\r\n220 Ready now."}};
        QTest::newRow("120 first") << delayed << "ok"
                                   << "220 Ready now.";
        FtpFaults busy;
        busy.replies = {{"GREETING", "421 Too many connections."}};
        QTest::newRow("421") << busy << "reply 421: 421 Too many connections." << QString();
        FtpFaults refused;
        // Shows the split between the classes at connection time: a 530 comes out as a permanent
        // error, while the 421 above it is a plain reply error that a caller may want to retry.
        refused.replies = {{"GREETING", "530 Go away."}};
        QTest::newRow("530") << refused << "perm 530: 530 Go away." << QString();
        FtpFaults stall;
        stall.stall = QStringList{"GREETING"};
        QTest::newRow("stall") << stall << "network: Timed out waiting for a reply from the server"
                               << QString();
        FtpFaults slow;
        slow.slow_replies = true;
        QTest::newRow("slow") << slow << "ok"
                              << "220 Scripted test server ready.";
        FtpFaults two;
        two.replies = {{"GREETING", "220 Welcome.\r\n220 Have fun."}};
        // The second reply is never taken for the answer to AUTH TLS, which a bare host sends
        // right after the greeting.
        QTest::newRow("two replies")
            << two << "network: Unexpected reply from the server: 220 Have fun." << QString();
    }

    void greetings() {
        QFETCH(FtpFaults, faults);
        QFETCH(QString, expected);
        QFETCH(QString, welcome);
        TestFtpServer srv(with_faults(faults));
        START_SERVER(srv);
        Client c;
        QCOMPARE(outcome([&] { c.connect(srv.address(), 500ms); }), expected);
        // A failed connect() leaves the client closed. That is unlike a failed command, after
        // which is_open() stays true until the caller closes the connection.
        QCOMPARE(c.is_open(), expected == "ok");
        if (expected == "ok") {
            QCOMPARE(c.welcome(), welcome);
            // Whatever followed the greeting is never taken for the answer to a later command.
            const QString login = outcome([&] { c.login("anna", "secret"); });
            if (login == "ok") {
                QCOMPARE(c.pwd(), QString("/"));
            } else {
                // The only failure allowed at this point is the one for a reply nobody asked for.
                // A wrong answer taken for the one to USER or PASS would show up as another class
                // of error, or as a login that should not have worked.
                QVERIFY2(login.startsWith("network: Unexpected reply from the server: "),
                         qPrintable(login));
                QCOMPARE(srv.commands(), QStringList());
            }
        }
    }

    // Replies nobody asked for: the next command fails instead of taking them for its answer.
    void unaskedReplies_data() {
        // "noop_reply" is sent in answer to NOOP, and what lies beyond the first final reply stays
        // behind. "noop" and "next" are the outcomes of NOOP and of the CWD after it, and
        // "next_sent" says whether that CWD may appear in the server's log.
        QTest::addColumn<QString>("noop_reply");
        QTest::addColumn<QString>("noop");
        QTest::addColumn<QString>("next");
        QTest::addColumn<bool>("next_sent");
        QTest::newRow("extra reply")
            << "200 NOOP ok.\r\n200 Extra."
            << "ok"
            << "network: Unexpected reply from the server: 200 Extra." << false;
        QTest::newRow("start of another reply")
            << "200 NOOP ok.\r\n200-more\r\n"
            << "ok"
            << "network: Unexpected reply from the server: 200-more" << false;
        // The contrast to the rows before it: a 1xx ahead of the final reply belongs to the same
        // command, so nothing is left over and the CWD goes out and gets its own 550.
        QTest::newRow("1xx before the final reply")
            << "150 Working on it.\r\n200 NOOP done."
            << "ok"
            << "perm 550: 550 No such file or directory." << true;
        QTest::newRow("1xx before a failure") << "150 Working on it.\r\n450 Busy, try later."
                                              << "reply 450: 450 Busy, try later."
                                              << "perm 550: 550 No such file or directory." << true;
        // A server may say 421 on its own account when a session has been idle. It is read before
        // the next command is sent and is reported with its code, not as an unexpected reply.
        QTest::newRow("421 while idle") << "200 NOOP ok.\r\n421 Idle time-out, closing."
                                        << "ok"
                                        << "reply 421: 421 Idle time-out, closing." << false;
    }

    void unaskedReplies() {
        QFETCH(QString, noop_reply);
        QFETCH(QString, noop);
        QFETCH(QString, next);
        QFETCH(bool, next_sent);
        FtpFaults f;
        f.replies = {{"NOOP", noop_reply}};
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        Client c;
        connect_and_login(c, srv);
        QCOMPARE(outcome([&] { c.noop(); }), noop);
        QCOMPARE(outcome([&] { c.cwd("nowhere"); }), next);
        // The log separates two cases that could give a similar error: a command that was held
        // back and one that was sent but got the wrong answer.
        QCOMPARE(srv.commands().last(), QString(next_sent ? "CWD nowhere" : "NOOP"));
        // In these rows CWD failed only because the folder does not exist, so the session is
        // expected to carry on as usual, up to a regular quit().
        if (next_sent) {
            // In step: every later command still gets its own reply.
            QCOMPARE(c.pwd(), QString("/"));
            QCOMPARE(c.mkd("made"), QString("/made"));
            c.quit();
            return;
        }
        // The connection stays unusable, and a server that said 421 gets no QUIT.
        QVERIFY(outcome([&] { c.pwd(); }).startsWith("network: "));
        QVERIFY(c.is_open());
        const QString quit = outcome([&] { c.quit(); });
        QVERIFY(!c.is_open());
        // next_sent is false on this path, so the last command must still be NOOP. Neither the
        // pwd() nor the quit() just made may have put anything on the wire.
        QCOMPARE(srv.commands().last(), QString(next_sent ? "CWD nowhere" : "NOOP"));
        if (next.startsWith("reply 421")) {
            QCOMPARE(quit, QString("ok"));
        }
    }

    void connectFailures() {
        Client c;
        // A port on which nothing listens, so the kernel refuses the connection at once and the
        // test does not depend on a time-out.
        const quint16 port = larkspan_test::free_loopback_port();
        const QString got =
            outcome([&] { c.connect(QStringLiteral("127.0.0.1:%1").arg(port), 1s); });
        QCOMPARE(got, QStringLiteral("network: Could not connect to 127.0.0.1 port %1: Connection "
                                     "refused")
                          .arg(port));
        QVERIFY(!c.is_open());
        // The top-level domain .invalid is reserved and never resolves. Only the start of the
        // message is compared, because the resolver's own wording follows it and differs between
        // systems.
        QVERIFY(outcome([&] {
                    c.connect("no-such-host.invalid", 1s);
                }).startsWith("network: Could not resolve host no-such-host.invalid"));
        // 99999 is above 65535, the highest port number there is. Cutting it down to 16 bits would
        // give port 34463, and the client would try to reach some other service.
        QVERIFY(outcome([&] { c.connect("127.0.0.1:99999", 1s); }).startsWith("network:"));
    }

    void connectTimeout() {
        // A listener that never accepts: the SYN backlog fills, later connects hang.
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // The port is left at zero, so bind() lets the kernel pick a free one, which getsockname()
        // then reads back for the host string.
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        QCOMPARE(::listen(fd, 0), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        const QString host = QStringLiteral("127.0.0.1:%1").arg(ntohs(a.sin_port));
        // Keeps the earlier clients alive for the whole loop, so that they do not go away between
        // the attempts while the later ones are made.
        std::vector<std::unique_ptr<Client>> clients;
        QElapsedTimer t;
        t.start();
        QString got;
        // How many connections the kernel accepts on behalf of a listener with a backlog of zero
        // varies, so up to four are tried. The loop ends early once connect() itself fails. Four
        // attempts of 300 ms come to about 1.2 s, well under the limit of 3 s below.
        for (int i = 0; i < 4 && !got.startsWith("network: Could not"); ++i) {
            clients.push_back(std::make_unique<Client>());
            got = outcome([&] { clients.back()->connect(host, 300ms); });
        }
        ::close(fd);
        // Either the connect timed out, or it was accepted by the kernel and the greeting timed
        // out.
        QVERIFY2(got.contains("timed out", Qt::CaseInsensitive), qPrintable(got));
        QVERIFY(t.elapsed() < 3000);
    }

    // A passive reply carries six numbers, four for the address and two for the port, each of them
    // a byte. In the first row the address belongs to another host; the listing still arrives, so
    // the data connection goes to the server itself and not to the address in the reply.
    void passiveReplies_data() {
        QTest::addColumn<QString>("pasv");
        QTest::addColumn<QString>("expected");
        QTest::newRow("address of another host is ignored") << "hostile"
                                                            << "ok";
        QTest::newRow("number above 255")
            << "out_of_range"
            << "network: Malformed reply from the server: a number in the passive-mode reply is "
               "out of range";
        QTest::newRow("no numbers")
            << "garbage"
            << "network: Malformed reply from the server: no address in the "
               "passive-mode reply";
    }

    // nlst() is used because it needs a data connection and gives back something to compare. The
    // file name in the result shows that the data connection really reached the scripted server.
    void passiveReplies() {
        QFETCH(QString, pasv);
        QFETCH(QString, expected);
        FtpFaults f;
        f.pasv = pasv;
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        QFile(srv.root() + "/x.txt").open(QIODevice::WriteOnly);
        Client c;
        connect_and_login(c, srv);
        QStringList names;
        QCOMPARE(outcome([&] { names = c.nlst(); }), expected);
        if (expected == "ok") {
            QCOMPARE(names, QStringList{"x.txt"});
        }
    }

    // "stored" says whether big.bin exists on the server afterwards, which is a separate question
    // from the outcome: with the 552 sent only at the end, the file is there although the upload
    // failed. The faults vary when the replies come in relation to the data, or refuse the
    // transfer before it starts.
    void transferFaults_data() {
        QTest::addColumn<FtpFaults>("faults");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("stored");

        QTest::newRow("normal") << FtpFaults{} << "ok" << true;
        FtpFaults early;
        early.early_226 = true;
        QTest::newRow("226 before data EOF") << early << "ok" << true;
        FtpFaults no_pre;
        no_pre.no_preliminary = true;
        QTest::newRow("no 1xx") << no_pre << "ok" << true;
        // Combines the two faults before it: the server sends its final reply without a 1xx and
        // without waiting for the data. The client must still send the whole file and must not
        // take the early 226 as a reason to stop.
        FtpFaults both;
        both.no_preliminary = true;
        both.early_226 = true;
        QTest::newRow("226 at once") << both << "ok" << true;
        FtpFaults no_data;
        no_data.no_data_connection = true;
        QTest::newRow("425") << no_data << "reply 425: 425 Can't open data connection." << false;
        FtpFaults quota;
        quota.stor_final_reply = "552 Quota exceeded.";
        QTest::newRow("552 at the end") << quota << "perm 552: 552 Quota exceeded." << true;
        // The refusal comes in place of the 1xx, so no data should be sent and no file appears. In
        // the row before, the same code arrives after the data.
        FtpFaults refuse;
        refuse.replies = {{"STOR", "552 Insufficient storage."}};
        QTest::newRow("552 at once") << refuse << "perm 552: 552 Insufficient storage." << false;
        FtpFaults local;
        local.replies = {{"STOR", "451 Local error."}};
        QTest::newRow("451") << local << "reply 451: 451 Local error." << false;
        FtpFaults denied;
        denied.fail_paths = QStringList{"/big.bin"};
        QTest::newRow("550 on the path") << denied << "perm 550: 550 Permission denied." << false;
        FtpFaults slow;
        slow.slow_replies = true;
        QTest::newRow("slow replies") << slow << "ok" << true;
    }

    void transferFaults() {
        QFETCH(FtpFaults, faults);
        QFETCH(QString, expected);
        QFETCH(bool, stored);
        TestFtpServer srv(with_faults(faults));
        START_SERVER(srv);
        QTemporaryDir tmp;
        const QByteArray content = random_bytes(3 * 1024 * 1024 + 17);
        const QString local = write_file(tmp, "big.bin", content);
        Client c;
        connect_and_login(c, srv);
        std::vector<std::uint64_t> progress;
        // The callback collects the values it is given, so that the checks below can look at the
        // whole series. They are running totals, not the size of each piece: they may not go down,
        // and the last one has to equal the file's size.
        QCOMPARE(outcome([&] {
                     c.stor("big.bin", local, [&](std::uint64_t n) { progress.push_back(n); });
                 }),
                 expected);
        if (expected == "ok") {
            // With an early 226 the server may still be writing the file.
            QTRY_COMPARE_WITH_TIMEOUT(read_file(srv.root() + "/big.bin"), content, 5000);
            QVERIFY(!progress.empty());
            QCOMPARE(progress.back(), std::uint64_t(content.size()));
            QVERIFY(std::is_sorted(progress.begin(), progress.end()));
        }
        QCOMPARE(QFile::exists(srv.root() + "/big.bin"), stored);
        // The control connection is still in step: the next command gets its own reply.
        if (!expected.startsWith("network")) {
            QCOMPARE(c.pwd(), QString("/"));
        }
        // Listings behave the same way under these faults.
        QFile(srv.root() + "/seen.txt").open(QIODevice::WriteOnly);
        QStringList names;
        const QString listing = outcome([&] { names = c.nlst(); });
        // Refusing the data connection affects listings as well. The other faults in the table
        // either concern STOR alone or only change the timing, so there the listing has to work;
        // big.bin may appear beside seen.txt, hence contains().
        if (faults.no_data_connection) {
            QCOMPARE(listing, QString("reply 425: 425 Can't open data connection."));
        } else {
            QCOMPARE(listing, QString("ok"));
            QVERIFY(names.contains("seen.txt"));
        }
    }

    void dropDuringStor() {
        FtpFaults f;
        f.drop_during_stor = true;
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        QTemporaryDir tmp;
        // 16 MiB is sent so that the upload is still under way when the server drops the
        // connection. Only the class of the error is checked, since the loss can show up while
        // sending or while waiting for a reply.
        const QString local = write_file(tmp, "big.bin", random_bytes(16 * 1024 * 1024));
        Client c;
        connect_and_login(c, srv);
        const QString got = outcome([&] { c.stor("big.bin", local); });
        QVERIFY2(got.startsWith("network: "), qPrintable(got));
        QVERIFY(c.is_open());
        // The connection stays formally open but unusable, as after a time-out, until close() is
        // called.
        QVERIFY(outcome([&] { c.noop(); }).startsWith("network: "));
        c.close();
        QVERIFY(!c.is_open());
    }

    // A server that freezes when it receives STOR (no reply, data never read): the upload fails
    // once the time-out has passed since STOR, not after the grace for a preliminary reply and
    // then the time-out again.
    void frozenAtStorFailsWithinTheTimeout_data() {
        // With an empty file there is nothing to send, so the whole wait is for a reply. With five
        // bytes the data fits into the socket buffers, and sending it does not reveal that the
        // server is frozen.
        QTest::addColumn<int>("size");
        QTest::newRow("small file") << 5;
        QTest::newRow("empty file") << 0;
    }
    void frozenAtStorFailsWithinTheTimeout() {
        QFETCH(int, size);
        FtpFaults f;
        f.stall = QStringList{"STOR"};
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        QTemporaryDir tmp;
        const QString local = write_file(tmp, "up.bin", QByteArray(size, 'x'));
        Client c;
        c.connect(srv.address(), 1500ms);
        c.login("anna", "secret");
        QElapsedTimer t;
        t.start();
        const QString got = outcome([&] { c.stor("up.bin", local); });
        QVERIFY2(got.startsWith("network: Timed out"), qPrintable(got));
        // The limit of 2500 ms lies between one time-out of 1500 ms and two of them, 3000 ms. A
        // client that started the clock again after its first wait would exceed it.
        QVERIFY2(t.elapsed() < 2500, qPrintable(QString::number(t.elapsed())));
    }

    void stalledDataConnectionTimesOut() {
        FtpFaults f;
        f.stall_data = true;
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        QTemporaryDir tmp;
        // Larger than what the socket buffers of both ends can absorb.
        const QString local = write_file(tmp, "big.bin", random_bytes(64 * 1024 * 1024));
        // Each operation gets a client of its own, because a connection that has timed out cannot
        // be used for the next one.
        for (const QString op : {"stor", "nlst", "mlsd"}) {
            Client c;
            c.connect(srv.address(), 500ms);
            c.login("anna", "secret");
            QElapsedTimer t;
            t.start();
            const QString got = outcome([&] {
                if (op == "stor")
                    c.stor("big.bin", local);
                if (op == "nlst")
                    c.nlst();
                if (op == "mlsd")
                    c.mlsd();
            });
            // Either message is accepted, since the loop covers both directions; the operation is
            // put in front of the text so that a failure tells which one it was.
            QVERIFY2(got == "network: Timed out sending data to the server" ||
                         got == "network: Timed out receiving a listing from the server",
                     qPrintable(op + ": " + got));
            QVERIFY(t.elapsed() < 3000);
            QVERIFY(c.is_open());
        }
    }

    // A server that keeps sending preliminary replies but never a final one (or never moves
    // the data) cannot hold the client past its time-out.
    void repeatedPreliminaryRepliesTimeOut_data() {
        // "chatter" names the command, or the greeting, to which the server keeps sending 1xx
        // replies. With "stall_data" the data connection stands still as well, and the error has
        // to name the data; without it the data gets through and only the final reply is missing.
        QTest::addColumn<QString>("chatter");
        QTest::addColumn<bool>("stall_data");
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("expected");
        const QString no_reply = "network: Timed out waiting for a reply from the server";
        QTest::newRow("greeting") << "GREETING" << false << "connect" << no_reply;
        QTest::newRow("command") << "NOOP" << false << "noop" << no_reply;
        QTest::newRow("stalled upload") << "STOR" << true << "stor"
                                        << "network: Timed out sending data to the server";
        QTest::newRow("stalled NLST") << "NLST" << true << "nlst"
                                      << "network: Timed out receiving a listing from the server";
        QTest::newRow("stalled MLSD") << "MLSD" << true << "mlsd"
                                      << "network: Timed out receiving a listing from the server";
        QTest::newRow("end of upload") << "STOR" << false << "stor" << no_reply;
        QTest::newRow("end of listing") << "NLST" << false << "nlst" << no_reply;
        // The caller's exception comes first, and the wait for the final reply then times out as
        // well. The caller must get its own error back and not the time-out that followed it.
        QTest::newRow("upload given up by the caller") << "STOR" << false << "stor, cancelled"
                                                       << "local: Cancelled by the user";
    }

    void repeatedPreliminaryRepliesTimeOut() {
        QFETCH(QString, chatter);
        QFETCH(bool, stall_data);
        QFETCH(QString, operation);
        QFETCH(QString, expected);
        FtpFaults f;
        f.chatter = QStringList{chatter};
        f.stall_data = stall_data;
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        QTemporaryDir tmp;
        // Larger than what the socket buffers of both ends can absorb when the data stalls.
        const QString local = write_file(
            tmp, "up.bin", stall_data ? QByteArray(64 * 1024 * 1024, 'x') : QByteArray("small"));
        Client c;
        QElapsedTimer t;
        t.start();
        // In the "connect" row the first call already throws, so nothing after it runs and the
        // timer counts from before the connection. In the other rows it is restarted after the
        // login, so that only the operation itself is measured.
        const QString got = outcome([&] {
            c.connect(srv.address(), 600ms);
            if (operation != "connect")
                c.login("anna", "secret");
            t.restart();
            if (operation == "noop")
                c.noop();
            if (operation == "stor")
                c.stor("up.bin", local);
            // Throws from the progress callback, which is how a caller gives up an upload. The
            // client then still tries to read the server's final reply, and here that never comes.
            if (operation == "stor, cancelled")
                c.stor("up.bin", local,
                       [](std::uint64_t) { throw LocalFileError("Cancelled by the user"); });
            if (operation == "nlst")
                c.nlst();
            if (operation == "mlsd")
                c.mlsd();
        });
        QCOMPARE(got, expected);
        // Five times the time-out of 600 ms. A client that restarted its clock with each
        // preliminary reply would not come back at all, so the generous limit is enough to tell
        // the two apart.
        QVERIFY2(t.elapsed() < 3000, qPrintable(QString::number(t.elapsed())));
    }

    // 1000000 lines are still accepted and 1000001 are refused, which fixes the limit exactly.
    // MLSD gets only the row above the limit, to show that the same bound holds there.
    void listingSizeIsBounded_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<int>("lines");
        QTest::addColumn<QString>("expected");
        const QString too_large = "network: The listing sent by the server is too large";
        QTest::newRow("NLST, a million lines") << "nlst" << 1000000 << "ok";
        QTest::newRow("NLST, one line more") << "nlst" << 1000001 << too_large;
        QTest::newRow("MLSD, one line more") << "mlsd" << 1000001 << too_large;
    }

    void listingSizeIsBounded() {
        QFETCH(QString, operation);
        QFETCH(int, lines);
        QFETCH(QString, expected);
        FtpFaults f;
        f.listing_lines = lines;
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        Client c;
        // The longer time-out leaves room for a million lines, so that a slow machine does not
        // turn the check of the limit into a time-out.
        c.connect(srv.address(), 10s);
        c.login("anna", "secret");
        int received = 0;
        // The count is taken inside the call, so it stays 0 when the listing is refused. It is
        // compared only in the row that succeeds, where no line may be missing.
        QCOMPARE(outcome([&] {
                     received =
                         operation == "nlst" ? c.nlst().size() : static_cast<int>(c.mlsd().size());
                 }),
                 expected);
        if (expected == "ok") {
            QCOMPARE(received, lines);
        }
        // The refused listing was cut short in step: the next command gets its own reply.
        QCOMPARE(c.pwd(), QString("/"));
    }

    void storLocalFileErrors() {
        TestFtpServer srv;
        START_SERVER(srv);
        QTemporaryDir tmp;
        Client c;
        connect_and_login(c, srv);
        // Empties the log so that the check further down can ask for no commands at all, which
        // shows that the local file is examined before TYPE, PASV or STOR goes out.
        srv.clear_commands();
        QCOMPARE(outcome([&] { c.stor("x", tmp.filePath("missing.bin")); }),
                 QStringLiteral("local: Cannot open local file %1: No such file or directory")
                     .arg(tmp.filePath("missing.bin")));
        QVERIFY(outcome([&] { c.stor("x", tmp.path()); }).endsWith("not a regular file"));
        // A named pipe nobody writes to: refused at once, never waited on.
        const QString fifo = tmp.filePath("pipe");
        // Opening a pipe for reading normally blocks until somebody opens it for writing. Nobody
        // does here, so a client that opened it in the plain way would hang the test.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        QCOMPARE(outcome([&] { c.stor("x", fifo); }),
                 QStringLiteral("local: Cannot upload %1: not a regular file").arg(fifo));
        QCOMPARE(srv.commands(), QStringList());  // nothing was sent
        // An empty file is a valid upload.
        const QString empty = write_file(tmp, "empty", QByteArray());
        c.stor("empty", empty);
        QCOMPARE(c.size("empty"), std::uint64_t(0));
    }

    void storProgressCallbackMayAbort_data() {
        QTest::addColumn<bool>("client_error");
        QTest::newRow("the caller's own exception") << false;
        QTest::newRow("an error of the client's classes") << true;
    }

    void storProgressCallbackMayAbort() {
        QFETCH(bool, client_error);
        TestFtpServer srv;
        START_SERVER(srv);
        QTemporaryDir tmp;
        // 8 MiB, so that the callback is called while data is still on its way and throwing from
        // it really interrupts a transfer.
        const QString local = write_file(tmp, "big.bin", random_bytes(8 * 1024 * 1024));
        Client c;
        connect_and_login(c, srv);
        // Derives from nothing, not even std::exception. It shows that stor() lets a type it knows
        // nothing about pass through unchanged. outcome() does not catch such a type, hence the
        // other macro below.
        struct Cancelled {};
        if (client_error) {
            QCOMPARE(outcome([&] {
                         c.stor("big.bin", local, [](std::uint64_t) {
                             throw LocalFileError("Cancelled by the user");
                         });
                     }),
                     QString("local: Cancelled by the user"));
        } else {
            QVERIFY_EXCEPTION_THROWN(
                c.stor("big.bin", local, [](std::uint64_t) { throw Cancelled{}; }), Cancelled);
        }
        // The aborted transfer's final reply was read before stor() returned: the data
        // connection was closed, so the server saw the upload end.
        QCOMPARE(c.last_response(), QString("226 Transfer complete."));
        // The connection goes on in step.
        QCOMPARE(c.pwd(), QString("/"));
        c.stor("small.txt", write_file(tmp, "small.txt", "abc"));
        QCOMPARE(c.size("small.txt"), std::uint64_t(3));
    }

    void latin1Names() {
        TestFtpServer srv;
        START_SERVER(srv);
        QTemporaryDir tmp;
        // All of these characters lie in Latin-1, so each goes out as one byte. ÿ is 0xff, the
        // byte that Telnet, on which the FTP control connection is modelled, uses to introduce its
        // own commands, so it must reach the server as part of the name.
        const QString name = QString::fromUtf8("ÿ-äöü é.txt");
        const QString local = write_file(tmp, "l.txt", "data");
        Client c;
        connect_and_login(c, srv);
        c.mkd(QString::fromUtf8("dïr"));
        c.stor(QString::fromUtf8("dïr/") + name, local);
        QCOMPARE(c.size(QString::fromUtf8("dïr/") + name), std::uint64_t(4));
        QCOMPARE(c.nlst(QString::fromUtf8("dïr")), QStringList{name});
        const auto entries = c.mlsd(QString::fromUtf8("dïr"));
        QCOMPARE(entries.size(), std::size_t(1));
        QCOMPARE(entries[0].name, name);
        // Checks the disk and the log as well as the listings. A wrong encoding applied both ways
        // would cancel out in what the client sends and reads back, but not here.
        QVERIFY(QFile::exists(srv.root() + QString::fromUtf8("/dïr/") + name));
        QVERIFY(srv.commands().contains(QString::fromUtf8("STOR dïr/") + name));
    }

    // The server's features decide the encoding of path names at every login.
    void encodingChosenAtLogin_data() {
        // "after_login" is what follows PASS: FEAT in each row, and OPTS UTF8 ON only where the
        // feature was listed.
        QTest::addColumn<FtpFaults>("faults");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("utf8");
        QTest::addColumn<QStringList>("after_login");
        FtpFaults latin1;
        QTest::newRow("features without UTF8") << latin1 << "ok" << false << QStringList{"FEAT"};
        FtpFaults utf8;
        utf8.utf8 = true;
        QTest::newRow("UTF8 listed") << utf8 << "ok" << true << QStringList{"FEAT", "OPTS UTF8 ON"};
        // The listing in FEAT decides, not the answer to OPTS: the client stays with UTF-8
        // although the option command is refused with a 501.
        FtpFaults opts_refused = utf8;
        opts_refused.replies = {{"OPTS", "501 Unknown option."}};
        QTest::newRow("OPTS refused, UTF8 listed")
            << opts_refused << "ok" << true << QStringList{"FEAT", "OPTS UTF8 ON"};
        FtpFaults feat_refused;
        feat_refused.replies = {{"FEAT", "500 Command not understood."}};
        QTest::newRow("FEAT refused") << feat_refused << "ok" << false << QStringList{"FEAT"};
        FtpFaults listed_raw;
        listed_raw.replies = {{"FEAT", "211-Extensions:\r\n SIZE\r\n utf8\r\n211 END"}};
        QTest::newRow("UTF8 in lower case")
            << listed_raw << "ok" << true << QStringList{"FEAT", "OPTS UTF8 ON"};
        // In a multi-line reply the features stand on the lines between the first and the last. A
        // single line has no such part, so the word UTF8 in it is only text and the encoding stays
        // Latin-1.
        FtpFaults single;
        single.replies = {{"FEAT", "211 UTF8"}};
        QTest::newRow("one-line reply lists nothing")
            << single << "ok" << false << QStringList{"FEAT"};
        // A 500 to FEAT only means that the command is unknown, and the login succeeds without it.
        // A 421 says that the server is leaving, so it has to fail the login.
        FtpFaults feat_closing;
        feat_closing.replies = {{"FEAT", "421 Shutting down."}};
        QTest::newRow("421 to FEAT")
            << feat_closing << "reply 421: 421 Shutting down." << false << QStringList{"FEAT"};
        FtpFaults feat_dropped;
        // The count includes AUTH TLS, so with 3 the connection is lost at FEAT, after USER and
        // PASS. With 4, in the last row, it is lost one command later, at OPTS.
        feat_dropped.drop_after = 3;
        QTest::newRow("connection lost at FEAT")
            << feat_dropped << "network: Connection closed by the server" << false
            << QStringList{"FEAT"};
        FtpFaults opts_dropped = utf8;
        opts_dropped.drop_after = 4;
        QTest::newRow("connection lost at OPTS")
            << opts_dropped << "network: Connection closed by the server" << false
            << QStringList{"FEAT", "OPTS UTF8 ON"};
    }

    void encodingChosenAtLogin() {
        QFETCH(FtpFaults, faults);
        QFETCH(QString, expected);
        QFETCH(bool, utf8);
        QFETCH(QStringList, after_login);
        TestFtpServer srv(with_faults(faults));
        START_SERVER(srv);
        Client c;
        c.connect(srv.address(), kTimeout);
        QVERIFY(!c.utf8());
        QCOMPARE(outcome([&] { c.login("anna", "secret"); }), expected);
        // Checked after failed logins too: where the connection is lost at OPTS, UTF8 had already
        // been listed, yet the client must not report it for a login that did not complete.
        QCOMPARE(c.utf8(), utf8);
        QCOMPARE(srv.commands().mid(3), after_login);  // after AUTH TLS, USER and PASS
        c.close();
        // Closing drops the encoding together with the connection. If it were kept, the user name
        // and password of the next login could go out in the wrong encoding.
        QVERIFY(!c.utf8());
        if (expected != "ok") {
            return;
        }
        // A new connection knows nothing of the last one's encoding until it has logged in.
        c.connect(srv.address(), kTimeout);
        QVERIFY(!c.utf8());
        c.login("anna", "secret");
        QCOMPARE(c.utf8(), utf8);
    }

    // Names with accents, CJK and emoji on a server that speaks UTF-8 reach its disk as UTF-8 and
    // come back from every command; a Latin-1 server gets Latin-1 bytes, and a name outside
    // Latin-1 is refused before anything is sent.
    void namesInTheServersEncoding_data() {
        // é is the two bytes c3 a9 in UTF-8 and the single byte e9 in Latin-1, so "wire" differs
        // between the two servers for the same name. For names that cannot be sent it is left
        // empty and not looked at.
        QTest::addColumn<bool>("utf8");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("wire");  // the name's bytes on the control connection
        QTest::addColumn<QString>("expected");
        // The quotes in the name also send it through the quoting of the 257 replies to MKD and
        // PWD, together with the accents.
        const QString resume = QString::fromUtf8("r\xc3\xa9sum\xc3\xa9 \"1\".txt");
        const QString cjk = QString::fromUtf8("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt");
        // The emoji lies outside the basic plane: two UTF-16 units in the QString but one sequence
        // of four bytes in UTF-8. Encoding the units one by one would produce something else.
        const QString emoji = QString::fromUtf8("smile \xf0\x9f\x98\x80.txt");
        QTest::newRow("accents, UTF-8 server") << true << resume << resume.toUtf8() << "ok";
        QTest::newRow("CJK, UTF-8 server") << true << cjk << cjk.toUtf8() << "ok";
        QTest::newRow("emoji, UTF-8 server") << true << emoji << emoji.toUtf8() << "ok";
        QTest::newRow("accents, Latin-1 server") << false << resume << resume.toLatin1() << "ok";
        QTest::newRow("CJK, Latin-1 server")
            << false << cjk << QByteArray()
            << "argument: The path cannot be sent to the server: it holds a character outside "
               "Latin-1";
        QTest::newRow("emoji, Latin-1 server")
            << false << emoji << QByteArray()
            << "argument: The path cannot be sent to the server: it holds a character outside "
               "Latin-1";
    }

    void namesInTheServersEncoding() {
        QFETCH(bool, utf8);
        QFETCH(QString, name);
        QFETCH(QByteArray, wire);
        QFETCH(QString, expected);
        FtpFaults f;
        f.utf8 = utf8;
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        QTemporaryDir tmp;
        const QString local = write_file(tmp, "l.txt", "four");
        Client c;
        connect_and_login(c, srv);
        QCOMPARE(c.utf8(), utf8);
        const QString folder = "d " + name;
        srv.clear_commands();
        QCOMPARE(outcome([&] { c.mkd(folder); }), expected);
        QCOMPARE(outcome([&] { c.stor(name, local); }), expected);
        if (expected != "ok") {
            QCOMPARE(srv.commands(), QStringList());  // nothing reached the server
            // "." and ".." are the only two entries, so no file or folder was created under some
            // replacement name.
            QVERIFY(raw_names(srv.root()).size() == 2);
            return;
        }
        // The log of raw bytes is compared here, because the decoded one could show the right text
        // even if the encoding on the wire were wrong.
        QVERIFY(srv.wire_commands().contains("MKD d " + wire));
        QVERIFY(srv.wire_commands().contains("STOR " + wire));
        // The scripted server keeps its names on disk as UTF-8, whatever its wire speaks.
        QVERIFY(raw_names(srv.root()).contains(name.toUtf8()));
        QCOMPARE(c.size(name), std::uint64_t(4));
        QVERIFY(c.nlst().contains(name));
        QStringList listed;
        for (const MlsdEntry& e : c.mlsd()) {
            listed.append(e.name);
        }
        QVERIFY2(listed.contains(name) && listed.contains(folder), qPrintable(listed.join('|')));
        c.cwd(folder);
        QCOMPARE(c.pwd(), "/" + folder);
        c.cwd("/");
        const QString renamed = "2 " + name;
        // The target is in another folder and holds the name twice, once as the folder and once as
        // the file, so RNTO must encode the path as a whole.
        c.rename(name, folder + "/" + renamed);
        QVERIFY(srv.wire_commands().contains("RNTO d " + wire + "/2 " + wire));
        QCOMPARE(c.nlst(folder), QStringList{renamed});
        QVERIFY(raw_names(srv.root() + "/" + folder).contains(renamed.toUtf8()));
        c.dele(folder + "/" + renamed);
        QCOMPARE(c.nlst(folder), QStringList());
        QVERIFY(!raw_names(srv.root() + "/" + folder).contains(renamed.toUtf8()));
    }

    // A name that starts with U+FEFF (a byte order mark) beside the same name without it: two
    // files, each listed and reached by its own bytes; deleting one never deletes the other.
    void namesWithAByteOrderMark_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("UTF-8 server") << "utf8";
        QTest::newRow("UTF-8 names without the feature") << "raw";
    }
    void namesWithAByteOrderMark() {
        QFETCH(QString, server);
        FtpFaults f;
        // Exactly one of the two is set in each row. In the second row the server sends the same
        // bytes but does not list UTF8, so the client has to recognise the names for itself.
        f.utf8 = server == "utf8";
        f.raw_names = server == "raw";
        TestFtpServer srv(with_faults(f));
        const QByteArray disk = QFile::encodeName(srv.root());
        // The literal is split after \xbf because the "a" of the file name is itself a hex digit
        // and would be read as part of the escape.
        QVERIFY(larkspan_test::write_raw(disk + "/\xef\xbb\xbf"
                                                "a.txt",
                                         "bom"));
        QVERIFY(larkspan_test::write_raw(disk + "/a.txt", "plain"));
        START_SERVER(srv);
        Client c;
        connect_and_login(c, srv);
        const QString marked = QChar(0xfeff) + QStringLiteral("a.txt");
        QStringList names = c.nlst();
        names.sort();
        // The plain name sorts first, since "a" comes before U+FEFF. Both must be present: a
        // decoder that swallowed the mark would give "a.txt" twice.
        QCOMPARE(names, (QStringList{"a.txt", marked}));
        // The contents differ in length, "bom" with 3 bytes and "plain" with 5, so the size tells
        // which of the two files a name has reached.
        QCOMPARE(c.size(marked), std::uint64_t(3));
        QCOMPARE(c.size("a.txt"), std::uint64_t(5));
        c.dele(marked);
        QCOMPARE(raw_names(srv.root()).contains("a.txt"), true);
        QCOMPARE(raw_names(srv.root())
                     .contains("\xef\xbb\xbf"
                               "a.txt"),
                 false);
    }

    // A server that sends its names' bytes as they are without listing UTF8 in FEAT: names
    // that are valid UTF-8 are shown as such, the others in Latin-1, and each reached by its
    // bytes.
    void utf8NamesWithoutTheFeature() {
        FtpFaults f;
        f.raw_names = true;
        TestFtpServer srv(with_faults(f));
        // The files are made before the server starts and are checked by a helper that other tests
        // can share. Only the commands on the wire and the upload of a new name are looked at
        // here.
        QVERIFY(larkspan_test::make_unlisted_utf8_names(srv.root()));
        START_SERVER(srv);
        Client c;
        connect_and_login(c, srv);
        larkspan_test::check_unlisted_utf8_names(c, srv.root(), "/");
        // A failed check inside the helper returns only from the helper. Without this test the
        // slot would go on and add misleading failures to the real one.
        if (QTest::currentTestFailed())
            return;
        // Commands carried the names' bytes, not their Latin-1 forms.
        QVERIFY(srv.wire_commands().contains("RNFR na\xc3\xafve.txt"));
        QVERIFY(srv.wire_commands().contains("RNFR caf\xe9.txt"));
        // A name the server has not sent goes in Latin-1, as before.
        QTemporaryDir tmp;
        c.stor(QString::fromUtf8("new \xc3\xa9.txt"), write_file(tmp, "n", "n"));
        QVERIFY(raw_names(srv.root()).contains("new \xe9.txt"));
    }

    // A name on a UTF-8 server that is not valid UTF-8 is listed with its bad bytes escaped,
    // shown with U+FFFD, and reaches the server again as its very bytes: it is renamed or
    // deleted, never another file whose name shows the same (here one really holding U+FFFD).
    void namesThatAreNotValidUtf8() {
        FtpFaults f;
        f.utf8 = true;
        f.mlsd_file = "own_line";
        TestFtpServer srv(with_faults(f));
        // 0xe9 would start a sequence of three bytes in UTF-8, but a full stop follows, so this
        // name is invalid. The next file really contains U+FFFD (ef bf bd), so the two look alike
        // once the bad byte is replaced for display.
        QVERIFY(make_raw_file(srv.root(), "caf\xe9.txt", "latin"));
        QVERIFY(make_raw_file(srv.root(), "caf\xef\xbf\xbd.txt", "replacement"));
        QVERIFY(make_raw_file(srv.root(), "x\xff\xfe.txt", "two"));
        QCOMPARE(::mkdir((QFile::encodeName(srv.root()) + "/dir\x80").constData(), 0755), 0);
        START_SERVER(srv);
        Client c;
        connect_and_login(c, srv);
        QVERIFY(c.utf8());
        const QString bad = "caf" + esc(0xe9) + ".txt";
        const QString real = QString::fromUtf8("caf\xef\xbf\xbd.txt");
        const QString two = "x" + esc(0xff) + esc(0xfe) + ".txt";
        const QString dir = "dir" + esc(0x80);
        QStringList nlst = c.nlst();
        nlst.sort();
        // Sorting goes by UTF-16 units: U+DCE9 comes before U+FFFD, so the escaped name stands
        // ahead of the real one.
        QCOMPARE(nlst, (QStringList{bad, real, dir, two}));
        QStringList mlsd;
        for (const MlsdEntry& e : c.mlsd()) {
            mlsd.append(e.name);
        }
        mlsd.sort();
        QCOMPARE(mlsd, nlst);
        // Shown with the replacement character, like the real one.
        QCOMPARE(larkspan::visible_text(bad), real);
        QCOMPARE(larkspan::visible_text(dir), QString::fromUtf8("dir\xef\xbf\xbd"));
        // 5 is the length of "latin". The file that looks the same holds "replacement", which is
        // 11 bytes, so a mix-up would show here.
        QCOMPARE(c.size(bad), std::uint64_t(5));
        c.cwd(dir);
        QCOMPARE(c.pwd(), "/" + dir);
        // The escape has to survive both directions: it goes out as the byte e9 in MKD, and the
        // path in the 257 reply comes back with both bad bytes escaped again.
        QCOMPARE(c.mkd("sub" + esc(0xe9)), "/" + dir + "/sub" + esc(0xe9));
        c.cwd("/");
        QVERIFY(raw_names(QFile::encodeName(srv.root()) + "/dir\x80").contains("sub\xe9"));
        c.rename(bad, "fixed.txt");
        QVERIFY(srv.wire_commands().contains("RNFR caf\xe9.txt"));
        c.dele(two);
        QVERIFY(srv.wire_commands().contains("DELE x\xff\xfe.txt"));
        // Checks what is left as well as what is gone: the renamed file and the one with the real
        // U+FFFD must be there, and the two names with bad bytes must not.
        const QList<QByteArray> left = raw_names(srv.root());
        QVERIFY(left.contains("fixed.txt"));
        QVERIFY(left.contains("caf\xef\xbf\xbd.txt"));
        QVERIFY(!left.contains("caf\xe9.txt"));
        QVERIFY(!left.contains("x\xff\xfe.txt"));
        QCOMPARE(read_file(srv.root() + "/fixed.txt"), QByteArray("latin"));
        // A surrogate that is no escape cannot be sent at all.
        QCOMPARE(outcome([&] { c.dele("a" + QString(QChar(0xd800))); }),
                 QString("argument: The path cannot be sent to the server: it holds a lone "
                         "surrogate character, which UTF-8 cannot carry"));
    }

    // Reply texts are read in the connection's encoding for the message.
    void errorTextsInTheServersEncoding_data() {
        QTest::addColumn<bool>("utf8");
        QTest::newRow("UTF-8 server") << true;
        QTest::newRow("Latin-1 server") << false;
    }

    void errorTextsInTheServersEncoding() {
        QFETCH(bool, utf8);
        // The UTF-8 text includes a Japanese character, which Latin-1 cannot express. The Latin-1
        // row therefore uses a shorter reply with accents only.
        const QString reply =
            QString::fromUtf8("550 r\xc3\xa9sum\xc3\xa9 \xe6\x97\xa5: introuvable");
        FtpFaults f;
        f.utf8 = utf8;
        f.replies = {{"DELE", utf8 ? reply : QString::fromUtf8("550 r\xc3\xa9sum\xc3\xa9")}};
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        Client c;
        connect_and_login(c, srv);
        const QString expected = utf8 ? reply : QString::fromUtf8("550 r\xc3\xa9sum\xc3\xa9");
        // The same text has to appear in the exception and in last_response(), so both are decoded
        // in the encoding chosen at login.
        QCOMPARE(outcome([&] { c.dele("x"); }), "perm 550: " + expected);
        QCOMPARE(c.last_response(), expected);
    }

    void unsendableArguments_data() {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("expected");
        // A line feed ends a command on the control connection, so this path would reach the
        // server as two commands, the second deleting a file.
        const QString lf = "a\nDELE victim";
        const QString euro = QString::fromUtf8("price€.txt");
        // Each operation that takes a path gets both bad arguments, which makes 18 rows. rename()
        // appears twice, because its old and new names are separate arguments.
        for (const char* op :
             {"cwd", "mkd", "dele", "size", "nlst", "mlsd", "stor", "rnfr", "rnto"}) {
            QTest::newRow(qPrintable(QString(op) + " with line feed"))
                << op << lf
                << "argument: The path cannot be sent to the server: it holds a line "
                   "break or a NUL character";
            QTest::newRow(qPrintable(QString(op) + " outside Latin-1"))
                << op << euro
                << "argument: The path cannot be sent to the server: it holds a "
                   "character outside Latin-1";
        }
        QTest::newRow("cwd with CR") << "cwd"
                                     << "a\rb"
                                     << "argument: The path cannot be sent to the server: it "
                                        "holds a line break or a NUL character";
        // The string is put together from parts, since a NUL inside a literal would end it there
        // and leave only "a".
        QTest::newRow("dele with NUL") << "dele" << QString("a") + QChar(0) + "b"
                                       << "argument: The path cannot be sent to the server: it "
                                          "holds a line break or a NUL character";
        QTest::newRow("user with line feed")
            << "user"
            << "anna\r\nDELE x"
            << "argument: The user name cannot be sent to the server: it holds a line break or a "
               "NUL character";
        QTest::newRow("password outside Latin-1")
            << "password" << QString::fromUtf8("sécret€")
            << "argument: The password cannot be sent to the server: it holds a character "
               "outside Latin-1";
    }

    void unsendableArguments() {
        QFETCH(QString, operation);
        QFETCH(QString, argument);
        QFETCH(QString, expected);
        TestFtpServer srv;
        START_SERVER(srv);
        QTemporaryDir tmp;
        const QString local = write_file(tmp, "f", "x");
        Client c;
        c.connect(srv.address(), kTimeout);
        // In the user and password rows the login is itself the operation under test, so it must
        // not have happened before.
        if (operation != "user" && operation != "password") {
            c.login("anna", "secret");
        }
        srv.clear_commands();
        const QString got = outcome([&] {
            if (operation == "cwd")
                c.cwd(argument);
            if (operation == "mkd")
                c.mkd(argument);
            if (operation == "dele")
                c.dele(argument);
            if (operation == "size")
                c.size(argument);
            if (operation == "nlst")
                c.nlst(argument);
            if (operation == "mlsd")
                c.mlsd(argument);
            if (operation == "stor")
                c.stor(argument, local);
            if (operation == "rnfr")
                c.rename(argument, "ok");
            // The first name is fine and only the second is not. Since the log must stay empty,
            // both names have to be checked before RNFR goes out; otherwise the server would be
            // left waiting for an RNTO.
            if (operation == "rnto")
                c.rename("ok", argument);
            if (operation == "user")
                c.login(argument, "secret");
            if (operation == "password")
                c.login("anna", argument);
        });
        QCOMPARE(got, expected);
        // The message must not repeat the argument, which could be a password. "cret" matches the
        // part of the test password that is left when its accented letter is written differently.
        QVERIFY(!got.contains("victim") && !got.contains("cret"));
        QCOMPARE(srv.commands(), QStringList());  // nothing at all reached the server
        // Works in the user and password rows as well, where nobody is logged in: the refused
        // argument has left the connection ready for use.
        QCOMPARE(c.noop().left(3), QString("200"));
    }

    void mlsdDotEntries_data() {
        QTest::addColumn<QString>("dot");
        QTest::addColumn<QString>("type");
        // A null QString means that no "." entry is expected at all, while the empty string in the
        // last row means an entry without a type. The test tells them apart with isNull(), so the
        // two must not be exchanged.
        QTest::newRow("missing") << "" << QString();
        QTest::newRow("cdir") << "cdir"
                              << "cdir";
        QTest::newRow("dir") << "dir"
                             << "dir";
        QTest::newRow("without type") << "notype"
                                      << "";
    }

    void mlsdDotEntries() {
        QFETCH(QString, dot);
        QFETCH(QString, type);
        FtpFaults f;
        f.mlsd_dot = dot;
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        QDir(srv.root()).mkdir("sub");
        Client c;
        connect_and_login(c, srv);
        const auto entries = c.mlsd();
        const auto it = std::find_if(entries.begin(), entries.end(),
                                     [](const MlsdEntry& e) { return e.name == "."; });
        if (type.isNull()) {
            QVERIFY(it == entries.end());
        } else {
            QVERIFY(it != entries.end());
            // facts.at() throws for a missing key, so the count is asked first and a missing type
            // is turned into the empty string used in the table.
            QCOMPARE(it->facts.count("type") ? it->facts.at("type") : QString(""), type);
        }
        QVERIFY(std::any_of(entries.begin(), entries.end(), [](const MlsdEntry& e) {
            return e.name == "sub" && e.facts.at("type") == "dir";
        }));
    }

    void sizeIfReported() {
        FtpFaults f;
        f.replies = {{"SIZE", "250 I will not say."}};
        TestFtpServer srv(with_faults(f));
        START_SERVER(srv);
        Client c;
        connect_and_login(c, srv);
        // size() throws for this same 250, whereas here the caller gets an empty optional.
        // Refusals are not hidden, though: a 550 still throws, as the test of prepared passive
        // ports expects.
        QCOMPARE(c.size_if_reported("a"), std::optional<std::uint64_t>());
    }

    // The PASV reply has room only for an IPv4 address, so over IPv6 the client has to use EPSV,
    // which gives just a port. The log shows EPSV for both the upload and the listing, with no
    // attempt at PASV before it.
    void ipv6UsesExtendedPassive() {
        TestFtpServerOptions o;
        o.ipv6 = true;
        TestFtpServer srv(o);
        if (!srv.start()) {
            QSKIP("no IPv6 loopback here");
        }
        QTemporaryDir tmp;
        Client c;
        c.connect(srv.address(), kTimeout);
        c.login("anna", "secret");
        c.stor("v6.txt", write_file(tmp, "v6", "six"));
        QCOMPARE(c.nlst(), QStringList{"v6.txt"});
        QCOMPARE(srv.commands(),
                 QStringList({"AUTH TLS", "USER anna", "PASS ******", "FEAT", "TYPE I", "EPSV",
                              "STOR v6.txt", "TYPE A", "EPSV", "NLST "}));
    }

    void handedBetweenThreadsUnderTheLock() {
        TestFtpServer srv;
        START_SERVER(srv);
        auto c = std::make_shared<Client>();
        // The session is opened on a thread that has already ended when the workers start, so
        // nothing in the client may be tied to the thread that connected.
        std::thread([&] { connect_and_login(*c, srv); }).join();
        std::atomic<int> failures{0};
        auto worker = [&] {
            for (int i = 0; i < 40; ++i) {
                // The lock covers all three commands and not each one singly. Otherwise the other
                // thread could change the folder between PWD and the CWD back, or read a reply
                // meant for this one.
                std::lock_guard<std::mutex> lock(c->mutex());
                try {
                    const QString here = c->pwd();  // a compound probe: PWD, CWD, CWD back
                    c->cwd("/");
                    c->cwd(here);
                } catch (const Error&) {
                    // Errors are counted and not checked on the spot: an exception that left the
                    // thread function would end the whole program, and the test macros are used on
                    // the main thread only.
                    ++failures;
                }
            }
        };
        std::thread a(worker);
        std::thread b(worker);
        a.join();
        b.join();
        QCOMPARE(failures.load(), 0);
        // Two workers with 40 rounds each send 80 PWD commands. The exact count shows that no
        // round was lost or sent twice.
        QCOMPARE(srv.commands().count("PWD"), 80);
        c->quit();
    }
};

// Runs the slots under a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestFtpClient)
#include "test_ftp_client.moc"
