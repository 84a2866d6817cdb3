// The tray: its menu and the rules that rebuild it, quick connects started and ended from it
// against a real FTP server, the balloons of session messages and their switch, and Quit.
// Run on the offscreen platform, where there is no tray host: every operation is called from
// code, and balloons are seen through the window's balloon_shown signal.

#include "app/main_window.h"
#include "filters/notification_filter.h"
#include "managers/credentials_manager.h"
#include "managers/folder_manager.h"
#include "managers/quick_connect_manager.h"
#include "platform/ftp/ftp_client.h"
#include "platform/ui/keyboard.h"
#include "session/ftp_tab.h"
#include "storage/display_forms.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "storage/sqlite_db.h"
#include "sync/monitor_status.h"
#include "sync/observer_thread.h"

#include "session/session_fixture.h"
#include "sync/sync_fixture.h"

#include <QAction>
#include <QComboBox>
#include <QMenu>
#include <QPushButton>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTreeWidget>
#include <QtTest>

#include <chrono>
#include <mutex>
#include <thread>

using namespace larkspan_test;
using namespace larkspan::storage;
using namespace std::chrono_literals;

namespace {

// An isolated program with a settings database and one notification rule that routes every
// message to the log pane and the tray with `delay` seconds; repeats of a text within
// `timeframe` seconds are suppressed.
struct Fixture {
    IsolatedEnvironment env;
    ScopedDialogs dialogs;

    explicit Fixture(int delay = 0, int timeframe = 0) {
        bootstrap_settings_database(master_db_file(), {});
        QSettings settings("notification_filters.ini", QSettings::IniFormat);
        settings.setValue("merge_messages_enabled", false);
        settings.setValue("merge_delay", timeframe);
        settings.sync();
        LarkspanNotificationFilter create_table;
        Db db(notification_db());
        db.exec("DELETE FROM filters");
        db.execute(
            "INSERT INTO filters (enabled, type, value, delay, send_to_log, "
            "send_to_notification, merge_delay) VALUES (1, 'contains', '', ?, 'Allow', "
            "'Allow', 0)",
            {delay});
    }
};

// The menu as text: entries by name, a submenu as "name[entry,entry]".
QString describe(const QMenu* menu) {
    QStringList parts;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator())
            continue;
        parts.append(action->menu() ? action->text() + "[" + describe(action->menu()) + "]"
                                    : action->text());
    }
    return parts.join(",");
}

// The entry reached by a path of names ("Quick Connect", "anna@h", "Disconnect").
QAction* entry(const QMenu* menu, const QStringList& path) {
    for (QAction* action : menu->actions()) {
        if (action->text() != path.first())
            continue;
        if (path.size() == 1)
            return action;
        return action->menu() ? entry(action->menu(), path.mid(1)) : nullptr;
    }
    return nullptr;
}

// A quick connect with the scripted server's password for anna (it logs in with its own).
qint64 add_row(const QString& host, const QString& user, const QString& local = "/l",
               const QString& remote = "/r", const QString& password = "secret") {
    add_quick_connect(host, user, password, local, remote);
    return all_quick_connects().back().id;
}

QString app_log() {
    return read_text_file("logs/larkspan.log");
}

QStringList tab_titles(const LarkspanFTPApp& app) {
    QStringList titles;
    for (int i = 0; i < app.tabs->count(); ++i)
        titles.append(app.tabs->tabText(i));
    return titles;
}

// The menu, the same after every rebuild.
const QString kStartMenu =
    "Open,Quick Connect[%1],Managers[Quick Connect Manager,Folder "
    "Manager,Credential Manager],Upload Files...,Synchronize Now,Toggle Notifications,"
    "Notification "
    "Manager,Quit";
const QString kRebuiltMenu = kStartMenu;

// A tray tab whose deferred quick connect uses short waits.
LarkspanFTPTab* quick_connect_now(LarkspanFTPApp& app, qint64 id) {
    app.quick_connect_from_tray(id);
    auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
    if (tab) {
        tab->connect_backoff_seconds = 0.01;
        tab->connect_timeout = 3000ms;
        tab->sync_timings = fast_timings();
    }
    return tab;
}

bool wait_for(const std::function<bool()>& done, int timeout_ms = 15000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms)
            return false;
        QTest::qWait(10);
    }
    return true;
}

}  // namespace

