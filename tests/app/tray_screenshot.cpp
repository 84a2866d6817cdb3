// Not a test: saves pictures of the tray menu, its Quick Connect submenu, a balloon and the
// whole screen with the tray host, for a person to look at.
//   xvfb-run -a -s "-screen 0 1024x768x24" tray_screenshot OUTPUT_FOLDER
// Needs a tray host (stalonetray or wmdocker) on the PATH; it is started here.

#include "app/main_window.h"
#include "session/ftp_tab.h"
#include "storage/paths.h"
#include "storage/settings_db.h"

#include "support/scripted_dialogs.h"
#include "support/test_env.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QProcess>
#include <QScreen>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTest>

#include <cstdio>

namespace {

// Polls about every 20 ms and keeps the event loop running between checks through qWait, so menus
// and tray messages are still processed. The condition is checked once more at the end, so one
// that turns true right at the deadline still counts. A timeout only returns false; the callers
// here carry on regardless.
bool wait_until(const std::function<bool()>& done, int timeout_ms = 10000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeout_ms)
        QTest::qWait(20);
    return done();
}

// Finds a window by its exact class name as a string, which also reaches Qt classes that have no
// public header. Hidden windows are skipped, and a null result is fine for save().
QWidget* top_level(const char* class_name) {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (QByteArray(widget->metaObject()->className()) == class_name && widget->isVisible())
            return widget;
    }
    return nullptr;
}

// A null widget is reported as FAILED instead of being dereferenced, so a missing balloon costs
// one picture and not the run.
bool save(QWidget* widget, const QString& path) {
    const bool ok = widget && widget->grab().save(path);
    std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
    return ok;
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(out);

    larkspan_test::IsolatedEnvironment env;
    larkspan_test::ScopedDialogs dialogs;
    larkspan::storage::bootstrap_settings_database(larkspan::storage::master_db_file(), {});
    // The quick connects are stored before the window is constructed, so that the menu built at
    // start-up can list them.
    larkspan::storage::add_quick_connect("files.example.org", "anna", "pw", "/home/anna/site",
                                         "/www");
    larkspan::storage::add_quick_connect("backup.example.net:2121", "bob", "pw", "/home/bob/photos",
                                         "/photos");
    larkspan::storage::add_quick_connect("ftp.example.com", "carl", "pw", "/srv/docs", "/docs");

    QProcess tray;
    QString host = QStandardPaths::findExecutable("stalonetray");
    // These arguments belong to stalonetray and are cleared when wmdocker is used instead.
    QStringList arguments{"--geometry", "4x1+0+0", "--icon-size", "32"};
    if (host.isEmpty()) {
        host = QStandardPaths::findExecutable("wmdocker");
        arguments.clear();
    }
    // Without a host the run goes on, and the line printed below then shows an empty host name.
    if (!host.isEmpty()) {
        tray.start(host, arguments);
        wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); });
    }
    std::printf("tray host: %s, tray available: %d\n", qPrintable(host),
                int(QSystemTrayIcon::isSystemTrayAvailable()));

    LarkspanFTPApp app;
    app.move(120, 80);
    app.show();
    QTest::qWait(300);
    // The menu as built at start-up.
    app.tray_menu->popup(QPoint(150, 200));
    wait_until([&] { return app.tray_menu->isVisible(); });
    QTest::qWait(200);
    save(app.tray_menu, out + "/tray_menu_start.png");
    app.tray_menu->hide();
    // One quick connect is open from the tray: its entry is a submenu.
    app.active_connections[2] = nullptr;
    // The connection was put into the map by hand, so the tray has to be refreshed before the menu
    // is opened again.
    app.update_tray_icon();
    QTest::qWait(500);

    app.tray_menu->popup(QPoint(150, 200));
    wait_until([&] { return app.tray_menu->isVisible(); });
    QTest::qWait(200);
    save(app.tray_menu, out + "/tray_menu.png");
    // Stays null when no entry has this text; the submenu steps below are then skipped.
    QMenu* quick = nullptr;
    for (QAction* action : app.tray_menu->actions()) {
        if (action->text() == "Quick Connect")
            quick = action->menu();
    }
    if (quick) {
        app.tray_menu->setActiveAction(quick->menuAction());
        // Submenus are opened by hand, each to the right of its parent: with a tray menu 180 wide
        // this one starts at x = 330, and with this one 200 wide the next starts at x = 530.
        quick->popup(QPoint(150 + app.tray_menu->width(), 220));
        QTest::qWait(300);
        for (QAction* action : quick->actions()) {
            if (action->menu()) {
                quick->setActiveAction(action);
                action->menu()->popup(QPoint(150 + app.tray_menu->width() + quick->width(), 250));
            }
        }
        QTest::qWait(300);
        save(quick, out + "/tray_quick_connect.png");
    }
    QTest::qWait(200);
    // Grabbing window 0 takes the whole screen, including the nested submenu that the widget grab
    // above leaves out, so the menus are hidden only afterwards.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const bool ok = screen->grabWindow(0).save(out + "/tray_menu_screen.png");
        std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(out + "/tray_menu_screen.png"));
    }
    app.tray_menu->hide();
    if (quick)
        quick->hide();

    app.show_notification("Notification",
                          "2026-12-15 10:42:07 - Upload confirmed: /home/anna/site/index.html to "
                          "/www/index.html");
    QTest::qWait(800);
    save(top_level("QBalloonTip"), out + "/tray_balloon.png");
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const bool ok = screen->grabWindow(0).save(out + "/tray_balloon_screen.png");
        std::printf("%s %s\n", ok ? "saved" : "FAILED",
                    qPrintable(out + "/tray_balloon_screen.png"));
    }

    // A name that looks like markup is shown as written.
    QTest::qWait(5200);
    app.show_notification("Connection Error",
                          "2026-12-15 10:42:09 - Upload confirmed: /home/anna/site/<b>bold</b> "
                          "<i>x</i>.html to /www/<b>bold</b> <i>x</i>.html");
    QTest::qWait(800);
    // top_level() returns the first visible match, so the long wait before this message gives the
    // earlier balloon time to go.
    save(top_level("QBalloonTip"), out + "/tray_balloon_markup.png");

    if (tray.state() != QProcess::NotRunning) {
        tray.terminate();
        tray.waitForFinished(3000);
    }
    // The exit code is 0 even when a picture could not be saved; only the printed FAILED lines
    // tell.
    return 0;
}
