// The folder dialog against real FTP servers on loopback (the scripted server and vsftpd):
// connecting with a saved login on a thread of its own, the remote folder tree built off the UI
// thread, picking a remote folder, and every way the remote selection fails.

#include "managers/folder_dialog.h"
#include "platform/ui/keyboard.h"
#include "storage/display_forms.h"

#include "fixtures/test_certificates.h"
#include "fixtures/test_ftp_server.h"
#include "platform/ftp/ftp_client.h"
#include "session/certificate_trust.h"
#include "tests/managers/managers_fixture.h"

#include <QComboBox>
#include <QDir>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>

#include <memory>

using namespace larkspan::storage;
using larkspan_test::CaptureStdout;
using larkspan_test::FtpFaults;
using larkspan_test::ManagersFixture;
using larkspan_test::TestFtpServer;
using larkspan_test::TestFtpServerOptions;
using larkspan_test::TestVsftpd;

// Lets FtpFaults travel inside a QVariant, which the "faults" column of scripted_server_tree_data
// needs. The macro specializes a Qt template, so it has to stand outside the unnamed namespace and
// ahead of the first use.
Q_DECLARE_METATYPE(FtpFaults)

namespace {

// The tests search the output and the environment's files for this text in clear, so it must be
// something that would not turn up there by chance.
const QString kPassword = QStringLiteral("Fl4t-Otter#2");

// The folder tree as text: "name[child,child]" for every top-level item, joined by ",".
QString tree_text(QTreeWidgetItem* item) {
    QString out = item->text(0);
    // A leaf gets no brackets: www holding css and img reads "www[css,img]", while an empty folder
    // is just its name.
    if (item->childCount() > 0) {
        QStringList children;
        for (int i = 0; i < item->childCount(); ++i)
            children.append(tree_text(item->child(i)));
        out += "[" + children.join(",") + "]";
    }
    return out;
}
QString tree_text(QTreeWidget* tree) {
    QStringList top;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        top.append(tree_text(tree->topLevelItem(i)));
    return top.join(",");
}

// A login folder with two plain files, a folder www (a file and the subfolder img) and a
// folder "locked" that the user may not enter.
void make_site(const QString& root) {
    QDir dir(root);
    dir.mkpath("www/img");
    // An ordinary folder on disk. It is closed to the user only when a test lists it in the
    // server's fail_paths; otherwise the walk counts it like the others.
    dir.mkpath("locked");
    for (const char* file : {"a.txt", "b.txt", "www/index.html", "www/img/logo.png"}) {
        QFile f(dir.filePath(file));
        // A failed QVERIFY returns from this helper alone; the calling test is marked as failed
        // but carries on.
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("x");
    }
}

void show(QWidget* w) {
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
}

// Presses "Connect to FTP" and waits until the attempt and the walk are over, or the status
// line tells of a failure.
bool connect_and_wait(LarkspanEditFolderDialog& dialog, int timeout_ms = 15000) {
    // The click replaces the status text before it returns, so a "Remote folders loaded" left from
    // an earlier attempt cannot end the wait early. That is what lets a test connect twice with
    // one dialog.
    QTest::mouseClick(dialog.connect_button, Qt::LeftButton);
    // True means that the attempt came to an end, not that it worked, since an "Error" line ends
    // the wait too. Callers therefore check the status text afterwards; false means the time ran
    // out.
    return QTest::qWaitFor(
        [&] {
            const QString status = dialog.status_label->text();
            return status.startsWith("Remote folders loaded") || status.startsWith("Error");
        },
        timeout_ms);
}

// The item must be visible in the tree: below a collapsed parent it has no rectangle to click, so
// callers expand the tree before picking a subfolder. The rectangle is in viewport coordinates,
// which is why the events go to the viewport and not to the tree.
void double_click_item(QTreeWidget* tree, QTreeWidgetItem* item) {
    tree->scrollToItem(item);
    const QPoint at = tree->visualItemRect(item).center();
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, at);
    QTest::mouseDClick(tree->viewport(), Qt::LeftButton, {}, at);
}

// The sockets this process holds open (control and data connections).
int open_sockets() {
    int sockets = 0;
    // Linux lists a process's open descriptors here as links, and a socket's link target contains
    // "socket:". The total takes in every socket of the process, so it is useful only against a
    // count taken earlier in the same test.
    for (const QFileInfo& fd :
         QDir("/proc/self/fd").entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot)) {
        if (fd.symLinkTarget().contains("socket:"))
            ++sockets;
    }
    return sockets;
}

}  // namespace

