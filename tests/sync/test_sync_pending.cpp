// Files that could not be sent stay pending, on disk too: they go as soon as the server is
// back, and a monitor started again (after a clean end or a killed program) sends them.

#include "storage/settings_db.h"
#include "sync/observer_thread.h"
#include "sync/sync_worker.h"

#include "flaky_proxy.h"
#include "support/scripted_dialogs.h"
#include "sync_fixture.h"

#include <QProcess>
#include <QtTest>

#include <QApplication>
#include <QDirIterator>

#include <csignal>
#include <cstdio>
#include <map>

using namespace larkspan_test;
using namespace std::chrono_literals;
using larkspan::sync::SyncTimings;

namespace {

const QString kConfirmed = QStringLiteral("Upload confirmed: ");
const QString kNotYet = QStringLiteral("Not on the server yet: ");
const QString kAllSent = QStringLiteral("All pending files are on the server now");

quint16 port_of(const QString& address) {
    return static_cast<quint16>(address.section(QLatin1Char(':'), -1).toUInt());
}

struct Outage {
    AnyServer srv = AnyServer::scripted();
    std::unique_ptr<FlakyProxy> proxy;
    QTemporaryDir local;
    LineLog lines;
    std::unique_ptr<LarkspanObserverThread> monitor;

    bool start_server() {
        if (!srv.start())
            return false;
        srv.make_folder("mirror");
        proxy = std::make_unique<FlakyProxy>(port_of(srv.address()));
        return proxy->up();
    }
    SyncTimings timings() const {
        SyncTimings t = fast_timings();
        t.connection_check_interval = 400ms;
        t.pending_retry_age = 300ms;
        t.connection_timeout = 1500ms;
        return t;
    }
    bool start_monitor() {
        // The user allowed logins in the clear to this plain server for good: reconnects in the
        // background never ask.
        larkspan::storage::allow_plain_login(
            "127.0.0.1",
            static_cast<quint16>(proxy->address().section(QLatin1Char(':'), -1).toUInt()));
        auto connection = std::make_shared<larkspan::ftp::Client>();
        connection->connect(proxy->address(), 3s);
        connection->login(srv.user(), srv.password());
        monitor = std::make_unique<LarkspanObserverThread>(local.path(), "mirror", connection,
                                                           proxy->address(), lines.function(), true,
                                                           srv.user(), srv.password(), timings());
        monitor->start();
        return lines.wait_for("Observer started successfully");
    }
    ~Outage() {
        if (monitor)
            monitor->shutdown();
    }
};

}  // namespace

