// The rule that holds a mass deletion back, without a server: the threshold, the spell a
// deletion belongs to, and what the user's answer does to later deletions of the same files.

#include "sync/deletion_guard.h"

#include <QtTest>

using larkspan::sync::DeletionGuard;
using larkspan::sync::DeletionLimits;
using Verdict = larkspan::sync::DeletionGuard::Verdict;

namespace {

const qint64 kSpell = 1000;

QString rel(int i) {
    return QStringLiteral("d/f%1.txt").arg(i, 4, 10, QLatin1Char('0'));
}
QString local(int i) {
    return QStringLiteral("/home/u/site/") + rel(i);
}

// Offers `n` deletions `gap_ms` apart from t = 0; returns the time of the last.
qint64 offer_many(DeletionGuard& guard, int n, qint64 gap_ms, int first = 0) {
    qint64 t = 0;
    for (int i = 0; i < n; ++i) {
        t = i * gap_ms;
        if (guard.offer(rel(first + i), local(first + i), t) != Verdict::Gather)
            return -1;
    }
    return t;
}

}  // namespace

class TestDeletionGuard : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void threshold_data() {
        QTest::addColumn<int>("max_files");
        QTest::addColumn<int>("max_percent");
        QTest::addColumn<int>("sent");
        QTest::addColumn<int>("threshold");
        QTest::newRow("nothing sent: a few files never ask") << 100 << 50 << 0 << 10;
        QTest::newRow("half of 30 sent") << 100 << 50 << 30 << 15;
        QTest::newRow("half of 199 sent (rounded down)") << 100 << 50 << 199 << 99;
        QTest::newRow("half of 250 sent is more than 100") << 100 << 50 << 250 << 100;
        QTest::newRow("a large site") << 100 << 50 << 1000000 << 100;
        QTest::newRow("file limit set lower") << 5 << 50 << 1000 << 5;
        QTest::newRow("file limit below the small spell") << 3 << 50 << 0 << 3;
        QTest::newRow("share set to all files") << 1000 << 100 << 400 << 400;
        QTest::newRow("every deletion asked") << 0 << 50 << 1000 << 0;
    }
    void threshold() {
        QFETCH(int, max_files);
        QFETCH(int, max_percent);
        QFETCH(int, sent);
        QFETCH(int, threshold);
        QCOMPARE(DeletionGuard::threshold({max_files, max_percent}, sent), threshold);
    }

    // Deletions close together are one spell; the spell ends after a quiet window (or at its
    // longest), and only then is it carried out or held.
    void spell_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<int>("gap_ms");
        QTest::addColumn<int>("checked_after_ms");  // after the last deletion
        QTest::addColumn<int>("sent");
        QTest::addColumn<bool>("ended");
        QTest::addColumn<bool>("held");
        QTest::addColumn<bool>("folder_empty");  // the watched folder holds no file afterwards
        QTest::newRow("10 of 0 sent at once") << 10 << 0 << 1000 << 0 << true << false << false;
        QTest::newRow("11 of 0 sent at once") << 11 << 0 << 1000 << 0 << true << true << false;
        QTest::newRow("11 trickling in within the window")
            << 11 << 900 << 1000 << 0 << true << true << false;
        QTest::newRow("not ended while the window runs")
            << 11 << 0 << 999 << 0 << false << false << false;
        QTest::newRow("15 of 30 sent") << 15 << 10 << 1000 << 30 << true << false << false;
        QTest::newRow("16 of 30 sent") << 16 << 10 << 1000 << 30 << true << true << false;
        QTest::newRow("101 of 10000 sent") << 101 << 1 << 1000 << 10000 << true << true << false;
        QTest::newRow("100 of 10000 sent") << 100 << 1 << 1000 << 10000 << true << false << false;
        // A steady stream ends at the longest spell, counted from its first deletion.
        QTest::newRow("a stream ends at its longest")
            << 13 << 900 << 500 << 0 << true << true << false;
        QTest::newRow("a stream before its longest")
            << 11 << 900 << 500 << 0 << false << false << false;
        // An emptied watched folder (an unmounted disk looks so) is asked about at any size.
        QTest::newRow("3 of 3 sent, folder empty") << 3 << 0 << 1000 << 3 << true << true << true;
        QTest::newRow("1 of 0 sent, folder empty") << 1 << 0 << 1000 << 0 << true << true << true;
        QTest::newRow("3 of 30 sent, files left") << 3 << 0 << 1000 << 30 << true << false << false;
    }
    void spell() {
        QFETCH(int, files);
        QFETCH(int, gap_ms);
        QFETCH(int, checked_after_ms);
        QFETCH(int, sent);
        QFETCH(bool, ended);
        QFETCH(bool, held);
        QFETCH(bool, folder_empty);
        DeletionGuard guard({100, 50}, kSpell);
        const qint64 last = offer_many(guard, files, gap_ms);
        QVERIFY(last >= 0);
        const auto batch = guard.end_spell(last + checked_after_ms, sent, nullptr, folder_empty);
        QCOMPARE(batch.has_value(), ended);
        if (!batch)
            return;
        QCOMPARE(batch->held, held);
        QCOMPARE(batch->relatives.size(), files);
        QCOMPARE(batch->local_paths.first(), local(0));
        // Carried out: each deletion may go now. Held: each waits for the answer.
        QCOMPARE(guard.offer(rel(0), local(0), last + checked_after_ms + 1),
                 held ? Verdict::Held : Verdict::Now);
        QCOMPARE(guard.held_count(), held ? files : 0);
        QCOMPARE(guard.next_question().has_value(), held);
    }

    // A stream that never pauses is cut at ten windows: what came after is a spell of its own.
    void stream_is_cut_at_its_longest() {
        DeletionGuard guard({100, 50}, kSpell);
        for (int i = 0; i < 40; ++i) {
            QCOMPARE(guard.offer(rel(i), local(i), i * 500), Verdict::Gather);
            if (const auto batch = guard.end_spell(i * 500, 0, nullptr)) {
                QCOMPARE(i, 20);  // 10 000 ms after the first
                QCOMPARE(batch->relatives.size(), 21);
                QVERIFY(batch->held);
            }
        }
        const auto rest = guard.end_spell(39 * 500 + kSpell, 0, nullptr);
        QVERIFY(rest);
        QCOMPARE(rest->relatives.size(), 19);
    }

    // Offered again while its spell runs (a retry, a catch-up), a deletion neither counts twice
    // nor stretches the spell.
    void offered_again_counts_once() {
        DeletionGuard guard({100, 50}, kSpell);
        QCOMPARE(offer_many(guard, 11, 0), 0);
        QCOMPARE(guard.offer(rel(3), local(3), 900), Verdict::Gather);
        const auto batch = guard.end_spell(1000, 0, nullptr);
        QVERIFY(batch);
        QCOMPARE(batch->relatives.size(), 11);
    }

    // A file there again locally is sent, not deleted: it leaves its spell and its count.
    void files_back_locally_leave_the_spell() {
        DeletionGuard guard({100, 50}, kSpell);
        QCOMPARE(offer_many(guard, 11, 0), 0);
        const auto batch =
            guard.end_spell(kSpell, 0, [](const QString& path) { return path != local(5); });
        QVERIFY(batch);
        QVERIFY(!batch->held);
        QCOMPARE(batch->relatives.size(), 10);
        QVERIFY(!batch->relatives.contains(rel(5)));
    }

    // The answer: Delete lets every file of the batch go until it is deleted; Keep (and a box
    // closed without an answer) keeps them for good, until the monitor sends one anew; other
    // files are a new spell either way.
    void answer_data() {
        QTest::addColumn<bool>("remove");
        QTest::newRow("Delete on the Server") << true;
        QTest::newRow("Keep on the Server") << false;
    }
    void answer() {
        QFETCH(bool, remove);
        DeletionGuard guard({100, 50}, kSpell);
        QCOMPARE(offer_many(guard, 12, 0), 0);
        QVERIFY(guard.end_spell(kSpell, 0, nullptr)->held);
        const auto asked = guard.next_question();
        QVERIFY(asked);
        QVERIFY(guard.asking());
        QVERIFY(!guard.next_question());  // one at a time
        // A second large spell while the first is asked about waits its turn.
        for (int i = 100; i < 120; ++i)
            QCOMPARE(guard.offer(rel(i), local(i), 2000), Verdict::Gather);
        QVERIFY(guard.end_spell(2000 + kSpell, 0, nullptr)->held);
        QCOMPARE(guard.held_count(), 32);

        const auto answered = guard.answer(remove);
        QCOMPARE(answered.relatives, asked->relatives);
        QCOMPARE(guard.held_count(), 20);
        const Verdict expected = remove ? Verdict::Now : Verdict::Kept;
        QCOMPARE(guard.offer(rel(0), local(0), 5000), expected);
        QCOMPARE(guard.offer(rel(0), local(0), 90000), expected);  // asked again later: the same
        QCOMPARE(guard.kept(rel(0)), !remove);
        QCOMPARE(guard.kept_files().size(), remove ? 0 : 12);
        QCOMPARE(guard.offer(rel(100), local(100), 5000), Verdict::Held);
        QVERIFY(guard.next_question());  // the second batch now

        if (remove)
            guard.done(rel(0));  // deleted: a later deletion of a new file there is a new one
        else
            guard.sent_again(rel(0));  // sent again: its next deletion is a new one
        QCOMPARE(guard.offer(rel(0), local(0), 6000), Verdict::Gather);
        QCOMPARE(guard.offer(rel(1), local(1), 6000), expected);
    }

    void kept_files_are_restored() {
        DeletionGuard guard({100, 50}, kSpell);
        guard.restore_kept({rel(1), rel(2)});
        QCOMPARE(guard.offer(rel(1), local(1), 0), Verdict::Kept);
        QCOMPARE(guard.offer(rel(3), local(3), 0), Verdict::Gather);
        QCOMPARE(guard.kept_files(), (QStringList{rel(1), rel(2)}));
    }

    void question_text_data() {
        QTest::addColumn<int>("files");
        QTest::addColumn<QString>("text");
        QTest::newRow("one") << 1 << "Delete 1 file on the server?";
        QTest::newRow("hundreds") << 150 << "Delete 150 files on the server?";
        QTest::newRow("thousands") << 1234 << "Delete 1,234 files on the server?";
        QTest::newRow("millions") << 1234567 << "Delete 1,234,567 files on the server?";
    }
    void question_text() {
        QFETCH(int, files);
        QFETCH(QString, text);
        QCOMPARE(larkspan::sync::mass_deletion_question(files), text);
    }
};

QTEST_GUILESS_MAIN(TestDeletionGuard)
#include "test_deletion_guard.moc"
