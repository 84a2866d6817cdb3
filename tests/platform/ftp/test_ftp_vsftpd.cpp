// Interoperability with Debian's vsftpd, a server written independently of our test server.

#include "fixtures/test_ftp_server.h"
#include "platform/ftp/ftp_client.h"
#include "tests/platform/ftp/ftp_outcome.h"
#include "tests/platform/ftp/unlisted_utf8.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include "platform/ui/console.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace larkspan::ftp;
using larkspan_test::outcome;
using larkspan_test::TestVsftpd;
using namespace std::chrono_literals;

namespace {

QString write_file(const QTemporaryDir& dir, const QString& name, const QByteArray& content) {
    QFile f(dir.filePath(name));
    f.open(QIODevice::WriteOnly);
    f.write(content);
    return f.fileName();
}

// File names of a folder as raw bytes (they need not be valid UTF-8).
QList<QByteArray> raw_names(const QString& folder) {
    QList<QByteArray> names;
    if (DIR* dir = ::opendir(QFile::encodeName(folder).constData())) {
        while (const dirent* e = ::readdir(dir)) {
            names.append(QByteArray(e->d_name));
        }
        ::closedir(dir);
    }
    return names;
}

}  // namespace

class TestFtpVsftpd : public QObject {
    Q_OBJECT

    std::unique_ptr<TestVsftpd> server_;
    std::unique_ptr<TestVsftpd> utf8_server_;  // with utf8_filesystem, started when first needed
    QTemporaryDir local_;

    TestVsftpd& utf8_server() {
        if (!utf8_server_) {
            // The test process has one account: the plain server gives it up (the tests that
            // use it come first).
            server_.reset();
            larkspan_test::TestVsftpdOptions options;
            options.utf8_filesystem = true;
            utf8_server_ = std::make_unique<TestVsftpd>(options);
            if (!utf8_server_->start()) {
                qFatal("vsftpd did not start: %s", qPrintable(utf8_server_->error()));
            }
        }
        return *utf8_server_;
    }

    void login(Client& c) {
        c.connect(server_->address(), 5s);
        c.login(server_->user(), server_->password());
    }

  private Q_SLOTS:
    void initTestCase() {
        if (const QString reason = TestVsftpd::skip_reason(); !reason.isEmpty()) {
            QSKIP(qPrintable(reason));
        }
        server_ = std::make_unique<TestVsftpd>();
        QVERIFY2(server_->start(), qPrintable(server_->error()));
    }

    void cleanupTestCase() {
        server_.reset();
        utf8_server_.reset();
    }

    void accountsOfTheHarness() {
        // The password is random, not derived from anything another local user can see.
        TestVsftpd other;
        QVERIFY(other.password() != server_->password());
        QVERIFY(server_->password().size() >= 16);
        QVERIFY(!server_->password().contains(QString::number(QCoreApplication::applicationPid())));

        // An account left behind by a killed test process is removed; a live one is kept.
        const pid_t dead = ::fork();
        if (dead == 0) {
            ::_exit(0);
        }
        QVERIFY(dead > 0);
        ::waitpid(dead, nullptr, 0);
        const QByteArray stale = "lkftp" + QByteArray::number(dead);
        QProcess add;
        add.start("/usr/sbin/useradd", {"-M", "-s", "/bin/sh", QString::fromLatin1(stale)});
        QVERIFY(add.waitForFinished(15000));
        QCOMPARE(add.exitCode(), 0);
        QVERIFY(::getpwnam(stale.constData()) != nullptr);
        TestVsftpd::remove_stale_accounts();
        QVERIFY(::getpwnam(stale.constData()) == nullptr);
        QVERIFY(::getpwnam(server_->user().toLatin1().constData()) != nullptr);
        Client c;
        login(c);
        c.quit();
    }

    void loginAndRefusal() {
        Client c;
        c.connect(server_->address(), 5s);
        QVERIFY(c.welcome().startsWith("220"));
        QCOMPARE(outcome([&] { c.login(server_->user(), "wrong"); }),
                 QString("perm 530: 530 Login incorrect."));
        c.close();
        login(c);
        QCOMPARE(c.pwd(), server_->root());
        c.quit();
        QVERIFY(!c.is_open());
    }