class TestTray : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // ---- the menu ---------------------------------------------------------------------------

    // At start-up: every stored quick connect by its connection label in id order, the
    // managers, and the notification entries; no tray host is written to the log once.
    void the_menu_at_start_up() {
        Fixture f;
        add_row("h1", "bob");
        add_row("srv:2121", "a&b");
        add_row("h1", "carl");
        LarkspanFTPApp app;
        QVERIFY(app.tray_icon);
        QCOMPARE(describe(app.tray_menu),
                 kStartMenu.arg("bob@h1 | /l | /r,a&&b@srv:2121 | /l | /r,carl@h1 | /l | /r"));
        QCOMPARE(app.tray_icon->contextMenu(), app.tray_menu);
        QCOMPARE(app_log().count("System tray not available: balloons and the tray menu are off"),
                 1);
    }

    void an_empty_table_leaves_the_submenu_empty() {
        Fixture f;
        LarkspanFTPApp app;
        QCOMPARE(describe(app.tray_menu), kStartMenu.arg(""));
    }

    // A quick_connects table that cannot be read: the program starts with an empty submenu and
    // says why in the application log.
    void an_unreadable_table_at_start_up_gives_an_empty_submenu() {
        Fixture f;
        Db(master_db_file())
            .exec(
                "DROP TABLE quick_connects; CREATE TABLE quick_connects (id "
                "INTEGER PRIMARY KEY, other TEXT)");
        LarkspanFTPApp app;
        QVERIFY(app.started());
        QCOMPARE(describe(app.tray_menu), kStartMenu.arg(""));
        QVERIFY2(
            app_log().contains(" - INFO - Error reading the quick connects for the tray menu: "),
            qPrintable(app_log()));
    }

    // The menu follows the quick connects: a change said by a manager or saved in a tab builds
    // the Quick Connect submenu again; a rebuild keeps "Notification Manager" and shows the
    // active quick connects as submenus. Two quick connects to one server differ by folders.
    void the_menu_follows_the_quick_connects() {
        Fixture f;
        const qint64 first = add_row("h1", "bob");
        LarkspanFTPApp app;
        // Written behind the program's back (by another program): seen at the next rebuild.
        Db(master_db_file())
            .execute(
                "INSERT INTO quick_connects (host, username, password, local_folder, "
                "remote_folder) VALUES (?, ?, ?, ?, ?)",
                {"h2", "carl", "pw", "/l", "/r"});
        const qint64 later = all_quick_connects().back().id;
        app.new_tab_from_quick_connect("dan@h3 | /l | /r");
        QCOMPARE(describe(app.tray_menu), kStartMenu.arg("bob@h1 | /l | /r"));
        static_cast<larkspan::session::SessionDirectory&>(app).quick_connects_changed();
        QCOMPARE(describe(app.tray_menu), kStartMenu.arg("bob@h1 | /l | /r,carl@h2 | /l | /r"));

        // Saved in a tab: the same server with other folders.
        add_folder_pair("site", "/www", "/home/bob/site");
        auto* tab = app.session_tabs().first();
        tab->load_credentials();
        tab->load_folders();
        add_credential("h1", "bob", "pw");
        tab->load_credentials();
        tab->saved_credentials_dropdown->setCurrentText("bob@@h1");
        tab->folder_manager_dropdown->setCurrentText("site");
        QTest::mouseClick(tab->save_quick_connect_button, Qt::LeftButton);
        QCOMPARE(
            describe(app.tray_menu),
            kStartMenu.arg("bob@h1 | /l | /r,carl@h2 | /l | /r,bob@h1 | /home/bob/site | /www"));
        QVERIFY(tab->log_area->plain_text().contains(
            "Saved quick connect: bob@h1 | /home/bob/site | /www"));

        app.active_connections[first] = nullptr;
        app.update_tray_icon();
        QCOMPARE(describe(app.tray_menu),
                 kRebuiltMenu.arg("bob@h1 | /l | /r[Disconnect,Disconnect and Close Tab],carl@h2 | "
                                  "/l | /r,bob@h1 | /home/bob/site | /www"));
        QCOMPARE(app.tray_icon->contextMenu(), app.tray_menu);
        Q_UNUSED(later);
        // The old submenus go once the event loop runs; only the new ones stay.
        QTest::qWait(0);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(app.tray_menu->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly).size(),
                 2);
    }

    // A quick connect's name leads its entry, and entries that would read alike are numbered:
    // each starts its own quick connect.
    void entries_show_names_and_number_equal_ones() {
        Fixture f;
        add_row("h1", "bob");
        const qint64 second = add_row("h1", "bob");
        add_quick_connect("h1", "bob", "pw", "/l", "/r", "Shop & Co");
        LarkspanFTPApp app;
        QCOMPARE(describe(app.tray_menu),
                 kStartMenu.arg(QString::fromUtf8(
                     "bob@h1 | /l | /r,bob@h1 | /l | /r (2),Shop && Co \u2014 bob@h1 | /l | /r")));
        entry(app.tray_menu, {"Quick Connect", "bob@h1 | /l | /r (2)"})->trigger();
        QCOMPARE(app.active_connections.size(), std::size_t(1));
        QCOMPARE(app.active_connections.count(second), std::size_t(1));
    }

    // A rebuild whose database read fails keeps the menu as it was.
    void a_failed_rebuild_keeps_the_menu() {
        Fixture f;
        add_row("h1", "bob");
        LarkspanFTPApp app;
        Db(master_db_file()).exec("DROP TABLE quick_connects");
        QVERIFY_EXCEPTION_THROWN(app.update_tray_icon(), DbError);
        QCOMPARE(describe(app.tray_menu), kStartMenu.arg("bob@h1 | /l | /r"));
    }

    // Each launcher entry opens its window; "Open" and a plain click on the icon show the main
    // window, other clicks do not.
    void entries_reach_their_operation_data() {
        QTest::addColumn<QStringList>("path");
        QTest::newRow("Managers > Quick Connect Manager")
            << QStringList{"Managers", "Quick Connect Manager"};
        QTest::newRow("Managers > Folder Manager") << QStringList{"Managers", "Folder Manager"};
        QTest::newRow("Managers > Credential Manager")
            << QStringList{"Managers", "Credential Manager"};
        QTest::newRow("Notification Manager") << QStringList{"Notification Manager"};
        QTest::newRow("Open") << QStringList{"Open"};
    }
    void entries_reach_their_operation() {
        QFETCH(QStringList, path);
        Fixture f;
        LarkspanFTPApp app;
        auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
        QAction* action = entry(app.tray_menu, path);
        QVERIFY(action);
        action->trigger();
        const QString name = path.last();
        if (name == "Quick Connect Manager")
            QVERIFY(app.quick_connect_manager && app.quick_connect_manager->isVisible());
        else if (name == "Folder Manager")
            QVERIFY(app.folder_manager && app.folder_manager->isVisible());
        else if (name == "Credential Manager")
            QVERIFY(tab->credentials_manager && tab->credentials_manager->isVisible());
        else if (name == "Notification Manager")
            QVERIFY(app.notification_manager && app.notification_manager->isVisible());
        else
            QVERIFY(app.isVisible());
    }

    void a_plain_click_on_the_icon_shows_the_window_data() {
        QTest::addColumn<int>("reason");
        QTest::addColumn<bool>("shown");
        QTest::newRow("click") << int(QSystemTrayIcon::Trigger) << true;
        QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << false;
        QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << false;
        QTest::newRow("context") << int(QSystemTrayIcon::Context) << false;
    }
    void a_plain_click_on_the_icon_shows_the_window() {
        QFETCH(int, reason);
        QFETCH(bool, shown);
        Fixture f;
        LarkspanFTPApp app;
        app.hide();
        Q_EMIT app.tray_icon->activated(QSystemTrayIcon::ActivationReason(reason));
        QCOMPARE(app.isVisible(), shown);
    }

    void a_minimised_window_comes_back() {
        Fixture f;
        LarkspanFTPApp app;
        app.showMinimized();
        entry(app.tray_menu, {"Open"})->trigger();
        QVERIFY(app.isVisible());
        QVERIFY(!app.isMinimized());
    }

    // ---- balloons ---------------------------------------------------------------------------

    // The current tab's filter decides the repeat; the balloon is shown whatever it routes.
    void show_notification_routing_data() {
        QTest::addColumn<int>("delay");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QString>("current");  // "sender", "other" or "none"
        QTest::addColumn<int>("balloons");
        QTest::newRow("no delay") << 0 << true << "other" << 1;
        QTest::newRow("delay repeats the balloon") << 3 << true << "other" << 2;
        QTest::newRow("notifications off") << 3 << false << "other" << 0;
        QTest::newRow("no tab current") << 3 << true << "none" << 0;
    }
    void show_notification_routing() {
        QFETCH(int, delay);
        QFETCH(bool, enabled);
        QFETCH(QString, current);
        QFETCH(int, balloons);
        Fixture f(delay, 10);
        LarkspanFTPApp app;
        app.notification_repeat_unit = 20ms;
        app.notifications_enabled = enabled;
        app.add_new_tab();
        if (current == "none")
            app.close_all_tabs();
        QSignalSpy shown(&app, &LarkspanFTPApp::balloon_shown);
        app.show_notification("Notification", "2026-01-01 10:00:00 - Upload confirmed: a to b");
        QTest::qWait(delay * 20 + 200);
        QCOMPARE(shown.size(), balloons);
        for (const auto& args : shown) {
            QCOMPARE(args, (QVariantList{"Notification",
                                         "2026-01-01 10:00:00 - Upload confirmed: a to b", 5000}));
        }
    }

    // A message of the current tab passes its filter twice (its own log, then the tray): with a
    // duplicate window the second pass answers "none" with no delay, so one balloon; without
    // one the balloon is repeated. Another tab's message is seen once by the current filter.
    void a_tab_message_makes_one_balloon_data() {
        QTest::addColumn<int>("timeframe");
        QTest::addColumn<bool>("from_current");
        QTest::addColumn<int>("balloons");
        QTest::newRow("current tab, duplicates suppressed") << 10 << true << 1;
        QTest::newRow("current tab, no duplicate window") << 0 << true << 2;
        QTest::newRow("other tab") << 10 << false << 2;
    }
    void a_tab_message_makes_one_balloon() {
        QFETCH(int, timeframe);
        QFETCH(bool, from_current);
        QFETCH(int, balloons);
        Fixture f(2, timeframe);
        LarkspanFTPApp app;
        app.notification_repeat_unit = 20ms;
        auto* first = qobject_cast<LarkspanFTPTab*>(app.tabs->widget(0));
        app.add_new_tab();
        if (from_current)
            app.tabs->setCurrentWidget(first);
        QSignalSpy shown(&app, &LarkspanFTPApp::balloon_shown);
        first->log("Upload confirmed: /l/a.txt to /r/a.txt");
        QTest::qWait(300);
        QCOMPARE(shown.size(), balloons);
        QVERIFY(
            shown.first().at(1).toString().endsWith(" - Upload confirmed: /l/a.txt to "
                                                    "/r/a.txt"));
    }

    // Switching off logs and shows nothing, not even for itself; switching on logs and shows
    // its balloon. A repeat still pending when notifications go off is not shown.
    void toggle_notifications() {
        Fixture f(1, 0);
        LarkspanFTPApp app;
        app.notification_repeat_unit = 100ms;
        QSignalSpy shown(&app, &LarkspanFTPApp::balloon_shown);
        QAction* toggle = entry(app.tray_menu, {"Toggle Notifications"});
        QVERIFY(toggle);

        app.show_notification("Notification", "pending repeat");
        QCOMPARE(shown.size(), 1);
        toggle->trigger();
        QVERIFY(!app.notifications_enabled);
        QVERIFY(app_log().endsWith(" - INFO - Notifications have been disabled.\n"));
        QTest::qWait(250);
        QCOMPARE(shown.size(), 1);

        toggle->trigger();
        QVERIFY(app.notifications_enabled);
        QVERIFY(app_log().endsWith(" - INFO - Notifications have been enabled.\n"));
        QCOMPARE(shown.size(), 2);
        QCOMPARE(shown.last().mid(0, 2),
                 (QVariantList{"Notifications", "Notifications have been enabled."}));
        auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
        QVERIFY(tab->log_area->plain_text().contains("Notifications have been disabled."));
    }

    // ---- tray quick connects ----------------------------------------------------------------

    // A plain entry opens a tab titled with the connection label, records it at once (the
    // login fails here: no saved password), shows the window and turns into a submenu.
    void a_tray_quick_connect_opens_a_tab() {
        Fixture f;
        const qint64 id = add_row("127.0.0.1:9", "anna", "/data", "/www");
        LarkspanFTPApp app;
        app.hide();
        entry(app.tray_menu, {"Quick Connect", "anna@127.0.0.1:9 | /data | /www"})->trigger();
        QCOMPARE(tab_titles(app), (QStringList{"Session 1", "anna@127.0.0.1:9"}));
        auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
        QCOMPARE(app.active_connections.size(), std::size_t(1));
        QCOMPARE(app.active_connections.at(id).data(), tab);
        QVERIFY(app.isVisible());
        QCOMPARE(tab->session_name, QStringLiteral("New Connection"));
        QCOMPARE(tab->quick_connect_dropdown->currentText(),
                 QStringLiteral("anna@127.0.0.1:9 | /data | /www"));
        QCOMPARE(describe(app.tray_menu),
                 kRebuiltMenu.arg(
                     "anna@127.0.0.1:9 | /data | /www[Disconnect,Disconnect and Close Tab]"));
        // Its log function is the window's log.
        QVERIFY(tab->log_func);
        tab->log_func("from the tray tab");
        QVERIFY(app_log().endsWith(" - INFO - from the tray tab\n"));
        QTRY_COMPARE(larkspan::ui::plain_text(tab->quick_connect_now_button),
                     QStringLiteral("Quick Connect Now"));
        QCOMPARE(app.active_connections.count(id), std::size_t(1));
    }

    // The same quick connect already open in a tab made for it (its "+"): the tray switches to
    // it and records nothing. A row deleted after the menu was built does nothing at all.
    void an_open_tab_or_a_deleted_row() {
        Fixture f;
        const qint64 id = add_row("127.0.0.1:9", "anna", "/data", "/www");
        LarkspanFTPApp app;
        LarkspanFTPTab* opened =
            app.new_tab_from_quick_connect("anna@127.0.0.1:9 | /data | /www", id);
        app.tabs->setCurrentIndex(0);
        app.quick_connect_from_tray(id);
        QCOMPARE(app.tabs->currentWidget(), opened);
        QCOMPARE(app.tabs->count(), 2);
        QVERIFY(app.active_connections.empty());
        QCOMPARE(describe(app.tray_menu), kRebuiltMenu.arg("anna@127.0.0.1:9 | /data | /www"));

        delete_quick_connects({id});
        const QString log_before = app_log();
        const QString menu_before = describe(app.tray_menu);
        app.quick_connect_from_tray(id);
        QCOMPARE(app.tabs->count(), 2);
        QCOMPARE(describe(app.tray_menu), menu_before);
        QCOMPARE(app_log(), log_before);
    }

    // A tab matches only when user, host and both folders are the same, exactly; a tab
    // connected through a saved login alone never matches.
    void find_existing_quick_connect_tab_data() {
        QTest::addColumn<QString>("label");  // of the tab opened first; empty: a plain tab
        QTest::addColumn<bool>("found");
        QTest::newRow("same") << "anna@h | /data | /www" << true;
        QTest::newRow("other user") << "bob@h | /data | /www" << false;
        QTest::newRow("other host") << "anna@h2 | /data | /www" << false;
        QTest::newRow("other local folder") << "anna@h | /data/ | /www" << false;
        QTest::newRow("other remote folder") << "anna@h | /data | /WWW" << false;
        QTest::newRow("plain tab") << "" << false;
    }
    void find_existing_quick_connect_tab() {
        QFETCH(QString, label);
        QFETCH(bool, found);
        Fixture f;
        LarkspanFTPApp app;
        LarkspanFTPTab* tab =
            label.isEmpty() ? app.session_tabs().first() : app.new_tab_from_quick_connect(label);
        QVERIFY(tab);
        QCOMPARE(app.find_existing_quick_connect_tab("anna", "h", "/data", "/www"),
                 found ? tab : nullptr);
    }

    void a_database_error_in_a_tray_quick_connect_is_logged() {
        Fixture f;
        const qint64 id = add_row("h", "anna");
        LarkspanFTPApp app;
        Db(master_db_file()).exec("DROP TABLE quick_connects");
        app.quick_connect_from_tray(id);
        QCOMPARE(app.tabs->count(), 1);
        QVERIFY2(app_log().contains(" - INFO - Error opening a quick connect from the tray: "),
                 qPrintable(app_log()));
    }

    // ---- tray disconnects, against the scripted server --------------------------------------

    // Said with the quick connect as its menu entry names it, never by its record number.
    void an_inactive_id_is_reported_data() {
        QTest::addColumn<bool>("close");
        QTest::addColumn<bool>("saved");
        QTest::addColumn<QString>("line");
        QTest::newRow("Disconnect")
            << false << true
            << "No open connection to disconnect for the quick connect anna@h | /l | /r";
        QTest::newRow("Disconnect and Close Tab")
            << true << true
            << "No open connection to disconnect and close for the quick connect anna@h | /l | /r";
        QTest::newRow("Disconnect, quick connect deleted")
            << false << false
            << "No open connection to disconnect for a quick connect that is no longer saved";
    }
    void an_inactive_id_is_reported() {
        QFETCH(bool, close);
        QFETCH(bool, saved);
        QFETCH(QString, line);
        Fixture f;
        const qint64 id = saved ? add_row("h", "anna") : 42;
        LarkspanFTPApp app;
        if (close)
            app.disconnect_and_close_tab_from_tray(id);
        else
            app.disconnect_from_tray(id);
        QVERIFY2(app_log().endsWith(" - INFO - " + line + "\n"), qPrintable(app_log()));
        QCOMPARE(describe(app.tray_menu), kStartMenu.arg(saved ? "anna@h | /l | /r" : ""));
    }

    // Both disconnects stop the tab's monitor, send QUIT and make the entry plain again; only
    // the second closes the tab. A tab already closed by its close button (its mirror stopped on
    // the user's word) stays listed and is ended all the same.
    void disconnecting_from_the_tray_data() {
        QTest::addColumn<bool>("close");
        QTest::addColumn<bool>("closed_before");
        QTest::newRow("Disconnect") << false << false;
        QTest::newRow("Disconnect and Close Tab") << true << false;
        QTest::newRow("Disconnect, tab closed before") << false << true;
        QTest::newRow("Disconnect and Close Tab, tab closed before") << true << true;
    }
    void disconnecting_from_the_tray() {
        QFETCH(bool, close);
        QFETCH(bool, closed_before);
        Fixture f;
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        QTemporaryDir local;
        add_credential(srv.address(), "anna", "secret");
        const qint64 id = add_row(srv.address(), "anna", local.path(), "mirror");
        const QString label = "anna@" + srv.address();
        const QString item = label + " | " + QString(local.path()) + " | " + QString("mirror");
        LarkspanFTPApp app;
        LarkspanFTPTab* tab = quick_connect_now(app, id);
        QVERIFY(tab);
        TabMessages messages(tab);
        QVERIFY2(wait_for([&] { return tab->observers.size() == 1; }),
                 qPrintable(messages.all().join('\n')));
        if (closed_before) {
            f.dialogs->choice_answers.enqueue(0);  // Stop Mirroring and Close
            app.close_tab(app.tabs->indexOf(tab));
            QCOMPARE(tab_titles(app), QStringList{"Session 1"});
            QCOMPARE(describe(app.tray_menu),
                     kRebuiltMenu.arg(item + "[Disconnect,Disconnect and Close Tab]"));
        }
        srv.clear_commands();
        QAction* action = entry(app.tray_menu, {"Quick Connect", item,
                                                close ? "Disconnect and Close Tab" : "Disconnect"});
        QVERIFY(action);
        action->trigger();

        QVERIFY(tab->observers.isEmpty());
        QVERIFY(wait_for([&] { return srv.commands().contains("QUIT"); }));
        QVERIFY(wait_for([&] { return !tab->ftp->is_open(); }));
        QVERIFY(app.active_connections.empty());
        QCOMPARE(describe(app.tray_menu), kRebuiltMenu.arg(item));
        const bool in_set = app.tabs->indexOf(tab) >= 0;
        QCOMPARE(in_set, !close && !closed_before);
        QCOMPARE(tab_titles(app).size(), in_set ? 2 : 1);
        // The tab itself keeps its buttons.
        QCOMPARE(larkspan::ui::plain_text(tab->quick_connect_now_button),
                 QStringLiteral("Disconnect Now"));

        // The monitor is gone: a file saved now is not sent.
        write_file(local.filePath("late.txt"), "after the disconnect");
        QTest::qWait(500);
        QVERIFY(!srv.exists("mirror/late.txt"));
    }

    // "Disconnect" returns at once, also while another user of the connection (an upload, a
    // tree load) holds its lock: QUIT follows in the background once the lock is free.
    void quit_is_sent_under_the_connection_lock() {
        Fixture f;
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        add_credential(srv.address(), "anna", "secret");
        const qint64 id = add_row(srv.address(), "anna", "None", "/");
        LarkspanFTPApp app;
        LarkspanFTPTab* tab = quick_connect_now(app, id);
        QVERIFY(wait_for([&] {
            return larkspan::ui::plain_text(tab->quick_connect_now_button) == "Disconnect Now";
        }));
        QVERIFY(wait_for([&] { return !tab->folder_loading_thread; }));
        SessionConnection ftp = tab->ftp;
        std::atomic<bool> released{false};
        std::atomic<bool> holding{false};
        std::thread holder([&] {
            std::lock_guard<std::mutex> lock(ftp->mutex());
            holding = true;
            std::this_thread::sleep_for(400ms);
            released = true;
        });
        while (!holding)
            std::this_thread::yield();
        app.disconnect_from_tray(id);
        const bool returned_while_held = !released;
        QVERIFY(app.active_connections.empty());
        QVERIFY(wait_for([&] { return !ftp->is_open(); }));
        holder.join();
        QVERIFY(returned_while_held);
        QVERIFY(srv.commands().contains("QUIT"));
    }

    // A QUIT the server refuses: the entry is cleared at once (the connection is closed either
    // way) and the failure is said in the log once the background QUIT has ended.
    void a_failed_quit_is_logged_data() {
        QTest::addColumn<bool>("close");
        QTest::addColumn<QString>("line");
        QTest::newRow("Disconnect") << false << "Error disconnecting from tray: ";
        QTest::newRow("Disconnect and Close Tab")
            << true << "Error disconnecting and closing tab from tray: ";
    }
    void a_failed_quit_is_logged() {
        QFETCH(bool, close);
        QFETCH(QString, line);
        Fixture f;
        FtpFaults faults;
        faults.replies["QUIT"] = "550 Not now";
        AnyServer srv = AnyServer::scripted(faults);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        add_credential(srv.address(), "anna", "secret");
        const qint64 id = add_row(srv.address(), "anna", "None", "/");
        const QString label = "anna@" + srv.address();
        const QString item = label + " | " + QString("None") + " | " + QString("/");
        LarkspanFTPApp app;
        LarkspanFTPTab* tab = quick_connect_now(app, id);
        QVERIFY(wait_for([&] {
            return larkspan::ui::plain_text(tab->quick_connect_now_button) == "Disconnect Now";
        }));
        QVERIFY(wait_for([&] { return !tab->folder_loading_thread; }));
        if (close)
            app.disconnect_and_close_tab_from_tray(id);
        else
            app.disconnect_from_tray(id);
        QVERIFY(app.active_connections.empty());
        QCOMPARE(describe(app.tray_menu), kRebuiltMenu.arg(item));
        QCOMPARE(app.tabs->indexOf(tab) >= 0, !close);
        QVERIFY2(wait_for([&] { return app_log().contains(" - INFO - " + line + "550 Not now"); }),
                 qPrintable(app_log()));
        QVERIFY(!tab->ftp->is_open());
    }

    // A quick connect whose login failed is still active; "Disconnect" sends QUIT on the
    // connection the failed attempt left and clears the entry.
    void a_failed_login_is_still_active() {
        Fixture f;
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        const qint64 id = add_row(srv.address(), "anna", "None", "/", "wrong");
        LarkspanFTPApp app;
        LarkspanFTPTab* tab = quick_connect_now(app, id);
        QVERIFY(wait_for([&] { return srv.commands().contains("PASS ******"); }));
        QVERIFY(wait_for([&] {
            return larkspan::ui::plain_text(tab->quick_connect_now_button) == "Quick Connect Now";
        }));
        QCOMPARE(app.active_connections.count(id), std::size_t(1));
        QVERIFY(tab->ftp);
        app.disconnect_from_tray(id);
        QVERIFY(wait_for([&] { return srv.commands().contains("QUIT"); }));
        QVERIFY(app.active_connections.empty());
    }

    // ---- end to end -------------------------------------------------------------------------

    // A tray quick connect connects, loads the tree and mirrors a saved file; its balloon is
    // shown; "Disconnect and Close Tab" stops the mirroring and closes the tab.
    void a_tray_quick_connect_mirrors_until_closed() {
        Fixture f;
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        srv.put_file("mirror/old.txt", "x");
        QTemporaryDir local;
        add_credential(srv.address(), "anna", "secret");
        add_row(srv.address(), "anna", local.path(), "mirror");
        const QString label = "anna@" + srv.address();
        const QString item = label + " | " + QString(local.path()) + " | " + QString("mirror");
        LarkspanFTPApp app;
        QSignalSpy balloons(&app, &LarkspanFTPApp::balloon_shown);
        entry(app.tray_menu, {"Quick Connect", item})->trigger();
        auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
        QVERIFY(tab);
        tab->sync_timings = fast_timings();
        TabMessages messages(tab);
        QCOMPARE(app.tabs->tabText(app.tabs->currentIndex()), label);
        QVERIFY2(wait_for([&] {
                     return messages.all().contains("Notification|Observer started successfully");
                 }),
                 qPrintable(messages.all().join('\n')));
        QCOMPARE(larkspan::ui::plain_text(tab->connect_button), QStringLiteral("Disconnect"));
        QVERIFY(wait_for([&] { return tab->folder_tree->topLevelItemCount() > 0; }));

        const QString file = local.filePath("a.txt");
        write_file(file, "saved by the user");
        const QString confirmed = "Notification|Upload confirmed: " + file + " to mirror/a.txt";
        QVERIFY2(wait_for([&] { return messages.all().contains(confirmed); }, 20000),
                 qPrintable(messages.all().join('\n')));
        // Writing the file may raise a creation and a change: the upload of the change can still
        // be under way when the first one is confirmed.
        QVERIFY(wait_for([&] { return srv.file("mirror/a.txt") == "saved by the user"; }, 20000));
        bool balloon = false;
        for (const auto& args : balloons)
            balloon |= args.at(1).toString().contains(file + " to mirror/a.txt");  // maybe summed
        QVERIFY(balloon);

        entry(app.tray_menu, {"Quick Connect", item, "Disconnect and Close Tab"})->trigger();
        QCOMPARE(tab_titles(app), QStringList{"Session 1"});
        QVERIFY(tab->observers.isEmpty());
        QVERIFY(wait_for([&] { return srv.commands().contains("QUIT"); }));
        write_file(local.filePath("b.txt"), "saved after the close");
        QTest::qWait(700);
        QVERIFY(!srv.exists("mirror/b.txt"));
        QCOMPARE(describe(app.tray_menu), kRebuiltMenu.arg(item));
    }

    // Folder mirroring in the tray: the icon's tool tip sums the changes pending in every
    // tab's monitors, a monitor entering a failure state gives one balloon (not one per file,
    // none with notifications off), and "Synchronize Now" reaches every monitor.
    void mirroring_in_the_tray() {
        Fixture f;
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        LarkspanFTPApp app;
        app.balloon_sum_window = 0ms;
        auto* first = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
        app.add_new_tab();
        auto* second = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
        QVERIFY(first && second && first != second);
        QCOMPARE(app.tray_icon->toolTip(), QStringLiteral("Korvane:Larkspan"));

        // Monitors that report as the sync worker does (not started).
        LarkspanObserverThread a(".", "site-a", nullptr, srv.address(), {});
        LarkspanObserverThread b(".", "site-b", nullptr, srv.address(), {});
        first->monitor_status->track(&a);
        second->monitor_status->track(&b);
        QSignalSpy balloons(&app, &LarkspanFTPApp::balloon_shown);
        Q_EMIT a.status_changed("sending 1 of 4", 3);
        Q_EMIT b.status_changed("waiting for the server", 2);
        QTRY_COMPARE(app.tray_icon->toolTip(),
                     QStringLiteral("Korvane:Larkspan\n5 changes not on the server yet\n"
                                    "site-b: waiting for the server"));
        // More files while the server stays away: no further balloon.
        Q_EMIT b.status_changed("waiting for the server", 7);
        Q_EMIT b.status_changed("reconnecting", 7);
        Q_EMIT b.status_changed("waiting for the server", 9);
        QTRY_COMPARE(app.tray_icon->toolTip(),
                     QStringLiteral("Korvane:Larkspan\n12 changes not on the server yet\n"
                                    "site-b: waiting for the server"));
        QCOMPARE(balloons.size(), 2);  // entered twice, around the reconnect attempt
        QCOMPARE(balloons[0].at(0).toString(), QStringLiteral("Folder Mirroring"));
        QCOMPARE(balloons[0].at(1).toString(), QStringLiteral("site-b: waiting for the server"));
        // A watched folder gone away: its own state, in the tool tip and in one balloon.
        balloons.clear();
        Q_EMIT a.status_changed("the watched folder is missing: /home/u/site", 3);
        Q_EMIT a.status_changed("the watched folder is missing: /home/u/site", 4);
        QTRY_COMPARE(app.tray_icon->toolTip(),
                     QStringLiteral("Korvane:Larkspan\n13 changes not on the server yet\n"
                                    "site-a: the watched folder is missing: /home/u/site\n"
                                    "site-b: waiting for the server"));
        QCOMPARE(balloons.size(), 1);
        QCOMPARE(balloons[0].at(1).toString(),
                 QStringLiteral("site-a: the watched folder is missing: /home/u/site"));
        Q_EMIT a.status_changed("watching", 0);
        Q_EMIT b.status_changed("watching", 0);
        QTRY_COMPARE(app.tray_icon->toolTip(), QStringLiteral("Korvane:Larkspan"));
        app.toggle_notifications();  // off
        balloons.clear();
        Q_EMIT a.status_changed("stopped with an error", 0);
        QTest::qWait(50);
        QCOMPARE(balloons.size(), 0);
        app.toggle_notifications();  // on again

        // "Synchronize Now" in the tray: a catch-up in every running monitor.
        MonitorRun one;
        MonitorRun two;
        QVERIFY(one.start(srv, "mirror", true));
        QVERIFY(two.start(srv, "mirror", true));
        first->observers.insert("mirror-1", one.monitor.get());
        second->observers.insert("mirror-2", two.monitor.get());
        entry(app.tray_menu, {"Synchronize Now"})->trigger();
        QVERIFY2(one.lines.wait_for("Catching up: comparing " + one.local.path()),
                 qPrintable(one.lines.dump()));
        QVERIFY2(two.lines.wait_for("Catching up: comparing " + two.local.path()),
                 qPrintable(two.lines.dump()));
        first->observers.clear();
        second->observers.clear();
    }

    // Several messages of sessions within a few seconds make one balloon that sums them up
    // (each replaces the one before); the program's own messages stand alone.
    void close_messages_make_one_balloon() {
        Fixture f(0, 10);
        LarkspanFTPApp app;
        QSignalSpy shown(&app, &LarkspanFTPApp::balloon_shown);
        for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
            app.show_notification(
                "Notification",
                QString("2026-01-01 10:00:00 - Upload confirmed: /l/%1 to /r/%1").arg(name));
        }
        QCOMPARE(shown.size(), 3);
        QCOMPARE(shown.last().at(0).toString(), QStringLiteral("Notification"));
        QCOMPARE(shown.last().at(1).toString(),
                 QStringLiteral("3 files uploaded:\n/l/a.txt to /r/a.txt\n/l/b.txt to "
                                "/r/b.txt\n/l/c.txt to /r/c.txt"));
        app.show_notification("Connection Error", "2026-01-01 10:00:01 - Connection lost. x");
        QCOMPARE(shown.last().at(0).toString(), QStringLiteral("Notifications"));
        QVERIFY(shown.last().at(1).toString().startsWith("4 messages, 3 files uploaded:\n"));
        app.show_notification("Notifications", "Notifications have been enabled.");
        QCOMPARE(shown.last().at(1).toString(), QStringLiteral("Notifications have been enabled."));
        // Once the balloon is gone, the next message has one of its own.
        app.balloon_sum_window = 0ms;
        app.show_notification("Notification", "2026-01-01 10:00:09 - Upload confirmed: d to e");
        QCOMPARE(shown.last().at(1).toString(),
                 QStringLiteral("2026-01-01 10:00:09 - Upload confirmed: d to e"));
    }

    // A balloon that sums up messages shows each on a line of its own, with real line breaks;
    // a control character inside one message (a server's name) is still shown as its code, so
    // it cannot start a line of its own nor reach the desktop's notification raw.
    void summed_balloon_has_a_line_per_message() {
        Fixture f(0, 10);
        LarkspanFTPApp app;
        QSignalSpy shown(&app, &LarkspanFTPApp::balloon_shown);
        app.show_notification(
            "Notification", "2026-01-01 10:00:00 - Upload confirmed: /l/a\x1b[2J.txt to /r/a.txt");
        QCOMPARE(shown.last().at(1).toString(),
                 QStringLiteral("2026-01-01 10:00:00 - Upload confirmed: /l/a[U+001B][2J.txt to "
                                "/r/a.txt"));
        app.show_notification("Connection Error",
                              "2026-01-01 10:00:01 - Connection lost: 421 bye\r\nforged line");
        QCOMPARE(shown.last().at(1).toString(),
                 QStringLiteral("2 messages, 1 files uploaded:\n"
                                "/l/a[U+001B][2J.txt to /r/a.txt\n"
                                "Connection lost: 421 bye[U+000D][U+000A]forged line"));
        QCOMPARE(shown.last().at(1).toString().count('\n'), 2);
        app.show_notification("Title\nwith a break", "Notifications have been enabled.");
        QCOMPARE(shown.last().at(0).toString(), QStringLiteral("Title[U+000A]with a break"));
    }

    void toggle_notifications_shows_its_state() {
        Fixture f;
        LarkspanFTPApp app;
        QAction* toggle = entry(app.tray_menu, {"Toggle Notifications"});
        QVERIFY(toggle && toggle->isCheckable());
        QVERIFY(toggle->isChecked());
        toggle->trigger();
        QVERIFY(!toggle->isChecked());
        QVERIFY(!app.notifications_enabled);
        app.update_tray_icon();  // a rebuild keeps the entry and its state
        toggle = entry(app.tray_menu, {"Toggle Notifications"});
        QVERIFY(toggle && !toggle->isChecked());
        QVERIFY(entry(app.tray_menu, {"Notification Manager"}));
        app.toggle_notifications();
        QVERIFY(toggle->isChecked());
    }

    // With the rules a new program writes and notifications on, mirrored uploads give a
    // balloon, with merging on and off: several files close together, one balloon.
    void mirrored_uploads_make_a_balloon_with_the_default_rules_data() {
        QTest::addColumn<bool>("merging");
        QTest::newRow("merging off") << false;
        QTest::newRow("merging on") << true;
    }
    void mirrored_uploads_make_a_balloon_with_the_default_rules() {
        QFETCH(bool, merging);
        IsolatedEnvironment env;
        ScopedDialogs dialogs;
        bootstrap_settings_database(master_db_file(), {});
        {
            QSettings settings("notification_filters.ini", QSettings::IniFormat);
            settings.setValue("merge_messages_enabled", merging);
            settings.setValue("merge_delay", 10);
        }
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        QTemporaryDir local;
        add_credential(srv.address(), "anna", "secret");
        const qint64 id = add_row(srv.address(), "anna", local.path(), "mirror");
        LarkspanFTPApp app;
        QSignalSpy balloons(&app, &LarkspanFTPApp::balloon_shown);
        LarkspanFTPTab* tab = quick_connect_now(app, id);
        QVERIFY(wait_for([&] { return tab->observers.size() == 1; }));
        QTest::qWait(300);
        for (const char* name : {"a.txt", "b.txt", "c.txt"})
            write_file(local.filePath(name), "content");
        QVERIFY(wait_for([&] { return srv.exists("mirror/c.txt") && srv.exists("mirror/a.txt"); },
                         20000));
        QVERIFY2(wait_for([&] {
                     return !balloons.isEmpty() &&
                            balloons.last().at(1).toString().contains("files uploaded");
                 }),
                 qPrintable(balloons.isEmpty() ? QString("no balloon")
                                               : balloons.last().at(1).toString()));
    }

    // Closing the window while folders are mirrored asks once; without a tray host (this
    // platform) the choice is quit or cancel. Nothing is asked when nothing is mirrored.
    void closing_the_window_while_mirroring_data() {
        QTest::addColumn<bool>("monitoring");
        QTest::addColumn<int>("answer");  // -1: the box closed without a pick
        QTest::addColumn<bool>("closed");
        QTest::newRow("nothing mirrored") << false << -1 << true;
        QTest::newRow("quit and stop mirroring") << true << 0 << true;
        QTest::newRow("cancel") << true << 1 << false;
        QTest::newRow("box closed") << true << -1 << false;
    }
    void closing_the_window_while_mirroring() {
        QFETCH(bool, monitoring);
        QFETCH(int, answer);
        QFETCH(bool, closed);
        Fixture f;
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        QTemporaryDir local;
        add_credential(srv.address(), "anna", "secret");
        const qint64 id = add_row(srv.address(), "anna", local.path(), "mirror");
        LarkspanFTPApp app;
        app.show();
        if (monitoring) {
            LarkspanFTPTab* tab = quick_connect_now(app, id);
            QVERIFY(wait_for([&] { return tab->observers.size() == 1; }));
            // A tab whose close the user cancelled (it would stop the mirror) counts too.
            f.dialogs->choice_answers.enqueue(1);
            app.close_tab(app.tabs->indexOf(tab));
            QCOMPARE(f.dialogs->of_kind("choose").size(), 1);
            f.dialogs->calls.clear();
        }
        f.dialogs->choice_answers.enqueue(answer);
        QCOMPARE(app.close(), closed);
        QCOMPARE(app.isVisible(), !closed);
        const auto asked = f.dialogs->of_kind("choose");
        QCOMPARE(asked.size(), monitoring ? 1 : 0);
        if (monitoring) {
            QCOMPARE(asked[0].title, QStringLiteral("Folders Are Being Mirrored"));
            QCOMPARE(asked[0].initial, QStringLiteral("Quit and Stop Mirroring|Cancel"));
            QVERIFY(asked[0].text.startsWith("1 folder is being mirrored"));
            QCOMPARE(app.running_monitor_count(), 1);
        }
    }

    // ---- the end (last: it runs the application's event loop) -------------------------

    // "Quit" ends the event loop at once when nothing is mirrored; while a tray tab mirrors a
    // folder it asks first, and ends the loop (the monitor ended with the window) or not.
    void quit_ends_the_event_loop_data() {
        QTest::addColumn<bool>("monitoring");
        QTest::addColumn<int>("answer");
        QTest::addColumn<int>("exit_code");  // 7: the loop went on until the guard ended it
        QTest::newRow("idle") << false << -1 << 0;
        QTest::newRow("a tray tab monitoring, quit") << true << 0 << 0;
        QTest::newRow("a tray tab monitoring, cancel") << true << 1 << 7;
    }
    void quit_ends_the_event_loop() {
        QFETCH(bool, monitoring);
        QFETCH(int, answer);
        QFETCH(int, exit_code);
        Fixture f;
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        QTemporaryDir local;
        add_credential(srv.address(), "anna", "secret");
        const qint64 id = add_row(srv.address(), "anna", local.path(), "mirror");
        auto app = std::make_unique<LarkspanFTPApp>();
        QPointer<LarkspanObserverThread> monitor;
        if (monitoring) {
            LarkspanFTPTab* tab = quick_connect_now(*app, id);
            QVERIFY(wait_for([&] { return tab->observers.size() == 1; }));
            monitor = tab->observers.first();
        }
        f.dialogs->choice_answers.enqueue(answer);
        QTimer::singleShot(0, app.get(), [&app] { entry(app->tray_menu, {"Quit"})->trigger(); });
        QTimer guard;  // a Quit that does nothing must not hang the test
        guard.setSingleShot(true);
        connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(7); });
        guard.start(exit_code == 7 ? 1000 : 5000);
        QCOMPARE(QCoreApplication::exec(), exit_code);
        QCOMPARE(f.dialogs->of_kind("choose").size(), monitoring ? 1 : 0);
        if (exit_code == 7)
            QVERIFY(!monitor.isNull());
        app.reset();
        QVERIFY(monitor.isNull());
    }
};

QTEST_MAIN(TestTray)
#include "test_tray.moc"
