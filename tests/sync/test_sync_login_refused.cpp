// A mirror whose server refuses its login after a reconnect (the password was changed on the
// server): the refused password is sent once and not again, neither by the next attempts of
// the reconnect nor by the reconnect schedule nor by the connection checks (a server that
// locks accounts, or bans addresses, counts every try); the tab and the tray say why the mirror
// stopped; the user's "Try Now" or "Synchronize Now" sends the login once more, and once the
// server takes it the file that waited arrives.

#include "app/main_window.h"
#include "session/ftp_tab.h"
#include "storage/settings_db.h"
#include "sync/monitor_status.h"

#include "flaky_proxy.h"
#include "session/session_fixture.h"
#include "sync_fixture.h"

#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QtTest>

using namespace larkspan_test;
using namespace std::chrono_literals;

namespace {

const QString kUser = QStringLiteral("anna");
const QString kPassword = QStringLiteral("secret");
const QString kStopped = QStringLiteral("Reconnection stopped: the server refused the login: 530 ");
const QString kRefusedState = QStringLiteral("mirror: stopped: the server refused the login (530 ");
const QString kRefusedEnd = QStringLiteral(
    "; Try Now sends the same password again, or connect again with the corrected login, 1 "
    "pending");

int count_starting(const QStringList& lines, const QString& prefix) {
    int n = 0;
    for (const QString& line : lines)
        n += line.startsWith(prefix) ? 1 : 0;
    return n;
}

// The scripted server behind a relay that the mirror connects to: the server can be started
// again (with the user's password changed) behind the same address.
struct RelayedServer {
    TestFtpServer srv;
    std::unique_ptr<FlakyProxy> proxy;

    bool start() {
        if (!srv.start())
            return false;
        QDir(srv.root()).mkpath("mirror");
        proxy = std::make_unique<FlakyProxy>(srv.port());
        return proxy->up();
    }
    // The server is started again with `password` for the user; its command log starts empty.
    bool restart_with_password(const QString& password) {
        srv.stop();
        srv.set_users({{kUser, password}});
        srv.clear_commands();
        if (!srv.start())
            return false;
        proxy->retarget(srv.port());
        return true;
    }
    // Logins that reached the server since it was started last.
    int users() const { return count_starting(srv.commands(), "USER "); }
    int passwords() const { return count_starting(srv.commands(), "PASS "); }
    QString log() const { return srv.commands().join('\n'); }
};

}  // namespace

class TestSyncLoginRefused : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // How the user asks the mirror to try again once the login is right.
    void a_refused_login_is_sent_once_until_the_user_asks_data() {
        QTest::addColumn<bool>("synchronize");
        QTest::newRow("Try Now") << false;
        QTest::newRow("Synchronize Now") << true;
    }
    void a_refused_login_is_sent_once_until_the_user_asks() {
        QFETCH(bool, synchronize);
        SessionFixture f;
        RelayedServer server;
        QVERIFY2(server.start(), qPrintable(server.srv.error()));
        QTemporaryDir local;
        const QString address = server.proxy->address();
        larkspan::storage::allow_plain_login(
            "127.0.0.1", static_cast<quint16>(address.section(':', -1).toUInt()));
        larkspan::storage::add_credential(address, kUser, kPassword);
        larkspan::storage::add_quick_connect(address, kUser, kPassword, local.path(), "mirror");
        auto app = std::make_unique<LarkspanFTPApp>();
        auto* tab = qobject_cast<LarkspanFTPTab*>(app->tabs->widget(0));
        tab->connect_backoff_seconds = 0.01;
        tab->connect_timeout = 3000ms;
        tab->sync_timings = fast_timings();
        tab->sync_timings.reconnect_backoff = {200ms, 400ms};
        tab->sync_timings.connection_check_interval = 300ms;  // checks come often meanwhile
        TabMessages messages(tab);
        const auto logged = [&messages](const QString& prefix) {
            int n = 0;
            for (const QString& m : messages.all())
                n += m.section('|', 1).startsWith(prefix) ? 1 : 0;
            return n;
        };
        tab->load_quick_connects();
        tab->quick_connect();
        auto* try_now = tab->findChild<QPushButton*>("try_now");
        QVERIFY(try_now);
        QTRY_VERIFY_WITH_TIMEOUT(tab->monitor_status->text() == "mirror: watching", 15000);

        // The password is changed on the server; a file saved then waits for the server.
        QVERIFY2(server.restart_with_password("changed"), qPrintable(server.srv.error()));
        const QByteArray content("saved after the password was changed\n\x01\xff");
        write_file(local.filePath("a.txt"), content);
        QTRY_VERIFY_WITH_TIMEOUT(logged("Reconnection attempt 1 failed: 530 ") == 1, 15000);
        // Longer than the whole row of waits and several connection checks: the refused
        // login reached the server once.
        QTest::qWait(2000);
        QVERIFY2(server.users() == 1 && server.passwords() == 1, qPrintable(server.log()));
        QVERIFY2(tab->monitor_status->text().startsWith(kRefusedState) &&
                     tab->monitor_status->text().endsWith(kRefusedEnd),
                 qPrintable(tab->monitor_status->text()));
        QCOMPARE(logged(kStopped), 1);
        QCOMPARE(logged("Reconnection attempt "), 1);
        QVERIFY(app->tray_icon);
        QVERIFY2(app->tray_icon->toolTip().contains("\n" + kRefusedState),
                 qPrintable(app->tray_icon->toolTip()));
        QVERIFY(!try_now->isHidden());
        QVERIFY(!server.srv.commands().contains("STOR mirror/a.txt"));

        // Asked before the login is mended: one more login, refused, and nothing after it.
        QTest::mouseClick(synchronize ? tab->synchronize_button : try_now, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(logged(kStopped) == 2, 15000);
        QTest::qWait(1500);
        QVERIFY2(server.users() == 2 && server.passwords() == 2, qPrintable(server.log()));
        QTRY_VERIFY_WITH_TIMEOUT(tab->monitor_status->text().startsWith(kRefusedState), 5000);

        // The server takes the old password again: asked once more, the mirror logs in, the
        // file that waited arrives as it is, and the tray no longer lists the mirror.
        QVERIFY2(server.restart_with_password(kPassword), qPrintable(server.srv.error()));
        QTest::mouseClick(synchronize ? tab->synchronize_button : try_now, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(
            QFile(server.srv.root() + "/mirror/a.txt").size() == content.size(), 20000);
        QFile sent(server.srv.root() + "/mirror/a.txt");
        QVERIFY(sent.open(QIODevice::ReadOnly));
        QCOMPARE(sent.readAll(), content);
        QTRY_VERIFY_WITH_TIMEOUT(tab->monitor_status->text() == "mirror: watching", 15000);
        QTRY_COMPARE_WITH_TIMEOUT(app->tray_icon->toolTip(), QStringLiteral("Korvane:Larkspan"),
                                  5000);
        QVERIFY(try_now->isHidden());
        app.reset();
    }
};

QTEST_MAIN(TestSyncLoginRefused)
#include "test_sync_login_refused.moc"
