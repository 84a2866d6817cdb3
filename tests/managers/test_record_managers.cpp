// The three record manager windows against a real settings database: listing, adding, editing
// and deleting, the selection rules of their tables worked with real clicks, and what each
// failure shows.

#include "managers/credentials_manager.h"
#include "managers/folder_dialog.h"
#include "managers/folder_manager.h"
#include "managers/quick_connect_manager.h"
#include "platform/ui/keyboard.h"
#include "platform/ui/window_fit.h"
#include "storage/password.h"

#include "tests/managers/managers_fixture.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

using namespace larkspan::storage;
using Answers = QList<int>;  // QMessageBox::StandardButton values
using larkspan_test::ManagersFixture;
using larkspan_test::work_table;

namespace {

// The password for tests that check for leaks: it goes in through a dialog or through storage, and
// places_holding() must then find it nowhere. Use it in place of a short text such as "p", which
// would match unrelated data.
const QString kSecret = QStringLiteral("Gr33n-Heron!7");

// A dialog handler that types into the dialog's fields and clicks "Save" (or "Cancel").
template <typename Dialog>
std::function<int(QDialog*)> answer(std::function<void(Dialog*)> fill, bool save = true) {
    // `fill` and `save` are copied into the handler, since it runs from the queue after this
    // function has returned. Whatever `fill` itself holds by reference must live until the click
    // that opens the dialog. `Dialog` can be any dialog type with a save_button and a
    // cancel_button.
    return [fill, save](QDialog* d) {
        auto* dialog = qobject_cast<Dialog*>(d);
        if (!dialog)
            return -1;
        // An empty std::function means "touch no field". Calling one throws
        // std::bad_function_call, so it is tested first; cancel_credential() passes {} and depends
        // on this.
        if (fill)
            fill(dialog);
        QTest::mouseClick(save ? dialog->save_button : dialog->cancel_button, Qt::LeftButton);
        // The result is read back from the dialog after the click, so the caller gets what the
        // button really did and not what the test assumed.
        return dialog->result();
    };
}

// Replaces the whole text through key events. The separate Delete matters for an empty `text`:
// keyClicks() then sends no key at all, and the selected old text would stay in the field.
void retype(QLineEdit* field, const QString& text) {
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Delete);
    QTest::keyClicks(field, text);
}

// The three strings are captured by value for the later run. Because the fields go through
// retype(), the same handler works for an edit, where they are prefilled, and for an add, where
// they start empty.
std::function<int(QDialog*)> save_credential(const QString& host, const QString& user,
                                             const QString& password) {
    return answer<LarkspanEditCredentialDialog>([=](LarkspanEditCredentialDialog* d) {
        retype(d->host_input, host);
        retype(d->username_input, user);
        retype(d->password_input, password);
    });
}
// An empty fill function with save = false: the dialog is left untouched and closed through its
// "Cancel" button.
std::function<int(QDialog*)> cancel_credential() {
    return answer<LarkspanEditCredentialDialog>({}, false);
}

// What the credential dialog showed when it opened: host|user|password|echo mode.
struct Seen {
    // One entry per credential dialog, in the order they opened, so the list shows both how many
    // dialogs ran and which record came first.
    QStringList dialogs;
};
// Takes a pointer so that several queued handlers can write into one Seen, which must outlive
// them. A dialog of another type is rejected as well but adds no entry, so the list comes out too
// short and the comparison fails.
std::function<int(QDialog*)> look_and_cancel(Seen* seen) {
    return [seen](QDialog* d) {
        if (auto* c = qobject_cast<LarkspanEditCredentialDialog*>(d)) {
            seen->dialogs.append(c->host_input->text() + "|" + c->username_input->text() + "|" +
                                 c->password_input->text() + "|" +
                                 QString::number(c->password_input->echoMode()));
        }
        d->reject();
        return d->result();
    };
}

// Waits until the window is on screen, because simulated clicks on cells need a table that has
// been laid out. A failing QVERIFY returns from this helper alone: the test is marked as failed,
// but the caller carries on.
void show(QWidget* w) {
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
}

// A trigger that refuses every change of `table` touching the row with `id`, so that a
// statement fails part-way through an operation.
void refuse_changes(const QString& table, const QString& action, qint64 id) {
    // For ("credentials", "DELETE", 3) this creates refuse_credentials_delete, which fires BEFORE
    // DELETE ON credentials WHEN OLD.id = 3. `action` must be UPDATE or DELETE, since an INSERT
    // has no OLD row. The text 'refused' comes back as the database's error message, and tests
    // look for it in the error boxes.
    ManagersFixture::sql(QStringLiteral("CREATE TRIGGER refuse_%1_%2 BEFORE %3 ON %1 WHEN OLD.id "
                                        "= %4 BEGIN SELECT RAISE(ABORT, 'refused'); END")
                             .arg(table, action.toLower(), action)
                             .arg(id));
}

}  // namespace

