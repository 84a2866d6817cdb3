// The server lost and found again: every reconnect is followed by a comparison of the folders
// (the server may come back emptied), the files that waited go first, the tries back off while
// the server is away and never come before their wait, "Try Now" tries at once, and the status
// line says what the monitor does and what waits and why.

#include "app/main_window.h"
#include "session/ftp_tab.h"
#include "storage/settings_db.h"
#include "sync/monitor_status.h"
#include "sync/observer_thread.h"

#include "flaky_proxy.h"
#include "session/session_fixture.h"
#include "sync_fixture.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>

#include <mutex>

using namespace larkspan_test;
using namespace std::chrono_literals;
using larkspan::sync::SyncTimings;

namespace {

const QString kConfirmed = QStringLiteral("Upload confirmed: ");
const QString kNotYet = QStringLiteral("Not on the server yet: ");
const QString kGaveUp = QStringLiteral("Failed to reconnect after multiple attempts");

quint16 port_of(const QString& address) {
    return static_cast<quint16>(address.section(QLatin1Char(':'), -1).toUInt());
}

QByteArray sha256(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return "<missing>";
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
}

// The local files whose copy below `remote` is missing or has other bytes.
QStringList differing(const QString& local, const QString& remote) {
    QStringList out;
    QDirIterator it(local, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = QDir(local).relativeFilePath(it.next());
        if (sha256(local + "/" + rel) != sha256(remote + "/" + rel))
            out.append(rel);
    }
    out.sort();
    return out;
}

bool wait_equal(const QString& local, const QString& remote, int timeout_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (!differing(local, remote).isEmpty()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QTest::qWait(50);
    }
    return true;
}

// A server behind an outage relay, and a quick-connect monitor of a local folder into
// "mirror" that reaches it through the relay.
struct Relayed {
    AnyServer srv;
    std::unique_ptr<FlakyProxy> proxy;
    QTemporaryDir local;
    LineLog lines;
    std::unique_ptr<LarkspanObserverThread> monitor;
    std::unique_ptr<larkspan::sync::MonitorStatusLabel> status;

    explicit Relayed(AnyServer server) : srv(std::move(server)) {}
    bool start_server() {
        if (!srv.start())
            return false;
        srv.make_folder("mirror");
        proxy = std::make_unique<FlakyProxy>(port_of(srv.address()));
        return proxy->up();
    }
    static SyncTimings timings() {
        SyncTimings t = fast_timings();
        t.connection_timeout = 1500ms;
        t.reconnect_backoff = {200ms, 400ms, 800ms};
        return t;
    }
    bool start_monitor(const SyncTimings& timings) {
        // Its user allowed logins in the clear to this plain server for good.
        larkspan::storage::allow_plain_login("127.0.0.1", port_of(proxy->address()));
        auto connection = std::make_shared<larkspan::ftp::Client>();
        connection->connect(proxy->address(), 3s);
        connection->login(srv.user(), srv.password());
        monitor = std::make_unique<LarkspanObserverThread>(local.path(), "mirror", connection,
                                                           proxy->address(), lines.function(), true,
                                                           srv.user(), srv.password(), timings);
        status = std::make_unique<larkspan::sync::MonitorStatusLabel>();
        status->track(monitor.get());
        monitor->start();
        return lines.wait_for("Observer started successfully");
    }
    QString remote() const { return srv.root() + "/mirror"; }
    bool wait_status(const QString& text, int timeout_ms = 20000) const {
        QElapsedTimer timer;
        timer.start();
        while (status->text() != text) {
            if (timer.elapsed() > timeout_ms)
                return false;
            QTest::qWait(10);
        }
        return true;
    }
    ~Relayed() {
        if (monitor)
            monitor->shutdown();
    }
};

// Connection attempts in runs: a new run starts after a gap of at least `between_runs_ms`
// (the waits inside one reconnect are far shorter).
std::vector<std::vector<qint64>> runs_of(const std::vector<qint64>& attempts,
                                         qint64 between_runs_ms) {
    std::vector<std::vector<qint64>> runs;
    for (const qint64 at : attempts) {
        if (runs.empty() || at - runs.back().back() >= between_runs_ms)
            runs.emplace_back();
        runs.back().push_back(at);
    }
    return runs;
}

}  // namespace

