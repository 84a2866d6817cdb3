// Shows the upload window on a session connected to the scripted test server and saves a
// picture of it at rest, while an upload runs, after it, after a failure and after a cancelled
// upload: upload_screenshots <folder> [dark]. Run it under a virtual display (xvfb-run; add
// QT_SCALE_FACTOR=1.5 for a larger scale, -s "-screen 0 1024x768x24" for a small screen).

#include "platform/ui/keyboard.h"
#include "app/main_window.h"
#include "platform/ftp/ftp_client.h"
#include "session/ftp_tab.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "upload/larkspan_window.h"

#include "fixtures/test_ftp_server.h"
#include "support/dark_palette.h"
#include "support/scripted_dialogs.h"
#include "support/test_env.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>

#include <iostream>

namespace {

QString suffix;  // "_dark" with the dark palette

bool save(QWidget* window, const QString& folder, const QString& name) {
    if (!QTest::qWaitForWindowExposed(window))
        return false;
    QTest::qWait(100);
    return window->grab().save(QDir(folder).filePath(name + suffix + QStringLiteral(".png")));
}

void wait_until_idle(LarkspanLarkspanWindow* upload) {
    while (upload->uploading())
        QTest::qWait(50);
    while (upload->folder_loading_thread)
        QTest::qWait(20);
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: upload_screenshots <folder> [dark]\n";
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(out);
    if (argc > 2 && QByteArray(argv[2]) == "dark") {
        QApplication::setPalette(larkspan_test::dark_palette());
        suffix = QStringLiteral("_dark");
    }
    larkspan_test::IsolatedEnvironment env;
    larkspan_test::ScopedDialogs dialogs;
    larkspan::storage::bootstrap_settings_database(larkspan::storage::master_db_file(), {});

    larkspan_test::TestFtpServer server;
    if (!server.start()) {
        std::cerr << server.error().toStdString() << "\n";
        return 1;
    }
    QDir root(server.root());
    root.mkpath("www/img");
    root.mkpath("www/css");
    root.mkpath("backup");
    QFile(root.filePath("www/index.html")).open(QIODevice::WriteOnly);
    QFile(root.filePath("notes.txt")).open(QIODevice::WriteOnly);

    LarkspanFTPApp window;
    auto* tab = qobject_cast<LarkspanFTPTab*>(window.tabs->widget(0));
    tab->ftp = std::make_shared<larkspan::ftp::Client>();
    tab->ftp->connect(server.address(), std::chrono::seconds(5));
    tab->ftp->login("anna", "secret");
    window.ftp_connections[tab->session_name] = tab->ftp;
    window.add_new_tab();

    window.open_larkspan();
    LarkspanLarkspanWindow* upload = window.larkspan_window;
    while (upload->folder_loading_thread)
        QTest::qWait(20);
    upload->remote_file_tree->expandAll();
    // The destination: the folder "www" selected in the tree.
    for (int i = 0; i < upload->remote_file_tree->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = upload->remote_file_tree->topLevelItem(i);
        if (item->text(0) == "www")
            upload->remote_file_tree->setCurrentItem(item);
    }
    QTest::qWait(300);  // the window learns the connection's current folder
    bool ok = save(upload, out, "upload_window");

    QTemporaryDir local;
    QDir(local.path()).mkpath("site");
    for (int i = 0; i < 3000; ++i) {
        QFile f(local.filePath(QString::asprintf("site/page%04d.html", i)));
        f.open(QIODevice::WriteOnly);
        f.write(QByteArray(20000, 'p'));
    }
    upload->upload_folders({local.filePath("site")});
    while (upload->uploading() && (upload->upload_progress_bar->value() < 150 ||
                                   !upload->upload_progress_bar->format().contains(" left")))
        QTest::qWait(10);
    ok = save(upload, out, "upload_window_uploading") && ok;
    while (upload->uploading())
        QTest::qWait(50);
    while (upload->folder_loading_thread)
        QTest::qWait(20);
    upload->remote_file_tree->collapseAll();
    ok = save(upload, out, "upload_window_after") && ok;

    // A failure among the files: the status line lists it.
    QFile::link(local.filePath("gone.txt"), local.filePath("broken.txt"));
    upload->upload_files({local.filePath("site/page0001.html"), local.filePath("broken.txt")});
    wait_until_idle(upload);
    ok = save(upload, out, "upload_window_failure") && ok;

    // A cancel in the middle of a large file: the summary counts what was sent, cancelled and
    // not sent.
    {
        QFile big(local.filePath("video.mp4"));
        big.open(QIODevice::WriteOnly);
        big.resize(qint64(8) << 30);  // sparse
    }
    QFile(local.filePath("notes.txt")).open(QIODevice::WriteOnly);
    QFile(local.filePath("more.txt")).open(QIODevice::WriteOnly);
    upload->upload_files({local.filePath("site/page0002.html"), local.filePath("video.mp4"),
                          local.filePath("notes.txt"), local.filePath("more.txt")});
    while (upload->uploading() && upload->upload_progress_bar->value() < 20)
        QTest::qWait(10);
    upload->cancel_button->click();
    wait_until_idle(upload);
    ok = save(upload, out, "upload_window_cancelled") && ok;
    std::cout << (ok ? "saved" : "failed") << " in " << out.toStdString() << "\n";
    return ok ? 0 : 1;
}
