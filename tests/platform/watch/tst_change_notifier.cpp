// The change notifier on the real file system, with its real thread.

#include <sys/stat.h>
#include <QDirIterator>
#include <QTemporaryDir>
#include <QtTest>
#include <atomic>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "platform/watch/change_notifier.h"
#include "tests/platform/watch/watch_test_util.h"

using namespace larkspan::watch;
using namespace larkspan::watch::test;

// Each test row works in fresh folders from init(), changes files there and compares what the
// notifier delivers with an expected list or with the tree on disk. Events are gathered in
// recorder_ and taken out by expect() or drain(), so a later check in the same test sees only what
// came after the earlier one.
class TestChangeNotifier : public QObject {
    Q_OBJECT

  private:
    // Owns the temporary folder for the length of one test row; QTemporaryDir deletes it on reset.
    std::unique_ptr<QTemporaryDir> tmp_;
    QString root_;
    // Source and target of the tests that move things into or out of the watched tree. What
    // happens in here must not be reported.
    QString outside_;
    // Declared before notifier_ so that it is destroyed after it: the notifier holds handlers
    // obtained from this recorder.
    EventRecorder recorder_;
    std::unique_ptr<ChangeNotifier> notifier_;
    Tree mirror_;  // the tree at start_watching(), then as replayed

    QString at(const QString& relative) const { return root_ + QLatin1Char('/') + relative; }

    // A failed QVERIFY normally returns only from the function it stands in, so a failure in here
    // is recorded but does not by itself end the calling test.
    void start_watching() {
        // Must be read before the notifier starts. A file created after that point arrives as an
        // event, and finding it in the mirror already would make the replay contradict itself.
        mirror_ = disk_tree(root_);
        notifier_ = ChangeNotifier::create();
        notifier_->schedule(root_, recorder_.handler(), recorder_.error_handler());
        notifier_->start();
        QVERIFY(notifier_->is_running());
    }