class TestSyncReconnect : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        const QString error = make_settings_database();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    // The server is away for a while and comes back with the mirrored folder emptied (restored
    // from an old backup, a new machine): once the monitor is connected again, every file is
    // on the server again, byte for byte, whether the loss was noticed by the connection check
    // or by an upload.
    void every_file_is_sent_to_a_server_that_came_back_emptied_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("restarted");  // the server process itself ended and came back
        QTest::addColumn<bool>("upload");     // a file saved during the outage notices it
        QTest::newRow("scripted, connection cut, noticed by the check")
            << "scripted" << false << false;
        QTest::newRow("scripted, server restarted, noticed by an upload")
            << "scripted" << true << true;
        QTest::newRow("vsftpd, connection cut, noticed by an upload") << "vsftpd" << false << true;
        QTest::newRow("vsftpd, server restarted, noticed by the check")
            << "vsftpd" << true << false;
    }
    void every_file_is_sent_to_a_server_that_came_back_emptied() {
        QFETCH(QString, server);
        QFETCH(bool, restarted);
        QFETCH(bool, upload);
        if (server == "vsftpd" && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        Relayed r(server == "vsftpd" ? AnyServer::vsftpd() : AnyServer::scripted());
        QVERIFY2(r.start_server(), qPrintable(r.srv.error()));
        QDir(r.local.path()).mkpath("sub");
        write_file(r.local.filePath("a.txt"), "first file");
        write_file(r.local.filePath("sub/b.txt"), "second file, in a folder");
        write_file(r.local.filePath("c.bin"), QByteArray(70000, '\x07'));
        SyncTimings timings = Relayed::timings();
        timings.catch_up_at_start = true;
        // The program's check, or one that comes often enough to notice the outage.
        timings.connection_check_interval = upload ? 60000ms : 400ms;
        QVERIFY(r.start_monitor(timings));
        QVERIFY2(wait_equal(r.local.path(), r.remote()), qPrintable(r.lines.dump()));

        r.proxy->down();
        if (restarted)
            r.srv.stop();
        QVERIFY(QDir(r.remote()).removeRecursively());
        r.srv.make_folder("mirror");
        if (upload)
            write_file(r.local.filePath("d.txt"), "saved during the outage");
        QVERIFY2(r.lines.wait_for(kGaveUp), qPrintable(r.lines.dump()));
        if (restarted) {
            QVERIFY2(r.srv.start(), qPrintable(r.srv.error()));
            r.proxy->retarget(port_of(r.srv.address()));
        }
        QVERIFY(r.proxy->up());
        QVERIFY2(r.lines.wait_for("Reconnection successful"), qPrintable(r.lines.dump()));
        QVERIFY2(
            wait_equal(r.local.path(), r.remote()),
            qPrintable(differing(r.local.path(), r.remote()).join(", ") + "\n" + r.lines.dump()));
        QVERIFY2(r.wait_status("mirror: watching"), qPrintable(r.status->text()));
    }

    // Files saved while the server was away go as soon as it is back, before the comparison of
    // the whole folder that follows the reconnect, and with the program's own age for retries
    // of files that failed (a reconnect does not wait for it).
    void waiting_files_go_first_then_the_folders_are_compared() {
        Relayed r(AnyServer::scripted());
        QVERIFY2(r.start_server(), qPrintable(r.srv.error()));
        SyncTimings timings = Relayed::timings();
        timings.pending_retry_age = SyncTimings{}.pending_retry_age;
        timings.connection_check_interval = 400ms;
        QVERIFY(r.start_monitor(timings));
        r.proxy->down();
        write_file(r.local.filePath("a.txt"), "saved while away");
        write_file(r.local.filePath("b.txt"), "also saved while away");
        QVERIFY2(r.lines.wait_for(kNotYet, 2), qPrintable(r.lines.dump()));
        QVERIFY2(r.lines.wait_for(kGaveUp), qPrintable(r.lines.dump()));
        r.srv.clear_commands();
        QVERIFY(r.proxy->up());
        QVERIFY2(r.lines.wait_for(kConfirmed, 2), qPrintable(r.lines.dump()));
        QVERIFY2(r.lines.wait_for("Catch-up compared "), qPrintable(r.lines.dump()));
        QVERIFY(wait_equal(r.local.path(), r.remote()));
        const QStringList commands = r.srv.commands();
        int first_stor = -1;
        int first_listing = -1;
        for (int i = 0; i < commands.size(); ++i) {
            if (first_stor < 0 && commands[i].startsWith("STOR "))
                first_stor = i;
            if (first_listing < 0 &&
                (commands[i].startsWith("MLSD") || commands[i].startsWith("NLST")))
                first_listing = i;
        }
        QVERIFY2(first_stor >= 0 && first_listing >= 0, qPrintable(commands.join('\n')));
        QVERIFY2(first_stor < first_listing, qPrintable(commands.join('\n')));
    }

    // While the server refuses every connection, the reconnects come further and further
    // apart, each after its whole wait (measured where the connections arrive), the status
    // says when the next one comes, and there is none before the last wait of the row is over.
    void reconnects_back_off_while_the_server_is_away() {
        Relayed r(AnyServer::scripted());
        QVERIFY2(r.start_server(), qPrintable(r.srv.error()));
        SyncTimings timings = Relayed::timings();
        timings.reconnect_wait = 50ms;
        timings.reconnect_backoff = {300ms, 600ms, 1200ms};
        timings.connection_check_interval = 60000ms;  // the program's: no check comes meanwhile
        QVERIFY(r.start_monitor(timings));
        const std::size_t before = r.proxy->attempts().size();
        r.proxy->refuse();
        write_file(r.local.filePath("a.txt"), "x");
        // Four reconnects of three attempts each.
        QElapsedTimer timer;
        timer.start();
        while (r.proxy->attempts().size() < before + 12 && timer.elapsed() < 20000)
            QTest::qWait(20);
        auto attempts = r.proxy->attempts();
        attempts.erase(attempts.begin(), attempts.begin() + static_cast<long>(before));
        QVERIFY2(attempts.size() >= 12,
                 qPrintable(QString::number(attempts.size()) + "\n" + r.lines.dump()));
        QTest::qWait(1500);  // the next wait is the check's minute
        QVERIFY2(r.status->text().startsWith("mirror: waiting for the server, next try at "),
                 qPrintable(r.status->text()));
        attempts = r.proxy->attempts();
        attempts.erase(attempts.begin(), attempts.begin() + static_cast<long>(before));
        QVERIFY2(attempts.size() == 12,
                 qPrintable(QString::number(attempts.size()) + "\n" + r.lines.dump()));
        const auto runs = runs_of(attempts, 250);
        QCOMPARE(runs.size(), std::size_t(4));
        const qint64 waits[] = {300, 600, 1200};
        for (std::size_t i = 0; i < runs.size(); ++i) {
            QCOMPARE(runs[i].size(), std::size_t(3));
            for (std::size_t k = 1; k < 3; ++k)
                QVERIFY2(runs[i][k] - runs[i][k - 1] >= 50 - 5, "an attempt before its wait");
            if (i > 0) {
                const qint64 gap = runs[i].front() - runs[i - 1].back();
                QVERIFY2(gap >= waits[i - 1] - 5, qPrintable(QStringLiteral("reconnect %1 came "
                                                                            "%2 ms after the one "
                                                                            "before")
                                                                 .arg(i + 1)
                                                                 .arg(gap)));
            }
        }
        QCOMPARE(r.lines.count(kGaveUp), 4);
        QCOMPARE(r.lines.count("Connection lost. Attempting to reconnect..."), 0);
    }

    // An upload the server refuses is tried again only once its wait is over, as the server's
    // own log of the attempts shows.
    void failed_uploads_are_tried_again_after_their_wait() {
        FtpFaults refuse;
        refuse.replies["STOR"] = "552 Disk full.";
        AnyServer srv = AnyServer::scripted(refuse);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        SyncTimings timings = fast_timings();
        timings.upload_retry_wait = 400ms;
        MonitorRun run;
        QVERIFY(run.start(srv, "mirror", true, timings));
        srv.clear_commands();
        write_file(run.path("a.txt"), "refused");
        QVERIFY2(run.lines.wait_for("Failed to upload "), qPrintable(run.lines.dump()));
        std::vector<qint64> stors;
        for (const TimedCommand& c : srv.timed_commands()) {
            if (c.command == "STOR mirror/a.txt")
                stors.push_back(c.at_ms);
        }
        QCOMPARE(stors.size(), std::size_t(4));
        for (std::size_t i = 1; i < stors.size(); ++i)
            QVERIFY2(stors[i] - stors[i - 1] >= 400 - 5,
                     qPrintable(QStringLiteral("attempt %1 came %2 ms after the one before")
                                    .arg(i + 1)
                                    .arg(stors[i] - stors[i - 1])));
    }

    // Once the last upload of a burst is done the status line says "watching", also when
    // files of the burst were deleted before their turn came.
    void the_status_says_watching_after_a_burst_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("renamed");  // each file written under a temporary name (rsync)
        QTest::newRow("scripted") << "scripted" << false;
        QTest::newRow("scripted, rsync-like") << "scripted" << true;
        QTest::newRow("vsftpd") << "vsftpd" << false;
        QTest::newRow("vsftpd, rsync-like") << "vsftpd" << true;
    }
    void the_status_says_watching_after_a_burst() {
        QFETCH(QString, server);
        QFETCH(bool, renamed);
        if (server == "vsftpd" && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        Relayed r(server == "vsftpd" ? AnyServer::vsftpd() : AnyServer::scripted());
        QVERIFY2(r.start_server(), qPrintable(r.srv.error()));
        QVERIFY(r.start_monitor(Relayed::timings()));
        QVERIFY(r.wait_status("mirror: watching"));
        for (int i = 0; i < 300; ++i) {
            const QString name = r.local.filePath(QStringLiteral("f%1.txt").arg(i));
            if (renamed) {
                const QString temporary = r.local.filePath(QStringLiteral(".f%1.txt.Xy12").arg(i));
                write_file(temporary, QByteArray(5000, 'b'));
                QFile::rename(temporary, name);
            } else {
                write_file(name, QByteArray(5000, 'b'));
            }
        }
        QVERIFY2(r.lines.wait_for(kConfirmed, 20), qPrintable(r.lines.dump()));
        for (int i = 200; i < 300; ++i)
            QFile::remove(r.local.filePath(QStringLiteral("f%1.txt").arg(i)));
        QVERIFY2(wait_equal(r.local.path(), r.remote(), 60000), qPrintable(r.lines.dump()));
        QVERIFY2(r.wait_status("mirror: watching", 5000), qPrintable(r.status->text()));
    }

    // A full disk on the server: the status line says what waits and why, the line of each
    // file says so too, and once there is room again everything arrives and the line says
    // "watching".
    // With "Synchronize Now", the user does not wait for the next connection check: the
    // checks and the retry age are the program's own then.
    void a_full_disk_is_shown_until_there_is_room_data() {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("synchronize_now");
        QTest::newRow("552, the checks") << "552 Disk full." << false;
        QTest::newRow("452, the checks") << "452 Insufficient storage space." << false;
        QTest::newRow("552, Synchronize Now") << "552 Disk full." << true;
    }
    void a_full_disk_is_shown_until_there_is_room() {
        QFETCH(QString, reply);
        QFETCH(bool, synchronize_now);
        QTemporaryDir flags;
        const QString flag = flags.filePath("full");
        write_file(flag, "");
        FtpFaults full;
        full.disk_full_flag = flag;
        full.disk_full_reply = reply;
        Relayed r(AnyServer::scripted(full));
        QVERIFY2(r.start_server(), qPrintable(r.srv.error()));
        SyncTimings timings = Relayed::timings();
        if (!synchronize_now) {
            timings.connection_check_interval = 400ms;
            timings.pending_retry_age = 1500ms;
        }
        QVERIFY(r.start_monitor(timings));
        for (const char* name : {"a.bin", "b.bin", "c.bin"})
            write_file(r.local.filePath(name), QByteArray(20000, 'f'));
        const QString why = "the server's disk is full (" + reply + ")";
        QVERIFY2(r.wait_status("mirror: waiting: " + why + ", 3 files, 3 pending"),
                 qPrintable(r.status->text() + "\n" + r.lines.dump()));
        QVERIFY2(r.lines.wait_for(kNotYet + r.local.filePath("a.bin") + " (" + why + ")"),
                 qPrintable(r.lines.dump()));
        QVERIFY(QFile::remove(flag));
        if (synchronize_now)
            r.monitor->synchronize_now();
        QVERIFY2(wait_equal(r.local.path(), r.remote()), qPrintable(r.lines.dump()));
        QVERIFY2(r.wait_status("mirror: watching"), qPrintable(r.status->text()));
    }

    // The tab shows when the next try comes and offers to try now; "Try Now" reaches the
    // server at once (the next try of the row would come a minute later) and the waiting file
    // goes.
    void try_now_in_the_tab_reaches_the_server_at_once() {
        SessionFixture f;
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        FlakyProxy proxy(port_of(srv.address()));
        QVERIFY(proxy.up());
        QTemporaryDir local;
        larkspan::storage::allow_plain_login("127.0.0.1", port_of(proxy.address()));
        larkspan::storage::add_credential(proxy.address(), srv.user(), srv.password());
        larkspan::storage::add_quick_connect(proxy.address(), srv.user(), srv.password(),
                                             local.path(), "mirror");
        auto app = std::make_unique<LarkspanFTPApp>();
        auto* tab = qobject_cast<LarkspanFTPTab*>(app->tabs->widget(0));
        tab->connect_backoff_seconds = 0.01;
        tab->connect_timeout = 3000ms;
        tab->sync_timings = Relayed::timings();
        tab->sync_timings.reconnect_backoff = {60000ms};
        TabMessages messages(tab);
        tab->load_quick_connects();
        tab->quick_connect();
        auto* try_now = tab->findChild<QPushButton*>("try_now");
        QVERIFY(try_now);
        QTRY_VERIFY_WITH_TIMEOUT(tab->monitor_status->text() == "mirror: watching", 15000);
        QVERIFY(try_now->isHidden());

        proxy.refuse();
        write_file(local.filePath("a.txt"), "waits for the server");
        QTRY_VERIFY_WITH_TIMEOUT(
            tab->monitor_status->text().startsWith("mirror: waiting for the server, next try at "),
            15000);
        QVERIFY(!try_now->isHidden());
        QVERIFY(proxy.up());
        QTest::mouseClick(try_now, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(srv.file("mirror/a.txt") == "waits for the server", 20000);
        QTRY_VERIFY_WITH_TIMEOUT(tab->monitor_status->text() == "mirror: watching", 10000);
        QVERIFY(try_now->isHidden());
        app.reset();
    }
};

QTEST_MAIN(TestSyncReconnect)
#include "test_sync_reconnect.moc"
