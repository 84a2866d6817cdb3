// Not a test: saves pictures of the main window after a failed login, a tab while it connects,
// the question asked when the window closes while folders are mirrored, the tray menu with two
// quick connects, and the notification manager in a dark palette, for a person to look at.
//   xvfb-run -a -s "-screen 0 1280x800x24" ui_screenshots OUTPUT_FOLDER
// A tray host (stalonetray or wmdocker) on the PATH is started here when there is one.
//
// With --windows, it saves instead a picture of every window of the program as it opens on the
// screen it runs on (the main window with a connected tab as large as the screen allows, every
// manager window and dialog, the upload window), and of the focus ring on a button, a field and a
// picker, in the default or a dark palette:
//   QT_SCALE_FACTOR=1.5 xvfb-run -a -s "-screen 0 1280x800x24"
//       ui_screenshots OUTPUT_FOLDER --windows NAME_PREFIX [dark]

#include "app/main_window.h"
#include "filters/notification_filter.h"
#include "platform/ui/focus_style.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/window_fit.h"
#include "session/ftp_tab.h"
#include "storage/paths.h"
#include "storage/settings_db.h"

#include "fixtures/test_ftp_server.h"
#include "program_windows.h"
#include "support/dark_palette.h"
#include "support/scripted_dialogs.h"
#include "support/test_env.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPalette>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QSettings>
#include <QStandardPaths>
#include <QStyleFactory>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>
#include <QVBoxLayout>

#include <cstdio>

namespace {

bool wait_until(const std::function<bool()>& done, int timeout_ms = 15000) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeout_ms)
        QTest::qWait(20);
    return done();
}

bool save(QWidget* widget, const QString& path) {
    const bool ok = widget && widget->grab().save(path);
    std::printf("%s %s\n", ok ? "saved" : "FAILED", qPrintable(path));
    return ok;
}

QString file_name(const QString& window) {
    QString name = window.toLower();
    for (QChar& c : name) {
        if (!c.isLetterOrNumber())
            c = QLatin1Char('_');
    }
    return name;
}

