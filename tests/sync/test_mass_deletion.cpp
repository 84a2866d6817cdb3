// A mass deletion waits for the user's word, on real servers: many files deleted at once (one by
// one, as a folder, a folder moved out, or found as extras by a catch-up that deletes them) are
// held in the pending list and asked about once; nothing is deleted on the server before the
// answer, and what the user keeps stays there, also after further changes and a restart.

#include "storage/mirror_store.h"
#include "storage/settings_db.h"
#include "storage/sqlite_db.h"
#include "sync/mirror_settings_dialog.h"
#include "sync/observer_thread.h"

#include "support/scripted_dialogs.h"
#include "sync_fixture.h"

#include <QSpinBox>
#include <QtTest>

#include <mutex>

using namespace larkspan_test;
using namespace std::chrono_literals;
using larkspan::sync::SyncTimings;

namespace {

// Openings of the monitor's log lines. The tests match on these and add what follows where it
// matters, such as the file's path or "3 files", so the wording and the trailing space have to
// stay the same as what the monitor logs.
const QString kConfirmed = QStringLiteral("Upload confirmed: ");
const QString kTitle = QStringLiteral("Confirm Deletion on the Server");
const QString kHeld = QStringLiteral("Warning: the deletion of ");
const QString kKept = QStringLiteral("Kept on the server, as you answered: ");
const QString kDeleted = QStringLiteral("Deleted remote file: ");
// Positions in the question's button list, which the main test pins as "Delete on the Server|Keep
// on the Server". A change of button order would turn a Keep into a Delete here. The value -1
// stands for a box closed with no button chosen.
const int kDeleteOnServer = 0;
const int kKeepOnServer = 1;
const int kClosed = -1;

// Counts the FTP delete commands in a server's log. The space after DELE makes the whole command
// word match.
int dele_count(const QStringList& commands) {
    int n = 0;
    for (const QString& c : commands) {
        if (c.startsWith(QLatin1String("DELE ")))
            ++n;
    }
    return n;
}

// The name is part of the content, so a byte comparison also notices a file that was overwritten
// with another one's data.
QByteArray content_of(const QString& name) {
    return "the content of " + name.toUtf8() + "\n";
}

// Answers the deletion question from the queue, after running `while_open` as a modal box lets
// the event loop run while the user reads it.
class DeletionDialogs : public ScriptedDialogs {
  public:
    // Left empty, the hook is skipped and the question is simply answered.
    std::function<void()> while_open;
    int choose(QWidget* parent, const QString& title, const QString& text,
               const QStringList& buttons, int default_index) override {
        // The hook runs before the base class gives the answer, so whatever it sees is the state
        // while the deletions are still undecided. Other questions pass straight through, since
        // only the deletion title sets it off.
        if (title == kTitle && while_open)
            while_open();
        return ScriptedDialogs::choose(parent, title, text, buttons, default_index);
    }
};

// Puts the scripted dialogs in place for one scope and gives the earlier provider back at its end,
// so a test that leaves early through a failed QVERIFY doesn't leave its answers to the next one.
class ScopedDeletionDialogs {
  public:
    ScopedDeletionDialogs() {
        auto provider = std::make_unique<DeletionDialogs>();
        // Answered here by its text, so that the queue in `choice_answers` holds answers to the
        // deletion question only.
        provider->standing_choices[QStringLiteral("Send the password unencrypted?")] = 0;
        // The plain pointer has to be taken before the move, which leaves `provider` null. The
        // installed provider owns the object from then on; this class only looks at it.
        dialogs_ = provider.get();
        previous_ = larkspan::ui::set_dialog_provider(std::move(provider));
    }
    ~ScopedDeletionDialogs() { larkspan::ui::set_dialog_provider(std::move(previous_)); }
    DeletionDialogs* operator->() { return dialogs_; }

