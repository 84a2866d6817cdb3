// The catch-up on a server whose mirrored folder holds links (out of it, back to itself, to the
// folder above) and whose listings hold names that are not names ("..", "../keep.txt", "a/b",
// a name with CR), with "Delete files on the server that have no local copy" on: nothing
// outside the folder and nothing the local folder has is deleted, the walk ends, and stopping
// the monitor ends it. Checked on the server's own file system and its command log.

#include "storage/mirror_store.h"
#include "sync/observer_thread.h"
#include "sync/sync_worker.h"

#include "support/scripted_dialogs.h"
#include "sync_fixture.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QFile>
#include <QtTest>

#include <unistd.h>
#include <map>

using namespace larkspan_test;
using larkspan::sync::SyncTimings;

namespace {

const QString kMirror = QStringLiteral("pub/mir");

// One real server of any kind the suite runs on.
class Server {
  public:
    explicit Server(const QString& kind, FtpFaults faults = {}) : kind_(kind) {
        if (kind == QLatin1String("vsftpd")) {
            TestVsftpdOptions options;
            options.log_commands = true;
            vsftpd_ = std::make_unique<TestVsftpd>(options);
        } else if (kind == QLatin1String("proftpd")) {
            proftpd_ = std::make_unique<TestProftpd>();
        } else {
            // "scripted (pyftpdlib links)", "scripted (proftpd links)", "scripted"
            if (kind.contains(QLatin1String("pyftpdlib")))
                faults.mlsd_links = QStringLiteral("pyftpdlib");
            else if (kind.contains(QLatin1String("proftpd")))
                faults.mlsd_links = QStringLiteral("proftpd");
            TestFtpServerOptions options;
            options.faults = std::move(faults);
            scripted_ = std::make_unique<TestFtpServer>(options);
        }
    }
    QString skip_reason() const {
        if (vsftpd_)
            return TestVsftpd::skip_reason();
        if (proftpd_)
            return TestProftpd::skip_reason();
        return {};
    }
    bool start() {
        return scripted_ ? scripted_->start() : vsftpd_ ? vsftpd_->start() : proftpd_->start();
    }
    QString error() const {
        return scripted_ ? scripted_->error() : vsftpd_ ? vsftpd_->error() : proftpd_->error();
    }
    QString address() const {
        return scripted_ ? scripted_->address()
               : vsftpd_ ? vsftpd_->address()
                         : proftpd_->address();
    }
    QString root() const {
        return scripted_ ? scripted_->root() : vsftpd_ ? vsftpd_->root() : proftpd_->root();
    }
    QString user() const {
        return scripted_ ? QStringLiteral("anna") : vsftpd_ ? vsftpd_->user() : proftpd_->user();
    }
    QString password() const {
        return scripted_ ? QStringLiteral("secret")
               : vsftpd_ ? vsftpd_->password()
                         : proftpd_->password();
    }
    QStringList commands() const {
        return scripted_ ? scripted_->commands()
               : vsftpd_ ? vsftpd_->commands()
                         : proftpd_->commands();
    }
    // The listings the server was asked for.
    int listings() const {
        int n = 0;
        for (const QString& c : commands()) {
            const QString verb = c.section(QLatin1Char(' '), 0, 0).toUpper();
            if (verb == QLatin1String("MLSD") || verb == QLatin1String("LIST") ||
                verb == QLatin1String("NLST"))
                ++n;
        }
        return n;
    }

    void folder(const QString& relative) const {
        QDir(root()).mkpath(relative);
        QString path = root();
        for (const QString& part : relative.split(QLatin1Char('/'))) {
            path += QLatin1Char('/') + part;
            QFile::setPermissions(path, QFileDevice::Permissions(0x7777));
        }
    }
    void file(const QString& relative, const QByteArray& content) const {
        QFile f(root() + QLatin1Char('/') + relative);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
        f.close();
        f.setPermissions(QFileDevice::Permissions(0x6666));
    }
    void link(const QString& relative, const QString& target) const {
        QVERIFY(::symlink(QFile::encodeName(target).constData(),
                          QFile::encodeName(root() + QLatin1Char('/') + relative).constData()) ==
                0);
    }

    // Every file on the server's disk (links not followed), with the sha256 of its content.
    std::map<QString, QByteArray> files() const {
        std::map<QString, QByteArray> out;
        QDirIterator it(root(), QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (it.fileInfo().isSymLink())
                continue;
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly))
                continue;
            out[QDir(root()).relativeFilePath(path)] =
                QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
        }
        return out;
    }

  private:
    QString kind_;
    std::unique_ptr<TestFtpServer> scripted_;
    std::unique_ptr<TestVsftpd> vsftpd_;
    std::unique_ptr<TestProftpd> proftpd_;
};

QString shown(const std::map<QString, QByteArray>& files) {
    QStringList out;
    for (const auto& [path, hash] : files)
        out << path;
    return out.join(QStringLiteral(", "));
}

