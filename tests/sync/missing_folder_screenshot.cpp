// Shows the main window with a quick connect whose watched folder went away (moved aside), and
// the tray's tool tip at that moment, to look at: missing_folder_screenshot <folder> [dark].
// Run it under a virtual display (xvfb-run); QT_SCALE_FACTOR scales it.

#include "app/main_window.h"
#include "platform/ui/keyboard.h"
#include "session/ftp_tab.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "sync/monitor_status.h"

#include "fixtures/test_ftp_server.h"
#include "support/dark_palette.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QToolTip>

#include <functional>
#include <iostream>

using namespace larkspan::storage;
using namespace std::chrono_literals;

namespace {

// Polls `done` with the event loop running between checks, so it can wait on widgets and on slots
// that need this thread. The last call to `done` comes after the loop, so a condition met during
// the final 20 ms wait still counts.
bool wait_until(const std::function<bool()>& done, int timeout_ms) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeout_ms)
        QTest::qWait(20);
    return done();
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: missing_folder_screenshot <folder> [dark]\n";
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    // Set before the window is built, so its widgets start out with the dark colours.
    if (dark)
        QApplication::setPalette(larkspan_test::dark_palette());
    // Declared ahead of the server and the window, so it is destroyed after both: the watched
    // folder lies under its root.
    larkspan_test::IsolatedEnvironment env;
    bootstrap_settings_database(master_db_file(), {});
    larkspan_test::TestFtpServer server;
    if (!server.start()) {
        std::cerr << qPrintable(server.error()) << "\n";
        return 1;
    }
    QDir(server.root()).mkpath("site");
    const QString local = env.root() + "/Projects/site";
    QDir().mkpath(local);
    // These entries need the server's port, so they come after start(), and before
    // load_quick_connects() reads them. The login permission goes by host and port, the other two
    // by the address.
    allow_plain_login(server.host(), server.port());
    add_credential(server.address(), "anna", "secret");
    add_quick_connect(server.address(), "anna", "secret", local, "site");

    LarkspanFTPApp window;
    window.resize(1000, 760);
    window.show();
    auto* tab = qobject_cast<LarkspanFTPTab*>(window.tabs->widget(0));
    // Shortened before quick_connect() so that the connection starts with it.
    tab->sync_timings.folder_check_interval = 500ms;
    tab->load_quick_connects();
    tab->quick_connect();
    wait_until(
        [&] { return larkspan::ui::plain_text(tab->quick_connect_now_button) == "Disconnect Now"; },
        10000);
    QTest::qWait(500);
    QFile f(local + "/index.html");
    f.open(QIODevice::WriteOnly);
    f.write("<h1>live</h1>\n");
    f.close();
    // The upload is confirmed before the folder moves, so the log shows a working mirror first.
    wait_until([&] { return tab->log_area->plain_text().contains("Upload confirmed"); }, 30000);

    // The folder is moved aside.
    QDir().rename(local, local + ".old");
    wait_until([&] { return tab->monitor_status->text().contains("missing"); }, 20000);
    // Its log line comes after the rules' merge delay.
    wait_until(
        [&] { return tab->log_area->plain_text().contains("The watched folder is missing"); },
        20000);
    QTest::qWait(300);
    // Keeps both variants apart in one folder: folder_missing.png and folder_missing_dark.png.
    const QString suffix = dark ? QStringLiteral("_dark") : QString();
    const QString file = QDir(out).filePath("folder_missing" + suffix + ".png");
    // save() also fails when the output folder does not exist, as nothing here creates it.
    if (!window.grab().save(file))
        return 1;
    std::cout << qPrintable(file) << "\n";

    // The tray's tool tip, shown as a tool tip over the window.
    const QString tip = window.tray_icon ? window.tray_icon->toolTip() : QString();
    std::cout << "tray tool tip: " << qPrintable(tip) << "\n";
    QToolTip::showText(window.mapToGlobal(QPoint(200, 200)), tip, &window);
    QWidget* label = nullptr;
    wait_until(
        [&] {
            // QToolTip does not hand out its widget, so it is looked up by Qt's internal class
            // name among the top-level windows.
            for (QWidget* w : QApplication::topLevelWidgets()) {
                if (w->inherits("QTipLabel") && w->isVisible())
                    label = w;
            }
            return label != nullptr;
        },
        3000);
    // Without a tray icon the tip is empty and no label appears: the wait runs its 3 seconds, this
    // picture is left out and the exit code is still 0.
    if (label) {
        const QString tip_file = QDir(out).filePath("folder_missing_tooltip" + suffix + ".png");
        label->grab().save(tip_file);
        std::cout << qPrintable(tip_file) << "\n";
    }
    return 0;
}