  private:
    DeletionDialogs* dialogs_;
    std::unique_ptr<larkspan::ui::DialogProvider> previous_;
};

// At most `max_files` files at once without asking; extras deleted by a catch-up.
void store_limits(int max_files) {
    // A limit of 5 is below the 10 files that may go even when nothing was sent, so the threshold
    // is 5 whatever share of the sent files it is: five deletions go, six are held.
    larkspan::storage::MirrorSettings settings;
    settings.excluded_patterns = larkspan::storage::MirrorSettings::default_patterns();
    settings.delete_remote_extras = true;
    settings.mass_deletion_files = max_files;
    larkspan::storage::store_mirror_settings(sync_test_database(), settings);
}

// The last status a monitor reported, from its thread.
struct LastStatus {
    // Guards both values below: the monitor's thread writes them while the test's thread reads.
    std::mutex mutex;
    QString state;
    // No report has come yet; a real count can't be mistaken for it.
    int pending = -1;
    // The direct connection runs the lambda at once in the thread that emits the signal. A queued
    // one would wait for an event loop, and the status read while the question is open could then
    // be an old one.
    void watch(LarkspanObserverThread* monitor) {
        QObject::connect(
            monitor, &LarkspanObserverThread::status_changed, monitor,
            [this](const QString& s, int p) {
                std::lock_guard<std::mutex> lock(mutex);
                state = s;
                pending = p;
            },
            Qt::DirectConnection);
    }
    // Both values are copied under one lock, so the state and the count come from the same report.
    std::pair<QString, int> get() {
        std::lock_guard<std::mutex> lock(mutex);
        return {state, pending};
    }
};

// Only vsftpd depends on what the machine offers; the rows with the scripted server run
// everywhere.
bool skip_server(const QString& server) {
    return server == QLatin1String("vsftpd") && !TestVsftpd::skip_reason().isEmpty();
}

}  // namespace