// A monitor of a local folder into pub/mir with "Delete files on the server that have no local
// copy" on and a catch-up at its start.
struct Monitor {
    QTemporaryDir local;
    QTemporaryDir state;
    LineLog lines;
    std::unique_ptr<LarkspanObserverThread> thread;

    QString path(const QString& relative) const { return local.filePath(relative); }

    bool start(const Server& server) {
        SyncTimings timings = fast_timings();
        timings.database = state.filePath(QStringLiteral("mirror.db"));
        timings.catch_up_at_start = true;
        larkspan::storage::MirrorSettings settings;
        settings.excluded_patterns = larkspan::storage::MirrorSettings::default_patterns();
        settings.catch_up_at_start = true;
        settings.delete_remote_extras = true;
        larkspan::storage::store_mirror_settings(timings.database, settings);
        auto connection = std::make_shared<larkspan::ftp::Client>();
        connection->connect(server.address(), std::chrono::seconds(5));
        connection->login(server.user(), server.password());
        thread = std::make_unique<LarkspanObserverThread>(
            local.path(), kMirror, connection, server.address(), lines.function(), false,
            server.user(), server.password(), std::move(timings));
        thread->start();
        return lines.wait_for(QStringLiteral("Observer started successfully"));
    }
    void stop() {
        if (thread)
            thread->shutdown();
        thread.reset();
    }
    ~Monitor() { stop(); }
};

}  // namespace

