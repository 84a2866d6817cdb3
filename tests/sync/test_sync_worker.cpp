// The sync worker and its monitor against real FTP servers on loopback: the upload, delete and
// rename pipeline, the overwrite question, connection keeping and the faults of real servers.

#include "storage/settings_db.h"
#include "sync/observer_thread.h"
#include "sync/sync_worker.h"

#include "support/scripted_dialogs.h"
#include "sync_fixture.h"

#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

using namespace larkspan_test;
using namespace std::chrono_literals;
using larkspan::sync::SyncTimings;

// Makes the fault settings storable in a QVariant, which Qt Test needs to keep them as a table
// column: faults_data() and probe_before_upload_data() both add one with addColumn<FtpFaults>. It
// has to stand at global scope and before the first such use.
Q_DECLARE_METATYPE(larkspan_test::FtpFaults)

namespace {

// Tests append a full local path to this, and sometimes " to " and the remote path, so the
// trailing space is part of the match. Waiting for this line is how most tests learn that an
// upload has finished.
const QString kConfirmed = QStringLiteral("Upload confirmed: ");
// A row of faults_data() whose expected list ends with this text marks an upload that was given
// up; faults() then also requires the line about the file staying pending.
const QString kGivenUp = QStringLiteral("Failed to upload ");

// Whether `expected` appear in `lines` in this order (other lines may come between).
bool in_order(const QStringList& lines, const QStringList& expected, QString* missing) {
    // The position in the log, which moves forward and is not reset between expected texts. A text
    // that was logged, but only before the previous match, therefore counts as missing. Each
    // expected text is compared with the beginning of a line, not with the whole line.
    int at = 0;
    for (const QString& want : expected) {
        while (at < lines.size() && !lines[at].startsWith(want))
            ++at;
        if (at == lines.size()) {
            *missing = want;
            // The caller's string is written on failure alone and names the first expected text
            // that could not be placed; the texts after it are not looked at. On success the
            // string keeps its old value.
            return false;
        }
        // Steps past the matched line so that one line cannot serve two expected texts. With
        // "Retrying upload: " expected twice and logged once, the second search starts behind the
        // only match, reaches the end and fails.
        ++at;
    }
    // An empty expected list also ends here. The row about a file created and deleted before it
    // was handled uses that and rests on its other columns instead.
    return true;
}

// Compares the first word as a whole, and returns the full commands in their order. Callers can
// thus check the number of commands, their arguments, or both at once, as in comparing with the
// list "DELE mirror/a.txt", where a second DELE would fail as well.
QStringList commands_named(const QStringList& commands, const QString& verb) {
    QStringList out;
    for (const QString& c : commands) {
        if (c.section(QLatin1Char(' '), 0, 0) == verb)
            out.append(c);
    }
    return out;
}

// Scripted answers, with a hook that runs while a question's box is open (before it is
// answered), as the event loop runs under a real modal box.
class HoldingDialogs : public ScriptedDialogs {
  public:
    // Runs at every question for as long as it is set; an empty function is skipped. It usually
    // captures locals of the test by reference, so no question may come after those are gone.
    std::function<void()> while_open;
    QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                         QMessageBox::StandardButtons buttons,
                                         QMessageBox::StandardButton default_button) override {
        if (while_open)
            while_open();
        // The scripted answer is fetched only after the hook has returned, so whatever the hook
        // waits for happens before the caller learns the answer.
        return ScriptedDialogs::question(parent, title, text, buttons, default_button);
    }
};

// Installs a HoldingDialogs for its lifetime.
class ScopedProvider {
  public:
    // Hands the caller a plain pointer to an object that the dialog system owns from here on. The
    // pointer has to be taken before the move, since the unique_ptr is empty afterwards, and it
    // may be used only while this ScopedProvider lives.
    explicit ScopedProvider(HoldingDialogs*& dialogs) {
        auto provider = std::make_unique<HoldingDialogs>();
        provider->standing_choices[QStringLiteral("Send the password unencrypted?")] = 0;
        dialogs = provider.get();
        previous_ = larkspan::ui::set_dialog_provider(std::move(provider));
    }
    // Puts the earlier provider back and drops the HoldingDialogs, which leaves the pointer given
    // to the caller dangling. A monitor that may still ask something has to be destroyed first;
    // declaring the MonitorRun after the provider gives that order.
    ~ScopedProvider() { larkspan::ui::set_dialog_provider(std::move(previous_)); }

  private:
    // The provider that was installed before, owned here in the meantime so that it survives the
    // test and can be put back unchanged.
    std::unique_ptr<larkspan::ui::DialogProvider> previous_;
};

// An empty reason means that vsftpd can be used. The text is written in either case, so a caller
// can pass it straight to QSKIP when the result is false.
bool vsftpd_usable(QString* why) {
    *why = TestVsftpd::skip_reason();
    return why->isEmpty();
}

}  // namespace