// Every test makes its own ManagersFixture before it stores logins, so records do not carry over
// and a test can run alone. A slot ending in _data fills the table for the test of the same name,
// which then runs once per row with a fresh fixture. State held by the whole process, such as a
// certificate trusted once, has to be reset by the test that touches it.
class TestFolderDialog : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void layout_and_local_folder() {
        ManagersFixture f;
        add_credential("srv", "anna", kPassword);
        // A user name with a single "@" must stay usable: its key becomes "a@b@@srv2", where the
        // doubled sign still marks the border between user and host.
        add_credential("srv2", "a@b", "x");
        LarkspanEditFolderDialog dialog(nullptr, FolderFields{"web", "/www", "/home/anna/site"});
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Edit Folder"));
        QCOMPARE(dialog.geometry(), QRect(100, 100, 600, 400));
        QCOMPARE(dialog.get_data().name, QStringLiteral("web"));
        QCOMPARE(dialog.get_data().remote_path, QStringLiteral("/www"));
        QCOMPARE(dialog.get_data().local_path, QStringLiteral("/home/anna/site"));
        QCOMPARE(dialog.name_input->toolTip(), QStringLiteral("Enter the name of the folder."));
        QCOMPARE(dialog.local_path_button->toolTip(),
                 QStringLiteral("Click to choose a local directory."));
        QCOMPARE(
            dialog.remote_path_input->toolTip(),
            QStringLiteral("Double-click a folder in the \"Remote Folders\" tree to select it."));
        QCOMPARE(dialog.remote_folder_tree->headerItem()->text(0),
                 QStringLiteral("Remote Folders"));
        auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
        QVERIFY(grid);
        auto* name_label = qobject_cast<QLabel*>(grid->itemAtPosition(0, 0)->widget());
        QCOMPARE(larkspan::ui::plain_text(name_label), QStringLiteral("Name:"));
        // The buddy is the widget that takes the focus when the label's shortcut is pressed, so
        // the right text alone would not be enough.
        QCOMPARE(name_label->buddy(), dialog.name_input);
        QCOMPARE(name_label->styleSheet(),
                 QStringLiteral("background-color: lightgray; color: black; padding: 2px;"));
        QCOMPARE(grid->itemAtPosition(4, 3)->widget(), dialog.connect_button);
        QCOMPARE(grid->itemAtPosition(5, 0)->widget(), dialog.save_button);
        QCOMPARE(grid->itemAtPosition(5, 2)->widget(), dialog.cancel_button);
        QStringList keys;
        for (int i = 0; i < dialog.ftp_host_dropdown->count(); ++i)
            keys.append(dialog.ftp_host_dropdown->itemText(i));
        QCOMPARE(keys, (QStringList{"anna@@srv", "a@b@@srv2"}));

