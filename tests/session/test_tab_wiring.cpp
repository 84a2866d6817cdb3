// How the session tab's parts are joined: the waits between connect attempts, the time-out of
// each connect, the tree load that follows a login, the pickers' refills and the road of the
// tree worker's messages into the session log. Each test fails when one joint is cut or doubled.

#include "app/main_window.h"
#include "platform/ftp/ftp_client.h"
#include "platform/ui/keyboard.h"
#include "session/folder_loading_worker.h"
#include "session/ftp_tab.h"
#include "storage/display_forms.h"
#include "storage/paths.h"
#include "storage/settings_db.h"
#include "storage/sqlite_db.h"

#include "fixtures/test_ftp_server.h"
#include "session_fixture.h"

#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QtTest>

#include <condition_variable>
#include <csignal>
#include <mutex>
#include <thread>

using namespace larkspan::storage;
using larkspan_test::SessionFixture;
using larkspan_test::TabMessages;
using larkspan_test::TestFtpServer;
using larkspan_test::TestFtpServerOptions;
using larkspan_test::wait_for_text;

namespace {

const QString CE = QStringLiteral("Connection Error|");
const QString NO = QStringLiteral("Notification|");

// A main window whose first tab records its connect waits instead of sleeping.
struct Window {
    LarkspanFTPApp app;
    LarkspanFTPTab* tab;
    QList<double> waits;
    Window() : tab(qobject_cast<LarkspanFTPTab*>(app.tabs->widget(0))) {
        tab->wait_function = [this](double seconds) { waits.append(seconds); };
        tab->connect_timeout = std::chrono::milliseconds(5000);
    }
};

// The server's tree: a/b/c.txt, a/x.txt, top.txt.
void make_tree(const QString& root) {
    QVERIFY(QDir(root).mkpath("a/b"));
    for (const char* file : {"a/b/c.txt", "a/x.txt", "top.txt"}) {
        QFile f(root + "/" + QLatin1String(file));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("data");
    }
}

const QStringList kFullTree{"a", "  b", "    c.txt", "  x.txt", "top.txt"};

// The tree as indented lines, children sorted, so that server listing order does not matter.
QStringList tree_lines(QTreeWidgetItem* parent, int depth = 0) {
    QList<QTreeWidgetItem*> children;
    for (int i = 0; i < parent->childCount(); ++i)
        children.append(parent->child(i));
    std::sort(children.begin(), children.end(),
              [](auto* a, auto* b) { return a->text(0) < b->text(0); });
    QStringList out;
    for (auto* child : children) {
        out << QString(depth * 2, ' ') + child->text(0);
        out << tree_lines(child, depth + 1);
    }
    return out;
}

QStringList entries(const QComboBox* box) {
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out.append(box->itemText(i));
    return out;
}

// Kills the scripted server serving `root` once `seconds` have passed, unless it is destroyed
// first. A client that waits on a silent server without a time-out then fails in its own words
// (the connection closed) instead of holding the test until the suite's time limit.
class ServerWatchdog {
  public:
    ServerWatchdog(const QString& root, int seconds)
        : root_(root.toLocal8Bit()), thread_([this, seconds] { watch(seconds); }) {}
    ~ServerWatchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

  private:
    void watch(int seconds) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; }))
            return;
        QDirIterator it("/proc", QDir::Dirs | QDir::NoDotAndDotDot);
        while (it.hasNext()) {
            const QString dir = it.next();
            bool numeric = false;
            const int pid = QFileInfo(dir).fileName().toInt(&numeric);
            QFile cmdline(dir + "/cmdline");
            if (!numeric || !cmdline.open(QIODevice::ReadOnly))
                continue;
            const QByteArray args = cmdline.readAll();
            if (args.contains("scripted_ftp_server.py") && args.contains(root_))
                ::kill(pid, SIGKILL);
        }
    }

    QByteArray root_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

