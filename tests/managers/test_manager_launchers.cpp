// How the main window and the session tabs open the record managers, who owns each window, and
// how the tabs' pickers follow what the managers add.

#include "app/main_window.h"
#include "managers/credentials_manager.h"
#include "managers/folder_dialog.h"
#include "managers/folder_manager.h"
#include "managers/quick_connect_manager.h"
#include "session/ftp_tab.h"

#include "tests/managers/managers_fixture.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMenuBar>
#include <QPushButton>
#include <QTabWidget>

using namespace larkspan::storage;
using larkspan_test::ManagersFixture;

namespace {

// Typed as a password through the quick connect editor and then searched for with
// places_holding(). It has to be a text that nothing else in the test would write, or the search
// would find a match that has nothing to do with the password.
const QString kSecret = QStringLiteral("Amber-Lynx%5");

// Returns the texts in index order, so comparing them checks the order as well as the content. In
// the folder picker, index 0 is "1 - None", index 1 is "2 - Add Folder" and the stored pairs start
// at index 2.
QStringList entries(QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out.append(box->itemText(i));
    return out;
}

// The menu title is matched with its mnemonic, "&View", but the entries are matched with every '&'
// removed, so an entry's shortcut letter may move without breaking the lookup. Callers trigger the
// result directly, so `text` must name an existing entry; otherwise they get nullptr.
QAction* view_entry(LarkspanFTPApp& app, const QString& text) {
    for (QAction* menu : app.menuBar()->actions()) {
        if (menu->text() != "&View")
            continue;
        for (QAction* entry : menu->menu()->actions()) {
            if (QString(entry->text()).remove('&') == text)
                return entry;
        }
    }
    return nullptr;
}

LarkspanFTPTab* tab_at(LarkspanFTPApp& app, int index) {
    return qobject_cast<LarkspanFTPTab*>(app.tabs->widget(index));
}

// Answers the folder dialog: saved with `name`, or cancelled when `name` is empty.
std::function<int(QDialog*)> folder_dialog_answer(const QString& name) {
    // The name is captured by value because the handler sits in a queue and runs after this
    // function has returned. A dialog of another type gives -1, which is neither QDialog::Accepted
    // (1) nor QDialog::Rejected (0).
    return [name](QDialog* d) {
        auto* dialog = qobject_cast<LarkspanEditFolderDialog*>(d);
        if (!dialog)
            return -1;
        if (name.isEmpty()) {
            QTest::mouseClick(dialog->cancel_button, Qt::LeftButton);
        } else {
            // keyClicks() adds to the text already in the field and clears nothing, so this
            // handler suits a dialog whose fields start empty.
            QTest::keyClicks(dialog->name_input, name);
            QTest::keyClicks(dialog->remote_path_input, "/r");
            QTest::keyClicks(dialog->local_path_input, "/l");
            QTest::mouseClick(dialog->save_button, Qt::LeftButton);
        }
        return dialog->result();
    };
}

}  // namespace

// Qt Test runs each private slot as a test of its own. In every slot the fixture is declared
// before the main window, so it is destroyed after it and outlives the windows under test.
class TestManagerLaunchers : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void credential_manager_belongs_to_the_tab_that_opened_it() {
        ManagersFixture f;
        LarkspanFTPApp app;
        LarkspanFTPTab* first_tab = tab_at(app, 0);
        QTest::mouseClick(first_tab->credential_manager_button, Qt::LeftButton);
        // A QPointer watches the window without owning it and turns null when the window is
        // destroyed, which lets the test tell "closed" from "destroyed".
        QPointer<LarkspanCredentialsManager> first = first_tab->credentials_manager.get();
        QVERIFY(first && first->isVisible());
        QVERIFY(first->parentWidget() == nullptr);  // a window of its own, not the tab's child

        // Opening another one from the same tab closes and destroys the one before.
        QTest::mouseClick(first_tab->credential_manager_button, Qt::LeftButton);
        // Straight after the click the old window is hidden but still exists. Its deletion needs
        // the event loop, so the next check polls with QTRY_VERIFY; a plain QVERIFY would be too
        // early.
        QVERIFY(first && !first->isVisible());
        QTRY_VERIFY(first.isNull());
        QPointer<LarkspanCredentialsManager> second = first_tab->credentials_manager.get();
        QVERIFY(second && second->isVisible());

