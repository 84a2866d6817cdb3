// A seeded storm of file changes under a monitored folder: once the worker has caught up, the
// remote folder equals the local one byte for byte, and no write was sent more than twice.
// LARKSPAN_CHURN_SEED=<n> repeats a failed run.

#include "storage/settings_db.h"

#include "flaky_proxy.h"
#include "support/scripted_dialogs.h"
#include "sync_fixture.h"

#include <QProcess>

#include <QDirIterator>
#include <QRandomGenerator>
#include <QtTest>

#include <atomic>
#include <map>

#include <sys/stat.h>

using namespace larkspan_test;
using namespace std::chrono_literals;
using larkspan::sync::SyncTimings;

namespace {

// Every file below `root`, by relative path, with its bytes.
std::map<QString, QByteArray> snapshot(const QString& root) {
    std::map<QString, QByteArray> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        files[QDir(root).relativeFilePath(path)] = f.readAll();
    }
    return files;
}

QString describe_difference(const std::map<QString, QByteArray>& local,
                            const std::map<QString, QByteArray>& remote) {
    QStringList out;
    for (const auto& [name, bytes] : local) {
        auto it = remote.find(name);
        if (it == remote.end())
            out << "missing remotely: " + name;
        else if (it->second != bytes)
            out << "different: " + name;
    }
    for (const auto& [name, bytes] : remote) {
        if (!local.count(name))
            out << "extra remotely: " + name;
    }
    return out.mid(0, 20).join('\n');
}

}  // namespace