class TestTabWiring : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void init() { QVERIFY(QFile::exists("/usr/bin/python3")); }

    // The Connect path waits 1, 2 and 4 seconds: after every failed attempt, the third one too.
    // A refused login and a user name that cannot be sent are no network failures: no retry,
    // no wait.
    void connect_waits_between_attempts_data() {
        QTest::addColumn<bool>("server_up");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QList<double>>("waits");
        QTest::addColumn<QString>("last_message");  // start of the last line logged
        const QList<double> doubling{1.0, 2.0, 4.0};
        QTest::newRow("connection refused")
            << false << "anna" << doubling
            << CE + "FTP connection error: Failed to connect to FTP server at ";
        QTest::newRow("login refused")
            << true << "anna" << QList<double>{} << CE + "Login refused by 127.0.0.1:";
        QTest::newRow("user name outside Latin-1")
            << true << QString::fromUtf8("анна") << QList<double>{}
            << CE + "Error: could not connect to 127.0.0.1:";
    }
    void connect_waits_between_attempts() {
        QFETCH(bool, server_up);
        QFETCH(QString, user);
        QFETCH(QList<double>, waits);
        QFETCH(QString, last_message);
        SessionFixture f;
        TestFtpServer server;
        QString address = QStringLiteral("127.0.0.1:%1").arg(larkspan_test::free_loopback_port());
        if (server_up) {
            QVERIFY2(server.start(), qPrintable(server.error()));
            address = server.address();
        }
        add_credential(address, user, "wrong");
        Window w;
        QCOMPARE(w.tab->connect_backoff_seconds, 1.0);  // the program's first wait
        w.tab->load_credentials();
        w.tab->saved_credentials_dropdown->setCurrentText(login_key(user, address));
        TabMessages messages(w.tab);
        w.tab->connect_ftp();
        QVERIFY(wait_for_text(w.tab->connect_button, "Connect"));

        QCOMPARE(w.waits, waits);
        const QStringList got = messages.all();
        QCOMPARE(got.filter(", retries left: ").size(), waits.size());
        QVERIFY2(got.last().startsWith(last_message), qPrintable(got.join('\n')));
    }

    // Both connects bound every wait for the server: a server that never answers the password
    // fails the attempt with the time-out instead of holding the UI thread. The quick connect's
    // time-out is 30 seconds.
    void connects_time_out_on_a_silent_server_data() {
        QTest::addColumn<bool>("quick");
        QTest::addColumn<QString>("message");  // start of the line that reports the time-out
        QTest::newRow("Quick Connect Now") << true << CE + "FTP connection error: Timed out";
        QTest::newRow("Connect") << false << NO + "Error connecting to FTP: Timed out";
    }
    void connects_time_out_on_a_silent_server() {
        QFETCH(bool, quick);
        QFETCH(QString, message);
        SessionFixture f;
        TestFtpServerOptions options;
        options.faults.stall = QStringList{"PASS"};
        TestFtpServer server(options);
        QVERIFY2(server.start(), qPrintable(server.error()));
        add_credential(server.address(), "anna", "secret");
        add_quick_connect(server.address(), "anna", "secret", "/nowhere/local", "/");
        Window w;
        QCOMPARE(w.tab->connect_timeout, std::chrono::milliseconds(5000));
        QCOMPARE(LarkspanFTPTab().connect_timeout, std::chrono::milliseconds(30000));
        w.tab->connect_timeout = std::chrono::milliseconds(300);
        w.tab->load_credentials();
        w.tab->load_quick_connects();
        TabMessages messages(w.tab);
        {
            ServerWatchdog watchdog(server.root(), 20);
            if (quick) {
                w.tab->quick_connect();
                QVERIFY(wait_for_text(w.tab->quick_connect_now_button, "Quick Connect Now"));
            } else {
                w.tab->connect_ftp();
                QVERIFY(wait_for_text(w.tab->connect_button, "Connect"));
            }
        }
        bool found = false;
        for (const QString& m : messages.all())
            found = found || m.startsWith(message);
        QVERIFY2(found, qPrintable(messages.all().join('\n')));
    }

    // A login by either button is followed by the tree load.
    void a_login_loads_the_tree_data() {
        QTest::addColumn<bool>("quick");
        QTest::newRow("Connect") << false;
        QTest::newRow("Quick Connect Now") << true;
    }
    void a_login_loads_the_tree() {
        QFETCH(bool, quick);
        SessionFixture f;
        TestFtpServer server;
        make_tree(server.root());
        QVERIFY2(server.start(), qPrintable(server.error()));
        add_credential(server.address(), "anna", "secret");
        add_quick_connect(server.address(), "anna", "secret", "/nowhere/local", "/");
        Window w;
        w.tab->load_credentials();
        w.tab->load_quick_connects();
        if (quick)
            w.tab->quick_connect();
        else
            w.tab->connect_ftp();
        QVERIFY(wait_for_text(w.tab->connect_button, "Disconnect"));
        QTRY_COMPARE_WITH_TIMEOUT(tree_lines(w.tab->folder_tree->invisibleRootItem()), kFullTree,
                                  15000);
        QTRY_VERIFY_WITH_TIMEOUT(w.tab->folder_loading_thread.isNull(), 15000);
    }

    // A refill replaces a picker's entries; it never adds to what the picker held.
    void picker_refills_replace_their_entries_data() {
        QTest::addColumn<QString>("picker");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("login picker") << "login" << QStringList{"anna@@h1", "bob@@h2"};
        QTest::newRow("folder picker")
            << "folder" << QStringList{"1 - None", "2 - Add Folder", "web"};
        QTest::newRow("quick-connect picker") << "quick" << QStringList{"anna@h1 | /l1 | /r1"};
    }
    void picker_refills_replace_their_entries() {
        QFETCH(QString, picker);
        QFETCH(QStringList, expected);
        SessionFixture f;
        add_credential("h1", "anna", "x");
        add_credential("h2", "bob", "y");
        Db(master_db_file())
            .execute("INSERT INTO folders (name, remote_path, local_path) VALUES (?, ?, ?)",
                     {"web", "/r1", "/l1"});
        add_quick_connect("h1", "anna", "x", "/l1", "/r1");
        LarkspanFTPTab tab;
        QComboBox* box = picker == "login"    ? tab.saved_credentials_dropdown
                         : picker == "folder" ? tab.folder_manager_dropdown
                                              : tab.quick_connect_dropdown;
        for (int refill = 0; refill < 2; ++refill) {
            if (picker == "login")
                tab.load_credentials();
            else if (picker == "folder")
                tab.load_folders();
            else
                tab.load_quick_connects();
        }
        QCOMPARE(entries(box), expected);
        QCOMPARE(box->currentIndex(), 0);
        QVERIFY(f.dialogs->calls.isEmpty());
    }

    // A folder whose listing is refused is shown without children; the load goes on with the
    // rest of the tree.
    void a_refused_listing_spares_the_rest_of_the_tree_data() {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("tree");
        QTest::newRow("first level") << "/a" << QStringList{"a", "top.txt"};
        QTest::newRow("second level") << "/a/b" << QStringList{"a", "  b", "  x.txt", "top.txt"};
    }
    void a_refused_listing_spares_the_rest_of_the_tree() {
        QFETCH(QString, folder);
        QFETCH(QStringList, tree);
        SessionFixture f;
        TestFtpServerOptions options;
        options.faults.fail_listings = QStringList{folder};
        TestFtpServer server(options);
        make_tree(server.root());
        QVERIFY2(server.start(), qPrintable(server.error()));
        auto client = std::make_shared<larkspan::ftp::Client>();
        client->connect(server.address(), std::chrono::milliseconds(5000));
        client->login("anna", "secret");
        larkspan_test::CaptureStdout out;
        LarkspanFTPTab tab;
        tab.ftp = client;
        tab.start_folder_loading_thread();
        QTRY_VERIFY_WITH_TIMEOUT(tab.folder_loading_thread.isNull(), 15000);
        QTRY_COMPARE(tree_lines(tab.folder_tree->invisibleRootItem()), tree);
    }

    // Every line the tree worker logs reaches the tab's session log, in order: the tab's log
    // gets exactly what a worker of its own emits for the same server.
    void tree_worker_lines_reach_the_session_log() {
        SessionFixture f;
        TestFtpServerOptions options;
        options.faults.no_mlsd = true;  // the worker has something to say about that
        TestFtpServer server(options);
        make_tree(server.root());
        QVERIFY2(server.start(), qPrintable(server.error()));
        auto login = [&server] {
            auto client = std::make_shared<larkspan::ftp::Client>();
            client->connect(server.address(), std::chrono::milliseconds(5000));
            client->login("anna", "secret");
            return client;
        };

        QStringList expected;
        {
            FolderLoadingWorker reference(login());
            connect(&reference, &FolderLoadingWorker::log_signal,
                    [&expected](const QString& line) { expected.append(NO + line); });
            reference.run();
        }
        QVERIFY(!expected.isEmpty());

        LarkspanFTPTab tab;
        TabMessages messages(&tab);
        tab.ftp = login();
        tab.start_folder_loading_thread();
        QTRY_VERIFY_WITH_TIMEOUT(tab.folder_loading_thread.isNull(), 15000);
        QTRY_COMPARE(messages.all(), expected);
        QTest::qWait(50);
        QCOMPARE(messages.all(), expected);  // each line once
    }
};

QTEST_MAIN(TestTabWiring)
#include "test_tab_wiring.moc"