    // Replays the events since the last call onto the tree seen at start and compares the
    // result with the tree on disk. No event may contradict the replay and none may ask for a
    // rescan: nothing was lost. On a difference the event stream and both trees are kept in a
    // file named after `name`.
    void expect_replay_matches_disk(const QString& name) {
        const std::vector<ChangeEvent> events = recorder_.drain(root_, 20000);
        QStringList faults;
        int rescans = 0;
        // Changes mirror_ in place, so a second call goes on from the tree the first one reached.
        // The tests with several rounds depend on that.
        replay(events, mirror_, faults, &rescans);
        const QStringList model_lines = tree_lines(mirror_);
        const QStringList disk_lines = tree_lines(disk_tree(root_));
        // The log is written before the checks below, because the first one that fails leaves the
        // function.
        if (model_lines != disk_lines || !faults.isEmpty() || rescans != 0) {
            QFile log(QDir::temp().filePath(name + QStringLiteral(".log")));
            if (log.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                log.write(describe_all(events).join('\n').toUtf8() + "\n--- replayed\n" +
                          model_lines.join('\n').toUtf8() + "\n--- on disk\n" +
                          disk_lines.join('\n').toUtf8() + '\n');
            }
            qWarning("event stream written to %s", qPrintable(log.fileName()));
        }
        // Contradictions are checked before the trees, since one bad event can be the cause of a
        // whole list of differing lines.
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join('\n')));
        QCOMPARE(rescans, 0);
        QCOMPARE(model_lines, disk_lines);
    }

    // Events since the last call, checked against `expected` in order.
    void expect(const std::vector<ChangeEvent>& expected) {
        expect_events(recorder_, root_, expected);
    }

  private Q_SLOTS:
    // Qt Test calls this before every data row, not just once per test function, so rows share no
    // folders and no recorded events.
    void init() {
        WatchFolders folders;
        QVERIFY(folders.make());
        // The folder would be deleted together with the local `folders` if its ownership were not
        // taken over here.
        tmp_ = std::move(folders.tmp);
        root_ = folders.root;
        outside_ = folders.outside;
        recorder_.clear();
    }

    // Runs after every row, also after a failed one. The notifier is stopped first, so that the
    // removal of the temporary folder is not watched and no further error arrives while the list
    // is read.
    void cleanup() {
        if (notifier_) {
            notifier_->stop();
            notifier_.reset();
        }
        // An unexpected error fails any test, even one whose events were right. Tests that provoke
        // an error on purpose have to clear the recorder before they end.
        QVERIFY2(recorder_.errors().isEmpty(), qPrintable(recorder_.errors().join("; ")));
        tmp_.reset();
    }

    void create_then_close_gives_created_and_one_modified() {
        start_watching();
        QVERIFY(write_file(at("a.txt")));
        expect({created(at("a.txt")), modified(at("a.txt"))});
    }

    // The file exists before watching starts, so no created event is due. The thousand blocks of
    // 1024 bytes must be folded into a single modified, and the size of 1024000 bytes shows that
    // all of them were written.
    void thousand_writes_give_one_modified() {
        QVERIFY(write_file(at("big.bin")));
        start_watching();
        QVERIFY(write_file(at("big.bin"), QByteArray(1024, 'x'), 1000));
        expect({modified(at("big.bin"))});
        QCOMPARE(QFileInfo(at("big.bin")).size(), qint64(1024 * 1000));
    }

    void existing_files_are_not_reported_at_start() {
        QVERIFY(make_dir(at("a/b")));
        QVERIFY(write_file(at("a/b/f")));
        start_watching();
        // An empty list demands silence: the initial scan of a/b/f must not produce a created
        // event.
        expect({});
        QVERIFY(write_file(at("a/b/f")));
        expect({modified(at("a/b/f"))});
    }

    void delete_file() {
        QVERIFY(make_dir(at("sub")));
        QVERIFY(write_file(at("sub/f")));
        start_watching();
        QVERIFY(QFile::remove(at("sub/f")));
        expect({deleted(at("sub/f"))});
    }

    void rename_within_folder() {
        QVERIFY(write_file(at("old.txt")));
        start_watching();
        QVERIFY(rename_path(at("old.txt"), at("new.txt")));
        // Writing after the rename shows that the notifier has taken over the new name; a modified
        // event for old.txt would fail the comparison.
        QVERIFY(write_file(at("new.txt")));
        expect({moved(at("old.txt"), at("new.txt")), modified(at("new.txt"))});
    }

    void move_between_subfolders() {
        QVERIFY(make_dir(at("one")));
        QVERIFY(make_dir(at("two/deep")));
        QVERIFY(write_file(at("one/f")));
        start_watching();
        QVERIFY(rename_path(at("one/f"), at("two/deep/f")));
        // The source and target folders differ, yet the two halves of the move must be joined into
        // one moved event instead of a deletion and a creation.
        expect({moved(at("one/f"), at("two/deep/f"))});
    }

    void move_in_from_outside() {
        QVERIFY(write_file(outside_ + "/file"));
        QVERIFY(make_dir(outside_ + "/tree/inner"));
        QVERIFY(write_file(outside_ + "/tree/a"));
        QVERIFY(write_file(outside_ + "/tree/inner/b"));
        start_watching();
        QVERIFY(rename_path(outside_ + "/file", at("file")));
        QVERIFY(rename_path(outside_ + "/tree", at("tree")));
        // Nothing in the tree is the source of these moves, so they appear as creations. For a
        // folder the contents are listed too, each parent before its children, and there is no
        // modified event because the files were written before they came in.
        expect({created(at("file")), created(at("tree"), true), created(at("tree/a")),
                created(at("tree/inner"), true), created(at("tree/inner/b"))});
        // The moved-in folders are watched.
        QVERIFY(write_file(at("tree/inner/c")));
        expect({created(at("tree/inner/c")), modified(at("tree/inner/c"))});
    }

    void move_out_to_outside() {
        QVERIFY(write_file(at("file")));
        QVERIFY(make_dir(at("tree/inner")));
        QVERIFY(write_file(at("tree/inner/b")));
        start_watching();
        QVERIFY(rename_path(at("file"), outside_ + "/file"));
        QVERIFY(rename_path(at("tree"), outside_ + "/tree"));
        // The folder leaves as one deletion. Unlike on the way in, its contents get no events of
        // their own, so whoever keeps a copy of the tree has to drop everything below the path.
        expect({deleted(at("file")), deleted(at("tree"), true)});
        // Changes in the moved-out folder are not reported any more.
        QVERIFY(write_file(outside_ + "/tree/inner/c"));
        // This write also marks the end of the wait: expecting exactly its two events proves that
        // the write in the moved-out folder before it left no trace.
        QVERIFY(write_file(at("after")));
        expect({created(at("after")), modified(at("after"))});
    }

    void folder_created_and_filled_at_once_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<bool>("nested");
        QTest::newRow("one file") << 1 << false;
        QTest::newRow("twenty files") << 20 << false;
        QTest::newRow("nested folders") << 5 << true;
    }

    // Files written into a fresh folder before its watch exists are still reported, once.
    void folder_created_and_filled_at_once() {
        QFETCH(int, files);
        QFETCH(bool, nested);
        start_watching();
        // Whether the files are written before or after the new folder is watched is a race that
        // can go either way, so it is run forty times under new names, d0 to d39.
        for (int round = 0; round < 40; ++round) {
            const QString dir = at(QStringLiteral("d%1").arg(round));
            // With nesting, make_dir creates dir, dir/x and dir/x/y in one go, so several new
            // folders have to be discovered together.
            const QString leaf = nested ? dir + QStringLiteral("/x/y") : dir;
            QVERIFY(make_dir(leaf));
            QStringList paths;
            for (int i = 0; i < files; ++i) {
                paths << leaf + QStringLiteral("/f%1").arg(i);
                QVERIFY(write_file(paths.last()));
            }
            const std::vector<ChangeEvent> events = recorder_.drain(root_);
            const QStringList lines = describe_all(events);
            // The event for the folder must come first; a receiver could not place the contents in
            // a folder it has not heard of.
            QVERIFY2(!events.empty() && events.front() == created(dir, true),
                     qPrintable(lines.join("\n")));
            if (nested) {
                QVERIFY(std::count(events.begin(), events.end(), created(dir + "/x", true)) == 1);
                QVERIFY(std::count(events.begin(), events.end(), created(leaf, true)) == 1);
            }
            for (const QString& path : paths) {
                // Created exactly once; then one modified, unless the write had already
                // finished when the folder was scanned.
                auto first = std::find(events.begin(), events.end(), created(path));
                QVERIFY2(first != events.end(), qPrintable(lines.join("\n")));
                QCOMPARE(std::count(events.begin(), events.end(), created(path)), 1);
                const auto changes = std::count(events.begin(), events.end(), modified(path));
                QVERIFY2(changes <= 1, qPrintable(lines.join("\n")));
                if (changes == 1) {
                    // Searches only the events ahead of the creation. Getting `first` back means
                    // that no modified event was found there.
                    QVERIFY(std::find(events.begin(), first, modified(path)) == first);
                }
            }
            // Counts the certain events: the folder, two more when nested, and one creation per
            // file. Each file may add one modified. Twenty flat files thus allow 21 to 41 events,
            // and five nested files 8 to 13, which leaves no room for many stray ones.
            const std::size_t expected_size =
                1 + (nested ? 2 : 0) + static_cast<std::size_t>(files);
            QVERIFY2(events.size() >= expected_size &&
                         events.size() <= expected_size + static_cast<std::size_t>(files),
                     qPrintable(lines.join("\n")));
        }
    }

    void folder_made_filled_and_moved_at_once_data() {
        QTest::addColumn<int>("depth");
        QTest::addColumn<QString>("move");
        // Three depths times three kinds of move make nine rows.
        for (int depth = 1; depth <= 3; ++depth) {
            for (const char* move : {"rename", "to another parent", "ancestor"}) {
                QTest::newRow(qPrintable(QStringLiteral("depth %1, %2").arg(depth).arg(move)))
                    << depth << QString::fromLatin1(move);
            }
        }
    }

    // In each of 100 watched folders t, twice: mkdir t/x, write t/x/f, mkdir t/x/inner, write
    // t/x/inner/f (as deep as `depth`), then move t (or its parent) at once, with no pause for
    // the notifier. Every file ends up reported at its final path, and nothing is lost.
    void folder_made_filled_and_moved_at_once() {
        QFETCH(int, depth);
        QFETCH(QString, move);
        const int folders = 100;
        const bool ancestor = move == QLatin1String("ancestor");
        QVERIFY(make_dir(at("other")));
        auto parent_of = [&](int round, int i) {
            return at(QStringLiteral("r%1-a%2").arg(round).arg(i));
        };
        // In the "ancestor" case the watched folder is r0-a5/t, so that its parent r0-a5 can be
        // moved; otherwise it is simply r0-t5 directly below the root.
        auto folder = [&](int round, int i) {
            return ancestor ? parent_of(round, i) + QStringLiteral("/t")
                            : at(QStringLiteral("r%1-t%2").arg(round).arg(i));
        };
        const int rounds = 2;
        // The folders for both rounds are made before watching starts, so they belong to the
        // initial tree and only what is put into them is news.
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < folders; ++i) {
                QVERIFY(make_dir(folder(round, i)));
            }
        }
        start_watching();
        for (int round = 0; round < rounds; ++round) {
            for (int i = 0; i < folders; ++i) {
                // With a depth of 3 this writes x/f, x/inner/f and x/inner/inner/f, each right
                // after its folder is made.
                QString dir = folder(round, i) + QStringLiteral("/x");
                for (int level = 0; level < depth; ++level) {
                    if (level > 0) {
                        dir += QStringLiteral("/inner");
                    }
                    make_dir(dir);
                    write_file(dir + QStringLiteral("/f"));
                }
                const QString moved_name = QStringLiteral("r%1-m%2").arg(round).arg(i);
                if (move == QLatin1String("rename")) {
                    QVERIFY(rename_path(folder(round, i), at(moved_name)));
                } else if (move == QLatin1String("to another parent")) {
                    QVERIFY(rename_path(folder(round, i), at("other/") + moved_name));
                } else {
                    // Here t keeps its own name and only the path above it changes: the first file
                    // of r0-a5/t ends up as other/r0-m5/t/x/f.
                    QVERIFY(rename_path(parent_of(round, i), at("other/") + moved_name));
                }
            }
            expect_replay_matches_disk(QStringLiteral("made-filled-moved"));
            // A failed check inside the helper returns only from the helper. Without this test the
            // next round would run on a mirror that is already wrong.
            if (QTest::currentTestFailed()) {
                return;
            }
            // cleanup() would find errors as well, but only after the last round.
            QVERIFY2(recorder_.errors().isEmpty(), qPrintable(recorder_.errors().join('\n')));
        }
    }

    void folder_renamed_then_file_changed_inside() {
        QVERIFY(make_dir(at("a/b/c")));
        QVERIFY(write_file(at("a/b/c/f")));
        start_watching();
        QVERIFY(rename_path(at("a"), at("z")));
        QVERIFY(write_file(at("z/b/c/f")));
        QVERIFY(rename_path(at("z/b"), at("z/q")));
        QVERIFY(write_file(at("z/q/c/new")));
        QVERIFY(rename_path(at("z/q/c/new"), at("z/moved")));
        // The folder c is never renamed itself, yet its path goes from a/b/c to z/b/c and then to
        // z/q/c. Each later event must carry the path valid at that moment, so a rename has to
        // update everything known below the folder.
        expect({moved(at("a"), at("z"), true), modified(at("z/b/c/f")),
                moved(at("z/b"), at("z/q"), true), created(at("z/q/c/new")),
                modified(at("z/q/c/new")), moved(at("z/q/c/new"), at("z/moved"))});
    }

    // "dir" is a textual prefix of "dir-2" and "dir.x" without being their parent, so matching
    // must respect the slash. In byte order '-' and '.' even sort before '/', which puts both
    // siblings between "dir" and "dir/in".
    void rename_does_not_touch_sibling_with_common_prefix() {
        QVERIFY(make_dir(at("dir/in")));
        QVERIFY(make_dir(at("dir-2/in")));
        QVERIFY(make_dir(at("dir.x")));
        start_watching();
        QVERIFY(rename_path(at("dir"), at("renamed")));
        QVERIFY(write_file(at("dir-2/in/f")));
        QVERIFY(write_file(at("dir.x/g")));
        QVERIFY(write_file(at("renamed/in/h")));
        expect({moved(at("dir"), at("renamed"), true), created(at("dir-2/in/f")),
                modified(at("dir-2/in/f")), created(at("dir.x/g")), modified(at("dir.x/g")),
                created(at("renamed/in/h")), modified(at("renamed/in/h"))});
    }

    void delete_subtree_and_recreate() {
        QVERIFY(make_dir(at("t/u")));
        QVERIFY(write_file(at("t/u/f")));
        start_watching();
        QVERIFY(QDir(at("t")).removeRecursively());
        // Contents are deleted before the folder that holds them, and the events must keep that
        // order.
        expect({deleted(at("t/u/f")), deleted(at("t/u"), true), deleted(at("t"), true)});
        QVERIFY(make_dir(at("t")));
        QVERIFY(write_file(at("t/g")));
        // The exact list is not fixed here: t/g may or may not get a modified event, depending on
        // whether its write was over when the new folder was scanned. So only the first event and
        // the single creation are checked.
        const std::vector<ChangeEvent> events = recorder_.drain(root_);
        QVERIFY(!events.empty());
        QCOMPARE(describe(events.front()), describe(created(at("t"), true)));
        QCOMPARE(std::count(events.begin(), events.end(), created(at("t/g"))), 1);
    }

    // The root going away is one event of its own, never a deletion of the root or of the
    // files below it (only rm -r's own deletions of the contents come before it).
    void the_root_going_away_is_reported_and_the_notifier_goes_on_data() {
        QTest::addColumn<bool>("remove");
        QTest::newRow("deleted as a whole") << true;
        QTest::newRow("moved away") << false;
    }

    void the_root_going_away_is_reported_and_the_notifier_goes_on() {
        QFETCH(bool, remove);
        // A recursive delete empties the folder first, so those deletions are expected ahead of
        // the root's own event. A move leaves the contents alone and yields the root event only.
        const QStringList before =
            remove ? describe_all({deleted(at("sub/f")), deleted(at("sub"), true)}) : QStringList();
        QVERIFY(make_dir(at("sub")));
        QVERIFY(write_file(at("sub/f")));
        start_watching();
        if (remove)
            QVERIFY(QDir(root_).removeRecursively());
        else
            QVERIFY(rename_path(root_, root_ + QStringLiteral(".old")));
        QVERIFY(recorder_.wait_for_event(root_gone(root_)));
        QCOMPARE(describe_all(recorder_.events()),
                 before + QStringList{describe(root_gone(root_))});
        // Losing its only root does not end the notifier; it runs until stop() is called.
        QVERIFY(notifier_->is_running());
        notifier_->stop();
        QVERIFY(!notifier_->is_running());
        recorder_.clear();
        // Puts the moved folder back at root_, so that cleanup() finds the layout init() set up.
        if (!remove)
            QVERIFY(rename_path(root_ + QStringLiteral(".old"), root_));
    }

    void symbolic_links_are_not_followed() {
        QVERIFY(make_dir(outside_ + "/target"));
        QVERIFY(QFile::link(outside_ + "/target", at("link-at-start")));
        start_watching();
        QVERIFY(QFile::link(outside_ + "/target", at("link-later")));
        // The link counts as a plain entry although it points to a folder: one created event
        // without the folder flag.
        expect({created(at("link-later"))});
        QVERIFY(write_file(outside_ + "/target/f"));
        // The same file can be reached through both links, the one present at the start and the
        // later one, and neither may report it.
        expect({});
    }

    // Names that are not valid UTF-8 keep their exact bytes.
    void file_names_that_are_not_utf8_survive() {
        QVERIFY(write_file(at("plain")));
        start_watching();
        const QByteArray dir = QFile::encodeName(root_);
        // The bytes 0xE9 before '-' and 0xFF do not form valid UTF-8. The file is made with
        // creat() and rename() directly, so the name never passes through a QString on its way to
        // disk.
        const QByteArray raw = dir + QByteArray("/caf\xe9-\xff.txt");
        const QByteArray renamed = dir + QByteArray("/\xfe\xfd");
        const int fd = ::creat(raw.constData(), 0644);
        QVERIFY(fd >= 0 && ::close(fd) == 0);
        QVERIFY(::rename(QFile::encodeName(at("plain")).constData(), renamed.constData()) == 0);
        const std::vector<ChangeEvent> events = recorder_.drain(root_);
        // This compares decoded text, in which different invalid bytes could look the same. The
        // byte comparisons below are what prove the names exact, and they may index three events
        // because a different list would have ended the test here.
        QCOMPARE(describe_all(events),
                 describe_all({created(QFile::decodeName(raw)), modified(QFile::decodeName(raw)),
                               moved(at("plain"), QFile::decodeName(renamed))}));
        QCOMPARE(events[0].src_native, raw);
        QCOMPARE(events[1].src_native, raw);
        QCOMPARE(events[2].src_native, QFile::encodeName(at("plain")));
        QCOMPARE(events[2].dest_native, renamed);
        // Removed by their raw bytes, so that it does not matter whether the decoded names could
        // be turned back into the same path.
        QCOMPARE(::unlink(raw.constData()), 0);
        QCOMPARE(::unlink(renamed.constData()), 0);
    }

    void unreadable_folder_is_skipped_with_a_report() {
        // Root can open a folder whatever its mode says, so the error this test waits for would
        // not come.
        if (::geteuid() == 0) {
            QSKIP("permissions do not apply to root");
        }
        QVERIFY(make_dir(at("locked")));
        // The mode has to be cleared before the start, because the report is expected from the
        // scan of the existing tree.
        QVERIFY(::chmod(QFile::encodeName(at("locked")).constData(), 0) == 0);
        start_watching();
        QVERIFY(recorder_.wait_for_error(QStringLiteral("locked")));
        QVERIFY(recorder_.errors().first().startsWith(
            QStringLiteral("Skipping folder that cannot be watched: ")));
        // One folder that cannot be watched must not keep the rest of the tree from being
        // reported.
        QVERIFY(write_file(at("ok")));
        expect({created(at("ok")), modified(at("ok"))});
        ::chmod(QFile::encodeName(at("locked")).constData(), 0755);
        // The error was expected, and left in the recorder it would make cleanup() fail the test.
        recorder_.clear();
    }

    void start_fails_at_once_data() {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<QString>("message");
        QTest::newRow("missing") << "missing"
                                 << "Folder does not exist: ";
        QTest::newRow("missing parent") << "missing/below"
                                        << "Folder does not exist: ";
        QTest::newRow("a file") << "plain-file"
                                << "Not a folder: ";
        // An empty path stands for no schedule() call at all.
        QTest::newRow("nothing scheduled") << ""
                                           << "No folder is scheduled for watching";
    }

    void start_fails_at_once() {
        QFETCH(QString, relative);
        QFETCH(QString, message);
        QVERIFY(write_file(at("plain-file")));
        auto notifier = ChangeNotifier::create();
        if (!relative.isEmpty()) {
            notifier->schedule(at(relative), recorder_.handler(), recorder_.error_handler());
        }
        // The failure must be thrown by start() itself, on the calling thread, and not arrive
        // later through the error handler. The message is compared by its beginning, since a path
        // may follow it.
        try {
            notifier->start();
            QFAIL("start() did not throw");
        } catch (const WatchError& error) {
            QVERIFY2(QString::fromUtf8(error.what()).startsWith(message), error.what());
        }
        QVERIFY(!notifier->is_running());
        // Stopping must also be harmless for a notifier that never got going, and when repeated.
        notifier->stop();
        notifier->stop();
    }

    void stop_while_events_flow() {
        // Handlers run on another thread than the test, hence the atomics. An event counts as late
        // when it is delivered after stop() has returned.
        std::atomic<bool> stop_returned{false};
        std::atomic<int> late{0};
        std::atomic<int> seen{0};
        notifier_ = ChangeNotifier::create();
        notifier_->schedule(root_, [&](const ChangeEvent&) {
            if (stop_returned.load()) {
                ++late;
            }
            ++seen;
        });
        notifier_->start();
        std::atomic<bool> writing{true};
        std::thread writer([&] {
            // Writes at least 300 files and then goes on until told to stop, so changes are still
            // being made while stop() runs and after it.
            for (int i = 0; writing.load() || i < 300; ++i) {
                write_file(at(QStringLiteral("f%1").arg(i)));
            }
        });
        QTRY_VERIFY_WITH_TIMEOUT(seen.load() > 50, 5000);
        notifier_->stop();
        // Set only after stop() has returned, while the writer is still busy. Ending the writer
        // first would remove the very events that could arrive late.
        stop_returned.store(true);
        QVERIFY(!notifier_->is_running());
        writing.store(false);
        writer.join();
        QCOMPARE(late.load(), 0);
        notifier_->stop();  // twice is harmless
        notifier_.reset();  // and the destructor stops once more
    }

    void a_failing_handler_is_reported_and_delivery_goes_on() {
        std::vector<ChangeEvent> seen;
        std::mutex mutex;
        notifier_ = ChangeNotifier::create();
        notifier_->schedule(
            root_,
            [&](const ChangeEvent& event) {
                std::lock_guard<std::mutex> lock(mutex);
                seen.push_back(event);
                // The event is stored before the throw, so the failing first call is counted too.
                // The size is 1 only in that call, and the next event is handled normally.
                if (seen.size() == 1) {
                    throw std::runtime_error("disk on fire");
                }
            },
            recorder_.error_handler());
        notifier_->start();
        QVERIFY(write_file(at("a")));
        QVERIFY(recorder_.wait_for_error(
            QStringLiteral("A change could not be handled: disk on fire")));
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                std::lock_guard<std::mutex> lock(mutex);
                return seen.size() == 2;
            }(),
            5000);
        // After stop() no handler call is under way, so `seen` can be read below without the lock.
        notifier_->stop();
        QCOMPARE(describe_all(seen), describe_all({created(at("a")), modified(at("a"))}));
        recorder_.clear();
    }

    void restart_after_stop() {
        start_watching();
        notifier_->stop();
        QVERIFY(write_file(at("while-stopped")));
        // No second schedule() call: the folder stays scheduled across a stop. The file written in
        // between becomes part of the new starting state and is not reported.
        notifier_->start();
        QVERIFY(notifier_->is_running());
        QVERIFY(write_file(at("after")));
        expect({created(at("after")), modified(at("after"))});
    }

    void stop_from_the_handler() {
        std::atomic<int> calls{0};
        notifier_ = ChangeNotifier::create();
        notifier_->schedule(root_, [&](const ChangeEvent&) {
            ++calls;
            // Called on the thread that delivers the events, so stop() must not wait for that
            // thread to finish.
            notifier_->stop();
        });
        notifier_->start();
        QVERIFY(write_file(at("a")));
        QTRY_VERIFY_WITH_TIMEOUT(!notifier_->is_running(), 5000);
        // Writing the file causes a created and a modified event; the second must no longer be
        // delivered once the handler has stopped the notifier.
        QCOMPARE(calls.load(), 1);
    }

    void seeded_churn_replays_to_the_final_tree_data() {
        QTest::addColumn<unsigned>("seed");
        QTest::addColumn<bool>("fill_and_move");
        for (unsigned seed = 1; seed <= 8; ++seed) {
            QTest::newRow(qPrintable(QStringLiteral("seed %1").arg(seed))) << seed << false;
        }
        // Also folders made, filled and moved at once, or whose parent is moved at once.
        for (unsigned seed = 11; seed <= 18; ++seed) {
            QTest::newRow(qPrintable(QStringLiteral("fill and move, seed %1").arg(seed)))
                << seed << true;
        }
    }

    // Random creates, writes, renames, moves, mkdirs and deletes; replaying the event stream
    // must rebuild exactly the tree left on disk.
    void seeded_churn_replays_to_the_final_tree() {
        QFETCH(unsigned, seed);
        QFETCH(bool, fill_and_move);
        start_watching();
        // The same seed gives the same sequence of numbers. Which entries they select also depends
        // on the order in which the file system lists them.
        std::mt19937 random(seed);
        // The list must not be empty, or the remainder would divide by zero. `dirs` always holds
        // the root; the other lists are tested before use.
        auto pick = [&](const QStringList& list) {
            return list.at(static_cast<int>(random() % static_cast<unsigned>(list.size())));
        };
        int serial = 0;
        // One counter serves the tree and the outside folder alike, so a name is not used twice in
        // a row of the table and no rename lands on an existing entry.
        auto fresh = [&](const QString& dir) { return dir + QStringLiteral("/n%1").arg(++serial); };
        for (int step = 0; step < 400; ++step) {
            // Read from disk again at every step, because the step before may have moved or
            // deleted whole subtrees.
            QStringList dirs{root_};
            QStringList files;
            QDirIterator it(root_, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden,
                            QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                (it.fileInfo().isDir() ? dirs : files) << path;
            }
            // Leaves out the root, which comes first in `dirs`, so that it is never renamed, moved
            // or deleted.
            const QStringList subdirs = dirs.mid(1);
            // Makes a fresh folder in `parent` and fills it: files, and a subfolder with files.
            auto make_filled = [&](const QString& parent) {
                const QString dir = fresh(parent);
                make_dir(dir);
                write_file(fresh(dir));
                const QString inner = fresh(dir);
                make_dir(inner);
                for (int i = 0, n = 1 + static_cast<int>(random() % 3); i < n; ++i) {
                    write_file(fresh(inner));
                }
                return dir;
            };
            // With 11 choices the last two cases cannot be drawn; only the "fill and move" rows
            // reach them.
            switch (random() % (fill_and_move ? 13u : 11u)) {
                case 0:
                case 1:
                    write_file(fresh(pick(dirs)));
                    break;
                case 2:
                    if (!files.isEmpty()) {
                        write_file(pick(files), QByteArray("more"), 3);
                    }
                    break;
                case 3:
                    if (!files.isEmpty()) {
                        const QString file = pick(files);
                        rename_path(file, fresh(QFileInfo(file).path()));
                    }
                    break;
                case 4:
                    if (!files.isEmpty()) {
                        rename_path(pick(files), fresh(pick(dirs)));
                    }
                    break;
                case 5: {
                    const QString dir = fresh(pick(dirs));
                    make_dir(dir);
                    for (int i = 0, n = static_cast<int>(random() % 4); i < n; ++i) {
                        write_file(fresh(dir));
                    }
                    break;
                }
                case 6:
                    if (!subdirs.isEmpty()) {
                        const QString dir = pick(subdirs);
                        const QString target = pick(dirs);
                        // A folder cannot be moved into itself or below itself. The plain prefix
                        // test also rejects some possible targets, such as n12 for n1, which
                        // merely skips the step.
                        if (!target.startsWith(dir)) {
                            rename_path(dir, fresh(target));
                        }
                    }
                    break;
                case 7:
                    if (!files.isEmpty()) {
                        QFile::remove(pick(files));
                    }
                    break;
                case 8:
                    if (!subdirs.isEmpty() && random() % 3 == 0) {
                        QDir(pick(subdirs)).removeRecursively();
                    }
                    break;
                case 9:
                    // Out of the tree.
                    if (!files.isEmpty() && random() % 2 == 0) {
                        rename_path(pick(files), fresh(outside_));
                    } else if (!subdirs.isEmpty()) {
                        rename_path(pick(subdirs), fresh(outside_));
                    }
                    break;
                case 10: {
                    // Into the tree: a file, or a folder filled outside.
                    const QString made = fresh(outside_);
                    if (random() % 2 == 0) {
                        write_file(made);
                    } else {
                        make_dir(made + QStringLiteral("/inner"));
                        write_file(made + QStringLiteral("/a"));
                        write_file(made + QStringLiteral("/inner/b"));
                    }
                    // Whatever was made outside must now be reported as new, including the
                    // contents of a folder that arrives already filled.
                    rename_path(made, fresh(pick(dirs)));
                    break;
                }
                case 11: {
                    // Made, filled and renamed or moved elsewhere in the tree at once.
                    const QString dir = make_filled(pick(dirs));
                    const QString target = pick(dirs);
                    // Either a rename within the same parent or a move to `target`. No check for
                    // moving it into itself is needed, since `dirs` was listed before this folder
                    // existed.
                    rename_path(dir, fresh(random() % 2 == 0 ? QFileInfo(dir).path() : target));
                    break;
                }
                case 12: {
                    // Made and filled, then its parent moved at once.
                    if (subdirs.isEmpty()) {
                        break;
                    }
                    const QString parent = pick(subdirs);
                    // The new contents may still be undiscovered when the folder above them
                    // changes its path, so they must turn up under the new one.
                    make_filled(parent);
                    const QString target = pick(dirs);
                    if (!target.startsWith(parent)) {
                        rename_path(parent, fresh(target));
                    }
                    break;
                }
            }
        }
        // A single comparison after all 400 steps: an event lost, doubled or misplaced on the way
        // shows up as a fault or as a difference between the trees.
        expect_replay_matches_disk(QStringLiteral("churn-seed-%1").arg(seed));
    }
};

QTEST_GUILESS_MAIN(TestChangeNotifier)
#include "tst_change_notifier.moc"
