/*
 * Checks a session tab on its own, without a server: its widgets, how its pickers are filled from
 * the settings database, and how logins and quick connects are saved and read back. Each test
 * prepares an isolated database first and then builds the tab, since the tab reads its pickers
 * while it is constructed. Records are added through the storage functions, or by direct SQL where
 * a row must have a form those functions would not write. Results are checked on both sides, as
 * picker entries and as stored rows, and passwords must be protected in the database yet readable
 * through the tab.
 */
#include "managers/folder_manager.h"
#include "platform/ui/keyboard.h"
#include "session/ftp_tab.h"
#include "storage/display_forms.h"
#include "storage/password.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "storage/sqlite_db.h"

#include "session_fixture.h"
#include "support/scripted_dialogs.h"
#include "support/test_env.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QtTest>

using namespace larkspan::storage;

namespace {

// Returns the full text of the entries in display order, even where the box draws them shortened,
// so that comparing two lists checks content, order and count together.
QStringList entries(const QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out.append(box->itemText(i));
    return out;
}

// Takes the remote path before the local one, as the table's insert does, whereas looking a pair
// up in the tab returns local first. Names are not checked for duplicates, which the picker tests
// rely on.
void add_folder(const QString& name, const QString& remote, const QString& local) {
    Db(master_db_file())
        .execute("INSERT INTO folders (name, remote_path, local_path) VALUES (?, ?, ?)",
                 {name, remote, local});
}

// A settings database in an isolated environment, ready for tabs.
struct Fixture {
    // Members are built in this order and before the constructor body runs, so the isolated
    // environment is in place when the path of the database is worked out and the file is set up.
    larkspan_test::IsolatedEnvironment env;
    // Message boxes are taken over by scripted ones that record each call. A real modal box would
    // stop the test until somebody closed it.
    larkspan_test::ScopedDialogs dialogs;
    Fixture() { bootstrap_settings_database(master_db_file(), {}); }
};

}  // namespace

