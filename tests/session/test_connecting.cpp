/*
 * Drives the connect, quick connect, cancel and disconnect paths of a session tab and checks
 * button captions, session messages, connection state and, where a local test server runs, the
 * commands it received. A typical test builds the fixture, starts the server, saves a login, and
 * only then opens the window and picks that login, so the tab finds the record in the database. A
 * message recorder is attached before the action under test, because the tests compare the lines
 * from the first one on. Clicks return before the network work ends, so outcomes are polled while
 * the event loop runs, whereas captions that must change at once are compared right after the
 * click.
 */
#include "app/main_window.h"
#include "platform/ftp/ftp_client.h"
#include "platform/ui/keyboard.h"
#include "session/connection_work.h"
#include "session/ftp_tab.h"
#include "storage/display_forms.h"
#include "storage/settings_db.h"

#include "fixtures/test_ftp_server.h"
#include "session_fixture.h"

#include <QComboBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QtTest>

using namespace larkspan::storage;
using larkspan_test::FtpFaults;
using larkspan_test::SessionFixture;
using larkspan_test::TabMessages;
using larkspan_test::TestFtpServer;
using larkspan_test::TestFtpServerOptions;
using larkspan_test::wait_for_text;

namespace {

// Recorded messages are compared as one string made of a title, a bar and the text, so these two
// prefixes tell an error line from an ordinary notice with the same wording.
const QString CE = QStringLiteral("Connection Error|");
const QString NO = QStringLiteral("Notification|");

using Window = larkspan_test::FastWindow;

// The refill comes first because the key has to be an entry of the picker before it can be chosen.
// The key must match the entry text exactly: a combo box that is not editable keeps its old
// selection when no entry has the given text.
void choose_login(LarkspanFTPTab* tab, const QString& key) {
    tab->load_credentials();
    tab->saved_credentials_dropdown->setCurrentText(key);
}

// Measures how late a 10 ms timer of the UI thread runs while the event loop waits for
// something: the window answers input within that time.
class UiLatency {
  public:
    // The timer is precise because Qt's default coarse timers may drift by some percent of their
    // interval, which would blur the reading. The clock starts before the timer, so the first tick
    // is measured from about zero.
    UiLatency() {
        timer_.setInterval(10);
        timer_.setTimerType(Qt::PreciseTimer);
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            // The lateness is the gap since the previous tick minus the 10 ms interval. With ticks
            // at 10, 20 and 150 ms the last one gives 150 - 20 - 10 = 120, which becomes the worst
            // value. Early ticks give negative numbers and change nothing, since the worst value
            // starts at 0.
            const qint64 now = clock_.elapsed();
            worst_ = std::max(worst_, now - last_ - 10);
            last_ = now;
        });
        clock_.start();
        timer_.start();
    }
    // A blockage is counted only when the next tick gets through, so the event loop must run again
    // after the stretch being measured and before this is read.
    qint64 worst_ms() const { return worst_; }

  private:
    QTimer timer_;
    QElapsedTimer clock_;
    qint64 last_ = 0;
    qint64 worst_ = 0;
};

}  // namespace

