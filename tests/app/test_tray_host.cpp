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
};

QTEST_MAIN(TestTrayHost)
#include "test_tray_host.moc"