class TestSyncWorker : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        // The helper returns an error text, empty on success. Qt Test runs this slot once before
        // the tests, and a failure here keeps them from running.
        const QString error = larkspan_test::make_settings_database();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }

    // Runs before each test and again before each data row. A missing interpreter makes the row
    // fail without running its body, whereas a missing vsftpd merely skips the rows that name it.
    void init() { QVERIFY(QFile::exists("/usr/bin/python3")); }

    // The rule has two results: the path below the local folder and the remote path built from it.
    // The rows vary one thing at a time, mainly a slash at the end of either folder, which must
    // neither be doubled nor lost: "/www/" and "docs/a.txt" give "/www/docs/a.txt", the same as
    // "/www" does.
    void remote_path_rule_data() {
        QTest::addColumn<QString>("local_folder");
        QTest::addColumn<QString>("remote_folder");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("remote");
        QTest::newRow("subfolder") << "/sync"
                                   << "/www"
                                   << "/sync/docs/a.txt"
                                   << "docs/a.txt"
                                   << "/www/docs/a.txt";
        QTest::newRow("remote ends with /") << "/sync"
                                            << "/www/"
                                            << "/sync/docs/a.txt"
                                            << "docs/a.txt"
                                            << "/www/docs/a.txt";
        QTest::newRow("local ends with /") << "/sync/"
                                           << "/www"
                                           << "/sync/a.txt"
                                           << "a.txt"
                                           << "/www/a.txt";
        // With an empty remote folder no separator may be put in front. Joining "" and
        // "docs/a.txt" with a slash would give "/docs/a.txt", a path from the server's root
        // instead of one from the login's working folder.
        QTest::newRow("empty remote: relative to the working folder") << "/sync"
                                                                      << ""
                                                                      << "/sync/docs/a.txt"
                                                                      << "docs/a.txt"
                                                                      << "docs/a.txt";
        QTest::newRow("relative remote") << "/sync"
                                         << "site"
                                         << "/sync/a.txt"
                                         << "a.txt"
                                         << "site/a.txt";
        // The literals hold a single backslash, which is an ordinary character in a Linux file
        // name. Treating it as a separator would turn the file a\b.txt into a file b.txt in a
        // folder a.
        QTest::newRow("backslash is part of the name") << "/sync"
                                                       << "/www"
                                                       << "/sync/a\\b.txt"
                                                       << "a\\b.txt"
                                                       << "/www/a\\b.txt";
    }
    void remote_path_rule() {
        QFETCH(QString, local_folder);
        QFETCH(QString, remote_folder);
        QFETCH(QString, file);
        QFETCH(QString, relative);
        QFETCH(QString, remote);
        const auto got = larkspan::sync::remote_path_of(local_folder, remote_folder, file);
        QCOMPARE(got.relative, relative);
        QCOMPARE(got.remote, remote);
    }

    // Each local change reaches both real servers as the one command it needs; folder changes
    // send nothing.
    void mirrors_changes_on_real_servers_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("action");
        // Two servers times seven actions give fourteen rows, named like "vsftpd: rename", so one
        // combination can be run by its name from the command line.
        for (const char* server : {"scripted", "vsftpd"}) {
            for (const char* action :
                 {"create", "rewrite", "delete", "rename", "move", "folders", "backslash"}) {
                QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(server, action)))
                    << server << action;
            }
        }
    }
    void mirrors_changes_on_real_servers() {
        QFETCH(QString, server);
        QFETCH(QString, action);
        QString why;
        if (server == "vsftpd" && !vsftpd_usable(&why))
            QSKIP(qPrintable(why));
        AnyServer srv = server == "scripted" ? AnyServer::scripted() : AnyServer::vsftpd();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        // The subfolder exists on both sides before the monitor starts. The "move" action needs it
        // as a destination, and "folders" renames it locally and expects the server's copy to
        // follow.
        srv.make_folder("mirror/sub");
        MonitorRun run;
        QDir(run.local.path()).mkpath("sub");
        // These four actions work on a file that is already on both sides with the same content.
        // It is written before the monitor starts, so that the action itself is the first change
        // the monitor sees.
        if (action == "delete" || action == "rename" || action == "move" || action == "rewrite") {
            write_file(run.path("a.txt"), "old");
            srv.put_file("mirror/a.txt", "old");
        }
        // The last argument selects the quick connect, under which existing remote files are
        // replaced without a question. The "rewrite" action relies on it, as no answer is scripted
        // here.
        QVERIFY(run.start(srv, "mirror", true));
        // Forgets the commands of the login and the start. The checks at the end compare exact
        // lists and counts, which must cover the one action and nothing before it.
        srv.clear_commands();
        const QString local_a = run.path("a.txt");

        if (action == "create") {
            write_file(local_a, "hello");
            QVERIFY2(run.lines.wait_for(kConfirmed + local_a + " to mirror/a.txt"),
                     qPrintable(run.lines.dump()));
            // Gives a second queueing of the same file time to show up in the log. Counting right
            // after the confirmation could pass simply because the extra line had not been written
            // yet.
            QTest::qWait(300);
            // Sent once, when the writer closed it.
            QCOMPARE(run.lines.count("Queued file for upload: " + local_a), 1);
            QCOMPARE(srv.file("mirror/a.txt"), QByteArray("hello"));
        } else if (action == "rewrite") {
            write_file(local_a, "new content");
            QVERIFY2(run.lines.wait_for(kConfirmed + local_a), qPrintable(run.lines.dump()));
            QCOMPARE(srv.file("mirror/a.txt"), QByteArray("new content"));
        } else if (action == "delete") {
            QFile::remove(local_a);
            QVERIFY2(run.lines.wait_for("Deleted remote file: mirror/a.txt"),
                     qPrintable(run.lines.dump()));
            QVERIFY(!srv.exists("mirror/a.txt"));
        } else if (action == "rename") {
            QVERIFY(QFile::rename(local_a, run.path("b.txt")));
            QVERIFY2(run.lines.wait_for("Moved remote file: mirror/a.txt to mirror/b.txt"),
                     qPrintable(run.lines.dump()));
            // The content is still "old": together with the check for zero STOR commands further
            // down this shows that the server renamed its copy and that nothing was sent again.
            QCOMPARE(srv.file("mirror/b.txt"), QByteArray("old"));
            QVERIFY(!srv.exists("mirror/a.txt"));
        } else if (action == "move") {
            QVERIFY(QFile::rename(local_a, run.path("sub/a.txt")));
            QVERIFY2(run.lines.wait_for("Moved remote file: mirror/a.txt to mirror/sub/a.txt"),
                     qPrintable(run.lines.dump()));
            QCOMPARE(srv.file("mirror/sub/a.txt"), QByteArray("old"));
        } else if (action == "folders") {
            // The new folder is made, renamed and removed while empty, which must leave no trace
            // in the log or on the server. Only the rename of "sub", which the server also has,
            // may cause a command.
            QDir local(run.local.path());
            QVERIFY(local.mkdir("new"));
            QVERIFY(local.rename("new", "renamed"));
            QVERIFY(local.rmdir("renamed"));
            QVERIFY(local.rename("sub", "sub2"));
            // A file change afterwards marks the point where every folder change was handled.
            write_file(run.path("z.txt"), "z");
            QVERIFY2(run.lines.wait_for(kConfirmed + run.path("z.txt")),
                     qPrintable(run.lines.dump()));
            // A list of permitted lines rather than of forbidden ones: anything the monitor says
            // beyond its start, the marker file z.txt and the one folder rename makes the row
            // fail.
            for (const QString& line : run.lines.all()) {
                QVERIFY2(line.contains("z.txt") || line.startsWith("Starting observer") ||
                             line.startsWith("Observer started") ||
                             line == "Moved remote folder: mirror/sub to mirror/sub2",
                         qPrintable(line));
            }
            // Empty folders are not made on the server; a folder the server has is renamed.
            for (const char* verb : {"MKD", "RMD", "DELE", "XMKD", "XRMD"})
                QVERIFY(commands_named(srv.commands(), verb).isEmpty());
            // Asked only where the server keeps a command log. For the other server the folder's
            // new name on disk, checked next, has to do as proof.
            if (srv.has_command_log())
                QVERIFY(commands_named(srv.commands(), "RNFR").contains("RNFR mirror/sub"));
            QVERIFY(srv.exists("mirror/sub2"));
        } else if (action == "backslash") {
            const QString name = run.path("a\\b.txt");
            write_file(name, "bs");
            QVERIFY2(run.lines.wait_for(kConfirmed + name + " to mirror/a\\b.txt"),
                     qPrintable(run.lines.dump()));
            QCOMPARE(srv.file("mirror/a\\b.txt"), QByteArray("bs"));
        }
        // The "folders" action is left out because it has made its own checks on the commands
        // above.
        if (srv.has_command_log() && action != "folders") {
            const QStringList commands = srv.commands();
            if (action == "delete")
                QCOMPARE(commands_named(commands, "DELE"), QStringList{"DELE mirror/a.txt"});
            // A move into another folder is the same operation for FTP as a rename: one RNFR with
            // the old path, and no transfer.
            if (action == "rename" || action == "move") {
                QCOMPARE(commands_named(commands, "RNFR"), QStringList{"RNFR mirror/a.txt"});
                QCOMPARE(commands_named(commands, "STOR").size(), 0);
            }
            // With a quick connect no existence check comes before the transfer.
            if (action == "create")
                QCOMPARE(commands_named(commands, "SIZE").size(), 1);  // the size check only
        }
    }

    // Without a quick connect an existing remote file is overwritten only after Yes. The
    // connection is in ASCII mode after a listing, where servers refuse SIZE: the existence
    // check must still see the file.
    void overwrite_question_data() {
        // The button travels through the table as an int and is cast back to a StandardButton in
        // the test.
        QTest::addColumn<int>("answer");
        QTest::newRow("Yes") << int(QMessageBox::Yes);
        QTest::newRow("No") << int(QMessageBox::No);
        // Escape or the window's close button: the box gives no answer, which is not a Yes.
        QTest::newRow("box closed without an answer") << int(QMessageBox::NoButton);
    }
    void overwrite_question() {
        QFETCH(int, answer);
        const bool yes = answer == QMessageBox::Yes;
        ScopedDialogs dialogs;
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        // The server's copy was not put there by this monitor, which is what makes the question
        // necessary. Its content "remote" differs from anything local, so the checks at the end
        // can tell whether it was replaced.
        srv.put_file("mirror/a.txt", "remote");
        MonitorRun run;
        write_file(run.path("a.txt"), "old");
        QVERIFY(run.start(srv, "mirror", false));
        {
            // The monitor's thread uses the same connection. FTP replies carry no mark of the
            // command they belong to, so a listing made without the lock could get mixed up with
            // the monitor's own commands. The block ends before the file is changed, which frees
            // the connection for the upload.
            std::lock_guard<std::mutex> lock(run.connection->mutex());
            run.connection->nlst("mirror");  // as a tree load leaves it: TYPE A
        }
        // Queued before the file changes, because the question can come at any moment after that.
        dialogs->question_answers.enqueue(static_cast<QMessageBox::StandardButton>(answer));
        QFile f(run.path("a.txt"));
        QVERIFY(f.open(QIODevice::Append));  // one change: closed after writing
        f.write("+local");
        f.close();
        if (yes) {
            QVERIFY2(run.lines.wait_for(kConfirmed), qPrintable(run.lines.dump()));
            QCOMPARE(srv.file("mirror/a.txt"), QByteArray("old+local"));
        } else {
            // For both other answers the log has to say that the upload was cancelled. The
            // server's file must be untouched, and no STOR may have been started, since a STOR
            // would already cut the old content.
            QVERIFY2(run.lines.wait_for("File overwrite canceled: mirror/a.txt"),
                     qPrintable(run.lines.dump()));
            QCOMPARE(srv.file("mirror/a.txt"), QByteArray("remote"));
            QVERIFY(commands_named(srv.commands(), "STOR").isEmpty());
        }
        const auto asked = dialogs->of_kind("question");
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].title, QStringLiteral("Confirm Overwrite"));
        QCOMPARE(asked[0].text,
                 QStringLiteral("File mirror/a.txt already exists. Do you want to overwrite it?"));
        // A SIZE refused because of the ASCII mode left by the listing would be logged as this
        // error. Its absence shows that the existence check got a usable reply.
        QVERIFY(run.lines.starting("FTP error checking file existence").isEmpty());
    }

    // While "Confirm Overwrite" waits for the user, every other change goes on: another file is
    // sent and confirmed before the box is answered; the file asked about then goes with the
    // content it has at the answer.
    void overwrite_question_holds_nothing_back() {
        // Declared before the provider that fills it in. The monitor comes later still, so it ends
        // while these dialogs are installed and its questions still have somewhere to go.
        HoldingDialogs* dialogs = nullptr;
        ScopedProvider provider(dialogs);
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        srv.put_file("mirror/a.txt", "remote");
        MonitorRun run;
        QVERIFY(run.start(srv, "mirror", false));
        bool other_sent_while_open = false;
        // Runs inside the question about a.txt. It waits up to ten seconds for b.txt to be
        // confirmed; if the open question held the worker back, the wait would run out and the
        // flag would stay false.
        dialogs->while_open = [&] {
            // As a modal box does: the event loop runs while the user reads.
            write_file(run.path("b.txt"), "other file");
            write_file(run.path("a.txt"), "local, saved again while the box is open");
            other_sent_while_open = run.lines.wait_for(kConfirmed + run.path("b.txt"), 1, 10000);
        };
        // One answer for one question. Saving a.txt again while its box is open must not bring a
        // second box, which the count below checks.
        dialogs->question_answers.enqueue(QMessageBox::Yes);
        write_file(run.path("a.txt"), "local");
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("a.txt")), qPrintable(run.lines.dump()));
        // Read only after a.txt has been confirmed: that upload needs the answer, and the answer
        // comes after the hook has set the flag.
        QVERIFY2(other_sent_while_open, qPrintable(run.lines.dump()));
        QCOMPARE(dialogs->of_kind("question").size(), 1);
        // The content is that of the second save, made inside the hook, and not the "local" that
        // caused the question.
        QCOMPARE(srv.file("mirror/a.txt"), QByteArray("local, saved again while the box is open"));
        QCOMPARE(srv.file("mirror/b.txt"), QByteArray("other file"));
        // Its own file from now on: the next save is sent without a question.
        write_file(run.path("a.txt"), "third");
        // Waits for the second confirmation of the same path, as the log still holds the first
        // one.
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("a.txt"), 2),
                 qPrintable(run.lines.dump()));
        QCOMPARE(dialogs->of_kind("question").size(), 1);
    }

    // A transfer of the monitor's own that broke off leaves a part on the server: the retry
    // overwrites it without asking, since the monitor sent it itself.
    void own_partial_upload_is_not_asked_about() {
        ScopedDialogs dialogs;
        FtpFaults drop;
        // The first STOR breaks off and the next one goes through, so a single retry is enough.
        drop.drop_stor_times = 1;
        AnyServer srv = AnyServer::scripted(drop);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        // The retry has to log in again, and that login is in the clear. Without this permission
        // it could bring a question of its own, while the test demands that there be none at all.
        larkspan::storage::allow_plain_login(
            "127.0.0.1", static_cast<quint16>(srv.address().section(':', -1).toUInt()));
        MonitorRun run;
        // Started without the quick connect, so the existence check is active. Otherwise the
        // absence of a question would prove nothing.
        QVERIFY(run.start(srv, "mirror", false));
        write_file(run.path("a.txt"), QByteArray(200000, 'x'));
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("a.txt")), qPrintable(run.lines.dump()));
        QVERIFY(run.lines.count("FTP error during upload: ") >= 1);
        QCOMPARE(dialogs->of_kind("question").size(), 0);
        QCOMPARE(srv.file("mirror/a.txt"), QByteArray(200000, 'x'));
    }

    // Faults of real servers, each ending the upload of one file in a known way.
    void faults_data() {
        QTest::addColumn<FtpFaults>("faults");
        QTest::addColumn<bool>("quick");
        QTest::addColumn<int>("check_ms");          // connection check interval
        QTest::addColumn<int>("idle_ms");           // idle time before the change
        QTest::addColumn<bool>("cut_session");      // the shared connection is closed first
        QTest::addColumn<QString>("password");      // the worker's login for reconnects
        QTest::addColumn<QStringList>("expected");  // line beginnings, in order
        QTest::addColumn<int>("stors");
        QTest::addColumn<int>("retry_waits");
        QTest::addColumn<int>("reconnect_waits");
        QTest::addColumn<QStringList>("absent");  // line beginnings that must not appear

        FtpFaults idle;
        idle.idle_timeout = 1.0;
        QTest::newRow("idle connection dropped, noticed at the check")
            << idle << true << 1500 << 1800 << false << "secret"
            << QStringList{"Connection lost. Attempting to reconnect...",
                           "Attempting to reconnect...", "Reconnection successful",
                           "Queued file for upload", kConfirmed}
            << 1 << 0 << 0 << QStringList{"Reconnection attempt", "FTP error"};
        QTest::newRow("idle connection dropped, noticed at the upload")
            << idle << true << 60000 << 1400 << false << "secret"
            << QStringList{"Queued file for upload", "Attempting to reconnect...",
                           "Reconnection successful", kConfirmed}
            << 1 << 0 << 0 << QStringList{"Connection lost", "FTP error"};

        FtpFaults drop;
        drop.drop_stor_times = 1;
        QTest::newRow("dropped in the middle of a STOR")
            << drop << true << 60000 << 0 << false << "secret"
            << QStringList{"Uploading file",
                           "FTP error during upload: ",
                           "Retrying upload: ",
                           "Attempting to reconnect...",
                           "Reconnection successful",
                           "Uploading file",
                           kConfirmed}
            << 2 << 1 << 0 << QStringList{};

        FtpFaults no_size;
        no_size.no_size = true;
        QTest::newRow("server without SIZE")
            << no_size << true << 60000 << 0 << false << "secret"
            << QStringList{"FTP error during upload: 500 ", "Retrying upload: ",
                           "FTP error during upload: 500 ", "Retrying upload: ",
                           "FTP error during upload: 500 ", "Retrying upload: ",
                           "FTP error during upload: 500 ", kGivenUp}
            << 4 << 3 << 0 << QStringList{};
        QTest::newRow("server without SIZE, existence asked")
            << no_size << false << 60000 << 0 << false << "secret"
            << QStringList{"FTP error checking file existence: 500 ",
                           "FTP error during upload: 500 ", kGivenUp}
            << 4 << 3 << 0 << QStringList{};

        // The same password would be refused again (and counted by a server that locks
        // accounts): one attempt, no wait for a second.
        QTest::newRow("login refused on reconnect")
            << FtpFaults{} << true << 60000 << 0 << true << "wrong"
            << QStringList{"Attempting to reconnect...", "Reconnection attempt 1 failed: 530",
                           "Reconnection stopped: the server refused the login: 530",
                           "Failed to reconnect after multiple attempts", "Failed to upload "}
            << 0 << 0 << 0
            << QStringList{"Connection lost", "Reconnection successful", "Reconnection attempt 2"};

        FtpFaults short_size;
        short_size.replies["SIZE"] = "213 3";
        QTest::newRow("server holds fewer bytes than sent: never confirmed")
            << short_size << true << 60000 << 0 << false << "secret"
            << QStringList{"Size mismatch after upload: ", "Retrying upload: ",
                           "Size mismatch after upload: ", "Retrying upload: ",
                           "Size mismatch after upload: ", "Retrying upload: ",
                           "Size mismatch after upload: ", kGivenUp}
            << 4 << 3 << 0 << QStringList{kConfirmed};

        FtpFaults stall;
        stall.stall = QStringList{"STOR"};
        QTest::newRow("server stops answering")
            << stall << true << 60000 << 0 << false << "secret"
            << QStringList{"FTP error during upload: ",  "Retrying upload: ",
                           "Attempting to reconnect...", "Reconnection successful",
                           "FTP error during upload: ",  kGivenUp}
            << 4 << 3 << 0 << QStringList{};
    }
    void faults() {
        QFETCH(FtpFaults, faults);
        QFETCH(bool, quick);
        QFETCH(int, check_ms);
        QFETCH(int, idle_ms);
        QFETCH(bool, cut_session);
        QFETCH(QString, password);
        QFETCH(QStringList, expected);
        QFETCH(int, stors);
        QFETCH(int, retry_waits);
        QFETCH(int, reconnect_waits);
        QFETCH(QStringList, absent);

        ScopedDialogs dialogs;
        AnyServer srv = AnyServer::scripted(faults);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");

        SyncTimings timings = fast_timings();
        timings.connection_check_interval = std::chrono::milliseconds(check_ms);
        timings.connection_timeout = 700ms;
        auto retry = std::make_shared<std::atomic<int>>(0);
        auto reconnect = std::make_shared<std::atomic<int>>(0);
        timings.on_wait = [retry, reconnect](std::chrono::milliseconds d) {
            (d == 20ms ? *retry : *reconnect) += 1;
        };
        MonitorRun run;
        run.connection = nullptr;
        {
            // The tab's connection, with the time-out of the tab, whose user allowed logins in
            // the clear to this plain server for good (reconnects never ask).
            larkspan::storage::allow_plain_login(
                "127.0.0.1",
                static_cast<quint16>(srv.address().section(QLatin1Char(':'), -1).toUInt()));
            run.connection = srv.login(700ms);
            run.monitor = std::make_unique<LarkspanObserverThread>(
                run.local.path(), "mirror", run.connection, srv.address(), run.lines.function(),
                quick, srv.user(), password, timings);
            run.monitor->start();
            QVERIFY(run.lines.wait_for("Observer started successfully"));
        }
        if (idle_ms > 0)
            QTest::qWait(idle_ms);
        if (cut_session) {
            std::lock_guard<std::mutex> lock(run.connection->mutex());
            run.connection->close();
        }
        srv.clear_commands();
        const QString file = run.path("a.txt");
        // Written outside and moved in: one change.
        QTemporaryDir staging;
        write_file(staging.filePath("a.txt"), "0123456789");
        QVERIFY(QFile::rename(staging.filePath("a.txt"), file));

        // The event loop of this thread (the UI thread of the program) keeps running.
        QElapsedTimer timer;
        timer.start();
        qint64 last = 0;
        qint64 longest_gap = 0;
        while (run.lines.count(kConfirmed) + run.lines.count("Not on the server yet") == 0 &&
               timer.elapsed() < 30000) {
            QTest::qWait(5);
            longest_gap = std::max(longest_gap, timer.elapsed() - last);
            last = timer.elapsed();
        }
        const QStringList lines = run.lines.all();
        QString missing;
        QVERIFY2(in_order(lines, expected, &missing),
                 qPrintable("missing " + missing + " in:\n" + lines.join('\n')));
        for (const QString& line : lines) {
            for (const QString& no : absent)
                QVERIFY2(!line.startsWith(no), qPrintable(line));
        }
        QCOMPARE(commands_named(srv.commands(), "STOR").size(), stors);
        QCOMPARE(retry->load(), retry_waits);
        QCOMPARE(reconnect->load(), reconnect_waits);
        QVERIFY2(longest_gap < 500, qPrintable(QString::number(longest_gap)));
        const bool given_up = expected.last() == kGivenUp || expected.last() == "Failed to upload ";
        if (given_up) {
            // Given up for now: kept pending, and the user is told so once (a catch-up that
            // follows a reconnect may log after it).
            int told = -1;
            for (int i = 0; i < lines.size(); ++i) {
                if (lines[i].startsWith("Not on the server yet: " + file))
                    told = told < 0 ? i : -2;
            }
            QVERIFY2(told >= 0, qPrintable(lines.join('\n')));
            if (stors > 0)
                QVERIFY(lines[told - 1].endsWith(" after multiple attempts."));
        }
        if (lines.last().startsWith(kConfirmed))
            QCOMPARE(srv.file("mirror/a.txt"), QByteArray("0123456789"));
    }

    // Only finished content is sent and confirmed: a file is sent at its close (or once its
    // size settles when no close comes), and changes made meanwhile end in one more upload.
    void finished_writes_only_data() {
        QTest::addColumn<QString>("how");
        QTest::newRow("hard link: no close, sent once settled") << "link";
        QTest::newRow("written during the transfer: sent again, confirmed once") << "during";
        QTest::newRow("saved five times during a slow transfer: one more upload") << "burst";
    }
    void finished_writes_only() {
        QFETCH(QString, how);
        FtpFaults slow;
        // The server takes 0.6 seconds to answer the size check. This keeps the first upload
        // unfinished long enough for the later saves to fall into it.
        slow.delay["SIZE"] = 0.6;
        AnyServer srv = AnyServer::scripted(how == "link" ? FtpFaults{} : slow);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        MonitorRun run;
        QVERIFY(run.start(srv, "mirror", true));
        srv.clear_commands();
        const QString file = run.path("a.txt");
        QByteArray last;
        if (how == "link") {
            // This folder is removed at the end of the block, but the file lives on through its
            // second name in the monitored folder. A hard link needs both names on one file
            // system, which two temporary folders normally share.
            QTemporaryDir staging;
            write_file(staging.filePath("a.txt"), "linked");
            QCOMPARE(::link(QFile::encodeName(staging.filePath("a.txt")).constData(),
                            QFile::encodeName(file).constData()),
                     0);
            last = "linked";
            QVERIFY2(run.lines.wait_for(kConfirmed + file), qPrintable(run.lines.dump()));
        } else {
            write_file(file, "first");
            QVERIFY(run.lines.wait_for("Uploading file"));
            QTest::qWait(150);  // the transfer is done, the size check is under way
            const int saves = how == "burst" ? 5 : 1;
            // The last save decides what the server must hold: "second version 0" after one save
            // and "second version 4" after five. In both cases a single further STOR has to cover
            // them.
            for (int i = 0; i < saves; ++i) {
                last = "second version " + QByteArray::number(i);
                write_file(file, last);
            }
            QVERIFY2(run.lines.wait_for(kConfirmed + file), qPrintable(run.lines.dump()));
            // The first transfer saw its file change: it was not confirmed.
            QVERIFY2(run.lines.count("Changed while it was sent") == 1,
                     qPrintable(run.lines.dump()));
        }
        // An upload too many would need its own size check of 0.6 seconds before it was confirmed,
        // so a wait of one second gives it the time to show up in the count.
        QTest::qWait(1000);
        QCOMPARE(run.lines.count(kConfirmed), 1);
        QCOMPARE(srv.file("mirror/a.txt"), last);
        // The link is sent once. The other rows have two transfers: the one overtaken by the saves
        // and the one with the final content.
        const int stors = commands_named(srv.commands(), "STOR").size();
        QCOMPARE(stors, how == "link" ? 1 : 2);
    }

    // A file that keeps failing waits for its retries in a list: the files behind it go on.
    void failing_file_does_not_hold_the_queue() {
        FtpFaults faults;
        faults.fail_paths = QStringList{"mirror/bad.txt"};
        AnyServer srv = AnyServer::scripted(faults);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        SyncTimings timings = fast_timings();
        // Much longer than an upload on loopback takes, so that a queue held up by the wait can be
        // told from one that goes on.
        timings.upload_retry_wait = 1500ms;
        MonitorRun run;
        QVERIFY(run.start(srv, "mirror", true, timings));
        write_file(run.path("bad.txt"), "bad");
        QVERIFY(run.lines.wait_for("Retrying upload: " + run.path("bad.txt")));
        // Started when the first retry has just been announced. A worker that slept through its
        // wait would keep good.txt back for nearly 1500 ms, which is over the limit of 1200 ms.
        QElapsedTimer timer;
        timer.start();
        write_file(run.path("good.txt"), "good");
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("good.txt")),
                 qPrintable(run.lines.dump()));
        QVERIFY2(timer.elapsed() < 1200, qPrintable(run.lines.dump()));
        // Three retry waits of 1.5 seconds come to about 4.5 seconds, hence a limit well above the
        // default of the other waits.
        QVERIFY2(run.lines.wait_for(kGivenUp + run.path("bad.txt"), 1, 15000),
                 qPrintable(run.lines.dump()));
        // Three retries follow the first try, which makes four failed transfers and so four errors
        // with code 550.
        QCOMPARE(run.lines.count("Retrying upload: " + run.path("bad.txt")), 3);
        QCOMPARE(run.lines.count("FTP error during upload: 550"), 4);
        QVERIFY(run.lines.wait_for("Not on the server yet: " + run.path("bad.txt")));
        QCOMPARE(srv.file("mirror/good.txt"), QByteArray("good"));
    }

    // Editors' scratch files and version-control folders stay local, without a word.
    void excluded_names_are_not_mirrored_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("scripted") << "scripted";
        QTest::newRow("vsftpd") << "vsftpd";
    }
    void excluded_names_are_not_mirrored() {
        QFETCH(QString, server);
        QString why;
        if (server == "vsftpd" && !vsftpd_usable(&why))
            QSKIP(qPrintable(why));
        AnyServer srv = server == "scripted" ? AnyServer::scripted() : AnyServer::vsftpd();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        MonitorRun run;
        QVERIFY(run.start(srv, "mirror", true));
        // Made after the monitor has started, so the folder appears as a change and has to be left
        // out as one.
        QDir(run.local.path()).mkpath(".git/objects");
        for (const char* name : {".a.txt.swp", ".a.txt.swx", "a.txt~", ".#a.txt", "4913",
                                 ".git/config", ".git/objects/ab"})
            write_file(run.path(name), "scratch");
        // Renaming and deleting scratch files must be as silent as creating them; a rename from
        // one excluded name to another may not turn into an upload.
        QFile::rename(run.path(".a.txt.swp"), run.path(".b.txt.swp"));
        QFile::remove(run.path("4913"));
        // An ordinary file written after the scratch files. Its confirmation shows that the
        // monitor is working, and the wait after it leaves time for a late line about the others.
        write_file(run.path("a.txt"), "real");
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("a.txt")), qPrintable(run.lines.dump()));
        QTest::qWait(600);
        for (const QString& line : run.lines.all()) {
            QVERIFY2(line.startsWith("Starting observer") || line.startsWith("Observer started") ||
                         line.contains(run.path("a.txt")) || line.contains("mirror/a.txt"),
                     qPrintable(line));
        }
        QVERIFY(!srv.exists("mirror/.git"));
        QVERIFY(!srv.exists("mirror/4913"));
        // A log line about a.txt~ also contains the path of a.txt and would pass the loop above,
        // so the server itself is asked about this name.
        QVERIFY(!srv.exists("mirror/a.txt~"));
    }

    // A file renamed to a name that is not mirrored (an editor's backup name, or into a
    // version-control folder) is gone from the mirror's view: the server's copy under the old
    // name is deleted, and nothing goes under the new one.
    void renamed_to_an_excluded_name_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("to");
        for (const char* server : {"scripted", "vsftpd"}) {
            QTest::newRow(qPrintable(QStringLiteral("%1: backup name").arg(server)))
                << server << "a.txt~";
            QTest::newRow(qPrintable(QStringLiteral("%1: into .git").arg(server)))
                << server << ".git/a.txt";
        }
    }
    void renamed_to_an_excluded_name() {
        QFETCH(QString, server);
        QFETCH(QString, to);
        QString why;
        if (server == "vsftpd" && !vsftpd_usable(&why))
            QSKIP(qPrintable(why));
        TestVsftpdOptions logged;
        logged.log_commands = true;
        AnyServer srv = server == "scripted" ? AnyServer::scripted() : AnyServer::vsftpd(logged);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        MonitorRun run;
        QVERIFY(QDir(run.local.path()).mkpath(".git"));
        QVERIFY(run.start(srv, "mirror", true));
        write_file(run.path("a.txt"), "real");
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("a.txt")), qPrintable(run.lines.dump()));
        QVERIFY(QFile::rename(run.path("a.txt"), run.path(to)));
        QVERIFY2(run.lines.wait_for("Deleted remote file: mirror/a.txt"),
                 qPrintable(run.lines.dump()));
        // A later change marks the point where the rename was handled.
        write_file(run.path("marker.txt"), "m");
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("marker.txt")),
                 qPrintable(run.lines.dump()));
        QVERIFY(!srv.exists("mirror/a.txt"));
        QVERIFY(!srv.exists("mirror/" + to));
        QVERIFY(!srv.exists("mirror/.git"));
        for (const QString& command : srv.commands())
            QVERIFY2(!command.contains(to), qPrintable(command));
    }

    // Folders follow: missing remote folders are made, a renamed folder is renamed on the
    // server (or its files sent when the server lacks it), a folder moved away has its remote
    // files deleted.
    void folders_follow_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("scripted") << "scripted";
        QTest::newRow("vsftpd") << "vsftpd";
    }
    void folders_follow() {
        QFETCH(QString, server);
        QString why;
        if (server == "vsftpd" && !vsftpd_usable(&why))
            QSKIP(qPrintable(why));
        AnyServer srv = server == "scripted" ? AnyServer::scripted() : AnyServer::vsftpd();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        MonitorRun run;
        QVERIFY(run.start(srv, "mirror", true));
        QDir local(run.local.path());
        QVERIFY(local.mkpath("d1/d2"));
        // The files are written right after their folders are made, so the monitor has to find
        // them even when a new folder is filled before it is being watched.
        write_file(run.path("d1/d2/f.txt"), "deep");
        write_file(run.path("d1/g.txt"), "g");
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("d1/g.txt")),
                 qPrintable(run.lines.dump()));
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("d1/d2/f.txt")),
                 qPrintable(run.lines.dump()));
        QCOMPARE(run.lines.count("Created remote folder: mirror/d1"), 2);  // d1 and d1/d2
        QCOMPARE(srv.file("mirror/d1/d2/f.txt"), QByteArray("deep"));

        // Renamed: one rename on the server, later edits go to the new name.
        QVERIFY(local.rename("d1", "r1"));
        QVERIFY2(run.lines.wait_for("Moved remote folder: mirror/d1 to mirror/r1"),
                 qPrintable(run.lines.dump()));
        // The edit checks that the folder is still followed under its new name at both levels: the
        // path in the log is the new one, and the content arrives below mirror/r1.
        write_file(run.path("r1/d2/f.txt"), "edited");
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("r1/d2/f.txt")),
                 qPrintable(run.lines.dump()));
        QCOMPARE(srv.file("mirror/r1/d2/f.txt"), QByteArray("edited"));
        // This file was not touched after the rename, so its content can only have come along with
        // the folder.
        QCOMPARE(srv.file("mirror/r1/g.txt"), QByteArray("g"));
        QVERIFY(!srv.exists("mirror/d1"));

        // Renamed while the server lacks the folder: its files are sent under the new name.
        QDir(srv.root()).rename("mirror/r1", "mirror/elsewhere");
        QVERIFY(local.rename("r1", "r2"));
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("r2/d2/f.txt")),
                 qPrintable(run.lines.dump()));
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("r2/g.txt")),
                 qPrintable(run.lines.dump()));
        QCOMPARE(srv.file("mirror/r2/d2/f.txt"), QByteArray("edited"));

        // Moved out of the monitored folder: its remote files go, the folders stay.
        QTemporaryDir outside;
        QVERIFY(QDir().rename(run.path("r2"), outside.filePath("r2")));
        QVERIFY2(run.lines.wait_for("Deleted remote file: mirror/r2/d2/f.txt"),
                 qPrintable(run.lines.dump()));
        QVERIFY2(run.lines.wait_for("Deleted remote file: mirror/r2/g.txt"),
                 qPrintable(run.lines.dump()));
        // Deletion works file by file: each file below the folder gets its own log line, and the
        // emptied folders are left standing.
        QVERIFY(srv.exists("mirror/r2/d2"));
        QVERIFY(!srv.exists("mirror/r2/g.txt"));
    }

    // A folder renamed locally (so renamed on the server), or deleted locally and then on the
    // server too, and made again: its subfolders are not taken as existing on the server, so
    // the first file into them is sent once, after its folders are made, without a failure.
    void remade_folder_is_made_again_on_the_server_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("gone");
        for (const char* server : {"scripted", "vsftpd"}) {
            for (const char* gone : {"renamed", "deleted"}) {
                QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(server, gone)))
                    << server << gone;
            }
        }
    }
    void remade_folder_is_made_again_on_the_server() {
        QFETCH(QString, server);
        QFETCH(QString, gone);
        QString why;
        if (server == "vsftpd" && !vsftpd_usable(&why))
            QSKIP(qPrintable(why));
        TestVsftpdOptions logged;
        logged.log_commands = true;
        AnyServer srv = server == "scripted" ? AnyServer::scripted() : AnyServer::vsftpd(logged);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        MonitorRun run;
        QVERIFY(run.start(srv, "mirror", true));
        QDir local(run.local.path());
        QVERIFY(local.mkpath("d/sub"));
        write_file(run.path("d/sub/f.txt"), "first");
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("d/sub/f.txt")),
                 qPrintable(run.lines.dump()));
        if (gone == "renamed") {
            QVERIFY(local.rename("d", "e"));
            QVERIFY2(run.lines.wait_for("Moved remote folder: mirror/d to mirror/e"),
                     qPrintable(run.lines.dump()));
        } else {
            QVERIFY(QDir(run.path("d")).removeRecursively());
            QVERIFY2(run.lines.wait_for("Deleted remote file: mirror/d/sub/f.txt"),
                     qPrintable(run.lines.dump()));
            QVERIFY(QDir(srv.root() + "/mirror/d").removeRecursively());
        }
        QVERIFY(!srv.exists("mirror/d"));
        QVERIFY(local.mkpath("d/sub"));
        write_file(run.path("d/sub/g.txt"), "second");
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("d/sub/g.txt")),
                 qPrintable(run.lines.dump()));
        QCOMPARE(srv.file("mirror/d/sub/g.txt"), QByteArray("second"));
        QCOMPARE(run.lines.count("FTP error during upload"), 0);
        const QStringList commands = srv.commands();
        QCOMPARE(commands.count("STOR mirror/d/sub/g.txt"), 1);
        const int stor = commands.indexOf("STOR mirror/d/sub/g.txt");
        const int first = commands.indexOf("STOR mirror/d/sub/f.txt");
        QVERIFY(commands.lastIndexOf("MKD mirror/d/sub", stor) > first);
    }

    // A healthy connection gets a NOOP at every check, and nothing is logged.
    void healthy_connection_checks_are_quiet() {
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        SyncTimings timings = fast_timings();
        // A check every 200 ms gives about three within the 700 ms below, at 200, 400 and 600. The
        // test accepts two to four, which leaves room for a slow machine.
        timings.connection_check_interval = 200ms;
        MonitorRun run;
        QVERIFY(run.start(srv, "", true, timings));
        srv.clear_commands();
        QTest::qWait(700);
        const QStringList commands = srv.commands();
        QVERIFY2(commands.size() >= 2 && commands.size() <= 4, qPrintable(commands.join(',')));
        // Comparing the filtered list with the full one shows that the server got nothing but
        // NOOPs.
        QCOMPARE(commands_named(commands, "NOOP"), commands);
        QCOMPARE(run.lines.all().size(), 2);  // the two start lines
    }

    // Before an upload the connection is asked (NOOP) only after an idle spell; a connection in
    // use is read for a close by the server, which costs no round trip. A connection the server
    // dropped is logged in anew either way and the file reaches the server.
    void probe_before_upload_data() {
        QTest::addColumn<FtpFaults>("faults");
        // At 60000 ms the idle spell is never reached within a row, so the connection counts as in
        // use. At 300 ms an idle time of 700 ms or more goes past it.
        QTest::addColumn<int>("probe_after_ms");  // the idle time that brings a NOOP
        QTest::addColumn<int>("idle_ms");         // idle time after the first file
        QTest::addColumn<int>("noops");           // NOOPs the server gets for the next files
        QTest::addColumn<bool>("reconnects");

        QTest::newRow("burst on a connection in use: no NOOP")
            << FtpFaults{} << 60000 << 0 << 0 << false;
        // After 700 ms of idling the first of the four files brings a NOOP. The other three follow
        // while the connection is busy, so the count stays at one.
        QTest::newRow("idle for a while: one NOOP before the next upload")
            << FtpFaults{} << 300 << 700 << 1 << false;
        // The server closes the connection after one second and the row idles for 1.6 seconds. In
        // the second of these rows the limit of 300 ms is passed as well, yet no NOOP is expected,
        // because the close is found before anything is sent.
        FtpFaults idle;
        idle.idle_timeout = 1.0;
        // The server's 421 and close are read without asking it anything.
        QTest::newRow("closed by the server while in use: logged in anew")
            << idle << 60000 << 1600 << 0 << true;
        QTest::newRow("closed by the server while idle: logged in anew")
            << idle << 300 << 1600 << 0 << true;
    }
    void probe_before_upload() {
        QFETCH(FtpFaults, faults);
        QFETCH(int, probe_after_ms);
        QFETCH(int, idle_ms);
        QFETCH(int, noops);
        QFETCH(bool, reconnects);
        AnyServer srv = AnyServer::scripted(faults);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        larkspan::storage::allow_plain_login(
            "127.0.0.1",
            static_cast<quint16>(srv.address().section(QLatin1Char(':'), -1).toUInt()));
        SyncTimings timings = fast_timings();
        timings.probe_after_idle = std::chrono::milliseconds(probe_after_ms);
        MonitorRun run;
        QVERIFY(run.start(srv, "mirror", true, timings));
        // Written outside and moved in: one change each.
        QTemporaryDir staging;
        const auto put = [&](const QString& name) {
            write_file(staging.filePath(name), name.toUtf8());
            QVERIFY(QFile::rename(staging.filePath(name), run.path(name)));
        };
        // The first file puts the connection to use, which gives the idle time a defined
        // beginning. Its commands and lines are cleared before the four files that are counted.
        put("first.txt");
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("first.txt")),
                 qPrintable(run.lines.dump()));
        if (idle_ms > 0)
            QTest::qWait(idle_ms);
        srv.clear_commands();
        run.lines.clear();
        const QStringList names{"b1.txt", "b2.txt", "b3.txt", "b4.txt"};
        for (const QString& name : names)
            put(name);
        for (const QString& name : names)
            QVERIFY2(run.lines.wait_for(kConfirmed + run.path(name)), qPrintable(run.lines.dump()));
        const QStringList commands = srv.commands();
        QCOMPARE(commands_named(commands, "NOOP").size(), noops);
        // The probe is useful only ahead of the transfers, so its place is checked and not just
        // its number.
        if (noops > 0)
            QCOMPARE(commands.first(), QStringLiteral("NOOP"));
        // Every file is still checked with SIZE after its transfer.
        QCOMPARE(commands_named(commands, "STOR").size(), names.size());
        // One SIZE per file also means that no existence check was made, which would have doubled
        // the number.
        QCOMPARE(commands_named(commands, "SIZE").size(), names.size());
        // No passive port is asked for in vain: one asked for along with a size check serves
        // the next file.
        if (!reconnects)
            QCOMPARE(commands_named(commands, "PASV").size(), names.size());
        // Four files share one new login: the first to meet the closed connection restores it and
        // the rest use it. The single USER command confirms this from the server's side.
        QCOMPARE(run.lines.count("Attempting to reconnect..."), reconnects ? 1 : 0);
        QCOMPARE(run.lines.count("Reconnection successful"), reconnects ? 1 : 0);
        QCOMPARE(commands_named(commands, "USER").size(), reconnects ? 1 : 0);
        for (const char* absent : {"FTP error", "Retrying", "Connection lost", "Failed"})
            QCOMPARE(run.lines.count(absent), 0);
        for (const QString& name : names)
            QCOMPARE(srv.file("mirror/" + name), name.toUtf8());
    }

    // A burst tells the window one status per file ("sending N of M"), not a "watching" between
    // every two files, and ends on "watching" with nothing pending.
    void burst_status() {
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        MonitorRun run;
        QVERIFY(run.start(srv, "mirror", true));
        // Guards the list of states, which is filled in the thread that emits the signal and read
        // in this one.
        std::mutex mutex;
        QStringList states;
        // A direct connection records each status at the moment it is emitted. A queued one would
        // depend on when this thread's event loop runs.
        QObject::connect(
            run.monitor.get(), &LarkspanObserverThread::status_changed, run.monitor.get(),
            [&](const QString& state, int pending) {
                std::lock_guard<std::mutex> lock(mutex);
                // Stored as the state, a slash and the number of pending files, so the idle end of
                // a burst reads "watching/0".
                states.append(state + QLatin1Char('/') + QString::number(pending));
            },
            Qt::DirectConnection);
        const int files = 12;
        QTemporaryDir staging;
        for (int i = 0; i < files; ++i)
            write_file(staging.filePath(QString("f%1.txt").arg(i)), "x");
        // Moved in together: they settle together and go as one burst.
        for (int i = 0; i < files; ++i)
            QVERIFY(QFile::rename(staging.filePath(QString("f%1.txt").arg(i)),
                                  run.path(QString("f%1.txt").arg(i))));
        QVERIFY2(run.lines.wait_for(kConfirmed, files), qPrintable(run.lines.dump()));
        // The last confirmation is logged before the final status needs to have been emitted, so
        // the end state is polled for up to five seconds. The lock is taken anew for each look and
        // released in between, which lets the emitting thread add to the list.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return !states.isEmpty() && states.last() == "watching/0";
            }(),
            5000);
        std::lock_guard<std::mutex> lock(mutex);
        const QString all = states.join(',');
        // Exactly one "sending" status per file, so twelve. At most two "watching" ones are
        // allowed, where a status between every two files would give about eleven.
        QCOMPARE(states.filter("sending").size(), files);
        QVERIFY2(states.filter("watching").size() <= 2, qPrintable(all));
        for (int i = 0; i < files; ++i)
            QCOMPARE(srv.file(QString("mirror/f%1.txt").arg(i)), QByteArray("x"));
    }

    // The worker alone, driven through its queue in this thread.
    void queue_decisions_data() {
        QTest::addColumn<QStringList>("events");  // "kind path[>destination]"
        QTest::addColumn<QStringList>("files");   // local files present
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("stors");
        QTest::addColumn<QStringList>("absent");
        QTest::addColumn<QStringList>("remote");  // on the server before: "old content"
        QTest::newRow("editor saves through a temporary file")
            << QStringList{"created .a.txt.swp", "modified .a.txt.swp", "moved .a.txt.swp>a.txt"}
            << QStringList{"a.txt"}
            << QStringList{"Queued file for upload: %1/a.txt", "Upload confirmed: %1/a.txt"}
            << QStringList{"STOR mirror/a.txt"}
            << QStringList{"Error moving remote file", "Moved remote file"} << QStringList{};
        QTest::newRow("rename of a file never uploaded")
            << QStringList{"moved x.txt>y.txt"} << QStringList{"y.txt"}
            << QStringList{"Queued file for upload: %1/y.txt", "Upload confirmed: %1/y.txt"}
            << QStringList{"STOR mirror/y.txt"} << QStringList{"Error moving remote file"}
            << QStringList{};
        QTest::newRow("created, then deleted before it was handled")
            << QStringList{"created gone.txt", "modified gone.txt", "deleted gone.txt"}
            << QStringList{} << QStringList{} << QStringList{}
            << QStringList{"Queued file for upload", "Retrying", "Error deleting remote file"}
            << QStringList{};
        QTest::newRow("a name the server cannot take does not stop the queue")
            << QStringList{QString::fromUtf8("modified ж.txt"), "modified b.txt"}
            << QStringList{QString::fromUtf8("ж.txt"), "b.txt"}
            << QStringList{QString::fromUtf8("Not on the server yet: %1/ж.txt (cannot be sent: the "
                                             "server cannot store this name (it has no UTF-8))"),
                           "Upload confirmed: %1/b.txt"}
            << QStringList{"STOR mirror/b.txt"} << QStringList{"Retrying"} << QStringList{};
        // Its deletion comes as a change of its own: no retry, no error.
        QTest::newRow("a file gone before its upload is not a failure")
            << QStringList{"modified lost.txt", "modified b.txt"} << QStringList{"b.txt"}
            << QStringList{"Upload confirmed: %1/b.txt"} << QStringList{"STOR mirror/b.txt"}
            << QStringList{"FTP error", "Retrying", "Failed to upload", "Not on the server yet"}
            << QStringList{};
        // A change just before a rename: the new name gets the new content.
        QTest::newRow("changed, then renamed before it was handled")
            << QStringList{"modified a.txt", "moved a.txt>b.txt"} << QStringList{"b.txt"}
            << QStringList{"Queued file for upload: %1/b.txt", "Upload confirmed: %1/b.txt"}
            << QStringList{"STOR mirror/b.txt"} << QStringList{"Moved remote file"}
            << QStringList{};
        // The server holds the old content: renamed there, then the new content follows.
        QTest::newRow("sent file changed, then renamed before it was handled")
            << QStringList{"modified a.txt", "moved a.txt>b.txt"} << QStringList{"b.txt"}
            << QStringList{"Moved remote file: mirror/a.txt to mirror/b.txt",
                           "Queued file for upload: %1/b.txt", "Upload confirmed: %1/b.txt"}
            << QStringList{"STOR mirror/b.txt"} << QStringList{"Error"} << QStringList{"a.txt"};
    }
    void queue_decisions() {
        QFETCH(QStringList, events);
        QFETCH(QStringList, files);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, stors);
        QFETCH(QStringList, absent);
        QFETCH(QStringList, remote);
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        for (const QString& name : remote)
            srv.put_file("mirror/" + name, "old content");
        QTemporaryDir local;
        for (const QString& name : files)
            write_file(local.filePath(name), "content of " + name.toUtf8());
        LineLog lines;
        LarkspanFTPEventHandlerWrapper worker(srv.login(), srv.address(), "mirror", local.path(),
                                              true, lines.function(), srv.user(), srv.password(),
                                              fast_timings());
        for (const QString& event : events) {
            const QString kind = event.section(' ', 0, 0);
            const QString rest = event.section(' ', 1);
            worker.queue_event(kind, local.filePath(rest.section('>', 0, 0)),
                               rest.contains('>') ? local.filePath(rest.section('>', 1)) : "");
        }
        worker.process_event_queue();
        QString missing;
        QStringList want;
        for (const QString& e : expected)
            want.append(e.contains("%1") ? e.arg(local.path()) : e);
        QVERIFY2(in_order(lines.all(), want, &missing),
                 qPrintable("missing " + missing + " in:\n" + lines.dump()));
        for (const QString& line : lines.all()) {
            for (const QString& no : absent)
                QVERIFY2(!line.startsWith(no), qPrintable(line));
        }
        QCOMPARE(commands_named(srv.commands(), "STOR"), stors);
        if (!remote.isEmpty()) {
            // The server ends equal to the local folder.
            QStringList on_server = QDir(srv.root() + "/mirror").entryList(QDir::Files);
            QCOMPARE(on_server, files);
            for (const QString& name : files)
                QCOMPARE(srv.file("mirror/" + name), "content of " + name.toUtf8());
        }
    }

    // A rename the server refuses is said with both names in words, without the program's own
    // names for its steps.
    void a_refused_rename_names_both_files() {
        FtpFaults faults;
        faults.refuse_names = QStringLiteral("^refused");
        AnyServer srv = AnyServer::scripted(faults);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        srv.put_file("mirror/a.txt", "old content");
        QTemporaryDir local;
        write_file(local.filePath("refused.txt"), "content");
        LineLog lines;
        LarkspanFTPEventHandlerWrapper worker(srv.login(), srv.address(), "mirror", local.path(),
                                              true, lines.function(), srv.user(), srv.password(),
                                              fast_timings());
        worker.queue_event("moved", local.filePath("a.txt"), local.filePath("refused.txt"));
        worker.process_event_queue();
        QVERIFY2(
            lines.count("Error moving remote file mirror/a.txt to mirror/refused.txt: 553 ") == 1,
            qPrintable(lines.dump()));
        for (const QString& line : lines.all())
            QVERIFY2(!line.contains("Error in ") && !line.contains("move_remote"),
                     qPrintable(line));
    }

    // A local name that is not valid UTF-8 cannot be sent under its own name: every change to
    // it is reported and none reaches the server, whose encoding does not matter. Renamed to a
    // valid name, the file is sent under that name.
    void local_names_that_are_not_utf8_data() {
        QTest::addColumn<bool>("utf8");
        QTest::newRow("UTF-8 server") << true;
        QTest::newRow("Latin-1 server") << false;
    }

    void local_names_that_are_not_utf8() {
        QFETCH(bool, utf8);
        FtpFaults faults;
        faults.utf8 = utf8;
        AnyServer srv = AnyServer::scripted(faults);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        MonitorRun run;
        QVERIFY(run.start(srv, "mirror", true));
        MonitorStates states;
        states.follow(run.monitor.get());
        const QByteArray folder = QFile::encodeName(run.local.path());
        const auto raw_write = [&](const QByteArray& name, const QByteArray& content) {
            const int fd = ::open((folder + '/' + name).constData(),
                                  O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            QVERIFY(fd >= 0);
            QCOMPARE(::write(fd, content.constData(), content.size()), ssize_t(content.size()));
            ::close(fd);
        };
        const QString shown = run.path(QString::fromUtf8("caf\xef\xbf\xbd.txt"));
        const QString error =
            "Error: the local name of " + shown + " is not valid UTF-8; it is not ";
        // Written twice: created, modified and closed twice, reported once.
        raw_write("caf\xe9.txt", "latin");
        raw_write("caf\xe9.txt", "latin again");
        const QString marker = run.path("marker.txt");
        write_file(marker, "m");
        QVERIFY2(run.lines.wait_for(kConfirmed + marker), qPrintable(run.lines.dump()));
        QCOMPARE(run.lines.count(error + "uploaded"), 1);
        // Not on the server: counted as pending (the line above says why).
        QVERIFY2(states.wait_for("cannot be sent: the local name is not valid UTF-8, 1 file/1"),
                 qPrintable(states.last()));

        // Renamed to a valid name: sent under it, nothing renamed on the server.
        QCOMPARE(
            ::rename((folder + "/caf\xe9.txt").constData(), (folder + "/renamed.txt").constData()),
            0);
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("renamed.txt")),
                 qPrintable(run.lines.dump()));
        QCOMPARE(srv.file("mirror/renamed.txt"), QByteArray("latin again"));
        QVERIFY2(states.wait_for("watching/0"), qPrintable(states.last()));

        // Renamed to a name that is not valid UTF-8, then deleted: both reported, the server's
        // copy is left alone.
        QCOMPARE(
            ::rename((folder + "/renamed.txt").constData(), (folder + "/caf\xe9.txt").constData()),
            0);
        QVERIFY2(run.lines.wait_for(error + "renamed on the server"), qPrintable(run.lines.dump()));
        QVERIFY2(states.wait_for("cannot be sent: the local name is not valid UTF-8, 1 file/1"),
                 qPrintable(states.last()));
        QCOMPARE(::unlink((folder + "/caf\xe9.txt").constData()), 0);
        QVERIFY2(run.lines.wait_for(error + "deleted on the server"), qPrintable(run.lines.dump()));
        write_file(marker, "m2");
        QVERIFY2(run.lines.wait_for(kConfirmed + marker, 2), qPrintable(run.lines.dump()));
        QVERIFY2(states.wait_for("watching/0"), qPrintable(states.last()));
        const QStringList commands = srv.commands();
        const QStringList stors = commands_named(commands, "STOR");
        QVERIFY(stors.contains("STOR mirror/renamed.txt"));
        for (const QString& stor : stors)
            QVERIFY2(stor == "STOR mirror/renamed.txt" || stor == "STOR mirror/marker.txt",
                     qPrintable(stor));
        QCOMPARE(commands_named(commands, "RNFR"), QStringList());
        QCOMPARE(commands_named(commands, "DELE"), QStringList());
        QCOMPARE(srv.file("mirror/renamed.txt"), QByteArray("latin again"));
        QCOMPARE(QDir(srv.root() + "/mirror").entryList(QDir::Files),
                 (QStringList{"marker.txt", "renamed.txt"}));
    }

    // A monitor stopped before its event loop runs still ends; stop() reports in its words.
    void stopping_a_monitor_data() {
        QTest::addColumn<int>("delay_ms");
        QTest::newRow("at once") << 0;
        QTest::newRow("after it started") << 300;
    }
    void stopping_a_monitor() {
        QFETCH(int, delay_ms);
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        MonitorRun run;
        run.connection = srv.login();
        run.monitor = std::make_unique<LarkspanObserverThread>(
            run.local.path(), "", run.connection, srv.address(), run.lines.function(), true);
        run.monitor->start();
        if (delay_ms)
            QTest::qWait(delay_ms);
        // With no delay the thread may not have reached its event loop yet. The request to stop
        // must not get lost in that case, or the wait below would run out after five seconds.
        run.monitor->stop();
        QVERIFY(run.monitor->wait(5000));
        QVERIFY(run.lines.all().contains("Observer stopped successfully"));
        // Without a delay the stop can come before the start lines are written, so their order is
        // checked only in the row that waited. The remote folder is empty there, which is why the
        // first line ends right after "remote path: ".
        if (delay_ms) {
            QStringList want{
                "Starting observer for local path: " + run.local.path() + ", remote path: ",
                "Observer started successfully", "Stopping observer",
                "Observer stopped successfully"};
            QString missing;
            QVERIFY2(in_order(run.lines.all(), want, &missing), qPrintable(run.lines.dump()));
        }
    }

    void monitor_start_failures_data() {
        QTest::addColumn<bool>("connected");
        QTest::addColumn<QString>("folder");
        QTest::newRow("no connection") << false << "";
        QTest::newRow("local folder missing") << true << "/nonexistent/folder";
    }
    void monitor_start_failures() {
        QFETCH(bool, connected);
        QFETCH(QString, folder);
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        LineLog lines;
        QTemporaryDir local;
        // The log and the local folder are declared before the monitor and so outlive it, as its
        // log function still writes to the former.
        LarkspanObserverThread monitor(folder.isEmpty() ? local.path() : folder, "",
                                       connected ? srv.login() : nullptr, srv.address(),
                                       lines.function());
        monitor.start();
        // The thread has to end by itself after a failed start: nobody has asked it to stop at
        // this point.
        QVERIFY(monitor.wait(5000));
        QCOMPARE(lines.count("Error starting observer: "), 1);
        // Stopping a monitor that has already ended must still give the closing line. "Stopping
        // observer" appears in between only when there was a connection.
        monitor.stop();
        QCOMPARE(lines.all().last(), QStringLiteral("Observer stopped successfully"));
        QCOMPARE(lines.count("Stopping observer"), connected ? 1 : 0);
    }

    // A stop lets the upload under way finish: its lines follow "Observer stopped successfully".
    void stop_lets_the_upload_under_way_finish() {
        FtpFaults slow;
        // Half a second for the size check leaves the upload unfinished when stop() is called just
        // after "Uploading file".
        slow.delay["SIZE"] = 0.5;
        AnyServer srv = AnyServer::scripted(slow);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        MonitorRun run;
        QVERIFY(run.start(srv, "", true));
        QTemporaryDir staging;
        write_file(staging.filePath("a.txt"), "slow");
        QVERIFY(QFile::rename(staging.filePath("a.txt"), run.path("a.txt")));
        QVERIFY(run.lines.wait_for("Uploading file"));
        run.monitor->stop();
        QVERIFY(run.lines.all().contains("Observer stopped successfully"));
        // stop() returns while the upload is still under way, so there is no confirmation yet.
        // wait() then lets it finish, and the confirmation becomes the last line.
        QVERIFY(run.lines.count(kConfirmed) == 0);
        QVERIFY(run.monitor->wait(5000));
        // The remote folder is empty, so the target in the line is plain "a.txt" without a folder
        // in front.
        QCOMPARE(run.lines.all().last(), "Upload confirmed: " + run.path("a.txt") + " to a.txt");
    }

    // The program ends while a transfer hangs: the wait is bounded by the time-out.
    void shutdown_during_a_stalled_upload() {
        FtpFaults stall;
        stall.stall = QStringList{"STOR"};
        AnyServer srv = AnyServer::scripted(stall);
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        SyncTimings timings = fast_timings();
        // Both waits are longer than the limit of 2500 ms checked below. A shutdown that sat
        // through either of them would fail the test, which leaves the time-out of 1000 ms for the
        // hanging transfer as the only long wait allowed.
        timings.upload_retry_wait = 5000ms;  // the program's waits
        timings.reconnect_wait = 5000ms;
        timings.connection_timeout = 1000ms;
        MonitorRun run;
        run.connection = srv.login(1000ms);
        run.monitor = std::make_unique<LarkspanObserverThread>(
            run.local.path(), "", run.connection, srv.address(), run.lines.function(), true,
            srv.user(), srv.password(), timings);
        run.monitor->start();
        QVERIFY(run.lines.wait_for("Observer started successfully"));
        write_file(run.path("a.txt"), "x");
        QVERIFY(run.lines.wait_for("Uploading file"));
        QElapsedTimer timer;
        timer.start();
        run.monitor->shutdown();
        QVERIFY2(timer.elapsed() < 2500, qPrintable(QString::number(timer.elapsed())));
        // The thread has already ended when shutdown() returns. After stop() the tests have to
        // call wait() for that.
        QVERIFY(run.monitor->isFinished());
        run.monitor.reset();
    }
};

// Supplies main() with an application object, whose event loop qWait() and the dialogs depend on,
// and runs the slots of the class as tests.
QTEST_MAIN(TestSyncWorker)
#include "test_sync_worker.moc"
