#include "app/main_window.h"
#include "platform/ftp/ftp_client.h"
#include "session/folder_loading_worker.h"
#include "session/folder_tree_builder.h"
#include "session/ftp_tab.h"

#include "fixtures/test_ftp_server.h"
#include "session_fixture.h"

#include <QDir>
#include <QFile>
#include <QPushButton>
#include <QSemaphore>
#include <QTreeWidget>
#include <QtTest>

#include <atomic>
#include <thread>

using larkspan_test::FtpFaults;
using larkspan_test::SessionFixture;
using larkspan_test::TabMessages;
using larkspan_test::TestFtpServer;
using larkspan_test::TestFtpServerOptions;

namespace {

// The server's tree: a/b/c.txt, a/x.txt, top.txt.
void make_tree(const QString& root) {
    QVERIFY(QDir(root).mkpath("a/b"));
    for (const char* file : {"a/b/c.txt", "a/x.txt", "top.txt"}) {
        QFile f(root + "/" + QLatin1String(file));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("data");
    }
}

std::shared_ptr<larkspan::ftp::Client> logged_in(const TestFtpServer& server) {
    auto client = std::make_shared<larkspan::ftp::Client>();
    client->connect(server.address(), std::chrono::milliseconds(5000));
    client->login("anna", "secret");
    return client;
}

// Everything a worker emitted, in order, as text.
struct Recorder {
    QStringList events;
    QStringList logs;
    void attach(FolderLoadingWorker* w) {
        QObject::connect(w, &FolderLoadingWorker::disable_tree,
                         [this](bool b) { events << QString("disable_tree %1").arg(b); });
        QObject::connect(w, &FolderLoadingWorker::show_progress,
                         [this](bool b) { events << QString("show_progress %1").arg(b); });
        QObject::connect(w, &FolderLoadingWorker::clear_tree, [this] { events << "clear_tree"; });
        QObject::connect(w, &FolderLoadingWorker::update_maximum,
                         [this](int n) { events << QString("update_maximum %1").arg(n); });
        QObject::connect(w, &FolderLoadingWorker::add_entry,
                         [this](const QString& p, const QString& e, const QString& n) {
                             events << QString("add_entry [%1] [%2] [%3]").arg(p, e, n);
                         });
        QObject::connect(w, &FolderLoadingWorker::update_progress,
                         [this](int n) { events << QString("update_progress %1").arg(n); });
        QObject::connect(w, &FolderLoadingWorker::log_signal,
                         [this](const QString& m) { logs << m; });
        QObject::connect(w, &FolderLoadingWorker::finished, [this] { events << "finished"; });
    }
    QStringList entries() const { return events.filter("add_entry"); }
};

// Holds a running worker on its own thread at its first entry, until released, so that a test
// can act at a known point of a load.
class EntryGate {
  public:
    explicit EntryGate(FolderLoadingWorker* worker) {
        QObject::connect(
            worker, &FolderLoadingWorker::add_entry, worker,
            [this] {
                if (!held_.exchange(true))
                    semaphore_.acquire();
            },
            Qt::DirectConnection);
    }
    bool wait_until_held() {
        QElapsedTimer timer;
        timer.start();
        while (!held_.load() && timer.elapsed() < 10000)
            QTest::qWait(5);
        return held_.load();
    }
    void release() { semaphore_.release(); }

  private:
    std::atomic<bool> held_{false};
    QSemaphore semaphore_;
};

// A scripted server holding the test tree, and one load of it by a worker on this thread.
struct TreeLoad {
    TestFtpServer server;
    Recorder rec;
    QHash<QString, bool> directory_cache;

