// How the main window is joined to its tabs: the tab commands, the refill of every folder
// picker, the session registry across a rename, the tab's signals and log function, and the
// tabs it opens for a quick connect. Each test fails when one joint is cut, crossed or doubled.

#include "app/main_window.h"
#include "platform/ui/keyboard.h"
#include "session/ftp_tab.h"
#include "storage/display_forms.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "storage/sqlite_db.h"

#include "fixtures/test_ftp_server.h"
#include "support/scripted_dialogs.h"
#include "support/test_env.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTextBrowser>
#include <QtTest>

using namespace larkspan::storage;

namespace {

QStringList tab_titles(const LarkspanFTPApp& app) {
    QStringList titles;
    for (int i = 0; i < app.tabs->count(); ++i)
        titles.append(app.tabs->tabText(i));
    return titles;
}

QStringList entries(const QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out.append(box->itemText(i));
    return out;
}

QAction* menu_entry(LarkspanFTPApp& app, const QString& menu, const QString& entry) {
    for (QAction* m : app.menuBar()->actions()) {
        // Texts without their mnemonic marks.
        if (QString(m->text()).remove('&') != menu || !m->menu())
            continue;
        for (QAction* a : m->menu()->actions()) {
            if (QString(a->text()).remove('&') == entry)
                return a;
        }
    }
    return nullptr;
}

// The number of connections from one signal of an object (QObject::receivers is protected; a
// pointer to it, named through a class that makes it public, reaches it).
struct ReceiverCount : QObject {
    using QObject::receivers;
};
int connections_of(const QObject* sender, const char* signal) {
    const auto count = &ReceiverCount::receivers;
    return (sender->*count)(signal);
}

// A started main window in an isolated environment with a settings database.
struct Fixture {
    larkspan_test::IsolatedEnvironment env;
    larkspan_test::ScopedDialogs dialogs;
};

}  // namespace

