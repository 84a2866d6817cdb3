// Fills the log of a session tab in the background, then brings the tab to the front and saves
// a picture of the window once its pane has taken the lines in: log_pane_screenshot <folder>.
// Run it under a virtual display (xvfb-run).

#include "app/main_window.h"
#include "session/ftp_tab.h"
#include "storage/paths.h"
#include "storage/settings_db.h"

#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QTabWidget>
#include <QTest>

#include <iostream>

using namespace larkspan::storage;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: log_pane_screenshot <folder>\n";
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    larkspan_test::IsolatedEnvironment env;
    bootstrap_settings_database(master_db_file(), {});

    LarkspanFTPApp window;
    window.resize(1100, 760);
    window.show();
    window.add_new_tab();
    auto* background = qobject_cast<LarkspanFTPTab*>(window.tabs->widget(1));
    window.tabs->setCurrentIndex(0);
    QTest::qWait(100);
    // Lines from a worker thread, as a monitor logs them, while the tab is in the background.
    for (int i = 0; i < 40; ++i) {
        Q_EMIT background->log_signal(
            QStringLiteral("Upload confirmed: /home/user/site/docs/page%1.html to docs/page%1.html")
                .arg(i));
    }
    QTest::qWait(200);
    const bool waited = background->log_area->document()->isEmpty();
    window.tabs->setCurrentIndex(1);
    QElapsedTimer clock;
    clock.start();
    while (background->log_area->document()->blockCount() < 40 && clock.elapsed() < 5000)
        QTest::qWait(20);
    QTest::qWait(200);
    const bool shown = background->log_area->document()->blockCount() == 40 &&
                       window.grab().save(QDir(out).filePath("log_pane_after_background.png"));
    std::cout << (waited ? "the background pane held no line; "
                         : "the background pane laid out lines; ")
              << (shown ? "saved" : "FAILED") << " picture in " << qPrintable(out) << "\n";
    return waited && shown ? 0 : 1;
}
