// The watched folder itself going away, on real servers: moved away, deleted as a whole,
// unmounted, or a parent renamed. None of it is a deletion: nothing is deleted on the server, the
// monitor says the folder is missing (status line, tray tool tip), and once the folder is back it
// is watched anew and the server made equal to it.

#include "sync/monitor_status.h"
#include "sync/observer_thread.h"

#include "sync_fixture.h"

#include <QCryptographicHash>
#include <QDirIterator>
#include <QProcess>
#include <QtTest>

using namespace larkspan_test;
using namespace std::chrono_literals;

namespace {

// sha256 of every file below `root`, by relative path.
QMap<QString, QByteArray> digests(const QString& root) {
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            out.insert(QDir(root).relativeFilePath(path),
                       QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256).toHex());
    }
    return out;
}

QStringList named(const QStringList& commands, const QStringList& verbs) {
    QStringList out;
    for (const QString& c : commands) {
        if (verbs.contains(c.section(QLatin1Char(' '), 0, 0).toUpper()))
            out.append(c);
    }
    return out;
}

bool run(const QString& program, const QStringList& arguments, QString* error = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, arguments);
    const bool ok =
        p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!ok && error)
        *error = program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) +
                 QStringLiteral(": ") + QString::fromLocal8Bit(p.readAll()).trimmed();
    return ok;
}

void fill(const QString& site, const QByteArray& index) {
    QDir().mkpath(site + QStringLiteral("/sub"));
    write_file(site + QStringLiteral("/index.html"), index);
    write_file(site + QStringLiteral("/a.txt"), "alpha");
    write_file(site + QStringLiteral("/sub/b.txt"), QByteArray(70000, 'b'));
}

}  // namespace