class TestMainWindowWiring : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Three tabs with the second current: each command acts on its own tabs only.
    void tab_commands_reach_their_operation_data() {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("titles");
        QTest::newRow("File > New Tab")
            << "New Tab" << QStringList{"Session 1", "Session 2", "Session 3", "Session 4"};
        QTest::newRow("File > Close Tab") << "Close Tab" << QStringList{"Session 1", "Session 3"};
        QTest::newRow("File > Close All Tabs") << "Close All Tabs" << QStringList{};
        QTest::newRow("close button of the first tab")
            << "close button" << QStringList{"Session 2", "Session 3"};
        QTest::newRow("+ button") << "+"
                                  << QStringList{"Session 1", "Session 2", "Session 3",
                                                 "Session 4"};
    }
    void tab_commands_reach_their_operation() {
        QFETCH(QString, command);
        QFETCH(QStringList, titles);
        Fixture f;
        LarkspanFTPApp app;
        app.add_new_tab();
        app.add_new_tab();
        app.tabs->setCurrentIndex(1);
        QCOMPARE(tab_titles(app), (QStringList{"Session 1", "Session 2", "Session 3"}));
        if (command == "close button") {
            QWidget* button = app.tabs->tabBar()->tabButton(0, QTabBar::RightSide);
            if (!button)
                button = app.tabs->tabBar()->tabButton(0, QTabBar::LeftSide);
            QVERIFY(button);
            qobject_cast<QAbstractButton*>(button)->click();
        } else if (command == "+") {
            QTest::mouseClick(app.new_tab_button, Qt::LeftButton);
        } else {
            QAction* action = menu_entry(app, "File", command);
            QVERIFY(action);
            action->trigger();
        }
        QCOMPARE(tab_titles(app), titles);
        QVERIFY(f.dialogs->calls.isEmpty());
    }

    // A folder pair added elsewhere reaches the folder picker of every tab, current or not.
    void update_folder_dropdowns_reloads_every_tab() {
        Fixture f;
        LarkspanFTPApp app;
        app.add_new_tab();
        app.add_new_tab();
        app.tabs->setCurrentIndex(1);
        Db(master_db_file())
            .execute("INSERT INTO folders (name, remote_path, local_path) VALUES (?, ?, ?)",
                     {"web", "/www", "/home/anna/site"});
        app.update_folder_dropdowns();
        const QList<LarkspanFTPTab*> tabs = app.session_tabs();
        QCOMPARE(tabs.size(), 3);
        for (LarkspanFTPTab* tab : tabs) {
            QCOMPARE(entries(tab->folder_manager_dropdown),
                     (QStringList{"1 - None", "2 - Add Folder", "web"}));
        }
    }

    // The registry keeps the name a tab logged in under: a rename moves nothing.
    void a_rename_leaves_the_registry_key() {
        Fixture f;
        larkspan_test::TestFtpServer server;
        QVERIFY2(server.start(), qPrintable(server.error()));
        LarkspanFTPApp app;
        add_credential(server.address(), "anna", "secret");
        auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->widget(0));
        tab->load_credentials();
        tab->connect_ftp();
        QTRY_COMPARE_WITH_TIMEOUT(larkspan::ui::plain_text(tab->connect_button),
                                  QStringLiteral("Disconnect"), 15000);
        f.dialogs->text_answers.enqueue(QStringLiteral("Main"));
        app.rename_tab(0);
        QCOMPARE(tab->session_name, QStringLiteral("Main"));
        QCOMPARE(app.ftp_connections.size(), std::size_t(1));
        QCOMPARE(app.ftp_connections.begin()->first, QStringLiteral("Session 1"));
        QCOMPARE(app.ftp_connections.begin()->second, tab->ftp);
        QVERIFY(!app.is_session_connected("Main"));
        QVERIFY(app.is_session_connected("Session 1"));
    }

    // However a tab was opened, its tray signal has one connection, to the main window's
    // show_notification, so each notification is shown once. A tab made by the new-tab
    // commands writes its merged blocks to the application log through the window.
    void tabs_are_joined_to_the_window_once_data() {
        QTest::addColumn<QString>("opened_by");
        QTest::addColumn<bool>("window_log");  // the tab's log function is the window's log
        QTest::newRow("start-up") << "start-up" << true;
        QTest::newRow("add_new_tab") << "add_new_tab" << true;
        QTest::newRow("+ button") << "+" << true;
        QTest::newRow("File > New Tab") << "New Tab" << true;
        QTest::newRow("quick-connect label") << "label" << false;
    }
    void tabs_are_joined_to_the_window_once() {
        QFETCH(QString, opened_by);
        QFETCH(bool, window_log);
        Fixture f;
        LarkspanFTPApp app;
        if (opened_by == "add_new_tab") {
            app.add_new_tab();
        } else if (opened_by == "+") {
            QTest::mouseClick(app.new_tab_button, Qt::LeftButton);
        } else if (opened_by == "New Tab") {
            menu_entry(app, "File", "New Tab")->trigger();
        } else if (opened_by == "label") {
            QVERIFY(app.new_tab_from_quick_connect("anna@srv.invalid | /data | /www"));
        }
        auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
        QVERIFY(tab);
        // The window reaches the tab through its signals, each connected once.
        QCOMPARE(connections_of(tab, SIGNAL(logged_in(QString))), 1);
        QCOMPARE(connections_of(tab, SIGNAL(quick_connect_tab_requested(QString))), 1);

        const char* tray = SIGNAL(tray_notification_signal(QString, QString));
        QCOMPARE(connections_of(tab, tray), 1);
        QVERIFY(QObject::disconnect(tab, &LarkspanFTPTab::tray_notification_signal, &app,
                                    &LarkspanFTPApp::show_notification));
        QCOMPARE(connections_of(tab, tray), 0);

        if (!window_log)
            return;
        QVERIFY(tab->log_func);
        tab->log_func(QStringLiteral("joined to the window"));
        QVERIFY(larkspan_test::read_text_file("logs/larkspan.log")
                    .endsWith(" - INFO - joined to the window\n"));
        // The tab puts its merged blocks in its own pane; the window's function only writes
        // the application log.
        QVERIFY(!tab->log_area->plain_text().contains("joined to the window"));
    }

    // A tab opened for a quick connect adds the quick connect's login after the saved logins
    // and leaves the login picker's current entry where the refill put it.
    void a_quick_connect_tab_keeps_the_login_pick() {
        Fixture f;
        bootstrap_settings_database(master_db_file(), {});
        add_credential("h1", "bob", "x");
        add_credential("h2", "carl", "y");
        LarkspanFTPApp app;
        LarkspanFTPTab* tab = app.new_tab_from_quick_connect("anna@srv.invalid | /data | /www");
        QVERIFY(tab);
        QCOMPARE(entries(tab->saved_credentials_dropdown),
                 (QStringList{"bob@@h1", "carl@@h2", "anna@@srv.invalid"}));
        QCOMPARE(tab->saved_credentials_dropdown->currentIndex(), 0);
        QCOMPARE(tab->saved_credentials_dropdown->currentText(), QStringLiteral("bob@@h1"));
        // Its deferred quick connect finds no saved password and leaves the picker alone too.
        QTRY_COMPARE(larkspan::ui::plain_text(tab->quick_connect_now_button),
                     QStringLiteral("Quick Connect Now"));
        QCOMPARE(tab->saved_credentials_dropdown->currentIndex(), 0);
    }
};

QTEST_MAIN(TestMainWindowWiring)
#include "test_main_window_wiring.moc"
