// Files that could not be sent stay pending, on disk too: they go as soon as the server is
// back, and a monitor started again (after a clean end or a killed program) sends them.

#include "sync/observer_thread.h"
#include "sync/sync_worker.h"

#include "flaky_proxy.h"
#include "sync_fixture.h"

#include <QProcess>
#include <QtTest>

#include <csignal>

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
};

QTEST_MAIN(TestSyncPending)
#include "test_sync_pending.moc"
