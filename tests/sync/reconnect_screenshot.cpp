// Shows the main window with a quick connect whose server went away while a file was saved, and
// saves a picture of it once the tab shows when the next try comes and offers "Try Now":
// reconnect_screenshot <file.png> [--dark]. Run it under a virtual display (xvfb-run); set
// QT_SCALE_FACTOR for a larger scale.

#include "app/main_window.h"
#include "session/ftp_tab.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "sync/monitor_status.h"

#include "fixtures/test_ftp_server.h"
#include "flaky_proxy.h"
#include "support/dark_palette.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPalette>
#include <QPushButton>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTest>

#include <iostream>

using namespace larkspan::storage;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: reconnect_screenshot <file.png> [--dark]\n";
        return 2;
    }
    const QString out = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    if (argc > 2 && QByteArray(argv[2]) == "--dark") {
        app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        app.setPalette(larkspan_test::dark_palette());
    }
    larkspan_test::IsolatedEnvironment env;
    bootstrap_settings_database(master_db_file(), {});
    larkspan_test::TestFtpServer server;
    if (!server.start()) {
        std::cerr << qPrintable(server.error()) << "\n";
        return 1;
    }
    QDir(server.root()).mkpath("site");
    larkspan_test::FlakyProxy proxy(server.port());
    if (!proxy.up())
        return 1;
    const quint16 port = static_cast<quint16>(proxy.address().section(':', -1).toUInt());
    const QString local = env.root() + "/Documents";
    QDir().mkpath(local);
    // Its user allowed logins in the clear to this plain server for good.
    allow_plain_login("127.0.0.1", port);
    add_credential(proxy.address(), "anna", "secret");
    add_quick_connect(proxy.address(), "anna", "secret", local, "site");

    LarkspanFTPApp window;
    window.resize(1000, 760);
    window.show();
    auto* tab = qobject_cast<LarkspanFTPTab*>(window.tabs->widget(0));
    tab->sync_timings.reconnect_wait = 200ms;  // the first tries go by sooner
    tab->load_quick_connects();
    tab->quick_connect();
    QElapsedTimer timer;
    timer.start();
    const auto status = [&] { return tab->monitor_status->text(); };
    while (!status().contains("watching") && timer.elapsed() < 15000)
        QTest::qWait(20);

    // The server goes away while a file is saved.
    proxy.refuse();
    QFile f(local + "/report.txt");
    f.open(QIODevice::WriteOnly);
    f.write("quarterly report\n");
    f.close();
    timer.restart();
    while (!status().contains("next try at") && timer.elapsed() < 30000)
        QTest::qWait(20);
    QTest::qWait(300);
    if (!window.grab().save(out))
        return 1;
    std::cout << qPrintable(out) << "\n" << qPrintable(status()) << "\n";
    return status().contains("next try at") ? 0 : 1;
}
