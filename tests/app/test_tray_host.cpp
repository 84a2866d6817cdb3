// The tray icon on a real tray host: a system tray (stalonetray, or wmdocker) started by the
// test on the X display the test runs on (CTest runs it under xvfb-run). The program starts
// before the host exists, so it first finds no tray; once the host is up, the icon is
// embedded, a right click opens the menu with its entries and a plain click shows the window.

#include "app/main_window.h"
#include "storage/paths.h"
#include "storage/settings_db.h"

#include "support/scripted_dialogs.h"
#include "support/test_env.h"

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QProcess>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QtTest>

using namespace larkspan_test;

namespace {

// The first tray host found on this machine, with the arguments that run it on the display.
QStringList tray_host() {
    const QString stalonetray = QStandardPaths::findExecutable("stalonetray");
    if (!stalonetray.isEmpty())
        return {stalonetray, "--geometry", "4x1+0+0", "--icon-size", "32"};
    const QString wmdocker = QStandardPaths::findExecutable("wmdocker");
    if (!wmdocker.isEmpty())
        return {wmdocker};
    return {};
}

QWidget* tray_icon_widget() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (QByteArray(widget->metaObject()->className()) == "QSystemTrayIconSys")
            return widget;
    }
    return nullptr;
}

// The texts of the balloons the program shows itself (where the desktop offers no
// notification service, the toolkit draws them as small windows).
QStringList balloon_texts() {
    QStringList texts;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (QByteArray(widget->metaObject()->className()) != "QBalloonTip" || !widget->isVisible())
            continue;
        for (const QLabel* label : widget->findChildren<QLabel*>())
            texts.append(label->text());
    }
    return texts;
}

QString describe(const QMenu* menu) {
    QStringList parts;
    for (QAction* action : menu->actions())
        parts.append(action->menu() ? action->text() + "[" + describe(action->menu()) + "]"
                                    : action->text());
    return parts.join(",");
}

}  // namespace

class TestTrayHost : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void the_icon_is_embedded_once_a_host_appears() {
        if (QGuiApplication::platformName() != "xcb")
            QSKIP("needs an X display (run under xvfb-run with QT_QPA_PLATFORM=xcb)");
        const QStringList host = tray_host();
        if (host.isEmpty())
            QSKIP("no tray host: install stalonetray or wmdocker");
        if (QSystemTrayIcon::isSystemTrayAvailable())
            QSKIP("a tray host is already running on this display");

        IsolatedEnvironment env;
        ScopedDialogs dialogs;
        larkspan::storage::bootstrap_settings_database(larkspan::storage::master_db_file(), {});
        larkspan::storage::add_quick_connect("h1", "bob", "pw", "/l", "/r");
        LarkspanFTPApp app;
        app.show();
        QVERIFY(read_text_file("logs/larkspan.log")
                    .contains("System tray not available: balloons and the tray menu are off"));
        QVERIFY(app.tray_icon->isVisible());

        QProcess tray;
        tray.setProgram(host.first());
        tray.setArguments(host.mid(1));
        tray.start();
        QVERIFY2(tray.waitForStarted(5000), qPrintable(tray.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(tray_icon_widget() && tray_icon_widget()->isVisible(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!app.tray_icon->geometry().isEmpty(), 10000);
        QWidget* icon = tray_icon_widget();

        QTest::mouseClick(icon, Qt::RightButton, {}, icon->rect().center());
        QTRY_VERIFY(app.tray_menu->isVisible());
        QCOMPARE(describe(app.tray_menu),
                 QStringLiteral("Open,Quick Connect[bob@h1 | /l | /r],Managers[Quick Connect "
                                "Manager,Folder Manager,Credential Manager],Upload "
                                "Files...,Synchronize Now,,Toggle "
                                "Notifications,Notification Manager,,Quit"));
        app.tray_menu->hide();

        app.hide();
        QTest::mouseClick(icon, Qt::LeftButton, {}, icon->rect().center());
        QTRY_VERIFY(app.isVisible());

        tray.terminate();
        tray.waitForFinished(5000);
    }

    // On a desktop whose tray shows the program's own balloons, a balloon that sums up
    // messages has a line per message, and a server's control character inside one of them
    // is shown as its code.
    void a_summed_balloon_shows_a_line_per_message() {
        if (QGuiApplication::platformName() != "xcb")
            QSKIP("needs an X display (run under xvfb-run with QT_QPA_PLATFORM=xcb)");
        const QStringList host = tray_host();
        if (host.isEmpty())
            QSKIP("no tray host: install stalonetray or wmdocker");

        IsolatedEnvironment env;
        ScopedDialogs dialogs;
        larkspan::storage::bootstrap_settings_database(larkspan::storage::master_db_file(), {});
        QProcess tray;
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            tray.setProgram(host.first());
            tray.setArguments(host.mid(1));
            tray.start();
            QVERIFY2(tray.waitForStarted(5000), qPrintable(tray.errorString()));
            QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 10000);
        }
        LarkspanFTPApp app;
        app.show();
        QTRY_VERIFY_WITH_TIMEOUT(tray_icon_widget() && tray_icon_widget()->isVisible(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(!app.tray_icon->geometry().isEmpty(), 10000);

        app.show_notification("Notification", "2026-01-01 10:00:00 - Upload confirmed: a to b");
        app.show_notification("Connection Error",
                              "2026-01-01 10:00:01 - Connection lost: 421 bye\x1b[2J");
        const QString expected =
            "2 messages, 1 files uploaded:\na to b\nConnection lost: 421 bye[U+001B][2J";
        QTRY_VERIFY_WITH_TIMEOUT(balloon_texts().contains(expected), 5000);
        QVERIFY(!balloon_texts().join(' ').contains("[U+000A]"));

        if (tray.state() != QProcess::NotRunning) {
            tray.terminate();
            tray.waitForFinished(5000);
        }
    }
};

QTEST_MAIN(TestTrayHost)
#include "test_tray_host.moc"