class TestSyncPending : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        const QString error = larkspan_test::make_settings_database();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    // The server goes away while files are saved: each is reported once as not on the server
    // yet, and all of them arrive once it is back, followed by one line that says so.
    void files_saved_while_the_server_is_down_arrive_when_it_is_back() {
        Outage o;
        QVERIFY2(o.start_server(), qPrintable(o.srv.error()));
        QVERIFY(o.start_monitor());
        o.proxy->down();
        for (int i = 0; i < 6; ++i) {
            write_file(o.local.filePath(QStringLiteral("f%1.txt").arg(i)),
                       "content " + QByteArray::number(i));
            QTest::qWait(50);
        }
        QVERIFY2(o.lines.wait_for(kNotYet, 6), qPrintable(o.lines.dump()));
        QTest::qWait(1500);  // several checks fail meanwhile
        QCOMPARE(o.lines.count(kNotYet), 6);
        QCOMPARE(o.lines.count(kConfirmed), 0);
        QVERIFY(o.proxy->up());
        QVERIFY2(o.lines.wait_for(kAllSent, 1, 20000), qPrintable(o.lines.dump()));
        for (int i = 0; i < 6; ++i) {
            QCOMPARE(o.srv.file(QStringLiteral("mirror/f%1.txt").arg(i)),
                     "content " + QByteArray::number(i));
        }
        QCOMPARE(o.lines.count(kNotYet), 6);
        QCOMPARE(o.lines.count(kAllSent), 1);
    }

    // Deletions, renames and moves made while the server is down reach it once it is back,
    // also when the program was ended meanwhile and started again without a catch-up: the
    // remote folder then equals the local one.
    void deletions_and_moves_during_an_outage_data() {
        QTest::addColumn<bool>("restart");
        QTest::newRow("server back while running") << false;
        QTest::newRow("program ended during the outage") << true;
    }
    void deletions_and_moves_during_an_outage() {
        QFETCH(bool, restart);
        Outage o;
        QVERIFY2(o.start_server(), qPrintable(o.srv.error()));
        // On both sides before the monitor starts: a file this monitor never sent.
        write_file(o.local.filePath("foreign.txt"), "foreign");
        o.srv.put_file("mirror/foreign.txt", "foreign");
        QVERIFY(o.start_monitor());
        QDir local(o.local.path());
        QVERIFY(local.mkpath("d1/sub"));
        QVERIFY(local.mkpath("gone"));
        const QStringList names{"a.txt",    "b.txt",        "c.txt",
                                "d1/x.txt", "d1/sub/y.txt", "gone/z.txt"};
        for (const QString& name : names)
            write_file(o.local.filePath(name), "content of " + name.toUtf8());
        for (const QString& name : names)
            QVERIFY2(o.lines.wait_for(kConfirmed + o.local.filePath(name)),
                     qPrintable(o.lines.dump()));

        o.proxy->down();
        QVERIFY(QFile::remove(o.local.filePath("a.txt")));
        QVERIFY(QFile::remove(o.local.filePath("foreign.txt")));
        QVERIFY(QFile::rename(o.local.filePath("b.txt"), o.local.filePath("b2.txt")));
        QVERIFY(local.rename("d1", "d2"));
        QTemporaryDir outside;
        QVERIFY(QDir().rename(o.local.filePath("gone"), outside.filePath("gone")));
        QVERIFY2(o.lines.wait_for("Not deleted on the server yet: mirror/a.txt"),
                 qPrintable(o.lines.dump()));
        QVERIFY2(o.lines.wait_for("Not deleted on the server yet: the files below mirror/gone"),
                 qPrintable(o.lines.dump()));
        if (restart) {
            o.monitor->shutdown();
            o.monitor.reset();
        }
        QVERIFY(o.proxy->up());
        if (restart)
            QVERIFY(o.start_monitor());  // without a catch-up at start
        QVERIFY2(o.lines.wait_for(kAllSent, 1, 20000), qPrintable(o.lines.dump()));
        QStringList remote;
        QDirIterator it(o.srv.root() + "/mirror", QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext())
            remote << QDir(o.srv.root() + "/mirror").relativeFilePath(it.next());
        remote.sort();
        QCOMPARE(remote, (QStringList{"b2.txt", "c.txt", "d2/sub/y.txt", "d2/x.txt"}));
        QCOMPARE(o.srv.file("mirror/b2.txt"), QByteArray("content of b.txt"));
        QCOMPARE(o.srv.file("mirror/d2/sub/y.txt"), QByteArray("content of d1/sub/y.txt"));
    }

    // Pending files outlive the monitor: a new one for the same folders sends them.
    void pending_files_are_sent_by_the_next_monitor() {
        Outage o;
        QVERIFY2(o.start_server(), qPrintable(o.srv.error()));
        QVERIFY(o.start_monitor());
        o.proxy->down();
        write_file(o.local.filePath("a.txt"), "kept for later");
        QVERIFY2(o.lines.wait_for(kNotYet), qPrintable(o.lines.dump()));
        o.monitor->shutdown();
        o.monitor.reset();
        QVERIFY(o.proxy->up());
        o.lines.clear();
        QVERIFY(o.start_monitor());
        QVERIFY2(o.lines.wait_for(kConfirmed + o.local.filePath("a.txt")),
                 qPrintable(o.lines.dump()));
        QCOMPARE(o.srv.file("mirror/a.txt"), QByteArray("kept for later"));
        QVERIFY2(o.lines.wait_for(kAllSent), qPrintable(o.lines.dump()));
    }

    // A catch-up compares the folders in one walk: it sends what is missing or differs, asks
    // once about the files it would overwrite, reports remote extras without deleting them.
    void catch_up_sends_what_differs_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("scripted") << "scripted";
        QTest::newRow("vsftpd") << "vsftpd";
    }
    void catch_up_sends_what_differs() {
        QFETCH(QString, server);
        if (server == "vsftpd" && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        ScopedDialogs dialogs;
        AnyServer srv = server == "scripted" ? AnyServer::scripted() : AnyServer::vsftpd();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        MonitorRun run;
        QDir(run.local.path()).mkpath("sub");
        write_file(run.path("a.txt"), "only local");
        write_file(run.path("b.txt"), "same");
        write_file(run.path("c.txt"), "local version");
        write_file(run.path("sub/d.txt"), "in a folder the server lacks");
        write_file(run.path(".c.txt.swp"), "scratch");
        srv.make_folder("mirror");
        srv.put_file("mirror/b.txt", "same");
        srv.put_file("mirror/c.txt", "remote");
        srv.put_file("mirror/x.txt", "only remote");
        dialogs->question_answers.enqueue(QMessageBox::Yes);
        SyncTimings timings = fast_timings();
        timings.catch_up_at_start = true;
        QVERIFY(run.start(srv, "mirror", false, timings));
        for (const char* name : {"a.txt", "c.txt", "sub/d.txt"})
            QVERIFY2(run.lines.wait_for(kConfirmed + run.path(name)), qPrintable(run.lines.dump()));
        QVERIFY(run.lines.wait_for("1 files on the server have no local copy under mirror"));
        QCOMPARE(srv.file("mirror/c.txt"), QByteArray("local version"));
        QCOMPARE(srv.file("mirror/sub/d.txt"), QByteArray("in a folder the server lacks"));
        QCOMPARE(srv.file("mirror/x.txt"), QByteArray("only remote"));
        QVERIFY(!srv.exists("mirror/.c.txt.swp"));
        QCOMPARE(run.lines.count(kConfirmed), 3);
        const auto asked = dialogs->of_kind("question");
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].title, QStringLiteral("Confirm Overwrite"));

        // Changed on the server behind the monitor's back, then "Synchronize Now".
        srv.put_file("mirror/a.txt", "changed remotely, longer");
        run.lines.clear();
        run.monitor->synchronize_now();
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("a.txt")), qPrintable(run.lines.dump()));
        QCOMPARE(srv.file("mirror/a.txt"), QByteArray("only local"));
        QTest::qWait(300);
        QCOMPARE(run.lines.count(kConfirmed), 1);
        QCOMPARE(dialogs->of_kind("question").size(), 1);  // the monitor's own file: no question
    }

    // The program is killed in the middle of a burst and more files change while it is not
    // running: once started again, the pending files and the catch-up make the remote equal.
    void killed_in_a_burst_then_started_again() {
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        QTemporaryDir local;
        QTemporaryDir state;
        const auto start_child = [&](QProcess& child) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("LARKSPAN_SYNC_CHILD", "1");
            env.insert("CHILD_LOCAL", local.path());
            env.insert("CHILD_SERVER", srv.address());
            env.insert("CHILD_DB", state.filePath("mirror.db"));
            child.setProcessEnvironment(env);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(QCoreApplication::applicationFilePath(), QStringList());
            QVERIFY(child.waitForStarted(5000));
            QElapsedTimer t;
            t.start();
            while (!child.readAll().contains("Observer started successfully") &&
                   t.elapsed() < 10000)
                child.waitForReadyRead(100);
        };
        QProcess first;
        start_child(first);
        for (int i = 0; i < 300; ++i)
            write_file(local.filePath(QStringLiteral("f%1.bin").arg(i)), QByteArray(3000 + i, 'a'));
        // Killed once some of the burst is on the server.
        QElapsedTimer t;
        t.start();
        while (!srv.exists("mirror/f20.bin") && t.elapsed() < 20000)
            QTest::qWait(20);
        ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
        QVERIFY(first.waitForFinished(5000));
        const int sent_before_kill = QDir(srv.root() + "/mirror").entryList(QDir::Files).size();
        QVERIFY2(sent_before_kill < 300, "the burst ended before the kill");
        // Changed while the program is not running.
        QDir(local.path()).mkpath("new");
        write_file(local.filePath("new/late.bin"), "written while closed");
        write_file(local.filePath("f0.bin"), "rewritten while closed, longer than before....");
        QProcess second;
        start_child(second);
        t.restart();
        bool equal = false;
        while (!equal && t.elapsed() < 60000) {
            QTest::qWait(200);
            equal = true;
            QDirIterator it(local.path(), QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext() && equal) {
                const QString path = it.next();
                const QString rel = QDir(local.path()).relativeFilePath(path);
                QFile f(path);
                f.open(QIODevice::ReadOnly);
                equal = srv.file("mirror/" + rel) == f.readAll();
            }
        }
        second.kill();
        second.waitForFinished(5000);
        QVERIFY2(equal, "the remote folder did not become equal to the local one");
    }
};

// Started by killed_in_a_burst_then_started_again: one monitor that logs to stdout until it is
// killed.
int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet("LARKSPAN_SYNC_CHILD")) {
        QCoreApplication app(argc, argv);
        SyncTimings timings = fast_timings();
        timings.database = qEnvironmentVariable("CHILD_DB");
        timings.catch_up_at_start = true;
        const QString address = qEnvironmentVariable("CHILD_SERVER");
        auto connection = std::make_shared<larkspan::ftp::Client>();
        connection->connect(address, 5s);
        connection->login("anna", "secret");
        LarkspanObserverThread monitor(
            qEnvironmentVariable("CHILD_LOCAL"), "mirror", connection, address,
            [](const QString& line) {
                std::fprintf(stdout, "%s\n", qPrintable(line));
                std::fflush(stdout);
            },
            true, QStringLiteral("anna"), QStringLiteral("secret"), timings);
        monitor.start();
        return app.exec();
    }
    QApplication app(argc, argv);
    TestSyncPending test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_sync_pending.moc"