    explicit TreeLoad(TestFtpServerOptions options = {}, bool with_tree = true)
        : server(std::move(options)) {
        if (with_tree)
            make_tree(server.root());
    }
    // Starts the server, logs in and runs the load; false when the server did not start.
    bool run() {
        if (!server.start())
            return false;
        auto client = logged_in(server);
        server.clear_commands();
        FolderLoadingWorker worker(client);
        rec.attach(&worker);
        worker.run();
        directory_cache = worker.directory_cache;
        return true;
    }
};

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

QStringList tree_lines(QTreeWidget* tree) {
    return tree_lines(tree->invisibleRootItem());
}

const QStringList kFullTree{"a", "  b", "    c.txt", "  x.txt", "top.txt"};

QTreeWidgetItem* find_item(QTreeWidget* tree, const QString& path) {
    QTreeWidgetItem* item = tree->invisibleRootItem();
    for (const QString& part : path.split('/')) {
        QTreeWidgetItem* next = nullptr;
        for (int i = 0; i < item->childCount(); ++i) {
            if (item->child(i)->text(0) == part)
                next = item->child(i);
        }
        if (!next)
            return nullptr;
        item = next;
    }
    return item;
}

}  // namespace

class TestRemoteTree : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // How the server answers MLSD decides what the probe calls a folder.
    void worker_probes_folders_data() {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<bool>("children");
        QTest::addColumn<QString>("folder_log");  // start of the line a folder's probe logs, if any
        QTest::addColumn<QString>("file_log");    // the same for a file's probe
        const QString mlsd_of_file = "FTP error checking directory: 501 ";  // RFC 3659's answer
        QTest::newRow("no \".\" entry") << "" << true << "" << mlsd_of_file;
        QTest::newRow("\".\" as cdir") << "cdir" << true << "" << mlsd_of_file;
        QTest::newRow("\".\" as dir") << "dir" << true << "" << mlsd_of_file;
        QTest::newRow("\".\" without type")
            << "notype" << false << "Unexpected error checking directory: " << mlsd_of_file;
        QTest::newRow("MLSD refused with 500")
            << "no_mlsd" << false << "FTP error checking directory: 500 "
            << "FTP error checking directory: 500 ";
    }
    void worker_probes_folders() {
        QFETCH(QString, fault);
        QFETCH(bool, children);
        QFETCH(QString, folder_log);
        QFETCH(QString, file_log);
        TestFtpServerOptions options;
        options.faults.no_mlsd = fault == "no_mlsd";
        if (fault != "no_mlsd")
            options.faults.mlsd_dot = fault;
        TreeLoad load(options);
        larkspan_test::CaptureStdout out;
        QVERIFY2(load.run(), qPrintable(load.server.error()));
        const Recorder& rec = load.rec;

        const QStringList entries = rec.entries();
        QCOMPARE(entries.size(), children ? 5 : 2);
        QVERIFY(entries.contains("add_entry [] [a] [a]"));
        QVERIFY(entries.contains("add_entry [] [top.txt] [top.txt]"));
        if (children) {
            // Depth first: a parent always comes before its children.
            QVERIFY(entries.indexOf("add_entry [a] [a/b] [b]") >
                    entries.indexOf("add_entry [] [a] [a]"));
            QVERIFY(entries.indexOf("add_entry [a/b] [a/b/c.txt] [c.txt]") >
                    entries.indexOf("add_entry [a] [a/b] [b]"));
            QVERIFY(entries.contains("add_entry [a] [a/x.txt] [x.txt]"));
        }
        QCOMPARE(rec.events.mid(0, 4), (QStringList{"disable_tree 1", "show_progress 1",
                                                    "clear_tree", "update_maximum 2"}));
        QCOMPARE(rec.events.mid(rec.events.size() - 3),
                 (QStringList{"show_progress 0", "disable_tree 0", "finished"}));
        // Each probe that fails logs once (nothing cached): files always, folders as the case says.
        const int files = children ? 3 : 1;
        const int folders = !children && !folder_log.isEmpty() ? 1 : 0;
        for (const QString& line : rec.logs) {
            QVERIFY2(
                line.startsWith(file_log) || (!folder_log.isEmpty() && line.startsWith(folder_log)),
                qPrintable(line));
        }
        QCOMPARE(rec.logs.size(), files + folders);
        // The top level is listed twice, every folder once, and every entry probed once.
        const QStringList commands = load.server.commands();
        QCOMPARE(commands.count("NLST "), 2);
        QCOMPARE(commands.filter(QRegularExpression("^MLSD ")).size(), entries.size());
        QCOMPARE(commands.filter(QRegularExpression("^NLST .")).size(), children ? 2 : 0);
        QVERIFY(out.text().isEmpty());
    }

    void dots_are_counted_but_never_shown() {
        TestFtpServerOptions options;
        options.faults.mlsd_dot = "cdir";
        options.faults.nlst_dots = true;
        TreeLoad load(options);
        QVERIFY2(load.run(), qPrintable(load.server.error()));
        const Recorder& rec = load.rec;
        QCOMPARE(rec.events,
                 (QStringList{"disable_tree 1", "show_progress 1", "clear_tree",
                              "update_maximum 4",  // ".", "..", "a", "top.txt"
                              "add_entry [] [a] [a]", "add_entry [a] [a/b] [b]",
                              "add_entry [a/b] [a/b/c.txt] [c.txt]", "update_progress 1",
                              "update_progress 1", "add_entry [a] [a/x.txt] [x.txt]",
                              "update_progress 2", "update_progress 1",
                              "add_entry [] [top.txt] [top.txt]", "update_progress 2",
                              "show_progress 0", "disable_tree 0", "finished"}));
    }

    void subfolder_listing_with_paths_is_shown_as_given() {
        TestFtpServerOptions options;
        options.faults.mlsd_dot = "cdir";
        options.faults.nlst_paths = true;
        TreeLoad load(options);
        QVERIFY2(load.run(), qPrintable(load.server.error()));
        const Recorder& rec = load.rec;
        // The names are shown unchanged; their entry paths repeat the folder and their probes fail.
        QCOMPARE(rec.entries(), (QStringList{"add_entry [] [a] [a]", "add_entry [a] [a/a/b] [a/b]",
                                             "add_entry [a] [a/a/x.txt] [a/x.txt]",
                                             "add_entry [] [top.txt] [top.txt]"}));
        QCOMPARE(rec.events.last(), QStringLiteral("finished"));
    }

    void a_550_probe_shows_a_file_silently() {
        TestFtpServerOptions options;
        options.faults.fail_paths = QStringList{"a"};
        TreeLoad load(options);
        QVERIFY2(load.run(), qPrintable(load.server.error()));
        const Recorder& rec = load.rec;
        QCOMPARE(rec.entries().size(), 2);
        // Only the file's probe is reported; the 550 on "a" is silent.
        QCOMPARE(rec.logs, QStringList{"FTP error checking directory: 501 No such directory."});
        QCOMPARE(load.directory_cache.value("a", true), false);  // remembered for this load
    }

    void failed_top_level_listing_ends_the_load() {
        TestFtpServerOptions options;
        options.faults.replies = {{"NLST", "550 No files found."}};
        TreeLoad load(options, false);
        larkspan_test::CaptureStdout out;
        QVERIFY2(load.run(), qPrintable(load.server.error()));
        QCOMPARE(load.rec.events,
                 (QStringList{"disable_tree 1", "show_progress 1", "clear_tree", "finished"}));
        QCOMPARE(out.text(), QStringLiteral("Error populating folder tree: 550 No files found.\n"));
    }

    void builder_never_adds_below_a_forgotten_item() {
        QTreeWidget tree;
        FolderTreeBuilder builder(&tree);
        builder.add_entry("", "a", "a");
        builder.add_entry("a", "a/b", "b");
        builder.forget_below(tree.topLevelItem(0));
        qDeleteAll(tree.topLevelItem(0)->takeChildren());
        builder.add_entry("a/b", "a/b/c", "c");  // parent removed: dropped
        builder.add_entry("a", "a/d", "d");      // the double-clicked item is refilled by its walk
        builder.add_entry("", "e", "e");
        QCOMPARE(tree_lines(&tree), (QStringList{"a", "e"}));
        builder.clear_tree();
        QCOMPARE(tree.topLevelItemCount(), 0);
    }

    void tab_loads_and_expands_the_tree() {
        SessionFixture f;
        TestFtpServerOptions options;
        options.faults.mlsd_dot = "cdir";
        options.faults.nlst_dots = true;
        TestFtpServer server(options);
        make_tree(server.root());
        QVERIFY2(server.start(), qPrintable(server.error()));
        larkspan::storage::add_credential(server.address(), "anna", "secret");
        LarkspanFTPApp app;
        auto* tab = qobject_cast<LarkspanFTPTab*>(app.tabs->widget(0));
        tab->load_credentials();
        tab->connect_ftp();
        QTRY_COMPARE_WITH_TIMEOUT(tree_lines(tab->folder_tree), kFullTree, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(tab->folder_loading_thread.isNull(), 10000);

        // A double-click on a file changes nothing.
        server.clear_commands();
        tab->populate_folder(find_item(tab->folder_tree, "top.txt"), 0);
        QCOMPARE(tree_lines(tab->folder_tree), kFullTree);
        QCOMPARE(server.commands(), (QStringList{"PWD", "CWD top.txt"}));

        // A double-click on a nested folder lists it again; the working folder is kept.
        QDir(server.root()).mkpath("a/b/new");
        server.clear_commands();
        tab->populate_folder(find_item(tab->folder_tree, "a/b"), 0);
        QCOMPARE(tree_lines(tab->folder_tree),
                 (QStringList{"a", "  b", "    c.txt", "    new", "  x.txt", "top.txt"}));
        const QStringList commands = server.commands();
        QCOMPARE(commands.mid(0, 3), (QStringList{"PWD", "CWD a/b", "CWD /"}));
        {
            std::lock_guard<std::mutex> lock(tab->ftp->mutex());
            QCOMPARE(tab->ftp->pwd(), QStringLiteral("/"));
        }

        // "." and ".." of a double-click walk are dropped too.
        server.clear_commands();
        tab->populate_folder(find_item(tab->folder_tree, "a"), 0);
        QCOMPARE(tree_lines(tab->folder_tree),
                 (QStringList{"a", "  b", "    c.txt", "    new", "  x.txt", "top.txt"}));

        // Disconnected: a double-click does nothing.
        tab->connect_ftp();
        tab->populate_folder(find_item(tab->folder_tree, "a"), 0);
        QCOMPARE(tree_lines(tab->folder_tree),
                 (QStringList{"a", "  b", "    c.txt", "    new", "  x.txt", "top.txt"}));
    }

    // vsftpd has no MLSD: every probe is reported, the top level is still shown, and a
    // double-click lists a folder through the CWD probe.
    void vsftpd_without_mlsd() {
        if (!larkspan_test::TestVsftpd::skip_reason().isEmpty()) {
            QSKIP(qPrintable(larkspan_test::TestVsftpd::skip_reason()));
        }
        SessionFixture f;
        larkspan_test::TestVsftpd server;
        make_tree(server.root());
        QVERIFY2(server.start(), qPrintable(server.error()));
        LarkspanFTPTab tab;
        TabMessages messages(&tab);
        auto client = std::make_shared<larkspan::ftp::Client>();
        client->connect(server.address(), std::chrono::milliseconds(5000));
        client->login(server.user(), server.password());
        tab.ftp = client;
        tab.start_folder_loading_thread();
        QTRY_VERIFY_WITH_TIMEOUT(tab.folder_loading_thread.isNull(), 10000);
        QTRY_COMPARE(tree_lines(tab.folder_tree), (QStringList{"a", "top.txt"}));
        QTRY_COMPARE(messages.all().size(), 2);
        for (const QString& m : messages.all()) {
            QVERIFY2(m.startsWith("Notification|FTP error checking directory: 500 "),
                     qPrintable(m));
        }
        // vsftpd answers NLST of a subfolder with paths, shown as given; their probes fail.
        tab.populate_folder(find_item(tab.folder_tree, "a"), 0);
        QCOMPARE(tree_lines(tab.folder_tree), (QStringList{"a", "  a/b", "  a/x.txt", "top.txt"}));
    }

    void a_new_load_replaces_a_running_one() {
        SessionFixture f;
        TestFtpServerOptions options;
        options.faults.slow_replies = true;
        TestFtpServer server(options);
        make_tree(server.root());
        QVERIFY2(server.start(), qPrintable(server.error()));
        LarkspanFTPTab tab;
        tab.ftp = logged_in(server);
        server.clear_commands();
        tab.start_folder_loading_thread();
        QPointer<QThread> first = tab.folder_loading_thread;
        EntryGate gate(tab.folder_loading_worker);
        QVERIFY(gate.wait_until_held());
        tab.start_folder_loading_thread();  // the first must stop and add nothing to this tree
        gate.release();
        QTRY_VERIFY_WITH_TIMEOUT(tab.folder_loading_thread.isNull() && first.isNull(), 30000);
        QCOMPARE(tree_lines(tab.folder_tree), kFullTree);
        // The first load stopped before its next command: one probe of its own, then the
        // second load's five. (Two whole loads would probe ten times.)
        QCOMPARE(server.commands().filter(QRegularExpression("^MLSD ")).size(), 6);
        QCOMPARE(server.commands().count("NLST "), 4);
    }

    // A load that ends just as the next one starts: the tab never touches a worker that its
    // thread is deleting.
    void a_load_ending_as_the_next_starts() {
        SessionFixture f;
        TestFtpServer server;
        QVERIFY2(server.start(), qPrintable(server.error()));
        QFile file(server.root() + "/only.txt");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        LarkspanFTPTab tab;
        tab.ftp = logged_in(server);
        for (int i = 0; i < 30; ++i) {
            auto ended = std::make_shared<std::atomic<bool>>(false);
            tab.start_folder_loading_thread();
            QThread* thread = tab.folder_loading_thread;  // deleted only by this thread's loop
            connect(
                thread, &QThread::finished, thread, [ended] { ended->store(true); },
                Qt::DirectConnection);
            QElapsedTimer timer;
            timer.start();
            while (!ended->load() && !thread->isFinished() && timer.elapsed() < 10000) {
            }
        }
        tab.start_folder_loading_thread();
        QTRY_VERIFY_WITH_TIMEOUT(tab.folder_loading_thread.isNull(), 10000);
        QTRY_COMPARE(tree_lines(tab.folder_tree), QStringList{"only.txt"});
    }

    void walks_stop_at_the_depth_bound() {
        TreeLoad load({}, false);
        // Deeper than the bound (a server whose folders contain themselves is endless).
        QVERIFY(QDir(load.server.root()).mkpath(QString("d/").repeated(70)));
        larkspan_test::CaptureStdout out;
        QVERIFY2(load.run(), qPrintable(load.server.error()));
        const Recorder& rec = load.rec;
        QCOMPARE(rec.events.last(), QStringLiteral("finished"));
        QCOMPARE(rec.entries().size(), FolderLoadingWorker::kMaxDepth);
        QVERIFY(out.text().contains("levels deep"));
    }

    void closing_the_tab_during_a_load_is_orderly() {
        SessionFixture f;
        TestFtpServerOptions options;
        options.faults.slow_replies = true;
        TestFtpServer server(options);
        make_tree(server.root());
        QVERIFY2(server.start(), qPrintable(server.error()));
        auto tab = std::make_unique<LarkspanFTPTab>();
        tab->ftp = logged_in(server);
        server.clear_commands();
        tab->start_folder_loading_thread();
        QPointer<QThread> thread = tab->folder_loading_thread;
        EntryGate gate(tab->folder_loading_worker);
        QVERIFY(gate.wait_until_held());
        std::thread releaser([&gate] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            gate.release();
        });
        tab.reset();  // stops the load and waits for its thread: none is destroyed while running
        releaser.join();
        QVERIFY(thread.isNull());
        QCOMPARE(server.commands().filter(QRegularExpression("^MLSD ")).size(), 1);  // cut short
    }
};

QTEST_MAIN(TestRemoteTree)
#include "test_remote_tree.moc"
