// Shows the record manager windows with sample records and saves a picture of each, to look at
// them: manager_screenshots <folder> [dark]. Run it under a virtual display (xvfb-run); "dark"
// draws them with a dark palette.

#include "managers/credentials_manager.h"
#include "managers/folder_dialog.h"
#include "managers/folder_manager.h"
#include "managers/quick_connect_manager.h"
#include "session/ftp_tab.h"
#include "storage/paths.h"
#include "storage/settings_db.h"

#include "fixtures/test_ftp_server.h"
#include "support/dark_palette.h"
#include "support/test_env.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <iostream>

using namespace larkspan::storage;

namespace {

// Gives false when the window never gets exposed or the picture cannot be written, so main can
// fold the result into its exit code. A picture left there by an earlier run is overwritten.
bool save(QWidget* window, const QString& folder, const QString& name) {
    window->show();
    window->raise();
    if (!QTest::qWaitForWindowExposed(window))
        return false;
    // Exposed means on screen, not fully drawn: the pause keeps the event loop running so that
    // outstanding layout and paint events are handled before the grab.
    QTest::qWait(200);
    return window->grab().save(QDir(folder).filePath(name));
}

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    if (argc < 2) {
        std::cerr << "usage: manager_screenshots <folder> [dark]\n";
        return 2;
    }
    if (argc > 2 && QString::fromLocal8Bit(argv[2]) == QLatin1String("dark"))
        QApplication::setPalette(larkspan_test::dark_palette());
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(out);
    // Has to exist before master_db_file() is asked for, so that the sample records land in the
    // isolated environment's database.
    larkspan_test::IsolatedEnvironment env;
    bootstrap_settings_database(master_db_file(), {});

    larkspan_test::TestFtpServerOptions options;
    options.users = {{"anna", "correct horse"}};
    larkspan_test::TestFtpServer server(options);
    if (!server.start()) {
        std::cerr << server.error().toStdString() << "\n";
        return 1;
    }
    // The folder dialog further down walks this tree, so it must be in place before the connection
    // is made; www/img is also the path put into its field.
    QDir root(server.root());
    root.mkpath("www/img");
    root.mkpath("www/css");
    root.mkpath("backups/2024");
    // Opening for writing is enough to create the empty file, and the temporary QFile closes it at
    // the end of the statement.
    QFile(root.filePath("readme.txt")).open(QIODevice::WriteOnly);

    // The folder dialog further down connects without choosing an entry, so the drop-down has to
    // start on this login, the one the test server accepts.
    add_credential(server.address(), "anna", "correct horse");
    add_credential("ftp.example.org", "web-deploy", "s3cret-pass", "Live site");
    add_credential("ftp.example.org", "web-deploy", "staging-pass", "Staging");
    add_credential("files.example.net", "bob", "");
    add_folder_pair("Website", "www", "/home/anna/site");
    add_folder_pair("Backups", "backups/2024", "/home/anna/backup");
    add_quick_connect("ftp.example.org", "web-deploy", "s3cret-pass", "/home/anna/site", "/www",
                      "Live site");
    add_quick_connect("files.example.net", "bob", "pw", "/home/bob/docs", "/docs");

    // Results are gathered with &=, which still evaluates its right side after a failure: one
    // missing picture does not keep the later ones from being taken.
    bool ok = true;
    LarkspanCredentialsManager credentials;
    credentials.table->selectRow(1);
    ok &= save(&credentials, out, "credentials_manager.png");

    LarkspanFolderManager folders;
    ok &= save(&folders, out, "folder_manager.png");

    LarkspanQuickConnectManager quick;
    // The tick and the selection are separate states of a row; setting both puts them into one
    // picture.
    quick.table->item(0, 0)->setCheckState(Qt::Checked);
    quick.table->selectRow(0);
    ok &= save(&quick, out, "quick_connect_manager.png");

    LarkspanEditQuickConnectDialog editor(nullptr, {{"ftp.example.org", "web-deploy", "s3cret-pass",
                                                     "/home/anna/site", "/www", 1, "Live site"}});
    ok &= save(&editor, out, "quick_connect_editor.png");

    LarkspanEditQuickConnectDialog adding(nullptr, {}, LarkspanEditQuickConnectDialog::Mode::Add);
    ok &= save(&adding, out, "quick_connect_editor_add.png");

    LarkspanEditCredentialDialog credential(
        nullptr, CredentialFields{"ftp.example.org", "web-deploy", "pw", "Live site"});
    ok &= save(&credential, out, "credential_dialog.png");

    LarkspanEditCredentialDialog adding_login;
    ok &= save(&adding_login, out, "credential_dialog_add.png");

    // A tab's login picker: names in front, equal entries numbered.
    add_credential("ftp.example.org", "web-deploy", "other-pass");
    // With the two records from the start this makes four logins for one user and host, two named
    // and two unnamed. They are stored before the tab is built, and after the credentials picture
    // so that they stay out of it.
    add_credential("ftp.example.org", "web-deploy", "third-pass");
    LarkspanFTPTab tab;
    tab.resize(900, 560);
    ok &= save(&tab, out, "tab.png");
    tab.saved_credentials_dropdown->showPopup();
    QTest::qWait(300);
    // The popup is a top-level window of its own, so grabbing the tab would not include the open
    // list.
    ok &= tab.saved_credentials_dropdown->view()->window()->grab().save(
        QDir(out).filePath("tab_login_picker.png"));
    tab.saved_credentials_dropdown->hidePopup();

    LarkspanEditFolderDialog dialog(nullptr, FolderFields{"Website", "", "/home/anna/site"});
    dialog.show();
    QTest::mouseClick(dialog.connect_button, Qt::LeftButton);
    // A time-out after 15 seconds makes the exit code 1, but the picture is still taken and shows
    // how far the dialog got.
    ok &= QTest::qWaitFor(
        [&] { return dialog.status_label->text().startsWith("Remote folders loaded"); }, 15000);
    dialog.remote_folder_tree->expandAll();
    dialog.remote_path_input->setText("www/img");
    ok &= save(&dialog, out, "folder_dialog.png");

    // A login the server refuses: the status line tells why the tree stays empty.
    add_credential(server.address(), "mallory", "guess");
    LarkspanEditFolderDialog refused;
    // The refused login was added last and is expected at the end of the list, hence count() - 1.
    refused.ftp_host_dropdown->setCurrentIndex(refused.ftp_host_dropdown->count() - 1);
    refused.show();
    QTest::mouseClick(refused.connect_button, Qt::LeftButton);
    ok &= QTest::qWaitFor([&] { return refused.status_label->text().startsWith("Error"); }, 15000);
    ok &= save(&refused, out, "folder_dialog_refused.png");

    return ok ? 0 : 1;
}
