/*
 * Builds real main windows and checks what a user would meet: dialogs, tab titles, menus, log
 * lines, window size and saved data. Each test sets up the isolated environment first, then the
 * scripted dialogs, then the window, so the window is destroyed before the things it relies on.
 * Answers are queued before the action that asks for them, and the recorded dialog calls are
 * examined afterwards. The settings database and the log file link the steps of a test, and where
 * a test builds several windows in turn, the saved settings link those too.
 */
#include "app/main_window.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/window_fit.h"
#include "session/ftp_tab.h"
#include "storage/password.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "upload/larkspan_window.h"

#include "support/db_lock_holder.h"
#include "support/scripted_dialogs.h"
#include "support/test_env.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QtTest>

#include <sys/stat.h>

#include <thread>

namespace {

// Reads the titles in display order, so one comparison checks the number, order and text of the
// open tabs. A closed tab does not appear here even while its widget still exists.
QStringList tab_titles(const LarkspanFTPApp& app) {
    QStringList titles;
    for (int i = 0; i < app.tabs->count(); ++i)
        titles.append(app.tabs->tabText(i));
    return titles;
}

}  // namespace

// QtTest runs each private slot as a test, and a slot ending in _data supplies the rows for the
// slot of the same name. A failed check returns from the slot at once, so later lines may rely on
// the earlier checks.
class TestMainWindow : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // A password key that other users could read is told in the window, also when a
    // background thread read it; the password itself is never in the text.
    void password_key_notice_reaches_the_window() {
        larkspan_test::IsolatedEnvironment env;
        larkspan_test::ScopedDialogs dialogs;
        // Protecting a password comes first because the key file must exist by the time of the
        // chmod, which would otherwise return -1 and fail the test.
        const QString stored = larkspan::storage::protect_password("secret-pw");
        const QByteArray key = QFile::encodeName(larkspan::storage::password_key_file());
        // 0644 lets the group and all other users read the key; that is the state the warning is
        // about.
        QCOMPARE(::chmod(key.constData(), 0644), 0);
        LarkspanFTPApp app;
        QString read;
        // The window already exists here, so the notice has to get from this thread to the window.
        // The join comes before the result is compared, which keeps the two threads from using the
        // string at the same time.
        std::thread reader([&] { read = larkspan::storage::unprotect_password(stored); });
        reader.join();
        QCOMPARE(read, QStringLiteral("secret-pw"));
        // Keeps the event loop running until the box has been recorded. A notice handed over to
        // the window's thread may arrive after the reader thread has ended, so a single immediate
        // check could come too early.
        QTRY_COMPARE(dialogs->calls.size(), 1);
        QCOMPARE(dialogs->calls.first().kind, QStringLiteral("warning"));
        QCOMPARE(dialogs->calls.first().title, QStringLiteral("Password Key"));
        QVERIFY2(dialogs->calls.first().text.contains("the saved passwords may have been read"),
                 qPrintable(dialogs->calls.first().text));
        QVERIFY(!dialogs->calls.first().text.contains("secret-pw"));
    }

    void start_up_builds_the_window() {
        larkspan_test::IsolatedEnvironment env;
        larkspan_test::ScopedDialogs dialogs;
        LarkspanFTPApp app;
        QVERIFY(app.started());
        QCOMPARE(app.windowTitle(), QStringLiteral("Korvane:Larkspan"));
        // As large as the screen allows (this test's screen is 800 by 600).
        QCOMPARE(app.size(), QSize(800, 600).boundedTo(larkspan::ui::largest_window_size(&app)));
        QCOMPARE(tab_titles(app), QStringList{"Session 1"});
        QVERIFY(app.tabs->tabsClosable());
        QVERIFY(!app.windowIcon().isNull());
        QVERIFY(QFile::exists(larkspan::storage::master_db_file()));
        // The path is relative, so the log is expected below the current directory of the test.
        QVERIFY(QFile::exists("logs/larkspan.log"));
        QVERIFY(dialogs->calls.isEmpty());

        // Each menu and entry with its mnemonic (&) and shortcut.
        QStringList menus;
        // Turns each menu into one string, for example "&Help: &About, &Donate, &Tutorial (F1)".
        // The comparison below then catches an entry that was added, lost, moved or given another
        // shortcut.
        for (QAction* menu : app.menuBar()->actions()) {
            QStringList entries;
            for (QAction* entry : menu->menu()->actions()) {
                // A separator is an action as well and would otherwise put an extra item into the
                // joined text.
                if (entry->isSeparator())
                    continue;
                // PortableText gives "Ctrl+T" on every platform, while the native form differs
                // between systems. Entries without a shortcut get no brackets.
                entries.append(entry->shortcut().isEmpty()
                                   ? entry->text()
                                   : entry->text() + " (" +
                                         entry->shortcut().toString(QKeySequence::PortableText) +
                                         ")");
            }
            menus.append(menu->text() + ": " + entries.join(", "));
        }
        QCOMPARE(menus, (QStringList{"&File: &New Tab (Ctrl+T), &Close Tab (Ctrl+W), Close &All "
                                     "Tabs, &Quit (Ctrl+Q)",
                                     "&View: &Larkspan, &Credential Manager, &Folder Manager, "
                                     "&Notification Manager, &Mirror Settings",
                                     "&Help: &About, &Donate, &Tutorial (F1)"}));
    }

    // New tabs are numbered on, and no number is given twice: a closed tab's number, or a name
    // a tab was renamed to, is passed over. Tabs opened for quick connects, which all start as
    // "New Connection", get distinct names too. Each tab has its own session key.
    void tab_names_are_never_given_twice() {
        larkspan_test::IsolatedEnvironment env;
        larkspan_test::ScopedDialogs dialogs;
        LarkspanFTPApp app;
        app.add_new_tab();
        QCOMPARE(tab_titles(app), (QStringList{"Session 1", "Session 2"}));
        QCOMPARE(app.tabs->currentIndex(), 1);
        // A QPointer becomes null when its widget is deleted, so it can show later whether closing
        // the tab destroyed it.
        QPointer<QWidget> first = app.tabs->widget(0);
        app.close_tab(0);
        // One tab is open at this point, so a number derived from the tab count would be 2 again.
        // The expected title is "Session 3" because numbering goes on from the highest one given.
        app.add_new_tab();
        QCOMPARE(tab_titles(app), (QStringList{"Session 2", "Session 3"}));
        // Closing only takes the tab out of the set; it lives on.
        QVERIFY(!first.isNull());

        // An index that belongs to no tab is ignored, and both tabs stay open.
        app.close_tab(-1);
        QCOMPARE(app.tabs->count(), 2);
        app.close_all_tabs();
        QCOMPARE(app.tabs->count(), 0);
        app.close_current_tab();  // nothing to close: no effect, no fault
        // With no tab left the numbering still does not start over: 1 to 3 have been used, so the
        // button opens "Session 4".
        QTest::mouseClick(app.new_tab_button, Qt::LeftButton);
        QCOMPARE(tab_titles(app), QStringList{"Session 4"});

        // The rename takes the number that would have come next. The tab added afterwards must
        // therefore skip 5 and become "Session 6".
        dialogs->text_answers.enqueue(QStringLiteral("Session 5"));
        app.rename_tab(0);
        app.add_new_tab();
        QCOMPARE(tab_titles(app), (QStringList{"Session 5", "Session 6"}));

        app.new_tab_from_quick_connect("anna@srv.invalid | /data | /www");
        app.new_tab_from_quick_connect("bob@other.invalid | /data | /www");
        app.new_tab_from_quick_connect("carl@third.invalid | /data | /www");
        QStringList names;
        QSet<quint64> keys;
        // Searches by ownership instead of through the tab widget, so closed tabs are found too.
        // The eight names are the closed Sessions 1, 2 and 3, the open 5 and 6, and three quick
        // connects. "Session 4" is missing because that tab was renamed to "Session 5".
        for (const LarkspanFTPTab* tab : app.findChildren<LarkspanFTPTab*>()) {
            names.append(tab->session_name);
            QVERIFY(tab->session_key != 0);
            // The set drops duplicates, so its size equals the number of names only if no two tabs
            // share a key.
            keys.insert(tab->session_key);
        }
        // Sorted so that the comparison does not depend on the order in which the child widgets
        // are found.
        names.sort();
        QCOMPARE(names,
                 (QStringList{"New Connection", "New Connection (2)", "New Connection (3)",
                              "Session 1", "Session 2", "Session 3", "Session 5", "Session 6"}));
        QCOMPARE(keys.size(), names.size());
    }

    void rename_tab_data() {
        QTest::addColumn<QVariant>("answer");  // invalid: cancelled
        QTest::addColumn<QString>("expected");
        QTest::newRow("accepted") << QVariant("Main") << "Main";
        QTest::newRow("blanks count as a name") << QVariant("   ") << "   ";
        // Only truly empty text is refused. The row above shows that blanks are not trimmed away
        // first: three spaces become the name.
        QTest::newRow("empty changes nothing") << QVariant("") << "Session 1";
        QTest::newRow("cancelled") << QVariant() << "Session 1";
    }
    void rename_tab() {
        QFETCH(QVariant, answer);
        QFETCH(QString, expected);
        larkspan_test::IsolatedEnvironment env;
        larkspan_test::ScopedDialogs dialogs;
        LarkspanFTPApp app;
        // An invalid variant becomes nullopt, the cancelled box, while QVariant("") is valid and
        // becomes an accepted empty text. Both rows expect the old name but reach it by different
        // answers.
        dialogs->text_answers.enqueue(answer.isValid() ? std::optional<QString>(answer.toString())
                                                       : std::nullopt);
        app.rename_tab(0);
        const auto asked = dialogs->of_kind("get_text");
        // The size check also protects the indexing below, since a failure leaves the test before
        // asked[0] is read.
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].title, QStringLiteral("Rename Tab"));
        QCOMPARE(asked[0].text, QStringLiteral("Enter new tab name:"));
        QCOMPARE(asked[0].initial, QStringLiteral("Session 1"));
        QCOMPARE(app.tabs->tabText(0), expected);
        // The header text and session_name are stored separately, so a rename has to change both
        // or neither.
        QCOMPARE(qobject_cast<LarkspanFTPTab*>(app.tabs->widget(0))->session_name, expected);
    }

    void context_menu_only_over_a_tab_header() {
        larkspan_test::IsolatedEnvironment env;
        larkspan_test::ScopedDialogs dialogs;
        LarkspanFTPApp app;
        app.show();
        // The window must be on screen and laid out first, because the points used below come from
        // the height of the tab widget and the place of its header.
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        // Below the headers: no menu at all.
        app.show_tab_context_menu(QPoint(20, app.tabs->height() - 10));
        QVERIFY(dialogs->of_kind("menu").isEmpty());

        const QRect header = app.tabs->tabBar()->tabRect(0);
        // tabRect gives coordinates of the tab bar, but the menu function is handed points of the
        // whole tab widget, so the centre is converted.
        const QPoint on_tab = app.tabs->tabBar()->mapTo(app.tabs, header.center());
        // Both answers are queued in advance because the menu pick leads straight to the name box
        // within the same call.
        dialogs->menu_answers.enqueue("Rename Tab");
        dialogs->text_answers.enqueue(QStringLiteral("Renamed"));
        app.show_tab_context_menu(on_tab);
        QCOMPARE(dialogs->of_kind("menu").size(), 1);
        QCOMPARE(dialogs->of_kind("menu")[0].text, QStringLiteral("Rename Tab"));
        QCOMPARE(app.tabs->tabText(0), QStringLiteral("Renamed"));
    }

    void log_goes_to_file_and_current_pane() {
        larkspan_test::IsolatedEnvironment env;
        larkspan_test::ScopedDialogs dialogs;
        LarkspanFTPApp app;
        app.log("x");
        auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
        QCOMPARE(tab->log_area->plain_text(), QStringLiteral("x"));
        const QString file = larkspan_test::read_text_file("logs/larkspan.log");
        // Matches just the end of the file, since a line begins with changing text and start-up
        // may have written lines before it.
        QVERIFY(QRegularExpression("- INFO - x\\n$").match(file).hasMatch());

        app.close_all_tabs();
        app.log("only in the file");  // no tab: the file alone
        QVERIFY(larkspan_test::read_text_file("logs/larkspan.log")
                    .endsWith(" - INFO - only in the file\n"));
        // The closed tab's widget still exists and can be read. Its unchanged text shows that the
        // second line did not go to a tab outside the window.
        QCOMPARE(tab->log_area->plain_text(), QStringLiteral("x"));
    }

    void registry_queries_without_connections() {
        larkspan_test::IsolatedEnvironment env;
        larkspan_test::ScopedDialogs dialogs;
        LarkspanFTPApp app;
        QVERIFY(!app.is_session_connected("Session 1"));
        // A known session without a connection and an unknown name both give a null result. The
        // log lines compared below are what tell the two cases apart.
        QVERIFY(!app.get_ftp_connection("Session 1"));
        QVERIFY(!app.get_ftp_connection("nobody"));
        const QString pane =
            qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget())->log_area->plain_text();
        // The whole pane is compared, so the three queries must write two lines each in this
        // order, and nothing else may have been written to the pane before them.
        QCOMPARE(pane.split('\n'),
                 (QStringList{"Checking connection status for session: Session 1",
                              "Connection status for session Session 1: Not Connected",
                              "Retrieving FTP connection for session: Session 1",
                              "FTP connection found for session: Session 1",
                              "Retrieving FTP connection for session: nobody",
                              "No FTP connection found for session: nobody"}));
        QCOMPARE(app.session_picker_entries(), QStringList{"Session 1 (Disconnected)"});
    }

    void unusable_settings_database_ends_start_up_in_order() {
        larkspan_test::IsolatedEnvironment env;
        larkspan_test::ScopedDialogs dialogs;
        // A plain file with the folder's name makes creating the folder fail whatever rights the
        // user running the test has, which removing write permission would not ensure.
        QFile blocker(env.data_home() + "/Korvane");
        QVERIFY(blocker.open(QIODevice::WriteOnly));  // a file where the database folder must go
        blocker.close();
        LarkspanFTPApp app;
        // A failed start does not throw: the constructor returns and the caller has to ask
        // started() before using the window.
        QVERIFY(!app.started());
        const auto boxes = dialogs->of_kind("critical");
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QStringLiteral("Database Error"));
        QVERIFY(larkspan_test::read_text_file("logs/larkspan.log")
                    .contains(" - INFO - Cannot start: "));
    }

    // A settings database another program keeps locked at start is never replaced: the user
    // is told, with the path, and chooses to try again or to quit.
    void locked_settings_database_is_never_replaced_data() {
        QTest::addColumn<int>("hold_ms");  // -1: until the end of the test
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<bool>("started");
        // The answers are positions in "Try Again|Quit", so 0 tries again and 1 quits. If each try
        // lasted the 100 ms lock wait set below, 15 would outlast the 1500 ms lock; 300 leave
        // ample room for quicker tries.
        QList<int> try_again;
        for (int i = 0; i < 300; ++i)
            try_again.append(0);
        QTest::newRow("released while the user tries again") << 1500 << try_again << true;
        QTest::newRow("stays locked, the user quits") << -1 << QList<int>{1} << false;
        // With no answer queued the box counts as closed without a pick, which ends the start just
        // as Quit does.
        QTest::newRow("stays locked, the box is closed") << -1 << QList<int>{} << false;
        QTest::newRow("stays locked, tried again, then quit") << -1 << QList<int>{0, 1} << false;
    }
    void locked_settings_database_is_never_replaced() {
        QFETCH(int, hold_ms);
        QFETCH(QList<int>, answers);
        QFETCH(bool, started);
        larkspan_test::IsolatedEnvironment env;
        larkspan_test::ScopedDialogs dialogs;
        const QString file = larkspan::storage::master_db_file();
        // The database is created and filled before it is locked, so there is content that a
        // replacement would lose.
        larkspan::storage::bootstrap_settings_database(file, {});
        larkspan::storage::add_credential("srv", "anna", "secret");
        larkspan::storage::add_quick_connect("srv", "anna", "secret", "/home/anna", "/pub");
        // Reads the plain file without opening it as a database, since the second reading happens
        // before the lock holder is released.
        const auto bytes = [&] {
            QFile f(file);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
        };
        const QByteArray before = bytes();
        larkspan_test::DbLockHolder holder;
        // The lock must be held before the window is built, because start-up opens the database
        // inside the constructor.
        QVERIFY(holder.start(file, "BEGIN EXCLUSIVE", hold_ms));
        for (int answer : answers)
            dialogs->choice_answers.enqueue(answer);
        larkspan::storage::BootstrapTimings timings;
        // Short waits make a locked start reach its question quickly instead of holding up each
        // row.
        timings.busy_timeout_ms = 50;
        timings.lock_wait = std::chrono::milliseconds(100);

        LarkspanFTPApp app(nullptr, timings);

        QCOMPARE(app.started(), started);
        const auto boxes = dialogs->of_kind("choose");
        QVERIFY(!boxes.isEmpty());
        // A start that is given up shows one box per queued answer, and at least one: {0, 1} gives
        // two boxes, an empty list gives one. In the released row the number depends on timing, so
        // it is not checked.
        if (!started)
            QCOMPARE(boxes.size(), std::max(1, static_cast<int>(answers.size())));
        for (const auto& box : boxes) {
            QCOMPARE(box.title, QStringLiteral("Settings Database in Use"));
            QVERIFY2(box.text.startsWith(
                         "The settings database is in use by another program: " + file + "\n"),
                     qPrintable(box.text));
            QCOMPARE(box.initial, QStringLiteral("Try Again|Quit"));
        }
        QVERIFY(dialogs->of_kind("critical").isEmpty());
        QCOMPARE(bytes(), before);  // untouched, byte for byte
        // A backup file in the current directory would show that start-up had begun to replace the
        // database.
        QVERIFY(QDir(".").entryList({"ftp_backup_*"}, QDir::Files).isEmpty());
        const QString log = larkspan_test::read_text_file("logs/larkspan.log");
        QVERIFY(!log.contains("Created backup"));
        QVERIFY(log.contains(" - INFO - The settings database is in use by another program: "));
        // The lock has to go before the storage functions read the rows again; in the rows with -1
        // it would otherwise still be held.
        holder.release();
        QCOMPARE(larkspan::storage::all_credentials().size(), std::size_t(1));
        QCOMPARE(larkspan::storage::all_quick_connects().size(), std::size_t(1));
    }

    void launchers_of_absent_windows_do_nothing() {
        larkspan_test::IsolatedEnvironment env;
        larkspan_test::ScopedDialogs dialogs;
        LarkspanFTPApp app;
        // Taken after start-up, so that its lines do not count and one added by the four calls
        // below would show.
        const auto before = larkspan_test::read_text_file("logs/larkspan.log");
        app.show_credentials_manager();
        app.show_folder_manager();
        app.show_quick_connect_manager();
        app.update_folder_dropdowns();
        QCOMPARE(larkspan_test::read_text_file("logs/larkspan.log"), before);
        QVERIFY(dialogs->calls.isEmpty());
    }

    // The window fits a 1280x800 screen with room to spare, gives its extra height to the
    // remote tree and the log, and comes back where and as large as the user left it.
    void the_window_fits_and_keeps_its_place() {
        larkspan_test::IsolatedEnvironment env;
        larkspan_test::ScopedDialogs dialogs;
        {
            LarkspanFTPApp app;
            app.show();
            // Takes the larger of the layout's own minimum and any minimum set on the window,
            // separately for width and height.
            const QSize least = app.minimumSizeHint().expandedTo(app.minimumSize());
            // 1100 by 700 leaves 180 pixels of width and 100 of height on a 1280 by 800 screen.
            QVERIFY2(least.width() <= 1100 && least.height() <= 700,
                     qPrintable(QString("%1x%2").arg(least.width()).arg(least.height())));
            auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
            app.resize(900, 640);
            // Lets the event loop apply the new layout; heights read straight after the resize
            // could still be the old ones.
            QTest::qWait(50);
            const int tree = tab->folder_tree->height();
            const int pane = tab->log_area->height();
            // The width stays at 900, so the 140 extra pixels of height are what the tree and the
            // log pane must share.
            app.resize(900, 780);
            QTest::qWait(50);
            QVERIFY(tab->folder_tree->height() > tree);
            QVERIFY(tab->log_area->height() > pane);
            app.move(40, 30);
            app.close();
        }
        {
            // Larger than this test's screen: it comes back as large as the screen allows.
            LarkspanFTPApp again;
            // boundedTo takes the smaller value in each direction. If the limit were 800 by 600,
            // the stored 900 by 780 would come back as 800 by 600.
            QCOMPARE(again.size(),
                     QSize(900, 780).boundedTo(larkspan::ui::largest_window_size(&again)));
            again.show();
            // This size is meant to fit the screen, so the last window must show it exactly,
            // without the limit used above.
            again.resize(700, 500);
            QTest::qWait(50);
            again.close();
        }
        LarkspanFTPApp last;
        QCOMPARE(last.size(), QSize(700, 500));
    }

    // The pickers and the small "+" say what they are; Enter in the login fields connects
    // with what is typed there (the login is offered for saving once logged in).
    void pickers_say_what_they_are_and_enter_connects() {
        larkspan_test::IsolatedEnvironment env;
        larkspan_test::ScopedDialogs dialogs;
        LarkspanFTPApp app;
        auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
        // The casts give the braced list one element type, which the loop needs because the
        // members are declared as different widget classes.
        for (QWidget* w : {static_cast<QWidget*>(tab->quick_connect_dropdown),
                           static_cast<QWidget*>(tab->new_tab_button_top),
                           static_cast<QWidget*>(tab->saved_credentials_dropdown),
                           static_cast<QWidget*>(tab->folder_manager_dropdown),
                           static_cast<QWidget*>(app.new_tab_button)})
            QVERIFY(!w->toolTip().isEmpty());
        // Keeps the attempt short. The loopback address typed below keeps it on this machine, so
        // no outside server is needed.
        tab->connect_timeout = std::chrono::milliseconds(300);
        QTest::keyClicks(tab->host_input, "127.0.0.1:9");
        QTest::keyClicks(tab->username_input, "anna");
        QTest::keyClicks(tab->password_input, "secret");
        QTest::keyClick(tab->password_input, Qt::Key_Return);
        // Checked without waiting, so the button must change while the key press is being handled,
        // before any result of the connection can arrive.
        QVERIFY(larkspan::ui::plain_text(tab->connect_button).startsWith("Connecting..."));
        QCOMPARE(tab->host_input->text(), QStringLiteral("127.0.0.1:9"));
        QVERIFY(larkspan::storage::all_credentials().empty());   // nothing saved before a login
        QTest::mouseClick(tab->connect_button, Qt::LeftButton);  // cancels
        QCOMPARE(larkspan::ui::plain_text(tab->connect_button), QStringLiteral("Connect"));
        QVERIFY(!tab->is_connecting());
    }

    // "Upload Files..." in the remote tree's context menu and in the tray open the upload
    // window.
    void upload_files_from_the_tree_and_the_tray() {
        larkspan_test::IsolatedEnvironment env;
        larkspan_test::ScopedDialogs dialogs;
        LarkspanFTPApp app;
        auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
        dialogs->menu_answers.enqueue("Upload Files...");
        // Sends the tree's signal directly instead of imitating a right click, so this tests the
        // handler joined to it. The menu answer must already be queued.
        Q_EMIT tab->folder_tree->customContextMenuRequested(QPoint(5, 5));
        QVERIFY(app.larkspan_window && app.larkspan_window->isVisible());
        // Hidden again so that the last check can succeed only through the tray entry. If no tray
        // action had that text, nothing would be triggered and the window would stay hidden.
        app.larkspan_window->hide();
        for (QAction* action : app.tray_menu->actions()) {
            if (action->text() == QStringLiteral("Upload Files..."))
                action->trigger();
        }
        QVERIFY(app.larkspan_window->isVisible());
    }
};

// Supplies main() with the application object that widgets need. The moc file is included below
// because the Q_OBJECT class is defined in a source file and not in a header.
QTEST_MAIN(TestMainWindow)
#include "test_main_window.moc"