// In each test the fixture is declared before the tab, so the tab is destroyed first, while the
// isolated environment and the scripted dialogs still exist.
class TestFtpTab : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void layout_has_the_named_widgets() {
        Fixture f;
        LarkspanFTPTab tab;
        // A tab built without a window has this default name; within a window the first tab is
        // called "Session 1" instead.
        QCOMPARE(tab.session_name, QStringLiteral("New Connection"));
        // Captions are compared through plain_text, as elsewhere in these tests, so that the check
        // is about the words shown and not about markup for keyboard access.
        QCOMPARE(larkspan::ui::plain_text(tab.toggle_connection_credentials_checkbox),
                 QStringLiteral("Connections and Credentials"));
        QCOMPARE(tab.password_input->echoMode(), QLineEdit::Password);
        QCOMPARE(tab.new_tab_button_top->size(), QSize(30, 25));
        QCOMPARE(tab.quick_connect_dropdown->minimumWidth(), 20);
        QCOMPARE(tab.quick_connect_dropdown->maximumWidth(), 1920);
        QCOMPARE(larkspan::ui::plain_text(tab.connect_button), QStringLiteral("Connect"));
        QCOMPARE(larkspan::ui::plain_text(tab.quick_connect_now_button),
                 QStringLiteral("Quick Connect Now"));
        QCOMPARE(tab.folder_tree->headerItem()->text(0), QStringLiteral("Remote Folders"));
        QCOMPARE(tab.local_folder_view->headerItem()->text(0), QStringLiteral("Local Folders"));
        QVERIFY(tab.monitor_button->isCheckable());
        QCOMPARE(larkspan::ui::plain_text(tab.monitor_button),
                 QStringLiteral("Monitor Selected Folder"));
        QVERIFY(tab.log_area->isReadOnly());
        QStringList buttons;
        for (QPushButton* b : {tab.save_log_button, tab.credential_manager_button,
                               tab.quick_connect_manager_button, tab.folder_manager_button}) {
            buttons.append(larkspan::ui::plain_text(b));
        }
        QCOMPARE(buttons, (QStringList{"Save Log", "Credential Manager", "Quick Connect Manager",
                                       "Folder Manager"}));
        // A new tab holds no connection object at all, which is a different state from a tab that
        // keeps a closed one. Both must count as not connected.
        QVERIFY(!tab.ftp);
        QVERIFY(!tab.is_connected());
    }

    void save_credentials_data() {
        QTest::addColumn<QStringList>("typed");  // host, user, password
        QTest::addColumn<QStringList>("saved");
        QTest::addColumn<QString>("entry");
        QTest::newRow("plain") << QStringList{"srv", "anna", "pw"}
                               << QStringList{"srv", "anna", "pw"} << "anna@@srv";
        // Trimming removes outer spaces only: "  pw word  " is stored as "pw word", with the inner
        // space kept.
        QTest::newRow("spaces trimmed, password too")
            << QStringList{"  srv ", " anna  ", "  pw word  "}
            << QStringList{"srv", "anna", "pw word"} << "anna@@srv";
        // Empty fields are not refused. The record is stored with three empty values, and its
        // entry is just the separator.
        QTest::newRow("all empty") << QStringList{"", "", ""} << QStringList{"", "", ""} << "@@";
    }
    void save_credentials() {
        QFETCH(QStringList, typed);
        QFETCH(QStringList, saved);
        QFETCH(QString, entry);
        Fixture f;
        LarkspanFTPTab tab;
        QTest::keyClicks(tab.host_input, typed[0]);
        QTest::keyClicks(tab.username_input, typed[1]);
        QTest::keyClicks(tab.password_input, typed[2]);
        QTest::mouseClick(tab.save_button, Qt::LeftButton);

        QCOMPARE(entries(tab.saved_credentials_dropdown), QStringList{entry});
        // A successful save clears the three fields, so the password does not stay in the form and
        // the next login starts from an empty one.
        QVERIFY(tab.host_input->text().isEmpty());
        QVERIFY(tab.username_input->text().isEmpty());
        QVERIFY(tab.password_input->text().isEmpty());
        const auto rows = all_credentials();
        // The cast is there because QCOMPARE wants both sides to have the same type, and the size
        // of the container is not an int.
        QCOMPARE(static_cast<int>(rows.size()), 1);
        QCOMPARE(rows[0].host, saved[0]);
        QCOMPARE(rows[0].username, saved[1]);
        QVERIFY(rows[0].password.startsWith(kProtectedMarker));  // never in clear
        QCOMPARE(unprotect_password(rows[0].password), saved[2]);
        // Reads the password back through the tab, using the trimmed host and user. The
        // dereference relies on a result being present, which the row check before it has
        // established.
        QCOMPARE(*tab.get_password(saved[0], saved[1]), saved[2]);
    }

    void pickers_list_records_in_id_order() {
        Fixture f;
        add_credential("h1", "a@b", "x");
        add_credential("h2", "bob", "y");
        // Two pairs share the name "web", and one carries the same text as the picker's fixed
        // first entry. Neither is an error, so the picker has to keep its entries apart by
        // something other than their text.
        add_folder("web", "/r1", "/l1");
        add_folder("1 - None", "/r2", "/l2");
        add_folder("web", "/r3", "/l3");
        add_quick_connect("h1", "a@b", "x", "/l1", "/r1");
        LarkspanFTPTab tab;
        QCOMPARE(entries(tab.saved_credentials_dropdown), (QStringList{"a@b@@h1", "bob@@h2"}));
        // Two fixed entries come first and the stored pairs follow by id, so the pairs with ids 1,
        // 2 and 3 stand at positions 2, 3 and 4. The stored "1 - None" at position 3 is a real
        // pair, unlike the one at 0.
        QCOMPARE(entries(tab.folder_manager_dropdown),
                 (QStringList{"1 - None", "2 - Add Folder", "web", "1 - None", "web"}));
        QCOMPARE(tab.folder_manager_dropdown->currentText(), QStringLiteral("1 - None"));
        QCOMPARE(entries(tab.quick_connect_dropdown), QStringList{"a@b@h1 | /l1 | /r1"});
        // Lookups by value take the first row.
        QCOMPARE(tab.get_folder_paths("web"),
                 std::make_optional(std::make_pair(QString("/l1"), QString("/r1"))));
        QVERIFY(!tab.get_folder_paths("none such"));

        // A refill shows later additions and keeps the pair picked, by its id: of two pairs
        // named alike, the one picked is the one used. A pair gone gives way to "1 - None".
        add_folder("later", "/r4", "/l4");
        tab.folder_manager_dropdown->setCurrentIndex(4);  // the second "web"
        tab.load_folders();
        QCOMPARE(entries(tab.folder_manager_dropdown).last(), QStringLiteral("later"));
        QCOMPARE(tab.folder_manager_dropdown->currentIndex(), 4);
        // The same lookup by name returned /l1 and /r1 earlier. With the second "web" picked it
        // returns /l3 and /r3, so the current choice takes precedence over the first row with that
        // name.
        QCOMPARE(tab.get_folder_paths("web"),
                 std::make_optional(std::make_pair(QString("/l3"), QString("/r3"))));
        // Id 3 is the pair just picked. After the refill another "web" still exists, yet the
        // picker falls back to position 0 instead of moving to a different pair with the same
        // name.
        delete_folder_pairs({3});
        tab.load_folders();
        QCOMPARE(tab.folder_manager_dropdown->currentIndex(), 0);
        QVERIFY(tab.folder_manager.isNull());  // refills open nothing
    }

    // Entries show the record's name in front, and equal entries are numbered: every row can be
    // told apart, and the one picked stays picked through a refill while it exists.
    void pickers_show_names_and_number_equal_entries() {
        Fixture f;
        // The numbering counts equal entries with the record name included. The two unnamed logins
        // become "anna@@srv" and "anna@@srv (2)", and the two called "Live site" start a count of
        // their own.
        add_credential("srv", "anna", "first");
        add_credential("srv", "anna", "second");
        add_credential("srv", "anna", "third", "Live site");
        add_credential("srv", "anna", "fourth", "Live site");
        add_quick_connect("srv", "anna", "x", "/l", "/r");
        add_quick_connect("srv", "anna", "x", "/l", "/r");
        add_quick_connect("srv", "anna", "x", "/l", "/r", "Shop");
        LarkspanFTPTab tab;
        const QString dash = QString::fromUtf8(" \u2014 ");
        QCOMPARE(entries(tab.saved_credentials_dropdown),
                 (QStringList{"anna@@srv", "anna@@srv (2)", "Live site" + dash + "anna@@srv",
                              "Live site" + dash + "anna@@srv (2)"}));
        QCOMPARE(entries(tab.quick_connect_dropdown),
                 (QStringList{"anna@srv | /l | /r", "anna@srv | /l | /r (2)",
                              "Shop" + dash + "anna@srv | /l | /r"}));
        // Position 1 is the login with password "second", and position 2 is the quick connect
        // called "Shop". Both stand behind the rows deleted below, so their positions will shift.
        tab.saved_credentials_dropdown->setCurrentIndex(1);
        tab.quick_connect_dropdown->setCurrentIndex(2);
        QCOMPARE(tab.picked_login().login->password, QStringLiteral("second"));
        QCOMPARE(tab.picked_quick_connect().quick_connect->label.local_folder,
                 QStringLiteral("/l"));
        // No refill is called here: deleting the records must update the pickers of open tabs by
        // itself. With the first row gone, the former "anna@@srv (2)" loses its number, so neither
        // text nor position could identify the picked login.
        delete_credentials({1});
        delete_quick_connects({1});
        QCOMPARE(entries(tab.saved_credentials_dropdown),
                 (QStringList{"anna@@srv", "Live site" + dash + "anna@@srv",
                              "Live site" + dash + "anna@@srv (2)"}));
        QCOMPARE(tab.saved_credentials_dropdown->currentIndex(), 0);  // still "second"
        QCOMPARE(tab.picked_login().login->password, QStringLiteral("second"));
        QCOMPARE(tab.quick_connect_dropdown->currentText(), "Shop" + dash + "anna@srv | /l | /r");
    }

    // "Save Credentials" of a login saved already says so and adds nothing; with another
    // password it asks, and the login kept (replaced, or the new one) is the one picked.
    void save_credentials_of_a_saved_login_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("choice");  // answer to "Login Exists"; -2: not asked
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<int>("picked");
        // The second login is picked before each save. Saving the same password or replacing it
        // selects the first login at 0, adding selects the new one at 2, and cancelling leaves the
        // selection at 1.
        QTest::newRow("the same") << "pw" << -2 << QStringList{"pw", "other"}
                                  << QStringList{"anna@@srv", "anna@@srv (2)"} << 0;
        QTest::newRow("replace") << "new" << 0 << QStringList{"new", "other"}
                                 << QStringList{"anna@@srv", "anna@@srv (2)"} << 0;
        QTest::newRow("add as new")
            << "new" << 1 << QStringList{"pw", "other", "new"}
            << QStringList{"anna@@srv", "anna@@srv (2)", "anna@@srv (3)"} << 2;
        QTest::newRow("cancel") << "new" << 2 << QStringList{"pw", "other"}
                                << QStringList{"anna@@srv", "anna@@srv (2)"} << 1;
    }
    void save_credentials_of_a_saved_login() {
        QFETCH(QString, password);
        QFETCH(int, choice);
        QFETCH(QStringList, stored);
        QFETCH(QStringList, shown);
        QFETCH(int, picked);
        // This fixture is used because its dialogs can be given answers in advance.
        larkspan_test::SessionFixture f;
        add_credential("srv", "anna", "pw");
        add_credential("srv", "anna", "other");
        LarkspanFTPTab tab;
        // Starting on the second login makes the selection checks meaningful: a result of 0 or 2
        // shows that the save moved the selection, and 1 that it did not.
        tab.saved_credentials_dropdown->setCurrentIndex(1);
        larkspan_test::TabMessages messages(&tab);
        // The answer has to be queued before the click, because the question is asked and answered
        // while the click is being handled.
        if (choice != -2)
            f.dialogs->choice_answers.enqueue(choice);
        QTest::keyClicks(tab.host_input, "srv");
        QTest::keyClicks(tab.username_input, "anna");
        QTest::keyClicks(tab.password_input, password);
        QTest::mouseClick(tab.save_button, Qt::LeftButton);
        QStringList now;
        // Comparing the passwords in stored order shows how the change was made: a replacement
        // stays in the first place, and an added login comes last.
        for (const auto& c : all_credentials())
            now.append(unprotect_password(c.password));
        QCOMPARE(now, stored);
        QCOMPARE(entries(tab.saved_credentials_dropdown), shown);
        QCOMPARE(tab.saved_credentials_dropdown->currentIndex(), picked);
        // Exactly one kind of box appears: a question when the password differs, or a plain notice
        // when the login is saved already.
        QCOMPARE(f.dialogs->of_kind("choose").size(), choice == -2 ? 0 : 1);
        QCOMPARE(f.dialogs->of_kind("information").size(), choice == -2 ? 1 : 0);
        // A cancelled save keeps what was typed for another try.
        QCOMPARE(tab.password_input->text().isEmpty(), choice != 2);
        if (choice == -2)
            QVERIFY(messages.wait_for("Notification|Login saved already: anna@@srv"));
    }

    void get_password_reads_old_and_new_forms() {
        Fixture f;
        // Writing the row directly leaves the password without the protection marker. Such a value
        // is returned as it stands, so logins stored in clear remain usable.
        Db(master_db_file())
            .execute("INSERT INTO credentials (host, username, password) VALUES (?, ?, ?)",
                     {"srv", "old", "clear-from-an-older-version"});
        // Both rows are for the same user and host, and the first holds an empty password. The
        // lookup must stop at this first row and not go on to the one that has text.
        add_credential("srv", "new", "");
        add_credential("srv", "new", "second");
        LarkspanFTPTab tab;
        QCOMPARE(*tab.get_password("srv", "old"), QStringLiteral("clear-from-an-older-version"));
        const auto empty = tab.get_password("srv", "new");
        QVERIFY(empty.has_value());
        QVERIFY(empty->isEmpty());  // empty, not absent
        QVERIFY(!tab.get_password("srv", "nobody"));

        // A protected value that cannot be read is reported, never shown, and answers none.
        Db(master_db_file())
            .execute("INSERT INTO credentials (host, username, password) VALUES (?, ?, ?)",
                     {"srv", "broken",
                      kProtectedMarker +
                          "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"});
        // The capture begins only now, so the output must start with the error line of this
        // lookup.
        larkspan_test::CaptureStdout out;
        QVERIFY(!tab.get_password("srv", "broken"));
        QVERIFY(out.text().startsWith("Error reading the saved password of broken@srv: "));
    }

    // A stored password that cannot be read says why in the session log, never the value.
    void unreadable_password_reason_reaches_the_session_log() {
        larkspan_test::SessionFixture f;
        Db(master_db_file())
            .execute("INSERT INTO credentials (host, username, password) VALUES (?, ?, ?)",
                     {"srv", "broken", kProtectedMarker + "AAAA"});
        LarkspanFTPTab tab;
        larkspan_test::TabMessages messages(&tab);
        larkspan_test::CaptureStdout out;
        QVERIFY(!tab.get_password("srv", "broken"));
        // The same failure as on standard output must also reach the session's messages, here with
        // the reason spelled out. The message is waited for because it may be delivered later
        // through the event loop.
        QVERIFY(messages.wait_for(
            "Connection Error|Error reading the saved password of broken@srv: The stored "
            "password is damaged and cannot be read."));
    }

    // A stored text of any length (a 200,000-character host) neither stalls nor widens the
    // window: the pickers have a bounded width and elide their entries.
    void very_long_stored_texts_keep_the_window_usable() {
        Fixture f;
        // The long text is used as a host and, in another letter, as a folder name, so each of the
        // three pickers receives an entry of more than 200,000 characters.
        const QString host = QString(200000, 'h');
        add_credential(host, "anna", "x");
        add_folder(QString(200000, 'f'), "/r", "/l");
        add_quick_connect(host, "anna", "x", "/l1", "/r1");
        QElapsedTimer timer;
        timer.start();
        LarkspanFTPTab tab;
        tab.resize(800, 600);
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        for (QComboBox* picker : {tab.saved_credentials_dropdown, tab.quick_connect_dropdown,
                                  tab.folder_manager_dropdown}) {
            // Both hints are checked because the layout uses one for the preferred width and the
            // other for the smallest. If either followed the longest entry, the window would be
            // forced to that width.
            QVERIFY(picker->sizeHint().width() < 1000);
            QVERIFY(picker->minimumSizeHint().width() < 1000);
        }
        QVERIFY(tab.sizeHint().width() < 2000);
        // The entries keep their whole text, which the connect paths read.
        QCOMPARE(tab.saved_credentials_dropdown->itemText(0), login_key("anna", host));
    }

    void save_quick_connect_data() {
        QTest::addColumn<QString>("login");  // added as a saved login: user@@host form parts
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("folder");  // folder picker entry to choose
        QTest::addColumn<QString>("stdout");  // expected standard output
        QTest::addColumn<bool>("saved");
        QTest::newRow("no login saved") << ""
                                        << ""
                                        << "web"
                                        << "Error: No credential selected.\n"
                                        << false;
        // Before the bar stands the user "a@@b", which gives the key "a@@b@@srv". It has one
        // separator too many, so it cannot be divided into user and host.
        QTest::newRow("login key that does not parse") << "a@@b|srv"
                                                       << "pw"
                                                       << "web"
                                                       << "Error: Invalid credential format.\n"
                                                       << false;
        // The first fixed entry of the folder picker is not a stored pair, so the lookup by its
        // name finds nothing and the save stops there.
        QTest::newRow("sentinel current")
            << "anna|srv"
            << "pw"
            << "1 - None"
            << "Unexpected error: No folder pair is named \"1 - None\".\n"
            << false;
        // A login may be saved with an empty password, but a quick connect needs one, so the empty
        // value is treated like a missing field.
        QTest::newRow("empty password")
            << "anna|srv"
            << ""
            << "web"
            << "Error: Missing required information to save quick connect.\n"
            << false;
        QTest::newRow("saved") << "anna|srv"
                               << "pässwd"
                               << "web"
                               << QString::fromUtf8(
                                      "Host: srv\nUsername: anna\nPassword: ******\n"
                                      "Local Folder: /home/anna/site\nRemote Folder: /www\n"
                                      "Saved quick connect: anna@srv | /home/anna/site | /www\n")
                               << true;
    }
    void save_quick_connect() {
        QFETCH(QString, login);
        QFETCH(QString, password);
        QFETCH(QString, folder);
        QFETCH(QString, stdout);
        QFETCH(bool, saved);
        Fixture f;
        if (!login.isEmpty()) {
            // The test data puts the user before the bar and the host after it, while
            // add_credential takes the host first, hence the swapped indexes.
            const QStringList parts = login.split('|');
            add_credential(parts[1], parts[0], password);
        }
        add_folder("web", "/www", "/home/anna/site");
        LarkspanFTPTab tab;
        // A second tab is opened before the save, so that its picker can show the new entry only
        // by being updated while open.
        LarkspanFTPTab other;
        tab.folder_manager_dropdown->setCurrentText(folder);
        larkspan_test::CaptureStdout out;
        QTest::mouseClick(tab.save_quick_connect_button, Qt::LeftButton);
        QCOMPARE(out.text(), stdout);
        // The outcome is said in the pane too.
        const QStringList said = stdout.split('\n', Qt::SkipEmptyParts);
        // A failure is shown at once; the success may be held for merging with the lines around.
        bool held = false;
        // The filter may still hold the success line in its queue, so the line is accepted there
        // as well as in the pane. For a failed save the queue does not count, since such a line
        // must be visible at once.
        for (const auto& entry : tab.notification_filter->message_queue)
            held = held || entry.first.endsWith(said.last());
        QVERIFY2(tab.log_area->plain_text().endsWith(said.last()) || (saved && held),
                 qPrintable(tab.log_area->plain_text()));
        // Each string contains the empty string, so a row without a password would fail this check
        // for no reason. It looks for a control character instead, which the output does not
        // contain.
        QVERIFY(!out.text().contains(password.isEmpty() ? QStringLiteral("\x01") : password));
        QVERIFY(f.dialogs->calls.isEmpty());  // the tab shows nothing
        const auto rows = all_quick_connects();
        QCOMPARE(static_cast<int>(rows.size()), saved ? 1 : 0);
        if (!saved)
            return;
        QCOMPARE(rows[0].host, QStringLiteral("srv"));
        QCOMPARE(rows[0].local_folder, QStringLiteral("/home/anna/site"));
        QCOMPARE(rows[0].remote_folder, QStringLiteral("/www"));
        // The quick connect stores its own copy of the password, protected like that of a login,
        // and it must decode to the text originally saved.
        QVERIFY(rows[0].password.startsWith(kProtectedMarker));
        QCOMPARE(unprotect_password(rows[0].password), password);
        QCOMPARE(entries(tab.quick_connect_dropdown),
                 QStringList{"anna@srv | /home/anna/site | /www"});
        // Every open tab lists it at once.
        QCOMPARE(entries(other.quick_connect_dropdown),
                 QStringList{"anna@srv | /home/anna/site | /www"});
    }

    void hiding_every_section_leaves_the_check_boxes() {
        Fixture f;
        LarkspanFTPTab tab;
        // The tab must be on screen first, because isVisible() is false for each child of a window
        // that is not shown, and the checks on hidden sections would then prove nothing.
        tab.show();
        QVERIFY(QTest::qWaitForWindowExposed(&tab));
        for (QCheckBox* box : {tab.toggle_connection_credentials_checkbox,
                               tab.toggle_folder_checkbox, tab.toggle_log_checkbox}) {
            QVERIFY(box->isChecked());
            box->click();
        }
        QVERIFY(!tab.connection_credentials_section->isVisible());
        QVERIFY(!tab.folder_section->isVisible());
        QVERIFY(!tab.log_section->isVisible());
        // The check boxes must lie outside the sections they control. Otherwise hiding a section
        // would also hide the means of getting it back.
        QVERIFY(tab.toggle_connection_credentials_checkbox->isVisible());
        QVERIFY(tab.toggle_folder_checkbox->isVisible());
        QVERIFY(tab.toggle_log_checkbox->isVisible());
        // Brings one section back by itself, which shows that the check box works in both
        // directions and does not depend on the other two.
        tab.toggle_log_checkbox->click();
        QVERIFY(tab.log_section->isVisible());
    }

    // A refill that cannot read the database keeps what the picker showed.
    void folder_refill_failing_keeps_the_picker() {
        Fixture f;
        add_folder("web", "/r1", "/l1");
        LarkspanFTPTab tab;
        const QStringList before = entries(tab.folder_manager_dropdown);
        QCOMPARE(before.last(), QStringLiteral("web"));
        QFile db(master_db_file());
        // The file is overwritten after the tab has filled its pickers. The 2048 equal bytes lack
        // the header an SQLite database starts with, so the next read fails although the file
        // exists.
        QVERIFY(db.open(QIODevice::WriteOnly | QIODevice::Truncate));
        db.write(QByteArray(2048, 'g'));
        db.close();
        tab.load_folders();
        QCOMPARE(f.dialogs->of_kind("critical").size(), 1);
        // The old entries can survive only if the new list is read completely before the picker is
        // cleared, so that order has to be kept in the refill.
        QCOMPARE(entries(tab.folder_manager_dropdown), before);
    }

    void unreadable_settings_database_does_not_stop_the_tab() {
        Fixture f;
        // Here the file is spoiled after the fixture has set it up but before the tab exists, so
        // the failure occurs while the tab is being constructed.
        QFile db(master_db_file());
        QVERIFY(db.open(QIODevice::WriteOnly | QIODevice::Truncate));
        db.write(QByteArray(2048, 'g'));
        db.close();
        larkspan_test::CaptureStdout out;
        LarkspanFTPTab tab;
        const auto boxes = f.dialogs->of_kind("critical");
        // One box is expected although several pickers read the same file. The box comes from
        // loading the folders, and the failures of the other pickers must not add more.
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QStringLiteral("Database Error"));
        QVERIFY(boxes[0].text.startsWith("Failed to load folders: "));
        QVERIFY(entries(tab.saved_credentials_dropdown).isEmpty());
    }
};

// Supplies main() and the application object the widgets need. The moc output is included after it
// because the test class is declared in this source file.
QTEST_MAIN(TestFtpTab)
#include "test_ftp_tab.moc"
