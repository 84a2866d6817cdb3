// Mirrors are never out of sight: closing a tab that mirrors asks first, a mirror running when
// the program ended starts again at the next start (a second main window on the same settings
// database, against a real server), one the user stopped does not, and the tray tells of the
// changes that wait from the last run.

#include "app/main_window.h"
#include "app/mirror_resume.h"
#include "platform/ui/keyboard.h"
#include "session/ftp_tab.h"
#include "storage/mirror_store.h"
#include "storage/paths.h"
#include "storage/running_mirrors.h"
#include "storage/settings_db.h"
#include "sync/mirror_settings_dialog.h"
#include "sync/observer_thread.h"

#include "session/session_fixture.h"
#include "sync/sync_fixture.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>

#include <chrono>
#include <memory>

using namespace larkspan_test;
using namespace larkspan::storage;
using namespace std::chrono_literals;

namespace {

// Short waits; the mirror's records and settings in the settings database, and the catch-up at
// start as the stored setting says (on unless a test turns it off).
larkspan::sync::SyncTimings test_timings() {
    larkspan::sync::SyncTimings t = fast_timings();
    t.database.clear();
    t.catch_up_at_start.reset();
    return t;
}

void shorten(LarkspanFTPTab* tab) {
    tab->connect_backoff_seconds = 0.01;
    tab->connect_timeout = 3000ms;
    tab->sync_timings = test_timings();
}

// A window whose resumed tabs use the short waits.
std::unique_ptr<LarkspanFTPApp> start_program() {
    auto app = std::make_unique<LarkspanFTPApp>();
    app->mirror_resume->sync_timings = test_timings();
    app->mirror_resume->connect_backoff_seconds = 0.01;
    app->mirror_resume->connect_timeout = 3000ms;
    return app;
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

LarkspanFTPTab* current_tab(LarkspanFTPApp& app) {
    return qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
}

// The tab of `app` that mirrors or waits to mirror into `remote` (tabs opened at start).
LarkspanFTPTab* tab_of(LarkspanFTPApp& app, const QString& remote) {
    for (LarkspanFTPTab* tab : app.session_tabs()) {
        if (tab->observers.contains(remote) || !app.mirror_resume->waiting_in(tab).empty())
            return tab;
    }
    return nullptr;
}

QStringList titles(const LarkspanFTPApp& app) {
    QStringList out;
    for (int i = 0; i < app.tabs->count(); ++i)
        out.append(app.tabs->tabText(i));
    return out;
}

// A server with the folder "mirror" and a login for anna.
struct Site {
    explicit Site(FtpFaults faults = {}) : srv(AnyServer::scripted(std::move(faults))) {}
    AnyServer srv;
    QTemporaryDir local;
    bool start() {
        if (!srv.start())
            return false;
        srv.make_folder("mirror");
        add_credential(srv.address(), "anna", "secret");
        return true;
    }
    QString path(const QString& name) const { return local.filePath(name); }
    bool deleted_anything() const {
        for (const QString& command : srv.commands()) {
            if (command.startsWith("DELE") || command.startsWith("RMD"))
                return true;
        }
        return false;
    }
};

// Mirrors the site's local folder into "mirror" from a tray quick connect.
LarkspanFTPTab* mirror_by_quick_connect(LarkspanFTPApp& app, Site& site) {
    add_quick_connect(site.srv.address(), "anna", "secret", site.local.path(), "mirror");
    app.quick_connect_from_tray(all_quick_connects().back().id);
    LarkspanFTPTab* tab = current_tab(app);
    if (tab)
        shorten(tab);
    return tab;
}

// Mirrors it from the first tab: its saved login, then "Monitor Selected Folder" with a folder
// pair.
LarkspanFTPTab* mirror_by_button(LarkspanFTPApp& app, Site& site, ScriptedDialogs& dialogs) {
    add_folder_pair("site", "mirror", site.local.path());
    LarkspanFTPTab* tab = app.session_tabs().first();
    shorten(tab);
    tab->load_credentials();
    tab->load_folders();
    tab->connect_ftp();
    if (!wait_for([&] { return larkspan::ui::plain_text(tab->connect_button) == "Disconnect"; }))
        return nullptr;
    tab->folder_manager_dropdown->setCurrentText("site");
    dialogs.file_answers.enqueue(site.local.path());
    tab->monitor_button->click();
    return tab;
}

LarkspanFTPTab* start_mirror(LarkspanFTPApp& app, Site& site, ScriptedDialogs& dialogs,
                             const QString& how) {
    LarkspanFTPTab* tab = how == "quick connect" ? mirror_by_quick_connect(app, site)
                                                 : mirror_by_button(app, site, dialogs);
    if (!tab || !wait_for([&] { return tab->observers.contains("mirror"); }))
        return nullptr;
    return tab;
}

void set_resume(bool on) {
    MirrorSettings settings = mirror_settings(master_db_file());
    settings.resume_at_start = on;
    store_mirror_settings(master_db_file(), settings);
}

}  // namespace

class TestMirrorResume : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // ---- closing a tab that mirrors ----------------------------------------------------------