        // The View menu goes to the current tab; windows of other tabs stay.
        app.add_new_tab();
        view_entry(app, "Credential Manager")->trigger();
        // The menu entry acted on the tab just added, so add_new_tab() must also have made it the
        // current one.
        QVERIFY(tab_at(app, 1)->credentials_manager);
        QVERIFY(tab_at(app, 1)->credentials_manager->isVisible());
        QVERIFY(second && second->isVisible());

        // With no tab, nothing opens.
        app.close_all_tabs();
        app.show_credentials_manager();
        QVERIFY(f.dialogs->calls.isEmpty());
    }

    void manager_replaced_while_its_dialog_runs() {
        ManagersFixture f;
        add_credential("srv", "anna", "old");
        LarkspanFTPApp app;
        LarkspanFTPTab* tab = tab_at(app, 0);
        tab->show_credentials_manager();
        QPointer<LarkspanCredentialsManager> manager = tab->credentials_manager.get();
        QTest::mouseClick(
            manager->table->viewport(), Qt::LeftButton, {},
            manager->table->visualRect(manager->table->model()->index(0, 1)).center());
        // The handler runs inside the manager's own edit, while that window's method is still on
        // the call stack. Replacing the window here must not destroy it at once, or the edit would
        // go on in a dead object; this is the reason for a deferred deletion.
        f.dialogs->dialog_answers.enqueue([tab](QDialog* d) {
            auto* dialog = qobject_cast<LarkspanEditCredentialDialog*>(d);
            if (!dialog)
                return -1;
            tab->show_credentials_manager();  // another opening replaces the window meanwhile
            QTest::mouseClick(dialog->save_button, Qt::LeftButton);
            return dialog->result();
        });
        QTest::mouseClick(manager->edit_button, Qt::LeftButton);
        // The replaced window finished its edit, then went.
        QCOMPARE(all_credentials().front().host, QStringLiteral("srv"));
        QCOMPARE(f.dialogs->of_kind("dialog").size(), 1);
        QTRY_VERIFY(manager.isNull());
        QVERIFY(tab->credentials_manager && tab->credentials_manager->isVisible());
        QCOMPARE(tab->credentials_manager->table->rowCount(), 1);
    }

    void folder_manager_of_the_main_window_reloads_the_tabs_after_every_add() {
        ManagersFixture f;
        add_folder_pair("web", "/www", "/site");
        LarkspanFTPApp app;
        app.add_new_tab();
        LarkspanFTPTab* tabs[] = {tab_at(app, 0), tab_at(app, 1)};
        view_entry(app, "Folder Manager")->trigger();
        QPointer<LarkspanFolderManager> first = app.folder_manager;
        QVERIFY(first && first->isVisible() && first->isWindow());
        QCOMPARE(first->parentWidget(), &app);
        view_entry(app, "Folder Manager")->trigger();
        QVERIFY(first && first->isVisible());  // an earlier window stays
        // The pointer moves on to the newer window while the older one lives on. The credentials
        // manager of a tab behaves differently: there a second opening closes the first.
        QVERIFY(app.folder_manager != first);

        // "Add Folder" then "Cancel": nothing added, yet every picker is reloaded, and the pair
        // each tab picked stays picked.
        add_folder_pair("direct", "/d", "/d");
        // Index 2 is "web", the first pair after the two sentinels. "direct" went straight into
        // storage, so the pickers don't list it until something reloads them.
        for (LarkspanFTPTab* tab : tabs)
            tab->folder_manager_dropdown->setCurrentIndex(2);
        f.dialogs->dialog_answers.enqueue(folder_dialog_answer(""));
        QTest::mouseClick(app.folder_manager->add_button, Qt::LeftButton);
        for (LarkspanFTPTab* tab : tabs) {
            QCOMPARE(entries(tab->folder_manager_dropdown),
                     (QStringList{"1 - None", "2 - Add Folder", "web", "direct"}));
            QCOMPARE(tab->folder_manager_dropdown->currentText(), QStringLiteral("web"));
        }

        // "Save": the new pair appears in every tab's picker, after the sentinels.
        f.dialogs->dialog_answers.enqueue(folder_dialog_answer("added"));
        // The click goes to the earlier window, which app.folder_manager no longer points to: it
        // must still reload the tabs and its own table.
        QTest::mouseClick(first->add_button, Qt::LeftButton);
        for (LarkspanFTPTab* tab : tabs) {
            QCOMPARE(entries(tab->folder_manager_dropdown),
                     (QStringList{"1 - None", "2 - Add Folder", "web", "direct", "added"}));
        }
        QCOMPARE(larkspan_test::column_texts(first->table, 0),
                 (QStringList{"web", "direct", "added"}));
        QVERIFY(f.dialogs->of_kind("critical").isEmpty());
    }

    void folder_manager_of_a_tab() {
        ManagersFixture f;
        LarkspanFTPApp app;
        app.add_new_tab();
        LarkspanFTPTab* tab = tab_at(app, 0);
        LarkspanFTPTab* other = tab_at(app, 1);
        QTest::mouseClick(tab->folder_manager_button, Qt::LeftButton);
        QPointer<LarkspanFolderManager> first = tab->folder_manager;
        QVERIFY(first && first->isVisible() && first->isWindow());
        QCOMPARE(first->parentWidget(), tab);

        // Choosing "2 - Add Folder" in the picker opens a further one.
        tab->folder_manager_dropdown->setCurrentIndex(1);
        QVERIFY(tab->folder_manager != first);
        QVERIFY(tab->folder_manager && first);

        // Cancelled: nothing reloads the pickers.
        other->folder_manager_dropdown->setCurrentIndex(1);
        f.dialogs->dialog_answers.enqueue(folder_dialog_answer(""));
        QTest::mouseClick(first->add_button, Qt::LeftButton);
        // Index 1 serves as a marker: a picker still on it was left alone. This is where a tab's
        // manager differs from the main window's, whose cancelled add reloads the pickers too.
        QCOMPARE(other->folder_manager_dropdown->currentIndex(), 1);

        // Saved: every tab of the main window shows the new pair.
        f.dialogs->dialog_answers.enqueue(folder_dialog_answer("mine"));
        QTest::mouseClick(first->add_button, Qt::LeftButton);
        for (LarkspanFTPTab* t : {tab, other}) {
            QCOMPARE(entries(t->folder_manager_dropdown),
                     (QStringList{"1 - None", "2 - Add Folder", "mine"}));
        }
    }

    void quick_connect_manager_and_the_tab_pickers() {
        ManagersFixture f;
        LarkspanFTPApp app;
        LarkspanFTPTab* tab = tab_at(app, 0);
        QTest::mouseClick(tab->quick_connect_manager_button, Qt::LeftButton);
        QPointer<LarkspanQuickConnectManager> from_tab = tab->quick_connect_manager;
        QVERIFY(from_tab && from_tab->isVisible() && from_tab->isWindow());
        QCOMPARE(from_tab->parentWidget(), tab);
        // The main window keeps a quick connect manager of its own beside the tab's: two pointers,
        // two parents, and opening one leaves the other alive.
        app.show_quick_connect_manager();
        QVERIFY(app.quick_connect_manager && app.quick_connect_manager->isVisible());
        QCOMPARE(app.quick_connect_manager->parentWidget(), &app);
        QVERIFY(from_tab);

        f.dialogs->dialog_answers.enqueue([](QDialog* d) {
            auto* editor = qobject_cast<LarkspanEditQuickConnectDialog*>(d);
            if (!editor)
                return -1;
            const auto& s = editor->quick_connect_widgets[0];
            QTest::keyClicks(s.host_input, "srv");
            QTest::keyClicks(s.username_input, "anna");
            QTest::keyClicks(s.password_input, kSecret);
            QTest::keyClicks(s.local_folder_input, "/home/anna/site");
            QTest::keyClicks(s.remote_folder_input, "/www");
            QTest::mouseClick(s.save_button, Qt::LeftButton);
            return editor->result();
        });
        QTest::mouseClick(from_tab->add_button, Qt::LeftButton);
        // Open tabs list it at once, and so does a new tab.
        QCOMPARE(entries(tab->quick_connect_dropdown),
                 QStringList{"anna@srv | /home/anna/site | /www"});
        app.add_new_tab();
        QCOMPARE(entries(tab_at(app, 1)->quick_connect_dropdown),
                 QStringList{"anna@srv | /home/anna/site | /www"});
        // Loading again must replace the entries and not append to them, so the list still has one
        // line.
        tab->load_quick_connects();
        QCOMPARE(entries(tab->quick_connect_dropdown),
                 QStringList{"anna@srv | /home/anna/site | /www"});
        QVERIFY(f.places_holding(kSecret).isEmpty());
    }
};

// QTEST_MAIN supplies main() with the QApplication that widgets need. The .moc include has to
// follow the class, because a Q_OBJECT class defined in a .cpp file gets its meta-object code that
// way.
QTEST_MAIN(TestManagerLaunchers)
#include "test_manager_launchers.moc"
