// The upload window against real servers on loopback (the scripted server and vsftpd): the
// session picker and its failures, folder and file uploads with their command order and
// byte-exact results, a second upload of the same folder, failures among several items, drops
// of folders and files, names the connection cannot carry, and a large upload that leaves the
// UI thread and a monitor of the same session running.

#include "app/main_window.h"
#include "platform/ftp/ftp_client.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/window_fit.h"
#include "session/ftp_tab.h"
#include "storage/display_forms.h"
#include "storage/settings_db.h"
#include "upload/drop_area.h"
#include "upload/larkspan_window.h"

#include "session/session_fixture.h"
#include "sync/sync_fixture.h"

#include <QComboBox>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QtTest>

#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <unistd.h>

using namespace larkspan_test;

namespace {

// Lines the window wrote to standard output.
QStringList lines_of(const CaptureStdout& out) {
    return out.text().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList transfer_commands(const AnyServer& server) {
    QStringList out;
    for (const QString& command : server.commands()) {
        for (const char* name : {"MKD ", "STOR ", "RNFR ", "RNTO ", "DELE "}) {
            if (command.startsWith(QLatin1String(name)))
                out.append(command);
        }
    }
    return out;
}

// The commands that send one file to `remote`: to its temporary name, then renamed into place.
QStringList sent_as(const QString& remote) {
    const int slash = remote.lastIndexOf('/');
    const QString staged =
        remote.left(slash + 1) + "." + remote.mid(slash + 1) + ".larkspan-upload";
    return {"STOR " + staged, "RNFR " + staged, "RNTO " + remote};
}

// Every file and folder below the server's folder, relative to it, sorted.
QStringList server_tree(const AnyServer& server) {
    QStringList out;
    QDirIterator it(server.root(),
                    QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(server.root()).relativeFilePath(it.next()));
    out.sort();
    return out;
}

AnyServer make_server(const QString& kind) {
    return kind == "vsftpd" ? AnyServer::vsftpd() : AnyServer::scripted();
}

QStringList top_level_items(const QTreeWidget* tree) {
    QStringList out;
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        out.append(tree->topLevelItem(i)->text(0));
    out.sort();
    return out;
}

// A main window whose first tab is logged in to a server, with the upload window open on it.
struct Session {
    SessionFixture fixture;
    std::unique_ptr<LarkspanFTPApp> app = std::make_unique<LarkspanFTPApp>();
    LarkspanFTPTab* tab = qobject_cast<LarkspanFTPTab*>(app->tabs->widget(0));
    LarkspanLarkspanWindow* window = nullptr;

    void log_in(const AnyServer& server) {
        tab->ftp = server.login();
        tab->host = server.address();
        app->ftp_connections[tab->session_name] = tab->ftp;
    }
    void open() {
        app->open_larkspan();
        window = app->larkspan_window;
        wait_for_tree();
    }
    // Waits until the last tree load has ended (its lines are not the uploads' lines).
    bool wait_for_tree(int timeout_ms = 20000) {
        QElapsedTimer timer;
        timer.start();
        while (window->folder_loading_thread && timer.elapsed() < timeout_ms)
            QTest::qWait(5);
        return !window->folder_loading_thread;
    }
    // Waits until every queued upload has ended, and the tree has been loaded again.
    bool wait_for_uploads(int timeout_ms = 120000) {
        QSignalSpy spy(window, &LarkspanLarkspanWindow::uploads_finished);
        return (!window->uploading() || spy.wait(timeout_ms)) && wait_for_tree();
    }
};

void write(const QString& path, const QByteArray& content) {
    QDir().mkpath(QFileInfo(path).path());
    write_file(path, content);
}

// The folder w of the example: x.txt, a/y.txt, a/b/z.txt.
void make_example(const QString& w, const QByteArray& tag = "") {
    write(w + "/x.txt", "x content " + tag);
    write(w + "/a/y.txt", QByteArray("y content\r\n\x00\xff", 13) + tag);
    write(w + "/a/b/z.txt", QByteArray(70000, 'z') + tag);
}

// A file whose name is given as bytes.
QByteArray raw_file(const QByteArray& path) {
    std::ifstream in(path.toStdString(), std::ios::binary);
    if (!in)
        return "<missing>";
    return QByteArray::fromStdString(
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

void drop(QWidget* target, const QList<QUrl>& urls, bool* entered = nullptr) {
    QMimeData data;
    data.setUrls(urls);
    const QPoint at = target->rect().center();
    QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &enter);
    if (entered)
        *entered = enter.isAccepted();
    if (!enter.isAccepted())
        return;
    QDropEvent dropped(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(target, &dropped);
}

// A file whose name is given as bytes (which need not be valid UTF-8).
void write_raw(const QByteArray& path, const QByteArray& content) {
    std::ofstream out(path.toStdString(), std::ios::binary);
    out.write(content.constData(), content.size());
}

QTreeWidgetItem* tree_item(QTreeWidget* tree, const QString& path) {
    QTreeWidgetItem* found = nullptr;
    for (const QString& part : path.split('/')) {
        QTreeWidgetItem* next = nullptr;
        const int count = found ? found->childCount() : tree->topLevelItemCount();
        for (int i = 0; i < count; ++i) {
            QTreeWidgetItem* item = found ? found->child(i) : tree->topLevelItem(i);
            if (item->text(0) == part)
                next = item;
        }
        if (!next)
            return nullptr;
        found = next;
    }
    return found;
}

// Clicks an item of the tree like a user (the window must be shown).
void click_item(QTreeWidget* tree, QTreeWidgetItem* item) {
    tree->scrollToItem(item);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, tree->visualItemRect(item).center());
}

}  // namespace

class TestUploadWindow : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void servers_data() {
        QTest::addColumn<QString>("server_kind");
        QTest::newRow("scripted") << "scripted";
        QTest::newRow("vsftpd") << "vsftpd";
    }

    // The window's look and the picker the main window fills; a tab that is not connected
    // gives the warning box at once and nothing else.
    void opening_lists_the_sessions() {
        Session s;
        s.app->add_new_tab();
        CaptureStdout out;
        s.open();
        LarkspanLarkspanWindow* w = s.window;
        QVERIFY(w);
        QCOMPARE(w->windowTitle(), QStringLiteral("Larkspan"));
        // 800 by 600, but no larger than the screen's free area with a title bar (this
        // platform's screen is 800x600), and inside it. It can be made smaller still: its
        // content scrolls, so it fits 1280x800 at 150 % (853x533) with room for a title bar.
        const QRect free = w->screen()->availableGeometry();
        QVERIFY(w->width() <= 800 && w->height() <= 600);
        QVERIFY(w->width() >= 700 && w->height() >= 500);
        QVERIFY2(free.contains(w->frameGeometry()),
                 qPrintable(QString("%1,%2 %3x%4")
                                .arg(w->frameGeometry().x())
                                .arg(w->frameGeometry().y())
                                .arg(w->frameGeometry().width())
                                .arg(w->frameGeometry().height())));
        QVERIFY2(w->minimumSizeHint().width() <= 853 && w->minimumSizeHint().height() <= 480,
                 qPrintable(QString("%1x%2")
                                .arg(w->minimumSizeHint().width())
                                .arg(w->minimumSizeHint().height())));
        QVERIFY(w->isWindow());
        QCOMPARE(w->drag_drop_area->height(), 200);
        QCOMPARE(w->remote_file_tree->headerItem()->text(0), QStringLiteral("Remote Files"));
        QVERIFY(!w->progress_bar->isVisible());
        QCOMPARE(larkspan::ui::plain_text(w->select_folders_button),
                 QStringLiteral("Select Folders"));
        QCOMPARE(larkspan::ui::plain_text(w->select_files_button), QStringLiteral("Select Files"));
        QCOMPARE(w->session_dropdown->count(), 2);
        QCOMPARE(w->session_dropdown->itemText(0), QStringLiteral("Session 1 (Disconnected)"));
        QCOMPARE(w->session_dropdown->itemText(1), QStringLiteral("Session 2 (Disconnected)"));

        const auto warnings = s.fixture.dialogs->of_kind("warning");
        QCOMPARE(warnings.size(), 1);
        QCOMPARE(warnings[0].title, QStringLiteral("Session Not Connected"));
        QCOMPARE(warnings[0].text, QStringLiteral("The selected session is not connected."));
        const QStringList lines = lines_of(out);
        QVERIFY(lines.contains("Session change requested: Session 1 (Disconnected)"));
        QVERIFY(lines.contains("Processed session name: Session 1"));
        QVERIFY(lines.contains("Session Session 1 is not connected."));
        QVERIFY(!w->ftp);

        // Reopening reuses the window and refills the picker.
        s.app->open_larkspan();
        QCOMPARE(s.app->larkspan_window, w);
        QCOMPARE(w->session_dropdown->count(), 2);
    }

    // The View menu entry opens the window; the buttons ask through their choosers and upload
    // what was chosen; cancelled choosers send nothing. Choosing a second connected session
    // fills the tree with the second server's folders.
    void buttons_and_a_second_session() {
        AnyServer first = AnyServer::scripted();
        AnyServer second = AnyServer::scripted();
        QVERIFY2(first.start(), qPrintable(first.error()));
        QVERIFY2(second.start(), qPrintable(second.error()));
        first.make_folder("alpha");
        second.make_folder("beta");
        second.make_folder("beta/deeper");
        Session s;
        s.log_in(first);
        s.app->add_new_tab();
        auto* tab2 = qobject_cast<LarkspanFTPTab*>(s.app->tabs->widget(1));
        tab2->ftp = second.login();
        s.app->ftp_connections[tab2->session_name] = tab2->ftp;

        QAction* entry = nullptr;
        for (QAction* menu : s.app->menuBar()->actions()) {
            for (QAction* a : menu->menu()->actions()) {
                if (menu->text() == "&View" && a->text() == "&Larkspan")
                    entry = a;
            }
        }
        QVERIFY(entry);
        entry->trigger();
        s.window = s.app->larkspan_window;
        QVERIFY(s.window && s.window->isVisible());
        QVERIFY(s.wait_for_tree());
        QCOMPARE(top_level_items(s.window->remote_file_tree), QStringList{"alpha"});
        QCOMPARE(s.window->ftp, s.tab->ftp);

        s.window->session_dropdown->setCurrentIndex(1);
        QVERIFY(s.wait_for_tree());
        QCOMPARE(s.window->ftp, tab2->ftp);
        QCOMPARE(top_level_items(s.window->remote_file_tree), QStringList{"beta"});
        QCOMPARE(s.window->remote_file_tree->topLevelItem(0)->child(0)->text(0),
                 QStringLiteral("deeper"));
        QVERIFY(s.window->remote_file_tree->isEnabled());
        QVERIFY(!s.window->progress_bar->isVisible());

        QTemporaryDir local;
        write(local.filePath("w/in.txt"), "in");
        write(local.filePath("f.txt"), "f");
        second.clear_commands();
        QTest::mouseClick(s.window->select_folders_button, Qt::LeftButton);  // cancelled
        QTest::mouseClick(s.window->select_files_button, Qt::LeftButton);    // cancelled
        QVERIFY(!s.window->uploading());
        s.fixture.dialogs->file_answers.enqueue(local.filePath("w"));
        QTest::mouseClick(s.window->select_folders_button, Qt::LeftButton);
        QVERIFY(s.wait_for_uploads());
        s.fixture.dialogs->files_answers.enqueue(QStringList{local.filePath("f.txt")});
        QTest::mouseClick(s.window->select_files_button, Qt::LeftButton);
        QVERIFY(s.wait_for_uploads());
        const auto folder_calls = s.fixture.dialogs->of_kind("existing_directory");
        const auto file_calls = s.fixture.dialogs->of_kind("open_file_names");
        QCOMPARE(folder_calls.size(), 2);
        QCOMPARE(folder_calls[0].title, QStringLiteral("Select Folder"));
        QCOMPARE(file_calls.size(), 2);
        QCOMPARE(file_calls[0].title, QStringLiteral("Select Files"));
        QCOMPARE(transfer_commands(second),
                 (QStringList{"MKD w"} + sent_as("w/in.txt") + sent_as("f.txt")));
        QCOMPARE(second.file("w/in.txt"), QByteArray("in"));
        QVERIFY(!first.exists("w"));
        // The tree shows what was sent.
        QCOMPARE(top_level_items(s.window->remote_file_tree), (QStringList{"beta", "f.txt", "w"}));
    }

    // While a 200 MiB file goes out, the UI thread keeps turning (a timer on it fires) and a
    // monitor of the same session, which shares the connection, gets its turns between the
    // window's commands instead of waiting for the whole request.
    void a_large_upload_leaves_the_ui_and_a_monitor_running() {
        AnyServer server = AnyServer::scripted();
        QVERIFY2(server.start(), qPrintable(server.error()));
        server.make_folder("mirror");
        Session s;
        s.log_in(server);
        s.tab->sync_timings = fast_timings();
        s.tab->quickconnect_in_use = true;  // no overwrite question
        QTemporaryDir watched;
        TabMessages messages(s.tab);
        s.tab->start_monitor_with_folder(watched.path(), "mirror", server.user(),
                                         server.password());
        QVERIFY(messages.wait_for("Notification|Observer started successfully", 20000));
        s.open();

        QTemporaryDir local;
        const QString w = local.filePath("w");
        QDir().mkpath(w);
        const qint64 big_size = 200ll << 20;
        QCryptographicHash sent(QCryptographicHash::Sha1);
        {
            QFile big(w + "/big.bin");
            QVERIFY(big.open(QIODevice::WriteOnly));
            QByteArray chunk(1 << 20, '\0');
            for (int i = 0; i < 200; ++i) {
                for (int j = 0; j < chunk.size(); j += 4096)
                    chunk[j] = static_cast<char>(i + j / 4096);
                big.write(chunk);
                sent.addData(chunk);
            }
        }
        const int small_files = 300;
        for (int i = 0; i < small_files; ++i)
            write(w + QString::asprintf("/s%03d.txt", i), QByteArray::number(i));

        int ticks = 0;
        QTimer ticker;
        ticker.setInterval(10);
        QObject::connect(&ticker, &QTimer::timeout, [&] {
            if (s.window->uploading())
                ++ticks;
        });
        ticker.start();
        QSignalSpy finished(s.window, &LarkspanLarkspanWindow::uploads_finished);
        s.window->upload_folders({w});
        QVERIFY(s.window->upload_progress_bar->isVisible());
        // Once the big file's bytes are moving, the monitored folder changes.
        QTRY_VERIFY_WITH_TIMEOUT(s.window->upload_progress_bar->value() > 0 || !finished.isEmpty(),
                                 60000);
        QVERIFY(finished.isEmpty());
        QVERIFY(s.window->upload_progress_bar->format().contains(" of 301 files, "));
        write_file(watched.filePath("change.txt"), "changed");
        QVERIFY(finished.wait(120000) || !finished.isEmpty());
        QVERIFY(!s.window->upload_progress_bar->isVisible());
        QVERIFY2(ticks >= 3, qPrintable(QString::number(ticks)));
        QVERIFY(messages.wait_for("Notification|Upload confirmed: " +
                                      watched.filePath("change.txt") + " to mirror/change.txt",
                                  20000));

        const QStringList commands = server.commands();
        const int monitor_stor = commands.indexOf("STOR mirror/change.txt");
        const int last_window_stor = commands.indexOf(
            QString::asprintf("STOR w/.s%03d.txt.larkspan-upload", small_files - 1));
        QVERIFY(monitor_stor > 0);
        QVERIFY(last_window_stor > 0);
        QVERIFY2(monitor_stor < last_window_stor, "the monitor waited for the whole request");

        QFile received(server.root() + "/w/big.bin");
        QVERIFY(received.open(QIODevice::ReadOnly));
        QCOMPARE(received.size(), big_size);
        QCryptographicHash got(QCryptographicHash::Sha1);
        QVERIFY(got.addData(&received));
        QCOMPARE(got.result(), sent.result());
        QCOMPARE(server.file("mirror/change.txt"), QByteArray("changed"));
        s.wait_for_tree();
    }

    // The picker shows each tab's state as it is now, not as it was when the window opened: a
    // tab that logs in (through its own Connect button) is listed as connected at once, and
    // when it is the chosen session its tree is loaded; one that disconnects is listed so
    // when the picker's list opens, and its tree is cleared. No box is shown for either.
    void the_picker_follows_the_tabs_states() {
        AnyServer first = AnyServer::scripted();
        AnyServer second = AnyServer::scripted();
        QVERIFY2(first.start(), qPrintable(first.error()));
        QVERIFY2(second.start(), qPrintable(second.error()));
        first.make_folder("first_site");
        Session s;
        s.app->add_new_tab();
        const QList<LarkspanFTPTab*> tabs = s.app->session_tabs();
        s.open();
        s.window->show();
        QCOMPARE(s.window->session_dropdown->itemText(0),
                 QStringLiteral("Session 1 (Disconnected)"));
        QCOMPARE(s.window->session_dropdown->itemText(1),
                 QStringLiteral("Session 2 (Disconnected)"));
        QCOMPARE(s.fixture.dialogs->of_kind("warning").size(), 1);  // on opening, for Session 1

        const auto connect_tab = [](LarkspanFTPTab* tab, const AnyServer& server) {
            larkspan::storage::add_credential(server.address(), server.user(), server.password());
            tab->load_credentials();
            tab->saved_credentials_dropdown->setCurrentText(
                larkspan::storage::login_key(server.user(), server.address()));
            QTest::mouseClick(tab->connect_button, Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(larkspan::ui::plain_text(tab->connect_button),
                                      QStringLiteral("Disconnect"), 20000);
        };
        connect_tab(tabs[1], second);
        QCOMPARE(s.window->session_dropdown->itemText(1), s.app->tabs->tabText(1));
        QCOMPARE(s.window->session_dropdown->itemText(0),
                 QStringLiteral("Session 1 (Disconnected)"));
        QVERIFY(!s.window->ftp);  // Session 1 is still the one chosen

        connect_tab(tabs[0], first);
        QCOMPARE(s.window->session_dropdown->itemText(0), s.app->tabs->tabText(0));
        QVERIFY(!s.window->session_dropdown->itemText(0).contains("Disconnected"));
        QCOMPARE(s.window->ftp, tabs[0]->ftp);
        QVERIFY(s.wait_for_tree());
        QCOMPARE(top_level_items(s.window->remote_file_tree), QStringList{"first_site"});
        QVERIFY(s.window->destination_label->text().startsWith("Uploads go to: /"));

        QTRY_VERIFY_WITH_TIMEOUT(tabs[0]->folder_loading_thread.isNull(), 10000);
        QTest::mouseClick(tabs[0]->connect_button, Qt::LeftButton);  // Disconnect
        QCOMPARE(larkspan::ui::plain_text(tabs[0]->connect_button), QStringLiteral("Connect"));
        s.window->session_dropdown->showPopup();
        QCOMPARE(s.window->session_dropdown->itemText(0),
                 s.app->tabs->tabText(0) + QStringLiteral(" (Disconnected)"));
        QCOMPARE(s.window->session_dropdown->itemText(1), s.app->tabs->tabText(1));
        s.window->session_dropdown->hidePopup();
        QCOMPARE(s.window->remote_file_tree->topLevelItemCount(), 0);
        QVERIFY2(s.window->destination_label->text().startsWith("Uploads go nowhere: "),
                 qPrintable(s.window->destination_label->text()));
        QCOMPARE(s.fixture.dialogs->of_kind("warning").size(), 1);
        QVERIFY(s.fixture.dialogs->of_kind("critical").isEmpty());
    }

    // The window's uploads are logged in the log of the session they went through (not in the
    // tab that happens to be current), each line once; standard output has each line once too.
    void uploads_are_logged_in_their_session() {
        AnyServer first = AnyServer::scripted();
        AnyServer second = AnyServer::scripted();
        QVERIFY2(first.start(), qPrintable(first.error()));
        QVERIFY2(second.start(), qPrintable(second.error()));
        Session s;
        s.log_in(first);
        s.app->add_new_tab();
        auto* tab2 = qobject_cast<LarkspanFTPTab*>(s.app->tabs->widget(1));
        tab2->ftp = second.login();
        s.app->ftp_connections[tab2->session_name] = tab2->ftp;
        s.open();
        s.window->session_dropdown->setCurrentIndex(1);
        QVERIFY(s.wait_for_tree());
        s.app->tabs->setCurrentIndex(0);

        QTemporaryDir local;
        const QString f = local.filePath("f.txt");
        const QString gone = local.filePath("gone.txt");
        write(f, "f");
        write(local.filePath("w/in.txt"), "in");
        TabMessages messages1(s.tab);
        TabMessages messages2(tab2);
        CaptureStdout out;
        s.window->upload_files({f, gone});
        s.window->upload_folders({local.filePath("w")});
        QVERIFY(s.wait_for_uploads());
        QCOMPARE(second.file("f.txt"), QByteArray("f"));
        QCOMPARE(second.file("w/in.txt"), QByteArray("in"));

        const QString N = QStringLiteral("Notification|");
        const QStringList expected{
            N + "Uploading file: " + f,
            N + "Uploaded file: " + f + " to f.txt",
            N + "Uploading file: " + gone,
            N + "Error uploading file " + gone + ": Cannot open local file " + gone +
                ": No such file or directory",
            N + "File upload finished: 1 of 2 files failed",
            N + "Uploading folder: " + local.filePath("w"),
            N + "Created remote directory: w",
            N + "Uploaded file: " + local.filePath("w/in.txt") + " to w/in.txt",
            N + "Folders uploaded successfully",
            N + "2 files uploaded to /; 1 failed"};
        QTRY_COMPARE(messages2.all(), expected);
        QVERIFY(tab2->log_area->plain_text().contains(" - Uploaded file: " + f + " to f.txt"));
        for (const QString& line : messages1.all())
            QVERIFY2(!line.contains("upload", Qt::CaseInsensitive), qPrintable(line));
        const QStringList printed = lines_of(out);
        for (const QString& line : expected)
            QCOMPARE(printed.count(line.mid(N.size())), 1);
    }

    // Names and captions can repeat; the picker tells the sessions apart and each entry takes
    // the connection of the tab it stands for. Two tabs under one name: each entry its own
    // tab's connection. Two tabs under one caption: the second reads "<caption> (2)".
    void picker_tells_sessions_apart_and_takes_the_one_picked() {
        AnyServer first = AnyServer::scripted();
        AnyServer second = AnyServer::scripted();
        QVERIFY2(first.start(), qPrintable(first.error()));
        QVERIFY2(second.start(), qPrintable(second.error()));
        Session s;
        s.app->add_new_tab();
        s.app->add_new_tab();
        const QList<LarkspanFTPTab*> tabs = s.app->session_tabs();
        tabs[0]->session_name = tabs[1]->session_name = QStringLiteral("New Connection");
        tabs[0]->ftp = first.login();
        tabs[1]->ftp = second.login();
        tabs[2]->ftp = second.login();
        s.app->tabs->setTabText(1, QStringLiteral("Main site"));
        s.app->tabs->setTabText(2, QStringLiteral("Main site"));

        s.open();
        QCOMPARE(s.window->session_dropdown->count(), 3);
        QCOMPARE(s.window->session_dropdown->itemText(0), QStringLiteral("Session 1"));
        QCOMPARE(s.window->session_dropdown->itemText(1), QStringLiteral("Main site"));
        QCOMPARE(s.window->session_dropdown->itemText(2), QStringLiteral("Main site (2)"));
        QCOMPARE(s.window->ftp, tabs[0]->ftp);
        s.window->session_dropdown->setCurrentIndex(1);
        s.wait_for_tree();
        QCOMPARE(s.window->ftp, tabs[1]->ftp);
        s.window->session_dropdown->setCurrentIndex(2);
        s.wait_for_tree();
        QCOMPARE(s.window->ftp, tabs[2]->ftp);
        QCOMPARE(s.window->session_key(), tabs[2]->session_key);
        QVERIFY(s.fixture.dialogs->of_kind("warning").isEmpty());

        // A tab that loses its connection is listed as disconnected at the next refill, and the
        // window names it as the picker does.
        tabs[2]->ftp->close();
        s.app->open_larkspan();
        QCOMPARE(s.window->session_dropdown->itemText(2),
                 QStringLiteral("Main site (2) (Disconnected)"));
        s.window->session_dropdown->setCurrentIndex(2);
        QCOMPARE(s.window->status_label->text(),
                 QStringLiteral("Main site (2) is not connected: connect it in its tab, or "
                                "choose a connected session."));
    }

    // Two tabs opened for quick connects (both start under the same name) to two servers: the
    // second tab's entry uploads to the second server, through its connection, and its lines
    // go to the second tab's log alone.
    void two_quick_connects_upload_each_to_its_own_server() {
        AnyServer first = AnyServer::scripted();
        AnyServer second = AnyServer::scripted();
        QVERIFY2(first.start(), qPrintable(first.error()));
        QVERIFY2(second.start(), qPrintable(second.error()));
        first.make_folder("mirror");
        second.make_folder("mirror");
        QTemporaryDir watched1;
        QTemporaryDir watched2;
        Session s;
        const auto quick_connect = [&s](const AnyServer& server, const QString& watched) {
            larkspan::storage::add_quick_connect(server.address(), server.user(), server.password(),
                                                 watched, "mirror");
            s.app->quick_connect_from_tray(larkspan::storage::all_quick_connects().back().id);
            auto* tab = qobject_cast<LarkspanFTPTab*>(s.app->tabs->currentWidget());
            return tab && wait_for_text(tab->quick_connect_now_button,
                                        QStringLiteral("Disconnect Now"))
                       ? tab
                       : nullptr;
        };
        LarkspanFTPTab* tab1 = quick_connect(first, watched1.path());
        QVERIFY(tab1);
        LarkspanFTPTab* tab2 = quick_connect(second, watched2.path());
        QVERIFY(tab2 && tab2 != tab1);
        QTRY_VERIFY_WITH_TIMEOUT(tab1->folder_loading_thread.isNull(), 10000);
        QTRY_VERIFY_WITH_TIMEOUT(tab2->folder_loading_thread.isNull(), 10000);

        s.open();
        const int entry = s.app->tabs->indexOf(tab2);
        QCOMPARE(entry, 2);
        QCOMPARE(s.window->session_dropdown->itemText(entry),
                 larkspan::storage::connection_label(second.user(), second.address()));
        s.window->session_dropdown->setCurrentIndex(entry);
        QVERIFY(s.wait_for_tree());
        QCOMPARE(s.window->ftp, tab2->ftp);

        QTemporaryDir local;
        const QString f = local.filePath("f.txt");
        write(f, "to the second site");
        TabMessages messages1(tab1);
        TabMessages messages2(tab2);
        s.window->upload_files({f});
        QVERIFY(s.wait_for_uploads());
        QCOMPARE(second.file("f.txt"), QByteArray("to the second site"));
        QCOMPARE(server_tree(first), QStringList{"mirror"});
        QTRY_VERIFY(messages2.all().contains("Notification|Uploaded file: " + f + " to f.txt"));
        QVERIFY(tab2->log_area->plain_text().contains(" - Uploaded file: " + f + " to f.txt"));
        for (const QString& line : messages1.all())
            QVERIFY2(!line.contains("upload", Qt::CaseInsensitive), qPrintable(line));
        QVERIFY(!tab1->log_area->plain_text().contains("Uploaded file"));
    }

    // The chosen session's tab has gone (closed): the error box; an upload then says in the
    // window that there is nothing to send through, and sends nothing.
    void a_session_without_a_tab_leaves_nothing_to_upload_with() {
        Session s;
        s.open();
        QTemporaryDir local;
        write(local.filePath("f.txt"), "f");
        write(local.filePath("w/g.txt"), "g");
        const quint64 gone = s.tab->session_key;
        QCOMPARE(s.window->session_key(), gone);
        s.app->tabs->removeTab(0);
        CaptureStdout out;
        s.window->connect_to_session(gone);
        QVERIFY(!s.window->ftp);
        const auto errors = s.fixture.dialogs->of_kind("critical");
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors[0].title, QStringLiteral("Connection Error"));
        QCOMPARE(errors[0].text, QStringLiteral("No FTP connection found for session: Session 1"));

        s.window->upload_files({local.filePath("f.txt")});
        QVERIFY(!s.window->uploading());
        QCOMPARE(s.window->status_label->text(),
                 QStringLiteral("Nothing uploaded: Session 1 is not connected. Connect it in "
                                "its tab, then try again."));
        s.window->upload_folders({local.filePath("w")});
        QVERIFY(!s.window->uploading());
        QVERIFY(!s.window->upload_progress_row->isVisible());
        const QStringList lines = lines_of(out);
        QVERIFY2(lines.contains("Error uploading files: Session 1 is not connected"),
                 qPrintable(lines.join('\n')));
        QVERIFY(lines.contains("Error uploading folders: Session 1 is not connected"));
        QVERIFY(!lines.contains("Files uploaded successfully"));
        QVERIFY(!lines.contains("Folders uploaded successfully"));
    }

    // The example folder arrives under its own name, nested levels and all: the folder, then at
    // each level its subfolders before its files; byte-exact files; each file sent under a
    // temporary name and renamed into place, nothing else left on the server; the tree then
    // shows it. A second upload of the same folder (a site updated) goes through the folders
    // that now exist and replaces the files, also on a server that does not rename onto an
    // existing name (the old file is moved aside, then deleted).
    void folder_upload_and_update_data() {
        QTest::addColumn<QString>("server_kind");
        QTest::addColumn<bool>("rename_replaces");
        QTest::newRow("scripted") << "scripted" << true;
        QTest::newRow("vsftpd") << "vsftpd" << true;
        QTest::newRow("scripted: no rename onto an existing name") << "scripted" << false;
    }
    void folder_upload_and_update() {
        QFETCH(QString, server_kind);
        QFETCH(bool, rename_replaces);
        if (server_kind == "vsftpd" && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        FtpFaults faults;
        faults.rename_no_replace = !rename_replaces;
        AnyServer server =
            server_kind == "vsftpd" ? AnyServer::vsftpd() : AnyServer::scripted(faults);
        QVERIFY2(server.start(), qPrintable(server.error()));
        Session s;
        s.log_in(server);
        s.open();
        QVERIFY(s.fixture.dialogs->calls.isEmpty());
        QCOMPARE(s.window->ftp, s.tab->ftp);

        QTemporaryDir local;
        const QString w = local.filePath("w");
        make_example(w);
        server.clear_commands();
        CaptureStdout out;
        s.window->upload_folders({w});
        QVERIFY(!s.window->select_folders_button->isEnabled());
        QVERIFY(!s.window->select_files_button->isEnabled());
        QVERIFY(s.wait_for_uploads());
        QVERIFY(s.window->select_folders_button->isEnabled());
        QVERIFY(s.window->select_files_button->isEnabled());
        if (server.has_command_log()) {
            QCOMPARE(transfer_commands(server),
                     (QStringList{"MKD w", "MKD w/a"} + sent_as("w/x.txt") +
                      QStringList{"MKD w/a/b"} + sent_as("w/a/y.txt") + sent_as("w/a/b/z.txt")));
        }
        const QStringList example{"w", "w/a", "w/a/b", "w/a/b/z.txt", "w/a/y.txt", "w/x.txt"};
        QCOMPARE(server_tree(server), example);
        QCOMPARE(server.file("w/x.txt"), QByteArray("x content "));
        QCOMPARE(server.file("w/a/y.txt"), QByteArray("y content\r\n\x00\xff", 13));
        QCOMPARE(server.file("w/a/b/z.txt"), QByteArray(70000, 'z'));
        QVERIFY(lines_of(out).last().startsWith("3 files uploaded to /"));
        QCOMPARE(
            lines_of(out).mid(0, 8),
            (QStringList{
                "Uploading folder: " + w, "Created remote directory: w",
                "Created remote directory: w/a", "Uploaded file: " + w + "/x.txt to w/x.txt",
                "Created remote directory: w/a/b", "Uploaded file: " + w + "/a/y.txt to w/a/y.txt",
                "Uploaded file: " + w + "/a/b/z.txt to w/a/b/z.txt",
                "Folders uploaded successfully"}));
        QTRY_COMPARE_WITH_TIMEOUT(top_level_items(s.window->remote_file_tree), QStringList{"w"},
                                  15000);

        // Again, with changed files.
        make_example(w, "v2");
        server.clear_commands();
        CaptureStdout again;
        s.window->upload_folders({w});
        QVERIFY(s.wait_for_uploads());
        const QStringList lines = lines_of(again);
        QVERIFY2(lines.contains("Remote directory exists: w"), qPrintable(lines.join('\n')));
        QVERIFY(lines.contains("Remote directory exists: w/a"));
        QVERIFY(lines.contains("Remote directory exists: w/a/b"));
        QVERIFY(lines.contains("Folders uploaded successfully"));
        QCOMPARE(s.window->status_label->text(), lines.last());
        QVERIFY(lines.last().startsWith("3 files uploaded to /"));
        QCOMPARE(server_tree(server), example);
        QCOMPARE(server.file("w/x.txt"), QByteArray("x content v2"));
        QCOMPARE(server.file("w/a/y.txt"), QByteArray("y content\r\n\x00\xff", 13) + "v2");
        QCOMPARE(server.file("w/a/b/z.txt"), QByteArray(70000, 'z') + "v2");
        if (server.has_command_log()) {
            const auto replaced = [&](const QString& remote) {
                if (rename_replaces)
                    return sent_as(remote);
                const int slash = remote.lastIndexOf('/');
                const QString old =
                    remote.left(slash + 1) + "." + remote.mid(slash + 1) + ".larkspan-old";
                const QStringList staged = sent_as(remote);
                return staged + QStringList{"RNFR " + remote, "RNTO " + old} + staged.mid(1) +
                       QStringList{"DELE " + old};
            };
            QCOMPARE(transfer_commands(server),
                     (QStringList{"MKD w", "MKD w/a"} + replaced("w/x.txt") +
                      QStringList{"MKD w/a/b"} + replaced("w/a/y.txt") + replaced("w/a/b/z.txt")));
        }
    }

    // A MKD refused for another reason than an existing folder still stops that folder; the
    // next folder of the request goes on, and the summary counts the failure and the files of
    // the folder that were not sent.
    void a_refused_folder_stops_only_its_upload_data() {
        QTest::addColumn<QString>("server_kind");
        QTest::addColumn<QString>("blocker");  // what stands in the way of "a"
        QTest::newRow("scripted: refused") << "scripted"
                                           << "refused";
        QTest::newRow("scripted: a file named a") << "scripted"
                                                  << "file";
        QTest::newRow("vsftpd: a file named a") << "vsftpd"
                                                << "file";
    }
    void a_refused_folder_stops_only_its_upload() {
        QFETCH(QString, server_kind);
        QFETCH(QString, blocker);
        if (server_kind == "vsftpd" && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        FtpFaults faults;
        if (blocker == "refused")
            faults.fail_paths = QStringList{"w/a"};
        AnyServer server =
            server_kind == "vsftpd" ? AnyServer::vsftpd() : AnyServer::scripted(faults);
        QVERIFY2(server.start(), qPrintable(server.error()));
        if (blocker == "file") {
            server.make_folder("w");
            server.put_file("w/a", "not a folder");
        }
        Session s;
        s.log_in(server);
        s.open();
        QTemporaryDir local;
        make_example(local.filePath("w"));
        write(local.filePath("v/other.txt"), "other");
        CaptureStdout out;
        s.window->upload_folders({local.filePath("w"), local.filePath("v")});
        QVERIFY(s.wait_for_uploads());
        const QStringList lines = lines_of(out);
        int errors = 0;
        for (const QString& line : lines)
            errors += line.startsWith("Error uploading folder " + local.filePath("w") + ": ");
        QCOMPARE(errors, 1);
        QVERIFY(!lines.contains("Remote directory exists: w/a"));
        QVERIFY(!server.exists("w/x.txt"));
        QCOMPARE(server.file("v/other.txt"), QByteArray("other"));
        QVERIFY(lines.contains("Folder upload finished: 1 of 2 folders failed"));
        QVERIFY(!lines.contains("Folders uploaded successfully"));
        const QString status = s.window->status_label->text().split('\n').first();
        QVERIFY2(
            status.startsWith("1 file uploaded to /") && status.endsWith("; 1 failed, 3 not sent:"),
            qPrintable(status));
    }

    // Of two files the first cannot be opened: it fails on its own line, the second is sent,
    // and the summary says one of two failed.
    void an_unreadable_file_among_two_data() {
        QTest::addColumn<QString>("server_kind");
        QTest::addColumn<QString>("unreadable");
        QTest::newRow("scripted: dangling link") << "scripted"
                                                 << "link";
        QTest::newRow("scripted: no permission") << "scripted"
                                                 << "mode";
        QTest::newRow("vsftpd: dangling link") << "vsftpd"
                                               << "link";
    }
    void an_unreadable_file_among_two() {
        QFETCH(QString, server_kind);
        QFETCH(QString, unreadable);
        if (server_kind == "vsftpd" && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        if (unreadable == "mode" && ::geteuid() == 0)
            QSKIP("root reads every file");
        AnyServer server = make_server(server_kind);
        QVERIFY2(server.start(), qPrintable(server.error()));
        Session s;
        s.log_in(server);
        s.open();
        QTemporaryDir local;
        const QString first = local.filePath("first.txt");
        const QString second = local.filePath("second.txt");
        if (unreadable == "link") {
            QFile::link(local.filePath("gone.txt"), first);
        } else {
            write(first, "secret");
            QFile::setPermissions(first, QFileDevice::WriteOwner);
        }
        write(second, "second content");
        server.clear_commands();
        CaptureStdout out;
        s.window->upload_files({first, second});
        QVERIFY(s.wait_for_uploads());
        const QStringList lines = lines_of(out);
        QVERIFY2(lines.size() == 6, qPrintable(lines.join('\n')));
        QCOMPARE(lines[0], "Uploading file: " + first);
        QVERIFY2(lines[1].startsWith("Error uploading file " + first + ": Cannot open local file"),
                 qPrintable(lines[1]));
        QCOMPARE(lines[2], "Uploading file: " + second);
        QCOMPARE(lines[3], "Uploaded file: " + second + " to second.txt");
        QCOMPARE(lines[4], QStringLiteral("File upload finished: 1 of 2 files failed"));
        QVERIFY(lines[5].startsWith("1 file uploaded to /") && lines[5].endsWith("; 1 failed"));
        QVERIFY(s.window->status_label->text().endsWith("; 1 failed:\n" + first +
                                                        ": Cannot open local file " + first +
                                                        ": No such file or directory") ||
                unreadable == "mode");
        QVERIFY(!server.exists("first.txt"));
        QCOMPARE(server.file("second.txt"), QByteArray("second content"));
        if (server.has_command_log())
            QCOMPARE(transfer_commands(server), sent_as("second.txt"));
    }

    // A local name that starts with U+FEFF (a byte order mark) is sent under that very name,
    // beside the file of the same name without it, never over it.
    void a_name_with_a_byte_order_mark_is_its_own_name_data() {
        QTest::addColumn<bool>("as_folder");
        QTest::newRow("files chosen") << false;
        QTest::newRow("a folder chosen") << true;
    }
    void a_name_with_a_byte_order_mark_is_its_own_name() {
        QFETCH(bool, as_folder);
        FtpFaults utf8;
        utf8.utf8 = true;
        AnyServer server = AnyServer::scripted(utf8);
        QVERIFY2(server.start(), qPrintable(server.error()));
        Session s;
        s.log_in(server);
        s.open();
        QTemporaryDir local;
        QVERIFY(QDir(local.path()).mkdir("w"));
        const QString marked = QChar(0xfeff) + QStringLiteral("a.txt");
        write(local.filePath("w/" + marked), "bom");
        write(local.filePath("w/a.txt"), "plain");
        if (as_folder)
            s.window->upload_folders({local.filePath("w")});
        else
            s.window->upload_files({local.filePath("w/" + marked), local.filePath("w/a.txt")});
        QVERIFY(s.wait_for_uploads());
        // A chosen folder arrives under its own name; chosen files go into the destination.
        const QString folder = as_folder ? "w/" : "";
        QCOMPARE(server.file(folder + marked), QByteArray("bom"));
        QCOMPARE(server.file(folder + "a.txt"), QByteArray("plain"));
    }

    // A failure is one line of the status, whatever the file's name holds: a line break, a
    // line separator or a character without width in it is shown as its code.
    void a_failure_is_one_line_of_the_status() {
        AnyServer server = make_server("scripted");
        QVERIFY2(server.start(), qPrintable(server.error()));
        Session s;
        s.log_in(server);
        s.open();
        QTemporaryDir local;
        const QString name = QString::fromUtf8("a\nb\u2028c\u200B.txt");
        const QString first = local.filePath(name);
        write(first, "x");
        CaptureStdout out;
        s.window->upload_files({first});
        QVERIFY(s.wait_for_uploads());
        const QString shown = local.filePath("a[U+000A]b[U+2028]c[U+200B].txt");
        const QStringList status = s.window->status_label->text().split('\n');
        QVERIFY2(status.size() == 2, qPrintable(status.join("\n")));
        QCOMPARE(status[0], QStringLiteral("0 files uploaded to /; 1 failed:"));
        QVERIFY2(status[1].startsWith(shown + ": The path cannot be sent to the server"),
                 qPrintable(status[1]));
    }

    // Real drag-and-drop events: a drag without URLs is refused; a drop of a folder and two
    // files uploads the folder under its own name, like a chosen folder, and the files by name.
    void drops_of_folders_and_files_data() { servers_data(); }
    void drops_of_folders_and_files() {
        QFETCH(QString, server_kind);
        if (server_kind == "vsftpd" && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        AnyServer server = make_server(server_kind);
        QVERIFY2(server.start(), qPrintable(server.error()));
        Session s;
        s.log_in(server);
        s.open();
        QTemporaryDir local;
        const QString w = local.filePath("w");
        make_example(w);
        write(local.filePath("one.txt"), "one");
        write(local.filePath("two.bin"), QByteArray(5000, '\x02'));

        {
            QMimeData text;
            text.setText("not a file");
            QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton,
                                  Qt::NoModifier);
            QApplication::sendEvent(s.window->drag_drop_area, &enter);
            QVERIFY(!enter.isAccepted());
        }

        CaptureStdout out;
        bool entered = false;
        drop(s.window->drag_drop_area,
             {QUrl::fromLocalFile(w), QUrl::fromLocalFile(local.filePath("one.txt")),
              QUrl::fromLocalFile(local.filePath("two.bin"))},
             &entered);
        QVERIFY(entered);
        QVERIFY(s.window->uploading());
        // While the uploads run, the drop area takes no new drag.
        bool entered_while_busy = true;
        drop(s.window->drag_drop_area, {QUrl::fromLocalFile(local.filePath("one.txt"))},
             &entered_while_busy);
        QVERIFY(!entered_while_busy);
        QVERIFY(s.wait_for_uploads());

        // The folder arrives under its own name, every level below it too.
        QCOMPARE(server_tree(server), (QStringList{"one.txt", "two.bin", "w", "w/a", "w/a/b",
                                                   "w/a/b/z.txt", "w/a/y.txt", "w/x.txt"}));
        QCOMPARE(server.file("w/x.txt"), QByteArray("x content "));
        QCOMPARE(server.file("w/a/b/z.txt"), QByteArray(70000, 'z'));
        QCOMPARE(server.file("one.txt"), QByteArray("one"));
        QCOMPARE(server.file("two.bin"), QByteArray(5000, '\x02'));
        const QStringList lines = lines_of(out);
        QVERIFY2(lines.contains("Folders uploaded successfully"), qPrintable(lines.join('\n')));
        QVERIFY(lines.contains("Files uploaded successfully"));
        QVERIFY(lines.contains("Uploaded file: " + local.filePath("one.txt") + " to one.txt"));
    }

    // A link to a folder is created on the server but not entered; hidden files go too.
    void a_link_to_a_folder_is_created_not_entered() {
        AnyServer server = AnyServer::scripted();
        QVERIFY2(server.start(), qPrintable(server.error()));
        Session s;
        s.log_in(server);
        s.open();
        QTemporaryDir local;
        write(local.filePath("elsewhere/secret.txt"), "not sent");
        write(local.filePath("w/real/f.txt"), "f");
        write(local.filePath("w/.hidden"), "h");
        QVERIFY(QFile::link(local.filePath("elsewhere"), local.filePath("w/link")));
        server.clear_commands();
        s.window->upload_folders({local.filePath("w")});
        QVERIFY(s.wait_for_uploads());
        QCOMPARE(transfer_commands(server), (QStringList{"MKD w", "MKD w/link", "MKD w/real"} +
                                             sent_as("w/.hidden") + sent_as("w/real/f.txt")));
        QCOMPARE(server.file("w/real/f.txt"), QByteArray("f"));
        QVERIFY(!server.exists("w/link/secret.txt"));
    }

    // Closing the window hides it; the main window going away in the middle of an upload
    // stops it at once, without a fault, and the window's threads end with it.
    void closing_hides_and_ending_stops_an_upload() {
        AnyServer server = AnyServer::scripted();
        QVERIFY2(server.start(), qPrintable(server.error()));
        Session s;
        s.log_in(server);
        s.open();
        QPointer<LarkspanLarkspanWindow> window = s.window;
        window->close();
        QVERIFY(window);
        QVERIFY(!window->isVisible());
        s.app->open_larkspan();
        QCOMPARE(s.app->larkspan_window, window.data());
        QVERIFY(window->isVisible());
        s.wait_for_tree();

        QTemporaryDir local;
        {
            QFile big(local.filePath("big.bin"));
            QVERIFY(big.open(QIODevice::WriteOnly));
            const QByteArray chunk(1 << 20, 'b');
            for (int i = 0; i < 256; ++i)
                big.write(chunk);
        }
        window->upload_files({local.filePath("big.bin")});
        QTRY_VERIFY_WITH_TIMEOUT(window->upload_progress_bar->value() > 0 || !window->uploading(),
                                 30000);
        QVERIFY(window->uploading());
        s.app.reset();
        QVERIFY(!window);
    }

    // A name the control connection cannot carry (outside Latin-1) fails before anything is
    // sent for it; the rest goes on.
    void names_outside_latin1_data() { servers_data(); }
    void names_outside_latin1() {
        QFETCH(QString, server_kind);
        if (server_kind == "vsftpd" && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        AnyServer server = make_server(server_kind);
        QVERIFY2(server.start(), qPrintable(server.error()));
        Session s;
        s.log_in(server);
        s.open();
        QTemporaryDir local;
        const QString odd = local.filePath(QString::fromUtf8("\xe6\x97\xa5\xe6\x9c\xac.txt"));
        write(odd, "nihon");
        write(local.filePath("caf\xc3\xa9.txt"), "latin");
        write(local.filePath("w/\xe2\x82\xac/in.txt"), "euro");
        server.clear_commands();
        CaptureStdout out;
        s.window->upload_files({odd, local.filePath("caf\xc3\xa9.txt")});
        s.window->upload_folders({local.filePath("w")});
        QVERIFY(s.wait_for_uploads());
        const QStringList lines = lines_of(out);
        bool file_error = false;
        bool folder_error = false;
        for (const QString& line : lines) {
            file_error |= line.startsWith("Error uploading file " + odd + ": ");
            folder_error |= line.startsWith("Error uploading folder " + local.filePath("w") + ": ");
        }
        QVERIFY2(file_error && folder_error, qPrintable(lines.join('\n')));
        // The name travels as Latin-1: the scripted server stores names as UTF-8, vsftpd
        // stores the bytes it got.
        QCOMPARE(server.has_command_log() ? server.file(QString::fromUtf8("caf\xc3\xa9.txt"))
                                          : raw_file(server.root().toUtf8() + "/caf\xe9.txt"),
                 QByteArray("latin"));
        if (server.has_command_log())
            QCOMPARE(transfer_commands(server),
                     (sent_as(QString::fromUtf8("caf\xc3\xa9.txt")) + QStringList{"MKD w"}));
    }

    // The window takes the session's connection at each request: after the session reconnected
    // in its tab (a new connection, the old one closed), an upload goes over the new one; once
    // the session has no connection, the window says so and sends nothing.
    void each_request_takes_the_sessions_connection_as_it_is_now() {
        AnyServer server = AnyServer::scripted();
        QVERIFY2(server.start(), qPrintable(server.error()));
        Session s;
        s.log_in(server);
        s.open();
        s.window->show();
        QTemporaryDir local;
        write(local.filePath("f.txt"), "after the reconnect");

        const SessionConnection old = s.tab->ftp;
        s.tab->ftp = server.login();  // the tab reconnected
        {
            std::lock_guard<std::mutex> lock(old->mutex());
            old->close();
        }
        CaptureStdout out;
        s.window->upload_files({local.filePath("f.txt")});
        QVERIFY(s.wait_for_uploads());
        QCOMPARE(server.file("f.txt"), QByteArray("after the reconnect"));
        QCOMPARE(s.window->ftp, s.tab->ftp);
        QCOMPARE(s.window->status_label->text(), QStringLiteral("1 file uploaded to /"));
        QVERIFY(lines_of(out).contains("1 file uploaded to /"));
        QTRY_VERIFY(top_level_items(s.window->remote_file_tree).contains("f.txt"));

        {
            std::lock_guard<std::mutex> lock(s.tab->ftp->mutex());
            s.tab->ftp->close();  // the connection was lost
        }
        server.clear_commands();
        write(local.filePath("g.txt"), "never sent");
        s.window->upload_files({local.filePath("g.txt")});
        QVERIFY(!s.window->uploading());
        QCOMPARE(s.window->status_label->text(),
                 QStringLiteral("Nothing uploaded: Session 1 is not connected. Connect it in its "
                                "tab, then try again."));
        QCOMPARE(s.window->destination_label->text(),
                 QStringLiteral("Uploads go nowhere: Session 1 is not connected."));
        QCOMPARE(s.window->remote_file_tree->topLevelItemCount(), 0);
        QVERIFY(!server.exists("g.txt"));
        QVERIFY(transfer_commands(server).isEmpty());
    }

    // Uploads go to the folder selected in the tree (clicked like a user), to the folder
    // holding a selected file, or to the connection's current folder when nothing is
    // selected; the window says where before and after.
    void uploads_go_to_the_selected_folder_data() {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<QString>("destination");  // the window's line before the upload
        QTest::addColumn<QString>("folder");       // where the files land, relative
        QTest::addColumn<QString>("status");
        QTest::newRow("nothing selected")
            << ""
            << "Uploads go to: / (select a folder in the tree to change it)"
            << ""
            << "3 files uploaded to /";
        QTest::newRow("a folder") << "upload"
                                  << "Uploads go to: /upload"
                                  << "upload/"
                                  << "3 files uploaded to /upload";
        QTest::newRow("a file: the folder holding it")
            << "upload/old.txt"
            << "Uploads go to: /upload/old.txt (the folder holding it, if it is a file)"
            << "upload/"
            << "3 files uploaded to /upload";
        QTest::newRow("an empty folder")
            << "upload/empty"
            << "Uploads go to: /upload/empty (the folder holding it, if it is a file)"
            << "upload/empty/"
            << "3 files uploaded to /upload/empty";
    }
    void uploads_go_to_the_selected_folder() {
        QFETCH(QString, selected);
        QFETCH(QString, destination);
        QFETCH(QString, folder);
        QFETCH(QString, status);
        AnyServer server = AnyServer::scripted();
        QVERIFY2(server.start(), qPrintable(server.error()));
        server.make_folder("upload/empty");
        server.put_file("upload/old.txt", "old");
        Session s;
        s.log_in(server);
        s.open();
        s.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(s.window));
        s.window->remote_file_tree->expandAll();
        if (!selected.isEmpty()) {
            QTreeWidgetItem* item = tree_item(s.window->remote_file_tree, selected);
            QVERIFY(item);
            click_item(s.window->remote_file_tree, item);
        }
        QTRY_COMPARE(s.window->destination_label->text(), destination);

        QTemporaryDir local;
        QStringList files;
        for (int i = 1; i <= 3; ++i) {
            files.append(local.filePath(QString("f%1.txt").arg(i)));
            write(files.last(), QByteArray::number(i));
        }
        server.clear_commands();
        s.window->upload_files(files);
        QVERIFY(s.wait_for_uploads());
        QCOMPARE(
            transfer_commands(server),
            sent_as(folder + "f1.txt") + sent_as(folder + "f2.txt") + sent_as(folder + "f3.txt"));
        QCOMPARE(server.file(folder + "f2.txt"), QByteArray("2"));
        QCOMPARE(s.window->status_label->text(), status);
        // The tree is listed again; the selection stays, and so does where uploads go.
        if (!selected.isEmpty()) {
            QVERIFY(tree_item(s.window->remote_file_tree, selected));
            QCOMPARE(s.window->remote_file_tree->selectedItems(),
                     QList<QTreeWidgetItem*>{tree_item(s.window->remote_file_tree, selected)});
            QTRY_VERIFY(
                s.window->destination_label->text().startsWith("Uploads go to: /" + selected));
        }
    }

    // The progress row is hidden on a fresh window and between uploads; while bytes move it
    // shows the speed and the time left; Cancel gives the request up, sends nothing more and
    // says so.
    void progress_shows_speed_and_cancel_stops() {
        // A server that takes the upload slowly: the cancel always comes while it is on its way.
        FtpFaults slow;
        slow.stor_rate = 2 << 20;
        AnyServer server = AnyServer::scripted(slow);
        QVERIFY2(server.start(), qPrintable(server.error()));
        Session s;
        s.log_in(server);
        s.open();
        s.window->show();
        QVERIFY(QTest::qWaitForWindowExposed(s.window));
        QVERIFY(!s.window->upload_progress_row->isVisible());
        QVERIFY(!s.window->progress_bar->isVisible());
        QCOMPARE(s.window->status_label->text(), QString());

        QTemporaryDir local;
        {
            QFile big(local.filePath("big.bin"));
            QVERIFY(big.open(QIODevice::WriteOnly));
            QVERIFY(big.resize(qint64(64) << 20));  // sparse: costs no disk here
        }
        write(local.filePath("after.txt"), "after");
        CaptureStdout out;
        s.window->upload_files({local.filePath("big.bin"), local.filePath("after.txt")});
        QVERIFY(s.window->upload_progress_row->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(s.window->upload_progress_bar->format().contains(" left"), 60000);
        QVERIFY2(s.window->upload_progress_bar->format().contains("/s, "),
                 qPrintable(s.window->upload_progress_bar->format()));
        QSignalSpy finished(s.window, &LarkspanLarkspanWindow::uploads_finished);
        QTest::mouseClick(s.window->cancel_button, Qt::LeftButton);
        QVERIFY(finished.wait(30000));
        QVERIFY(!s.window->upload_progress_row->isVisible());
        QCOMPARE(
            s.window->status_label->text(),
            QStringLiteral("Upload cancelled: 0 files uploaded to /; 1 cancelled, 1 not sent"));
        QVERIFY(lines_of(out).contains("Upload cancelled"));
        QVERIFY(!lines_of(out).contains("Files uploaded successfully"));
        QVERIFY(!server.exists("after.txt"));
        QVERIFY(s.window->select_files_button->isEnabled());
        s.wait_for_tree();
    }

    // An upload stopped in the middle of a large file, by Cancel or by the server going away
    // (killed), never leaves a part of it under the file's real name: the bytes went to the
    // temporary name, which a cancel deletes and a dead server keeps, and the window says so.
    // The summary counts what was sent, cancelled, failed and not sent, the files of a folder
    // whose turn had not come yet included.
    void a_stopped_upload_leaves_nothing_under_the_real_name_data() {
        QTest::addColumn<QString>("server_kind");
        QTest::addColumn<QString>("how");
        QTest::newRow("scripted: cancelled") << "scripted"
                                             << "cancel";
        QTest::newRow("vsftpd: cancelled") << "vsftpd"
                                           << "cancel";
        // (Stopping vsftpd ends its listener only: the session's own process goes on.)
        QTest::newRow("scripted: server killed") << "scripted"
                                                 << "kill";
    }
    void a_stopped_upload_leaves_nothing_under_the_real_name() {
        QFETCH(QString, server_kind);
        QFETCH(QString, how);
        if (server_kind == "vsftpd" && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        AnyServer server = make_server(server_kind);
        QVERIFY2(server.start(), qPrintable(server.error()));
        Session s;
        s.log_in(server);
        s.open();
        s.window->show();
        QTemporaryDir local;
        write(local.filePath("first.txt"), "first");
        {
            QFile big(local.filePath("big.bin"));
            QVERIFY(big.open(QIODevice::WriteOnly));
            QVERIFY(big.resize(qint64(4) << 30));  // sparse: costs no disk here
        }
        write(local.filePath("after.txt"), "after");
        write(local.filePath("last.txt"), "last");
        const QString staged = server.root() + "/.big.bin.larkspan-upload";
        write(local.filePath("site/a.html"), "a");
        write(local.filePath("site/b.html"), "b");
        s.window->upload_files({local.filePath("first.txt"), local.filePath("big.bin"),
                                local.filePath("after.txt"), local.filePath("last.txt")});
        s.window->upload_folders({local.filePath("site")});  // waits for its turn
        // The big file's bytes are arriving, under the temporary name.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(staged).size() > (1 << 20) || !s.window->uploading(),
                                 60000);
        QVERIFY(s.window->uploading());
        QVERIFY(!server.exists("big.bin"));
        QSignalSpy finished(s.window, &LarkspanLarkspanWindow::uploads_finished);
        if (how == "cancel")
            QTest::mouseClick(s.window->cancel_button, Qt::LeftButton);
        else
            server.stop();
        QVERIFY(finished.wait(60000));
        const QString status = s.window->status_label->text();
        QVERIFY2(!server.exists("big.bin"), qPrintable(status));
        QCOMPARE(server.file("first.txt"), QByteArray("first"));
        if (how == "cancel") {
            QCOMPARE(server_tree(server), QStringList{"first.txt"});
            // "... to /" on the scripted server, "... to <the user's home>" on vsftpd.
            QVERIFY2(status.startsWith("Upload cancelled: 1 file uploaded to /") &&
                         status.endsWith("; 1 cancelled, 4 not sent") && !status.contains('\n'),
                     qPrintable(status));
        } else {
            // Nobody is left to delete the part: it stays under the temporary name, and the
            // window names it. The files after it fail, and nothing is said to be left of them.
            QCOMPARE(server_tree(server), (QStringList{".big.bin.larkspan-upload", "first.txt"}));
            QStringList lines = status.split('\n');
            QVERIFY2(lines.size() == 6, qPrintable(status));
            QVERIFY2(lines[0].endsWith("; 4 failed, 2 not sent:"), qPrintable(status));
            QVERIFY2(lines[1].startsWith(local.filePath("big.bin") + ": "), qPrintable(status));
            QVERIFY2(lines[5].startsWith("Left on the server: .big.bin.larkspan-upload, an "
                                         "incomplete copy of big.bin (it could not be deleted: "),
                     qPrintable(status));
        }
    }

    // A server that refuses to rename the sent copy into place: the upload fails and says why,
    // the copy is deleted again and the server's own file under that name stays as it was.
    void a_refused_rename_keeps_the_servers_file_data() {
        QTest::addColumn<bool>("existing");
        QTest::newRow("a file there already") << true;
        QTest::newRow("a new file") << false;
    }
    void a_refused_rename_keeps_the_servers_file() {
        QFETCH(bool, existing);
        FtpFaults faults;
        faults.replies["RNTO"] = "553 Renaming is not allowed here.";
        AnyServer server = AnyServer::scripted(faults);
        QVERIFY2(server.start(), qPrintable(server.error()));
        if (existing)
            server.put_file("page.html", "the live page");
        Session s;
        s.log_in(server);
        s.open();
        QTemporaryDir local;
        write(local.filePath("page.html"), "the new page");
        s.window->upload_files({local.filePath("page.html")});
        QVERIFY(s.wait_for_uploads());
        QCOMPARE(server_tree(server), existing ? QStringList{"page.html"} : QStringList());
        if (existing)
            QCOMPARE(server.file("page.html"), QByteArray("the live page"));
        QCOMPARE(s.window->status_label->text(),
                 "0 files uploaded to /; 1 failed:\n" + local.filePath("page.html") +
                     ": The uploaded copy could not be renamed to page.html: 553 Renaming is not "
                     "allowed here.");
    }

    // Every progress report counts the files already finished in full: the bytes never fall
    // back when the next file starts, and the last report is the whole request.
    void progress_counts_finished_files_in_full() {
        AnyServer server = AnyServer::scripted();
        QVERIFY2(server.start(), qPrintable(server.error()));
        Session s;
        s.log_in(server);
        s.open();
        QTemporaryDir local;
        const QList<qint64> sizes{3 << 20, 2 << 20, 1 << 20};
        QStringList files;
        QList<qint64> finished_bytes{0};  // bytes of the first n files
        for (int i = 0; i < sizes.size(); ++i) {
            files.append(local.filePath(QString("p%1.bin").arg(i)));
            write(files.last(), QByteArray(static_cast<int>(sizes[i]), char('a' + i)));
            finished_bytes.append(finished_bytes.last() + sizes[i]);
        }
        QSignalSpy reports(s.window, &LarkspanLarkspanWindow::upload_progress);
        s.window->upload_files(files);
        QVERIFY(s.wait_for_uploads());
        QVERIFY(reports.size() >= 2);
        qint64 previous = 0;
        for (const QList<QVariant>& report : reports) {
            const qint64 done = report[0].toLongLong();
            const int files_done = report[2].toInt();
            QCOMPARE(report[1].toLongLong(), finished_bytes.last());
            QVERIFY2(done >= finished_bytes[files_done],
                     qPrintable(QString("%1 bytes after %2 files").arg(done).arg(files_done)));
            QVERIFY(done >= previous);
            previous = done;
        }
        QCOMPARE(reports.last()[0].toLongLong(), finished_bytes.last());
        QCOMPARE(reports.last()[2].toInt(), 3);
    }

    // A folder upload that cannot list its folder sends nothing and says so: never "Folders
    // uploaded successfully".
    void a_folder_that_cannot_be_listed_is_a_failure_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("deleted after it was chosen") << "deleted";
        QTest::newRow("a file, not a folder") << "file";
        QTest::newRow("unreadable") << "unreadable";
    }
    void a_folder_that_cannot_be_listed_is_a_failure() {
        QFETCH(QString, kind);
        if (kind == "unreadable" && ::geteuid() == 0)
            QSKIP("root lists every folder");
        AnyServer server = AnyServer::scripted();
        QVERIFY2(server.start(), qPrintable(server.error()));
        Session s;
        s.log_in(server);
        s.open();
        QTemporaryDir local;
        const QString w = local.filePath("w");
        if (kind == "file") {
            write(w, "a file");
        } else {
            write(w + "/in.txt", "in");
            if (kind == "unreadable")
                QFile::setPermissions(w, QFileDevice::WriteOwner);
        }
        s.fixture.dialogs->file_answers.enqueue(w);
        if (kind == "deleted") {
            // The chooser answers, then the folder goes before the upload lists it.
            QObject::connect(s.window->select_folders_button, &QPushButton::pressed,
                             [w] { QDir(w).removeRecursively(); });
        }
        server.clear_commands();
        CaptureStdout out;
        QTest::mouseClick(s.window->select_folders_button, Qt::LeftButton);
        QVERIFY(s.wait_for_uploads());
        QFile::setPermissions(
            w, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        const QStringList lines = lines_of(out);
        QVERIFY2(!lines.contains("Folders uploaded successfully"), qPrintable(lines.join('\n')));
        QVERIFY(lines.contains("Folder upload finished: 1 of 1 folders failed"));
        bool reported = false;
        for (const QString& line : lines)
            reported |= line.startsWith("Error uploading folder " + w +
                                        ": Cannot list the local folder " + w + ": ");
        QVERIFY(reported);
        QVERIFY2(s.window->status_label->text().startsWith("0 files uploaded to /; 1 failed:\n" +
                                                           w + ": Cannot list the local folder"),
                 qPrintable(s.window->status_label->text()));
        QVERIFY(transfer_commands(server).isEmpty());
    }

    // Local names are kept as the bytes the system gave them, from the chooser or the drop to
    // the open. A file named "caf\xe9.txt" (not valid UTF-8) beside one really named
    // "caf\uFFFD.txt": choosing or dropping the first never sends the second; it is reported
    // and nothing is sent. A folder whose own name is not valid UTF-8 cannot be named on the
    // server: it is reported by its very bytes and nothing of it is sent. A valid name inside
    // it is sent from that very folder.
    void local_names_keep_their_bytes_data() {
        QTest::addColumn<QString>("how");    // "chosen" or "dropped"
        QTest::addColumn<QString>("what");   // "bad file", "bad file, no twin", "bad folder"
        QTest::addColumn<QString>("error");  // what the error line holds; "" for none
        const QString not_utf8 = "caf\\xE9.txt is not valid UTF-8; it is not uploaded";
        QTest::newRow("chosen file beside its twin")
            << "chosen"
            << "bad file"
            << "cannot be told from that of another local file";
        QTest::newRow("dropped file beside its twin") << "dropped"
                                                      << "bad file" << not_utf8;
        QTest::newRow("chosen file alone") << "chosen"
                                           << "bad file, no twin" << not_utf8;
        const QString folder_not_utf8 = "d\\xE9 is not valid UTF-8; it is not uploaded";
        QTest::newRow("chosen folder") << "chosen"
                                       << "bad folder" << folder_not_utf8;
        QTest::newRow("dropped folder") << "dropped"
                                        << "bad folder" << folder_not_utf8;
        QTest::newRow("dropped file in that folder") << "dropped"
                                                     << "file in bad folder"
                                                     << "";
    }
    void local_names_keep_their_bytes() {
        QFETCH(QString, how);
        QFETCH(QString, what);
        QFETCH(QString, error);
        // A server that takes UTF-8 names: the twin's name could travel.
        FtpFaults utf8;
        utf8.utf8 = true;
        AnyServer server = AnyServer::scripted(utf8);
        QVERIFY2(server.start(), qPrintable(server.error()));
        Session s;
        s.log_in(server);
        s.open();
        QTemporaryDir local;
        const QByteArray root = QFile::encodeName(local.path());
        const QByteArray bad = root + "/caf\xe9.txt";
        const QByteArray twin = root + "/caf\xef\xbf\xbd.txt";
        const QByteArray folder = root + "/d\xe9";
        // Names that are not UTF-8 are beyond the temporary folder's own clean-up.
        struct RawCleanup {
            QList<QByteArray> files;
            QByteArray folder;
            ~RawCleanup() {
                for (const QByteArray& f : files)
                    ::unlink(f.constData());
                ::rmdir(folder.constData());
            }
        } cleanup{{bad, twin, folder + "/in.txt"}, folder};
        write_raw(bad, "the chosen one");
        if (what == "bad file")
            write_raw(twin, "its twin");
        ::mkdir(folder.constData(), 0755);
        write_raw(folder + "/in.txt", "inside");
        const QByteArray item = what.startsWith("bad file") ? bad
                                : what == "bad folder"      ? folder
                                                            : folder + "/in.txt";
        const bool is_folder = what == "bad folder";

        server.clear_commands();
        CaptureStdout out;
        if (how == "chosen") {
            // A chooser gives names as text, with U+FFFD for the bytes that are not UTF-8.
            const QString text = QFile::decodeName(item);
            QVERIFY(text.contains(QChar(0xFFFD)));
            if (is_folder) {
                s.fixture.dialogs->file_answers.enqueue(text);
                QTest::mouseClick(s.window->select_folders_button, Qt::LeftButton);
            } else {
                s.fixture.dialogs->files_answers.enqueue(QStringList{text});
                QTest::mouseClick(s.window->select_files_button, Qt::LeftButton);
            }
        } else {
            drop(s.window->drag_drop_area,
                 {QUrl::fromEncoded("file://" + item.toPercentEncoding("/"))});
        }
        QVERIFY(s.wait_for_uploads());
        const QStringList lines = lines_of(out);
        QVERIFY(!server.exists(QString::fromUtf8("caf\xef\xbf\xbd.txt")));
        if (error.isEmpty()) {
            QCOMPARE(server.file("in.txt"), QByteArray("inside"));
            QCOMPARE(transfer_commands(server), sent_as("in.txt"));
            QVERIFY2(lines.contains(is_folder ? "Folders uploaded successfully"
                                              : "Files uploaded successfully"),
                     qPrintable(lines.join('\n')));
        } else {
            QVERIFY2(transfer_commands(server).isEmpty(), qPrintable(lines.join('\n')));
            bool reported = false;
            for (const QString& line : lines)
                reported |= line.startsWith("Error") && line.contains(error);
            QVERIFY2(reported, qPrintable(lines.join('\n')));
            QVERIFY(lines.contains(is_folder ? "Folder upload finished: 1 of 1 folders failed"
                                             : "File upload finished: 1 of 1 files failed"));
            QVERIFY(s.window->status_label->text().startsWith("0 files uploaded to /; 1 failed:"));
        }
    }
};

QTEST_MAIN(TestUploadWindow)
#include "test_upload_window.moc"
