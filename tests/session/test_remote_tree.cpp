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

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <thread>

using larkspan_test::FtpFaults;
using larkspan_test::SessionFixture;
using larkspan_test::TabMessages;
using larkspan_test::TestFtpServer;
using larkspan_test::TestFtpServerOptions;

Q_DECLARE_METATYPE(larkspan_test::FtpFaults)
Q_DECLARE_METATYPE(larkspan_test::FtpTls)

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
    // Every listing style and every way of answering MLSD gives the server's tree, with no
    // line for ordinary files. The tree holds a link to a file, which is probed on its own.
    void worker_shows_the_servers_tree_data() {
        QTest::addColumn<FtpFaults>("faults");
        QTest::addColumn<QStringList>("logs");
        const QStringList none;
        FtpFaults names;
        QTest::newRow("names") << names << none;
        FtpFaults cdir;
        cdir.mlsd_dot = "cdir";
        QTest::newRow("\".\" as cdir") << cdir << none;
        FtpFaults dir;
        dir.mlsd_dot = "dir";
        QTest::newRow("\".\" as dir") << dir << none;
        FtpFaults paths;
        paths.nlst_paths = true;
        QTest::newRow("paths") << paths << none;
        FtpFaults dots;
        dots.nlst_paths = true;
        dots.nlst_dots = true;
        QTest::newRow("paths with dots") << dots << none;
        FtpFaults m550;
        m550.mlsd_file = "550";
        QTest::newRow("MLSD of a file: 550") << m550 << none;
        FtpFaults own;
        own.mlsd_file = "own_line";
        QTest::newRow("MLSD of a file: its own line") << own << none;
        const QStringList no_mlsd_log{
            "The server does not support MLSD; folders are found from "
            "its LIST listings, or by changing into them"};
        FtpFaults no_mlsd;
        no_mlsd.no_mlsd = true;
        no_mlsd.nlst_paths = true;
        no_mlsd.nlst_dots = true;
        QTest::newRow("no MLSD, Unix LIST") << no_mlsd << no_mlsd_log;
        FtpFaults dos = no_mlsd;
        dos.list_style = "dos";
        QTest::newRow("no MLSD, DOS-style LIST") << dos << no_mlsd_log;
    }
    void worker_shows_the_servers_tree() {
        QFETCH(FtpFaults, faults);
        QFETCH(QStringList, logs);
        TestFtpServerOptions options;
        options.faults = faults;
        TreeLoad load(options);
        QVERIFY(QFile::link("top.txt", load.server.root() + "/link.txt"));
        larkspan_test::CaptureStdout out;
        QVERIFY2(load.run(), qPrintable(load.server.error()));
        const Recorder& rec = load.rec;
        QCOMPARE(rec.entries(),
                 (QStringList{
                     "add_entry [] [a] [a]", "add_entry [a] [a/b] [b]",
                     "add_entry [a/b] [a/b/c.txt] [c.txt]", "add_entry [a] [a/x.txt] [x.txt]",
                     "add_entry [] [link.txt] [link.txt]", "add_entry [] [top.txt] [top.txt]"}));
        const int listed = faults.nlst_dots ? 5 : 3;  // the top level as the server sent it
        QCOMPARE(rec.events.mid(0, 4),
                 (QStringList{"disable_tree 1", "show_progress 1", "clear_tree",
                              QString("update_maximum %1").arg(listed)}));
        QCOMPARE(rec.events.mid(rec.events.size() - 3),
                 (QStringList{"show_progress 0", "disable_tree 0", "finished"}));
        QCOMPARE(rec.logs, logs);
        QVERIFY2(out.text().isEmpty(), qPrintable(out.text()));
        QCOMPARE(load.directory_cache.value("a"), true);
        QCOMPARE(load.directory_cache.value("a/b"), true);
        QCOMPARE(load.directory_cache.value("a/x.txt", true), false);
        QCOMPARE(load.directory_cache.value("link.txt", true), false);
        // The top level is listed twice and every folder once, each in one listing.
        const QStringList commands = load.server.commands();
        const QStringList probes = commands.filter(QRegularExpression("^CWD [^/]"));
        if (!faults.no_mlsd) {
            // NLST only counts the top level: every folder's names come from its MLSD listing.
            QCOMPARE(commands.filter(QRegularExpression("^NLST")), QStringList{"NLST "});
            // Plain files are known from their folder's listing; only the link is probed.
            QCOMPARE(commands.filter(QRegularExpression("^MLSD")),
                     (QStringList{"MLSD", "MLSD a", "MLSD a/b", "MLSD link.txt"}));
            return;
        }
        QCOMPARE(commands.count("MLSD"), 1);  // asked once per connection
        QCOMPARE(commands.filter(QRegularExpression("^LIST")),
                 (QStringList{"LIST", "LIST a", "LIST a/b"}));
        if (faults.list_style == "dos") {
            // Lines the walk cannot read: names from NLST, every entry probed.
            QCOMPARE(commands.filter(QRegularExpression("^NLST")),
                     (QStringList{"NLST ", "NLST ", "NLST a", "NLST a/b"}));
            QCOMPARE(probes, (QStringList{"CWD a", "CWD a/b", "CWD a/b/c.txt", "CWD a/x.txt",
                                          "CWD link.txt", "CWD top.txt"}));
        } else {
            // Unix lines tell folders and files; only the link is probed. NLST only counts
            // the top level.
            QCOMPARE(commands.filter(QRegularExpression("^NLST")), QStringList{"NLST "});
            QCOMPARE(probes, QStringList{"CWD link.txt"});
        }
    }

    // Probes that fail for other reasons are reported in the session log.
    void failed_probes_are_reported_data() {
        QTest::addColumn<FtpFaults>("faults");
        QTest::addColumn<QString>("log");
        FtpFaults notype;
        notype.mlsd_dot = "notype";
        QTest::newRow("\".\" without type") << notype << "Unexpected error checking directory: ";
        FtpFaults refused;
        refused.replies = {{"MLSD", "504 Not for this folder."}};
        QTest::newRow("MLSD refused with 504") << refused << "FTP error checking directory: 504 ";
    }
    void failed_probes_are_reported() {
        QFETCH(FtpFaults, faults);
        QFETCH(QString, log);
        TestFtpServerOptions options;
        options.faults = faults;
        TreeLoad load(options);
        QVERIFY2(load.run(), qPrintable(load.server.error()));
        QCOMPARE(load.rec.entries(),
                 (QStringList{"add_entry [] [a] [a]", "add_entry [] [top.txt] [top.txt]"}));
        QVERIFY(!load.rec.logs.isEmpty());
        for (const QString& line : load.rec.logs)
            QVERIFY2(line.startsWith(log), qPrintable(line));
        QCOMPARE(load.rec.events.last(), QStringLiteral("finished"));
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

    // Folders that contain themselves through links (common in home folders) are entered once.
    void link_loops_are_entered_once_data() {
        QTest::addColumn<FtpFaults>("faults");
        FtpFaults unique;
        unique.mlsd_unique = true;
        QTest::newRow("MLSD with unique facts") << unique;
        FtpFaults unique_dot;
        unique_dot.mlsd_unique = true;
        unique_dot.mlsd_dot = "cdir";
        QTest::newRow("MLSD with unique facts and \".\"") << unique_dot;
        FtpFaults no_mlsd;
        no_mlsd.no_mlsd = true;
        no_mlsd.pwd_resolves = true;
        QTest::newRow("no MLSD, PWD names the real folder") << no_mlsd;
        FtpFaults mlsd_pwd;
        mlsd_pwd.pwd_resolves = true;
        QTest::newRow("MLSD without unique facts") << mlsd_pwd;
    }
    void link_loops_are_entered_once() {
        QFETCH(FtpFaults, faults);
        TestFtpServerOptions options;
        options.faults = faults;
        TreeLoad load(options, false);
        QVERIFY(QDir(load.server.root()).mkpath("d"));
        QFile(load.server.root() + "/d/f.txt").open(QIODevice::WriteOnly);
        QVERIFY(QFile::link(".", load.server.root() + "/d/self1"));
        QVERIFY(QFile::link("../d", load.server.root() + "/d/self2"));
        QVERIFY2(load.run(), qPrintable(load.server.error()));
        QCOMPARE(
            load.rec.entries(),
            (QStringList{"add_entry [] [d] [d]", "add_entry [d] [d/f.txt] [f.txt]",
                         "add_entry [d] [d/self1] [self1]", "add_entry [d] [d/self2] [self2]"}));
        QVERIFY(load.server.commands().size() < 40);
        QCOMPARE(load.rec.events.last(), QStringLiteral("finished"));
    }

    // Two links back to the top folder: each is shown, neither is entered, and the walk ends
    // after a handful of commands whatever the loops' shape.
    void two_link_loops_end() {
        TreeLoad load({}, false);
        QFile(load.server.root() + "/f.txt").open(QIODevice::WriteOnly);
        QVERIFY(QFile::link(".", load.server.root() + "/loop1"));
        QVERIFY(QFile::link(".", load.server.root() + "/loop2"));
        QVERIFY(QDir(load.server.root()).mkpath("d"));
        QVERIFY(QFile::link("..", load.server.root() + "/d/up"));
        QVERIFY2(load.run(), qPrintable(load.server.error()));
        QStringList entries = load.rec.entries();
        entries.sort();
        QCOMPARE(entries,
                 (QStringList{"add_entry [] [d] [d]", "add_entry [] [f.txt] [f.txt]",
                              "add_entry [] [loop1] [loop1]", "add_entry [] [loop2] [loop2]",
                              "add_entry [d] [d/up] [up]"}));
        QVERIFY2(load.server.commands().size() < 40, qPrintable(load.server.commands().join('\n')));
        QCOMPARE(load.rec.events.last(), QStringLiteral("finished"));
    }

    // A load stops at its budget of entries or of commands, and says so once, with how to see
    // the rest.
    void loads_stop_at_their_budget_data() {
        QTest::addColumn<int>("entries");
        QTest::addColumn<int>("commands");
        QTest::addColumn<int>("shown");  // -1: fewer than all
        QTest::newRow("entries") << 7 << 100000 << 7;
        QTest::newRow("commands") << 100000 << 3 << -1;
        QTest::newRow("within both") << 100000 << 100000 << 63;
    }
    void loads_stop_at_their_budget() {
        QFETCH(int, entries);
        QFETCH(int, commands);
        QFETCH(int, shown);
        TestFtpServer server;
        for (int d = 0; d < 3; ++d) {
            QVERIFY(QDir(server.root()).mkpath(QString("d%1").arg(d)));
            for (int i = 0; i < 20; ++i)
                QFile(server.root() + QString("/d%1/f%2").arg(d).arg(i)).open(QIODevice::WriteOnly);
        }
        QVERIFY2(server.start(), qPrintable(server.error()));
        auto client = logged_in(server);
        server.clear_commands();
        FolderLoadingWorker worker(client);
        worker.set_budget(entries, commands);
        Recorder rec;
        rec.attach(&worker);
        worker.run();
        if (shown >= 0)
            QCOMPARE(rec.entries().size(), shown);
        else
            QVERIFY(rec.entries().size() < 63);
        const QStringList told = rec.logs.filter("The folder tree is incomplete");
        QCOMPARE(told.size(), shown == 63 ? 0 : 1);
        if (!told.isEmpty()) {
            QVERIFY2(told.first().contains("Double-click a folder to list what is below it"),
                     qPrintable(told.first()));
            // The load stops soon after the budget: a few commands to end what was going on.
            QVERIFY2(server.commands().size() < 12 + std::min(commands, 100) * 3,
                     qPrintable(server.commands().join('\n')));
        }
        QCOMPARE(rec.events.last(), QStringLiteral("finished"));
    }

    // proftpd (mod_tls in its default configuration takes a data connection only when it
    // resumes the control connection's session): a tree load right after uploads on the same
    // connection shows the whole tree, plain and over TLS 1.3 and 1.2.
    void tree_after_uploads_on_proftpd_data() {
        QTest::addColumn<larkspan_test::FtpTls>("tls");
        QTest::addColumn<QString>("max_version");
        QTest::newRow("plain") << larkspan_test::FtpTls::Off << "";
        QTest::newRow("TLS 1.3") << larkspan_test::FtpTls::Required << "";
        QTest::newRow("TLS 1.2") << larkspan_test::FtpTls::Required << "1.2";
    }
    void tree_after_uploads_on_proftpd() {
        QFETCH(larkspan_test::FtpTls, tls);
        QFETCH(QString, max_version);
        if (!larkspan_test::TestProftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(larkspan_test::TestProftpd::skip_reason()));
        larkspan_test::TestProftpdOptions o;
        o.tls = tls;
        o.tls_max_version = max_version;
        larkspan_test::TestProftpd server(o);
        make_tree(server.root());
        QVERIFY2(server.start(), qPrintable(server.error()));
        auto client = std::make_shared<larkspan::ftp::Client>();
        client->set_certificate_check([](const larkspan::ftp::CertificateInfo&) { return true; });
        const QString scheme = tls == larkspan_test::FtpTls::Off ? "ftp://" : "ftps://";
        client->connect(scheme + server.address(), std::chrono::milliseconds(5000));
        client->login(server.user(), server.password());
        QCOMPARE(client->encrypted(), tls != larkspan_test::FtpTls::Off);
        QTemporaryDir local;
        QFile file(local.filePath("up.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("uploaded");
        file.close();
        QStringList deep, top;
        for (int i = 0; i < 4; ++i) {
            client->stor(QString("a/b/up%1.txt").arg(i), file.fileName());
            client->stor(QString("up%1.txt").arg(i), file.fileName());
            deep << QString("    up%1.txt").arg(i);
            top << QString("up%1.txt").arg(i);
        }
        const QStringList expected =
            QStringList{"a", "  b", "    c.txt"} + deep + QStringList{"  x.txt", "top.txt"} + top;
        QTreeWidget tree;
        FolderTreeBuilder builder(&tree);
        FolderLoadingWorker worker(client);
        QObject::connect(&worker, &FolderLoadingWorker::clear_tree, &builder,
                         &FolderTreeBuilder::clear_tree);
        QObject::connect(&worker, &FolderLoadingWorker::add_entry, &builder,
                         &FolderTreeBuilder::add_entry);
        Recorder rec;
        rec.attach(&worker);
        larkspan_test::CaptureStdout out;
        worker.run();
        QVERIFY2(out.text().isEmpty(), qPrintable(out.text()));
        QCOMPARE(rec.logs, QStringList());
        QCOMPARE(tree_lines(&tree), expected);
    }

    // A real folder shows its contents even when a link to it comes first in the listing; the
    // link is shown as one ("alias → .../real") without children.
    void real_folders_before_links_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("scripted (MLSD names links)") << "scripted";
        QTest::newRow("scripted, no MLSD, PWD resolves links") << "scripted-no-mlsd";
        QTest::newRow("vsftpd") << "vsftpd";
        QTest::newRow("proftpd") << "proftpd";
    }
    void real_folders_before_links() {
        QFETCH(QString, server);
        SessionFixture f;
        std::unique_ptr<TestFtpServer> scripted;
        std::unique_ptr<larkspan_test::TestVsftpd> vsftpd;
        std::unique_ptr<larkspan_test::TestProftpd> proftpd;
        QString root, user = "anna", password = "secret", address;
        if (server.startsWith("scripted")) {
            TestFtpServerOptions o;
            if (server == "scripted-no-mlsd") {
                o.faults.no_mlsd = true;
                o.faults.pwd_resolves = true;
            }
            scripted = std::make_unique<TestFtpServer>(o);
            root = scripted->root();
        } else if (server == "vsftpd") {
            if (!larkspan_test::TestVsftpd::skip_reason().isEmpty())
                QSKIP(qPrintable(larkspan_test::TestVsftpd::skip_reason()));
            vsftpd = std::make_unique<larkspan_test::TestVsftpd>();
            root = vsftpd->root();
        } else {
            if (!larkspan_test::TestProftpd::skip_reason().isEmpty())
                QSKIP(qPrintable(larkspan_test::TestProftpd::skip_reason()));
            proftpd = std::make_unique<larkspan_test::TestProftpd>();
            root = proftpd->root();
        }
        QVERIFY(QDir(root).mkpath("lnrepro/real"));
        QFile(root + "/lnrepro/real/file.txt").open(QIODevice::WriteOnly);
        QVERIFY(QFile::link("real", root + "/lnrepro/alias"));
        if (scripted) {
            QVERIFY2(scripted->start(), qPrintable(scripted->error()));
            address = scripted->address();
        } else if (vsftpd) {
            QVERIFY2(vsftpd->start(), qPrintable(vsftpd->error()));
            address = vsftpd->address();
            user = vsftpd->user();
            password = vsftpd->password();
        } else {
            QVERIFY2(proftpd->start(), qPrintable(proftpd->error()));
            address = proftpd->address();
            user = proftpd->user();
            password = proftpd->password();
        }
        auto client = std::make_shared<larkspan::ftp::Client>();
        client->connect("ftp://" + address, std::chrono::milliseconds(5000));
        client->login(user, password);
        QTreeWidget tree;
        FolderTreeBuilder builder(&tree);
        FolderLoadingWorker worker(client);
        QObject::connect(&worker, &FolderLoadingWorker::clear_tree, &builder,
                         &FolderTreeBuilder::clear_tree);
        QObject::connect(&worker, &FolderLoadingWorker::add_entry, &builder,
                         &FolderTreeBuilder::add_entry);
        QObject::connect(&worker, &FolderLoadingWorker::replace_children, &builder,
                         &FolderTreeBuilder::replace_children);
        QObject::connect(&worker, &FolderLoadingWorker::linked_folder, &builder,
                         &FolderTreeBuilder::mark_link);
        worker.run();
        const QStringList lines = tree_lines(&tree);
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], QString("lnrepro"));
        QVERIFY2(lines[1].startsWith("  alias \u2192 ") && lines[1].endsWith("/lnrepro/real"),
                 qPrintable(lines.join('\n')));
        QCOMPARE(lines[2], QString("  real"));
        QCOMPARE(lines[3], QString("    file.txt"));
    }

    // Folders whose names a server reads as options or as a pattern are listed as themselves.
    void awkward_folder_names() {
        TestFtpServerOptions options;
        options.faults.listing_options = true;
        options.faults.nlst_glob = true;
        TreeLoad load(options, false);
        for (const char* name : {"-la/in.txt", "[ab]/in.txt", "a", "b"}) {
            QDir(load.server.root()).mkpath(QFileInfo(QString(name)).path());
            QFile(load.server.root() + "/" + name).open(QIODevice::WriteOnly);
        }
        QVERIFY2(load.run(), qPrintable(load.server.error()));
        QCOMPARE(
            load.rec.entries(),
            (QStringList{"add_entry [] [-la] [-la]", "add_entry [-la] [-la/in.txt] [in.txt]",
                         "add_entry [] [[ab]] [[ab]]", "add_entry [[ab]] [[ab]/in.txt] [in.txt]",
                         "add_entry [] [a] [a]", "add_entry [] [b] [b]"}));
    }

    // A folder the server will not list is shown as its own probe says: a file, silently.
    void a_550_probe_shows_a_file_silently() {
        TestFtpServerOptions options;
        options.faults.fail_paths = QStringList{"a"};
        TreeLoad load(options);
        larkspan_test::CaptureStdout out;
        QVERIFY2(load.run(), qPrintable(load.server.error()));
        QCOMPARE(load.rec.entries().size(), 2);
        QCOMPARE(load.rec.logs, QStringList());
        QCOMPARE(out.text(), QString());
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

    // Names with control characters are shown visibly; paths keep the names as sent.
    void control_characters_in_names_are_shown_visibly() {
        SessionFixture f;
        LarkspanFTPTab tab;
        FolderTreeBuilder builder(tab.folder_tree);
        const QString name = QString::fromLatin1("evil\x1b[2J\x85name");
        builder.add_entry("", name, name);
        builder.add_entry(name, name + "/plain", "plain");
        QTreeWidgetItem* top = tab.folder_tree->topLevelItem(0);
        QCOMPARE(top->text(0), QStringLiteral("evil[U+001B][2J[U+0085]name"));
        QCOMPARE(top->child(0)->text(0), QStringLiteral("plain"));
        QCOMPARE(tab.get_item_path(top->child(0)), name + "/plain");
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
        QTRY_COMPARE(server.commands(), (QStringList{"PASV", "MLSD"}));
        QTest::qWait(100);
        QCOMPARE(tree_lines(tab->folder_tree), kFullTree);

        // A double-click on a nested folder lists it again; the working folder is kept.
        QDir(server.root()).mkpath("a/b/new");
        tab->populate_folder(find_item(tab->folder_tree, "a/b"), 0);
        QTRY_COMPARE(tree_lines(tab->folder_tree),
                     (QStringList{"a", "  b", "    c.txt", "    new", "  x.txt", "top.txt"}));
        {
            std::lock_guard<std::mutex> lock(tab->ftp->mutex());
            QCOMPARE(tab->ftp->pwd(), QStringLiteral("/"));
        }

        // "." and ".." of a double-click walk are dropped too.
        QDir(server.root()).mkpath("a/y");
        tab->populate_folder(find_item(tab->folder_tree, "a"), 0);
        QTRY_COMPARE(tree_lines(tab->folder_tree), (QStringList{"a", "  b", "    c.txt", "    new",
                                                                "  x.txt", "  y", "top.txt"}));

        // Disconnected: a double-click does nothing.
        tab->connect_ftp();
        // QUIT goes out in the background; the test counts what follows it.
        QTRY_VERIFY(server.commands().contains(QStringLiteral("QUIT")));
        server.clear_commands();
        QDir(server.root()).mkpath("a/z");
        tab->populate_folder(find_item(tab->folder_tree, "a"), 0);
        QTest::qWait(200);
        QCOMPARE(server.commands(), QStringList());
    }

    // A server that speaks UTF-8: accented, CJK and emoji names are shown as they are, and a
    // name whose bytes are not UTF-8 is shown with the replacement character, yet its bytes are
    // what a double-click sends back.
    void utf8_names_and_names_that_are_not() {
        SessionFixture f;
        TestFtpServerOptions options;
        options.faults.utf8 = true;
        TestFtpServer server(options);
        const QString good = QStringLiteral("r\u00e9sum\u00e9 \u65e5\u672c \U0001F600");
        QVERIFY(QDir(server.root()).mkpath(good));
        QFile(server.root() + "/" + good + "/\u00fc.txt").open(QIODevice::WriteOnly);
        const QByteArray bad = QFile::encodeName(server.root()) + "/bad\xff";
        QVERIFY(::mkdir(bad.constData(), 0755) == 0);
        QVERIFY(::close(::open((bad + "/inner.txt").constData(), O_CREAT | O_WRONLY, 0644)) == 0);
        QVERIFY2(server.start(), qPrintable(server.error()));
        LarkspanFTPTab tab;
        TabMessages messages(&tab);
        tab.ftp = logged_in(server);
        QVERIFY(tab.ftp->utf8());
        tab.start_folder_loading_thread();
        const QString shown_bad = QStringLiteral("bad\ufffd");
        QTRY_COMPARE_WITH_TIMEOUT(tree_lines(tab.folder_tree),
                                  (QStringList{shown_bad, "  inner.txt", good, "  \u00fc.txt"}),
                                  10000);
        QTRY_VERIFY_WITH_TIMEOUT(tab.folder_loading_thread.isNull(), 10000);

        // The double-click lists the folder by its exact bytes: a file added since shows up.
        QVERIFY(::close(::open((bad + "/later.txt").constData(), O_CREAT | O_WRONLY, 0644)) == 0);
        server.clear_commands();
        tab.populate_folder(find_item(tab.folder_tree, shown_bad), 0);
        QTRY_COMPARE_WITH_TIMEOUT(
            tree_lines(tab.folder_tree),
            (QStringList{shown_bad, "  inner.txt", "  later.txt", good, "  \u00fc.txt"}), 10000);
        QVERIFY(server.wire_commands().contains("MLSD bad\xff"));
        for (const QString& line : messages.all())
            QVERIFY2(!line.contains("Error"), qPrintable(line));
    }

    // A double-click on a folder that holds links back to itself ends, and the window keeps
    // answering while the walk runs.
    void double_click_on_a_link_loop() {
        SessionFixture f;
        TestFtpServerOptions options;
        options.faults.mlsd_unique = true;
        options.faults.slow_replies = true;
        TestFtpServer server(options);
        QVERIFY(QDir(server.root()).mkpath("home"));
        QVERIFY(QFile::link(".", server.root() + "/home/again"));
        QVERIFY(QFile::link("../home", server.root() + "/home/more"));
        QVERIFY2(server.start(), qPrintable(server.error()));
        LarkspanFTPTab tab;
        tab.ftp = logged_in(server);
        auto* item = new QTreeWidgetItem(tab.folder_tree);
        item->setText(0, "home");
        QElapsedTimer timer;
        timer.start();
        tab.populate_folder(item, 0);
        QVERIFY(timer.elapsed() < 500);  // the walk does not run on this thread
        QTRY_COMPARE_WITH_TIMEOUT(tree_lines(tab.folder_tree),
                                  (QStringList{"home", "  again", "  more"}), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(
            tab.findChildren<QThread*>().isEmpty() || server.commands().size() < 40, 20000);
    }

    // vsftpd has no MLSD: one line says so, folders are found from its LIST lines, and the
    // tree equals the server's disk, links back to a folder entered once.
    void vsftpd_without_mlsd() {
        if (!larkspan_test::TestVsftpd::skip_reason().isEmpty()) {
            QSKIP(qPrintable(larkspan_test::TestVsftpd::skip_reason()));
        }
        SessionFixture f;
        larkspan_test::TestVsftpd server;
        make_tree(server.root());
        QVERIFY(QFile::link(".", server.root() + "/a/b/loop"));
        QVERIFY2(server.start(), qPrintable(server.error()));
        LarkspanFTPTab tab;
        TabMessages messages(&tab);
        auto client = std::make_shared<larkspan::ftp::Client>();
        client->connect(server.address(), std::chrono::milliseconds(5000));
        client->login(server.user(), server.password());
        tab.ftp = client;
        larkspan_test::CaptureStdout out;
        tab.start_folder_loading_thread();
        QTRY_VERIFY_WITH_TIMEOUT(tab.folder_loading_thread.isNull(), 10000);
        // The loop is a link to a folder shown above it: shown as such, not walked.
        const QString loop = "    loop \u2192 " + server.root() + "/a/b";
        const QStringList full{"a", "  b", "    c.txt", loop, "  x.txt", "top.txt"};
        QTRY_COMPARE(tree_lines(tab.folder_tree), full);
        QTRY_COMPARE(messages.all(),
                     QStringList{"Notification|The server does not support MLSD; folders are "
                                 "found from its LIST listings, or by changing into them"});
        QVERIFY2(!out.text().contains("Error"), qPrintable(out.text()));
        // A double-click lists a folder again, through the same probe.
        QFile(server.root() + "/a/new.txt").open(QIODevice::WriteOnly);
        tab.populate_folder(find_item(tab.folder_tree, "a"), 0);
        QTRY_COMPARE(tree_lines(tab.folder_tree), (QStringList{"a", "  b", "    c.txt", loop,
                                                               "  new.txt", "  x.txt", "top.txt"}));
        QCOMPARE(messages.all().size(), 1);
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
        // The first load stopped before its next command: its listing of the top level, then
        // the second load's three (two whole loads would list six times); each load counted
        // the top level with one NLST.
        QCOMPARE(server.commands().filter(QRegularExpression("^MLSD")).size(), 4);
        QCOMPARE(server.commands().count("NLST "), 2);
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
        QCOMPARE(server.commands().filter(QRegularExpression("^MLSD")).size(), 1);  // cut short
    }
};

QTEST_MAIN(TestRemoteTree)
#include "test_remote_tree.moc"
