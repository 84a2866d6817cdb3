// A seeded storm of file changes under a monitored folder: once the worker has caught up, the
// remote folder equals the local one byte for byte, and no write was sent more than twice.
// LARKSPAN_CHURN_SEED=<n> repeats a failed run.

#include "sync_fixture.h"

#include <QDirIterator>
#include <QRandomGenerator>
#include <QtTest>

#include <map>

using namespace larkspan_test;
using namespace std::chrono_literals;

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
    void churn_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("scripted") << "scripted";
        QTest::newRow("vsftpd") << "vsftpd";
    }
    void churn() {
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
};

QTEST_MAIN(TestSyncChurn)
#include "test_sync_churn.moc"
