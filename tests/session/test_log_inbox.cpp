#include "session/log_inbox.h"

#include <QtTest>

#include <thread>
#include <vector>

using larkspan::session::LogInbox;

namespace {

// Counts the wakes posted to an object (queued calls reach it as MetaCall events).
class WakeCounter : public QObject {
  public:
    int wakes = 0;

  protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall)
            ++wakes;
        return false;
    }
};

}  // namespace

class TestLogInbox : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // Lines from several threads: every one arrives once, each thread's in its order, and the
    // inbox's thread is woken once for all of them, not once per line.
    void lines_from_threads_arrive_in_order_with_one_wake() {
        QStringList got;
        LogInbox inbox([&](const QString& line) { got.append(line); });
        WakeCounter counter;
        inbox.installEventFilter(&counter);
        constexpr int kThreads = 4;
        constexpr int kLines = 500;
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&inbox, t] {
                for (int i = 0; i < kLines; ++i)
                    inbox.push(QStringLiteral("%1 %2").arg(t).arg(i));
            });
        }
        for (auto& thread : threads)
            thread.join();
        QVERIFY(got.isEmpty());  // delivered in the inbox's thread, never in the pushing one
        QTRY_COMPARE_WITH_TIMEOUT(got.size(), kThreads * kLines, 10000);
        QCOMPARE(counter.wakes, 1);
        std::vector<int> next(kThreads, 0);
        for (const QString& line : got) {
            const QStringList parts = line.split(' ');
            const int t = parts[0].toInt();
            QCOMPARE(parts[1].toInt(), next[t]);
            ++next[t];
        }
        // Nothing is delivered twice later on.
        QTest::qWait(3 * static_cast<int>(LogInbox::kGather.count()));
        QCOMPARE(got.size(), kThreads * kLines);
    }

    // flush() hands over what waits at once, and a line pushed after it wakes the thread again.
    void flush_delivers_at_once_and_later_lines_still_arrive() {
        QStringList got;
        LogInbox inbox([&](const QString& line) { got.append(line); });
        std::thread([&] {
            inbox.push(QStringLiteral("a"));
            inbox.push(QStringLiteral("b"));
        }).join();
        inbox.flush();
        QCOMPARE(got, QStringList({"a", "b"}));
        std::thread([&] { inbox.push(QStringLiteral("c")); }).join();
        QTRY_COMPARE(got, QStringList({"a", "b", "c"}));
        QTest::qWait(3 * static_cast<int>(LogInbox::kGather.count()));
        QCOMPARE(got, QStringList({"a", "b", "c"}));
    }

    // A line pushed while lines are being delivered (a delivery that logs in turn) is neither
    // lost nor delivered in the middle of the batch it came from.
    void a_line_pushed_while_delivering_comes_in_the_next_batch() {
        QStringList got;
        LogInbox* inbox_ptr = nullptr;
        LogInbox inbox([&](const QString& line) {
            got.append(line);
            if (line == QLatin1String("first"))
                inbox_ptr->push(QStringLiteral("echo"));
            inbox_ptr->flush();  // does nothing while delivering
        });
        inbox_ptr = &inbox;
        inbox.set_gather(std::chrono::milliseconds(0));
        inbox.push(QStringLiteral("first"));
        inbox.push(QStringLiteral("second"));
        QTRY_COMPARE(got, QStringList({"first", "second", "echo"}));
    }
};

QTEST_MAIN(TestLogInbox)
#include "test_log_inbox.moc"
