// Connects the main window's tab to vsftpd (no TLS, names stored as UTF-8 without UTF8 in its
// features) by a bare host and saves pictures of the question about a login in the clear, then,
// answered "Once", of the loaded folder tree with its UTF-8 and Latin-1 names:
// plain_login_screenshot <folder>. Run it as root under a virtual display (xvfb-run).

#include "app/main_window.h"
#include "session/ftp_tab.h"
#include "storage/display_forms.h"
#include "storage/paths.h"
#include "storage/settings_db.h"

#include "fixtures/test_ftp_server.h"
#include "support/test_env.h"
#include "tests/platform/ftp/unlisted_utf8.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <iostream>

using namespace larkspan::storage;

// Returns 2 without a folder argument, 1 when the set-up fails or a picture is missing, and 0 only
// when the question and the tree were both saved.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: plain_login_screenshot <folder>\n";
        return 2;
    }
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    larkspan_test::IsolatedEnvironment env;
    bootstrap_settings_database(master_db_file(), {});
    // A reason to skip counts as a failure here, since a run without the server could not produce
    // the pictures.
    if (const QString why = larkspan_test::TestVsftpd::skip_reason(); !why.isEmpty()) {
        std::cerr << qPrintable(why) << "\n";
        return 1;
    }
    larkspan_test::TestVsftpd server;
    if (!server.start()) {
        std::cerr << qPrintable(server.error()) << "\n";
        return 1;
    }
    // The folder has to exist before the raw write into it. The file name literal is split before
    // "e.txt" because a hex escape takes in every hex digit after it, so "\xa9e" would be read as
    // one escape.
    if (!larkspan_test::make_unlisted_utf8_names(server.root()) ||
        !QDir(server.root()).mkpath(QString::fromUtf8("docs/r\xc3\xa9sum\xc3\xa9s")) ||
        !larkspan_test::write_raw(QFile::encodeName(server.root()) +
                                      "/docs/r\xc3\xa9sum\xc3\xa9s/cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
                                      "e.txt",
                                  "cjk")) {
        std::cerr << "could not make the server's files in " << qPrintable(server.root()) << "\n";
        return 1;
    }
    // The user and address stored here must match those given to login_key() below, which picks
    // this entry in the dropdown.
    add_credential(server.address(), server.user(), server.password());

    LarkspanFTPApp window;
    window.resize(1000, 900);
    window.show();
    auto* tab = qobject_cast<LarkspanFTPTab*>(window.tabs->widget(0));
    tab->load_credentials();
    tab->saved_credentials_dropdown->setCurrentText(login_key(server.user(), server.address()));
    QTest::qWait(300);

    bool question = false;
    QTimer poll;
    // Connected and started before the click, so the box is found and answered from the event loop
    // even if the click does not return while the box is open.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || question)
            return;
        QTest::qWait(300);  // let it paint
        question = box->grab().save(QDir(out).filePath("plain_login_question.png")) &&
                   QGuiApplication::primaryScreen()->grabWindow(0).save(
                       QDir(out).filePath("plain_login_question_screen.png"));
        // Pressed only after both grabs, because the answer dismisses the box.
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == QLatin1String("Once"))
                button->click();
        }
    });
    poll.start(50);
    QTest::mouseClick(tab->connect_button, Qt::LeftButton);
    QElapsedTimer timer;
    timer.start();
    // Three top-level items are not enough while folder_loading_thread is still set: both
    // conditions must hold, or 20 seconds pass. qWait() keeps events running, so the poll timer
    // can still fire.
    while (timer.elapsed() < 20000 &&
           (tab->folder_tree->topLevelItemCount() < 3 || !tab->folder_loading_thread.isNull()))
        QTest::qWait(50);
    tab->folder_tree->expandAll();
    tab->folder_tree->scrollToTop();
    QTest::qWait(500);
    // The loop may have ended by timeout, so the count is tested again; with two items, for
    // example, no tree picture is written and the run fails.
    const bool tree = tab->folder_tree->topLevelItemCount() >= 3 &&
                      window.grab().save(QDir(out).filePath("utf8_tree.png"));
    std::cout << (question && tree ? "saved" : "FAILED") << " pictures in " << qPrintable(out)
              << "\n";
    return question && tree ? 0 : 1;
}
