// Folder monitors started and stopped through the session tab: the quick connect, the
// "Monitor Selected Folder" button, the disconnect buttons and the end of the program.

#include "app/main_window.h"
#include "platform/ftp/ftp_client.h"
#include "platform/ui/keyboard.h"
#include "session/ftp_tab.h"
#include "storage/display_forms.h"
#include "storage/settings_db.h"
#include "sync/observer_thread.h"

#include "session/session_fixture.h"
#include "sync/monitor_status.h"
#include "sync_fixture.h"

#include <QComboBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QtTest>

#include <thread>

using namespace larkspan_test;
using namespace larkspan::storage;
using namespace std::chrono_literals;

namespace {

// Leading part of the messages the tests look for. count() puts it in front of the caller's
// prefix, so callers of count() and wait_count() pass only the words after the bar, while direct
// calls of contains() and wait_for() add it themselves.
const QString NO = QStringLiteral("Notification|");

// Owns the program's main window and points at its first tab. `app` is declared before `tab`
// because members are initialised in that order and `tab` is read out of `app`. The tab belongs to
// the window, so `tab` must not be used once `app` has been reset.
struct Window {
    std::unique_ptr<LarkspanFTPApp> app = std::make_unique<LarkspanFTPApp>();
    LarkspanFTPTab* tab;
    Window() : tab(qobject_cast<LarkspanFTPTab*>(app->tabs->widget(0))) {
        // The short waits are set before anything connects; a test that needs other values
        // overrides them after building the Window and before connecting.
        tab->connect_backoff_seconds = 0.01;
        tab->connect_timeout = 3000ms;
        tab->sync_timings = fast_timings();
    }
};

// Messages of the tab (without title and stamp) that start with `prefix`.
int count(const TabMessages& messages, const QString& prefix) {
    // Matches by the start of the text, so "Upload confirmed: " counts the uploads of every file,
    // and adding a path narrows it to one.
    int n = 0;
    for (const QString& m : messages.all())
        n += m.startsWith(NO + prefix) ? 1 : 0;
    return n;
}
// Polls until at least `times` messages with the prefix exist. The number is a total since
// `messages` was made, not since this call: a test that has already seen one "Observer started
// successfully" asks for 2 to wait for the next. Waiting through qWait keeps the event loop
// running, which messages from worker threads need to reach the tab.
bool wait_count(const TabMessages& messages, const QString& prefix, int times = 1,
                int timeout_ms = 20000) {
    QElapsedTimer timer;
    timer.start();
    while (count(messages, prefix) < times) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QTest::qWait(10);
    }
    return true;
}

// Quick connects a window's tab to `server`, monitoring `local` into `remote`.
bool quick_connect(Window& w, const AnyServer& server, const QString& local,
                   const TabMessages& messages, const QString& remote = "mirror") {
    // The login and the quick connect are stored first, then loaded into the tab, and only then
    // used. The result is false when either wait runs out; the monitor's start is waited for only
    // after the button shows the connection is up. Only for entries with a real local folder, as
    // "None" starts no monitor.
    add_credential(server.address(), server.user(), server.password());
    add_quick_connect(server.address(), server.user(), server.password(), local, remote);
    w.tab->load_quick_connects();
    w.tab->quick_connect();
    return wait_for_text(w.tab->quick_connect_now_button, "Disconnect Now") &&
           wait_count(messages, "Observer started successfully");
}

}  // namespace

