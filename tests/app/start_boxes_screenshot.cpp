// Not a test: saves pictures of the boxes Larkspan shows when it cannot start as usual (its
// settings database kept locked by another program; another copy already running), as the
// real message boxes draw them. Run under xvfb-run: start_boxes_screenshot <folder> [dark].

#include "app/instance_lock.h"
#include "app/main_window.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "support/dark_palette.h"
#include "support/db_lock_holder.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QStyleFactory>
#include <QTimer>
#include <QWidget>

#include <iostream>

namespace {

// Saves the modal box as soon as it is shown, then closes it.
void save_next_box(const QString& file) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, [poll, file] {
        QWidget* box = QApplication::activeModalWidget();
        if (!box || !box->isVisible())
            return;
        poll->stop();
        poll->deleteLater();
        QTimer::singleShot(300, box, [box, file] {
            box->grab().save(file);
            box->close();
        });
    });
    poll->start(50);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: start_boxes_screenshot <folder> [dark]\n";
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(out);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    if (argc > 2 && QByteArray(argv[2]) == "dark")
        QApplication::setPalette(larkspan_test::dark_palette());
    larkspan_test::IsolatedEnvironment env;
    const QString db = larkspan::storage::master_db_file();
    larkspan::storage::bootstrap_settings_database(db, {});

    // Another program keeps the database locked past the wait: the box, closed (a Quit).
    larkspan_test::DbLockHolder holder;
    if (!holder.start(db)) {
        std::cerr << "could not lock the settings database\n";
        return 1;
    }
    save_next_box(out + "/database_in_use.png");
    {
        larkspan::storage::BootstrapTimings timings;
        timings.busy_timeout_ms = 50;
        timings.lock_wait = std::chrono::milliseconds(200);
        LarkspanFTPApp window(nullptr, timings);
    }
    holder.release();

    // A second copy: the first one's lock is held here.
    larkspan::InstanceLock first;
    first.claim();
    save_next_box(out + "/already_running.png");
    larkspan::InstanceLock second;
    second.claim();
    return 0;
}