    void folderAndFileOperations() {
        Client c;
        login(c);
        const QByteArray content(1024 * 1024 + 3, 'v');
        const QString local = write_file(local_, "f.bin", content);
        QCOMPARE(c.mkd("site"), server_->root() + "/site");
        c.cwd("site");
        c.stor("f.bin", local);
        QCOMPARE(c.size("f.bin"), std::uint64_t(content.size()));
        QCOMPARE(c.nlst(), QStringList{"f.bin"});
        c.rename("f.bin", "g.bin");
        QCOMPARE(c.nlst(""), QStringList{"g.bin"});
        QFile stored(server_->root() + "/site/g.bin");
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QCOMPARE(stored.readAll(), content);
        c.dele("g.bin");
        QCOMPARE(c.nlst(), QStringList());
        c.cwd("..");
        c.quit();
    }

    // A run of uploads with the next passive port asked for along with each size check, and
    // folder operations, checks and a listing between: every file arrives whole.
    void runOfUploadsWithPreparedPassivePorts() {
        Client c;
        login(c);
        QCOMPARE(c.mkd("run"), server_->root() + "/run");
        QList<QByteArray> contents;
        for (int i = 0; i < 8; ++i) {
            const QString name = QString("run/f%1.bin").arg(i);
            contents.append(QByteArray(1 + i * 5003, static_cast<char>('a' + i)));
            if (i == 3)
                QCOMPARE(c.mkd("run/sub"), server_->root() + "/run/sub");
            if (i == 5)
                QCOMPARE(c.nlst("run").size(), 6);  // five files and sub
            if (i == 6)
                QVERIFY(c.noop().startsWith("200"));
            const QString local = write_file(local_, QString("f%1.bin").arg(i), contents.last());
            QCOMPARE(c.stor_and_size(name, local, i < 7),
                     std::optional<std::uint64_t>(contents.last().size()));
        }
        for (int i = 0; i < 8; ++i) {
            QFile stored(server_->root() + QString("/run/f%1.bin").arg(i));
            QVERIFY(stored.open(QIODevice::ReadOnly));
            QCOMPARE(stored.readAll(), contents[i]);
        }
        c.quit();
    }

    void failureReplies() {
        Client c;
        login(c);
        c.mkd("dup");
        QCOMPARE(outcome([&] { c.mkd("dup"); }),
                 QString("perm 550: 550 Create directory operation failed."));
        QCOMPARE(outcome([&] { c.cwd("missing"); }),
                 QString("perm 550: 550 Failed to change directory."));
        QCOMPARE(outcome([&] { c.dele("missing"); }),
                 QString("perm 550: 550 Delete operation failed."));
        QCOMPARE(outcome([&] { c.size("missing"); }),
                 QString("perm 550: 550 Could not get file size."));
        QCOMPARE(outcome([&] { c.rename("missing", "x"); }),
                 QString("perm 550: 550 RNFR command failed."));
        // vsftpd has no MLSD: callers see a permanent error and can fall back to NLST and CWD.
        QCOMPARE(outcome([&] { c.mlsd(); }), QString("perm 500: 500 Unknown command."));
        QCOMPARE(c.noop().left(3), QString("200"));
        c.quit();
    }

    void latin1NameRoundTrip() {
        Client c;
        login(c);
        const QString name = QString::fromUtf8("ÿ-é.txt");
        c.stor(name, write_file(local_, "l", "latin"));
        QVERIFY(c.nlst().contains(name));
        QCOMPARE(c.size(name), std::uint64_t(5));
        // vsftpd stores the bytes as sent: one 0xFF byte, not a doubled Telnet IAC.
        QVERIFY(raw_names(server_->root()).contains(QByteArray("\xff-\xe9.txt")));
        c.dele(name);
        QVERIFY(!raw_names(server_->root()).contains(QByteArray("\xff-\xe9.txt")));
        // Without utf8_filesystem vsftpd does not list UTF8: names stay Latin-1.
        QVERIFY(!c.utf8());
        QCOMPARE(outcome([&] { c.dele(QString::fromUtf8("\xe6\x97\xa5.txt")); }),
                 QString("argument: The path cannot be sent to the server: it holds a character "
                         "outside Latin-1"));
        c.quit();
    }