// Each test that connects builds its own server and Window, so no state passes between tests. The
// order of the locals matters: they are destroyed in reverse, so the Window goes before the local
// folder it watches and the server it talks to.
class TestMonitoring : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Qt Test runs this before every test row, and a failure here keeps that row from running.
    void init() { QVERIFY(QFile::exists("/usr/bin/python3")); }

    // A quick connect connects, loads the tree and mirrors a saved file in one step.
    void quick_connect_mirrors_a_change_data() {
        // The same steps run against both servers; the vsftpd row is skipped, with the reason,
        // where that server cannot be used.
        QTest::addColumn<QString>("server");
        QTest::newRow("scripted") << "scripted";
        QTest::newRow("vsftpd") << "vsftpd";
    }
    void quick_connect_mirrors_a_change() {
        QFETCH(QString, server);
        if (server == "vsftpd" && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        SessionFixture f;
        AnyServer srv = server == "scripted" ? AnyServer::scripted() : AnyServer::vsftpd();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        // Made beforehand, so this test covers a remote folder that exists; a missing one has a
        // test of its own.
        srv.make_folder("mirror");
        QTemporaryDir local;
        Window w;
        TabMessages messages(w.tab);
        QVERIFY2(quick_connect(w, srv, local.path(), messages),
                 qPrintable(messages.all().join('\n')));
        // `observers` is keyed by remote folder, so this also proves that exactly one monitor
        // runs.
        QCOMPARE(w.tab->observers.keys(), QStringList{"mirror"});
        QVERIFY(messages.all().contains(NO + "Starting observer for local path: " + local.path() +
                                        ", remote path: mirror"));

        const QString file = local.filePath("a.txt");
        write_file(file, "saved by the user");
        QVERIFY2(wait_count(messages, "Upload confirmed: " + file + " to mirror/a.txt"),
                 qPrintable(messages.all().join('\n')));
        QCOMPARE(srv.file("mirror/a.txt"), QByteArray("saved by the user"));

        // Taken before the click, which empties the map. A QPointer turns null when its object is
        // deleted, so it can show the release later.
        QPointer<LarkspanObserverThread> monitor = w.tab->observers.value("mirror");
        QTest::mouseClick(w.tab->quick_connect_now_button, Qt::LeftButton);  // Disconnect Now
        // Checked without waiting: the map is emptied during the click itself, while the stop
        // message and the deletion of the thread object come later.
        QVERIFY(w.tab->observers.isEmpty());
        QVERIFY(wait_count(messages, "Observer stopped successfully"));
        QTRY_VERIFY_WITH_TIMEOUT(monitor.isNull(), 10000);  // released once ended
    }

    // A quick connect whose remote folder does not exist yet: it is made (with the folders
    // above it) like any other remote folder, and every file arrives as it is.
    void quick_connect_makes_its_missing_remote_folder_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("remote");
        // Two servers times two depths gives four rows.
        for (const char* server : {"scripted", "vsftpd"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1: one level").arg(server)))
                << server << "mirror";
            QTest::newRow(qPrintable(QStringLiteral("%1: three levels").arg(server)))
                << server << "sites/new/mirror";
        }
    }
    void quick_connect_makes_its_missing_remote_folder() {
        QFETCH(QString, server);
        QFETCH(QString, remote);
        if (server == "vsftpd" && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        SessionFixture f;
        AnyServer srv = server == "scripted" ? AnyServer::scripted() : AnyServer::vsftpd();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        QTemporaryDir local;
        // The folder exists locally but not remotely, so sending sub/c.txt needs one more remote
        // folder below the one that is missing.
        QVERIFY(QDir(local.path()).mkpath("sub"));
        Window w;
        TabMessages messages(w.tab);
        QVERIFY2(quick_connect(w, srv, local.path(), messages, remote),
                 qPrintable(messages.all().join('\n')));
        const QStringList names{"a.txt", "b.bin", "sub/c.txt"};
        for (const QString& name : names) {
            // The name, a line feed and the byte values 0 to 199, so "a.txt" gets 5 + 1 + 200 =
            // 206 bytes. NUL, carriage return, line feed and values above 127 are among them, so a
            // transfer that converts text would change the content.
            QByteArray content = name.toUtf8() + '\n';
            for (int i = 0; i < 200; ++i)
                content += char(i);
            write_file(local.filePath(name), content);
        }
        // Waited for only after all three are written, so the uploads may come in any order.
        for (const QString& name : names) {
            QVERIFY2(wait_count(messages, "Upload confirmed: " + local.filePath(name)),
                     qPrintable(messages.all().join('\n')));
        }
        for (const QString& name : names) {
            QFile file(local.filePath(name));
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(srv.file(remote + "/" + name), file.readAll());
        }
        QVERIFY(wait_count(messages, "Created remote folder: " + remote));
        // Counted after every upload was confirmed, so an upload that failed first and succeeded
        // on a retry is caught here as well. The missing folder has to be handled without an error
        // shown to the user.
        QCOMPARE(count(messages, "FTP error during upload"), 0);
        QCOMPARE(count(messages, "Not on the server yet"), 0);
    }

    // After a monitor reconnects, the tab (and the session registry that reads it) uses the
    // new connection; the tab's status line shows the monitor's state.
    void reconnect_replaces_the_tab_connection() {
        SessionFixture f;
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        QTemporaryDir local;
        Window w;
        TabMessages messages(w.tab);
        QVERIFY2(quick_connect(w, srv, local.path(), messages),
                 qPrintable(messages.all().join('\n')));
        // The monitor has to be idle before its connection is cut, so that the drop does not fall
        // into its start.
        QTRY_VERIFY_WITH_TIMEOUT(w.tab->monitor_status->text() == "mirror: watching", 5000);
        // Kept for the comparison below: after the reconnect the tab must hold a different
        // connection.
        const SessionConnection old = w.tab->ftp;
        {
            // The monitor's worker shares this connection, so it is closed under its mutex. The
            // block ends before the file is written, because the worker may need the same mutex to
            // go on.
            std::lock_guard<std::mutex> lock(old->mutex());
            old->close();  // the server dropped it
        }
        // The old connection is closed, so this upload can be confirmed only over a new one.
        write_file(local.filePath("a.txt"), "after the drop");
        QVERIFY2(wait_count(messages, "Upload confirmed: " + local.filePath("a.txt")),
                 qPrintable(messages.all().join('\n')));
        // The tab takes over the new connection separately from the upload message, so the change
        // is polled for.
        QTRY_VERIFY_WITH_TIMEOUT(w.tab->ftp != old, 5000);
        QVERIFY(w.tab->ftp->is_open());
        QCOMPARE(w.app->session_connection(w.tab->session_key), w.tab->ftp);
        QTRY_VERIFY_WITH_TIMEOUT(w.tab->monitor_status->text() == "mirror: watching", 5000);
    }

    // "None" stored as the local folder means connect without monitoring. The quick_connect()
    // helper is not used, since it waits for a monitor to start.
    void quick_connect_with_folder_none_starts_nothing() {
        SessionFixture f;
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        add_credential(srv.address(), "anna", "secret");
        add_quick_connect(srv.address(), "anna", "secret", "None", "mirror");
        Window w;
        TabMessages messages(w.tab);
        w.tab->load_quick_connects();
        w.tab->quick_connect();
        QVERIFY(wait_for_text(w.tab->quick_connect_now_button, "Disconnect Now"));
        // An absence cannot be waited for, so a monitor started by mistake gets 100 ms to show
        // itself.
        QTest::qWait(100);
        QVERIFY(w.tab->observers.isEmpty());
        QCOMPARE(count(messages, "Starting observer"), 0);
    }

    // Two monitors in one tab share its connection; every way of stopping stops both.
    void stopping_data() {
        // `how` picks the button to click; "quick_button" is the branch left when neither other
        // value matches.
        QTest::addColumn<QString>("how");
        QTest::newRow("button unchecked") << "button";
        QTest::newRow("Disconnect") << "connect_button";
        QTest::newRow("Disconnect Now") << "quick_button";
    }
    void stopping() {
        QFETCH(QString, how);
        SessionFixture f;
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        srv.make_folder("other");
        QTemporaryDir local;
        QTemporaryDir other;
        // The pair joins the remote folder "other" to the local folder other.path(); the button
        // test below depends on both halves.
        add_folder_pair("pair", "other", other.path());
        Window w;
        TabMessages messages(w.tab);
        QVERIFY(quick_connect(w, srv, local.path(), messages));
        // The dropdown has to be filled before "pair" can be chosen in it.
        w.tab->load_folders();
        w.tab->folder_manager_dropdown->setCurrentText("pair");
        // Queued before the click, because the folder chooser is answered while the click is being
        // handled.
        f.dialogs->file_answers.enqueue(other.path());
        QTest::mouseClick(w.tab->monitor_button, Qt::LeftButton);
        QVERIFY(w.tab->monitor_button->isChecked());
        // The first message came from the quick connect, so the second belongs to the button's
        // monitor.
        QVERIFY(wait_count(messages, "Observer started successfully", 2));
        const auto chooser = f.dialogs->of_kind("existing_directory");
        QCOMPARE(chooser.size(), 1);
        QCOMPARE(chooser[0].title, QStringLiteral("Select Local Folder to Monitor"));
        QCOMPARE(chooser[0].initial, other.path());  // opens at the pair's local folder
        // "mirror" from the quick connect and "other" from the folder pair.
        QCOMPARE(w.tab->observers.size(), 2);

        write_file(local.filePath("a.txt"), "a");
        write_file(other.filePath("b.txt"), "b");
        QVERIFY(wait_count(messages, "Upload confirmed: " + local.filePath("a.txt")));
        QVERIFY(wait_count(messages, "Upload confirmed: " + other.filePath("b.txt")));
        QCOMPARE(srv.file("other/b.txt"), QByteArray("b"));

        // Collected before the stop, since the map is empty afterwards.
        QList<QPointer<LarkspanObserverThread>> monitors;
        for (LarkspanObserverThread* m : w.tab->observers)
            monitors.append(m);
        if (how == "button")
            QTest::mouseClick(w.tab->monitor_button, Qt::LeftButton);
        else if (how == "connect_button")
            QTest::mouseClick(w.tab->connect_button, Qt::LeftButton);
        else
            QTest::mouseClick(w.tab->quick_connect_now_button, Qt::LeftButton);
        // All three ways must clear the whole map: unchecking the button also stops the monitor
        // that the quick connect started.
        QVERIFY(w.tab->observers.isEmpty());
        QVERIFY(wait_count(messages, "Observer stopped successfully", 2));
        // Exactly one message per monitor: a monitor stopped twice would make it more than 2.
        QCOMPARE(count(messages, "Stopping observer"), 2);
        for (const auto& m : monitors)
            QTRY_VERIFY_WITH_TIMEOUT(m.isNull(), 10000);
        // A change in a folder that was watched before must no longer be noticed; 300 ms are
        // allowed for it to turn up in the queue.
        write_file(local.filePath("late.txt"), "late");
        QTest::qWait(300);
        QCOMPARE(count(messages, "Queued file for upload: " + local.filePath("late.txt")), 0);
    }

    // The button needs a remote folder: a folder pair or the folder selected in the tree.
    void button_remote_folder_data() {
        // `choice` decides what is selected and how the chooser is answered; `remote` is the key
        // expected in `observers`.
        QTest::addColumn<QString>("choice");
        QTest::addColumn<QString>("remote");  // empty: nothing starts
        QTest::newRow("nothing chosen") << "none"
                                        << "";
        QTest::newRow("folder selected in the tree") << "tree"
                                                     << "mirror";
        QTest::newRow("chooser cancelled") << "cancel"
                                           << "";
    }
    void button_remote_folder() {
        QFETCH(QString, choice);
        QFETCH(QString, remote);
        SessionFixture f;
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        add_credential(srv.address(), "anna", "secret");
        QTemporaryDir local;
        Window w;
        TabMessages messages(w.tab);
        w.tab->load_credentials();
        w.tab->saved_credentials_dropdown->setCurrentText(login_key("anna", srv.address()));
        // An ordinary connect, so no monitor runs before the button is clicked, and "anna" is the
        // login the worker has to reuse later.
        w.tab->connect_ftp();
        QVERIFY(wait_for_text(w.tab->connect_button, "Disconnect"));
        // The tree is filled some time after the button changes. Its single top-level item is
        // "mirror", the folder selected below.
        QTRY_VERIFY_WITH_TIMEOUT(w.tab->folder_tree->topLevelItemCount() == 1, 10000);
        // Both rows select the folder, but only "tree" queues an answer. With the queue empty the
        // chooser returns no folder, which is how "cancel" is played.
        if (choice == "tree" || choice == "cancel")
            w.tab->folder_tree->setCurrentItem(w.tab->folder_tree->topLevelItem(0));
        if (choice == "tree")
            f.dialogs->file_answers.enqueue(local.path());
        QTest::mouseClick(w.tab->monitor_button, Qt::LeftButton);
        // The click checks the button even when no monitor starts, so the rows that start nothing
        // click again and expect it unchecked.
        QVERIFY(w.tab->monitor_button->isChecked());
        if (remote.isEmpty()) {
            QTest::qWait(100);
            QVERIFY(w.tab->observers.isEmpty());
            if (choice == "none") {
                QVERIFY(messages.wait_for(
                    NO + "Error starting observer: choose a folder pair or a remote folder first"));
                // Without a remote folder the user is told so before any chooser opens.
                QVERIFY(f.dialogs->of_kind("existing_directory").isEmpty());
            }
            QTest::mouseClick(w.tab->monitor_button, Qt::LeftButton);
            QVERIFY(!w.tab->monitor_button->isChecked());
            return;
        }
        QVERIFY(wait_count(messages, "Observer started successfully"));
        QCOMPARE(w.tab->observers.keys(), QStringList{remote});

        // The tab's connection breaks: the worker logs in again with the tab's login.
        {
            std::lock_guard<std::mutex> lock(w.tab->ftp->mutex());
            w.tab->ftp->close();
        }
        // Emptied after the first login, so a "USER anna" found below can only come from the
        // reconnect.
        srv.clear_commands();
        // The file is written elsewhere and renamed into the watched folder, so it appears there
        // complete in one step.
        QTemporaryDir staging;
        write_file(staging.filePath("a.txt"), "via tree");
        QVERIFY(QFile::rename(staging.filePath("a.txt"), local.filePath("a.txt")));
        QVERIFY2(wait_count(messages, "Upload confirmed: "), qPrintable(messages.all().join('\n')));
        // One drop has to lead to exactly one reconnect.
        QVERIFY(count(messages, "Reconnection successful") == 1);
        QVERIFY(srv.commands().contains("USER anna"));
        QCOMPARE(srv.file("mirror/a.txt"), QByteArray("via tree"));
    }

    // A second monitor for the same remote folder replaces the first, which is stopped.
    void second_monitor_for_a_remote_folder_replaces_the_first() {
        SessionFixture f;
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        QTemporaryDir first;
        QTemporaryDir second;
        Window w;
        TabMessages messages(w.tab);
        QVERIFY(quick_connect(w, srv, first.path(), messages));
        QPointer<LarkspanObserverThread> older = w.tab->observers.value("mirror");
        // Same remote folder, hence the same key in `observers`, but another local folder. The
        // login is passed in directly.
        w.tab->start_monitor_with_folder(second.path(), "mirror", "anna", "secret");
        QVERIFY(wait_count(messages, "Observer started successfully", 2));
        QCOMPARE(w.tab->observers.size(), 1);
        // Holds as well if the first monitor is already deleted, as `older` is null then and the
        // entry is not.
        QVERIFY(w.tab->observers.value("mirror") != older);
        QVERIFY(wait_count(messages, "Observer stopped successfully"));
        QTRY_VERIFY_WITH_TIMEOUT(older.isNull(), 10000);
    }

    // A monitor in a burst reports a state for every file, from its own thread: the status
    // line takes them a frame at a time, shows the last one, and still sees a failure state
    // entered and left within the frame.
    void status_line_takes_a_burst_a_frame_at_a_time() {
        larkspan::sync::MonitorStatusLabel label;
        // This monitor is not started: the test emits its signals itself, so no connection is
        // needed and the number of reports is known.
        LarkspanObserverThread monitor(".", "site", nullptr, "127.0.0.1:21", {});
        label.track(&monitor);
        QSignalSpy changes(&label, &larkspan::sync::MonitorStatusLabel::status_changed);
        QSignalSpy failures(&label, &larkspan::sync::MonitorStatusLabel::failure_entered);
        // Sends 1000 progress reports, two extra ones at i == 500 and a final one, 1003 in all,
        // from a thread other than the label's, as a running monitor would.
        std::thread reporter([&monitor] {
            for (int i = 1; i <= 1000; ++i) {
                Q_EMIT monitor.status_changed(QStringLiteral("sending %1 of 1000").arg(i), 0);
                if (i == 500) {
                    // The failure is followed at once by another state, so a label that looked
                    // only at the latest state would miss it.
                    Q_EMIT monitor.status_changed("waiting for the server", 500);
                    Q_EMIT monitor.status_changed("reconnecting", 500);
                }
            }
            Q_EMIT monitor.status_changed("watching", 2);
        });
        // This thread handles no events during the join, so the whole burst is over before the
        // label's text is first compared.
        reporter.join();
        // The text is folder, state and the pending count. With nothing pending the last part is
        // left out, as in "mirror: watching".
        QTRY_COMPARE(label.text(), QStringLiteral("site: watching, 2 pending"));
        QCOMPARE(label.pending_total(), 2);
        // Only "waiting for the server" counts as entering a failure; the "reconnecting" after it
        // adds no second one.
        QCOMPARE(failures.size(), 1);
        QCOMPARE(failures[0].at(1).toString(), QStringLiteral("waiting for the server"));
        // Every state the window was told of, failures included, not one change per report.
        QVERIFY2(changes.size() < 100, qPrintable(QString::number(changes.size())));
    }

    // A monitor that could not start reports so just before its thread ends: the status line
    // keeps saying so, and the failure is entered once.
    void status_line_keeps_a_monitor_that_could_not_start() {
        larkspan::sync::MonitorStatusLabel label;
        // The null connection is what makes this monitor fail once it is started.
        LarkspanObserverThread monitor(".", "site", nullptr, "127.0.0.1:21", {});
        label.track(&monitor);
        QSignalSpy failures(&label, &larkspan::sync::MonitorStatusLabel::failure_entered);
        monitor.start();
        // Waits for the thread without running events, so the label handles the failure report
        // only after the thread has ended.
        QVERIFY(monitor.wait(10000));
        QTRY_COMPARE(failures.size(), 1);
        QTest::qWait(50);  // the thread's end is handled too
        QCOMPARE(label.text(), QStringLiteral("site: stopped with an error"));
        QCOMPARE(failures.size(), 1);
    }

    // A folder's name and the reason given with a state are shown as one line of the status:
    // line breaks, separators and characters without width in them are shown as their codes.
    void status_line_shows_names_visibly() {
        larkspan::sync::MonitorStatusLabel label;
        LarkspanObserverThread monitor(".", QString::fromUtf8("si\u2028te\u200B"), nullptr,
                                       "127.0.0.1:21", {});
        label.track(&monitor);
        // Emitted on the label's own thread, yet the text is still polled for, because the label
        // does not update at once.
        Q_EMIT monitor.status_changed(
            QString::fromUtf8("cannot be sent: the server refuses the name (553 a\nb\u2029c)"), 1);
        QTRY_COMPARE(label.text(),
                     QStringLiteral("si[U+2028]te[U+200B]: cannot be sent: the server refuses the "
                                    "name (553 a[U+000A]b[U+2029]c), 1 pending"));
    }

    // The program ends with a monitor whose transfer hangs: it ends within the time-out.
    void closing_the_program_with_a_busy_monitor() {
        SessionFixture f;
        FtpFaults stall;
        // The server hangs on the upload command, so the worker is caught in the middle of a
        // transfer.
        stall.stall = QStringList{"STOR"};
        AnyServer srv = AnyServer::scripted(stall);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        QTemporaryDir local;
        Window w;
        // The transfer may time out after 1000 ms, while both retry waits are 5000 ms. Closing
        // must take under 2500 ms, so a shutdown that sat through either wait would fail the test.
        w.tab->connect_timeout = 1000ms;
        w.tab->sync_timings.upload_retry_wait = 5000ms;
        w.tab->sync_timings.reconnect_wait = 5000ms;
        TabMessages messages(w.tab);
        QVERIFY(quick_connect(w, srv, local.path(), messages));
        write_file(local.filePath("a.txt"), "x");
        // Makes sure that the upload has begun before the program is closed.
        QVERIFY(wait_count(messages, "Uploading file"));
        QElapsedTimer timer;
        timer.start();
        // Destroys the main window on this thread, so the timer covers the whole shutdown. `w.tab`
        // dangles from here on.
        w.app.reset();
        QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
    }
};

// Creates a QApplication, which the widgets in these tests need.
QTEST_MAIN(TestMonitoring)
#include "test_monitoring.moc"