class TestCatchUpConfinement : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() { QVERIFY2(make_settings_database().isEmpty(), "settings database"); }

    // Around pub/mir: pub/keep.txt and pub/other/o.txt outside it; inside, a.txt and sub/s.txt
    // that the local folder has, and extra.txt that it lacks (the one file to delete). Each
    // case adds links or names; the catch-up must delete extra.txt and nothing else, and end.
    void catch_up_stays_inside_the_folder_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QStringList>("links");  // "name=target" inside pub/mir
        QTest::addColumn<QStringList>("names");  // names the server adds to every listing
        const QStringList servers{QStringLiteral("scripted (pyftpdlib links)"),
                                  QStringLiteral("scripted (proftpd links)"),
                                  QStringLiteral("vsftpd"), QStringLiteral("proftpd")};
        const QStringList out{QStringLiteral("link=../other")};
        const QStringList self{QStringLiteral("loop=.")};
        const QStringList up{QStringLiteral("up=.."), QStringLiteral("sub/back=..")};
        for (const QString& server : servers) {
            QTest::newRow(qPrintable(server + ": a link out")) << server << out << QStringList();
            QTest::newRow(qPrintable(server + ": a link to itself"))
                << server << self << QStringList();
            QTest::newRow(qPrintable(server + ": links up")) << server << up << QStringList();
        }
        const QStringList up_names{QStringLiteral(".."), QStringLiteral("../keep.txt"),
                                   QStringLiteral("../other")};
        QTest::newRow("scripted: names with ..")
            << QStringLiteral("scripted") << QStringList() << up_names;
        // A name that is a path through a link the walk does not follow.
        QTest::newRow("scripted: a name with /")
            << QStringLiteral("scripted") << out << QStringList{QStringLiteral("link/o.txt")};
        QTest::newRow("scripted: a name with CR") << QStringLiteral("scripted") << QStringList()
                                                  << QStringList{QStringLiteral("bad\rname")};
    }
    void catch_up_stays_inside_the_folder() {
        QFETCH(QString, server);
        QFETCH(QStringList, links);
        QFETCH(QStringList, names);
        FtpFaults faults;
        faults.hostile_names = names;
        Server srv(server, faults);
        if (!srv.skip_reason().isEmpty())
            QSKIP(qPrintable(srv.skip_reason()));
        ScopedDialogs dialogs;
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.folder(QStringLiteral("pub/other"));
        srv.folder(QStringLiteral("pub/mir/sub"));
        srv.folder(QStringLiteral("pub/mir/a"));
        srv.file(QStringLiteral("pub/keep.txt"), "outside");
        srv.file(QStringLiteral("pub/other/o.txt"), "outside too");
        srv.file(QStringLiteral("pub/mir/a.txt"), "alpha");
        srv.file(QStringLiteral("pub/mir/sub/s.txt"), "sigma");
        srv.file(QStringLiteral("pub/mir/a/b"), "beta");
        srv.file(QStringLiteral("pub/mir/extra.txt"), "no local copy");
        for (const QString& link : links)
            srv.link(kMirror + QLatin1Char('/') + link.section(QLatin1Char('='), 0, 0),
                     link.section(QLatin1Char('='), 1));
        auto expected = srv.files();
        QVERIFY(expected.erase(kMirror + QStringLiteral("/extra.txt")) == 1);

        Monitor monitor;
        QDir(monitor.local.path()).mkpath(QStringLiteral("sub"));
        QDir(monitor.local.path()).mkpath(QStringLiteral("a"));
        write_file(monitor.path("a.txt"), "alpha");
        write_file(monitor.path("sub/s.txt"), "sigma");
        write_file(monitor.path("a/b"), "beta");
        QVERIFY(monitor.start(srv));
        QVERIFY2(monitor.lines.wait_for(QStringLiteral("Deleted remote file: ") + kMirror +
                                            QStringLiteral("/extra.txt"),
                                        1, 60000),
                 qPrintable(monitor.lines.dump()));
        monitor.stop();

        const auto after = srv.files();
        QVERIFY2(after == expected,
                 qPrintable(QStringLiteral("on the server: %1\nexpected: %2\n%3")
                                .arg(shown(after), shown(expected), monitor.lines.dump())));
        // The tree has four folders and a few links: a walk that follows none of them twice
        // asks for a few dozen listings at most.
        const int listings = srv.listings();
        QVERIFY2(listings <= 40, qPrintable(QString::number(listings)));
        for (const QString& command : srv.commands())
            QVERIFY2(!command.contains(QLatin1String("..")), qPrintable(command));
        if (!names.isEmpty()) {
            QCOMPARE(monitor.lines.count(
                         QStringLiteral("Warning: the server listed a name that cannot be used")),
                     1);
        }
    }

    // A local folder deleted while it is mirrored: its remote files go, but not a file that its
    // remote copy reaches through a link (to pub/other, outside the mirrored folder).
    void deleted_folder_keeps_what_its_links_reach_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("scripted (pyftpdlib links)") << QStringLiteral("scripted (pyftpdlib links)");
        QTest::newRow("vsftpd") << QStringLiteral("vsftpd");
        QTest::newRow("proftpd") << QStringLiteral("proftpd");
    }
    void deleted_folder_keeps_what_its_links_reach() {
        QFETCH(QString, server);
        Server srv(server);
        if (!srv.skip_reason().isEmpty())
            QSKIP(qPrintable(srv.skip_reason()));
        ScopedDialogs dialogs;
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.folder(QStringLiteral("pub/other"));
        srv.folder(QStringLiteral("pub/mir/sub"));
        srv.file(QStringLiteral("pub/other/o.txt"), "outside");
        srv.file(QStringLiteral("pub/mir/sub/s.txt"), "sigma");
        srv.file(QStringLiteral("pub/mir/k.txt"), "kept");
        srv.link(kMirror + QStringLiteral("/sub/link"), QStringLiteral("../../other"));
        auto expected = srv.files();
        QVERIFY(expected.erase(kMirror + QStringLiteral("/sub/s.txt")) == 1);

        Monitor monitor;
        QDir(monitor.local.path()).mkpath(QStringLiteral("sub"));
        write_file(monitor.path("k.txt"), "kept");
        write_file(monitor.path("sub/s.txt"), "sigma");
        QVERIFY(monitor.start(srv));
        QVERIFY2(monitor.lines.wait_for(QStringLiteral("Catch-up compared")),
                 qPrintable(monitor.lines.dump()));
        QVERIFY(QDir(monitor.path("sub")).removeRecursively());
        QVERIFY2(monitor.lines.wait_for(QStringLiteral("Deleted remote file: ") + kMirror +
                                        QStringLiteral("/sub/s.txt")),
                 qPrintable(monitor.lines.dump()));
        monitor.stop();
        const auto after = srv.files();
        QVERIFY2(after == expected,
                 qPrintable(QStringLiteral("on the server: %1\nexpected: %2\n%3")
                                .arg(shown(after), shown(expected), monitor.lines.dump())));
    }

    // A large tree that the server lists slowly: stopping the monitor in the middle of its
    // catch-up ends the walk (no listing after it stopped, far fewer than the tree's folders).
    void stopping_the_monitor_ends_the_walk_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("scripted (pyftpdlib links)") << QStringLiteral("scripted (pyftpdlib links)");
        QTest::newRow("scripted (proftpd links)") << QStringLiteral("scripted (proftpd links)");
    }
    void stopping_the_monitor_ends_the_walk() {
        QFETCH(QString, server);
        FtpFaults faults;
        faults.delay = {{QStringLiteral("MLSD"), 0.2}, {QStringLiteral("LIST"), 0.2}};
        Server srv(server, faults);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        constexpr int kFolders = 40;
        for (int i = 0; i < kFolders; ++i) {
            const QString folder = kMirror + QStringLiteral("/d%1").arg(i, 2, 10, QLatin1Char('0'));
            srv.folder(folder);
            srv.file(folder + QStringLiteral("/f.txt"), "x");
        }
        Monitor monitor;
        QVERIFY(monitor.start(srv));
        QElapsedTimer waited;
        waited.start();
        while (srv.listings() < 3 && waited.elapsed() < 30000)
            QTest::qWait(20);
        QVERIFY2(srv.listings() >= 3, qPrintable(monitor.lines.dump()));
        monitor.stop();
        const int at_stop = srv.listings();
        QTest::qWait(1000);
        QCOMPARE(srv.listings(), at_stop);
        QVERIFY2(at_stop < kFolders, qPrintable(QString::number(at_stop)));
    }
};

QTEST_MAIN(TestCatchUpConfinement)

#include "test_catch_up_confinement.moc"