    // Without utf8_filesystem vsftpd sends names as their bytes on disk: UTF-8 names are shown
    // as UTF-8, the others in Latin-1, each reached by its bytes.
    void utf8NamesWithoutTheFeature() {
        QTemporaryDir scratch(server_->root() + "/names-XXXXXX");
        QVERIFY(scratch.isValid());
        QFile::setPermissions(scratch.path(), QFile::Permissions(0x7777));
        QVERIFY(larkspan_test::make_unlisted_utf8_names(scratch.path()));
        Client c;
        login(c);
        c.cwd(scratch.path());
        larkspan_test::check_unlisted_utf8_names(c, scratch.path(), scratch.path());
        c.quit();
    }

    // With utf8_filesystem vsftpd lists UTF8: names go out as UTF-8 and come back from every
    // command.
    void utf8Names_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("accents") << QString::fromUtf8("r\xc3\xa9sum\xc3\xa9 \"\xc3\xa0\".txt");
        QTest::newRow("CJK") << QString::fromUtf8("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt");
        QTest::newRow("emoji") << QString::fromUtf8("smile \xf0\x9f\x98\x80.txt");
    }

    void utf8Names() {
        QFETCH(QString, name);
        TestVsftpd& srv = utf8_server();
        Client c;
        c.connect(srv.address(), 5s);
        c.login(srv.user(), srv.password());
        QVERIFY(c.utf8());
        const QString folder = "d " + name;
        QCOMPARE(c.mkd(folder), srv.root() + "/" + folder);
        c.cwd(folder);
        QCOMPARE(c.pwd(), srv.root() + "/" + folder);
        c.stor(name, write_file(local_, "u", "utf-8"));
        QVERIFY(raw_names(srv.root() + "/" + folder).contains(name.toUtf8()));
        QCOMPARE(c.size(name), std::uint64_t(5));
        QCOMPARE(c.nlst(), QStringList{name});
        const QString renamed = "2 " + name;
        c.rename(name, renamed);
        QCOMPARE(c.nlst(), QStringList{renamed});
        QVERIFY(raw_names(srv.root() + "/" + folder).contains(renamed.toUtf8()));
        c.dele(renamed);
        QCOMPARE(c.nlst(), QStringList());
        c.cwd("..");
        c.quit();
    }

    // A name on its disk that is not valid UTF-8 is listed with its bytes kept, shown with
    // U+FFFD, and renamed and deleted by those very bytes.
    void namesThatAreNotValidUtf8() {
        TestVsftpd& srv = utf8_server();
        const QByteArray root = QFile::encodeName(srv.root());
        for (const QByteArray& name : {QByteArray("caf\xe9.txt"), QByteArray("x\xff.txt"),
                                       QByteArray("caf\xef\xbf\xbd.txt")}) {
            const int fd = ::open((root + '/' + name).constData(), O_WRONLY | O_CREAT, 0666);
            QVERIFY2(fd >= 0, name.constData());
            QCOMPARE(::write(fd, "abc", 3), ssize_t(3));
            ::close(fd);
        }
        Client c;
        c.connect(srv.address(), 5s);
        c.login(srv.user(), srv.password());
        QVERIFY(c.utf8());
        const QString bad = QStringLiteral("caf") + QChar(0xdce9) + QStringLiteral(".txt");
        const QString other = QStringLiteral("x") + QChar(0xdcff) + QStringLiteral(".txt");
        const QString real = QString::fromUtf8("caf\xef\xbf\xbd.txt");
        const QStringList names = c.nlst();
        QVERIFY(names.contains(bad) && names.contains(other) && names.contains(real));
        QCOMPARE(larkspan::visible_text(bad), real);
        c.rename(bad, "fixed.txt");
        c.dele(other);
        const QList<QByteArray> left = raw_names(srv.root());
        QVERIFY(left.contains("fixed.txt"));
        QVERIFY(left.contains("caf\xef\xbf\xbd.txt"));
        QVERIFY(!left.contains("caf\xe9.txt"));
        QVERIFY(!left.contains("x\xff.txt"));
        c.quit();
    }
};

QTEST_GUILESS_MAIN(TestFtpVsftpd)
#include "test_ftp_vsftpd.moc"
