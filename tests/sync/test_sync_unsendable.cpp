// Files the server cannot take under their names: each stays in the pending count with its
// reason, is reported once, and is not sent again and again; renamed to a name the server
// takes, it arrives.

#include "storage/settings_db.h"
#include "sync/observer_thread.h"

#include "sync_fixture.h"

#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

using namespace larkspan_test;
using namespace std::chrono_literals;
using larkspan::sync::SyncTimings;

namespace {

const QString kConfirmed = QStringLiteral("Upload confirmed: ");
const QString kNotYet = QStringLiteral("Not on the server yet: ");

int count_stor(const QStringList& commands, const QString& remote) {
    return commands.count(QStringLiteral("STOR ") + remote);
}

}  // namespace

class TestSyncUnsendable : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        const QString error = larkspan_test::make_settings_database();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    void names_the_server_cannot_take_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        for (const char* server : {"scripted", "vsftpd"}) {
            const QString s = QString::fromLatin1(server);
            QTest::newRow(qPrintable(s + ": line break in the name"))
                << s << "two\nlines.txt"
                << "cannot be sent: the name holds a line break";
            // Neither server lists UTF8 here: names go in Latin-1.
            QTest::newRow(qPrintable(s + ": name outside Latin-1"))
                << s << QString::fromUtf8("\xce\xa9mega.txt")
                << "cannot be sent: the server cannot store this name (it has no UTF-8)";
            // The scripted server refuses names matching a pattern; vsftpd answers 553 for a
            // file it cannot create (here one its user may not write).
            QTest::newRow(qPrintable(s + ": name refused with 553"))
                << s << "refused.txt"
                << (s == "scripted"
                        ? "cannot be sent: the server refuses the name (553 File name not allowed.)"
                        : "cannot be sent: the server refuses the name (553 Could not create "
                          "file.)");
            // Some servers store a name changed (a trailing space as "_"): the file is then
            // not there under its own name after a successful upload.
            QTest::newRow(qPrintable(s + ": name stored changed"))
                << s << "trailing.txt "
                << "cannot be sent: the server stores this name changed";
        }
    }

    void names_the_server_cannot_take() {
        QFETCH(QString, server);
        QFETCH(QString, name);
        QFETCH(QString, reason);
        if (server == "vsftpd" && !TestVsftpd::skip_reason().isEmpty())
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        if (server == "vsftpd" && name.endsWith(' '))
            QSKIP("vsftpd keeps every name as it is sent (a trailing space too)");
        FtpFaults faults;
        faults.refuse_names = QStringLiteral("^refused");
        faults.stored_name_change = QStringList{QStringLiteral(" $"), QStringLiteral("_")};
        TestVsftpdOptions vsftpd_options;
        vsftpd_options.log_commands = true;
        AnyServer srv =
            server == "scripted" ? AnyServer::scripted(faults) : AnyServer::vsftpd(vsftpd_options);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        if (server == "vsftpd" && name == "refused.txt") {
            // A file the server's user may not overwrite: vsftpd cannot create it.
            srv.put_file("mirror/refused.txt", "theirs");
            QVERIFY(::chown(QFile::encodeName(srv.root() + "/mirror/refused.txt").constData(), 0,
                            0) == 0);
            QVERIFY(::chmod(QFile::encodeName(srv.root() + "/mirror/refused.txt").constData(),
                            0444) == 0);
        }
        SyncTimings timings = fast_timings();
        timings.connection_check_interval = 200ms;
        timings.pending_retry_age = 100ms;
        MonitorRun run;
        QVERIFY(run.start(srv, "mirror", true, timings));
        MonitorStates states;
        states.follow(run.monitor.get());

        const QString local = run.path(name);
        write_file(local, "content of the file");
        const QString marker = run.path("marker.txt");
        write_file(marker, "m");
        const QString line = kNotYet + local + " (" + reason;
        QVERIFY2(run.lines.wait_for(line), qPrintable(run.lines.dump()));
        QVERIFY2(run.lines.wait_for(kConfirmed + marker), qPrintable(run.lines.dump()));
        // Counted, with its reason in the status.
        QVERIFY2(states.wait_for_start(reason, 1), qPrintable(states.last()));

        // Several connection checks later: reported once, not sent again.
        const int stors = count_stor(srv.commands(), "mirror/" + name);
        QTest::qWait(1500);
        QCOMPARE(count_stor(srv.commands(), "mirror/" + name), stors);
        QCOMPARE(run.lines.count(line), 1);
        QVERIFY2(states.last().startsWith(reason), qPrintable(states.last()));

        // Asked for: tried once more, still counted, not reported again.
        run.monitor->synchronize_now();
        QVERIFY2(run.lines.wait_for("Catch-up compared"), qPrintable(run.lines.dump()));
        QTest::qWait(800);
        QVERIFY2(states.wait_for_start(reason, 1), qPrintable(states.last()));
        QCOMPARE(run.lines.count(line), 1);
        const int after_sync = count_stor(srv.commands(), "mirror/" + name);
        QTest::qWait(1000);
        QCOMPARE(count_stor(srv.commands(), "mirror/" + name), after_sync);

        // Renamed to a name the server takes: sent, nothing pending.
        const QString good = run.path("good.txt");
        QVERIFY(QFile::rename(local, good));
        QVERIFY2(run.lines.wait_for(kConfirmed + good), qPrintable(run.lines.dump()));
        QVERIFY2(states.wait_for("watching/0"), qPrintable(states.last()));
        QCOMPARE(srv.file("mirror/good.txt"), QByteArray("content of the file"));
        QCOMPARE(srv.file("mirror/marker.txt"), QByteArray("m"));
        // What the server held under the refused name is not its to carry off.
        if (server == "vsftpd" && name == "refused.txt")
            QCOMPARE(srv.file("mirror/refused.txt"), QByteArray("theirs"));
    }
};

QTEST_MAIN(TestSyncUnsendable)
#include "test_sync_unsendable.moc"