// Most of these tests run a monitor on a temporary folder, change files there, and judge the
// outcome by three things: the monitor's log lines, the questions the dialogs recorded and what
// the server holds. The test of the settings works on a database and the dialog alone.
class TestMassDeletion : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Runs once before the tests, because `store_limits` and the monitors' records need the shared
    // settings database.
    void initTestCase() {
        const QString error = larkspan_test::make_settings_database();
        QVERIFY2(error.isEmpty(), qPrintable(error));
    }
    // Qt Test calls this after each data row too, so a limit of 5 doesn't carry over. Deletion of
    // extras stays switched on, since `store_limits` always sets it.
    void cleanup() { store_limits(100); }

    void mass_deletion_waits_for_the_answer_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("answer");
        // Two servers, four ways to lose the files and three answers give 24 rows.
        for (const char* server : {"scripted", "vsftpd"}) {
            for (const char* how : {"files deleted", "folder deleted", "folder moved out",
                                    "extras at the catch-up"}) {
                for (const auto& [name, answer] :
                     {std::pair<const char*, int>{"Delete", kDeleteOnServer},
                      {"Keep", kKeepOnServer},
                      {"closed without an answer", kClosed}}) {
                    QTest::addRow("%s, %s, %s", server, how, name)
                        << QString::fromLatin1(server) << QString::fromLatin1(how) << answer;
                }
            }
        }
    }
    void mass_deletion_waits_for_the_answer() {
        QFETCH(QString, server);
        QFETCH(QString, how);
        QFETCH(int, answer);
        if (skip_server(server))
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        store_limits(5);
        ScopedDeletionDialogs dialogs;
        AnyServer srv = server == "vsftpd" ? AnyServer::vsftpd() : AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror/d");
        MonitorRun run;
        QVERIFY(QDir(run.local.path()).mkpath("d"));
        // Six files to delete (more than the 5 allowed at once) and two that stay.
        QStringList doomed;
        // Six is the smallest number that is held with a limit of 5. The two staying files keep
        // the watched folder from being empty, which would be asked about at any size.
        for (int i = 0; i < 6; ++i)
            doomed << QStringLiteral("d/f%1.txt").arg(i);
        const QStringList staying{"s1.txt", "s2.txt"};
        SyncTimings timings = fast_timings();
        const bool at_catch_up = how == "extras at the catch-up";
        // Here the deletion is already there when the monitor starts: the doomed files exist on
        // the server but not locally, and the staying ones are the same on both sides. The
        // catch-up has to find the difference itself.
        if (at_catch_up) {
            // On the server only, never sent by this monitor.
            for (const QString& name : doomed)
                srv.put_file("mirror/" + name, content_of(name));
            for (const QString& name : staying) {
                write_file(run.path(name), content_of(name));
                srv.put_file("mirror/" + name, content_of(name));
            }
            timings.catch_up_at_start = true;
        }
        QVERIFY(run.start(srv, "mirror", true, timings));
        LastStatus status;
        status.watch(run.monitor.get());
        if (!at_catch_up) {
            // Every file has to be confirmed on the server before any is removed; otherwise a
            // deletion could overtake its own upload and there would be nothing to hold.
            for (const QString& name : doomed + staying)
                write_file(run.path(name), content_of(name));
            for (const QString& name : doomed + staying)
                QVERIFY2(run.lines.wait_for(kConfirmed + run.path(name)),
                         qPrintable(run.lines.dump()));
        }
        // The log isn't cleared again in this test, so later DELE counts cover everything from
        // here on, the restart included.
        srv.clear_commands();

        // While the box is open: nothing deleted, the files held in the pending count and on
        // disk, and other changes go on.
        bool all_there = false;
        // Stays at -1 if the question never opens, so the later comparison with 0 can't pass by
        // accident.
        int deles_while_open = -1;
        bool other_sent = false;
        std::pair<QString, int> open_status;
        std::vector<larkspan::storage::MirrorFileRecord> held_records;
        // Runs inside the open question. It only collects values; they are checked after the
        // answer, when control is back in the test itself.
        dialogs->while_open = [&] {
            all_there = std::all_of(doomed.begin(), doomed.end(), [&](const QString& name) {
                return srv.file("mirror/" + name) == content_of(name);
            });
            deles_while_open = dele_count(srv.commands());
            open_status = status.get();
            held_records = larkspan::storage::mirror_records(
                sync_test_database(), {run.local.path(), "mirror", srv.address()});
            // An unrelated file saved now has to reach the server before the box closes, which
            // shows that the held batch doesn't block the rest of the mirror.
            write_file(run.path("other.txt"), "saved while the box is open");
            other_sent = run.lines.wait_for(kConfirmed + run.path("other.txt"), 1, 10000);
            // Counted a second time because a DELE could also have gone out during the upload; the
            // larger count is kept.
            deles_while_open = std::max(deles_while_open, dele_count(srv.commands()));
        };
        // Queued before the files go, so that the answer is ready whenever the question comes.
        dialogs->choice_answers.enqueue(answer);

        // The catch-up case matches no branch, as its files were never there locally.
        if (how == "files deleted") {
            for (const QString& name : doomed)
                QVERIFY(QFile::remove(run.path(name)));
        } else if (how == "folder deleted") {
            QVERIFY(QDir(run.path("d")).removeRecursively());
        } else if (how == "folder moved out") {
            // The rename takes the folder away in one step, without removing the files singly. The
            // moved copy is deleted with `outside` at the end of this branch.
            QTemporaryDir outside;
            QVERIFY(QDir().rename(run.path("d"), outside.filePath("d")));
        }
        QVERIFY2(run.lines.wait_for(kHeld), qPrintable(run.lines.dump()));
        // Deleting logs one line for each file, so six are awaited. Keeping logs a single line for
        // the whole batch, and closing the box has to end the same way.
        QVERIFY2(run.lines.wait_for(answer == kDeleteOnServer ? kDeleted : kKept,
                                    answer == kDeleteOnServer ? 6 : 1),
                 qPrintable(run.lines.dump()));

        const auto asked = dialogs->of_kind("choose");
        QCOMPARE(asked.size(), 1);
        QCOMPARE(asked[0].title, kTitle);
        QVERIFY2(asked[0].text.startsWith("Delete 6 files on the server?\n\n"),
                 qPrintable(asked[0].text));
        QVERIFY2(asked[0].text.contains(run.local.path()), qPrintable(asked[0].text));
        QVERIFY2(asked[0].text.contains(" mirror"), qPrintable(asked[0].text));
        QCOMPARE(asked[0].initial, QStringLiteral("Delete on the Server|Keep on the Server"));
        QVERIFY(all_there);
        if (srv.has_command_log())
            QCOMPARE(deles_while_open, 0);
        QVERIFY2(other_sent, qPrintable(run.lines.dump()));
        QCOMPARE(open_status.first, QStringLiteral("asking before deleting"));
        // At least 6 and not exactly 6, because other changes may be pending beside the held
        // deletions.
        QVERIFY2(open_status.second >= 6, qPrintable(QString::number(open_status.second)));
        // These records were read from the database while the box was open, so the held deletions
        // were stored on disk and not just kept in the monitor's memory.
        int held_on_disk = 0;
        for (const auto& r : held_records)
            held_on_disk += r.removal && r.reason.startsWith("held") ? 1 : 0;
        QCOMPARE(held_on_disk, 6);

        for (const QString& name : staying)
            QCOMPARE(srv.file("mirror/" + name), content_of(name));
        QCOMPARE(srv.file("mirror/other.txt"), QByteArray("saved while the box is open"));
        if (answer == kDeleteOnServer) {
            for (const QString& name : doomed)
                QVERIFY2(!srv.exists("mirror/" + name), qPrintable(name));
            // Exactly six commands: none was repeated and none went to another file. What follows
            // this branch concerns kept files only.
            if (srv.has_command_log())
                QCOMPARE(dele_count(srv.commands()), 6);
            return;
        }

        // Kept: byte for byte on the server, not pending, and not asked about again after
        // another change, nor after a restart whose catch-up deletes extras.
        const auto kept_check = [&] {
            // True while every doomed file is unchanged on the server and, where commands are
            // logged, no DELE at all was sent since the log was cleared. It is called again after
            // each later step.
            for (const QString& name : doomed) {
                if (srv.file("mirror/" + name) != content_of(name))
                    return false;
            }
            return !srv.has_command_log() || dele_count(srv.commands()) == 0;
        };
        QVERIFY(kept_check());
        // Polled, because the status may change a little after the log line. A count of 0 shows
        // that kept files are no longer pending.
        QTRY_VERIFY_WITH_TIMEOUT(status.get() == std::make_pair(QStringLiteral("watching"), 0),
                                 10000);
        QCOMPARE(run.lines.count(kKept), 1);
        write_file(run.path("s1.txt"), "changed after the answer");
        // The number counts all confirmations of this path so far. Normally the first came from
        // the setup and this is the second; in the catch-up case the test put the file on the
        // server itself, so one is enough.
        QVERIFY2(run.lines.wait_for(kConfirmed + run.path("s1.txt"), at_catch_up ? 1 : 2),
                 qPrintable(run.lines.dump()));
        run.monitor->shutdown();
        run.monitor.reset();
        // Clears the first run's lines, so that the checks below speak of the restarted monitor
        // only.
        run.lines.clear();
        SyncTimings again = fast_timings();
        // The kept files are now on the server but not in the folder, which is just what a
        // catch-up with deletion of extras removes. Only the remembered answer holds it back.
        again.catch_up_at_start = true;
        QVERIFY(run.start(srv, "mirror", true, again));
        QVERIFY2(run.lines.wait_for("Catch-up compared"), qPrintable(run.lines.dump()));
        // A question or a deletion would come only once a spell has ended, so its absence means
        // something only after that. A spell of 200 ms, for example, gives a wait of 900 ms.
        QTest::qWait(3 * static_cast<int>(again.deletion_spell.count()) + 300);
        QCOMPARE(dialogs->of_kind("choose").size(), 1);
        QVERIFY2(run.lines.starting(kHeld).isEmpty(), qPrintable(run.lines.dump()));
        QVERIFY2(run.lines.starting(kDeleted).isEmpty(), qPrintable(run.lines.dump()));
        QVERIFY(kept_check());

        // A later deletion of other files is a new question.
        for (int i = 0; i < 6; ++i)
            write_file(run.path(QStringLiteral("n%1.txt").arg(i)), "new");
        for (int i = 0; i < 6; ++i)
            QVERIFY2(run.lines.wait_for(kConfirmed + run.path(QStringLiteral("n%1.txt").arg(i))),
                     qPrintable(run.lines.dump()));
        // The hook would write other.txt and collect its values again; this question needs only an
        // answer.
        dialogs->while_open = nullptr;
        dialogs->choice_answers.enqueue(kKeepOnServer);
        for (int i = 0; i < 6; ++i)
            QVERIFY(QFile::remove(run.path(QStringLiteral("n%1.txt").arg(i))));
        // The lines were cleared at the restart, so the first match belongs to the new batch. The
        // dialogs were not, so their count goes from 1 to 2.
        QVERIFY2(run.lines.wait_for(kKept), qPrintable(run.lines.dump()));
        QCOMPARE(dialogs->of_kind("choose").size(), 2);
        QVERIFY(kept_check());
    }

    // A held file saved again before the answer is sent, not kept: its next deletion is made.
    void file_back_before_the_answer_is_not_kept() {
        // Six of the eight files are deleted, one over the limit, and the other two keep the
        // folder from being empty.
        store_limits(5);
        ScopedDeletionDialogs dialogs;
        AnyServer srv = AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        MonitorRun run;
        QVERIFY(run.start(srv, "mirror", true));
        for (int i = 0; i < 8; ++i)
            write_file(run.path(QStringLiteral("f%1.txt").arg(i)), "x");
        for (int i = 0; i < 8; ++i)
            QVERIFY2(run.lines.wait_for(kConfirmed + run.path(QStringLiteral("f%1.txt").arg(i))),
                     qPrintable(run.lines.dump()));
        bool sent_again = false;
        dialogs->while_open = [&] {
            write_file(run.path("f0.txt"), "saved again");
            // The second confirmation is awaited before the question returns, so f0.txt is on the
            // server again by the time the answer applies to the batch.
            sent_again = run.lines.wait_for(kConfirmed + run.path("f0.txt"), 2, 10000);
        };
        dialogs->choice_answers.enqueue(kKeepOnServer);
        for (int i = 0; i < 6; ++i)
            QVERIFY(QFile::remove(run.path(QStringLiteral("f%1.txt").arg(i))));
        QVERIFY2(run.lines.wait_for(kKept), qPrintable(run.lines.dump()));
        QVERIFY(sent_again);
        // Six were held and one came back, which leaves five. Five alone would not have been held,
        // but that was decided when the spell ended and isn't undone by a file that returns.
        QVERIFY2(run.lines.starting(kKept).first().contains(" 5 files "),
                 qPrintable(run.lines.dump()));
        QCOMPARE(srv.file("mirror/f0.txt"), QByteArray("saved again"));
        // The Keep answer must not cover this file any more. Its deletion is a single one, below
        // the limit, so it goes through with no second question.
        QVERIFY(QFile::remove(run.path("f0.txt")));
        QVERIFY2(run.lines.wait_for(kDeleted + "mirror/f0.txt"), qPrintable(run.lines.dump()));
        QVERIFY(!srv.exists("mirror/f0.txt"));
        QVERIFY(srv.exists("mirror/f1.txt"));
        QCOMPARE(dialogs->of_kind("choose").size(), 1);
    }

    // The limits are set in "Mirror Settings" and kept; what the database holds out of range
    // is read within range.
    void limits_are_set_in_mirror_settings_data() {
        // Text columns, because an empty one means that nothing is stored and the defaults apply.
        QTest::addColumn<QString>("stored_files");
        QTest::addColumn<QString>("stored_percent");
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("percent");
        QTest::newRow("defaults") << QString() << QString() << 100 << 50;
        QTest::newRow("set") << "2500"
                             << "20" << 2500 << 20;
        // Each value is brought to the nearest end of its range: -4 files becomes 0, where every
        // deletion is asked about, and 300 percent becomes 100.
        QTest::newRow("out of range") << "-4"
                                      << "300" << 0 << 100;
    }
    void limits_are_set_in_mirror_settings() {
        QFETCH(QString, stored_files);
        QFETCH(QString, stored_percent);
        QFETCH(int, files);
        QFETCH(int, percent);
        QTemporaryDir folder;
        const QString db = folder.filePath("mirror.db");
        larkspan::storage::mirror_settings(db);  // makes the tables
        if (!stored_files.isEmpty()) {
            larkspan::storage::Db raw(db);
            // Written directly to the table, so that values out of range get there without passing
            // through the code that stores settings.
            raw.execute(
                "INSERT INTO mirror_settings (key, value) VALUES (?, ?), (?, ?)",
                {"mass_deletion_files", stored_files, "mass_deletion_percent", stored_percent});
        }
        const auto read = larkspan::storage::mirror_settings(db);
        QCOMPARE(read.mass_deletion_files, files);
        QCOMPARE(read.mass_deletion_percent, percent);
        larkspan::sync::MirrorSettingsDialog dialog(nullptr, db);
        QCOMPARE(dialog.mass_files_spin->value(), files);
        QCOMPARE(dialog.mass_percent_spin->value(), percent);
        // 7 and 30 appear in none of the rows, so a value that was merely left over can't pass for
        // a saved one.
        dialog.mass_files_spin->setValue(7);
        dialog.mass_percent_spin->setValue(30);
        QVERIFY(dialog.save());
        const auto saved = larkspan::storage::mirror_settings(db);
        QCOMPARE(saved.mass_deletion_files, 7);
        QCOMPARE(saved.mass_deletion_percent, 30);
        // Saving the limits must leave the other settings as they were; the patterns stand for
        // them here.
        QCOMPARE(saved.excluded_patterns, read.excluded_patterns);
    }

    // A watched folder found empty at the start (a disk or share that is not mounted looks just
    // so) is never taken for the user's deletion of every file, however few they are: the
    // deletions wait for the answer like a mass deletion.
    void empty_watched_folder_is_asked_about_data() {
        QTest::addColumn<QString>("server");
        QTest::addColumn<bool>("extras");  // never sent by this monitor; delete-extras on
        QTest::newRow("scripted, files it sent") << "scripted" << false;
        QTest::newRow("scripted, extras") << "scripted" << true;
        QTest::newRow("vsftpd, files it sent") << "vsftpd" << false;
        QTest::newRow("vsftpd, extras") << "vsftpd" << true;
    }
    void empty_watched_folder_is_asked_about() {
        QFETCH(QString, server);
        QFETCH(bool, extras);
        if (skip_server(server))
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        // With a limit of 100 and at most three files sent, up to ten deletions would go without
        // asking. Three are held only because the folder is empty.
        store_limits(100);
        ScopedDeletionDialogs dialogs;
        AnyServer srv = server == "vsftpd" ? AnyServer::vsftpd() : AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        const QStringList names{"index.html", "style.css", "logo.png"};
        MonitorRun run;
        SyncTimings timings = fast_timings();
        timings.catch_up_at_start = true;
        if (extras) {
            for (const QString& name : names)
                srv.put_file("mirror/" + name, content_of(name));
        } else {
            QVERIFY(run.start(srv, "mirror", true, timings));
            for (const QString& name : names)
                write_file(run.path(name), content_of(name));
            for (const QString& name : names)
                QVERIFY2(run.lines.wait_for(kConfirmed + run.path(name)),
                         qPrintable(run.lines.dump()));
            // The monitor is stopped before the files are removed, so it sees no deletion happen.
            // The next start finds an empty folder and has only its records to compare with.
            run.monitor->shutdown();
            run.monitor.reset();
            for (const QString& name : names)
                QVERIFY(QFile::remove(run.path(name)));
            run.lines.clear();
        }
        srv.clear_commands();
        dialogs->choice_answers.enqueue(kKeepOnServer);
        // The same local folder is watched again, now without a file in it, for both kinds of row.
        QVERIFY(run.start(srv, "mirror", true, timings));
        QVERIFY2(run.lines.wait_for(kHeld + "3 files"), qPrintable(run.lines.dump()));
        QVERIFY2(run.lines.wait_for(kKept), qPrintable(run.lines.dump()));
        QCOMPARE(dialogs->of_kind("choose").size(), 1);
        QCOMPARE(dele_count(srv.commands()), 0);
        // The contents are compared as well, which also covers a server that keeps no command log.
        for (const QString& name : names)
            QCOMPARE(srv.file("mirror/" + name), content_of(name));
    }

    // Fewer files than the limit go at once, without a question; so do two small spells that
    // together are more.
    void small_deletions_go_without_asking_data() {
        QTest::addColumn<QString>("server");
        QTest::newRow("scripted") << "scripted";
        QTest::newRow("vsftpd") << "vsftpd";
    }
    void small_deletions_go_without_asking() {
        QFETCH(QString, server);
        if (skip_server(server))
            QSKIP(qPrintable(TestVsftpd::skip_reason()));
        store_limits(5);
        ScopedDeletionDialogs dialogs;
        AnyServer srv = server == "vsftpd" ? AnyServer::vsftpd() : AnyServer::scripted();
        QVERIFY2(srv.start(), qPrintable(srv.error()));
        srv.make_folder("mirror");
        MonitorRun run;
        QVERIFY(run.start(srv, "mirror", true));
        for (int i = 0; i < 8; ++i)
            write_file(run.path(QStringLiteral("f%1.txt").arg(i)), "x");
        for (int i = 0; i < 8; ++i)
            QVERIFY2(run.lines.wait_for(kConfirmed + run.path(QStringLiteral("f%1.txt").arg(i))),
                     qPrintable(run.lines.dump()));
        // Exactly the limit: a spell is held only when it has more than 5 files.
        for (int i = 0; i < 5; ++i)
            QVERIFY(QFile::remove(run.path(QStringLiteral("f%1.txt").arg(i))));
        // Waiting for all five deletions ends the first spell. Without this, f5.txt could join it,
        // and six together would be held.
        QVERIFY2(run.lines.wait_for(kDeleted, 5), qPrintable(run.lines.dump()));
        QVERIFY(QFile::remove(run.path("f5.txt")));
        // The count includes the five from before, so this waits for one more.
        QVERIFY2(run.lines.wait_for(kDeleted, 6), qPrintable(run.lines.dump()));
        for (int i = 0; i < 6; ++i)
            QVERIFY(!srv.exists(QStringLiteral("mirror/f%1.txt").arg(i)));
        // The two files left also keep the folder from being empty, which would have raised the
        // question by itself.
        QVERIFY(srv.exists("mirror/f6.txt"));
        QVERIFY(dialogs->of_kind("choose").isEmpty());
        QVERIFY(run.lines.starting(kHeld).isEmpty());
    }
};

// The settings dialog is a widget and needs a full application object, unlike the test of the
// guard alone, which runs without a GUI.
QTEST_MAIN(TestMassDeletion)
#include "test_mass_deletion.moc"
