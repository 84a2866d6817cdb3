// The row picked is the row used: a login or quick connect picked in a tab, the tray or a
// manager is connected with its own record's password, against the scripted FTP server (which
// knows anna with the password "secret" only); and records changed in a manager window reach
// every open tab and the tray at once.

#include "app/main_window.h"
#include "managers/credentials_manager.h"
#include "managers/quick_connect_manager.h"
#include "platform/ui/keyboard.h"
#include "session/ftp_tab.h"
#include "storage/display_forms.h"
#include "storage/settings_db.h"

#include "fixtures/test_ftp_server.h"
#include "session_fixture.h"

#include <QAction>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QtTest>

using namespace larkspan::storage;
using larkspan_test::SessionFixture;
using larkspan_test::TabMessages;
using larkspan_test::TestFtpServer;
using larkspan_test::wait_for_text;

namespace {

const QString kRight = QStringLiteral("secret");
const QString kWrong = QStringLiteral("not-the-password");

QStringList entries(const QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out.append(box->itemText(i));
    return out;
}

// The entries of the tray's Quick Connect submenu.
QList<QAction*> tray_quick_connects(const LarkspanFTPApp& app) {
    for (QAction* action : app.tray_menu->actions()) {
        if (action->menu() && action->text() == QLatin1String("Quick Connect"))
            return action->menu()->actions();
    }
    return {};
}

LarkspanFTPTab* current_tab(const LarkspanFTPApp& app) {
    auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->currentWidget());
    if (tab)
        tab->connect_timeout = std::chrono::milliseconds(5000);
    return tab;
}

}  // namespace