        // A fresh dialog starts empty; the local folder comes from the chooser.
        LarkspanEditFolderDialog empty;
        // The three fields are joined so that one comparison shows them all to be empty.
        QCOMPARE(empty.get_data().name + empty.get_data().remote_path + empty.get_data().local_path,
                 QString());
        // Answers are used up in order, one per click, and an empty one stands for a cancelled
        // chooser. Both are queued before the clicks because the scripted chooser answers during
        // the click.
        f.dialogs->file_answers.enqueue("/home/anna/docs");
        f.dialogs->file_answers.enqueue("");
        QTest::mouseClick(empty.local_path_button, Qt::LeftButton);
        QTest::mouseClick(empty.local_path_button, Qt::LeftButton);  // cancelled: unchanged
        QCOMPARE(empty.local_path_input->text(), QStringLiteral("/home/anna/docs"));
        // Two calls prove that the second click did open the chooser, so the unchanged path is due
        // to the cancel and not to a dead button.
        QCOMPARE(f.dialogs->of_kind("existing_directory").size(), 2);
        QCOMPARE(f.dialogs->of_kind("existing_directory")[0].title,
                 QStringLiteral("Select Local Folder"));
    }

    // A server whose certificate does not verify: the connect thread asks on the window's
    // thread while it waits; trusted once, the tree loads over TLS without the warning.
    void encrypted_connection_asks_about_the_certificate() {
        ManagersFixture f;
        const auto& certs = larkspan_test::TestCertificates::get();
        QVERIFY2(certs.ok(), qPrintable(certs.error()));
        TestFtpServerOptions options;
        options.users = {{"anna", kPassword}};
        options.tls = larkspan_test::FtpTls::Required;
        options.certificate = certs.self_signed().certificate_file;
        options.key = certs.self_signed().key_file;
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        make_site(server.root());
        add_credential("ftps://" + server.address(), "anna", kPassword);
        // Trust given once is kept for the whole process. Left over from elsewhere, it would
        // answer for the user and the question checked below would never be asked; the call at the
        // end clears it again for later tests.
        larkspan::session::CertificateTrust::program().forget_once();
        // Queued ahead of the connection, because the question comes up while connect_and_wait is
        // running the event loop.
        f.dialogs->choice_answers.enqueue(1);  // "Trust Once"

        CaptureStdout out;
        LarkspanEditFolderDialog dialog;
        show(&dialog);
        QVERIFY(connect_and_wait(dialog));
        QCOMPARE(f.dialogs->of_kind("choose").size(), 1);
        // Comparing the first 47 characters of the fingerprint leaves open how the box sets out
        // the rest.
        QVERIFY(f.dialogs->of_kind("choose")[0].text.contains(
            certs.self_signed().fingerprint.left(47)));
        // Three folders are www, www/img and locked, which this server does not refuse. Comparing
        // the whole line also proves that the warning about an unencrypted connection is missing.
        QCOMPARE(dialog.status_label->text(),
                 QStringLiteral("Remote folders loaded: 3. Double-click one to pick it."));
        QVERIFY(dialog.ftp && dialog.ftp->encrypted());
        // The order matters: AUTH TLS comes before USER, so the login itself is already encrypted,
        // and PBSZ with PROT P then extends the protection to the data connections that carry the
        // listings.
        QCOMPARE(server.commands().mid(0, 5),
                 (QStringList{"AUTH TLS", "USER anna", "PASS ******", "PBSZ 0", "PROT P"}));
        larkspan::session::CertificateTrust::program().forget_once();
    }

    // Of two logins for one user and host, the one picked is the one the server gets.
    void the_login_picked_is_the_one_used() {
        ManagersFixture f;
        TestFtpServerOptions options;
        options.users = {{"anna", kPassword}};
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        make_site(server.root());
        // The two records differ only in their password. A lookup by user and host alone could
        // return this one, and the login would fail.
        add_credential(server.address(), "anna", "wrong");
        add_credential(server.address(), "anna", kPassword);
        LarkspanEditFolderDialog dialog;
        show(&dialog);
        QCOMPARE(dialog.ftp_host_dropdown->count(), 2);
        dialog.ftp_host_dropdown->setCurrentIndex(1);
        QVERIFY(connect_and_wait(dialog));
        QVERIFY2(dialog.status_label->text().startsWith("Remote folders loaded"),
                 qPrintable(dialog.status_label->text()));
        // A single USER command rules out that the dialog tried the wrong login first and then
        // fell back to the right one.
        QCOMPARE(server.commands().count("USER anna"), 1);
    }

    void scripted_server_tree_data() {
        QTest::addColumn<FtpFaults>("faults");
        // The rows vary how the server words its listings, and the expected tree is the same for
        // all of them. A listed path must not be appended to its parent a second time, and
        // following "." or ".." would lead the walk back to where it was.
        QTest::newRow("names") << FtpFaults{};
        FtpFaults paths;
        paths.nlst_paths = true;
        QTest::newRow("subfolders listed as paths") << paths;
        FtpFaults dots;
        dots.nlst_dots = true;
        QTest::newRow("dots listed") << dots;
    }
    void scripted_server_tree() {
        QFETCH(FtpFaults, faults);
        ManagersFixture f;
        // Set on the fetched value before it is copied into the options, so each row keeps its own
        // listing style and has the locked folder refused as well.
        faults.fail_paths = QStringList{"locked"};
        TestFtpServerOptions options;
        options.users = {{"anna", kPassword}};
        options.faults = faults;
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        make_site(server.root());
        // Two logins with the same host and user name: the one picked (the first) is used.
        add_credential(server.address(), "anna", kPassword);
        add_credential(server.address(), "anna", "wrong");

        CaptureStdout out;
        LarkspanEditFolderDialog dialog;
        show(&dialog);
        QVERIFY(connect_and_wait(dialog));
        // Two folders are www and www/img: locked is tried and refused, so it is neither counted
        // nor shown, and the refusal does not turn the result into an error.
        QCOMPARE(dialog.status_label->text(),
                 QStringLiteral("Remote folders loaded: 2. Double-click one to pick it. Not "
                                "encrypted: the server does not offer AUTH TLS, so the password "
                                "and files travel in the clear."));
        QCOMPARE(tree_text(dialog.remote_folder_tree), QStringLiteral("www[img]"));
        QVERIFY(dialog.ftp);
        QVERIFY(!dialog.is_walking());

        QTreeWidgetItem* img = dialog.remote_folder_tree->topLevelItem(0)->child(0);
        dialog.remote_folder_tree->expandAll();
        double_click_item(dialog.remote_folder_tree, img);
        // The item's own text is just "img"; the path has to include its parents. The next
        // double-click checks that a new pick replaces the old path instead of being added to it.
        QCOMPARE(dialog.remote_path_input->text(), QStringLiteral("www/img"));
        double_click_item(dialog.remote_folder_tree, dialog.remote_folder_tree->topLevelItem(0));
        QCOMPARE(dialog.remote_path_input->text(), QStringLiteral("www"));

        const QStringList commands = server.commands();
        // A bare host asks for encryption first; this server does not offer it.
        QCOMPARE(commands.mid(0, 3), (QStringList{"AUTH TLS", "USER anna", "PASS ******"}));
        // The trailing space belongs to the expected text: the login folder is listed with an
        // empty argument.
        QVERIFY(commands.contains("NLST "));  // the login folder
        QVERIFY(commands.contains("CWD locked"));
        // The dialog keeps its connection after the walk, so no goodbye has been sent yet.
        QVERIFY(!commands.contains("QUIT"));
        QVERIFY(!out.text().contains(kPassword));

        // A second connection replaces the first and rebuilds the tree.
        QVERIFY(connect_and_wait(dialog));
        // Items left over from the first walk would make this "www[img],www[img]".
        QCOMPARE(tree_text(dialog.remote_folder_tree), QStringLiteral("www[img]"));
        // The search covers the settings database too, so the stored login must not contain the
        // password in clear either.
        QVERIFY(f.places_holding(kPassword, out.text()).isEmpty());
    }

    void names_with_control_characters() {
        ManagersFixture f;
        TestFtpServerOptions options;
        options.users = {{"anna", kPassword}};
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        const QString odd = QStringLiteral("tab\there");
        QVERIFY(QDir(server.root()).mkpath(odd + "/inner"));
        add_credential(server.address(), "anna", kPassword);
        LarkspanEditFolderDialog dialog;
        show(&dialog);
        QVERIFY(connect_and_wait(dialog));
        QTreeWidgetItem* top = dialog.remote_folder_tree->topLevelItem(0);
        QVERIFY(top);
        QVERIFY(!top->text(0).contains('\t'));  // shown visibly, not as a raw tab
        dialog.remote_folder_tree->expandAll();
        double_click_item(dialog.remote_folder_tree, top->child(0));
        // The tree shows a readable form of the name while the path uses the real one. A path put
        // together from the item texts would name a folder that the server does not have.
        QCOMPARE(dialog.remote_path_input->text(), odd + "/inner");  // the server's own name
    }

    void vsftpd_tree() {
        // An empty reason means that the server can be run here; otherwise the test is skipped,
        // not failed.
        if (const QString reason = TestVsftpd::skip_reason(); !reason.isEmpty())
            QSKIP(qPrintable(reason));
        ManagersFixture f;
        TestVsftpd server;
        QVERIFY2(server.start(), qPrintable(server.error()));
        QDir root(server.root());
        root.mkpath("www/img");
        root.mkpath("www/css");
        for (const char* file : {"a.txt", "b.txt", "www/index.html"}) {
            QFile file_out(root.filePath(file));
            QVERIFY(file_out.open(QIODevice::WriteOnly));
        }
        add_credential(server.address(), server.user(), server.password());
        CaptureStdout out;
        LarkspanEditFolderDialog dialog;
        show(&dialog);
        QVERIFY(connect_and_wait(dialog));
        // Three folders: www, css and img. The plain files are not counted.
        QCOMPARE(dialog.status_label->text(),
                 QStringLiteral("Remote folders loaded: 3. Double-click one to pick it. Not "
                                "encrypted: the server does not offer AUTH TLS, so the password "
                                "and files travel in the clear."));
        // css is expected ahead of img although img was created first; the double-click below
        // relies on this order when it takes child 1.
        QCOMPARE(tree_text(dialog.remote_folder_tree), QStringLiteral("www[css,img]"));
        dialog.remote_folder_tree->expandAll();
        double_click_item(dialog.remote_folder_tree,
                          dialog.remote_folder_tree->topLevelItem(0)->child(1));
        QCOMPARE(dialog.remote_path_input->text(), QStringLiteral("www/img"));
        QVERIFY(f.places_holding(server.password(), out.text()).isEmpty());
    }

    // The status line tells where the walk stopped, with the server's names shown visibly.
    void walk_is_bounded_in_depth_data() {
        QTest::addColumn<QString>("top");  // the first folder's name on the server
        QTest::addColumn<QString>("shown");
        QTest::newRow("plain names") << "d"
                                     << "d";
        // U+2028 is a line separator and U+200B has no width. Shown raw, this folder name would
        // break the message in two and make its second line read like a success.
        QTest::newRow("a name that would forge a line")
            << QString::fromUtf8("d\u2028Remote folders loaded\u200B")
            << "d[U+2028]Remote folders loaded[U+200B]";
    }
    void walk_is_bounded_in_depth() {
        QFETCH(QString, top);
        QFETCH(QString, shown);
        ManagersFixture f;
        TestFtpServerOptions options;
        options.users = {{"anna", kPassword}};
        options.faults.utf8 = true;  // names beyond Latin-1 on the wire
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        QStringList parts;
        // 66 nested folders, two more than the walk goes down. Only the first carries the name
        // under test.
        for (int i = 0; i < 66; ++i)
            parts.append(i == 0 ? top : "d");
        QVERIFY(QDir(server.root()).mkpath(parts.join('/')));
        add_credential(server.address(), "anna", kPassword);
        CaptureStdout out;
        LarkspanEditFolderDialog dialog;
        QVERIFY(connect_and_wait(dialog, 60000));
        // The tree is counted once the walk is over, when nothing can be added to it any more.
        QTRY_VERIFY(!dialog.is_walking());
        int depth = 0;
        // Each folder has a single subfolder, so following the first child down measures the whole
        // depth.
        for (QTreeWidgetItem* item = dialog.remote_folder_tree->topLevelItem(0); item;
             item = item->child(0))
            ++depth;
        QCOMPARE(depth, 64);
        parts[0] = shown;
        // The message names the folder at level 64, the deepest one in the tree, by its full path.
        // mid(0, 64) therefore drops the last two of the 66 names, and the first name appears in
        // its visible form.
        const QString line = "Error listing remote folders: " + parts.mid(0, 64).join('/') +
                             " is nested more than 64 levels deep";
        // The same line goes to standard output, exactly once.
        QCOMPARE(out.text(), line + "\n");
        QCOMPARE(dialog.status_label->text(), line);
    }

    void closing_during_a_walk() {
        ManagersFixture f;
        TestFtpServerOptions options;
        options.users = {{"anna", kPassword}};
        options.faults.slow_replies = true;  // a walk of many folders takes a while
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        // Two digits with a leading zero give f00 to f39, so that the names sort in numeric order
        // and f39 comes last.
        for (int i = 0; i < 40; ++i)
            QVERIFY(QDir(server.root()).mkpath(QString("f%1/g").arg(i, 2, 10, QChar('0'))));
        add_credential(server.address(), "anna", kPassword);
        CaptureStdout out;
        // Taken after the server has started and before the dialog connects, so the difference is
        // what the dialog's connection adds.
        const int sockets = open_sockets();
        auto dialog = std::make_unique<LarkspanEditFolderDialog>();
        QTest::mouseClick(dialog->connect_button, Qt::LeftButton);
        // Folders appear in the tree while the walk is still going on, so the first item shows
        // that it is under way.
        QTRY_VERIFY_WITH_TIMEOUT(dialog->remote_folder_tree->topLevelItemCount() > 0, 10000);
        // Had the walk already finished, closing the dialog would prove nothing about stopping it.
        QVERIFY(dialog->is_walking());
        dialog.reset();
        // The walk stops before its next command and lets its connection go.
        const int sent = server.commands().size();
        // Back at the earlier count the connection is closed and can send nothing more, so the
        // command list is final when the next lines look at it. The margin of four allows for
        // commands that were under way when the dialog went.
        QTRY_COMPARE_WITH_TIMEOUT(open_sockets(), sockets, 10000);
        QVERIFY(server.commands().size() <= sent + 4);
        QVERIFY(!server.commands().contains("NLST f39"));
        // Giving up because the window is gone is not reported as an error.
        QCOMPARE(out.text(), QString());
    }

    void failures_data() {
        QTest::addColumn<QString>("setup");
        // Compared as a beginning, not as a whole: the row with nothing listening stops after the
        // colon because the reason behind it is left open.
        QTest::addColumn<QString>("line");  // on standard output and in the status line
        QTest::newRow("no saved login") << "none"
                                        << "Error: No host selected.";
        QTest::newRow("login key with @@") << "at-at"
                                           << "Error: Invalid credential format.";
        QTest::newRow("login deleted meanwhile")
            << "deleted"
            << "Error: No password found for the given credentials.";
        QTest::newRow("wrong password")
            << "wrong"
            << "Error connecting to FTP server: 530 Authentication failed.";
        QTest::newRow("nothing listening") << "refused"
                                           << "Error connecting to FTP server: ";
        QTest::newRow("probe fails") << "pwd"
                                     << "Error listing remote folders: 451 Local error.";
    }
    void failures() {
        QFETCH(QString, setup);
        QFETCH(QString, line);
        ManagersFixture f;
        TestFtpServerOptions options;
        options.users = {{"anna", kPassword}};
        // The login itself still succeeds, so this failure falls into the listing stage and gets
        // the "Error listing" wording instead of "Error connecting".
        if (setup == "pwd")
            options.faults.replies = {{"PWD", "451 Local error."}};
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        make_site(server.root());
        const QString address =
            setup == "refused" ? QString("127.0.0.1:%1").arg(larkspan_test::free_loopback_port())
                               : server.address();
        // The key becomes "an@@na@@" plus the address, which no longer splits into one user and
        // one host. With "none" neither branch stores anything, so the drop-down stays empty.
        if (setup == "at-at")
            add_credential(address, "an@@na", kPassword);
        else if (setup != "none")
            add_credential(address, "anna", setup == "wrong" ? "not-" + kPassword : kPassword);

        CaptureStdout out;
        LarkspanEditFolderDialog dialog(nullptr, FolderFields{"keep", "/r", "/l"});
        show(&dialog);
        // Deleted after the dialog has filled its drop-down, so the entry can still be picked
        // while its record is gone.
        if (setup == "deleted")
            ManagersFixture::sql("DELETE FROM credentials");
        QVERIFY(connect_and_wait(dialog));
        QTRY_VERIFY(!dialog.is_walking());
        QVERIFY2(dialog.status_label->text().startsWith(line),
                 qPrintable(dialog.status_label->text()));
        QVERIFY2(out.text().startsWith(line), qPrintable(out.text()));
        // One line break means that the failure is reported a single time.
        QCOMPARE(out.text().count('\n'), 1);
        QVERIFY(f.dialogs->calls.isEmpty());  // no message box
        // "keep", "/r" and "/l" joined: a failed connection must not touch what the user has
        // already entered.
        QCOMPARE(
            dialog.get_data().name + dialog.get_data().remote_path + dialog.get_data().local_path,
            QStringLiteral("keep/r/l"));
        QCOMPARE(dialog.remote_folder_tree->topLevelItemCount(), 0);
        QVERIFY(!out.text().contains(kPassword));
    }

    void password_unreadable_from_the_database() {
        ManagersFixture f;
        add_credential("srv", "anna", kPassword);
        LarkspanEditFolderDialog dialog;
        // Dropping the table makes the query itself fail, unlike a deleted row, which gives an
        // empty result. That is why this case ends in a message box and the deleted login only in
        // a status line.
        ManagersFixture::sql("DROP TABLE credentials");
        CaptureStdout out;
        QTest::mouseClick(dialog.connect_button, Qt::LeftButton);
        // Looked at right after the click, without waiting: the password is read during the click,
        // before any connect thread is created.
        const auto boxes = f.dialogs->of_kind("critical");
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QStringLiteral("Database Error"));
        QCOMPARE(boxes[0].text,
                 QStringLiteral("Failed to read the saved password: no such table: credentials"));
        QCOMPARE(dialog.status_label->text(), boxes[0].text);
        QVERIFY(!dialog.ftp_thread);
        // The failure must not leave the dialog locked, or the user could neither retry nor close
        // it.
        QVERIFY(dialog.isEnabled());
    }

    void window_keeps_working_during_a_stalled_attempt() {
        ManagersFixture f;
        TestFtpServerOptions options;
        options.users = {{"anna", kPassword}};
        // The server accepts the connection but holds back its greeting, so the attempt ends
        // through the time-out alone.
        options.faults.stall = QStringList{"GREETING"};
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        add_credential(server.address(), "anna", kPassword);
        CaptureStdout out;
        LarkspanEditFolderDialog dialog;
        // Has to be set before the click that starts the attempt; it keeps the wait in this test
        // at about 1.5 seconds.
        dialog.connect_timeout = std::chrono::milliseconds(1500);
        show(&dialog);
        int ticks = 0;
        QTimer timer;
        // The timer fires only while the window's thread is handling events, so the ticks measure
        // whether the window stays responsive.
        QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
        timer.start(10);
        QElapsedTimer clock;
        clock.start();
        QTest::mouseClick(dialog.connect_button, Qt::LeftButton);
        // Connecting inside the click would block for the full 1500 ms; the limit of 500 ms tells
        // the two apart.
        QVERIFY(clock.elapsed() < 500);  // the button returns at once
        QCOMPARE(dialog.status_label->text(), "Connecting to FTP server: " + server.address());
        // Typing goes on while the server says nothing.
        QTest::keyClicks(dialog.name_input, "typed meanwhile");
        QTRY_VERIFY_WITH_TIMEOUT(dialog.status_label->text().startsWith("Error connecting"), 10000);
        // At 10 ms a tick, 1.5 seconds allow about 150. Asking for 50 leaves room for a slow
        // machine, while a blocked window would get close to none.
        QVERIFY2(ticks >= 50, qPrintable(QString::number(ticks)));
        QCOMPARE(dialog.name_input->text(), QStringLiteral("typed meanwhile"));
        QVERIFY(dialog.status_label->text().contains("timed out", Qt::CaseInsensitive) ||
                dialog.status_label->text().contains("time-out", Qt::CaseInsensitive));
    }

    void closing_during_an_attempt_data() {
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("the attempt fails later") << false;
        QTest::newRow("the attempt succeeds later") << true;
    }
    void closing_during_an_attempt() {
        QFETCH(bool, succeeds);
        ManagersFixture f;
        TestFtpServerOptions options;
        options.users = {{"anna", kPassword}};
        if (succeeds)
            options.faults.slow_replies = true;  // the login takes a little while
        else
            options.faults.stall = QStringList{"GREETING"};
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        add_credential(server.address(), "anna", kPassword);
        const int sockets = open_sockets();
        auto dialog = std::make_unique<LarkspanEditFolderDialog>();
        // Bounds how long the abandoned attempt can live when the server stays silent, well within
        // the ten seconds allowed for its end below.
        dialog->connect_timeout = std::chrono::milliseconds(1000);
        QTest::mouseClick(dialog->connect_button, Qt::LeftButton);
        // A QPointer turns null when the thread object is deleted, so it can still be asked once
        // the dialog is gone. It must be copied before the dialog is destroyed.
        QPointer<LarkspanFTPConnectThread> attempt = dialog->ftp_thread;
        QVERIFY(attempt && attempt->isRunning());
        dialog.reset();  // closed with the attempt still running
        // The thread object outlives the dialog. If it were deleted along with the dialog while
        // still running, Qt would abort the program.
        QVERIFY(attempt);
        QTRY_VERIFY_WITH_TIMEOUT(attempt.isNull(), 10000);  // it ended and went on its own
        // The login runs to its end, but no PWD or NLST follows: without a dialog to take the
        // connection, no walk begins.
        if (succeeds)
            QTRY_COMPARE(server.commands(),
                         (QStringList{"AUTH TLS", "USER anna", "PASS ******", "FEAT"}));
        // The connection nobody took was closed.
        QTRY_COMPARE(open_sockets(), sockets);
    }
};

// Supplies a main() with a QApplication, which the widgets need. The .moc include after it defines
// the meta-object of a Q_OBJECT class declared in a source file; without it the program does not
// link.
QTEST_MAIN(TestFolderDialog)
#include "test_folder_dialog.moc"
