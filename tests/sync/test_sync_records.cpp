// What a monitor keeps on disk between runs: the pending list and the records of the files it
// sent. Rows that name paths outside the monitored folders are never acted on; the records
// belong to one server; a file deleted or changed while the program was not running is deleted
// or sent at the next start; and a program killed (or quit) in the middle of a burst sends every
// file once started again, without a catch-up.

#include "storage/mirror_store.h"
#include "sync/observer_thread.h"
#include "sync/stored_rows.h"

#include "sync_fixture.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QTimer>
#include <QtTest>

#include <sys/stat.h>
#include <utime.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>

using namespace larkspan_test;
using namespace std::chrono_literals;
using larkspan::storage::MirrorFileRecord;
using larkspan::sync::SyncTimings;

namespace {

const QString kConfirmed = QStringLiteral("Upload confirmed: ");
const QString kDropped =
    QStringLiteral("Error: a saved entry of the files waiting to be sent was dropped");

SyncTimings timings_with(bool catch_up) {
    SyncTimings t = fast_timings();
    t.catch_up_at_start = catch_up;
    return t;
}

// Sets a file's modification time (seconds since the epoch, whole seconds as a file system
// that keeps no more would).
void set_mtime(const QString& path, std::time_t seconds) {
    struct utimbuf times {};
    times.actime = seconds;
    times.modtime = seconds;
    ::utime(QFile::encodeName(path).constData(), &times);
}

// Every file below `root`, by relative path, with the sha256 of its content.
std::map<QString, QByteArray> digests(const QString& root) {
    std::map<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        out[QDir(root).relativeFilePath(path)] =
            QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex();
    }
    return out;
}

QString describe(const std::map<QString, QByteArray>& local,
                 const std::map<QString, QByteArray>& remote) {
    QStringList out;
    for (const auto& [name, digest] : local) {
        const auto it = remote.find(name);
        if (it == remote.end())
            out << "missing on the server: " + name;
        else if (it->second != digest)
            out << "differs on the server: " + name;
    }
    for (const auto& [name, digest] : remote) {
        if (!local.count(name))
            out << "only on the server: " + name;
    }
    return out.mid(0, 20).join("\n");
}

// Started by the suite itself in a child process: one monitor that runs until it is killed or
// told to quit (SIGTERM: a normal end of the program).
volatile std::sig_atomic_t g_quit = 0;

int run_child(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    std::signal(SIGTERM, [](int) { g_quit = 1; });
    SyncTimings timings = fast_timings();
    timings.database = qEnvironmentVariable("CHILD_DB");
    timings.catch_up_at_start = false;
    timings.save_interval = 100ms;
    const QString address = qEnvironmentVariable("CHILD_SERVER");
    const QString user = qEnvironmentVariable("CHILD_USER");
    const QString password = qEnvironmentVariable("CHILD_PASSWORD");
    auto connection = std::make_shared<larkspan::ftp::Client>();
    connection->connect(address, 5s);
    connection->login(user, password);
    LarkspanObserverThread monitor(
        qEnvironmentVariable("CHILD_LOCAL"), "mirror", connection, address,
        [](const QString& line) {
            std::fprintf(stdout, "%s\n", qPrintable(line));
            std::fflush(stdout);
        },
        true, user, password, timings);
    QTimer quit_check;
    QObject::connect(&quit_check, &QTimer::timeout, &app, [&] {
        if (!g_quit)
            return;
        monitor.shutdown();
        app.quit();
    });
    quit_check.start(20);
    monitor.start();
    return app.exec();
}

}  // namespace