// Every window as it opens on this screen, and the focus ring.
int save_every_window(const QString& out, const QString& prefix, bool dark) {
    QApplication::setStyle(
        new larkspan::ui::FocusRingStyle(QStyleFactory::create(QStringLiteral("Fusion"))));
    if (dark)
        QApplication::setPalette(larkspan_test::dark_palette());
    const QString base = out + QLatin1Char('/') + prefix + QLatin1Char('_');
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    std::printf("screen %dx%d, scale %g\n", free.width(), free.height(),
                QGuiApplication::primaryScreen()->devicePixelRatio());
    bool ok = true;
    for (const QString& name : larkspan_test::program_window_names()) {
        if (name == QLatin1String("main window"))
            continue;  // the connected one is shown
        larkspan_test::IsolatedEnvironment env;
        larkspan_test::ScopedDialogs dialogs;
        larkspan_test::TestFtpServer server;
        if (!server.start()) {
            std::printf("FAILED to start the test server: %s\n", qPrintable(server.error()));
            return 1;
        }
        larkspan_test::add_sample_records(server);
        larkspan_test::OpenedWindow opened = larkspan_test::open_program_window(name, server);
        if (!opened.window) {
            std::printf("FAILED to open %s\n", qPrintable(name));
            ok = false;
            continue;
        }
        QWidget* window = opened.window;
        if (window == opened.app.get()) {
            // Maximised, as a user on this screen keeps it (no window manager here).
            window->setGeometry(free.adjusted(0, 0, 0, -30));
            auto* tab = qobject_cast<LarkspanFTPTab*>(opened.app->tabs->currentWidget());
            window->activateWindow();
            QTest::qWait(300);
            ok &= save(window, base + QStringLiteral("main_window_connected.png"));
            // The end of the tab's page, scrolled to: the log and its buttons.
            if (auto* page = tab->findChild<QScrollArea*>(QStringLiteral("tab_scroll_area"))) {
                page->ensureWidgetVisible(tab->folder_manager_button);
                QTest::qWait(200);
                ok &= save(window, base + QStringLiteral("main_window_connected_scrolled.png"));
                page->ensureWidgetVisible(tab->toggle_connection_credentials_checkbox);
            }
            // The focus ring on a button, a field and a picker, from the keyboard.
            for (QWidget* focused : {static_cast<QWidget*>(tab->connect_button),
                                     static_cast<QWidget*>(tab->host_input),
                                     static_cast<QWidget*>(tab->saved_credentials_dropdown)}) {
                focused->setFocus(Qt::TabFocusReason);
                QTest::qWait(200);
                QWidget* box = focused->parentWidget();
                ok &= save(box, base + QStringLiteral("focus_") +
                                    file_name(focused->metaObject()->className()) +
                                    QStringLiteral(".png"));
            }
            continue;
        }
        window->activateWindow();
        QTest::qWait(300);
        ok &= save(window, base + file_name(name) + QStringLiteral(".png"));
    }
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    const QString out = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral(".");
    QDir().mkpath(out);
    if (argc > 3 && QString::fromLocal8Bit(argv[2]) == QLatin1String("--windows")) {
        return save_every_window(out, QString::fromLocal8Bit(argv[3]),
                                 argc > 4 && QString::fromLocal8Bit(argv[4]) == "dark");
    }

    larkspan_test::IsolatedEnvironment env;
    larkspan_test::ScopedDialogs dialogs;
    larkspan::storage::bootstrap_settings_database(larkspan::storage::master_db_file(), {});
    {
        // Every line straight to the pane, as a user who switched merging off sees it.
        QSettings settings(QStringLiteral("notification_filters.ini"), QSettings::IniFormat);
        settings.setValue(QStringLiteral("merge_messages_enabled"), false);
        settings.setValue(QStringLiteral("merge_delay"), 10);
    }

    QProcess tray;
    QString host = QStandardPaths::findExecutable(QStringLiteral("stalonetray"));
    QStringList arguments{"--geometry", "4x1+0+0", "--icon-size", "32"};
    if (host.isEmpty()) {
        host = QStandardPaths::findExecutable(QStringLiteral("wmdocker"));
        arguments.clear();
    }
    if (!host.isEmpty()) {
        tray.start(host, arguments);
        wait_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }, 5000);
    }
    std::printf("tray host: %s, tray available: %d\n", qPrintable(host),
                int(QSystemTrayIcon::isSystemTrayAvailable()));

    larkspan_test::TestFtpServer server;
    if (!server.start()) {
        std::printf("FAILED to start the test server: %s\n", qPrintable(server.error()));
        return 1;
    }
    larkspan::storage::add_credential(server.address(), QStringLiteral("anna"),
                                      QStringLiteral("wrong password"));
    larkspan::storage::add_quick_connect(QStringLiteral("files.example.org"),
                                         QStringLiteral("anna"), QStringLiteral("pw"),
                                         QStringLiteral("/home/anna/site"), QStringLiteral("/www"));
    larkspan::storage::add_quick_connect(
        QStringLiteral("files.example.org"), QStringLiteral("anna"), QStringLiteral("pw"),
        QStringLiteral("/home/anna/photos"), QStringLiteral("/photos"));

    LarkspanFTPApp app;
    app.move(20, 20);
    app.resize(1000, 720);
    app.show();
    auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
    tab->load_credentials();
    tab->load_quick_connects();
    tab->connect_backoff_seconds = 0.3;

    // A failed login: three attempts, then the final line, each in the pane at once.
    QTest::mouseClick(tab->connect_button, Qt::LeftButton);
    wait_until([&] { return larkspan::ui::plain_text(tab->connect_button).contains("attempt 2"); });
    QTest::qWait(100);
    save(&app, out + "/tab_connecting.png");
    wait_until(
        [&] { return larkspan::ui::plain_text(tab->connect_button) == QLatin1String("Connect"); });
    QTest::qWait(200);
    save(&app, out + "/failed_login.png");

    // The question when the window closes while a folder is mirrored: shown as the program
    // shows it (the texts the window would ask with).
    {
        const bool with_tray = QSystemTrayIcon::isSystemTrayAvailable();
        QMessageBox box(
            QMessageBox::Question, LarkspanFTPApp::close_question_title(),
            QStringLiteral("1 folder is being mirrored to its server.") +
                (with_tray ? QStringLiteral("\n\nKeep running in the tray to go on mirroring "
                                            "(\"Open\" in the tray brings the window back), or "
                                            "quit and stop mirroring?")
                           : QStringLiteral("\n\nQuitting stops mirroring.")),
            QMessageBox::NoButton, &app);
        for (const QString& text : LarkspanFTPApp::close_question_buttons(with_tray))
            box.addButton(text, text == QLatin1String("Cancel") ? QMessageBox::RejectRole
                                                                : QMessageBox::AcceptRole);
        box.show();
        QTest::qWait(300);
        save(&box, out + "/close_question.png");
        box.hide();
    }

    // The tray menu with its two quick connects to one server.
    app.tray_menu->popup(QPoint(150, 200));
    wait_until([&] { return app.tray_menu->isVisible(); });
    QMenu* quick = nullptr;
    for (QAction* action : app.tray_menu->actions()) {
        if (action->text() == QLatin1String("Quick Connect"))
            quick = action->menu();
    }
    QTest::qWait(200);
    save(app.tray_menu, out + "/tray_menu.png");
    if (quick) {
        app.tray_menu->setActiveAction(quick->menuAction());
        quick->popup(QPoint(150 + app.tray_menu->width(), 220));
        QTest::qWait(300);
        save(quick, out + "/tray_quick_connects.png");
        quick->hide();
    }
    app.tray_menu->hide();

    // The notification manager in a dark palette.
    QApplication::setPalette(larkspan_test::dark_palette());
    app.show_notification_manager();
    QTest::qWait(400);
    save(app.notification_manager, out + "/notification_manager_dark.png");

    if (tray.state() != QProcess::NotRunning) {
        tray.terminate();
        tray.waitForFinished(3000);
    }
    return 0;
}
