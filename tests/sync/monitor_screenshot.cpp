// Shows the main window with a quick connect monitoring a folder, saves a file there and a
// picture of the window once its upload is confirmed, to look at the session log:
// monitor_screenshot <folder>. Run it under a virtual display (xvfb-run).

#include "app/main_window.h"
#include "platform/ui/keyboard.h"
#include "session/ftp_tab.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "sync/mirror_settings_dialog.h"
#include "sync/monitor_status.h"

#include "fixtures/test_ftp_server.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>

#include <iostream>

using namespace larkspan::storage;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: monitor_screenshot <folder>\n";
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    larkspan_test::IsolatedEnvironment env;
    bootstrap_settings_database(master_db_file(), {});
    larkspan_test::TestFtpServer server;
    if (!server.start()) {
        std::cerr << qPrintable(server.error()) << "\n";
        return 1;
    }
    QDir(server.root()).mkpath("site");
    const QString local = env.root() + "/Documents";
    QDir().mkpath(local);
    // Its user allowed logins in the clear to this plain server for good.
    allow_plain_login(server.host(), server.port());
    add_credential(server.address(), "anna", "secret");
    add_quick_connect(server.address(), "anna", "secret", local, "site");

    LarkspanFTPApp window;
    window.resize(1000, 760);
    window.show();
    auto* tab = qobject_cast<LarkspanFTPTab*>(window.tabs->widget(0));
    tab->load_quick_connects();
    tab->quick_connect();
    QElapsedTimer timer;
    timer.start();
    while (larkspan::ui::plain_text(tab->quick_connect_now_button) != "Disconnect Now" &&
           timer.elapsed() < 10000)
        QTest::qWait(20);
    QTest::qWait(500);
    QFile f(local + "/report.txt");
    f.open(QIODevice::WriteOnly);
    f.write("quarterly report\n");
    f.close();
    while (!tab->log_area->plain_text().contains("Upload confirmed") && timer.elapsed() < 30000)
        QTest::qWait(50);
    QTest::qWait(300);
    const auto save = [&](QWidget& widget, const char* name) {
        const QString file = QDir(out).filePath(QString::fromLatin1(name));
        if (!widget.grab().save(file))
            return false;
        std::cout << qPrintable(file) << "\n";
        return true;
    };
    if (!save(window, "monitoring.png"))
        return 1;

    // A burst of files being sent.
    const auto status = [&] { return tab->monitor_status->text(); };
    for (int i = 0; i < 400; ++i) {
        QFile burst(local + QStringLiteral("/burst-%1.txt").arg(i, 3, 10, QLatin1Char('0')));
        burst.open(QIODevice::WriteOnly);
        burst.write(QByteArray(20000, 'x'));
        burst.close();
    }
    timer.restart();
    while (!status().contains("sending") && timer.elapsed() < 20000)
        QTest::qWait(5);
    if (!save(window, "burst.png"))
        return 1;
    timer.restart();
    while (!status().contains("watching") && timer.elapsed() < 120000)
        QTest::qWait(100);

    // The server goes away while a file is saved.
    server.stop();
    QFile late(local + "/late.txt");
    late.open(QIODevice::WriteOnly);
    late.write("saved while the server is down\n");
    late.close();
    timer.restart();
    while (!status().contains("pending") && timer.elapsed() < 60000)
        QTest::qWait(100);
    QTest::qWait(300);
    if (!save(window, "server_down.png"))
        return 1;

    larkspan::sync::MirrorSettingsDialog dialog(&window);
    dialog.show();
    QTest::qWait(300);
    if (!save(dialog, "mirror_settings.png"))
        return 1;
    return 0;
}