class TestPickedRecords : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init() { QVERIFY(QFile::exists("/usr/bin/python3")); }

    // Two logins for one user and host: "Connect" sends the password of the one picked.
    void the_login_picked_is_the_login_used_data() {
        QTest::addColumn<QStringList>("passwords");  // saved for anna, in id order
        QTest::addColumn<int>("picked");
        QTest::addColumn<bool>("logs_in");
        QTest::newRow("second picked, its password right")
            << QStringList{kWrong, kRight} << 1 << true;
        QTest::newRow("second picked, its password wrong")
            << QStringList{kRight, kWrong} << 1 << false;
        QTest::newRow("first picked, its password right")
            << QStringList{kRight, kWrong} << 0 << true;
    }
    void the_login_picked_is_the_login_used() {
        QFETCH(QStringList, passwords);
        QFETCH(int, picked);
        QFETCH(bool, logs_in);
        SessionFixture f;
        TestFtpServer server;
        QVERIFY2(server.start(), qPrintable(server.error()));
        for (const QString& password : passwords)
            add_credential(server.address(), "anna", password);
        LarkspanFTPApp app;
        LarkspanFTPTab* tab = current_tab(app);
        tab->connect_backoff_seconds = 0.01;
        QCOMPARE(tab->saved_credentials_dropdown->count(), 2);
        tab->saved_credentials_dropdown->setCurrentIndex(picked);
        TabMessages messages(tab);
        QTest::mouseClick(tab->connect_button, Qt::LeftButton);
        if (logs_in) {
            QVERIFY2(wait_for_text(tab->connect_button, "Disconnect"),
                     qPrintable(messages.all().join('\n')));
            QVERIFY(tab->is_connected());
        } else {
            QVERIFY(wait_for_text(tab->connect_button, "Connect"));
            QVERIFY(!tab->is_connected());
            bool refused = false;
            for (const QString& line : messages.all())
                refused = refused || line.contains(" 530 ");
            QVERIFY2(refused, qPrintable(messages.all().join('\n')));
        }
        QVERIFY(server.commands().contains("USER anna"));
        // The two entries can be told apart.
        QVERIFY(tab->saved_credentials_dropdown->itemText(0) !=
                tab->saved_credentials_dropdown->itemText(1));
    }

    // A quick connect logs in with the password in its own record; no saved login is needed.
    // Of two quick connects for one user and host, the one picked is used.
    void a_quick_connect_logs_in_with_its_own_password_data() {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QStringList>("passwords");  // of the quick connects, in id order
        QTest::addColumn<int>("picked");
        QTest::newRow("Quick Connect Now") << "button" << QStringList{kRight} << 0;
        QTest::newRow("Quick Connect Now, second of two")
            << "button" << QStringList{kWrong, kRight} << 1;
        QTest::newRow("the tray's menu") << "tray" << QStringList{kRight} << 0;
        QTest::newRow("the tray's menu, second of two")
            << "tray" << QStringList{kWrong, kRight} << 1;
        QTest::newRow("+ beside the picker, second of two")
            << "new tab" << QStringList{kWrong, kRight} << 1;
    }
    void a_quick_connect_logs_in_with_its_own_password() {
        QFETCH(QString, from);
        QFETCH(QStringList, passwords);
        QFETCH(int, picked);
        SessionFixture f;
        TestFtpServer server;
        QVERIFY2(server.start(), qPrintable(server.error()));
        QTemporaryDir local;
        for (const QString& password : passwords)
            add_quick_connect(server.address(), "anna", password, local.path(), "/");
        QVERIFY(all_credentials().empty());
        LarkspanFTPApp app;
        LarkspanFTPTab* first = current_tab(app);
        if (from == "button") {
            first->quick_connect_dropdown->setCurrentIndex(picked);
            QTest::mouseClick(first->quick_connect_now_button, Qt::LeftButton);
        } else if (from == "tray") {
            const QList<QAction*> menu = tray_quick_connects(app);
            QCOMPARE(menu.size(), passwords.size());
            menu[picked]->trigger();
        } else {
            first->quick_connect_dropdown->setCurrentIndex(picked);
            QTest::mouseClick(first->new_tab_button_top, Qt::LeftButton);
        }
        LarkspanFTPTab* tab = current_tab(app);
        QCOMPARE(app.tabs->count(), from == "button" ? 1 : 2);
        TabMessages messages(tab);
        QVERIFY2(wait_for_text(tab->quick_connect_now_button, "Disconnect Now"),
                 qPrintable(messages.all().join('\n')));
        QVERIFY(tab->is_connected());
        QCOMPARE(tab->local_folder, local.path());
        QCOMPARE(server.commands().count("USER anna"), 1);  // one login, with the right one
        tab->quick_connect();                               // "Disconnect Now"
    }

    // A login, then a quick connect, added in manager windows are listed at once by every open
    // tab (and the quick connect by the tray), without a new tab; a login deleted there is gone
    // from them. The login added is then picked and connects.
    void records_changed_in_a_manager_reach_every_open_tab() {
        SessionFixture f;
        TestFtpServer server;
        QVERIFY2(server.start(), qPrintable(server.error()));
        add_credential("old.example.org", "bob", "pw");
        LarkspanFTPApp app;
        app.add_new_tab();
        const QList<LarkspanFTPTab*> tabs = app.session_tabs();
        QCOMPARE(tabs.size(), 2);
        tabs[0]->saved_credentials_dropdown->setCurrentIndex(0);
        const QString key = login_key("anna", server.address());

        tabs[1]->show_credentials_manager();
        f.dialogs->dialog_answers.enqueue([&](QDialog* d) {
            auto* dialog = qobject_cast<LarkspanEditCredentialDialog*>(d);
            if (!dialog)
                return -1;
            QTest::keyClicks(dialog->host_input, server.address());
            QTest::keyClicks(dialog->username_input, "anna");
            QTest::keyClicks(dialog->password_input, kRight);
            QTest::mouseClick(dialog->save_button, Qt::LeftButton);
            return dialog->result();
        });
        QTest::mouseClick(tabs[1]->credentials_manager->add_button, Qt::LeftButton);
        for (LarkspanFTPTab* tab : tabs) {
            QCOMPARE(entries(tab->saved_credentials_dropdown),
                     (QStringList{"bob@@old.example.org", key}));
        }
        // What a tab had picked stays picked.
        QCOMPARE(tabs[0]->saved_credentials_dropdown->currentIndex(), 0);

        LarkspanQuickConnectManager quick_manager(tabs[0]);
        f.dialogs->dialog_answers.enqueue([&](QDialog* d) {
            auto* editor = qobject_cast<LarkspanEditQuickConnectDialog*>(d);
            if (!editor)
                return -1;
            const auto& s = editor->quick_connect_widgets[0];
            QTest::keyClicks(s.host_input, server.address());
            QTest::keyClicks(s.username_input, "anna");
            QTest::keyClicks(s.password_input, kRight);
            QTest::keyClicks(s.local_folder_input, "/l");
            QTest::keyClicks(s.remote_folder_input, "/r");
            QTest::mouseClick(s.save_button, Qt::LeftButton);
            return editor->result();
        });
        QTest::mouseClick(quick_manager.add_button, Qt::LeftButton);
        const QString label = quick_connect_label("anna", server.address(), "/l", "/r");
        for (LarkspanFTPTab* tab : tabs)
            QCOMPARE(entries(tab->quick_connect_dropdown), QStringList{label});
        const QList<QAction*> menu = tray_quick_connects(app);
        QCOMPARE(menu.size(), 1);
        QCOMPARE(menu[0]->text(), label);

        // Folder pairs too; the pair a tab picked stays picked.
        add_folder_pair("Website", "/www", "/home/anna/site");
        tabs[1]->folder_manager_dropdown->setCurrentText("Website");
        add_folder_pair("Backups", "/backups", "/home/anna/backup");
        for (LarkspanFTPTab* tab : tabs) {
            QCOMPARE(entries(tab->folder_manager_dropdown),
                     (QStringList{"1 - None", "2 - Add Folder", "Website", "Backups"}));
        }
        QCOMPARE(tabs[1]->folder_manager_dropdown->currentText(), QStringLiteral("Website"));

        // The login added connects from the other tab.
        tabs[0]->saved_credentials_dropdown->setCurrentIndex(1);
        tabs[0]->connect_timeout = std::chrono::milliseconds(5000);
        QTest::mouseClick(tabs[0]->connect_button, Qt::LeftButton);
        QVERIFY(wait_for_text(tabs[0]->connect_button, "Disconnect"));

        // Deleted in the manager: gone from both tabs.
        auto* manager = tabs[1]->credentials_manager.get();
        manager->table->selectRow(1);
        f.dialogs->question_answers.enqueue(QMessageBox::Yes);
        QTest::mouseClick(manager->delete_button, Qt::LeftButton);
        QCOMPARE(static_cast<int>(all_credentials().size()), 1);
        for (LarkspanFTPTab* tab : tabs)
            QCOMPARE(entries(tab->saved_credentials_dropdown), QStringList{"bob@@old.example.org"});
    }
};

QTEST_MAIN(TestPickedRecords)
#include "test_picked_records.moc"