class TestWatchedFolder : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        const QString error = make_settings_database();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void the_watched_folder_going_away_deletes_nothing_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("how");
        for (const char* server : {"scripted", "vsftpd"}) {
            for (const char* how : {"moved away", "deleted", "unmounted", "parent renamed"})
                QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(server, how)))
                    << server << how;
        }
    }

    void the_watched_folder_going_away_deletes_nothing() {
        QFETCH(QString, server);
        QFETCH(QString, how);
        if (server == QLatin1String("vsftpd") && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        TestVsftpdOptions logged;
        logged.log_commands = true;
        AnyServer srv =
            server == QLatin1String("scripted") ? AnyServer::scripted() : AnyServer::vsftpd(logged);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("site");

        QTemporaryDir base;
        const QString projects = base.filePath("projects");
        const QString site = projects + "/site";
        QVERIFY(QDir().mkpath(site));
        QString error;
        const bool mounted = how == QLatin1String("unmounted");
        if (mounted && !run("mount", {"-t", "tmpfs", "-o", "size=8m", "tmpfs", site}, &error))
            QSKIP(qPrintable("a tmpfs cannot be mounted here (" + error + ")"));
        struct Unmount {
            QString path;
            bool active;
            ~Unmount() {
                if (active)
                    run("umount", {path});
            }
        } unmount{site, mounted};
        fill(site, "<h1>live</h1>");

        LineLog lines;
        auto timings = fast_timings();
        timings.catch_up_at_start = true;
        timings.deletion_hold = 1000ms;
        timings.folder_check_interval = 100ms;
        LarkspanObserverThread monitor(site, "site", srv.login(), srv.address(), lines.function(),
                                       true, srv.user(), srv.password(), timings);
        larkspan::sync::MonitorStatusLabel status;
        status.track(&monitor);
        monitor.start();
        struct Shutdown {
            LarkspanObserverThread& m;
            ~Shutdown() { m.shutdown(); }
        } shutdown{monitor};
        QTRY_VERIFY_WITH_TIMEOUT(digests(srv.root() + "/site") == digests(site), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(status.text() == "site: watching", 10000);
        const auto sent = digests(srv.root() + "/site");
        QCOMPARE(sent.size(), 3);
        QVERIFY(!named(srv.commands(), {"STOR"}).isEmpty());  // the command log is kept

        // The folder goes away, as a user or the system does it.
        const QString moved = projects + "/site.old";
        const QString work = base.filePath("work");
        if (how == QLatin1String("moved away")) {
            QVERIFY(QDir().rename(site, moved));
        } else if (how == QLatin1String("deleted")) {
            QVERIFY2(run("rm", {"-rf", site}, &error), qPrintable(error));
        } else if (mounted) {
            QVERIFY2(run("umount", {site}, &error), qPrintable(error));
            unmount.active = false;
        } else {
            QVERIFY(QDir().rename(projects, work));
            // A change the old path no longer leads to.
            write_file(work + "/site/a.txt", "changed while its parent had another name");
        }
        // Longer than any deletion waits.
        QTest::qWait(2500);
        QVERIFY2(named(srv.commands(), {"DELE", "RMD"}).isEmpty(),
                 qPrintable(named(srv.commands(), {"DELE", "RMD"}).join('\n')));
        QCOMPARE(digests(srv.root() + "/site"), sent);
        const QString missing = "the watched folder is missing: " + site;
        QTRY_VERIFY2_WITH_TIMEOUT(status.text() == "site: " + missing,
                                  qPrintable(status.text() + "\n" + lines.dump()), 10000);
        QCOMPARE(status.failures(), QStringList{"site: " + missing});  // the tray's tool tip
        QCOMPARE(lines.count("The watched folder is missing: " + site), 1);

        // Back under the same path, with changes made meanwhile.
        if (how == QLatin1String("moved away")) {
            QVERIFY(QDir().rename(moved, site));
            write_file(site + "/a.txt", "edited while away");
        } else if (how == QLatin1String("deleted")) {
            fill(site, "<h1>restored</h1>");
        } else if (mounted) {
            QVERIFY2(run("mount", {"-t", "tmpfs", "-o", "size=8m", "tmpfs", site}, &error),
                     qPrintable(error));
            unmount.active = true;
            fill(site, "<h1>remounted</h1>");
        } else {
            QVERIFY(QDir().rename(work, projects));
        }
        write_file(site + "/new.txt", "made after");
        QVERIFY2(lines.wait_for("The watched folder is back: " + site), qPrintable(lines.dump()));
        // The catch-up after the return may send a file again that the change events sent
        // already; while it is on its way the server's copy is short. Equal means equal and
        // watching, with nothing left on the way.
        {
            QElapsedTimer waited;
            waited.start();
            const auto settled = [&] {
                return status.text() == "site: watching" &&
                       digests(srv.root() + "/site") == digests(site);
            };
            while (!settled() && waited.elapsed() < 20000)
                QTest::qWait(50);
            QVERIFY2(settled(), qPrintable(QString::number(waited.elapsed()) + " ms, " +
                                           status.text() + "\n" + lines.dump()));
        }
        // Watched again: a change after its return is sent.
        write_file(site + "/sub/b.txt", "after the return");
        QTRY_VERIFY_WITH_TIMEOUT(digests(srv.root() + "/site") == digests(site), 20000);
        QVERIFY2(named(srv.commands(), {"DELE", "RMD"}).isEmpty(),
                 qPrintable(named(srv.commands(), {"DELE", "RMD"}).join('\n')));
    }

    // A long `rm -r` reports the deletions of the first files before the folder itself goes:
    // those waiting with their spell when the folder goes are part of its going, and are not
    // made, neither then nor once it is back without them.
    void deletions_just_before_the_folder_goes_are_not_made_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("scripted") << "scripted";
        QTest::newRow("vsftpd") << "vsftpd";
    }
    void deletions_just_before_the_folder_goes_are_not_made() {
        QFETCH(QString, server);
        if (server == QLatin1String("vsftpd") && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        TestVsftpdOptions logged;
        logged.log_commands = true;
        AnyServer srv =
            server == QLatin1String("scripted") ? AnyServer::scripted() : AnyServer::vsftpd(logged);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("site");
        QTemporaryDir base;
        const QString site = base.filePath("site");
        fill(site, "<h1>live</h1>");

        LineLog lines;
        auto timings = fast_timings();
        timings.catch_up_at_start = true;
        timings.deletion_hold = 0ms;      // the deletions reach their spell at once ...
        timings.deletion_spell = 3000ms;  // ... and wait there while the folder goes
        timings.folder_check_interval = 100ms;
        timings.connection_check_interval = 300ms;
        timings.pending_retry_age = 100ms;
        LarkspanObserverThread monitor(site, "site", srv.login(), srv.address(), lines.function(),
                                       true, srv.user(), srv.password(), timings);
        larkspan::sync::MonitorStatusLabel status;
        status.track(&monitor);
        monitor.start();
        struct Shutdown {
            LarkspanObserverThread& m;
            ~Shutdown() { m.shutdown(); }
        } shutdown{monitor};
        QTRY_VERIFY_WITH_TIMEOUT(digests(srv.root() + "/site") == digests(site), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(status.text() == "site: watching", 10000);
        const auto sent = digests(srv.root() + "/site");

        QVERIFY(QFile::remove(site + "/a.txt"));
        QVERIFY(QFile::remove(site + "/sub/b.txt"));
        QTest::qWait(300);  // taken from the queue, waiting with their spell
        const QString away = base.filePath("site.old");
        QVERIFY(QDir().rename(site, away));
        QVERIFY2(lines.wait_for("The watched folder is missing: " + site),
                 qPrintable(lines.dump()));
        QVERIFY(QDir().rename(away, site));
        QVERIFY2(lines.wait_for("The watched folder is back: " + site), qPrintable(lines.dump()));
        // Past the spell, and several connection checks that retry what waits.
        QTest::qWait(4000);
        QVERIFY2(
            named(srv.commands(), {"DELE", "RMD"}).isEmpty(),
            qPrintable(named(srv.commands(), {"DELE", "RMD"}).join('\n') + "\n" + lines.dump()));
        QCOMPARE(digests(srv.root() + "/site"), sent);
        QVERIFY2(status.text() == "site: watching", qPrintable(status.text()));
    }

    void a_folder_back_without_some_files_deletes_none_of_them_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("scripted") << "scripted";
        QTest::newRow("vsftpd") << "vsftpd";
    }

    // A folder made again with fewer files (a backup restored, a checkout of another branch):
    // the files it lacks stay on the server, also at every later catch-up.
    void a_folder_back_without_some_files_deletes_none_of_them() {
        QFETCH(QString, server);
        if (server == QLatin1String("vsftpd") && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        TestVsftpdOptions logged;
        logged.log_commands = true;
        AnyServer srv =
            server == QLatin1String("scripted") ? AnyServer::scripted() : AnyServer::vsftpd(logged);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("site");
        QTemporaryDir base;
        const QString site = base.filePath("site");
        fill(site, "<h1>live</h1>");
        LineLog lines;
        auto timings = fast_timings();
        timings.catch_up_at_start = true;
        timings.folder_check_interval = 100ms;
        LarkspanObserverThread monitor(site, "site", srv.login(), srv.address(), lines.function(),
                                       true, srv.user(), srv.password(), timings);
        monitor.start();
        struct Shutdown {
            LarkspanObserverThread& m;
            ~Shutdown() { m.shutdown(); }
        } shutdown{monitor};
        QTRY_VERIFY_WITH_TIMEOUT(digests(srv.root() + "/site") == digests(site), 20000);
        const auto sent = digests(srv.root() + "/site");
        QVERIFY(QDir(site).removeRecursively());
        QVERIFY(lines.wait_for("The watched folder is missing: " + site));
        QVERIFY(QDir().mkpath(site));
        write_file(site + "/a.txt", "alpha, restored from an older copy");
        QVERIFY(lines.wait_for("The watched folder is back: " + site));
        QTRY_COMPARE_WITH_TIMEOUT(srv.file("site/a.txt"),
                                  QByteArray("alpha, restored from an older copy"), 20000);
        // A catch-up as any other, later.
        const int compared = lines.count("Catch-up compared");
        monitor.synchronize_now();
        QVERIFY(lines.wait_for("Catch-up compared", compared + 1));
        QTest::qWait(500);
        QVERIFY2(named(srv.commands(), {"DELE", "RMD"}).isEmpty(),
                 qPrintable(named(srv.commands(), {"DELE", "RMD"}).join('\n')));
        auto now = digests(srv.root() + "/site");
        QCOMPARE(now.take("a.txt"), digests(site).value("a.txt"));
        auto kept = sent;
        kept.remove("a.txt");
        QCOMPARE(now, kept);
        QVERIFY2(lines.count("2 files on the server have no local copy under site") >= 1,
                 qPrintable(lines.dump()));
    }

    // A deletion the user makes is still carried out, after its short wait.
    void a_deletion_in_the_folder_is_still_mirrored() {
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("site");
        QTemporaryDir base;
        const QString site = base.filePath("site");
        fill(site, "x");
        LineLog lines;
        auto timings = fast_timings();
        timings.catch_up_at_start = true;
        LarkspanObserverThread monitor(site, "site", srv.login(), srv.address(), lines.function(),
                                       true, srv.user(), srv.password(), timings);
        monitor.start();
        struct Shutdown {
            LarkspanObserverThread& m;
            ~Shutdown() { m.shutdown(); }
        } shutdown{monitor};
        QTRY_VERIFY_WITH_TIMEOUT(digests(srv.root() + "/site") == digests(site), 20000);
        QVERIFY(QDir(site + "/sub").removeRecursively());
        QVERIFY(QFile::remove(site + "/a.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(digests(srv.root() + "/site") == digests(site), 20000);
        QCOMPARE(digests(site).keys(), QStringList{"index.html"});
    }
};

QTEST_MAIN(TestWatchedFolder)
#include "test_watched_folder.moc"