class TestSyncRecords : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        const QString error = make_settings_database();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    // Only a path this program writes is taken from a stored row.
    void stored_paths_are_checked_data() {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("folder_itself");
        QTest::addColumn<bool>("taken");
        QTest::newRow("a file") << "a.txt" << false << true;
        QTest::newRow("a file below folders") << "d/e/f.txt" << false << true;
        QTest::newRow("dots inside a name") << "...x/a..b" << false << true;
        QTest::newRow("a backslash is part of a name") << "a\\..\\b" << false << true;
        QTest::newRow("the parent") << "../x" << false << false;
        QTest::newRow("only the parent") << ".." << true << false;
        QTest::newRow("absolute") << "/etc/hostname" << false << false;
        QTest::newRow("out through a folder") << "a/../../b" << false << false;
        QTest::newRow("empty") << "" << false << false;
        QTest::newRow("empty, for a folder") << "" << true << false;
        QTest::newRow("NUL") << QString("a") + QChar(0) + "b" << false << false;
        QTest::newRow("CR") << "a\rb" << false << false;
        QTest::newRow("LF") << "a.txt\nDELE b" << false << false;
        QTest::newRow("the folder itself as a file") << "." << false << false;
        QTest::newRow("the folder itself") << "." << true << true;
        QTest::newRow("a dot segment") << "./a" << false << false;
        QTest::newRow("an empty segment") << "a//b" << false << false;
        QTest::newRow("a trailing slash") << "a/" << false << false;
    }
    void stored_paths_are_checked() {
        QFETCH(QString, relative);
        QFETCH(bool, folder_itself);
        QFETCH(bool, taken);
        const QString problem = larkspan::sync::stored_path_problem(relative, folder_itself);
        QVERIFY2(problem.isEmpty() == taken, qPrintable(problem));
    }

    // Rows naming paths outside the monitored folders (a damaged file, another program's rows)
    // are dropped, each with one line, and never reach the server; the valid row still goes.
    void hostile_stored_rows_are_dropped_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("scripted") << "scripted";
        QTest::newRow("vsftpd") << "vsftpd";
    }
    void hostile_stored_rows_are_dropped() {
        QFETCH(QString, server);
        if (server == "vsftpd" && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        AnyServer srv = server == "scripted" ? AnyServer::scripted() : AnyServer::vsftpd();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("pub/mir");
        srv.put_file("pub/keep.txt", "outside the mirrored folder");
        srv.put_file("pub/keep2.txt", "outside the mirrored folder too");
        QTemporaryDir outer;
        QVERIFY(QDir(outer.path()).mkpath("local"));
        const QString local = outer.filePath("local");
        write_file(outer.filePath("secret.txt"), "not in the monitored folder");
        write_file(local + "/a.txt", "a pending file");
        // A link inside the monitored folder to a folder outside it.
        QVERIFY(QDir(outer.path()).mkpath("elsewhere"));
        write_file(outer.filePath("elsewhere/leak.txt"), "not in the monitored folder either");
        QVERIFY(QFile::link(outer.filePath("elsewhere"), local + "/out"));
        const auto row = [](const QString& relative, bool pending, bool removal, bool folder) {
            MirrorFileRecord r;
            r.relative = relative;
            r.pending = pending;
            r.removal = removal;
            r.folder = folder;
            return r;
        };
        const std::vector<MirrorFileRecord> rows{
            row("a.txt", true, false, false),
            row("../secret.txt", true, false, false),
            row("/etc/hostname", true, false, false),
            row("../keep.txt", false, true, false),
            row("a/../../keep2.txt", false, true, false),
            row("..", false, true, true),
            row("", false, true, true),
            row("b.txt\r\nDELE ../keep.txt", false, true, false),
            row(QString("c") + QChar(0) + "../keep.txt", false, true, false),
            row("out/leak.txt", true, false, false),
            row("out", true, false, true),
        };
        const QString db = sync_test_database();
        const larkspan::storage::MirrorMonitorKey key{local, "pub/mir", srv.address()};
        larkspan::storage::store_mirror_records(db, key, rows, {});

        auto expected = digests(srv.root());
        expected["pub/mir/a.txt"] = digests(local)["a.txt"];

        LineLog lines;
        auto monitor = std::make_unique<LarkspanObserverThread>(
            local, "pub/mir", srv.login(), srv.address(), lines.function(), true, srv.user(),
            srv.password(), timings_with(false));
        monitor->start();
        QVERIFY2(lines.wait_for(kConfirmed + local + "/a.txt"), qPrintable(lines.dump()));
        monitor->shutdown();
        monitor.reset();

        QCOMPARE(lines.count(kDropped), static_cast<int>(rows.size()) - 1);
        for (const QString& line : lines.starting(kDropped))
            QVERIFY2(!line.contains('\n') && !line.contains('\r') && !line.contains(QChar(0)),
                     qPrintable(line));
        QCOMPARE(srv.file("pub/keep.txt"), QByteArray("outside the mirrored folder"));
        QCOMPARE(srv.file("pub/keep2.txt"), QByteArray("outside the mirrored folder too"));
        const auto remote = digests(srv.root());
        QVERIFY2(remote == expected, qPrintable(describe(expected, remote)));
        // The dropped rows are gone from the list.
        QStringList left;
        for (const auto& r : larkspan::storage::mirror_records(db, key))
            left << r.relative;
        QCOMPARE(left, QStringList{"a.txt"});
    }

    // A file this monitor sent and the user deleted while the program was not running is
    // deleted on the server at the next start, with the catch-up at start or without it. The
    // records belong to their server: a monitor of the same folders on another server deletes
    // nothing of that server's own files; and a file never sent by this monitor is never
    // deleted.
    void deleted_while_closed_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("catch_up");
        QTest::newRow("scripted, catch-up at start") << "scripted" << true;
        QTest::newRow("scripted, no catch-up at start") << "scripted" << false;
        QTest::newRow("vsftpd, catch-up at start") << "vsftpd" << true;
        QTest::newRow("vsftpd, no catch-up at start") << "vsftpd" << false;
    }
    void deleted_while_closed() {
        QFETCH(QString, server);
        QFETCH(bool, catch_up);
        if (server == "vsftpd" && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        AnyServer first = server == "scripted" ? AnyServer::scripted() : AnyServer::vsftpd();
        AnyServer other = AnyServer::scripted();
        QVERIFY2(first.start(), qPrintable(first.error()));
        QVERIFY2(other.start(), qPrintable(other.error()));
        first.make_folder("mirror");
        other.make_folder("mirror");
        // On the first server and locally before the monitor ever ran: never sent by it.
        first.put_file("mirror/foreign.txt", "the server's own");
        // The other server's own files under the same names.
        other.put_file("mirror/sent.txt", "the other server's own");
        other.put_file("mirror/foreign.txt", "the other server's own");

        MonitorRun run;
        write_file(run.path("foreign.txt"), "the server's own");
        QVERIFY(run.start(first, "mirror", true, timings_with(false)));
        write_file(run.path("sent.txt"), "sent by the monitor");
        write_file(run.path("kept.txt"), "kept");
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("sent.txt")),
                 qPrintable(run.lines.dump()));
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("kept.txt")),
                 qPrintable(run.lines.dump()));
        run.monitor->shutdown();
        run.monitor.reset();

        // While the program is not running.
        QVERIFY(QFile::remove(run.path("sent.txt")));
        QVERIFY(QFile::remove(run.path("foreign.txt")));

        // The same folders on another server: nothing of its own is deleted there. A file
        // saved after the start shows that the start's work is done.
        run.lines.clear();
        QVERIFY(run.start(other, "mirror", true, timings_with(catch_up)));
        write_file(run.path("probe1.txt"), "probe");
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("probe1.txt")),
                 qPrintable(run.lines.dump()));
        run.monitor->shutdown();
        run.monitor.reset();
        QCOMPARE(other.file("mirror/sent.txt"), QByteArray("the other server's own"));
        QCOMPARE(other.file("mirror/foreign.txt"), QByteArray("the other server's own"));

        // The first server again: the file it had sent goes, the foreign one stays.
        run.lines.clear();
        QVERIFY(run.start(first, "mirror", true, timings_with(catch_up)));
        write_file(run.path("probe2.txt"), "probe");
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("probe2.txt")),
                 qPrintable(run.lines.dump()));
        QTRY_VERIFY2(!first.exists("mirror/sent.txt"), qPrintable(run.lines.dump()));
        QCOMPARE(first.file("mirror/foreign.txt"), QByteArray("the server's own"));
        QCOMPARE(first.file("mirror/kept.txt"), QByteArray("kept"));
    }

    // A watched folder found empty at the start (a disk or share not mounted on its mount
    // point) is not the deletion of every file the monitor had sent.
    void an_empty_watched_folder_deletes_nothing() {
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        MonitorRun run;
        QVERIFY(run.start(srv, "mirror", true, timings_with(false)));
        write_file(run.path("a.txt"), "a");
        write_file(run.path("b.txt"), "b");
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("a.txt")), qPrintable(run.lines.dump()));
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("b.txt")), qPrintable(run.lines.dump()));
        run.monitor->shutdown();
        run.monitor.reset();
        QVERIFY(QFile::remove(run.path("a.txt")));
        QVERIFY(QFile::remove(run.path("b.txt")));
        run.lines.clear();
        QVERIFY(run.start(srv, "mirror", true, timings_with(false)));
        write_file(run.path("probe.txt"), "probe");
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("probe.txt")),
                 qPrintable(run.lines.dump()));
        QCOMPARE(srv.file("mirror/a.txt"), QByteArray("a"));
        QCOMPARE(srv.file("mirror/b.txt"), QByteArray("b"));
        QVERIFY2(run.lines.wait_for("Warning: the watched folder " + run.local.path() +
                                    " is missing or empty; the 2 files"),
                 qPrintable(run.lines.dump()));
    }

    // A file edited while the program was not running, to the same size, is sent at the next
    // start. The record holds the size and the modification time; a time the file system may
    // keep to the second only (the edit in the same second: here a time that is still to come)
    // is not trusted.
    void changed_while_closed_data() {
        QTest::addColumn<bool>("catch_up");
        QTest::addColumn<bool>("same_second");
        QTest::newRow("catch-up at start, edited later") << true << false;
        QTest::newRow("no catch-up at start, edited later") << false << false;
        QTest::newRow("catch-up at start, edited in the same second") << true << true;
        QTest::newRow("no catch-up at start, edited in the same second") << false << true;
    }
    void changed_while_closed() {
        QFETCH(bool, catch_up);
        QFETCH(bool, same_second);
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        MonitorRun run;
        const QString file = run.path("page.html");
        write_file(file, "<p>old</p>");
        const std::time_t now = std::time(nullptr);
        const std::time_t stamp = same_second ? now + 120 : now - 3600;
        set_mtime(file, stamp);
        QVERIFY(run.start(srv, "mirror", true, timings_with(true)));  // sends it
        QVERIFY2(run.lines.wait_for(kConfirmed + file), qPrintable(run.lines.dump()));
        run.monitor->shutdown();
        run.monitor.reset();

        write_file(file, "<p>new</p>");
        if (same_second)
            set_mtime(file, stamp);
        run.lines.clear();
        QVERIFY(run.start(srv, "mirror", true, timings_with(catch_up)));
        write_file(run.path("probe.txt"), "probe");
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("probe.txt")),
                 qPrintable(run.lines.dump()));
        QTRY_COMPARE(srv.file("mirror/page.html"), QByteArray("<p>new</p>"));
    }

    // The program is killed (kill -9) or quit in the middle of a 1,000-file burst, and files
    // it had sent are deleted while it is not running. Started again without a catch-up, it
    // sends every file and deletes those: the server then holds the local folder byte for byte,
    // and the file it never sent.
    void killed_or_quit_in_a_burst_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("kill");
        QTest::newRow("scripted, kill -9") << "scripted" << true;
        QTest::newRow("scripted, quit") << "scripted" << false;
        QTest::newRow("vsftpd, kill -9") << "vsftpd" << true;
        QTest::newRow("vsftpd, quit") << "vsftpd" << false;
    }
    void killed_or_quit_in_a_burst() {
        QFETCH(QString, server);
        QFETCH(bool, kill);
        if (server == "vsftpd" && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        AnyServer srv = server == "scripted" ? AnyServer::scripted() : AnyServer::vsftpd();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        srv.put_file("mirror/foreign.txt", "never sent by the monitor");
        QTemporaryDir local;
        QTemporaryDir state;
        const QString db = state.filePath("mirror.db");
        write_file(local.filePath("foreign.txt"), "never sent by the monitor");
        QByteArray output;
        const auto start_child = [&](QProcess& child) {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.insert("LARKSPAN_RECORDS_CHILD", "1");
            env.insert("CHILD_LOCAL", local.path());
            env.insert("CHILD_SERVER", srv.address());
            env.insert("CHILD_USER", srv.user());
            env.insert("CHILD_PASSWORD", srv.password());
            env.insert("CHILD_DB", db);
            child.setProcessEnvironment(env);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start(QCoreApplication::applicationFilePath(), QStringList());
            QVERIFY(child.waitForStarted(5000));
            QElapsedTimer t;
            t.start();
            output.clear();
            while (!output.contains("Observer started successfully") && t.elapsed() < 10000) {
                child.waitForReadyRead(100);
                output += child.readAll();
            }
            QVERIFY2(output.contains("Observer started successfully"), output.constData());
        };
        const auto wait_until = [](const std::function<bool()>& done, int timeout_ms) {
            QElapsedTimer t;
            t.start();
            while (!done() && t.elapsed() < timeout_ms)
                QTest::qWait(50);
            return done();
        };

        QProcess first;
        start_child(first);
        // Sent and recorded before the burst: deleted later while the program is not running.
        for (int i = 0; i < 5; ++i)
            write_file(local.filePath(QStringLiteral("early%1.txt").arg(i)), "early");
        const larkspan::storage::MirrorMonitorKey key{local.path(), "mirror", srv.address()};
        QVERIFY(wait_until(
            [&] {
                int recorded = 0;
                for (const auto& r : larkspan::storage::mirror_records(db, key))
                    recorded += r.size >= 0 && r.relative.startsWith("early") ? 1 : 0;
                return recorded == 5;
            },
            20000));
        QDir(local.path()).mkpath("burst/sub");
        for (int i = 0; i < 1000; ++i) {
            const QString name = QString::fromLatin1(i % 3 ? "burst/f%1.bin" : "burst/sub/f%1.bin");
            write_file(local.filePath(name.arg(i)), QByteArray(4000 + i, char('a' + i % 26)));
        }
        // Ended once every change of the burst is in the list on disk.
        int listed = 0;
        const bool all_listed = wait_until(
            [&] {
                listed = 0;
                for (const auto& r : larkspan::storage::mirror_records(db, key))
                    listed += r.relative.startsWith("burst/") ? 1 : 0;
                return listed == 1000;
            },
            20000);
        QVERIFY2(all_listed, qPrintable(QStringLiteral("%1 of the 1000 files of the burst are in "
                                                       "the list on disk")
                                            .arg(listed)));
        if (kill) {
            ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
        } else {
            first.terminate();
        }
        QVERIFY(first.waitForFinished(20000));
        output += first.readAll();
        const auto at_end = digests(srv.root() + "/mirror");
        qInfo("%d files on the server when the program ended", static_cast<int>(at_end.size()));
        QVERIFY2(at_end.size() < 1000,
                 "every file was on the server before the burst was in the list on disk");

        // While the program is not running.
        QVERIFY(QFile::remove(local.filePath("early0.txt")));
        QVERIFY(QFile::remove(local.filePath("early1.txt")));
        QVERIFY(QFile::remove(local.filePath("foreign.txt")));

        QProcess second;
        start_child(second);
        auto expected = digests(local.path());
        expected["foreign.txt"] = digests(srv.root() + "/mirror")["foreign.txt"];
        const bool equal =
            wait_until([&] { return digests(srv.root() + "/mirror") == expected; }, 120000);
        output += second.readAll();
        second.kill();
        second.waitForFinished(5000);
        QVERIFY2(equal, qPrintable(describe(expected, digests(srv.root() + "/mirror")) + "\n" +
                                   QString::fromUtf8(output.right(3000))));
    }
};

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsSet("LARKSPAN_RECORDS_CHILD"))
        return run_child(argc, argv);
    QApplication app(argc, argv);
    TestSyncRecords test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_sync_records.moc"
