// What one Connect does against the scripted server: what it connects with (the typed fields or
// the picked login), which failures it tries again and how often it asks to log in
// unencrypted, and that a Connect cancelled while its login is under way never connects.

#include "app/main_window.h"
#include "platform/ui/keyboard.h"
#include "session/connection_work.h"
#include "session/ftp_tab.h"
#include "storage/display_forms.h"
#include "storage/settings_db.h"

#include "fixtures/test_ftp_server.h"
#include "session_fixture.h"

#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QtTest>

using namespace larkspan::storage;
using larkspan_test::SessionFixture;
using larkspan_test::TabMessages;
using larkspan_test::TestFtpServer;
using larkspan_test::TestFtpServerOptions;
using larkspan_test::wait_for_text;

namespace {

const QString CE = QStringLiteral("Connection Error|");
const QString NO = QStringLiteral("Notification|");
const QString kPlainQuestion = QStringLiteral("Send the password unencrypted?");

using Window = larkspan_test::FastWindow;

void type_login(LarkspanFTPTab* tab, const QString& host, const QString& user,
                const QString& password) {
    QTest::keyClicks(tab->host_input, host);
    QTest::keyClicks(tab->username_input, user);
    QTest::keyClicks(tab->password_input, password);
}

}  // namespace

class TestConnectAttempt : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init() { QVERIFY(QFile::exists("/usr/bin/python3")); }

    // Connect with host, user name and password typed and no login picked connects with them;
    // once logged in it offers to save the login, unless it is saved already. A typed host
    // wins over a picked login. The password reaches no line.
    void typed_fields_connect_data() {
        QTest::addColumn<QString>("saved");     // "": none; "same": the typed login; "bob": another
        QTest::addColumn<QString>("password");  // typed
        QTest::addColumn<int>("answer");        // to "Save this login?"; -2: not asked
        QTest::addColumn<bool>("connects");
        QTest::addColumn<int>("rows_after");
        QTest::newRow("nothing saved, Save") << ""
                                             << "secret" << 0 << true << 1;
        QTest::newRow("nothing saved, Not Now") << ""
                                                << "secret" << 1 << true << 0;
        QTest::newRow("saved already: not asked") << "same"
                                                  << "secret" << -2 << true << 1;
        QTest::newRow("another login picked: the typed one is used") << "bob"
                                                                     << "secret" << 1 << true << 1;
        QTest::newRow("wrong password: not offered") << ""
                                                     << "wrong" << -2 << false << 0;
    }
    void typed_fields_connect() {
        QFETCH(QString, saved);
        QFETCH(QString, password);
        QFETCH(int, answer);
        QFETCH(bool, connects);
        QFETCH(int, rows_after);
        SessionFixture f;
        TestFtpServerOptions options;
        options.users = {{"anna", "secret"}, {"bob", "bobs-word"}};
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        const QString address = server.address();
        if (saved == "same")
            add_credential(address, "anna", "secret");
        if (saved == "bob")
            add_credential(address, "bob", "bobs-word");
        Window w;
        w.tab->load_credentials();
        QCOMPARE(w.tab->saved_credentials_dropdown->currentText().isEmpty(), saved.isEmpty());
        if (answer >= 0)
            f.dialogs->choice_answers.enqueue(answer);
        TabMessages messages(w.tab);
        type_login(w.tab, address, "anna", password);
        QTest::mouseClick(w.tab->connect_button, Qt::LeftButton);
        QVERIFY(wait_for_text(w.tab->connect_button, connects ? "Disconnect" : "Connect"));
        QCOMPARE(w.tab->is_connected(), connects);
        QVERIFY(!server.commands().contains("USER bob"));
        QCOMPARE(server.commands().count("USER anna"), 1);
        QTest::qWait(100);  // the question comes after the tab shows the connection

        const auto asked = f.dialogs->of_kind("choose");
        QCOMPARE(asked.size(), answer >= 0 ? 1 : 0);
        if (answer >= 0) {
            QCOMPARE(asked[0].title, QStringLiteral("Save this login?"));
            QCOMPARE(asked[0].initial, QStringLiteral("Save|Not Now"));
            QVERIFY2(asked[0].text.contains(login_key("anna", address)), qPrintable(asked[0].text));
        }
        const auto rows = all_credentials();
        QCOMPARE(static_cast<int>(rows.size()), rows_after);
        if (answer == 0) {
            QCOMPARE(rows[0].host, address);
            QCOMPARE(rows[0].username, QStringLiteral("anna"));
            QCOMPARE(w.tab->get_password(address, "anna"), std::optional<QString>("secret"));
            QCOMPARE(w.tab->saved_credentials_dropdown->currentText(), login_key("anna", address));
            QVERIFY(messages.all().contains(NO + "Saved login: " + login_key("anna", address)));
        }
        const QString all = messages.all().join('\n');
        QVERIFY2(!all.contains(password), qPrintable(all));
        QVERIFY2(!all.contains("No credential selected"), qPrintable(all));
    }

    // The last thing the user did decides: a typed login saved after its Connect empties the
    // fields and is the picked row; a login picked in the picker afterwards (here bob) is the
    // one the next Connect uses, not the fields typed before.
    void a_login_picked_after_typing_is_used_data() {
        QTest::addColumn<bool>("connect_typed_first");  // typed, Connect, "Save", Disconnect
        QTest::newRow("typed login connected and saved, then bob picked") << true;
        QTest::newRow("fields typed, then bob picked") << false;
    }
    void a_login_picked_after_typing_is_used() {
        QFETCH(bool, connect_typed_first);
        SessionFixture f;
        TestFtpServerOptions options;
        options.users = {{"anna", "secret"}, {"bob", "bobs-word"}};
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        const QString address = server.address();
        if (!connect_typed_first)
            add_credential(address, "anna", "secret");
        add_credential(address, "bob", "bobs-word");
        Window w;
        w.tab->load_credentials();
        QComboBox* picker = w.tab->saved_credentials_dropdown;
        type_login(w.tab, address, "anna", "secret");
        if (connect_typed_first) {
            f.dialogs->choice_answers.enqueue(0);  // Save
            QTest::mouseClick(w.tab->connect_button, Qt::LeftButton);
            QVERIFY(wait_for_text(w.tab->connect_button, "Disconnect"));
            QTRY_COMPARE(picker->currentText(), login_key("anna", address));
            QVERIFY(w.tab->host_input->text().isEmpty());
            QVERIFY(w.tab->username_input->text().isEmpty());
            QVERIFY(w.tab->password_input->text().isEmpty());
            QTest::mouseClick(w.tab->connect_button, Qt::LeftButton);  // Disconnect
            QVERIFY(wait_for_text(w.tab->connect_button, "Connect"));
        } else {
            picker->setCurrentIndex(0);  // anna's row, as the fields
        }
        // bob is the next row up (saved first) or down: the arrow key picks it, as the user
        // would.
        QTest::keyClick(picker, connect_typed_first ? Qt::Key_Up : Qt::Key_Down);
        QCOMPARE(picker->currentText(), login_key("bob", address));
        QTest::mouseClick(w.tab->connect_button, Qt::LeftButton);
        QVERIFY(wait_for_text(w.tab->connect_button, "Disconnect"));
        QCOMPARE(server.commands().count("USER anna"), connect_typed_first ? 1 : 0);
        QCOMPARE(server.commands().count("USER bob"), 1);
        QVERIFY(server.commands().lastIndexOf("USER bob") >
                server.commands().lastIndexOf("USER anna"));
    }

    // A refused password ends the Connect after one attempt, with one question about the login
    // in the clear; a time-out is tried again, three times, and the answer to that question
    // holds for all of them.
    void failures_and_the_clear_text_question_data() {
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("late_password");  // the server answers PASS after the time-out
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QString>("last");  // %1: the server's address
        QTest::newRow("wrong password")
            << "wrong" << false << 1 << CE + "Login refused by %1: 530 Authentication failed.";
        QTest::newRow("password answered too late")
            << "secret" << true << 3
            << CE + "FTP connection error: Failed to connect to FTP server at %1 after multiple "
                    "retries (last error: Timed out";
    }
    void failures_and_the_clear_text_question() {
        QFETCH(QString, password);
        QFETCH(bool, late_password);
        QFETCH(int, attempts);
        QFETCH(QString, last);
        SessionFixture f;
        TestFtpServerOptions options;
        if (late_password)
            options.faults.delay = {{"PASS", 5.0}};
        TestFtpServer server(options);  // no TLS: AUTH TLS is refused
        QVERIFY2(server.start(), qPrintable(server.error()));
        add_credential(server.address(), "anna", password);
        f.dialogs->standing_choices.clear();
        f.dialogs->choice_answers.enqueue(1);  // "Once"
        Window w;
        w.tab->connect_timeout = std::chrono::milliseconds(400);
        w.tab->load_credentials();
        TabMessages messages(w.tab);
        w.tab->connect_ftp();
        QVERIFY(wait_for_text(w.tab->connect_button, "Connect"));

        const auto asked = f.dialogs->of_kind("choose");
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].title, kPlainQuestion);
        QCOMPARE(server.commands().count("USER anna"), attempts);
        QCOMPARE(server.commands().count("PASS ******"), attempts);
        const QStringList got = messages.all();
        QCOMPARE(got.filter(", retries left: ").size(), attempts > 1 ? attempts : 0);
        QVERIFY2(got.last().startsWith(last.arg(server.address())), qPrintable(got.join('\n')));
        QVERIFY(!w.tab->is_connected());
    }

    // A Connect cancelled while the server has not answered yet never connects, whatever the
    // server answers afterwards: the tab stays disconnected, and the connection is closed
    // (QUIT) without a command of the tab's (no tree load) or no login sent at all.
    void cancelled_while_logging_in_data() {
        QTest::addColumn<bool>("quick");
        QTest::addColumn<QString>("late");  // what the server answers late
        QTest::newRow("Connect, password") << false << "PASS";
        QTest::newRow("Quick Connect Now, password") << true << "PASS";
        QTest::newRow("Connect, greeting") << false << "GREETING";
    }
    void cancelled_while_logging_in() {
        QFETCH(bool, quick);
        QFETCH(QString, late);
        SessionFixture f;
        TestFtpServerOptions options;
        options.faults.delay = {{late, 0.8}};
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        add_credential(server.address(), "anna", "secret");
        add_quick_connect(server.address(), "anna", "secret", "/nowhere/local", "/");
        Window w;
        w.tab->load_credentials();
        w.tab->load_quick_connects();
        TabMessages messages(w.tab);
        QPushButton* button = quick ? w.tab->quick_connect_now_button : w.tab->connect_button;
        const QString idle = quick ? "Quick Connect Now" : "Connect";
        QTest::mouseClick(button, Qt::LeftButton);
        if (late == "PASS") {
            QTRY_VERIFY_WITH_TIMEOUT(server.commands().contains("PASS ******"), 5000);
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(w.tab->is_connecting(), 1000);
            QTest::qWait(200);  // connected, waiting for the greeting
        }
        QTest::mouseClick(button, Qt::LeftButton);  // cancels
        QCOMPARE(larkspan::ui::plain_text(button), idle);
        QVERIFY(!w.tab->is_connecting());

        if (late == "PASS") {
            // The server logs the client in after the cancel; the client says QUIT.
            QTRY_VERIFY_WITH_TIMEOUT(server.commands().contains("QUIT") || w.tab->is_connected(),
                                     10000);
            QVERIFY(!w.tab->is_connected());
            const QStringList commands = server.commands();
            const QStringList after = commands.mid(commands.indexOf("PASS ******") + 1)
                                          .filter(QRegularExpression("^(?!FEAT$|OPTS UTF8 ON$)"));
            QCOMPARE(after, QStringList{"QUIT"});
        } else {
            QTest::qWait(1200);  // the greeting has come
        }
        QTRY_COMPARE_WITH_TIMEOUT(larkspan::session::ConnectionWork::running(), 0, 10000);
        QTest::qWait(100);
        if (late == "GREETING")
            QVERIFY2(!server.commands().contains("USER anna"),
                     qPrintable(server.commands().join(',')));
        QVERIFY(!w.tab->is_connected());
        QVERIFY(!w.tab->ftp);
        QCOMPARE(larkspan::ui::plain_text(w.tab->connect_button), QStringLiteral("Connect"));
        QCOMPARE(larkspan::ui::plain_text(w.tab->quick_connect_now_button),
                 QStringLiteral("Quick Connect Now"));
        QVERIFY(w.app.ftp_connections.empty());
        for (const QString& line : messages.all())
            QVERIFY2(!line.contains("Connected and logged in"), qPrintable(line));
    }
};

QTEST_MAIN(TestConnectAttempt)
#include "test_connect_attempt.moc"