// A slot with a partner named like it plus _data runs once for each row that the partner adds. The
// tests build their own fixture on every run and count on new records getting the ids 1, 2, 3 and
// so on.
class TestRecordManagers : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // ---- The shared table ----

    void clicks_toggle_selection_and_ticks_data() {
        // A script is a list of steps for work_table(): "cell row column", "box row", "dbox row"
        // for a double-click and "space row" for the key. Rows and columns count from 0, and
        // column 0 is the Select column that holds the boxes.
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QList<int>>("selected");
        QTest::addColumn<QList<int>>("ticked");
        QTest::newRow("a cell selects its row only")
            << QStringList{"cell 1 1"} << QList<int>{1} << QList<int>{};
        // The selection keeps the order of the clicks, so the expected list is {2, 0} and not {0,
        // 2}. Edits later open their dialogs in this order.
        QTest::newRow("cells add rows in click order")
            << QStringList{"cell 2 1", "cell 0 2"} << QList<int>{2, 0} << QList<int>{};
        QTest::newRow("a second click deselects, others stay")
            << QStringList{"cell 0 1", "cell 2 3", "cell 0 2"} << QList<int>{2} << QList<int>{};
        QTest::newRow("a box ticks and selects")
            << QStringList{"box 1"} << QList<int>{1} << QList<int>{1};
        // Step by step: "box 1" ticks and selects row 1, "cell 0 1" adds row 0 to the selection,
        // and the second "box 1" takes both the tick and the selection from row 1. Row 0 stays
        // selected.
        QTest::newRow("a box again unticks and deselects")
            << QStringList{"box 1", "cell 0 1", "box 1"} << QList<int>{0} << QList<int>{};
        QTest::newRow("the Select cell beside its box only selects")
            << QStringList{"cell 2 0"} << QList<int>{2} << QList<int>{};
        // A box click changes tick and selection together, a cell click changes the selection
        // alone. That is how the two come apart, and the delete and edit tests below use this
        // script to build rows that are ticked but not selected.
        QTest::newRow("box then row click: ticked but not selected")
            << QStringList{"box 0", "cell 0 2"} << QList<int>{} << QList<int>{0};
        QTest::newRow("a double-click on a box keeps them together")
            << QStringList{"dbox 2"} << QList<int>{} << QList<int>{};
        QTest::newRow("space on the Select cell is a click on its box")
            << QStringList{"space 1", "space 2", "space 1"} << QList<int>{2} << QList<int>{2};
    }
    void clicks_toggle_selection_and_ticks() {
        QFETCH(QStringList, script);
        QFETCH(QList<int>, selected);
        QFETCH(QList<int>, ticked);
        ManagersFixture f;
        for (int i = 0; i < 3; ++i)
            add_credential(QString("h%1").arg(i), "u", "p");
        // The window is built after the records are stored because it reads them on construction;
        // no load call follows.
        LarkspanCredentialsManager manager;
        show(&manager);
        work_table(manager.table, script);
        QCOMPARE(manager.table->selected_row_numbers(), selected);
        QCOMPARE(larkspan_test::ticked_rows(manager.table), ticked);
    }

    // ---- Credential manager ----

    void credential_window_lists_logins_masked() {
        ManagersFixture f;
        add_credential("srv", "anna", "12345678");
        add_credential("srv", "anna", "", "Backup");  // same login twice: both listed
        ManagersFixture::sql("INSERT INTO credentials (host, username, password) VALUES (?, ?, ?)",
                             {"old", "bob", "abc"});  // clear, as older databases hold it
        // The marker makes the value count as protected, yet it can't be turned back into a
        // password. Such a row must still be listed, with a note in place of the mask, so that the
        // user can edit or delete it.
        ManagersFixture::sql("INSERT INTO credentials (host, username, password) VALUES (?, ?, ?)",
                             {"gone", "eve", kProtectedMarker + "AAAA"});  // key lost
        QWidget opener;
        LarkspanCredentialsManager manager(&opener);  // the parent is not kept
        QVERIFY(manager.parentWidget() == nullptr);
        QCOMPARE(manager.windowTitle(), QStringLiteral("Credential Manager"));
        QCOMPARE(manager.geometry(), QRect(100, 100, 600, 400));
        QVERIFY(!manager.windowIcon().isNull());
        auto* table = manager.table;
        QStringList headers;
        for (int c = 0; c < table->columnCount(); ++c)
            headers.append(table->horizontalHeaderItem(c)->text());
        QCOMPARE(headers, (QStringList{"Select", "Host", "Username", "Password", "Name"}));
        QCOMPARE(larkspan::ui::plain_text(manager.add_button), QStringLiteral("Add Credential"));
        QCOMPARE(larkspan::ui::plain_text(manager.edit_button), QStringLiteral("Edit Selected"));
        QCOMPARE(larkspan::ui::plain_text(manager.delete_button),
                 QStringLiteral("Delete Selected"));

        // Two ways of counting columns meet here. column_texts() and cell_text() leave out the
        // Select column, so 0 is Host; item() and horizontalHeaderItem() include it, so there Host
        // is 1.
        QCOMPARE(larkspan_test::column_texts(table, 0), (QStringList{"srv", "srv", "old", "gone"}));
        // The mask has one asterisk per character: "12345678" gives eight and "abc" gives three.
        // An empty password gives an empty cell, which keeps it apart from one that can't be read.
        QCOMPARE(larkspan_test::column_texts(table, 2),
                 (QStringList{"********", "", "***", "(unreadable)"}));
        QCOMPARE(larkspan_test::column_texts(table, 3), (QStringList{"", "Backup", "", ""}));
        QList<qint64> ids;
        for (int r = 0; r < table->rowCount(); ++r) {
            ids.append(table->record_id(r));
            QCOMPARE(table->item(r, 0)->text(), QString());
            QCOMPARE(table->item(r, 0)->checkState(), Qt::Unchecked);
            // Host and Username can be changed in place. Password can't, because the cell holds
            // just the mask, and an edit of that would be an edit of asterisks.
            QVERIFY(table->item(r, 1)->flags() & Qt::ItemIsEditable);
            QVERIFY(table->item(r, 2)->flags() & Qt::ItemIsEditable);
            QVERIFY(!(table->item(r, 3)->flags() & Qt::ItemIsEditable));
            for (int c = 0; c < table->columnCount(); ++c)
                QCOMPARE(table->item(r, c)->toolTip(), QString());
        }
        // The rows follow the order in which the records were added, and record_id() ties each one
        // to its database record. Two rows with the same login can be told apart by this id alone.
        QCOMPARE(ids, (QList<qint64>{1, 2, 3, 4}));
        QVERIFY(f.dialogs->calls.isEmpty());
    }

    void credential_delete_data() {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<int>("answer");
        QTest::addColumn<QStringList>("left");
        QTest::addColumn<QStringList>("calls");
        const QString confirm =
            "question|Confirm Delete|Are you sure you want to delete the selected credentials?";
        // "box 1" ticks and selects row 1, then "cell 1 1" deselects it again. A tick alone is no
        // selection here, so a warning appears, no question follows and the queued Yes is left
        // unused.
        QTest::newRow("none selected")
            << QStringList{"box 1", "cell 1 1"} << int(QMessageBox::Yes)
            << QStringList{"h0", "h1", "h2", "h3"}
            << QStringList{"warning|No selection|No credentials selected for deletion."};
        QTest::newRow("three selected, yes")
            << QStringList{"cell 3 1", "box 0", "cell 1 2"} << int(QMessageBox::Yes)
            << QStringList{"h2"} << QStringList{confirm};
        // Row 0 is selected without a tick. Row 2 is ticked and selected by its box, then
        // deselected by the cell click. Of the four records only h0 goes, which shows that the
        // selection decides and the tick doesn't.
        QTest::newRow("selected but not ticked, ticked but not selected")
            << QStringList{"cell 0 1", "box 2", "cell 2 2"} << int(QMessageBox::Yes)
            << QStringList{"h1", "h2", "h3"} << QStringList{confirm};
        QTest::newRow("no") << QStringList{"cell 0 1"} << int(QMessageBox::No)
                            << QStringList{"h0", "h1", "h2", "h3"} << QStringList{confirm};
    }
    void credential_delete() {
        QFETCH(QStringList, script);
        QFETCH(int, answer);
        QFETCH(QStringList, left);
        QFETCH(QStringList, calls);
        ManagersFixture f;
        for (int i = 0; i < 4; ++i)
            add_credential(QString("h%1").arg(i), "u", "p");
        LarkspanCredentialsManager manager;
        show(&manager);
        work_table(manager.table, script);
        // Queued for every data row, even for the one that ends in a warning and never asks.
        f.dialogs->question_answers.enqueue(QMessageBox::StandardButton(answer));
        QTest::mouseClick(manager.delete_button, Qt::LeftButton);
        QStringList seen;
        for (const auto& call : f.dialogs->calls)
            seen.append(call.kind + "|" + call.title + "|" + call.text);
        QCOMPARE(seen, calls);
        QStringList hosts;
        for (const auto& c : all_credentials())
            hosts.append(c.host);
        // Checked twice, in the database and then in the table, because a delete that works but
        // forgets to reload would pass the first comparison alone.
        QCOMPARE(hosts, left);
        QCOMPARE(larkspan_test::column_texts(manager.table, 0), left);
    }

    void credential_delete_is_all_or_nothing() {
        ManagersFixture f;
        for (int i = 0; i < 3; ++i)
            add_credential(QString("h%1").arg(i), "u", "p");
        // The record with id 3 is h2 in row 2. The script selects row 0 first, so the deletion of
        // h0 has already run when this one is refused. Without one transaction around both, two
        // records would be left instead of three.
        refuse_changes("credentials", "DELETE", 3);
        LarkspanCredentialsManager manager;
        show(&manager);
        work_table(manager.table, {"cell 0 1", "cell 2 1"});
        f.dialogs->question_answers.enqueue(QMessageBox::Yes);
        QTest::mouseClick(manager.delete_button, Qt::LeftButton);
        QCOMPARE(f.dialogs->of_kind("critical").size(), 1);
        QCOMPARE(f.dialogs->of_kind("critical")[0].title, QStringLiteral("Error"));
        QCOMPARE(f.dialogs->of_kind("critical")[0].text, QStringLiteral("Database error: refused"));
        QCOMPARE(all_credentials().size(), size_t(3));  // the first deletion was rolled back
        QCOMPARE(manager.table->selected_row_numbers(), (QList<int>{0, 2}));  // not reloaded
    }

    void credential_edit_data() {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<Answers>("questions");
        QTest::addColumn<int>("dialogs");  // how many dialogs open
        QTest::addColumn<QStringList>("stored");
        QTest::addColumn<QStringList>("calls");
        // The question comes up from two selected rows on. With a single row selected the dialog
        // opens straight away.
        const QString multiple =
            "question|Multiple selection|Multiple credentials selected. Do you want to edit all "
            "selected items?";
        QTest::newRow("none selected")
            << QStringList{} << Answers{} << 0 << QStringList{"h0|u0|p0", "h1|u1|p1", "h2|u2|p2"}
            << QStringList{"warning|No selection|No credentials selected for editing."};
        QTest::newRow("one selected: no question, saved")
            << QStringList{"cell 1 2"} << Answers{} << 1
            << QStringList{"h0|u0|p0", "new|user|" + kSecret, "h2|u2|p2"}
            << QStringList{"dialog|Edit Credential|"};
        // The clicks select row 2 first and row 0 second, and the dialogs follow that order. The
        // cancelled one belongs to h2, the saved one to h0, so h0 becomes "new". Going through the
        // rows from top to bottom would change h2 instead.
        QTest::newRow("two selected, yes: cancel the first, save the second")
            << QStringList{"cell 2 1", "box 0"} << Answers{QMessageBox::Yes} << 2
            << QStringList{"new|user|" + kSecret, "h1|u1|p1", "h2|u2|p2"}
            << QStringList{multiple, "dialog|Edit Credential|", "dialog|Edit Credential|"};
        QTest::newRow("two selected, no")
            << QStringList{"cell 2 1", "cell 0 1"} << Answers{QMessageBox::No} << 0
            << QStringList{"h0|u0|p0", "h1|u1|p1", "h2|u2|p2"} << QStringList{multiple};
    }
    void credential_edit() {
        QFETCH(QStringList, script);
        QFETCH(Answers, questions);
        QFETCH(int, dialogs);
        QFETCH(QStringList, stored);
        QFETCH(QStringList, calls);
        ManagersFixture f;
        for (int i = 0; i < 3; ++i)
            add_credential(QString("h%1").arg(i), QString("u%1").arg(i), QString("p%1").arg(i));
        LarkspanCredentialsManager manager;
        show(&manager);
        work_table(manager.table, script);
        for (int q : questions)
            f.dialogs->question_answers.enqueue(QMessageBox::StandardButton(q));
        // The order of queueing is the order of use: with two dialogs the cancel has to go in
        // first, with one dialog just the save is queued.
        if (dialogs == 2)
            f.dialogs->dialog_answers.enqueue(cancel_credential());
        if (dialogs >= 1)
            f.dialogs->dialog_answers.enqueue(save_credential("new", "user", kSecret));
        QTest::mouseClick(manager.edit_button, Qt::LeftButton);
        QStringList seen;
        for (const auto& call : f.dialogs->calls)
            seen.append(call.kind + "|" + call.title + "|" + call.text);
        QCOMPARE(seen, calls);
        // Every queued handler must have been used. A leftover one would mean that a dialog failed
        // to open.
        QCOMPARE(f.dialogs->dialog_answers.size(), 0);
        QStringList now;
        for (const auto& c : all_credentials())
            now.append(c.host + "|" + c.username + "|" + unprotect_password(c.password));
        // Stored passwords are in protected form, so they are turned back before the comparison;
        // comparing the raw column with clear text would fail even after a correct save.
        QCOMPARE(now, stored);
        // The password is stored protected and shown only as its mask.
        for (const QString& raw : ManagersFixture::rows("SELECT password FROM credentials"))
            QVERIFY(raw.startsWith(kProtectedMarker));
        QVERIFY(f.places_holding(kSecret).isEmpty());
        QVERIFY(!larkspan_test::column_texts(manager.table, 2).contains(kSecret));
    }

    void credential_edit_prefills_from_the_row() {
        ManagersFixture f;
        add_credential("srv", "anna", kSecret);
        add_credential("other", "bob", "");
        LarkspanCredentialsManager manager;
        show(&manager);
        // A host changed in place is what the dialog shows; the password is the real one.
        manager.table->item(0, 1)->setText("changed");
        // Both clicks land on the Username column, which selects the rows and leaves their boxes
        // alone. For credentials that is enough to edit them.
        work_table(manager.table, {"cell 0 2", "cell 1 2"});
        Seen seen;
        f.dialogs->question_answers.enqueue(QMessageBox::Yes);
        f.dialogs->dialog_answers.enqueue(look_and_cancel(&seen));
        f.dialogs->dialog_answers.enqueue(look_and_cancel(&seen));
        QTest::mouseClick(manager.edit_button, Qt::LeftButton);
        // The number at the end is the echo mode. The dialog holds the real password but must hide
        // it from view, and an empty password stays empty; it isn't replaced by the text of a
        // mask.
        QCOMPARE(seen.dialogs, (QStringList{"changed|anna|" + kSecret + "|" +
                                                QString::number(QLineEdit::Password),
                                            "other|bob||" + QString::number(QLineEdit::Password)}));
        // Every dialog was cancelled: nothing stored, the table still reloaded (change lost).
        QCOMPARE(all_credentials().front().host, QStringLiteral("srv"));
        QCOMPARE(manager.table->cell_text(0, 0), QStringLiteral("srv"));
        // Reading the table again also drops the selection. After a failed action there is no
        // reload, and the selection stays, as the all-or-nothing delete above shows.
        QCOMPARE(manager.table->selected_row_numbers(), QList<int>{});
    }

    void credential_add_data() {
        QTest::addColumn<bool>("save");
        QTest::addColumn<QStringList>("fields");
        QTest::addColumn<QStringList>("stored");
        QTest::newRow("saved") << true << QStringList{"ftp.example.org", "anna", kSecret}
                               << QStringList{"a|b|c", "ftp.example.org|anna|" + kSecret};
        // No field is required: saving an untouched dialog stores a login with empty host, user
        // and password.
        QTest::newRow("all empty") << true << QStringList{"", "", ""} << QStringList{"a|b|c", "||"};
        QTest::newRow("cancelled") << false << QStringList{"x", "y", "z"} << QStringList{"a|b|c"};
    }
    void credential_add() {
        QFETCH(bool, save);
        QFETCH(QStringList, fields);
        QFETCH(QStringList, stored);
        ManagersFixture f;
        add_credential("a", "b", "c");
        LarkspanCredentialsManager manager;
        // The function captures by reference, which works because it runs inside the click on
        // "Add" further down, while `fields` is still alive. A failing check returns from this
        // function alone; the button is still pressed afterwards, with nothing typed.
        f.dialogs->dialog_answers.enqueue(answer<LarkspanEditCredentialDialog>(
            [&](LarkspanEditCredentialDialog* d) {
                // An added login starts empty, under a title that says what happens.
                QCOMPARE(d->windowTitle(), QStringLiteral("Add Credential"));
                QVERIFY(d->host_input->text().isEmpty() && d->password_input->text().isEmpty());
                QCOMPARE(d->password_input->echoMode(), QLineEdit::Password);
                QVERIFY(d->parentWidget() == nullptr);
                QTest::keyClicks(d->host_input, fields[0]);
                QTest::keyClicks(d->username_input, fields[1]);
                QTest::keyClicks(d->password_input, fields[2]);
            },
            save));
        QTest::mouseClick(manager.add_button, Qt::LeftButton);
        QStringList now;
        for (const auto& c : all_credentials())
            now.append(c.host + "|" + c.username + "|" + unprotect_password(c.password));
        QCOMPARE(now, stored);
        QCOMPARE(manager.table->rowCount(), stored.size());
        QVERIFY(f.places_holding(kSecret).isEmpty());
    }

    // Adding a login saved already: the same password is said and adds nothing; another
    // password asks whether to replace it, to add a second login or to cancel.
    void credential_add_of_a_saved_login_data() {
        QTest::addColumn<QStringList>("fields");  // host, user, password, name typed
        // The choice is the index of a button in the box, in the order "Replace", "Add as a New
        // Login", "Cancel": 0, 1 and 2. Closing the box without a button gives -1, which must act
        // like "Cancel".
        QTest::addColumn<int>("choice");          // answer to "Login Exists"; -2: not asked
        QTest::addColumn<QStringList>("stored");  // host|user|password|name afterwards
        QTest::addColumn<QString>("told");        // the information box, if any
        const QStringList saved{"srv|anna|" + kSecret + "|Live"};
        QTest::newRow("the same password")
            << QStringList{"srv", "anna", kSecret, ""} << -2 << saved << "Login Already Saved";
        // Replacing changes the stored record and adds no second one. The name was left empty
        // here, so the old name "Live" is kept; in the next row a typed name takes its place.
        QTest::newRow("another password, replace")
            << QStringList{"srv", "anna", "new", ""} << 0 << QStringList{"srv|anna|new|Live"} << "";
        QTest::newRow("another password, replace with a name")
            << QStringList{"srv", "anna", "new", "Staging"} << 0
            << QStringList{"srv|anna|new|Staging"} << "";
        QTest::newRow("another password, add as new")
            << QStringList{"srv", "anna", "new", "Staging"} << 1
            << QStringList{saved[0], "srv|anna|new|Staging"} << "";
        QTest::newRow("another password, cancel")
            << QStringList{"srv", "anna", "new", ""} << 2 << saved << "";
        QTest::newRow("another password, box closed")
            << QStringList{"srv", "anna", "new", ""} << -1 << saved << "";
        // A login counts as saved already when host and user both match. The same password under
        // another user is a new login, so nothing is asked.
        QTest::newRow("another user") << QStringList{"srv", "bob", kSecret, ""} << -2
                                      << QStringList{saved[0], "srv|bob|" + kSecret + "|"} << "";
    }
    void credential_add_of_a_saved_login() {
        QFETCH(QStringList, fields);
        QFETCH(int, choice);
        QFETCH(QStringList, stored);
        QFETCH(QString, told);
        ManagersFixture f;
        add_credential("srv", "anna", kSecret, "Live");
        LarkspanCredentialsManager manager;
        f.dialogs->dialog_answers.enqueue(
            answer<LarkspanEditCredentialDialog>([&](LarkspanEditCredentialDialog* d) {
                QTest::keyClicks(d->host_input, fields[0]);
                QTest::keyClicks(d->username_input, fields[1]);
                QTest::keyClicks(d->password_input, fields[2]);
                QTest::keyClicks(d->name_input, fields[3]);
            }));
        // An answer is queued just for the rows that expect the question; the number of "choose"
        // calls is compared further down.
        if (choice != -2)
            f.dialogs->choice_answers.enqueue(choice);
        QTest::mouseClick(manager.add_button, Qt::LeftButton);
        QStringList now;
        for (const auto& c : all_credentials())
            now.append(c.host + "|" + c.username + "|" + unprotect_password(c.password) + "|" +
                       c.name);
        QCOMPARE(now, stored);
        const auto asked = f.dialogs->of_kind("choose");
        QCOMPARE(asked.size(), choice == -2 ? 0 : 1);
        if (!asked.isEmpty()) {
            QCOMPARE(asked[0].title, QStringLiteral("Login Exists"));
            // For this kind of call, `initial` holds the button captions joined with "|". Their
            // order fixes what the answers 0, 1 and 2 mean, so a change of order has to be made in
            // the data rows as well.
            QCOMPARE(asked[0].initial, QStringLiteral("&Replace|Add as a &New Login|&Cancel"));
            // The box names the stored login by its name and then by user@host, so the user can
            // see which record would be replaced.
            QVERIFY2(asked[0].text.contains("\"Live\" (anna@srv)"), qPrintable(asked[0].text));
        }
        const auto information = f.dialogs->of_kind("information");
        QCOMPARE(information.size(), told.isEmpty() ? 0 : 1);
        if (!told.isEmpty()) {
            QCOMPARE(information[0].title, told);
            QVERIFY(information[0].text.contains("Nothing was added."));
        }
        QCOMPARE(manager.table->rowCount(), stored.size());
        QVERIFY(f.places_holding(kSecret).isEmpty());
        // The second password is searched for too. Whether it replaced the old one, went into a
        // new record or was dropped, it must not turn up in clear text.
        QVERIFY(f.places_holding("new").isEmpty());
    }

    // Each dialog's title says what it does: adding a quick connect or a folder pair is not
    // editing one.
    void add_dialogs_are_titled_for_adding() {
        ManagersFixture f;
        QStringList titles;
        // The handlers are used up in the order they were queued: this one meets the quick connect
        // dialog, the next one the folder dialog. The clicks below must keep that order, since the
        // titles are compared as a list.
        f.dialogs->dialog_answers.enqueue([&](QDialog* d) {
            titles.append(d->windowTitle());
            return int(QDialog::Rejected);
        });
        f.dialogs->dialog_answers.enqueue([&](QDialog* d) {
            titles.append(d->windowTitle());
            return int(QDialog::Rejected);
        });
        LarkspanQuickConnectManager quick;
        QTest::mouseClick(quick.add_button, Qt::LeftButton);
        LarkspanFolderManager folders;
        QTest::mouseClick(folders.add_button, Qt::LeftButton);
        QCOMPARE(titles, (QStringList{"Add Quick Connect", "Add Folder"}));
    }

    // A quick connect's name is entered when adding it, shown in its own column and kept by
    // its editor.
    void quick_connect_names() {
        ManagersFixture f;
        LarkspanQuickConnectManager manager;
        show(&manager);
        f.dialogs->dialog_answers.enqueue([&](QDialog* d) {
            auto* editor = qobject_cast<LarkspanEditQuickConnectDialog*>(d);
            if (!editor)
                return -1;
            // The editor is built from sections, one per quick connect. Adding opens it with a
            // single section, so index 0 is the new record.
            const auto& s = editor->quick_connect_widgets[0];
            QTest::keyClicks(s.host_input, "srv");
            QTest::keyClicks(s.username_input, "anna");
            QTest::keyClicks(s.password_input, kSecret);
            QTest::keyClicks(s.local_folder_input, "/l");
            QTest::keyClicks(s.remote_folder_input, "/r");
            QTest::keyClicks(s.name_input, "Web site");
            QTest::mouseClick(s.save_button, Qt::LeftButton);
            return editor->result();
        });
        QTest::mouseClick(manager.add_button, Qt::LeftButton);
        QCOMPARE(static_cast<int>(all_quick_connects().size()), 1);
        QCOMPARE(all_quick_connects()[0].name, QStringLiteral("Web site"));
        // Column 4 is Name, because cell_text() leaves out Select: Host 0, Username 1, Local
        // Folder 2, Remote Folder 3, Name 4.
        QCOMPARE(manager.table->cell_text(0, 4), QStringLiteral("Web site"));

        // A click on the box both ticks and selects. The quick connect manager edits just the rows
        // that have both, so a plain cell click would open no editor here.
        work_table(manager.table, {"box 0"});
        QString shown;
        f.dialogs->dialog_answers.enqueue([&](QDialog* d) {
            auto* editor = qobject_cast<LarkspanEditQuickConnectDialog*>(d);
            if (!editor)
                return -1;
            const auto& s = editor->quick_connect_widgets[0];
            shown = s.name_input->text();
            // The field already holds "Web site", so it has to be cleared first; keyClicks() alone
            // would add "Shop" to the old name.
            retype(s.name_input, "Shop");
            QTest::mouseClick(s.save_button, Qt::LeftButton);
            return int(QDialog::Rejected);  // closed after the save
        });
        QTest::mouseClick(manager.edit_button, Qt::LeftButton);
        QCOMPARE(shown, QStringLiteral("Web site"));
        // The run ended as rejected, yet the name is stored and the table shows it: the section's
        // "Save" writes on its own and doesn't depend on how the editor is closed.
        QCOMPARE(all_quick_connects()[0].name, QStringLiteral("Shop"));
        QCOMPARE(manager.table->cell_text(0, 4), QStringLiteral("Shop"));
    }

    void credential_failures_data() {
        QTest::addColumn<QString>("action");
        QTest::newRow("load") << "load";
        QTest::newRow("add") << "add";
        QTest::newRow("edit") << "edit";
        QTest::newRow("delete") << "delete";
    }
    void credential_failures() {
        QFETCH(QString, action);
        ManagersFixture f;
        add_credential("h", "u", "p");
        LarkspanCredentialsManager manager;
        show(&manager);
        // The row is selected while the table still exists. Edit and delete need a selection to
        // get as far as the database; without one they would stop at their warning.
        work_table(manager.table, {"cell 0 1"});
        // Dropped after the window has loaded, so the failure comes from the action under test and
        // not from the constructor.
        ManagersFixture::sql("DROP TABLE credentials");
        // Both answers are queued for every action. "load" uses neither, and the others take what
        // they need.
        f.dialogs->question_answers.enqueue(QMessageBox::Yes);
        f.dialogs->dialog_answers.enqueue(save_credential("x", "y", "z"));
        if (action == "load")
            manager.load_credentials();
        else if (action == "add")
            QTest::mouseClick(manager.add_button, Qt::LeftButton);
        else if (action == "edit")
            QTest::mouseClick(manager.edit_button, Qt::LeftButton);
        else
            QTest::mouseClick(manager.delete_button, Qt::LeftButton);
        const auto boxes = f.dialogs->of_kind("critical");
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QStringLiteral("Error"));
        QCOMPARE(boxes[0].text, QStringLiteral("Database error: no such table: credentials"));
        QCOMPARE(manager.table->rowCount(), 1);  // the table stays as it was
    }

    void credential_add_waits_for_a_locked_database_then_reports() {
        ManagersFixture f;
        // The exclusive transaction belongs to a second connection and stays open until rollback()
        // below, so both the window's first read and the later save find the database locked.
        Db holder(master_db_file());
        holder.exec("BEGIN EXCLUSIVE");
        LarkspanCredentialsManager manager;  // reading also waits, then fails: reported
        QCOMPARE(f.dialogs->of_kind("critical").size(), 1);
        f.dialogs->dialog_answers.enqueue(save_credential("h", "u", kSecret));
        QTest::mouseClick(manager.add_button, Qt::LeftButton);
        const auto boxes = f.dialogs->of_kind("critical");
        // One box comes from the failed read in the constructor and one from the failed add. The
        // window survives the first failure, and its "Add" button still works.
        QCOMPARE(boxes.size(), 2);
        QCOMPARE(boxes[1].text, QStringLiteral("Database error: database is locked"));
        // The lock must go before all_credentials() is called, because that read would fail on it
        // too.
        holder.rollback();
        QVERIFY(all_credentials().empty());
        QVERIFY(f.places_holding(kSecret).isEmpty());
    }

    // ---- Folder manager ----

    void folder_window_lists_and_deletes_selected_rows() {
        ManagersFixture f;
        // Names needn't be unique: both "web" pairs are listed, and they can be told apart by
        // their paths.
        add_folder_pair("web", "/www", "/home/a/site");
        add_folder_pair("web", "/www2", "/home/a/site2");
        add_folder_pair("docs", "docs", "/home/a/docs");
        LarkspanFolderManager manager;
        show(&manager);
        QCOMPARE(manager.windowTitle(), QStringLiteral("Folder Manager"));
        QCOMPARE(manager.geometry(), QRect(100, 100, 600, 400));
        QStringList headers;
        for (int c = 0; c < manager.table->columnCount(); ++c)
            headers.append(manager.table->horizontalHeaderItem(c)->text());
        QCOMPARE(headers, (QStringList{"Select", "Name", "Remote Path", "Local Path"}));
        QCOMPARE(larkspan::ui::plain_text(manager.add_button), QStringLiteral("Add Folder"));
        QCOMPARE(larkspan_test::column_texts(manager.table, 1),
                 (QStringList{"/www", "/www2", "docs"}));
        QCOMPARE(larkspan_test::column_texts(manager.table, 2),
                 (QStringList{"/home/a/site", "/home/a/site2", "/home/a/docs"}));

        // Ticks play no part: the ticked row stays, the selected one goes.
        QTest::mouseClick(manager.delete_button, Qt::LeftButton);
        // The delete click before this line had nothing selected and produced the warning that
        // comes first in `seen`. Now row 0 ends up ticked but deselected and row 2 selected, so
        // "docs" goes and both "web" pairs stay.
        work_table(manager.table, {"box 0", "cell 0 1", "cell 2 2"});
        f.dialogs->question_answers.enqueue(QMessageBox::Yes);
        QTest::mouseClick(manager.delete_button, Qt::LeftButton);
        QStringList seen;
        for (const auto& call : f.dialogs->calls)
            seen.append(call.title + "|" + call.text);
        QCOMPARE(
            seen,
            (QStringList{"No selection|No folders selected for deletion.",
                         "Confirm Delete|Are you sure you want to delete the selected folders?"}));
        QCOMPARE(larkspan_test::column_texts(manager.table, 0), (QStringList{"web", "web"}));
    }

    void folder_edit_goes_row_by_row() {
        ManagersFixture f;
        add_folder_pair("a", "/ra", "/la");
        add_folder_pair("b", "/rb", "/lb");
        add_folder_pair("c", "/rc", "/lc");
        LarkspanFolderManager manager;
        show(&manager);
        QTest::mouseClick(manager.edit_button, Qt::LeftButton);
        QCOMPARE(f.dialogs->calls.last().text, QStringLiteral("No folders selected for editing."));
        // Clears the warning from the click without a selection, so that first() below finds the
        // question of the real edit.
        f.dialogs->calls.clear();

        manager.table->item(2, 2)->setText("/changed");  // in place: only the dialog stores it
        // Row 2 is selected before row 0, so the dialog for "c" comes first and the one for "a"
        // second.
        work_table(manager.table, {"cell 2 1", "cell 0 3"});
        QStringList shown;
        auto look = [&shown](LarkspanEditFolderDialog* d) {
            shown.append(d->name_input->text() + "|" + d->remote_path_input->text() + "|" +
                         d->local_path_input->text());
        };
        f.dialogs->question_answers.enqueue(QMessageBox::Yes);
        // The first dialog is saved untouched. It was filled from the table's cells, so this is
        // the step that carries "/changed" into the database. The second one is cancelled after
        // its name was cleared, and "a" must keep its name.
        f.dialogs->dialog_answers.enqueue(answer<LarkspanEditFolderDialog>(look));
        f.dialogs->dialog_answers.enqueue(answer<LarkspanEditFolderDialog>(
            [&](LarkspanEditFolderDialog* d) {
                look(d);
                retype(d->name_input, "");
            },
            false));
        QTest::mouseClick(manager.edit_button, Qt::LeftButton);
        QCOMPARE(
            f.dialogs->calls.first().text,
            QStringLiteral("Multiple folders selected. Do you want to edit all selected items?"));
        QCOMPARE(shown, (QStringList{"c|/changed|/lc", "a|/ra|/la"}));
        QStringList now;
        for (const auto& p : all_folders())
            now.append(p.name + "|" + p.remote_path + "|" + p.local_path);
        QCOMPARE(now, (QStringList{"a|/ra|/la", "b|/rb|/lb", "c|/changed|/lc"}));
    }

    // The message is made of a text for the action and, after the colon, the database's own
    // message. In the last row the folders table is intact and the logins are missing.
    void folder_failures_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("text");
        QTest::newRow("load") << "load"
                              << "Failed to load folders: no such table: folders";
        QTest::newRow("add") << "add"
                             << "Failed to add new folder: no such table: folders";
        QTest::newRow("edit") << "edit"
                              << "Failed to edit selected folders: no such table: folders";
        QTest::newRow("delete") << "delete"
                                << "Failed to delete selected folders: no such table: folders";
        // Editing a pair also depends on the saved logins, so a missing credentials table stops
        // it. Adding one is more lenient and goes on, as the next test shows.
        QTest::newRow("edit, logins unreadable")
            << "edit logins"
            << "Failed to edit selected folders: no such table: credentials";
    }
    void folder_failures() {
        QFETCH(QString, action);
        QFETCH(QString, text);
        ManagersFixture f;
        add_folder_pair("a", "/ra", "/la");
        add_folder_pair("b", "/rb", "/lb");
        LarkspanFolderManager manager;
        show(&manager);
        // Two rows are selected so that a second dialog would follow if the edit went on after its
        // first failure. The handler left in the queue at the end is the proof that it didn't.
        work_table(manager.table, {"cell 0 1", "cell 1 1"});
        ManagersFixture::sql(action == "edit logins" ? "DROP TABLE credentials"
                                                     : "DROP TABLE folders");
        // One answer serves both the question before an edit of several rows and the one before a
        // delete.
        f.dialogs->question_answers.enqueue(QMessageBox::Yes);
        f.dialogs->dialog_answers.enqueue(answer<LarkspanEditFolderDialog>({}));
        f.dialogs->dialog_answers.enqueue(answer<LarkspanEditFolderDialog>({}));
        if (action == "load")
            manager.load_folders();
        else if (action == "add")
            QTest::mouseClick(manager.add_button, Qt::LeftButton);
        else if (action.startsWith("edit"))
            QTest::mouseClick(manager.edit_button, Qt::LeftButton);
        else
            QTest::mouseClick(manager.delete_button, Qt::LeftButton);
        const auto boxes = f.dialogs->of_kind("critical");
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QStringLiteral("Database Error"));
        QCOMPARE(boxes[0].text, text);
        // An edit stops at the failure: the second row gets no dialog.
        if (action.startsWith("edit"))
            QVERIFY(!f.dialogs->dialog_answers.isEmpty());
        // The rows stay on screen, since a failed action or load must not empty the table.
        QCOMPARE(manager.table->rowCount(), 2);
    }

    void folder_add_with_unreadable_logins_still_saves() {
        ManagersFixture f;
        ManagersFixture::sql("DROP TABLE credentials");
        LarkspanFolderManager manager;
        f.dialogs->dialog_answers.enqueue(
            answer<LarkspanEditFolderDialog>([](LarkspanEditFolderDialog* d) {
                // With no logins to offer, the dialog still opens: the host list is empty and the
                // status label gives the reason.
                QCOMPARE(d->ftp_host_dropdown->count(), 0);
                QVERIFY(d->status_label->text().contains("no such table: credentials"));
                // A name is all that gets typed, and that is enough for the pair to be saved.
                QTest::keyClicks(d->name_input, "typed");
            }));
        QTest::mouseClick(manager.add_button, Qt::LeftButton);
        // The failure is reported once, although the label in the dialog shows it as well, and the
        // add then runs to its end.
        QCOMPARE(f.dialogs->of_kind("critical").size(), 1);
        QCOMPARE(f.dialogs->of_kind("critical")[0].text,
                 QStringLiteral("Failed to load saved logins: no such table: credentials"));
        QCOMPARE(larkspan_test::column_texts(manager.table, 0), QStringList{"typed"});
    }

    // ---- Quick connect manager ----

    void quick_connect_window_lists_without_passwords() {
        ManagersFixture f;
        // The same quick connect is stored twice, and both copies must be listed; rows aren't
        // merged by content.
        add_quick_connect("srv", "anna", kSecret, "/l1", "/r1");
        add_quick_connect("srv", "anna", kSecret, "/l1", "/r1");
        LarkspanQuickConnectManager manager;
        QCOMPARE(manager.windowTitle(), QStringLiteral("Quick Connect Manager"));
        QCOMPARE(manager.geometry(), QRect(100, 100, 600, 400));
        QStringList headers;
        for (int c = 0; c < manager.table->columnCount(); ++c)
            headers.append(manager.table->horizontalHeaderItem(c)->text());
        // There is no password column at all, not even a masked one as in the credential manager.
        QCOMPARE(headers, (QStringList{"Select", "Host", "Username", "Local Folder",
                                       "Remote Folder", "Name"}));
        QCOMPARE(larkspan::ui::plain_text(manager.add_button), QStringLiteral("Add Quick Connect"));
        for (int r = 0; r < 2; ++r) {
            QStringList cells;
            // Columns 0 to 3 of cell_text() run from Host to Remote Folder, since Select isn't
            // counted. Name would be column 4.
            for (int c = 0; c < 4; ++c)
                cells.append(manager.table->cell_text(r, c));
            QCOMPARE(cells, (QStringList{"srv", "anna", "/l1", "/r1"}));
        }
    }

    void quick_connect_delete_needs_selection_and_tick_data() {
        QTest::addColumn<QStringList>("script");
        QTest::addColumn<QStringList>("left");
        QTest::addColumn<int>("questions");
        // Each box click ticks and selects its row, so rows 0 and 2 meet both conditions and h1 is
        // left.
        QTest::newRow("selected and ticked")
            << QStringList{"box 0", "box 2"} << QStringList{"h1"} << 1;
        // The question depends on the selection alone, the deletion on selection and tick
        // together. So the user is asked, answers Yes, and all three records stay.
        QTest::newRow("selected, none ticked: asks, deletes nothing")
            << QStringList{"cell 0 1", "cell 1 1"} << QStringList{"h0", "h1", "h2"} << 1;
        // Row 0 ends up ticked but deselected, row 1 selected without a tick, and row 2 has both
        // from its box. Only h2 meets both conditions and is deleted.
        QTest::newRow("ticked but not selected, and selected but not ticked")
            << QStringList{"box 0", "cell 0 1", "cell 1 2", "box 2"} << QStringList{"h0", "h1"}
            << 1;
        // Two clicks on the same box cancel out, so neither a tick nor a selection is left and the
        // warning takes the place of the question.
        QTest::newRow("nothing selected")
            << QStringList{"box 1", "box 1"} << QStringList{"h0", "h1", "h2"} << 0;
    }
    void quick_connect_delete_needs_selection_and_tick() {
        QFETCH(QStringList, script);
        QFETCH(QStringList, left);
        QFETCH(int, questions);
        ManagersFixture f;
        for (int i = 0; i < 3; ++i)
            add_quick_connect(QString("h%1").arg(i), "u", "p", "/l", "/r");
        LarkspanQuickConnectManager manager;
        show(&manager);
        work_table(manager.table, script);
        f.dialogs->question_answers.enqueue(QMessageBox::Yes);
        QTest::mouseClick(manager.delete_button, Qt::LeftButton);
        QCOMPARE(f.dialogs->of_kind("question").size(), questions);
        if (questions == 0) {
            QCOMPARE(f.dialogs->calls.last().text,
                     QStringLiteral("No quick connects selected for deletion."));
        } else {
            QCOMPARE(
                f.dialogs->calls.last().text,
                QStringLiteral("Are you sure you want to delete the selected quick connects?"));
        }
        QStringList hosts;
        for (const auto& q : all_quick_connects())
            hosts.append(q.host);
        QCOMPARE(hosts, left);
        QCOMPARE(larkspan_test::column_texts(manager.table, 0), left);
        // After the script with the mixed rows, h0 was still ticked and was not deleted. That its
        // tick has gone shows that the table was read again.
        QCOMPARE(larkspan_test::ticked_rows(manager.table), QList<int>{});  // reloaded
    }

    void quick_connect_edit_opens_one_editor_per_ticked_row() {
        ManagersFixture f;
        add_quick_connect("h0", "u0", kSecret, "/l0", "/r0");
        add_quick_connect("h1", "u1", "p1", "/l1", "/r1");
        LarkspanQuickConnectManager manager;
        show(&manager);
        // item() counts the Select column, so 4 is Remote Folder here, while cell_text() would
        // call it 3. The change lives in the table alone until an editor saves it.
        manager.table->item(0, 4)->setText("/changed");
        // Two selected, one of them ticked: the question, then one editor.
        work_table(manager.table, {"cell 1 1", "box 0"});
        // The selection is {1, 0} and the ticks are {0}. Two selected rows bring up the question,
        // but just the ticked one among them gets a section in the editor.
        QStringList shown;
        int result_after_save = -1;
        f.dialogs->question_answers.enqueue(QMessageBox::Yes);
        f.dialogs->dialog_answers.enqueue([&](QDialog* d) {
            auto* editor = qobject_cast<LarkspanEditQuickConnectDialog*>(d);
            if (!editor)
                return -1;
            shown.append(editor->windowTitle());
            // Goes through every section and not just the first, so a section for the unticked row
            // would add a line to `shown` and fail the comparison.
            for (const auto& s : editor->quick_connect_widgets) {
                shown.append(s.host_input->text() + "|" + s.username_input->text() + "|" +
                             s.password_input->text() + "|" + s.local_folder_input->text() + "|" +
                             s.remote_folder_input->text() + "|" +
                             QString::number(s.password_input->echoMode()));
            }
            retype(editor->quick_connect_widgets[0].username_input, "renamed");
            QTest::mouseClick(editor->quick_connect_widgets[0].save_button, Qt::LeftButton);
            // A QDialog's result is Rejected (0) until something ends the run, so this value shows
            // that "Save" has not accepted the dialog.
            result_after_save = editor->result();  // "Save" does not end the run
            // Typed after the save and then abandoned. The stored local folder must still be
            // "/l0", so closing the editor must not write what is left in its fields.
            retype(editor->quick_connect_widgets[0].local_folder_input, "/unsaved");
            editor->reject();  // closed by the user
            return editor->result();
        });
        QTest::mouseClick(manager.edit_button, Qt::LeftButton);
        QCOMPARE(f.dialogs->calls.first().title, QStringLiteral("Multiple selection"));
        QCOMPARE(f.dialogs->calls.first().text,
                 QStringLiteral(
                     "Multiple quick connects selected. Do you want to edit all selected items?"));
        QCOMPARE(f.dialogs->of_kind("dialog").size(), 1);
        QCOMPARE(result_after_save, int(QDialog::Rejected));
        QCOMPARE(shown,
                 (QStringList{"Edit Quick Connects", "h0|u0|" + kSecret + "|/l0|/changed|" +
                                                         QString::number(QLineEdit::Password)}));
        const auto now = all_quick_connects();
        QCOMPARE(now[0].username, QStringLiteral("renamed"));
        // The editor was filled from the table's cells, so saving the section stored the change
        // made in place along with the new user name.
        QCOMPARE(now[0].remote_folder, QStringLiteral("/changed"));
        QCOMPARE(now[0].local_folder, QStringLiteral("/l0"));
        // The password went through the editor untouched and must come out the same. Saving the
        // mask or protecting the value twice would show up here.
        QCOMPARE(unprotect_password(now[0].password), kSecret);
        QCOMPARE(now[1].username, QStringLiteral("u1"));
        QCOMPARE(manager.table->cell_text(0, 1), QStringLiteral("renamed"));
        QVERIFY(f.places_holding(kSecret).isEmpty());
    }

    void quick_connect_edit_of_an_unticked_row_asks_nothing() {
        ManagersFixture f;
        add_quick_connect("h0", "u0", "p", "/l0", "/r0");
        LarkspanQuickConnectManager manager;
        show(&manager);
        work_table(manager.table, {"cell 0 1"});
        // This text is there to be lost. One selected row without a tick brings neither question
        // nor editor, but the click still reloads the table, and "h0" coming back proves it.
        manager.table->item(0, 1)->setText("in place");
        QTest::mouseClick(manager.edit_button, Qt::LeftButton);
        QVERIFY(f.dialogs->calls.isEmpty());
        QCOMPARE(manager.table->cell_text(0, 0), QStringLiteral("h0"));  // reloaded
    }

    void quick_connect_editor_saves_sections_data() {
        QTest::addColumn<QString>("button");
        QTest::addColumn<bool>("fail_first");
        QTest::addColumn<QStringList>("stored");
        QTest::newRow("save of the second section")
            << "save 1" << false << QStringList{"h0|/l0", "B|/l1"};
        QTest::newRow("save all") << "all" << false << QStringList{"A|/l0", "B|/l1"};
        // The first section can't be saved and the second still is, so the store ends up with the
        // old "h0" beside the new "B". Each section is saved by itself, not as one transaction.
        QTest::newRow("save all goes on past a failure")
            << "all" << true << QStringList{"h0|/l0", "B|/l1"};
    }
    void quick_connect_editor_saves_sections() {
        QFETCH(QString, button);
        QFETCH(bool, fail_first);
        QFETCH(QStringList, stored);
        ManagersFixture f;
        add_quick_connect("h0", "u", "p0", "/l0", "/r0");
        add_quick_connect("h1", "u", "p1", "/l1", "/r1");
        // Id 1 is the first record, so the failure hits the section that "Save All" reaches first,
        // and there is still one to go on to.
        if (fail_first)
            refuse_changes("quick_connects", "UPDATE", 1);
        // The number in each entry is the record's id, here 1 and 2 as given to the two records
        // just added, and the last field is the name. The passwords are passed in clear text, not
        // in their stored form.
        LarkspanEditQuickConnectDialog editor(nullptr, {{"h0", "u", "p0", "/l0", "/r0", 1, ""},
                                                        {"h1", "u", "p1", "/l1", "/r1", 2, ""}});
        // 500 by 600 at 100, 100 as far as the screen allows (this test's is 800 by 600).
        QCOMPARE(editor.x(), 100);
        QCOMPARE(editor.size(),
                 QSize(500, 600).boundedTo(larkspan::ui::largest_window_size(&editor)));
        QCOMPARE(editor.quick_connect_widgets.size(), 2);
        QCOMPARE(larkspan::ui::plain_text(editor.save_all_button), QStringLiteral("Save All"));
        // An editor for existing records has "Save All" but no "Cancel". The editor for adding is
        // the reverse: it has "Cancel" and no "Save All".
        QVERIFY(editor.cancel_button == nullptr);
        show(&editor);
        retype(editor.quick_connect_widgets[0].host_input, "A");
        retype(editor.quick_connect_widgets[1].host_input, "B");
        // Two answers for the two clicks on the folder button. The first puts "/picked" into the
        // field, the second is a cancelled choice, which must leave that path and not empty the
        // field.
        f.dialogs->file_answers.enqueue("/picked");
        f.dialogs->file_answers.enqueue("");  // cancelled chooser: unchanged
        QTest::mouseClick(editor.quick_connect_widgets[0].select_folder_button, Qt::LeftButton);
        QTest::mouseClick(editor.quick_connect_widgets[0].select_folder_button, Qt::LeftButton);
        QCOMPARE(editor.quick_connect_widgets[0].local_folder_input->text(),
                 QStringLiteral("/picked"));
        QCOMPARE(f.dialogs->of_kind("existing_directory")[0].title,
                 QStringLiteral("Select Local Folder"));
        // Puts the original folder back, so the rows in `stored` differ by host alone whichever
        // button is pressed.
        retype(editor.quick_connect_widgets[0].local_folder_input, "/l0");
        if (button == "all")
            QTest::mouseClick(editor.save_all_button, Qt::LeftButton);
        else
            QTest::mouseClick(editor.quick_connect_widgets[1].save_button, Qt::LeftButton);
        QStringList now;
        for (const auto& q : all_quick_connects())
            now.append(q.host + "|" + q.local_folder);
        QCOMPARE(now, stored);
        QVERIFY(editor.isVisible());  // saving never closes the editor
        if (fail_first) {
            QCOMPARE(f.dialogs->of_kind("critical").size(), 1);
            QCOMPARE(f.dialogs->of_kind("critical")[0].title, QStringLiteral("Database Error"));
            QCOMPARE(f.dialogs->of_kind("critical")[0].text,
                     QStringLiteral("Failed to update quick connect: refused"));
            // The text that couldn't be saved stays in the field, so the user can try again
            // without typing it once more.
            QCOMPARE(editor.quick_connect_widgets[0].host_input->text(), QStringLiteral("A"));
        }
    }

    void quick_connect_add_data() {
        QTest::addColumn<bool>("save");
        QTest::addColumn<QStringList>("hosts");
        QTest::newRow("saved") << true << QStringList{"h0", "new"};
        QTest::newRow("cancelled") << false << QStringList{"h0"};
    }
    void quick_connect_add() {
        QFETCH(bool, save);
        QFETCH(QStringList, hosts);
        ManagersFixture f;
        add_quick_connect("h0", "u", "p", "/l", "/r");
        LarkspanQuickConnectManager manager;
        f.dialogs->dialog_answers.enqueue([&](QDialog* d) {
            auto* editor = qobject_cast<LarkspanEditQuickConnectDialog*>(d);
            // Adding must give one section and no "Save All" button. Otherwise the handler returns
            // -1 before it types anything.
            if (!editor || editor->quick_connect_widgets.size() != 1 || editor->save_all_button)
                return -1;
            const auto& s = editor->quick_connect_widgets[0];
            // Goes over the five fields to make sure that a new quick connect starts empty and
            // takes nothing over from the stored "h0".
            for (QLineEdit* field : {s.host_input, s.username_input, s.password_input,
                                     s.local_folder_input, s.remote_folder_input}) {
                if (!field->text().isEmpty())
                    return -1;
            }
            QTest::keyClicks(s.host_input, "new");
            QTest::keyClicks(s.username_input, "anna");
            QTest::keyClicks(s.password_input, kSecret);
            QTest::keyClicks(s.local_folder_input, "/home/anna/site");
            QTest::keyClicks(s.remote_folder_input, "/www");
            // "Save" belongs to the section and "Cancel" to the editor as a whole. Cancelling
            // comes after the fields were filled, so the test shows that typed text is dropped.
            QTest::mouseClick(save ? s.save_button : editor->cancel_button, Qt::LeftButton);
            return editor->result();
        });
        QTest::mouseClick(manager.add_button, Qt::LeftButton);
        QVERIFY(f.dialogs->of_kind("critical").isEmpty());
        QStringList now;
        for (const auto& q : all_quick_connects())
            now.append(q.host);
        QCOMPARE(now, hosts);
        QCOMPARE(larkspan_test::column_texts(manager.table, 0), hosts);
        if (save) {
            // New records are listed last, as the comparison with `hosts` has just shown, so
            // back() is the one that was added.
            const auto added = all_quick_connects().back();
            QCOMPARE(QStringList({added.username, unprotect_password(added.password),
                                  added.local_folder, added.remote_folder}),
                     (QStringList{"anna", kSecret, "/home/anna/site", "/www"}));
        }
        QVERIFY(f.places_holding(kSecret).isEmpty());
    }

    void quick_connect_failures_data() {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("text");
        // What SQLite says about a missing table. It follows a text of its own for each action, so
        // a message from the wrong action would not match.
        const QString missing = "no such table: quick_connects";
        QTest::newRow("load") << "load"
                              << "Failed to load quick connects: " + missing;
        QTest::newRow("add") << "add"
                             << "Failed to add new quick connect: " + missing;
        QTest::newRow("edit") << "edit"
                              << "Failed to edit selected quick connects: " + missing;
        QTest::newRow("delete") << "delete"
                                << "Failed to delete selected quick connects: " + missing;
    }
    void quick_connect_failures() {
        QFETCH(QString, action);
        QFETCH(QString, text);
        ManagersFixture f;
        add_quick_connect("h0", "u", "p", "/l", "/r");
        LarkspanQuickConnectManager manager;
        show(&manager);
        // The box gives row 0 both the tick and the selection. Without either one, edit and delete
        // would find nothing to do and the missing table would go unnoticed.
        work_table(manager.table, {"box 0"});
        ManagersFixture::sql("DROP TABLE quick_connects");
        f.dialogs->question_answers.enqueue(QMessageBox::Yes);
        // Accepts the dialog as it stands, without typing: what counts here is the error message
        // and not the input.
        f.dialogs->dialog_answers.enqueue([](QDialog* d) {
            d->accept();
            return d->result();
        });
        if (action == "load")
            manager.load_quick_connects();
        else if (action == "add")
            QTest::mouseClick(manager.add_button, Qt::LeftButton);
        else if (action == "edit")
            QTest::mouseClick(manager.edit_button, Qt::LeftButton);
        else
            QTest::mouseClick(manager.delete_button, Qt::LeftButton);
        const auto boxes = f.dialogs->of_kind("critical");
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QStringLiteral("Database Error"));
        QCOMPARE(boxes[0].text, text);
        QCOMPARE(manager.table->rowCount(), 1);
    }

    // ---- All three managers ----

    // Delete and Edit act on the records whose ids the selected rows carry. The ids have gaps
    // (records deleted before), so no row's number, nor its number plus one, is its record's id.
    void actions_follow_record_ids_data() {
        QTest::addColumn<QString>("manager");
        QTest::addColumn<QString>("action");
        // The two loops add six rows, named for example "folders edit". The manager's name is also
        // its table's name, which the test uses to build its SQL.
        for (const char* manager : {"credentials", "folders", "quick_connects"}) {
            for (const char* action : {"delete", "edit"})
                QTest::newRow(qPrintable(QString("%1 %2").arg(manager, action)))
                    << manager << action;
        }
    }
    void actions_follow_record_ids() {
        QFETCH(QString, manager);
        QFETCH(QString, action);
        ManagersFixture f;
        // The records are numbered from 1 like their ids, so a host or name such as "h5" tells
        // which id its row must carry.
        for (int i = 1; i <= 6; ++i) {
            const QString v = QString::number(i);
            if (manager == "credentials")
                add_credential("h" + v, "u" + v, "p" + v);
            else if (manager == "folders")
                add_folder_pair("h" + v, "/r" + v, "/l" + v);
            else
                add_quick_connect("h" + v, "u" + v, "p" + v, "/l" + v, "/r" + v);
        }
        // Leaves the ids 2, 5 and 6 in rows 0, 1 and 2. If an action took row 1 plus one for the
        // id, it would hit record 2, which exists, so the mistake would show up as a change to h2.
        ManagersFixture::sql("DELETE FROM " + manager + " WHERE id IN (1, 3, 4)");
        const QString first_column = manager == "folders" ? "name" : "host";
        const QString query = "SELECT id, " + first_column + " FROM " + manager + " ORDER BY id";
        QCOMPARE(ManagersFixture::rows(query), (QStringList{"2|h2", "5|h5", "6|h6"}));

        // The three managers share a base class with the table and the buttons, so the rest of the
        // test works through one pointer. The window is destroyed on the early return too, and
        // before the fixture, which was declared first.
        std::unique_ptr<LarkspanRecordManager> window;
        if (manager == "credentials")
            window = std::make_unique<LarkspanCredentialsManager>();
        else if (manager == "folders")
            window = std::make_unique<LarkspanFolderManager>();
        else
            window = std::make_unique<LarkspanQuickConnectManager>();
        show(window.get());
        QCOMPARE(window->table->record_id(1), qint64(5));
        // The middle row (id 5); the quick connect manager wants it ticked as well.
        work_table(window->table, {manager == "quick_connects" ? "box 1" : "cell 1 1"});

        if (action == "delete") {
            f.dialogs->question_answers.enqueue(QMessageBox::Yes);
            QTest::mouseClick(window->delete_button, Qt::LeftButton);
            QCOMPARE(ManagersFixture::rows(query), (QStringList{"2|h2", "6|h6"}));
            QCOMPARE(larkspan_test::column_texts(window->table, 0), (QStringList{"h2", "h6"}));
            // A deletion opens no dialog, so the part below, which queues the handlers for an
            // edit, concerns the other action alone.
            return;
        }
        if (manager == "credentials") {
            f.dialogs->dialog_answers.enqueue(answer<LarkspanEditCredentialDialog>(
                [](LarkspanEditCredentialDialog* d) { retype(d->host_input, "edited"); }));
        } else if (manager == "folders") {
            f.dialogs->dialog_answers.enqueue(answer<LarkspanEditFolderDialog>(
                [](LarkspanEditFolderDialog* d) { retype(d->name_input, "edited"); }));
        } else {
            // The quick connect editor can't use answer(): its "Save" button sits in a section and
            // doesn't close the dialog, so the handler has to end the run itself with reject().
            f.dialogs->dialog_answers.enqueue([](QDialog* d) {
                auto* editor = qobject_cast<LarkspanEditQuickConnectDialog*>(d);
                if (!editor)
                    return -1;
                retype(editor->quick_connect_widgets[0].host_input, "edited");
                QTest::mouseClick(editor->quick_connect_widgets[0].save_button, Qt::LeftButton);
                editor->reject();
                return editor->result();
            });
        }
        QTest::mouseClick(window->edit_button, Qt::LeftButton);
        QCOMPARE(f.dialogs->of_kind("dialog").size(), 1);
        // The id is still 5 after the edit, so the record was updated in place and not deleted and
        // added again, and its neighbours are unchanged.
        QCOMPARE(ManagersFixture::rows(query), (QStringList{"2|h2", "5|edited", "6|h6"}));
        QCOMPARE(larkspan_test::column_texts(window->table, 0),
                 (QStringList{"h2", "edited", "h6"}));
    }
};

QTEST_MAIN(TestRecordManagers)
#include "test_record_managers.moc"
