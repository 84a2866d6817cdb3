#include "session/log_stamp.h"

#include <QtTest>

#include <ctime>

using larkspan::session::LogStamp;

namespace {

// Sets the process's time zone for one test and puts the earlier one back.
class ScopedZone {
  public:
    explicit ScopedZone(const QByteArray& zone) : had_(qEnvironmentVariableIsSet("TZ")) {
        earlier_ = qgetenv("TZ");
        qputenv("TZ", zone);
        ::tzset();
    }
    ~ScopedZone() {
        if (had_)
            qputenv("TZ", earlier_);
        else
            qunsetenv("TZ");
        ::tzset();
    }

  private:
    bool had_;
    QByteArray earlier_;
};

}  // namespace

class TestLogStamp : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    // One stamp object, its clock stepping through daylight-saving changes: every second is
    // converted with the rules in force at that second, the cache never carries an offset over.
    void local_time_across_daylight_saving_changes_data() {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QList<qint64>>("seconds");
        QTest::addColumn<QStringList>("expected");
        // Europe/Berlin: 2026-03-29 01:00 UTC clocks go 02:00 -> 03:00; 2026-10-25 01:00 UTC
        // they go 03:00 -> 02:00.
        QTest::newRow("Berlin, spring")
            << QByteArray("Europe/Berlin")
            << QList<qint64>{1774745998, 1774745999, 1774746000, 1774746001}
            << QStringList{"2026-03-29 01:59:58", "2026-03-29 01:59:59", "2026-03-29 03:00:00",
                           "2026-03-29 03:00:01"};
        QTest::newRow("Berlin, autumn")
            << QByteArray("Europe/Berlin")
            << QList<qint64>{1792889999, 1792890000, 1792893599, 1792893600}
            << QStringList{"2026-10-25 02:59:59", "2026-10-25 02:00:00", "2026-10-25 02:59:59",
                           "2026-10-25 03:00:00"};
        // New York, 2026-03-08 07:00 UTC: 02:00 EST -> 03:00 EDT.
        QTest::newRow("New York, spring")
            << QByteArray("America/New_York") << QList<qint64>{1772953199, 1772953200}
            << QStringList{"2026-03-08 01:59:59", "2026-03-08 03:00:00"};
        // A clock stepped back an hour, then forward across midnight and a year.
        QTest::newRow("UTC, clock steps")
            << QByteArray("UTC") << QList<qint64>{1767225599, 1767221999, 1767225600, 0}
            << QStringList{"2025-12-31 23:59:59", "2025-12-31 22:59:59", "2026-01-01 00:00:00",
                           "1970-01-01 00:00:00"};
    }
    void local_time_across_daylight_saving_changes() {
        QFETCH(QByteArray, zone);
        QFETCH(QList<qint64>, seconds);
        QFETCH(QStringList, expected);
        ScopedZone scoped(zone);
        std::time_t now = 0;
        LogStamp stamp([&] { return now; });
        for (int i = 0; i < seconds.size(); ++i) {
            now = static_cast<std::time_t>(seconds[i]);
            QCOMPARE(stamp.now(), expected[i]);
            // Asked again within the same second: the same text.
            QCOMPARE(stamp.now(), expected[i]);
        }
    }

    // A change of the machine's time zone shows within a minute, without a restart.
    void a_new_time_zone_is_taken_within_a_minute() {
        ScopedZone scoped("UTC");
        std::time_t now = 1767225600;  // 2026-01-01 00:00:00 UTC
        LogStamp stamp([&] { return now; });
        QCOMPARE(stamp.now(), QStringLiteral("2026-01-01 00:00:00"));
        qputenv("TZ", "Asia/Tokyo");
        now += 60;
        QCOMPARE(stamp.now(), QStringLiteral("2026-01-01 09:01:00"));
    }

    // The system clock: the same text as the C library gives for the same second.
    void system_clock_matches_local_time() {
        LogStamp stamp;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::time_t before = std::time(nullptr);
            const QString text = stamp.now();
            if (std::time(nullptr) != before)
                continue;  // the second turned while stamping
            std::tm local{};
            localtime_r(&before, &local);
            char expected[32];
            std::strftime(expected, sizeof expected, "%Y-%m-%d %H:%M:%S", &local);
            QCOMPARE(text, QString::fromLatin1(expected));
            return;
        }
        QFAIL("the clock kept turning");
    }
};

QTEST_GUILESS_MAIN(TestLogStamp)
#include "test_log_stamp.moc"