class TestSyncChurn : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        const QString error = larkspan_test::make_settings_database();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void churn_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("scripted") << "scripted";
        QTest::newRow("vsftpd") << "vsftpd";
    }
    void churn() {
        // Its user deleted every file on purpose: a spell of many deletions is answered "Delete
        // on the Server".
        ScopedDialogs dialogs;
        dialogs->standing_choices[QStringLiteral("Confirm Deletion on the Server")] = 0;
        QFETCH(QString, server);
        if (server == "vsftpd" && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        quint32 seed = QRandomGenerator::global()->generate();
        if (qEnvironmentVariableIsSet("LARKSPAN_CHURN_SEED"))
            seed = qEnvironmentVariable("LARKSPAN_CHURN_SEED").toUInt();
        const QString tag = QStringLiteral("seed %1: ").arg(seed);
        QRandomGenerator random(seed);

        AnyServer srv = server == "scripted" ? AnyServer::scripted() : AnyServer::vsftpd();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        const QStringList folders{"", "d1", "d2", "d3/deep"};
        for (const QString& f : folders)
            srv.make_folder(f.isEmpty() ? "mirror" : "mirror/" + f);
        MonitorRun run;
        for (const QString& f : folders)
            QDir(run.local.path()).mkpath(f.isEmpty() ? "." : f);
        QVERIFY(run.start(srv, "mirror", true));

        // How often content arrived under each name: every create, rewrite, save and the
        // destination of every rename or move.
        std::map<QString, int> writes;
        QStringList existing;
        int counter = 0;
        const auto folder_path = [&](const QString& folder, const QString& name) {
            return folder.isEmpty() ? name : folder + "/" + name;
        };
        const auto content = [&] {
            QByteArray bytes(static_cast<int>(random.bounded(4096)), '\0');
            for (char& c : bytes)
                c = static_cast<char>(random.bounded(256));
            return bytes;
        };
        for (int op = 0; op < 300; ++op) {
            // Creates come more often than the other changes, so the tree grows.
            int kind = existing.isEmpty() ? 0 : static_cast<int>(random.bounded(8));
            if (kind > 5)
                kind = 0;
            if (kind == 0) {  // create
                const QString rel = folder_path(folders[random.bounded(folders.size())],
                                                QStringLiteral("f%1.bin").arg(counter++));
                write_file(run.path(rel), content());
                writes[rel] += 1;
                existing << rel;
            } else {
                const int index = static_cast<int>(random.bounded(existing.size()));
                const QString rel = existing[index];
                if (kind == 1) {  // rewrite in place
                    write_file(run.path(rel), content());
                    writes[rel] += 1;
                } else if (kind == 2) {  // editor's save through a temporary file
                    const QFileInfo info(rel);
                    const QString dir = info.path() == "." ? QString() : info.path();
                    const QString temp = folder_path(dir, "." + info.fileName() + ".swp");
                    write_file(run.path(temp), content());
                    QVERIFY(::rename(QFile::encodeName(run.path(temp)).constData(),
                                     QFile::encodeName(run.path(rel)).constData()) == 0);
                    writes[temp] += 1;
                    writes[rel] += 1;
                } else if (kind == 3 || kind == 4) {  // rename, or move to another folder
                    const QString folder =
                        kind == 3
                            ? (QFileInfo(rel).path() == "." ? QString() : QFileInfo(rel).path())
                            : folders[random.bounded(folders.size())];
                    const QString to =
                        folder_path(folder, QStringLiteral("f%1.bin").arg(counter++));
                    QVERIFY(QFile::rename(run.path(rel), run.path(to)));
                    writes[to] += 1;
                    existing[index] = to;
                } else {  // delete
                    QVERIFY(QFile::remove(run.path(rel)));
                    existing.removeAt(index);
                }
            }
            if (random.bounded(4) == 0)
                QThread::usleep(random.bounded(3000));
        }

        // The worker catches up: the remote folder equals the local one.
        const auto local = snapshot(run.local.path());
        QElapsedTimer timer;
        timer.start();
        std::map<QString, QByteArray> remote;
        while (timer.elapsed() < 120000) {
            remote = snapshot(srv.root() + "/mirror");
            if (remote == local)
                break;
            QTest::qWait(100);
        }
        if (remote != local) {
            // The history of the first differing file, for the failure report.
            const QString difference = describe_difference(local, remote);
            const QString name = difference.section('\n', 0, 0).section(": ", 1);
            QStringList history;
            QStringList names{QFileInfo(name).fileName()};
            const QStringList all = run.lines.all();
            for (int i = all.size() - 1; i >= 0; --i) {
                const QString& line = all[i];
                bool about = false;
                for (const QString& n : names)
                    about = about || line.contains("/" + n);
                if (!about)
                    continue;
                history.prepend(line);
                // Follow the file back through its renames.
                if (line.startsWith("Moved remote file: "))
                    names << QFileInfo(line.mid(19).section(" to ", 0, 0)).fileName();
            }
            QVERIFY2(remote == local, qPrintable(tag + difference + "\n" + history.join('\n')));
        }
        // Still equal once every change left has been handled.
        QTest::qWait(500);
        QVERIFY2(snapshot(srv.root() + "/mirror") == local, qPrintable(tag + "changed later"));
        run.monitor->shutdown();

        if (srv.has_command_log()) {
            std::map<QString, int> sent;
            for (const QString& command : srv.commands()) {
                if (command.startsWith("STOR mirror/"))
                    sent[command.mid(int(qstrlen("STOR mirror/")))] += 1;
            }
            for (const auto& [name, times] : sent) {
                QVERIFY2(times <= 2 * writes[name],
                         qPrintable(tag + QStringLiteral("%1 sent %2 times for %3 writes")
                                              .arg(name)
                                              .arg(times)
                                              .arg(writes[name])));
            }
        }
        qInfo("%s%zu files, %d lines", qPrintable(tag), local.size(), run.lines.all().size());
    }

    // Seeded changes of files and folders (creates, rewrites, editors' saves through swap
    // files, renames and moves of files and folders, deletes, folders moved out) with faults at
    // seeded moments:
    //   outage   the server unreachable for a while (every connection cut, new ones refused)
    //   kill     the server killed, and started again on the same folder after at least one
    //            connection check (the waits are the injected ones)
    //   drop     control connections dropped in the middle of transfers
    //   full     the remote disk full (transfers cut short, a part left), then freed
    //   refuse   a remote folder refused, then allowed
    // Once the last fault ended, the remote folder equals the local one byte for byte (excluded
    // names aside) within 45 s, nothing is pending any more, and while the faults lasted the
    // files that could not be sent were counted as pending.
    void converges_after_faults_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<quint32>("seed");
        QTest::addColumn<QStringList>("faults");
        QTest::addRow("scripted, seed 11: outage, drop")
            << QString("scripted") << 11u << QStringList{"outage", "drop"};
        QTest::addRow("scripted, seed 23: kill, full, refuse")
            << QString("scripted") << 23u << QStringList{"kill", "full", "refuse"};
        QTest::addRow("scripted, seed 37: all")
            << QString("scripted") << 37u
            << QStringList{"outage", "kill", "drop", "full", "refuse"};
        QTest::addRow("vsftpd, seed 11: outage, drop")
            << QString("vsftpd") << 11u << QStringList{"outage", "drop"};
        QTest::addRow("vsftpd, seed 29: kill, refuse")
            << QString("vsftpd") << 29u << QStringList{"kill", "refuse"};
    }
    void converges_after_faults() {
        // Its user deleted every file on purpose: a spell of many deletions is answered "Delete
        // on the Server".
        ScopedDialogs dialogs;
        dialogs->standing_choices[QStringLiteral("Confirm Deletion on the Server")] = 0;
        QFETCH(QString, server);
        QFETCH(quint32, seed);
        QFETCH(QStringList, faults);
        if (server == "vsftpd" && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        const QString tag = QStringLiteral("seed %1: ").arg(seed);
        QRandomGenerator random(seed);
        QTemporaryDir control;
        const QString full_flag = control.filePath("disk_full");
        const QString refused_file = control.filePath("refused");
        FtpFaults scripted_faults;
        if (faults.contains("drop"))
            scripted_faults.drop_stor_times = 3;  // the first transfers lose their connection
        scripted_faults.disk_full_flag = full_flag;
        scripted_faults.disk_full_keep = 1000;
        scripted_faults.refused_folders_file = refused_file;
        AnyServer srv =
            server == "scripted" ? AnyServer::scripted(scripted_faults) : AnyServer::vsftpd();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        FlakyProxy proxy(static_cast<quint16>(srv.address().section(':', -1).toUInt()));
        QVERIFY(proxy.up());
        MonitorRun run;
        SyncTimings timings = fast_timings();
        timings.connection_check_interval = 300ms;
        timings.pending_retry_age = 300ms;
        timings.connection_timeout = 1500ms;
        // The user allowed logins in the clear to this plain server for good: reconnects in the
        // background never ask.
        larkspan::storage::allow_plain_login(
            "127.0.0.1", static_cast<quint16>(proxy.address().section(':', -1).toUInt()));
        auto connection = std::make_shared<larkspan::ftp::Client>();
        connection->connect(proxy.address(), 3s);
        connection->login(srv.user(), srv.password());
        run.connection = connection;
        run.monitor = std::make_unique<LarkspanObserverThread>(
            run.local.path(), "mirror", connection, proxy.address(), run.lines.function(), true,
            srv.user(), srv.password(), timings);
        std::atomic<int> pending{0};
        std::atomic<int> most_pending{0};
        connect(
            run.monitor.get(), &LarkspanObserverThread::pending_changed, this,
            [&](int count) {
                pending = count;
                most_pending = std::max(most_pending.load(), count);
            },
            Qt::DirectConnection);
        run.monitor->start();
        QVERIFY(run.lines.wait_for("Observer started successfully"));

        // When each fault starts and ends (operation numbers), drawn from the seed: each in a
        // stretch of its own, so that every one of them is felt.
        constexpr int kOperations = 240;
        std::map<QString, std::pair<int, int>> when;
        const int stretch = 200 / int(faults.size());
        for (int i = 0; i < faults.size(); ++i) {
            const int length = stretch * 2 / 3 + int(random.bounded(stretch / 4));
            const int start = 20 + i * stretch + int(random.bounded(stretch - length));
            when[faults[i]] = {start, start + length};
        }
        std::map<QString, QElapsedTimer> began;
        QString refused_folder;  // remote, "mirror/d4"
        const auto refused_chmod = [&](bool refuse) {
            // vsftpd's user is no superuser: a folder it may not write is refused.
            ::chmod(QFile::encodeName(srv.root() + "/" + refused_folder).constData(),
                    refuse ? 0555 : 0777);
        };
        QStringList files;
        QStringList dirs{""};
        // Outages and kills may overlap: the relay is up only when none holds it down.
        int held_down = 0;
        const auto hold_down = [&] {
            if (held_down++ == 0)
                proxy.down();
        };
        const auto release = [&] { return --held_down > 0 || proxy.up(); };
        const auto fault_step = [&](int op, QStringList& dirs) {
            for (const auto& [fault, span] : when) {
                const bool begins = op == span.first;
                const bool ends = op == span.second;
                if (!begins && !ends)
                    continue;
                // In the dump, where the faults lie among the monitor's lines.
                run.lines.function()(QStringLiteral("[test] %1 %2 at operation %3")
                                         .arg(fault, begins ? "begins" : "ends")
                                         .arg(op));
                if (begins) {
                    began[fault].start();
                } else {
                    // Every fault lasts a while, so that the worker meets it even when it was
                    // busy with what an earlier one left.
                    while (began[fault].elapsed() < 1000)
                        QTest::qWait(20);
                }
                if (fault == "outage") {
                    if (begins)
                        hold_down();
                    else
                        QVERIFY(release());
                } else if (fault == "kill") {
                    if (begins) {
                        hold_down();  // cuts every connection
                        srv.stop();
                        QVERIFY(release());  // connections now find nobody listening
                    } else {
                        // Down for several connection checks, as 60 s are at least one.
                        QVERIFY2(srv.start(), qPrintable(srv.error()));
                        proxy.retarget(
                            static_cast<quint16>(srv.address().section(':', -1).toUInt()));
                        if (srv.is_vsftpd()) {
                            // The test's vsftpd account is made anew, maybe with another user
                            // id: what the first one wrote stays writable, as for a server
                            // that restarts under the same account.
                            QDirIterator it(srv.root() + "/mirror",
                                            QDir::AllEntries | QDir::NoDotAndDotDot,
                                            QDirIterator::Subdirectories);
                            while (it.hasNext()) {
                                const QString path = it.next();
                                ::chmod(QFile::encodeName(path).constData(),
                                        QFileInfo(path).isDir() ? 0777 : 0666);
                            }
                        }
                    }
                } else if (fault == "drop" && srv.is_vsftpd()) {
                    // Connections cut at once wherever they are, transfers included.
                    hold_down();
                    QVERIFY(release());
                } else if (fault == "full") {
                    if (begins) {
                        write_file(full_flag, "full");
                        // A file larger than what fits, written while the disk is full.
                        const QString rel = QStringLiteral("full%1.bin").arg(op);
                        write_file(run.path(rel), QByteArray(3000, 'F'));
                        files << rel;
                    } else {
                        // Freed once the worker has met the full disk.
                        QElapsedTimer met;
                        met.start();
                        while (!run.lines.dump().contains("451 Failure writing") &&
                               met.elapsed() < 15000)
                            QTest::qWait(20);
                        QFile::remove(full_flag);
                    }
                } else if (fault == "refuse") {
                    if (begins) {
                        // A folder the changes still use.
                        const QString dir = dirs.size() > 1
                                                ? dirs[1 + int(random.bounded(dirs.size() - 1))]
                                                : QString();
                        refused_folder = dir.isEmpty() ? QString("mirror") : "mirror/" + dir;
                        if (srv.is_vsftpd())
                            refused_chmod(true);
                        else
                            write_file(refused_file, "/" + refused_folder.toUtf8() + "\n");
                    } else {
                        if (srv.is_vsftpd())
                            refused_chmod(false);
                        else
                            QFile::remove(refused_file);
                    }
                }
            }
        };

        int counter = 0;
        QTemporaryDir outside;
        const auto in = [](const QString& dir, const QString& name) {
            return dir.isEmpty() ? name : dir + "/" + name;
        };
        for (int op = 0; op < kOperations; ++op) {
            fault_step(op, dirs);
            if (QTest::currentTestFailed())
                return;
            const int kind = files.isEmpty() ? 0 : static_cast<int>(random.bounded(10));
            if (kind <= 3) {  // create, sometimes in a new folder
                QString dir = dirs[random.bounded(dirs.size())];
                if (random.bounded(5) == 0) {
                    dir = in(dir, QStringLiteral("d%1").arg(counter++));
                    QDir(run.local.path()).mkpath(dir);
                    dirs << dir;
                }
                const QString rel = in(dir, QStringLiteral("f%1.bin").arg(counter++));
                write_file(run.path(rel),
                           QByteArray(int(random.bounded(5000)), char('a' + op % 26)));
                files << rel;
            } else if (kind == 4) {  // rewrite
                write_file(run.path(files[random.bounded(files.size())]),
                           QByteArray(int(random.bounded(5000)), char('A' + op % 26)));
            } else if (kind == 5) {  // editor's save through a swap file
                const QString rel = files[random.bounded(files.size())];
                const QString swap = in(QFileInfo(rel).path() == "." ? "" : QFileInfo(rel).path(),
                                        "." + QFileInfo(rel).fileName() + ".swp");
                write_file(run.path(swap), "saved " + QByteArray::number(op));
                QVERIFY(::rename(QFile::encodeName(run.path(swap)).constData(),
                                 QFile::encodeName(run.path(rel)).constData()) == 0);
            } else if (kind == 6) {  // rename a file
                const int i = int(random.bounded(files.size()));
                const QString to =
                    in(dirs[random.bounded(dirs.size())], QStringLiteral("f%1.bin").arg(counter++));
                QVERIFY(QFile::rename(run.path(files[i]), run.path(to)));
                files[i] = to;
            } else if (kind == 7) {  // delete a file
                QFile::remove(run.path(files.takeAt(int(random.bounded(files.size())))));
            } else if (dirs.size() > 1) {  // rename a folder, or move it out
                const int i = 1 + int(random.bounded(dirs.size() - 1));
                const QString from = dirs[i];
                const bool out = kind == 9;
                const QString to =
                    out ? outside.filePath(QStringLiteral("o%1").arg(counter++))
                        : in(QFileInfo(from).path() == "." ? "" : QFileInfo(from).path(),
                             QStringLiteral("r%1").arg(counter++));
                QVERIFY(QDir().rename(run.path(from), out ? to : run.path(to)));
                QStringList kept_dirs;
                for (const QString& d : dirs) {
                    if (d == from || d.startsWith(from + "/")) {
                        if (!out)
                            kept_dirs << to + d.mid(from.size());
                    } else {
                        kept_dirs << d;
                    }
                }
                dirs = kept_dirs;
                QStringList kept;
                for (const QString& f : files) {
                    if (f.startsWith(from + "/")) {
                        if (!out)
                            kept << to + f.mid(from.size());
                    } else {
                        kept << f;
                    }
                }
                files = kept;
            }
            if (random.bounded(3) == 0)
                QTest::qWait(int(random.bounded(30)));
        }
        // Faults still under way end now.
        for (auto& [fault, span] : when) {
            if (span.second >= kOperations) {
                const int end = span.second;
                span = {-1, end};
                fault_step(end, dirs);
            }
        }
        const auto local = snapshot(run.local.path());
        QElapsedTimer timer;
        timer.start();
        std::map<QString, QByteArray> remote;
        while (timer.elapsed() < 45000) {
            remote = snapshot(srv.root() + "/mirror");
            if (remote == local && pending == 0)
                break;
            QTest::qWait(200);
        }
        // LARKSPAN_CHURN_DUMP=<file>: every line of the run, for a look at what happened, in
        // <file>-<server>-<seed> (each row a file of its own).
        if (qEnvironmentVariableIsSet("LARKSPAN_CHURN_DUMP")) {
            QFile dump(qEnvironmentVariable("LARKSPAN_CHURN_DUMP") +
                       QStringLiteral("-%1-%2").arg(server).arg(seed));
            if (dump.open(QIODevice::WriteOnly))
                dump.write(run.lines.dump().toUtf8());
        }
        if (remote != local) {
            const QString difference = describe_difference(local, remote);
            const QString name = difference.section('\n', 0, 0).section(": ", 1);
            QStringList about;
            for (const QString& line : run.lines.all()) {
                if (line.contains("/" + name) || line.startsWith("Catch") ||
                    line.contains("no local copy") || line.startsWith("Reconnection") ||
                    line.startsWith("Failed to reconnect"))
                    about << line;
            }
            QVERIFY2(remote == local, qPrintable(tag + difference + "\n" + about.join('\n')));
        }
        QVERIFY2(pending == 0, qPrintable(tag + QStringLiteral("%1 still pending").arg(pending)));
        // Every fault was felt.
        const QString lines = run.lines.dump();
        if (faults.contains("outage") || faults.contains("kill"))
            QVERIFY2(lines.contains("Reconnection successful"), qPrintable(tag));
        if (faults.contains("drop"))
            QVERIFY2(lines.contains("FTP error during upload") ||
                         lines.contains("Attempting to reconnect"),
                     qPrintable(tag));
        if (faults.contains("full"))
            QVERIFY2(lines.contains("451 Failure writing"), qPrintable(tag));
        QVERIFY2(most_pending > 0, qPrintable(tag + "nothing was ever pending"));
        qInfo("%s%zu files equal %lld ms after the last fault; at most %d pending", qPrintable(tag),
              local.size(), static_cast<long long>(timer.elapsed()), most_pending.load());
    }
};

QTEST_MAIN(TestSyncChurn)
#include "test_sync_churn.moc"