    // The close button, File > Close Tab and File > Close All Tabs ask "Stop mirroring
    // <folder>?"; Cancel (or a box closed without a pick) keeps the tab and its mirror, the
    // stop ends the mirror and closes the tab, and the mirror does not start again later.
    void closing_a_mirroring_tab_asks_data() {
        QTest::addColumn<QString>("how");
        QTest::addColumn<bool>("second_folder");
        QTest::addColumn<int>("answer");
        QTest::newRow("close button, Cancel") << "close_tab" << false << 1;
        QTest::newRow("close button, box closed") << "close_tab" << false << -1;
        QTest::newRow("close button, Stop Mirroring") << "close_tab" << false << 0;
        QTest::newRow("File > Close Tab, two folders, Stop") << "Close Tab" << true << 0;
        QTest::newRow("File > Close All Tabs, Cancel") << "Close All Tabs" << false << 1;
        QTest::newRow("File > Close All Tabs, Stop") << "Close All Tabs" << false << 0;
    }
    void closing_a_mirroring_tab_asks() {
        QFETCH(QString, how);
        QFETCH(bool, second_folder);
        QFETCH(int, answer);
        SessionFixture f;
        Site site;
        QVERIFY2(site.start(), qPrintable(site.srv.error()));
        site.srv.make_folder("mirror2");
        QTemporaryDir local2;
        auto app = start_program();
        LarkspanFTPTab* tab = start_mirror(*app, site, *f.dialogs, "quick connect");
        QVERIFY(tab);
        if (second_folder) {
            tab->start_monitor_with_folder(local2.path(), "mirror2", "anna", "secret");
            QVERIFY(wait_for([&] { return tab->observers.size() == 2; }));
        }
        const QStringList before = titles(*app);
        f.dialogs->choice_answers.enqueue(answer);
        if (how == "close_tab") {
            app->close_tab(app->tabs->indexOf(tab));
        } else {
            for (QAction* menu : app->menuBar()->actions()) {
                if (QString(menu->text()).remove('&') != "File")
                    continue;
                for (QAction* action : menu->menu()->actions()) {
                    if (QString(action->text()).remove('&') == how)
                        action->trigger();
                }
            }
        }

        const auto asked = f.dialogs->of_kind("choose");
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].title, QStringLiteral("Stop Mirroring"));
        QCOMPARE(asked[0].initial, how == "Close All Tabs"
                                       ? QStringLiteral("Stop Mirroring and Close All|Cancel")
                                       : QStringLiteral("Stop Mirroring and Close|Cancel"));
        if (second_folder) {
            QVERIFY2(asked[0].text.startsWith("Stop mirroring 2 folders?"),
                     qPrintable(asked[0].text));
            QVERIFY(asked[0].text.contains(local2.path() + " to mirror2 on "));
        } else {
            QVERIFY2(asked[0].text.startsWith("Stop mirroring " + site.local.path() + "?"),
                     qPrintable(asked[0].text));
        }
        QVERIFY(asked[0].text.contains(" to mirror on " + site.srv.address()) ||
                asked[0].text.contains("It is mirrored to mirror on " + site.srv.address()));

        const bool stopped = answer == 0;
        if (!stopped) {
            QCOMPARE(titles(*app), before);
            QCOMPARE(tab->observers.size(), second_folder ? 2 : 1);
            // Still mirroring.
            write_file(site.path("kept.txt"), "after the cancel");
            QVERIFY(wait_for([&] { return site.srv.file("mirror/kept.txt") == "after the cancel"; },
                             20000));
            QCOMPARE(running_mirrors(master_db_file()).size(), std::size_t(1));
            return;
        }
        QCOMPARE(app->tabs->indexOf(tab), -1);
        QVERIFY(tab->observers.isEmpty());
        QVERIFY(running_mirrors(master_db_file()).empty());
        write_file(site.path("late.txt"), "after the stop");
        QTest::qWait(700);
        QVERIFY(!site.srv.exists("mirror/late.txt"));
        // A program started again does not mirror it either.
        app.reset();
        site.srv.clear_commands();
        auto again = start_program();
        QTest::qWait(300);
        QCOMPARE(again->session_tabs().size(), 1);
        QVERIFY(!site.srv.commands().contains("USER anna"));
    }

    // Quitting while mirroring says whether the mirrors start again and that the changes not
    // sent wait.
    void quitting_says_what_becomes_of_the_mirrors_data() {
        QTest::addColumn<bool>("resume");
        QTest::addColumn<QString>("said");
        QTest::newRow("resume on")
            << true << "The mirrors start again at the next start of the program";
        QTest::newRow("resume off") << false << "The mirrors do not start again at the next start";
    }
    void quitting_says_what_becomes_of_the_mirrors() {
        QFETCH(bool, resume);
        QFETCH(QString, said);
        SessionFixture f;
        Site site;
        QVERIFY2(site.start(), qPrintable(site.srv.error()));
        set_resume(resume);
        auto app = start_program();
        QVERIFY(start_mirror(*app, site, *f.dialogs, "quick connect"));
        f.dialogs->choice_answers.enqueue(1);  // Cancel
        QVERIFY(!app->close());
        const auto asked = f.dialogs->of_kind("choose");
        QCOMPARE(asked.size(), 1);
        QVERIFY2(asked[0].text.contains(said), qPrintable(asked[0].text));
    }

    // ---- the next start ----------------------------------------------------------------------

    // A mirror running when the program ended starts again in a tab of its own, connects as it
    // did, and sends what changed while the program was not running; nothing is deleted.
    void a_restarted_program_resumes_its_mirror_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("a tray quick connect") << "quick connect";
        QTest::newRow("a saved login and Monitor Selected Folder") << "button";
    }
    void a_restarted_program_resumes_its_mirror() {
        QFETCH(QString, how);
        SessionFixture f;
        Site site;
        QVERIFY2(site.start(), qPrintable(site.srv.error()));
        write_file(site.path("a.txt"), "first");
        write_file(site.path("b.txt"), "kept");
        {
            auto app = start_program();
            QVERIFY(start_mirror(*app, site, *f.dialogs, how));
            QVERIFY(wait_for([&] { return site.srv.file("mirror/a.txt") == "first"; }, 20000));
            QVERIFY(wait_for([&] { return site.srv.file("mirror/b.txt") == "kept"; }, 20000));
        }  // the program ends with the mirror running
        const auto rows = running_mirrors(master_db_file());
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(int(rows[0].login), how == "quick connect"
                                         ? int(RunningMirror::Login::QuickConnect)
                                         : int(RunningMirror::Login::Credential));
        // No password in the row's table, in clear or protected.
        QVERIFY(!read_text_file(master_db_file()).contains("secret"));

        write_file(site.path("a.txt"), "changed while the program was closed");
        write_file(site.path("c.txt"), "new while closed");
        site.srv.clear_commands();
        auto app = start_program();
        QVERIFY(wait_for([&] { return tab_of(*app, "mirror"); }));
        LarkspanFTPTab* tab = tab_of(*app, "mirror");
        QVERIFY2(wait_for([&] { return tab->observers.contains("mirror"); }),
                 qPrintable(tab->log_area->plain_text()));
        QVERIFY2(wait_for(
                     [&] {
                         return site.srv.file("mirror/a.txt") ==
                                    "changed while the program was closed" &&
                                site.srv.file("mirror/c.txt") == "new while closed";
                     },
                     20000),
                 qPrintable(tab->log_area->plain_text()));
        // A mirror started with the button shows it pressed again: one click stops it.
        QCOMPARE(tab->monitor_button->isChecked(), how == "button");
        QVERIFY(tab->log_area->plain_text().contains("Resuming the mirror of " + site.local.path() +
                                                     " into mirror on "));
        // And it goes on mirroring.
        write_file(site.path("d.txt"), "after the start");
        QVERIFY(
            wait_for([&] { return site.srv.file("mirror/d.txt") == "after the start"; }, 20000));
        QCOMPARE(site.srv.file("mirror/b.txt"), QByteArray("kept"));
        QVERIFY(!site.deleted_anything());
        QVERIFY(app->mirror_resume->waiting().empty());
        // Still written down: it resumes again after the next end.
        QCOMPARE(running_mirrors(master_db_file()).size(), std::size_t(1));
    }

    // A tab closed or disconnected while it still waits for the server's greeting does not
    // log in afterwards, out of sight, nor mirror, nor write its mirror down for the next start.
    void a_tab_closed_while_connecting_stays_closed_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("Close Tab") << "close";
        QTest::newRow("Close All Tabs") << "close all";
        QTest::newRow("the tray's Disconnect") << "disconnect";
        QTest::newRow("the tray's Disconnect and Close Tab") << "disconnect and close";
    }
    void a_tab_closed_while_connecting_stays_closed() {
        QFETCH(QString, how);
        SessionFixture f;
        FtpFaults slow;
        slow.delay = {{"GREETING", 0.8}};
        Site site(slow);
        QVERIFY2(site.start(), qPrintable(site.srv.error()));
        write_file(site.path("a.txt"), "first");
        auto app = start_program();
        LarkspanFTPTab* tab = mirror_by_quick_connect(*app, site);
        QVERIFY(tab);
        const qint64 id = all_quick_connects().back().id;
        QTest::qWait(200);  // connected, the greeting still to come
        QVERIFY(tab->is_connecting());
        if (how == "close")
            app->close_tab(app->tabs->indexOf(tab));
        else if (how == "close all")
            app->close_all_tabs();
        else if (how == "disconnect")
            app->disconnect_from_tray(id);
        else
            app->disconnect_and_close_tab_from_tray(id);
        QCOMPARE(app->tabs->indexOf(tab) >= 0, how == "disconnect");
        QTest::qWait(1500);  // past the greeting
        QVERIFY(!tab->is_connecting());
        QVERIFY(tab->observers.isEmpty());
        QVERIFY(!tab->is_connected());
        for (const QString& command : site.srv.commands())
            QVERIFY2(!command.startsWith("USER") && !command.startsWith("PASS"),
                     qPrintable(site.srv.commands().join('\n')));
        QVERIFY(!site.srv.exists("mirror/a.txt"));
        QCOMPARE(running_mirrors(master_db_file()).size(), std::size_t(0));
        if (how.startsWith("disconnect"))
            QVERIFY(app->active_connections.empty());
    }

    // Two quick connects alike (same login and folders), the first with a wrong password: the
    // tray's "(2)" opens a tab of its own, which logs in with the second one's password, and
    // the mirror is written down with the second one's id, so that the next start resumes it
    // with that one.
    void the_second_of_two_equal_quick_connects_is_used() {
        SessionFixture f;
        Site site;
        QVERIFY2(site.start(), qPrintable(site.srv.error()));
        write_file(site.path("a.txt"), "first");
        const qint64 wrong = add_quick_connect(site.srv.address(), "anna", "not the password",
                                               site.local.path(), "mirror");
        const qint64 right =
            add_quick_connect(site.srv.address(), "anna", "secret", site.local.path(), "mirror");
        {
            auto app = start_program();
            app->quick_connect_from_tray(wrong);
            LarkspanFTPTab* first = current_tab(*app);
            QVERIFY(first);
            QVERIFY2(wait_for([&] {
                         return first->log_area->plain_text().contains("Login refused by ");
                     }),
                     qPrintable(first->log_area->plain_text()));
            app->quick_connect_from_tray(right);
            LarkspanFTPTab* second = current_tab(*app);
            QVERIFY(second != first);
            QCOMPARE(app->tabs->count(), 3);
            QVERIFY2(wait_for([&] { return site.srv.file("mirror/a.txt") == "first"; }, 20000),
                     qPrintable(second->log_area->plain_text()));
            QVERIFY(second->observers.contains("mirror"));
            QVERIFY(first->observers.isEmpty());
            QCOMPARE(app->active_connections.at(right).data(), second);
        }
        const auto rows = running_mirrors(master_db_file());
        QCOMPARE(rows.size(), std::size_t(1));
        QCOMPARE(int(rows[0].login), int(RunningMirror::Login::QuickConnect));
        QCOMPARE(rows[0].login_id, right);

        write_file(site.path("b.txt"), "while closed");
        site.srv.clear_commands();
        auto app = start_program();
        QVERIFY(wait_for([&] { return tab_of(*app, "mirror"); }));
        QVERIFY(wait_for([&] { return site.srv.file("mirror/b.txt") == "while closed"; }, 20000));
        QCOMPARE(site.srv.commands().count("USER anna"), 1);  // the right password, at once
        QVERIFY(app->active_connections.count(right));
        QVERIFY(!app->active_connections.count(wrong));
    }

    // A quick connect's mirror resumed in a tab connected with a saved login overwrites as the
    // quick connect did, but the tab stays a plain one: a monitor started there later asks
    // before it overwrites a differing file on the server.
    void a_resumed_quick_connect_mirror_leaves_its_tab_plain() {
        SessionFixture f;
        Site site;
        QVERIFY2(site.start(), qPrintable(site.srv.error()));
        write_file(site.path("a.txt"), "first");
        RunningMirror row;
        row.local_folder = QDir::cleanPath(site.local.path());
        row.remote_folder = "mirror";
        row.host = site.srv.address();
        row.username = "anna";
        row.login = RunningMirror::Login::Credential;
        row.login_id = all_credentials().front().id;
        row.quick_connect = true;
        remember_running_mirror(master_db_file(), row);
        auto app = start_program();
        QVERIFY(wait_for([&] { return tab_of(*app, "mirror"); }));
        LarkspanFTPTab* tab = tab_of(*app, "mirror");
        QVERIFY2(wait_for([&] { return tab->observers.contains("mirror"); }),
                 qPrintable(tab->log_area->plain_text()));
        QVERIFY(tab->observers.value("mirror")->quickconnect_in_use);
        QVERIFY(!tab->quickconnect_in_use);
        QVERIFY(wait_for([&] { return site.srv.file("mirror/a.txt") == "first"; }, 20000));
        // Still written down as the quick connect's mirror for the next start.
        QVERIFY(running_mirrors(master_db_file()).front().quick_connect);
    }

    // Nothing resumes with the setting off, nor a mirror the user stopped: with the button, a
    // disconnect, or closing its tab with "Stop Mirroring and Close".
    void what_does_not_resume_data() {
        QTest::addColumn<QString>("end");
        QTest::addColumn<bool>("written_down");  // the mirror stays written down
        QTest::newRow("Resume mirrors at start off") << "setting off" << true;
        QTest::newRow("stopped with the button") << "button" << false;
        QTest::newRow("disconnected") << "disconnect" << false;
        QTest::newRow("tab closed with Stop Mirroring") << "close" << false;
    }
    void what_does_not_resume() {
        QFETCH(QString, end);
        QFETCH(bool, written_down);
        SessionFixture f;
        Site site;
        QVERIFY2(site.start(), qPrintable(site.srv.error()));
        write_file(site.path("a.txt"), "first");
        {
            auto app = start_program();
            LarkspanFTPTab* tab = start_mirror(*app, site, *f.dialogs, "button");
            QVERIFY(tab);
            QVERIFY(wait_for([&] { return site.srv.file("mirror/a.txt") == "first"; }, 20000));
            if (end == "setting off") {
                set_resume(false);
            } else if (end == "button") {
                tab->monitor_button->click();
            } else if (end == "disconnect") {
                tab->connect_button->click();
            } else {
                f.dialogs->choice_answers.enqueue(0);
                app->close_tab(app->tabs->indexOf(tab));
            }
            QVERIFY(tab->observers.isEmpty() == (end != "setting off"));
        }
        QCOMPARE(running_mirrors(master_db_file()).size(), std::size_t(written_down ? 1 : 0));
        write_file(site.path("a.txt"), "changed while the program was closed");
        site.srv.clear_commands();
        auto app = start_program();
        QTest::qWait(500);
        QCOMPARE(titles(*app), QStringList{"Session 1"});
        QVERIFY(!site.srv.commands().contains("USER anna"));
        QCOMPARE(site.srv.file("mirror/a.txt"), QByteArray("first"));
        QCOMPARE(app->mirror_resume->waiting().size(), std::size_t(written_down ? 1 : 0));
        if (written_down) {
            QVERIFY(app->tray_icon->toolTip().contains(
                "mirror: not resumed at start (see Mirror Settings)"));
        }
    }

    // A mirror whose login is gone or refused opens its tab, which says so; nothing is deleted
    // and the mirror stays written down. Once the tab is connected as the mirror's user, the
    // mirror starts.
    void a_mirror_whose_login_fails_waits_data() {
        QTest::addColumn<QString>("trouble");
        QTest::addColumn<QString>("said");
        QTest::newRow("login deleted") << "deleted"
                                       << "was not resumed: the saved login it used (anna@";
        QTest::newRow("saved password refused by the server") << "refused"
                                                              << "Resuming the mirror of ";
    }
    void a_mirror_whose_login_fails_waits() {
        QFETCH(QString, trouble);
        QFETCH(QString, said);
        SessionFixture f;
        Site site;
        QVERIFY2(site.start(), qPrintable(site.srv.error()));
        write_file(site.path("a.txt"), "first");
        {
            auto app = start_program();
            QVERIFY(start_mirror(*app, site, *f.dialogs, "button"));
            QVERIFY(wait_for([&] { return site.srv.file("mirror/a.txt") == "first"; }, 20000));
        }
        const qint64 login = all_credentials().front().id;
        if (trouble == "deleted")
            delete_credentials({login});
        else
            update_credential(login, site.srv.address(), "anna", "not the password", {});
        QFile::remove(site.path("a.txt"));  // deleted while closed: not to be deleted yet
        site.srv.clear_commands();
        auto app = start_program();
        QVERIFY(wait_for([&] { return tab_of(*app, "mirror"); }));
        LarkspanFTPTab* tab = tab_of(*app, "mirror");
        QVERIFY2(wait_for([&] { return tab->log_area->plain_text().contains(said); }),
                 qPrintable(tab->log_area->plain_text()));
        if (trouble == "refused") {
            QVERIFY2(wait_for([&] {
                         return larkspan::ui::plain_text(tab->connect_button) == "Connect";
                     }),
                     qPrintable(tab->log_area->plain_text()));
        }
        QTest::qWait(300);
        QVERIFY(tab->observers.isEmpty());
        QVERIFY(site.srv.exists("mirror/a.txt"));
        QVERIFY(!site.deleted_anything());
        QCOMPARE(running_mirrors(master_db_file()).size(), std::size_t(1));
        QVERIFY2(app->tray_icon->toolTip().contains("\nmirror: not"),
                 qPrintable(app->tray_icon->toolTip()));

        // The user puts the login right and connects the tab: the mirror starts.
        if (trouble == "deleted")
            add_credential(site.srv.address(), "anna", "secret");
        else
            update_credential(login, site.srv.address(), "anna", "secret", {});
        tab->load_credentials();
        tab->saved_credentials_dropdown->setCurrentIndex(0);
        tab->connect_ftp();
        QVERIFY2(wait_for([&] { return tab->observers.contains("mirror"); }),
                 qPrintable(tab->log_area->plain_text()));
        QVERIFY(app->mirror_resume->waiting().empty());
    }

    // A watched folder that is not there at start (a disk not mounted) is no deletion of its
    // files: the resumed mirror deletes nothing on the server.
    void a_missing_watched_folder_at_start_deletes_nothing() {
        SessionFixture f;
        Site site;
        QVERIFY2(site.start(), qPrintable(site.srv.error()));
        write_file(site.path("a.txt"), "first");
        write_file(site.path("b.txt"), "second");
        {
            auto app = start_program();
            QVERIFY(start_mirror(*app, site, *f.dialogs, "quick connect"));
            QVERIFY(wait_for(
                [&] { return site.srv.exists("mirror/a.txt") && site.srv.exists("mirror/b.txt"); },
                20000));
        }
        const QString moved = site.local.path() + "-away";
        QVERIFY(QDir().rename(site.local.path(), moved));
        site.srv.clear_commands();
        auto app = start_program();
        QVERIFY(wait_for([&] { return tab_of(*app, "mirror"); }));
        LarkspanFTPTab* tab = tab_of(*app, "mirror");
        QVERIFY2(wait_for([&] { return tab->log_area->plain_text().contains("observer"); }),
                 qPrintable(tab->log_area->plain_text()));
        QTest::qWait(1000);
        QVERIFY2(!site.deleted_anything(), qPrintable(site.srv.commands().join('\n')));
        QVERIFY(site.srv.exists("mirror/a.txt") && site.srv.exists("mirror/b.txt"));
        // Said in the tray, and still written down for the next start.
        QVERIFY2(wait_for([&] { return app->tray_icon->toolTip().contains("\nmirror: "); }),
                 qPrintable(app->tray_icon->toolTip()));
        QCOMPARE(running_mirrors(master_db_file()).size(), std::size_t(1));
        QDir().rename(moved, site.local.path());
    }

    // ---- the tray ----------------------------------------------------------------------------

    // Just after a start, the tray's tool tip counts the changes the pending lists of the last
    // run hold for mirrors that do not run, with why each does not.
    void the_tray_tells_of_changes_waiting_from_the_last_run_data() {
        QTest::addColumn<QString>("situation");
        QTest::addColumn<QString>("state");
        QTest::newRow("Resume mirrors at start off")
            << "off"
            << "not resumed at start (see Mirror Settings)";
        QTest::newRow("its login gone")
            << "gone"
            << "not resumed: the saved login it used (anna@127.0.0.1:1) is gone or was "
               "changed";
        QTest::newRow("its server not answering")
            << "down"
            << "not running yet: waits for its tab to connect as anna@127.0.0.1:1";
    }
    void the_tray_tells_of_changes_waiting_from_the_last_run() {
        QFETCH(QString, situation);
        QFETCH(QString, state);
        SessionFixture f;
        QTemporaryDir local;
        const QString host = "127.0.0.1:1";  // nothing listens there
        add_credential(host, "anna", "secret");
        RunningMirror mirror;
        mirror.local_folder = QDir::cleanPath(local.path());
        mirror.remote_folder = "mirror";
        mirror.host = host;
        mirror.username = "anna";
        mirror.login = RunningMirror::Login::Credential;
        mirror.login_id = situation == "gone" ? 999 : all_credentials().front().id;
        remember_running_mirror(master_db_file(), mirror);
        mark_mirror_changes(master_db_file(), {mirror.local_folder, "mirror", host},
                            {"a.txt", "b.txt"}, {"docs"}, "not sent before the program ended");
        if (situation == "off")
            set_resume(false);
        auto app = start_program();
        const QString tip = "Korvane:Larkspan\n3 changes not on the server yet\nmirror: " + state +
                            " (3 changes waiting to be sent)";
        QVERIFY2(wait_for([&] { return app->tray_icon->toolTip() == tip; }),
                 qPrintable(app->tray_icon->toolTip()));
        if (situation == "down") {
            LarkspanFTPTab* tab = tab_of(*app, "mirror");
            QVERIFY(tab);
            QVERIFY2(wait_for([&] {
                         return larkspan::ui::plain_text(tab->connect_button) == "Connect";
                     }),
                     qPrintable(tab->log_area->plain_text()));
            QCOMPARE(app->tray_icon->toolTip(), tip);
        }
    }

    // ---- the setting -------------------------------------------------------------------------

    // "Resume mirrors at start" is on at first and kept as the user leaves it.
    void the_resume_setting_is_kept() {
        SessionFixture f;
        {
            larkspan::sync::MirrorSettingsDialog dialog;
            QVERIFY(dialog.resume_check->isChecked());
            QVERIFY(larkspan::ui::plain_text(dialog.resume_check->text())
                        .startsWith("Resume mirrors at start"));
            dialog.resume_check->click();
            QVERIFY(dialog.save());
        }
        QVERIFY(!mirror_settings(master_db_file()).resume_at_start);
        larkspan::sync::MirrorSettingsDialog dialog;
        QVERIFY(!dialog.resume_check->isChecked());
    }
};

QTEST_MAIN(TestMirrorResume)
#include "test_mirror_resume.moc"