// Within a test the fixture is declared first, then the server if there is one, then the window.
// Destruction runs in reverse, so the window goes while its server and its isolated settings still
// exist.
class TestConnecting : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Qt Test runs this before each test function and each of its data rows. When the check fails,
    // that row is reported as failed here and its body is not run.
    void init() { QVERIFY(QFile::exists("/usr/bin/python3")); }

    // Connect with a saved login against servers that fail in different ways. A network
    // failure is tried three times: "retries left" counts the attempts after the one that
    // failed (2, 1, 0), and the final line says what failed last. A refused password is not
    // tried again: one attempt, then "Login refused by <server>: <reply>".
    void failing_connect_data() {
        QTest::addColumn<bool>("server_up");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("attempts");
        QTest::addColumn<QString>("last");  // the final line; %1: the server's address
        // The expected text stops after "port " because the port is picked at run time. The final
        // line is therefore compared by its beginning, not as a whole.
        QTest::newRow("connection refused")
            << false << "secret" << 3
            << CE + "FTP connection error: Failed to connect to FTP server at %1 after multiple "
                    "retries (last error: Could not connect to 127.0.0.1 port ";
        QTest::newRow("wrong password")
            << true << "wrong" << 1 << CE + "Login refused by %1: 530 Authentication failed.";
    }
    void failing_connect() {
        QFETCH(bool, server_up);
        QFETCH(QString, password);
        QFETCH(int, attempts);
        QFETCH(QString, last);
        SessionFixture f;
        TestFtpServer server;
        QString address;
        if (server_up) {
            QVERIFY2(server.start(), qPrintable(server.error()));
            address = server.address();
        } else {
            // The refusal in this row depends on nothing listening on the chosen port, so no
            // server object is started for it.
            address = QStringLiteral("127.0.0.1:%1").arg(larkspan_test::free_loopback_port());
        }
        add_credential(address, "anna", password);
        Window w;
        choose_login(w.tab, login_key("anna", address));
        TabMessages messages(w.tab);
        QTest::mouseClick(w.tab->connect_button, Qt::LeftButton);
        // No event loop runs between the click and this comparison, so the caption must be set
        // inside the click handler itself, before any answer from the network.
        QCOMPARE(larkspan::ui::plain_text(w.tab->connect_button), QStringLiteral("Connecting..."));
        QVERIFY(wait_for_text(w.tab->connect_button, "Connect"));

        QStringList got = messages.all();
        if (server_up) {
            // The server does not offer encryption: said once, not on each attempt.
            const QString warning = NO + "Warning: " + address +
                                    " does not offer encryption (AUTH TLS); the password and "
                                    "files travel unencrypted";
            QCOMPARE(got.count(warning), 1);
            // Position 2 puts the warning right after the two opening lines and ahead of the login
            // result. It is then taken out, so that the positions and counts below fit both rows.
            QCOMPARE(got.indexOf(warning), 2);
            got.removeAll(warning);
        }
        // A list without the warning holds two opening lines, one line for each failed attempt
        // that counts as a retry, and the final line. Three attempts give 3 + 3 = 6 lines. A
        // single refused attempt writes no retry line, which leaves 3.
        const int retried = attempts > 1 ? attempts : 0;
        QCOMPARE(got.size(), 3 + retried);
        QCOMPARE(got[0], NO + "Initiating connection process for session: Session 1");
        QCOMPARE(got[1], NO + "Connecting to FTP server at " + address + " with username anna");
        for (int i = 0; i < retried; ++i) {
            QVERIFY2(got[2 + i].startsWith(NO + "Error connecting to FTP: "),
                     qPrintable(got[2 + i]));
            // For three attempts the counter runs 3 - 1 - 0 = 2, then 1, then 0, so even the last
            // failed attempt gets its own line before the final error.
            QVERIFY2(got[2 + i].endsWith(QString(", retries left: %1").arg(attempts - 1 - i)),
                     qPrintable(got[2 + i]));
        }
        QVERIFY2(got.last().startsWith(last.arg(address)), qPrintable(got.join('\n')));
        QCOMPARE(larkspan::ui::plain_text(w.tab->quick_connect_now_button),
                 QStringLiteral("Quick Connect Now"));
        // The window's table of connections must stay empty after a failure, since an entry there
        // would present the session as one that had been connected.
        QVERIFY(w.app.ftp_connections.empty());
        if (server_up) {
            // A connection whose login failed is dropped without QUIT.
            QVERIFY(!server.commands().contains("QUIT"));
            // Counting the login commands on the server side proves the number of attempts
            // independently of the messages. The server's record shows the password masked, so the
            // comparison uses asterisks instead of the value sent.
            QCOMPARE(server.commands().count("USER anna"), attempts);
            QCOMPARE(server.commands().count("PASS ******"), attempts);
        }
    }

    // Server addresses that cannot be read or reached get the three attempts and the final
    // line like any other; texts such as "%1" in them come out as written.
    void unusable_hosts_are_retried_data() {
        QTest::addColumn<QString>("host");
        QTest::newRow("empty") << "";
        QTest::newRow("at sign") << "@";
        QTest::newRow("slash") << "/";
        // 99999 is above 65535, the highest TCP port, so this address cannot be used even though
        // its host part is valid.
        QTest::newRow("bad port") << "127.0.0.1:99999";
        QTest::newRow("percent sign") << "no%1such.invalid";
        QTest::newRow("IPv6 scope") << "[fe80::1%1]:1";
    }
    void unusable_hosts_are_retried() {
        QFETCH(QString, host);
        SessionFixture f;
        Window w;
        TabMessages messages(w.tab);
        QString failure;
        try {
            // Calling the retry loop directly lets the test catch the error it throws, which a
            // button click would turn into a message. The call blocks this thread through three
            // attempts, so the pause is set to 0.01 to keep the row short.
            w.tab->connect_with_retry(host, "anna", "secret", 3, 0.01);
        } catch (const larkspan::ftp::NetworkError& e) {
            failure = QString::fromUtf8(e.what());
        }
        // The expected text is joined with + and not filled in with arg(), because a host such as
        // "no%1such.invalid" holds a place marker itself and arg() would replace it. If nothing
        // was thrown, the failure text is still empty and this check fails.
        QVERIFY2(failure.startsWith("Failed to connect to FTP server at " + host +
                                    " after multiple retries (last error: "),
                 qPrintable(failure));
        // The count is polled because lines may reach the recorder only once the event loop runs,
        // and the blocking call above gave it no chance to.
        QTRY_COMPARE(messages.all().size(), 3);
        for (int i = 0; i < 3; ++i) {
            const QString line = messages.all()[i];
            QVERIFY2(line.startsWith(NO + "Error connecting to FTP: "), qPrintable(line));
            QVERIFY2(line.endsWith(QString(", retries left: ") + QString::number(2 - i)),
                     qPrintable(line));
            // The final error says what failed last.
            if (i == 2) {
                // Cuts the reason out of the last retry line: the known beginning is dropped by
                // its length, and the rest is kept up to ", retries left: ". The final error must
                // repeat exactly this reason inside its brackets.
                const QString last = line.mid(QString(NO + "Error connecting to FTP: ").size())
                                         .section(", retries left: ", 0, 0);
                QVERIFY2(failure.endsWith("(last error: " + last + ")"), qPrintable(failure));
            }
            // Among the hosts with a percent sign, the bracketed IPv6 address is left out: its
            // line is not required to show the host as written, whereas the plain name must appear
            // unchanged.
            if (host.contains('%') && !host.startsWith('['))
                QVERIFY2(line.contains(host), qPrintable(line));
        }
    }

    void connect_refuses_bad_picks_data() {
        QTest::addColumn<QString>("picked");  // login picker text; empty: nothing saved
        QTest::addColumn<QString>("message");
        QTest::newRow("nothing picked") << ""
                                        << "Error: No credential selected.";
        // The separator between user and host is "@@", so this key falls into three parts instead
        // of two and cannot be read as one login.
        QTest::newRow("key with @@ twice") << "a@@b@@srv"
                                           << "Error: Invalid credential format.";
        QTest::newRow("no saved password")
            << "ghost@@srv"
            << "Error: No password found for host srv and username ghost.";
    }
    void connect_refuses_bad_picks() {
        QFETCH(QString, picked);
        QFETCH(QString, message);
        SessionFixture f;
        Window w;
        // The entry is put straight into the picker without a saved record behind it. Qt makes the
        // first item added to an empty combo box the current one, so no selection call is needed.
        if (!picked.isEmpty())
            w.tab->saved_credentials_dropdown->addItem(picked);
        TabMessages messages(w.tab);
        w.tab->connect_ftp();
        QVERIFY(wait_for_text(w.tab->connect_button, "Connect"));
        QVERIFY(messages.wait_for(CE + message));
        // These refusals come before a connection is created, so the tab must not hold even a
        // closed one. A refused login differs here, as the quick connect failures show.
        QVERIFY(!w.tab->ftp);
    }

    void connect_and_disconnect_with_a_saved_login() {
        SessionFixture f;
        TestFtpServer server;
        QVERIFY2(server.start(), qPrintable(server.error()));
        add_credential(server.address(), "anna", "secret");
        Window w;
        choose_login(w.tab, login_key("anna", server.address()));
        TabMessages messages(w.tab);
        w.app.rename_tab(0);  // no answer queued: stays "Session 1"
        QTest::mouseClick(w.tab->connect_button, Qt::LeftButton);
        QVERIFY(wait_for_text(w.tab->connect_button, "Disconnect"));
        QCOMPARE(larkspan::ui::plain_text(w.tab->quick_connect_now_button),
                 QStringLiteral("Disconnect Now"));
        QVERIFY(
            messages.wait_for(NO + "Connected and logged in to FTP server: " + server.address()));
        QVERIFY(messages.wait_for(NO + "Stored FTP connection for session: Session 1"));
        QVERIFY(w.tab->is_connected());
        // The table is keyed by session name and holds the same connection object as the tab, so
        // the window and the tab cannot disagree about its state.
        QCOMPARE(w.app.ftp_connections.at("Session 1"), w.tab->ftp);
        QVERIFY(w.app.is_session_connected("Session 1"));
        QCOMPARE(w.app.tabs->tabText(0), QStringLiteral("Session 1"));
        QVERIFY(!w.tab->quickconnect_in_use);
        const QStringList commands = server.commands();
        // Encryption is asked for before the user name is sent. The order matters because a login
        // sent first would already have crossed the network in clear.
        QCOMPARE(commands.mid(0, 3), (QStringList{"AUTH TLS", "USER anna", "PASS ******"}));

        // The folder tree starts loading in its own thread after the login. Waiting until its
        // pointer is null keeps a listing in progress from getting mixed up with the disconnect
        // being tested.
        QTRY_VERIFY_WITH_TIMEOUT(w.tab->folder_loading_thread.isNull(), 10000);  // tree load done
        QTest::mouseClick(w.tab->connect_button, Qt::LeftButton);
        // The same button now disconnects. Its caption is compared without waiting, because the
        // tab resets itself at once and leaves the closing to the background.
        QCOMPARE(larkspan::ui::plain_text(w.tab->connect_button), QStringLiteral("Connect"));
        QCOMPARE(larkspan::ui::plain_text(w.tab->quick_connect_now_button),
                 QStringLiteral("Quick Connect Now"));
        QVERIFY(messages.wait_for(NO + "Disconnecting session: Session 1"));
        QVERIFY(!w.tab->is_connected());  // at once: the close runs in the background
        QTRY_VERIFY(server.commands().contains("QUIT"));
        // The server sees QUIT before the background close has read its answer and closed the
        // connection, which the window's view of the session follows: wait for that.
        QTRY_VERIFY(!w.app.is_session_connected("Session 1"));  // the entry stays, closed
        QVERIFY(w.tab->ftp);                                    // the closed connection stays
    }

    void empty_user_name_logs_in_as_anonymous() {
        SessionFixture f;
        TestFtpServerOptions options;
        // The server knows just the account "anonymous" with an empty password, so reaching
        // "Disconnect" shows that the empty user name was replaced before it was sent.
        options.users = {{"anonymous", ""}};
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        add_credential(server.address(), "", "");
        Window w;
        choose_login(w.tab, login_key("", server.address()));
        w.tab->connect_ftp();
        QVERIFY(wait_for_text(w.tab->connect_button, "Disconnect"));
        QCOMPARE(server.commands().mid(0, 2), (QStringList{"AUTH TLS", "USER anonymous"}));
    }

    void tray_style_disconnect_then_buttons() {
        SessionFixture f;
        TestFtpServer server;
        QVERIFY2(server.start(), qPrintable(server.error()));
        add_credential(server.address(), "anna", "secret");
        Window w;
        choose_login(w.tab, login_key("anna", server.address()));
        TabMessages messages(w.tab);
        w.tab->connect_ftp();
        QVERIFY(wait_for_text(w.tab->connect_button, "Disconnect"));
        QTRY_VERIFY_WITH_TIMEOUT(w.tab->folder_loading_thread.isNull(), 10000);
        {
            // What the tray's disconnect does: QUIT and close, buttons untouched.
            std::lock_guard<std::mutex> lock(w.tab->ftp->mutex());
            w.tab->ftp->quit();
        }
        // "Disconnect" on a connection found closed is no error: the tab is disconnected.
        const int before = messages.all().size();
        w.tab->connect_ftp();
        QCOMPARE(larkspan::ui::plain_text(w.tab->connect_button), QStringLiteral("Connect"));
        QCOMPARE(larkspan::ui::plain_text(w.tab->quick_connect_now_button),
                 QStringLiteral("Quick Connect Now"));
        // The short wait gives queued lines time to arrive. The comparison below covers the whole
        // remainder, so an additional error line would make it fail.
        QTest::qWait(50);
        QCOMPARE(messages.all().mid(before),
                 QStringList{NO + "Disconnecting session: Session 1 (it was already "
                                  "disconnected)"});
        QVERIFY(!w.tab->is_connected());
        w.tab->connect_ftp();  // connects again
        QVERIFY(wait_for_text(w.tab->connect_button, "Disconnect"));
        QTRY_VERIFY_WITH_TIMEOUT(w.tab->folder_loading_thread.isNull(), 10000);
        {
            std::lock_guard<std::mutex> lock(w.tab->ftp->mutex());
            w.tab->ftp->quit();
        }
        w.tab->quick_connect();  // "Disconnect Now" resets too
        QCOMPARE(larkspan::ui::plain_text(w.tab->connect_button), QStringLiteral("Connect"));
        QCOMPARE(larkspan::ui::plain_text(w.tab->quick_connect_now_button),
                 QStringLiteral("Quick Connect Now"));
        // The two buttons leave different states. After "Disconnect" the closed connection stays
        // in the tab, while "Disconnect Now" drops it and marks the tab as used by a quick
        // connect.
        QVERIFY(!w.tab->ftp);
        QVERIFY(w.tab->quickconnect_in_use);
        for (const QString& line : messages.all())
            QVERIFY2(!line.startsWith(CE), qPrintable(line));
    }

    // A quick connect logs in with the password kept in its own record, not with that of a
    // saved login for the same user and host.
    void quick_connect_logs_in_with_its_own_password() {
        SessionFixture f;
        TestFtpServer server;
        QVERIFY2(server.start(), qPrintable(server.error()));
        // The saved login has the same user and host but a password the server does not accept.
        // Were it looked up in place of the quick connect's own, the login would be refused and
        // the wait below would fail.
        add_credential(server.address(), "anna", "another password");
        add_quick_connect(server.address(), "anna", "secret", "/local/site", "/");
        Window w;
        w.tab->load_quick_connects();
        TabMessages messages(w.tab);
        QTest::mouseClick(w.tab->quick_connect_now_button, Qt::LeftButton);
        QCOMPARE(larkspan::ui::plain_text(w.tab->quick_connect_now_button),
                 QStringLiteral("Connecting..."));
        QVERIFY(wait_for_text(w.tab->quick_connect_now_button, "Disconnect Now"));
        QCOMPARE(larkspan::ui::plain_text(w.tab->connect_button), QStringLiteral("Disconnect"));
        const QString label = connection_label("anna", server.address());
        // Only the visible tab title takes the connection label. The session name stays "Session
        // 1", and the table of connections is still looked up by that name.
        QCOMPARE(w.app.tabs->tabText(0), label);
        QCOMPARE(w.tab->session_name, QStringLiteral("Session 1"));
        QCOMPARE(w.tab->username, QStringLiteral("anna"));
        QCOMPARE(w.tab->host, server.address());
        QCOMPARE(w.tab->local_folder, QStringLiteral("/local/site"));
        QCOMPARE(w.tab->remote_folder, QStringLiteral("/"));
        QVERIFY(w.tab->quickconnect_in_use);
        QVERIFY(
            messages.wait_for(NO + "Connected and logged in to FTP server: " + server.address()));
        QCOMPARE(w.app.ftp_connections.at("Session 1"), w.tab->ftp);
    }

    void quick_connect_failures_data() {
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("message");  // %1: server address
        QTest::addColumn<bool>("left_connection");
        QTest::newRow("nothing picked")
            << "none" << CE + "Quick Connect error: No Quick Connect option selected" << false;
        QTest::newRow("quick connect deleted after it was listed")
            << "deleted"
            << CE + "Quick Connect error: The quick connect anna@%1 | /l | /r is no longer saved"
            << false;
        QTest::newRow("refused login")
            << "wrong_password" << CE + "Login refused by %1: 530 " << true;
        // A name in Cyrillic letters has no Latin-1 form, so the login fails after the connection
        // was opened. That is why this row, like the refused login, expects a connection object to
        // remain.
        QTest::newRow("name outside Latin-1") << "bad_name" << CE + "Quick Connect error: " << true;
    }
    void quick_connect_failures() {
        QFETCH(QString, setup);
        QFETCH(QString, message);
        QFETCH(bool, left_connection);
        SessionFixture f;
        TestFtpServer server;
        QVERIFY2(server.start(), qPrintable(server.error()));
        QString user = "anna";
        if (setup == "bad_name")
            user = QString::fromUtf8("анна");
        if (setup != "none") {
            add_quick_connect(server.address(), user,
                              setup == "wrong_password" ? "wrong" : "secret", "/l", "/r");
        }
        Window w;
        w.tab->load_quick_connects();
        // The picker was filled before this deletion, so it still offers the entry and the connect
        // attempt has to notice that the record is gone.
        if (setup == "deleted") {
            // Gone from the database behind the picker's back (another program).
            Db(master_db_file()).execute("DELETE FROM quick_connects");
        }
        TabMessages messages(w.tab);
        w.tab->quick_connect();
        QVERIFY(wait_for_text(w.tab->quick_connect_now_button, "Quick Connect Now"));
        QTest::qWait(50);
        const QString expected = message.arg(server.address());
        // A match on the beginning of some line is enough, because the server's reply or the error
        // detail may follow the expected text. On failure the whole list of messages is printed.
        bool found = false;
        for (const QString& m : messages.all())
            found = found || m.startsWith(expected);
        QVERIFY2(found, qPrintable(messages.all().join("\n")));
        QCOMPARE(larkspan::ui::plain_text(w.tab->connect_button), QStringLiteral("Connect"));
        // A refused login leaves the opened connection in the tab's `ftp`, but a tab that is
        // not logged in is not connected: the upload window must not offer it, nor send there.
        QCOMPARE(bool(w.tab->ftp), left_connection);
        QVERIFY(!w.tab->is_connected());
        QVERIFY(w.app.ftp_connections.empty());
    }

    // The window keeps answering while a connect or a disconnect waits on a server: a 10 ms
    // timer of the UI thread is never late by more than 100 ms.
    void the_window_never_waits_for_the_server_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("server accepts and never answers") << "silent";
        QTest::newRow("wrong password") << "wrong_password";
        QTest::newRow("Disconnect on a server that stopped answering") << "disconnect";
        QTest::newRow("Disconnect Now on a server that stopped answering") << "disconnect_now";
    }
    void the_window_never_waits_for_the_server() {
        QFETCH(QString, kind);
        SessionFixture f;
        TestFtpServerOptions options;
        // Holding back the greeting makes the server accept the TCP connection and then say
        // nothing, so each attempt can end only by its time-out.
        if (kind == "silent")
            options.faults.stall = QStringList{"GREETING"};
        // Stalling just these two commands lets the login and the folder listing work normally,
        // and the server falls silent only when the tab tries to close.
        if (kind.startsWith("disconnect"))
            options.faults.stall = QStringList{"QUIT", "NOOP"};
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        add_credential(server.address(), "anna", kind == "wrong_password" ? "wrong" : "secret");
        Window w;
        // Shorter limits keep the slow rows brief. Three silent attempts of 800 ms still take
        // about 2.4 seconds plus pauses, far more than the 100 ms allowed, so a blocked window
        // would be noticed.
        w.tab->connect_backoff_seconds = 0.2;
        w.tab->connect_timeout = std::chrono::milliseconds(800);
        choose_login(w.tab, login_key("anna", server.address()));
        TabMessages messages(w.tab);
        if (kind.startsWith("disconnect")) {
            w.tab->connect_ftp();
            QVERIFY(wait_for_text(w.tab->connect_button, "Disconnect"));
            QTRY_VERIFY_WITH_TIMEOUT(w.tab->folder_loading_thread.isNull(), 10000);
        }
        // Measuring starts once any needed connection is up and its tree is loaded, so the cost of
        // that preparation is not counted against the action under test.
        UiLatency latency;
        QElapsedTimer click;
        click.start();
        if (kind == "disconnect_now")
            QTest::mouseClick(w.tab->quick_connect_now_button, Qt::LeftButton);
        else
            QTest::mouseClick(w.tab->connect_button, Qt::LeftButton);
        QVERIFY(click.elapsed() < 100);  // the click returns at once
        if (kind.startsWith("disconnect")) {
            QCOMPARE(larkspan::ui::plain_text(w.tab->connect_button), QStringLiteral("Connect"));
            QCOMPARE(larkspan::ui::plain_text(w.tab->quick_connect_now_button),
                     QStringLiteral("Quick Connect Now"));
            // QUIT waits for its time-out in the background.
            QTRY_VERIFY_WITH_TIMEOUT(server.commands().contains("QUIT"), 5000);
            // Waits until no background connection work is left, which keeps the latency timer
            // ticking through the whole close and lets the work finish before the server is
            // destroyed.
            QTRY_COMPARE_WITH_TIMEOUT(larkspan::session::ConnectionWork::running(), 0, 10000);
        } else {
            QVERIFY(wait_for_text(w.tab->connect_button, "Connect"));
            const bool refused = kind == "wrong_password";
            QVERIFY2(
                messages.all().last().startsWith(
                    refused ? CE + "Login refused by "
                            : CE + "FTP connection error: Failed to connect to FTP server at "),
                qPrintable(messages.all().join('\n')));
            // The silent server produces one retry line for each of its three attempts. A refused
            // password ends after the first attempt and therefore writes none.
            QCOMPARE(messages.all().filter(", retries left: ").size(), refused ? 0 : 3);
        }
        QVERIFY2(latency.worst_ms() <= 100, qPrintable(QString::number(latency.worst_ms())));
    }

    // While connecting the button counts the attempts; a second click cancels at once and the
    // attempt under way says nothing more.
    void a_second_click_cancels_the_connect_data() {
        QTest::addColumn<bool>("quick");
        QTest::newRow("Connect") << false;
        QTest::newRow("Quick Connect Now") << true;
    }
    void a_second_click_cancels_the_connect() {
        QFETCH(bool, quick);
        SessionFixture f;
        TestFtpServerOptions options;
        // Without a greeting the first attempt stays open until its time-out, which gives the
        // second click something to cancel.
        options.faults.stall = QStringList{"GREETING"};
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        // Both a saved login and a quick connect are stored, so one body can serve both rows
        // whichever button it presses.
        add_credential(server.address(), "anna", "secret");
        add_quick_connect(server.address(), "anna", "secret", "/nowhere/local", "/");
        Window w;
        w.tab->connect_timeout = std::chrono::milliseconds(1500);
        choose_login(w.tab, login_key("anna", server.address()));
        w.tab->load_quick_connects();
        TabMessages messages(w.tab);
        QPushButton* button = quick ? w.tab->quick_connect_now_button : w.tab->connect_button;
        QTest::mouseClick(button, Qt::LeftButton);
        if (quick) {
            QCOMPARE(larkspan::ui::plain_text(button), QStringLiteral("Connecting..."));
        } else {
            // The attempt number must be seen within the first attempt, which lasts at most 1500
            // ms here; after that the caption would count on to the next one.
            QVERIFY(wait_for_text(button, "Connecting... (attempt 1 of 3)", 3000));
        }
        QTRY_VERIFY_WITH_TIMEOUT(w.tab->is_connecting(), 1000);
        QTest::qWait(200);  // the attempt waits for the greeting
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(larkspan::ui::plain_text(button),
                 quick ? QStringLiteral("Quick Connect Now") : QStringLiteral("Connect"));
        // Checked without waiting: the tab stops counting as connecting during the click, although
        // the attempt itself is still waiting for the server in the background.
        QVERIFY(!w.tab->is_connecting());
        QVERIFY(
            messages.all().contains(NO + "Connection attempt cancelled for session: Session 1"));
        // The number of lines is taken right after the cancel. It must be the same once the
        // abandoned attempt has timed out and queued events have been delivered, which shows that
        // its late result is discarded.
        const int lines = messages.all().size();
        // The attempt ends with its time-out in the background and reports nothing.
        QTRY_COMPARE_WITH_TIMEOUT(larkspan::session::ConnectionWork::running(), 0, 10000);
        QTest::qWait(50);
        QCOMPARE(messages.all().size(), lines);
        QVERIFY(!w.tab->ftp);
        QCOMPARE(larkspan::ui::plain_text(button),
                 quick ? QStringLiteral("Quick Connect Now") : QStringLiteral("Connect"));
    }

    void new_tab_from_a_quick_connect_label() {
        SessionFixture f;
        Window w;
        LarkspanFTPTab* tab = w.app.new_tab_from_quick_connect("a@b@srv.invalid | /data | /www");
        QVERIFY(tab);
        QCOMPARE(w.app.tabs->currentWidget(), tab);
        QCOMPARE(w.app.tabs->tabText(w.app.tabs->currentIndex()),
                 QStringLiteral("a@b@srv.invalid"));
        QCOMPARE(tab->session_name, QStringLiteral("New Connection"));
        QCOMPARE(tab->username, QStringLiteral("a@b"));
        QCOMPARE(tab->host, QStringLiteral("srv.invalid"));
        // The login appears as the last entry of the login picker in its "user@@host" form,
        // although the test saved no such login.
        QCOMPARE(
            tab->saved_credentials_dropdown->itemText(tab->saved_credentials_dropdown->count() - 1),
            QStringLiteral("a@b@@srv.invalid"));
        QCOMPARE(tab->quick_connect_dropdown->currentText(),
                 QStringLiteral("a@b@srv.invalid | /data | /www"));
        QCOMPARE(tab->folder_tree->headerItem()->text(0), QStringLiteral("/www"));
        QCOMPARE(tab->local_folder_view->headerItem()->text(0), QStringLiteral("/data"));
        QVERIFY(tab->quickconnect_in_use);
        // The tab is returned before the attempt runs, so it can be inspected in its connecting
        // state first.
        QCOMPARE(larkspan::ui::plain_text(tab->quick_connect_now_button),
                 QStringLiteral("Connecting..."));
        // No saved login: the deferred attempt fails in its own words.
        QVERIFY(wait_for_text(tab->quick_connect_now_button, "Quick Connect Now"));

        // This label has two parts where three are needed, so no tab is made and the result is
        // null. Exactly one error box afterwards also shows that the failed attempt above opened
        // none.
        QVERIFY(!w.app.new_tab_from_quick_connect("a@srv | /site"));
        const auto boxes = f.dialogs->of_kind("critical");
        QCOMPARE(boxes.size(), 1);
        QCOMPARE(boxes[0].title, QStringLiteral("Quick Connect Error"));
        QCOMPARE(boxes[0].text,
                 QStringLiteral("Unexpected error: Invalid quick connect format. Expected format: "
                                "'user@host | local folder | remote folder', got: a@srv | /site"));

        // "+" with an empty picker.
        w.tab->quick_connect_dropdown->clear();
        QTest::mouseClick(w.tab->new_tab_button_top, Qt::LeftButton);
        QCOMPARE(f.dialogs->of_kind("critical").last().text,
                 QStringLiteral("No quick connect info selected."));
        QCOMPARE(f.dialogs->of_kind("critical").last().title,
                 QStringLiteral("Quick Connect Error"));
    }
};

// Provides main() with an application object, which the widgets need. The generated moc file is
// included below because the class with Q_OBJECT is defined in this source file and not in a
// header.
QTEST_MAIN(TestConnecting)
#include "test_connecting.moc"
