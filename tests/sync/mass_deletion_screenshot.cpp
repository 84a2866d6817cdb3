// Shows the main window with a quick connect whose catch-up would delete 1,234 files on the
// server ("Delete files on the server that have no local copy" is on), and saves pictures of the
// question it asks, of the window while it is open, of the window after "Keep on the Server" and
// of "Mirror Settings": mass_deletion_screenshot <folder> [dark]. Run it under a virtual
// display (xvfb-run); QT_SCALE_FACTOR scales it.

#include "app/main_window.h"
#include "session/ftp_tab.h"
#include "storage/mirror_store.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "sync/mirror_settings_dialog.h"

#include "fixtures/test_ftp_server.h"
#include "support/dark_palette.h"
#include "support/test_env.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>
#include <QStyleFactory>
#include <QTabWidget>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <iostream>

using namespace larkspan::storage;

namespace {

void use_dark_palette(QApplication& app) {
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    app.setPalette(larkspan_test::dark_palette());
}

void put(const QString& path, const QByteArray& content) {
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(content);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: mass_deletion_screenshot <folder> [dark]\n";
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    const bool dark = argc > 2 && QByteArray(argv[2]) == "dark";
    const QString suffix = dark ? QStringLiteral("_dark") : QString();
    if (dark)
        use_dark_palette(app);
    QDir().mkpath(out);
    larkspan_test::IsolatedEnvironment env;
    bootstrap_settings_database(master_db_file(), {});
    larkspan_test::TestFtpServer server;
    if (!server.start()) {
        std::cerr << qPrintable(server.error()) << "\n";
        return 1;
    }
    // The server holds an old copy of the site: 1,234 files the local folder no longer has.
    QDir(server.root()).mkpath("site/old/images");
    for (int i = 0; i < 1234; ++i)
        put(server.root() +
                QStringLiteral("/site/old/images/photo-%1.jpg").arg(i, 4, 10, QChar('0')),
            "jpeg");
    const QString local = env.root() + "/Documents/site";
    QDir().mkpath(local);
    put(local + "/index.html", "<html></html>\n");
    put(server.root() + "/site/index.html", "<html></html>\n");
    MirrorSettings settings = mirror_settings(master_db_file());
    settings.delete_remote_extras = true;
    store_mirror_settings(master_db_file(), settings);
    allow_plain_login(server.host(), server.port());
    add_credential(server.address(), "anna", "secret");
    add_quick_connect(server.address(), "anna", "secret", local, "site");

    LarkspanFTPApp window;
    window.resize(1000, 760);
    window.show();
    auto* tab = qobject_cast<LarkspanFTPTab*>(window.tabs->widget(0));
    const auto save = [&](QWidget& widget, const QString& name) {
        const QString file = QDir(out).filePath(name + suffix + QStringLiteral(".png"));
        if (!widget.grab().save(file))
            return false;
        std::cout << qPrintable(file) << "\n";
        return true;
    };
    // The box runs its own event loop: it is found, pictured and answered from a timer.
    bool answered = false;
    bool saved = true;
    int seen = 0;
    QTimer poll;
    poll.setInterval(100);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || answered)
            return;
        if (++seen < 8)
            return;  // let it settle
        saved = save(*box, QStringLiteral("mass_deletion_question")) && saved;
        const QString file =
            QDir(out).filePath(QStringLiteral("mass_deletion_over_window") + suffix + ".png");
        saved = QGuiApplication::primaryScreen()->grabWindow(0).save(file) && saved;
        std::cout << qPrintable(file) << "\n";
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == QLatin1String("Keep on the Server")) {
                answered = true;
                button->click();
            }
        }
    });
    poll.start();
    tab->load_quick_connects();
    tab->quick_connect();
    QElapsedTimer timer;
    timer.start();
    while (!tab->log_area->plain_text().contains("Kept on the server") && timer.elapsed() < 60000)
        QTest::qWait(50);
    QTest::qWait(1000);
    if (!answered || !save(window, QStringLiteral("mass_deletion_kept")))
        return 1;

    larkspan::sync::MirrorSettingsDialog dialog(&window);
    dialog.show();
    QTest::qWait(300);
    if (!save(dialog, QStringLiteral("mirror_settings")))
        return 1;
    return saved ? 0 : 1;
}
