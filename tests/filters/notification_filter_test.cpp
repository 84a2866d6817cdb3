// The notification filter engine against real rule databases and settings files, each test in
// its own isolated data folder and working directory.
#include "filters/notification_filter.h"
#include "platform/ui/keyboard.h"
#include "storage/paths.h"
#include "storage/sqlite_db.h"
#include "support/test_env.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QSpinBox>
#include <QtTest>

#include <memory>

using larkspan::filters::FilterRule;
using larkspan::filters::FilterStoreError;
using larkspan::filters::RoutingDecision;
using larkspan::storage::Db;

namespace larkspan::filters {
// QCOMPARE finds this overload by argument-dependent lookup, so it has to live in the namespace of
// RoutingDecision. A failed comparison then prints both decisions, such as "(both, 3)" against
// "(none, 0)". The returned array is newly allocated and QTest frees it.
char* toString(const RoutingDecision& d) {
    return QTest::toString(QStringLiteral("(%1, %2)").arg(d.destination).arg(d.delay));
}
}  // namespace larkspan::filters

// QTest::addColumn and QFETCH pass values through the meta-type system, so each type of the
// project used as a column is declared here. The macro specialises a Qt template and must stand at
// global scope, outside the namespaces above and below.
Q_DECLARE_METATYPE(RoutingDecision)
Q_DECLARE_METATYPE(std::vector<FilterRule>)

namespace {

// Real time between a message being held and the engine looking at its queue. The age a held
// message must reach is measured on the engine's clock instead, so the tests cross the 10 s age by
// moving ManualClock and wait only for this short timer.
constexpr std::chrono::milliseconds kShortMergeTimer(50);
// Upper limit, in milliseconds, for the QTRY waits. They return as soon as their condition holds,
// so the full time is spent only when a test fails.
constexpr int kWaitMs = 5000;

// The expected values are plain Latin-1 words: "both", "log", "notification" or "none". A decision
// of "none" is expected with delay 0 throughout these tests, whatever delay the rule carries.
RoutingDecision decision(const char* destination, int delay) {
    return {QString::fromLatin1(destination), delay};
}

// An id of 0 means that the database chooses the id when write_rules stores the rule. With the
// defaults the rule is enabled and has no delay.
FilterRule make_rule(const QString& type, const QString& value, const QString& to_log,
                     const QString& to_notification, qint64 delay = 0, qint64 enabled = 1,
                     qint64 id = 0) {
    FilterRule r;
    r.id = id;
    r.enabled = enabled;
    r.type = type;
    r.value = value;
    r.delay = delay;
    r.send_to_log = to_log;
    r.send_to_notification = to_notification;
    // One argument fills both delay columns, as in the default rules, where verify_shipped_set
    // expects the same number in each.
    r.merge_delay = delay;
    return r;
}

// Replaces every rule of the database, in the given order; a rule with an id keeps it.
void write_rules(const std::vector<FilterRule>& rules) {
    // Uses a connection of its own, so the engine under test has to notice the change in the
    // database by itself. The table must already exist; the tests therefore construct an engine,
    // which creates it, before they call this.
    Db db(larkspan::storage::notification_db());
    db.begin();
    db.execute(QStringLiteral("DELETE FROM filters"));
    for (const FilterRule& r : rules) {
        // A null id makes SQLite assign one. Rules without an id are thereby numbered in the order
        // of the list, and the tests of rule order depend on that, since the engine goes by id and
        // not by insertion.
        db.execute(QStringLiteral("INSERT INTO filters (id, enabled, type, value, delay, "
                                  "send_to_log, send_to_notification, merge_delay) "
                                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?)"),
                   {r.id == 0 ? QVariant() : QVariant(r.id), r.enabled, r.type, r.value, r.delay,
                    r.send_to_log, r.send_to_notification, r.merge_delay});
    }
    db.commit();
}

// Reads the table without the engine, so a test can compare what is stored with what the engine
// holds. The columns are taken by position from SELECT *, which ties this function to the order
// id, enabled, type, value, delay, send_to_log, send_to_notification, merge_delay.
std::vector<FilterRule> read_rules() {
    std::vector<FilterRule> rules;
    Db db(larkspan::storage::notification_db());
    for (const QVariantList& row : db.query(QStringLiteral("SELECT * FROM filters ORDER BY id"))) {
        FilterRule r;
        r.id = row.at(0).toLongLong();
        r.enabled = row.at(1).toLongLong();
        r.type = row.at(2).toString();
        r.value = row.at(3).toString();
        r.delay = row.at(4).toLongLong();
        r.send_to_log = row.at(5).toString();
        r.send_to_notification = row.at(6).toString();
        r.merge_delay = row.at(7).toLongLong();
        rules.push_back(r);
    }
    return rules;
}

// The name resolves against the working directory, which the isolated environment provides. An
// engine reads its settings while it is constructed, so the file must be written before that.
void write_settings_file(const QByteArray& content) {
    QFile file(larkspan::filters::merge_settings_file());
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A file that cannot be opened gives the same empty result as an empty file. A caller that needs
// real content has to check for it, as unusable_database_fails_one_call does before it damages the
// database.
QByteArray read_file(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Replaces the whole content. The failure tests use it both to overwrite the rule database with
// garbage and to put the saved bytes back. A failed QVERIFY returns from this helper alone; the
// test is marked failed but its function goes on.
void write_file(const QString& path, const QByteArray& content) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(content);
}

// A wall clock the test moves by hand; counts how often the engine looked at it.
struct ManualClock {
    // Seconds, with fractions. The engine's results depend on differences between readings, so
    // tests may set any value, even an earlier one.
    double now = 1'000'000.0;
    // Rises with each look at the clock. It is the only visible sign that a timer fired and found
    // nothing old enough to hand on.
    int reads = 0;
};

// The 19 default rules as the program ships them: value, delay in the first-run set, delay
// after a reset, and whether they go to the notification too. Every rule logs.
struct ShippedRule {
    // Text searched for anywhere in the message, case-sensitively, because every default rule is
    // of type "contains".
    const char* value;
    int first_run;
    int reset;
    bool notify;
};
// The position gives the id: entry 0 is rule 1, "Upload failed" at entry 12 is rule 13, and "*" is
// rule 19. The order counts, since the first matching rule decides. "*" is no wildcard but catches
// lines that hold an asterisk, such as "size * 2".
const ShippedRule kShipped[19] = {
    {"Connecting to FTP server", 0, 0, false},
    {"Logging in to FTP server", 0, 0, false},
    {"Connected and logged in to FTP server", 3, 0, false},
    {"Stored FTP connection for session", 0, 0, false},
    {"Starting observer for local path", 3, 0, false},
    {"Observer started successfully", 3, 0, false},
    {"Queued file for upload", 0, 0, false},
    {"Uploading file: Local Path", 0, 0, false},
    {"File moved", 0, 0, false},
    {"Verified upload:", 0, 0, true},
    {"Upload completed:", 0, 0, true},
    {"Upload confirmed:", 3, 3, true},
    {"Upload failed", 0, 0, true},
    {"Failed to verify upload", 0, 0, true},
    {"File not found on server", 0, 0, true},
    {"Unexpected error checking file existence", 0, 0, true},
    {"Error verifying upload", 0, 0, true},
    {"Upload successful:", 0, 0, true},
    {"*", 3, 3, false},
};

// What follows the 19: lines of the user's own actions to the pane, then the program's
// failure and warning lines to the pane and a balloon.
const char* const kNoticeValues[] = {
    "Initiating connection process", "Disconnecting session", "Connection attempt cancelled",
    "Connection encrypted",          "Saved login",           "Saved quick connect",
    "Reconnection successful"};
// Matching is case-sensitive, which is why "Failed" and "failed" both stand here. "rror" covers
// "Error" and "error" with one rule, and it also hits words such as "mirror"; the tests of the
// user's own rules build on that.
const char* const kAlertValues[] = {"rror",
                                    "Failed",
                                    "failed",
                                    "Warning",
                                    "Connection lost",
                                    "Size mismatch",
                                    "Refused",
                                    "refused",
                                    "Cannot",
                                    "cannot",
                                    "could not",
                                    "Not connected",
                                    "Not on the server yet",
                                    "Reconnection stopped"};
// Counted from the arrays, so the expected ids and the total follow when a text is added: 7
// notices get ids 20 to 26, 14 alerts get ids 27 to 40, and the table holds 19 + 7 + 14 = 40
// rules.
constexpr int kNoticeCount = int(sizeof kNoticeValues / sizeof kNoticeValues[0]);
constexpr int kAlertCount = int(sizeof kAlertValues / sizeof kAlertValues[0]);

// Takes the rules in id order, either from read_rules or from an engine whose rules are all
// defaults. A failed comparison leaves this function but not the calling test, which is still
// reported as failed.
void verify_shipped_set(const std::vector<FilterRule>& rules, bool first_run) {
    // Compared first because a mismatch returns at once, which keeps the indexing below inside the
    // vector.
    QCOMPARE(int(rules.size()), 19 + kNoticeCount + kAlertCount);
    for (int i = 0; i < kNoticeCount + kAlertCount; ++i) {
        const bool alert = i >= kNoticeCount;
        // For i = 0 this is rules[19], id 20, the first notice. For i = 7 it is rules[26], id 27,
        // and the value expected is kAlertValues[0], "rror".
        const FilterRule& r = rules[19 + i];
        QCOMPARE(r.id, qint64(20 + i));
        QCOMPARE(r.enabled, qint64(1));
        QCOMPARE(r.type, QStringLiteral("contains"));
        QCOMPARE(r.value,
                 QString::fromLatin1(alert ? kAlertValues[i - kNoticeCount] : kNoticeValues[i]));
        QCOMPARE(r.delay, qint64(0));
        QCOMPARE(r.send_to_log, QStringLiteral("Allow"));
        QCOMPARE(r.send_to_notification, alert ? QStringLiteral("Allow") : QStringLiteral("Block"));
        QCOMPARE(r.merge_delay, qint64(0));
    }
    for (int i = 0; i < 19; ++i) {
        const FilterRule& r = rules[i];
        const ShippedRule& s = kShipped[i];
        // The two sets differ in rules 3, 5 and 6 alone, which have a delay of 3 on the first run
        // and 0 after a reset. Rules 12 and 19 keep 3 in both sets, and the rest are 0.
        const int delay = first_run ? s.first_run : s.reset;
        QCOMPARE(r.id, qint64(i + 1));
        QCOMPARE(r.enabled, qint64(1));
        QCOMPARE(r.type, QStringLiteral("contains"));
        QCOMPARE(r.value, QString::fromLatin1(s.value));
        QCOMPARE(r.delay, qint64(delay));
        QCOMPARE(r.send_to_log, QStringLiteral("Allow"));
        QCOMPARE(r.send_to_notification,
                 s.notify ? QStringLiteral("Allow") : QStringLiteral("Block"));
        QCOMPARE(r.merge_delay, qint64(delay));
    }
}

}  // namespace

// Qt Test calls init() before and cleanup() after each test function, and for a data-driven test
// around each row. A slot ending in _data fills the table whose rows the slot of the same name
// fetches with QFETCH. Each row therefore starts with an empty data folder, no settings file and a
// fresh clock, and a test that needs rules constructs an engine first.
class NotificationFilterTest : public QObject {
    Q_OBJECT

  private:
    // Held by pointer so that init() can build a new one for each row. The engines are local to
    // the test functions and are gone before cleanup() removes the folder they work in.
    std::unique_ptr<larkspan_test::IsolatedEnvironment> env_;
    // Engines from make_engine read this object through a captured pointer to the test, so moving
    // `now` takes effect at the engine's next look at the clock.
    ManualClock clock_;

    // An engine on the test's clock with merging off unless asked, and a short merge timer.
    std::unique_ptr<LarkspanNotificationFilter> make_engine(
        bool merging = false, LarkspanNotificationFilter::LogFunction log = {}) {
        // Written before the constructor, which reads it. The merge_delay key sets the time frame
        // for suppressing repeats, here 10 s; the age at which held messages leave is a separate
        // value that is 10 whatever the file says.
        write_settings_file(merging ? "[General]\nmerge_messages_enabled=true\nmerge_delay=10\n"
                                    : "[General]\nmerge_messages_enabled=false\nmerge_delay=10\n");
        // The constructor creates the table and fills it with the default rules if it is empty, so
        // from here on read_rules and write_rules can be used. With no parent given, the returned
        // pointer is the sole owner of the window.
        auto engine = std::make_unique<LarkspanNotificationFilter>(nullptr, std::move(log));
        // Installed after construction and before the first message, so all message times in a
        // test come from the same clock.
        engine->set_clock([this] {
            ++clock_.reads;
            return clock_.now;
        });
        // Only the timer gets shorter. When it fires, a message still leaves only if the test has
        // moved the clock far enough.
        engine->set_merge_timer_interval(kShortMergeTimer);
        return engine;
    }

  private Q_SLOTS:
    void init() {
        env_ = std::make_unique<larkspan_test::IsolatedEnvironment>();
        // The engine does not create this folder; without it the constructor throws
        // FilterStoreError, as construction_fails_on_an_unusable_database shows.
        QVERIFY(QDir().mkpath(larkspan::storage::database_folder()));
        // One test object serves all rows, so the time and the count of readings left by the
        // previous row must be cleared.
        clock_ = ManualClock{};
    }
    // Runs after a failed test as well, so a broken row leaves no folder or working directory
    // behind for the next one.
    void cleanup() { env_.reset(); }

    // ---- matching ------------------------------------------------------------------------

    void match_filter_data() {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("message");
        QTest::addColumn<bool>("matches");

        // The matcher is expected to drop the leading date, time and " - " before it compares, so
        // a rule sees only "Upload failed: a.txt". The rows below check this for each kind of
        // match.
        const QString stamped = QStringLiteral("2026-12-15 10:00:00 - Upload failed: a.txt");
        QTest::newRow("begins_with start") << "begins_with"
                                           << "Upload"
                                           << "Upload failed" << true;
        QTest::newRow("begins_with later") << "begins_with"
                                           << "failed"
                                           << "Upload failed" << false;
        // The full line starts with a date, so this matches only because the stamp is removed
        // first. The next row is the reverse: the date itself can no longer be matched.
        QTest::newRow("begins_with after the stamp") << "begins_with"
                                                     << "Upload" << stamped << true;
        QTest::newRow("begins_with not the stamp") << "begins_with"
                                                   << "2026-12-15" << stamped << false;
        // The time has no seconds, so this is not a complete stamp and nothing is removed. The
        // text still begins with "2026".
        QTest::newRow("begins_with half a stamp")
            << "begins_with"
            << "2026" << QStringLiteral("2026-12-15 10:00 - x") << true;
        QTest::newRow("ends_with") << "ends_with"
                                   << "a.txt" << stamped << true;
        QTest::newRow("ends_with not at the end") << "ends_with"
                                                  << "failed" << stamped << false;
        QTest::newRow("ends_with whole message") << "ends_with"
                                                 << "Upload failed: a.txt" << stamped << true;
        // The whole line does end with this text, but its first characters belong to the stamp.
        // The comparison must run on the shortened text and not on the raw line.
        QTest::newRow("ends_with reaching into the stamp")
            << "ends_with"
            << "00 - Upload failed: a.txt" << stamped << false;
        QTest::newRow("contains middle") << "contains"
                                         << "failed:" << stamped << true;
        QTest::newRow("contains case") << "contains"
                                       << "upload failed" << stamped << false;
        QTest::newRow("contains absent") << "contains"
                                         << "Verified" << stamped << false;
        QTest::newRow("exact equal") << "exact"
                                     << "Upload failed"
                                     << "Upload failed" << true;
        QTest::newRow("exact longer") << "exact"
                                      << "Upload failed"
                                      << "Upload failed!" << false;
        QTest::newRow("exact case") << "exact"
                                    << "upload failed"
                                    << "Upload failed" << false;
        QTest::newRow("exact stamped") << "exact"
                                       << "Upload failed: a.txt" << stamped << true;
        QTest::newRow("exact part of the message") << "exact"
                                                   << "Upload failed" << stamped << false;
        // An empty value is found at the start of, and inside, any text, so such a rule catches
        // every message. With "exact" it does not match a message that has text, as the row "empty
        // exact" shows.
        QTest::newRow("empty begins_with") << "begins_with"
                                           << ""
                                           << "anything" << true;
        QTest::newRow("empty contains") << "contains"
                                        << ""
                                        << "anything" << true;
        QTest::newRow("empty contains empty") << "contains"
                                              << ""
                                              << "" << true;
        QTest::newRow("empty exact") << "exact"
                                     << ""
                                     << "anything" << false;
        // Values are plain text. Were "*" treated as a wildcard, the last of the 19 older default
        // rules would catch every line that reaches it, and the failure and warning rules after it
        // would never get their turn.
        QTest::newRow("star is text, absent") << "contains"
                                              << "*" << stamped << false;
        QTest::newRow("star is text, present") << "contains"
                                               << "*"
                                               << "a * b" << true;
        QTest::newRow("star begins_with") << "begins_with"
                                          << "*"
                                          << "x*" << false;
        QTest::newRow("dot is text") << "contains"
                                     << "a.c"
                                     << "abc" << false;
        // The type is compared with its case, so "Contains" is not a known kind of match. An
        // unknown type matches nothing instead of falling back to some other kind.
        QTest::newRow("unknown type") << "Contains"
                                      << "a"
                                      << "a" << false;
        // An empty type matches nothing either, even though the empty value would satisfy
        // "contains" or "begins_with".
        QTest::newRow("empty type") << ""
                                    << ""
                                    << "a" << false;
        QTest::newRow("non-latin value") << "contains" << QStringLiteral("fichier \u00e9t\u00e9")
                                         << QStringLiteral("le fichier \u00e9t\u00e9 x") << true;
    }
    void match_filter() {
        QFETCH(QString, type);
        QFETCH(QString, value);
        QFETCH(QString, message);
        QFETCH(bool, matches);
        const FilterRule rule = make_rule(type, value, "Allow", "Allow");
        // Called on the class without an engine or a database. Only the type and the value of the
        // rule matter here; enabled and the two destinations are looked at by apply_filters.
        QCOMPARE(LarkspanNotificationFilter::match_filter(message, rule), matches);
    }

    // ---- routing -------------------------------------------------------------------------

    void destination_by_allow_and_block_data() {
        // Each row routes one matching message through a rule with delay 7. The delay comes back
        // when at least one destination is allowed and turns into 0 when none is.
        QTest::addColumn<QString>("to_log");
        QTest::addColumn<QString>("to_notification");
        QTest::addColumn<RoutingDecision>("expected");
        QTest::newRow("both") << "Allow"
                              << "Allow" << decision("both", 7);
        QTest::newRow("log") << "Allow"
                             << "Block" << decision("log", 7);
        QTest::newRow("notification") << "Block"
                                      << "Allow" << decision("notification", 7);
        QTest::newRow("neither") << "Block"
                                 << "Block" << decision("none", 0);
        // Only the exact text "Allow" allows. Any other content blocks that side, be it another
        // case, added spaces or nothing at all, so an unexpected value sends less and not more.
        QTest::newRow("lower-case allow blocks") << "allow"
                                                 << "Allow" << decision("notification", 7);
        QTest::newRow("upper-case allow blocks") << "Allow"
                                                 << "ALLOW" << decision("log", 7);
        QTest::newRow("padded allow blocks") << " Allow"
                                             << "Allow " << decision("none", 0);
        QTest::newRow("empty blocks") << ""
                                      << "" << decision("none", 0);
    }
    void destination_by_allow_and_block() {
        QFETCH(QString, to_log);
        QFETCH(QString, to_notification);
        QFETCH(RoutingDecision, expected);
        auto engine = make_engine();
        // Written after the engine exists, because its constructor creates the table. The engine
        // picks the new rule up when the next message arrives.
        write_rules({make_rule("contains", "upload", to_log, to_notification, 7)});
        QCOMPARE(engine->apply_filters("an upload ended"), expected);
    }

    void rule_order_data() {
        QTest::addColumn<std::vector<FilterRule>>("rules");
        QTest::addColumn<RoutingDecision>("expected");
        const QString m = QStringLiteral("Upload failed: a.txt");
        // The message matches both rules. Their different delays show which one decided: 1 is the
        // first, 2 the second.
        QTest::newRow("first matching rule decides")
            << std::vector<FilterRule>{make_rule("contains", "Upload", "Allow", "Block", 1),
                                       make_rule("contains", "failed", "Allow", "Allow", 2)}
            << decision("log", 1);
        QTest::newRow("non-matching rule is passed over")
            << std::vector<FilterRule>{make_rule("exact", "Upload", "Allow", "Block", 1),
                                       make_rule("contains", "failed", "Allow", "Allow", 2)}
            << decision("both", 2);
        QTest::newRow("disabled matching rule is skipped")
            << std::vector<FilterRule>{make_rule("contains", "Upload", "Allow", "Allow", 1, 0),
                                       make_rule("contains", "failed", "Block", "Allow", 2)}
            << decision("notification", 2);
        // The column is an integer, not a strict 0 or 1. With -4 the first rule still counts as
        // enabled and gives delay 1.
        QTest::newRow("any non-zero enabled counts")
            << std::vector<FilterRule>{make_rule("contains", "Upload", "Allow", "Allow", 1, -4),
                                       make_rule("contains", "failed", "Block", "Allow", 2)}
            << decision("both", 1);
        // Blocked both ways, a line goes nowhere: no later rule sends it to the pane.
        QTest::newRow("both-Block rule decides: nowhere")
            << std::vector<FilterRule>{make_rule("contains", "Upload", "Block", "Block", 1),
                                       make_rule("contains", "failed", "Allow", "Block", 2)}
            << decision("none", 0);
        // The rule written first has id 9 and the second has id 3, so the second is tried first
        // and its delay of 2 comes back.
        QTest::newRow("ids decide the order, not insertion")
            << std::vector<FilterRule>{make_rule("contains", "Upload", "Allow", "Block", 1, 1, 9),
                                       make_rule("contains", "failed", "Block", "Allow", 2, 1, 3)}
            << decision("notification", 2);
        QTest::newRow("only disabled rules match")
            << std::vector<FilterRule>{make_rule("contains", "", "Allow", "Allow", 1, 0)}
            << decision("none", 0);
        QTest::newRow("no rules") << std::vector<FilterRule>{} << decision("none", 0);
        // A negative delay is not raised to 0; only values outside the range of int are changed.
        QTest::newRow("negative delay handed back")
            << std::vector<FilterRule>{make_rule("contains", "", "Allow", "Block", -2)}
            << decision("log", -2);
        // 1 << 40 is 1099511627776, too large for the int in RoutingDecision. Cutting it to 32
        // bits would give 0, a delay of nothing, so the largest int, 2147483647, is expected
        // instead.
        QTest::newRow("huge delay is clamped")
            << std::vector<FilterRule>{make_rule("contains", "", "Allow", "Block", 1LL << 40)}
            << decision("log", std::numeric_limits<int>::max());
    }
    void rule_order() {
        QFETCH(std::vector<FilterRule>, rules);
        QFETCH(RoutingDecision, expected);
        auto engine = make_engine();
        write_rules(rules);
        QCOMPARE(engine->apply_filters("Upload failed: a.txt"), expected);
    }

    // The user's own rules (added, or default rules edited) are tried before the default
    // rules, whatever their ids; the default rules keep deciding the lines no own rule matches.
    void own_rules_are_tried_before_the_defaults_data() {
        QTest::addColumn<std::vector<FilterRule>>("own");
        QTest::addColumn<int>("edited_default");  // index of a default rule the user edited, or -1
        QTest::addColumn<QString>("message");
        QTest::addColumn<RoutingDecision>("expected");
        const QString stamp = QStringLiteral("2026-12-15 10:00:00 - ");
        const QString deleted = stamp + "Deleted remote file: mirror/a.txt";
        // "mirror" holds "rror", which the defaults send to a balloon.
        QTest::newRow("no own rule: the defaults decide")
            << std::vector<FilterRule>{} << -1 << deleted << decision("both", 0);
        // The own rule is stored after the 40 defaults and so has a higher id than "rror", which
        // also matches this line. The result is "log" only if own rules are tried before default
        // ones.
        QTest::newRow("own rule keeps the balloon away")
            << std::vector<FilterRule>{make_rule("contains", "Deleted remote file", "Allow",
                                                 "Block")}
            << -1 << deleted << decision("log", 0);
        QTest::newRow("own rule blocking both ways sends it nowhere")
            << std::vector<FilterRule>{make_rule("contains", "Deleted remote file", "Block",
                                                 "Block")}
            << -1 << deleted << decision("none", 0);
        // Both own rules match. The delay of 4 shows that the one with the lower id decided.
        QTest::newRow("own rules keep their own order")
            << std::vector<FilterRule>{make_rule("contains", "Deleted", "Block", "Allow", 4),
                                       make_rule("contains", "remote", "Allow", "Block", 5)}
            << -1 << deleted << decision("notification", 4);
        QTest::newRow("a disabled own rule leaves it to the defaults")
            << std::vector<FilterRule>{make_rule("contains", "Deleted", "Block", "Block", 0, 0)}
            << -1 << deleted << decision("both", 0);
        QTest::newRow("lines no own rule matches keep the defaults' decision")
            << std::vector<FilterRule>{make_rule("contains", "Deleted remote file", "Block",
                                                 "Block")}
            << -1 << stamp + "Upload confirmed: a to b" << decision("both", 3);
        // "Upload failed" (default 13) would decide first; "Connection lost" edited by the user
        // (its delay) is the user's own now, and comes before it.
        const int connection_lost = 19 + kNoticeCount + 4;
        // The index is 19 + 7 + 4 = 30, the rule with id 31. The message also matches default rule
        // 13, which would give a delay of 0, so the 9 in the result can only come from the edited
        // rule.
        QTest::newRow("an edited default rule comes first")
            << std::vector<FilterRule>{} << connection_lost
            << stamp + "Upload failed: Connection lost" << decision("both", 9);
    }
    void own_rules_are_tried_before_the_defaults() {
        QFETCH(std::vector<FilterRule>, own);
        QFETCH(int, edited_default);
        QFETCH(QString, message);
        QFETCH(RoutingDecision, expected);
        auto engine = make_engine();
        // The rows keep their ids when they are written back below, so an unedited default rule is
        // still recognised as one.
        std::vector<FilterRule> rules = read_rules();
        if (edited_default >= 0) {
            // Guards the index computed in the data table: if a text is added to or moved within
            // the expected lists, this stops the test before it edits the wrong rule.
            QCOMPARE(rules[std::size_t(edited_default)].value, QStringLiteral("Connection lost"));
            rules[std::size_t(edited_default)].delay = 9;
        }
        rules.insert(rules.end(), own.begin(), own.end());
        write_rules(rules);
        QCOMPARE(engine->apply_filters(message), expected);
        // The engine's list is in the order tried: the own rules first.
        const std::size_t own_count = own.size() + (edited_default >= 0 ? 1 : 0);
        // With one edited default and no added rules, own_count is 1: entry 0 must not be a
        // default rule and entries 1 to 39 must be. A disabled own rule is counted too, since the
        // engine keeps it in its list and skips it while routing.
        for (std::size_t i = 0; i < engine->filters.size(); ++i)
            QCOMPARE(larkspan::filters::is_default_rule(engine->filters[i]), i >= own_count);
    }

    void default_rules_route_data() {
        QTest::addColumn<QString>("message");
        QTest::addColumn<RoutingDecision>("expected");
        const QString stamp = QStringLiteral("2026-12-15 10:00:00 - ");
        // The engine starts on an empty table, so these rows use the first-run set. That is where
        // the delay of 3 comes from.
        QTest::newRow("confirmed")
            << stamp + "Upload confirmed: C:/a.txt to /site/a.txt" << decision("both", 3);
        QTest::newRow("connecting")
            << stamp + "Connecting to FTP server ftp.example:21" << decision("log", 0);
        // The 3 is the first-run delay of rule 3. reset_writes_the_reset_set sends the same text
        // after a reset and expects 0.
        QTest::newRow("logged in")
            << stamp + "Connected and logged in to FTP server" << decision("log", 3);
        QTest::newRow("failed") << stamp + "Upload failed for a.txt" << decision("both", 0);
        QTest::newRow("asterisk") << stamp + "size * 2" << decision("log", 3);
        // No default rule contains any part of this line. A message nobody decides goes nowhere.
        QTest::newRow("undecided") << stamp + "Something else happened" << decision("none", 0);
        // The program's own failure and warning lines reach the pane and a balloon.
        QTest::newRow("wrong password")
            << stamp + "Error connecting to FTP: 530 Login incorrect., retries left: 3"
            << decision("both", 0);
        // Both "rror" and "Failed" match. "rror" has the lower id and decides, with the same
        // result.
        QTest::newRow("final failure")
            << stamp +
                   "FTP connection error: Failed to connect to FTP server at h after "
                   "multiple retries"
            << decision("both", 0);
        QTest::newRow("observer without folder")
            << stamp + "Error starting observer: choose a folder pair or a remote folder first"
            << decision("both", 0);
        QTest::newRow("mirrored upload failed")
            << stamp + "Failed to upload /l/a.txt to /r/a.txt after multiple attempts."
            << decision("both", 0);
        QTest::newRow("connection lost")
            << stamp + "Connection lost. Attempting to reconnect..." << decision("both", 0);
        QTest::newRow("size mismatch")
            << stamp + "Size mismatch after upload: a to b (local: 3, remote: 2)"
            << decision("both", 0);
        QTest::newRow("certificate refused")
            << stamp + "Certificate of h:21 refused" << decision("both", 0);
        QTest::newRow("plain FTP warning")
            << stamp +
                   "Warning: h does not offer encryption (AUTH TLS); the password and files "
                   "travel unencrypted"
            << decision("both", 0);
        QTest::newRow("not yet on the server")
            << stamp + "Not on the server yet: /r/a.txt" << decision("both", 0);
    }
    void default_rules_route() {
        QFETCH(QString, message);
        QFETCH(RoutingDecision, expected);
        auto engine = make_engine();
        QCOMPARE(engine->apply_filters(message), expected);
    }

    void rule_changes_apply_to_the_next_message() {
        auto engine = make_engine();
        QCOMPARE(engine->apply_filters("x Upload failed 1"), decision("both", 0));
        // The next message carries a different number because an identical text within 10 s would
        // be suppressed as a repeat, which also gives ("none", 0) and would hide whether the new
        // rule was used.
        write_rules({make_rule("contains", "Upload failed", "Block", "Block")});
        QCOMPARE(engine->apply_filters("x Upload failed 2"), decision("none", 0));
        QCOMPARE(int(engine->filters.size()), 1);
    }

    // The rules are read again only when the database has changed, and then at once, however
    // many messages pass in between and however quickly the change follows.
    void rules_are_read_again_only_after_a_change() {
        auto engine = make_engine();
        // The constructor has read the rules already, so only readings after this point are
        // counted.
        const int reads = engine->rule_reads;
        for (int i = 0; i < 200; ++i)
            engine->apply_filters(QString("x Upload failed %1").arg(i));
        QCOMPARE(engine->rule_reads, reads);
        for (int round = 0; round < 5; ++round) {
            // The rule alternates between blocking and allowing both ways, beginning with "Block"
            // in round 0. A stale rule from the round before would give the opposite answer.
            const QString block = round % 2 ? "Allow" : "Block";
            write_rules({make_rule("contains", "Upload failed", block, block)});
            QCOMPARE(engine->apply_filters(QString("x Upload failed again %1").arg(round)),
                     decision(round % 2 ? "both" : "none", 0));
        }
        // One reading for each of the five writes and none for the 200 messages before them.
        QCOMPARE(engine->rule_reads, reads + 5);
    }

    // Another process changes the rules, then the very next message is routed: it sees the
    // change, however the other process wrote it. Each round flips the rule, so a change missed
    // once shows.
    void rule_changes_by_another_process_apply_to_the_next_message_data() {
        // Each script runs after a common first part that imports sqlite3 and sets the two names.
        // All of them have to commit before they end, since the test sends its message as soon as
        // the process has finished.
        QTest::addColumn<QString>("script");  // python3, with `path` and `block` ("Allow"/"Block")
        QTest::newRow("update in place") << R"py(
c = sqlite3.connect(path)
c.execute("UPDATE filters SET send_to_log = ?, send_to_notification = ?", (block, block))
c.commit())py";
        QTest::newRow("rows replaced") << R"py(
c = sqlite3.connect(path)
c.execute("DELETE FROM filters")
c.execute("INSERT INTO filters VALUES (7, 1, 'contains', 'Upload failed', 0, ?, ?, 0)",
          (block, block))
c.commit())py";
        // The path then names a different file. A connection kept open on the old one would go on
        // seeing the old rules, so the engine must notice that the file itself was exchanged.
        QTest::newRow("file replaced by a rename") << R"py(
import os, shutil
shutil.copy(path, path + ".new")
c = sqlite3.connect(path + ".new")
c.execute("UPDATE filters SET send_to_log = ?, send_to_notification = ?", (block, block))
c.commit(); c.close()
os.replace(path + ".new", path))py";
        // In this mode a commit goes to a separate log file first and may leave the main file
        // untouched for a while. The size or time of the main file alone would not reveal the
        // change.
        QTest::newRow("write-ahead log") << R"py(
c = sqlite3.connect(path)
c.execute("PRAGMA journal_mode=WAL")
c.execute("UPDATE filters SET send_to_log = ?, send_to_notification = ?", (block, block))
c.commit())py";
    }
    void rule_changes_by_another_process_apply_to_the_next_message() {
        QFETCH(QString, script);
        auto engine = make_engine();
        write_rules({make_rule("contains", "Upload failed", "Allow", "Allow")});
        // The interpreter can be chosen with this variable and must offer the sqlite3 module.
        const QString python = qEnvironmentVariable("LARKSPAN_PYTHON", "python3");
        for (int round = 0; round < 6; ++round) {
            // Routed before the change so that the engine has surely loaded the current rule.
            // Round 0 sees "Allow" from write_rules, round 1 the "Block" written in round 0, and
            // so on.
            QCOMPARE(engine->apply_filters(QString("x Upload failed %1").arg(round)),
                     decision(round % 2 ? "none" : "both", 0));
            const QString block = round % 2 ? "Allow" : "Block";
            QProcess other;
            // After -c, Python puts "-c" itself in sys.argv[0], so the slice 1:3 yields the
            // database path and the word to store.
            other.start(python, {"-c",
                                 "import sqlite3, sys\npath, block = sys.argv[1:3]\n" +
                                     script.trimmed() + "\n",
                                 larkspan::storage::notification_db(), block});
            QVERIFY(other.waitForFinished(20000));
            // A script that fails would leave the old rule in place and look like a missed change;
            // its error output is shown instead.
            QVERIFY2(other.exitCode() == 0, other.readAllStandardError().constData());
            QCOMPARE(engine->apply_filters(QString("x Upload failed again %1").arg(round)),
                     decision(round % 2 ? "both" : "none", 0));
        }
    }

    // ---- de-duplication ------------------------------------------------------------------

    void repeats_within_the_time_frame_data() {
        QTest::addColumn<int>("timeframe");
        QTest::addColumn<QList<double>>("offsets");  // seconds after the first call
        QTest::addColumn<QList<bool>>("routed");
        // The gap of 9.999 s is below the frame of 10 s. The next row uses a gap of exactly 10 s,
        // which is no longer a repeat: the comparison is strict.
        QTest::newRow("repeat inside frame")
            << 10 << QList<double>{0, 9.999} << QList<bool>{true, false};
        QTest::newRow("exactly one frame later is not suppressed")
            << 10 << QList<double>{0, 10} << QList<bool>{true, true};
        // The gaps are 5, 7, 9.5 and 10 s. Measured from the first call, the one at 12 s would be
        // routed; it is suppressed because the suppressed call at 5 s renewed the time. Only the
        // last gap reaches the full frame.
        QTest::newRow("suppressed repeats move the time forward")
            << 10 << QList<double>{0, 5, 12, 21.5, 31.5}
            << QList<bool>{true, false, false, false, true};
        // Even calls at the same moment pass, because a gap of 0 is not smaller than a frame of 0.
        // Other tests use this frame to switch the suppression off.
        QTest::newRow("frame 0 suppresses nothing")
            << 0 << QList<double>{0, 0, 0} << QList<bool>{true, true, true};
        QTest::newRow("frame 1") << 1 << QList<double>{0, 0.5, 1.6}
                                 << QList<bool>{true, false, true};
    }
    void repeats_within_the_time_frame() {
        QFETCH(int, timeframe);
        QFETCH(QList<double>, offsets);
        QFETCH(QList<bool>, routed);
        auto engine = make_engine();
        // Despite its name this sets the time frame for repeats. The age at which held messages
        // are merged stays at 10.
        engine->update_merge_delay(timeframe);
        const double start = clock_.now;
        for (int i = 0; i < offsets.size(); ++i) {
            clock_.now = start + offsets[i];
            const RoutingDecision d = engine->apply_filters("Upload confirmed: a");
            QCOMPARE(d, routed[i] ? decision("both", 3) : decision("none", 0));
        }
        // Another text is never held back by the first.
        QCOMPARE(engine->apply_filters("Upload confirmed: b"), decision("both", 3));
    }

    void second_caller_of_the_same_text_sees_a_repeat() {
        auto engine = make_engine();
        // The stamp is part of this text and the same in both calls. The first caller to ask about
        // a line gets its destination; whoever asks again within the frame is told "none".
        const QString line = QStringLiteral("2026-12-15 10:00:00 - Upload confirmed: a to b");
        QCOMPARE(engine->apply_filters(line), decision("both", 3));
        QCOMPARE(engine->apply_filters(line), decision("none", 0));
    }

    void repeat_memory_stays_bounded() {
        auto engine = make_engine();
        // A long session: one new text every 0.1 s, far more than fit in one time frame.
        for (int i = 0; i < 20000; ++i) {
            // 20000 steps of 0.1 s make about 2000 s. Without a sweep the memory would hold all
            // 20000 texts at the end.
            clock_.now += 0.1;
            engine->apply_filters(QStringLiteral("line %1").arg(i));
        }
        // 100 texts fall within 10 s; the memory holds them plus what arrived since a sweep.
        QVERIFY2(engine->recent_messages.size() <= 2100,
                 qPrintable(QString::number(engine->recent_messages.size())));
        // A burst of new texts at one moment makes the memory sweep now. Texts still inside
        // the frame survive the sweep; older ones act exactly as new ones.
        for (int i = 0; i < 1100; ++i)
            engine->apply_filters(QStringLiteral("burst %1").arg(i));
        // The default rules do not match these texts and would answer ("none", 0), just like a
        // suppressed repeat. With this rule a forgotten text gives "log" and a remembered one
        // "none", so the two cases can be told apart.
        write_rules({make_rule("contains", "line", "Allow", "Block")});
        QCOMPARE(engine->apply_filters("line 19901"), decision("none", 0));  // 9.8 s ago
        QCOMPARE(engine->apply_filters("line 19950"), decision("none", 0));  // 5 s ago
        QCOMPARE(engine->apply_filters("line 19890"), decision("log", 0));   // 11 s ago
        QCOMPARE(engine->apply_filters("line 19000"), decision("log", 0));
    }

    // ---- merging -------------------------------------------------------------------------

    void merging_holds_and_merges_after_the_delay() {
        QStringList blocks;
        auto engine = make_engine(true, [&](const QString& b) { blocks << b; });
        engine->update_merge_delay(0);  // let identical texts reach the queue
        const double start = clock_.now;
        // Held whatever the rules that only log say.
        QCOMPARE(engine->apply_filters("A Queued file for upload"), decision("none", 0));
        clock_.now = start + 1;
        // No rule matches "B", and yet it is held and later appears in the block. With merging on,
        // only the lines that go to a balloon are kept out of the queue.
        QCOMPARE(engine->apply_filters("B"), decision("none", 0));
        clock_.now = start + 2;
        QCOMPARE(engine->apply_filters("A Queued file for upload"), decision("none", 0));
        clock_.now = start + 3;
        QCOMPARE(engine->apply_filters("A Queued file for upload"), decision("none", 0));
        QCOMPARE(engine->message_queue.size(), 4);

        // At 12.5 s the first three are old enough; the duplicate appears once in the block.
        clock_.now = start + 12.5;
        // The wait runs the event loop, so the timer can fire. The ages are then 12.5, 11.5, 10.5
        // and 9.5 s, and the first three have reached 10 s.
        QTRY_COMPARE_WITH_TIMEOUT(blocks.size(), 1, kWaitMs);
        QCOMPARE(blocks.at(0), QStringLiteral("A Queued file for upload\nB"));
        QCOMPARE(engine->message_queue.size(), 1);
        // Each entry pairs the text with the clock time at which it was held. The remaining one is
        // the fourth message, not the equal texts before it, so joining duplicates must not remove
        // a younger entry.
        QCOMPARE(engine->message_queue.at(0).second, start + 3);

        // The entry that was too young goes out with a later firing.
        clock_.now = start + 13;
        // The age is now exactly 13 - 3 = 10 s, which is enough. No new message was sent, so the
        // engine must have kept a timer running for the entry left behind.
        QTRY_COMPARE_WITH_TIMEOUT(blocks.size(), 2, kWaitMs);
        QCOMPARE(blocks.at(1), QStringLiteral("A Queued file for upload"));
        QVERIFY(engine->message_queue.isEmpty());
    }

    void balloon_lines_are_never_held_data() {
        QTest::addColumn<QString>("urgent");
        QTest::addColumn<RoutingDecision>("expected");
        QTest::newRow("failure") << "Upload failed: a.txt" << decision("both", 0);
        QTest::newRow("error") << "FTP connection error: refused" << decision("both", 0);
        QTest::newRow("warning") << "Warning: h does not offer encryption" << decision("both", 0);
        QTest::newRow("finished upload") << "Upload confirmed: a to b" << decision("both", 3);
    }
    void balloon_lines_are_never_held() {
        QFETCH(QString, urgent);
        QFETCH(RoutingDecision, expected);
        QStringList blocks;
        auto engine = make_engine(true, [&](const QString& b) { blocks << b; });
        // By the rules this line would go to the log. While merging is on the caller is told
        // "none", and the text comes later through the log function.
        QCOMPARE(engine->apply_filters("Connecting to FTP server at h"), decision("none", 0));
        QCOMPARE(engine->apply_filters("Queued file for upload: a"), decision("none", 0));
        // Shown at once, after what was held before it.
        QCOMPARE(engine->apply_filters(urgent), expected);
        // The clock has not moved, so the held lines are handed on regardless of their age, and
        // before apply_filters returns. The caller shows the urgent line afterwards, which keeps
        // the order of events.
        QCOMPARE(blocks, QStringList{"Connecting to FTP server at h\nQueued file for upload: a"});
        QVERIFY(engine->message_queue.isEmpty());
        // Nothing held: the next such line hands on no empty block.
        QCOMPARE(engine->apply_filters(urgent + " again"), expected);
        QCOMPARE(blocks.size(), 1);
        // Later plain lines are held again; the emptied queue leaves no stale timer behind.
        QCOMPARE(engine->apply_filters("Observer started successfully"), decision("none", 0));
        clock_.now += 10;
        QTRY_COMPARE_WITH_TIMEOUT(blocks.size(), 2, kWaitMs);
        QCOMPARE(blocks.at(1), QStringLiteral("Observer started successfully"));
    }

    void balloon_question_never_holds() {
        // The notification display asks the current tab's filter about another tab's line:
        // the answer is the rules' (a repeat gets nothing) and the line is not held there.
        QStringList blocks;
        auto engine = make_engine(true, [&](const QString& b) { blocks << b; });
        // This asks the rules without the queue. The two following calls show what it shares with
        // apply_filters: a repeat is still answered with "none", but a line that only logs gets
        // its "log" and is not held.
        QCOMPARE(engine->notification_decision("Upload confirmed: a to b"), decision("both", 3));
        QCOMPARE(engine->notification_decision("Upload confirmed: a to b"), decision("none", 0));
        QCOMPARE(engine->notification_decision("Queued file for upload: a"), decision("log", 0));
        QVERIFY(engine->message_queue.isEmpty());
        QVERIFY(blocks.isEmpty());
    }

    void merging_repeats_are_suppressed_before_the_queue() {
        QStringList blocks;
        auto engine = make_engine(true, [&](const QString& b) { blocks << b; });
        engine->apply_filters("same");
        clock_.now += 1;
        engine->apply_filters("same");
        // The second call comes 1 s later, inside the 10 s frame, so it is stopped before it can
        // be queued.
        QCOMPARE(engine->message_queue.size(), 1);
    }

    void merged_texts_without_log_function_are_dropped() {
        auto engine = make_engine(true);
        engine->apply_filters("A");
        engine->apply_filters("B");
        clock_.now += 10;
        // With no function to receive the block, the texts are discarded, but they must still
        // leave the queue or it would grow for as long as the engine lives.
        QTRY_VERIFY_WITH_TIMEOUT(engine->message_queue.isEmpty(), kWaitMs);
    }

    void held_message_is_not_stranded_by_an_early_timer() {
        QStringList blocks;
        auto engine = make_engine(true, [&](const QString& b) { blocks << b; });
        const double start = clock_.now;
        engine->apply_filters("only one");
        // Taken after the message is held, so any further reading must come from the timer and not
        // from apply_filters.
        const int reads_after_hold = clock_.reads;
        // Its timer fires while the clock says only 5 s have passed (a stepped clock, or a
        // timer that ran early). No further message arrives to fire another timer.
        clock_.now = start + 5;
        QTRY_VERIFY_WITH_TIMEOUT(clock_.reads > reads_after_hold, kWaitMs);
        QVERIFY(blocks.isEmpty());
        // Waiting for another reading proves that the timer has fired, and only then do these
        // checks mean anything. The message is 5 s old and stays; the engine has to start its
        // timer again, since nothing else would wake it.
        QCOMPARE(engine->message_queue.size(), 1);
        // Once the clock passes the delay the message is still merged.
        clock_.now = start + 10;
        QTRY_COMPARE_WITH_TIMEOUT(blocks.size(), 1, kWaitMs);
        QCOMPARE(blocks.at(0), QStringLiteral("only one"));
    }

    void merging_after_the_clock_went_back() {
        // A held message older than one held before it (the clock stepped back) still leaves
        // once it is old enough, though a younger one stands before it in the queue.
        QStringList blocks;
        auto engine = make_engine(true, [&](const QString& b) { blocks << b; });
        clock_.now = 100;
        engine->apply_filters("A");
        clock_.now = 95;
        engine->apply_filters("B");
        clock_.now = 105;
        // "A" was held at 100 and "B" at 95, so at 105 they are 5 s and 10 s old. The engine must
        // look at the whole queue: stopping at the first entry that is too young would leave "B"
        // waiting behind "A".
        QTRY_COMPARE_WITH_TIMEOUT(blocks.size(), 1, kWaitMs);
        QCOMPARE(blocks.at(0), QStringLiteral("B"));
        QCOMPARE(engine->message_queue.size(), 1);
        clock_.now = 110;
        QTRY_COMPARE_WITH_TIMEOUT(blocks.size(), 2, kWaitMs);
        QCOMPARE(blocks.at(1), QStringLiteral("A"));
        // Held in order again: later messages leave as before.
        engine->apply_filters("C");
        // "C" was held at 110 and is 11 s old now.
        clock_.now = 121;
        QTRY_COMPARE_WITH_TIMEOUT(blocks.size(), 3, kWaitMs);
        QCOMPARE(blocks.at(2), QStringLiteral("C"));
    }

    void merged_block_with_real_clock() {
        // The real clock scaled so that the 50 ms timer spans the 10 s merge age.
        QStringList blocks;
        auto engine = make_engine(true, [&](const QString& b) { blocks << b; });
        QElapsedTimer elapsed;
        elapsed.start();
        // One real second counts as 200 s here, so 50 ms of real time make exactly the 10 s a
        // message must wait.
        engine->set_clock([&] { return 1000.0 + elapsed.nsecsElapsed() * 200e-9; });
        engine->apply_filters("first");
        engine->apply_filters("second");
        // The two may leave in one block or in two, depending on when each timer fires.
        QTRY_VERIFY_WITH_TIMEOUT(engine->message_queue.isEmpty(), kWaitMs);
        // Joining the blocks with a line break gives the same text for one block and for two, so
        // the check does not depend on timing. It still proves that no message is lost, doubled or
        // reordered.
        QCOMPARE(blocks.join('\n'), QStringLiteral("first\nsecond"));
    }

    void log_function_that_throws_does_not_escape() {
        int calls = 0;
        auto engine = make_engine(true, [&](const QString&) {
            ++calls;
            // The function is called from a timer event, and an exception must not travel through
            // Qt's event loop. The engine has to catch it there and report it.
            throw std::runtime_error("pane gone");
        });
        // Set up before the wait, since the report is printed while the timer event runs.
        larkspan_test::CaptureStdout out;
        engine->apply_filters("A");
        clock_.now += 10;
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, kWaitMs);
        QVERIFY(out.text().contains("pane gone"));
    }

    void engine_destroyed_with_messages_held() {
        QStringList blocks;
        {
            auto engine = make_engine(true, [&](const QString& b) { blocks << b; });
            engine->apply_filters("A");
            // Makes the message old enough, so a timer that outlived the engine would hand it on
            // and be seen below.
            clock_.now += 10;
        }
        // Three timer intervals, 150 ms, give a leftover timer ample time to fire. Destroying the
        // engine discards what it holds; it does not hand it on.
        QTest::qWait(3 * kShortMergeTimer.count());
        QVERIFY(blocks.isEmpty());
    }

    // ---- default rule sets ---------------------------------------------------------------

    void first_run_fills_an_empty_table() {
        auto engine = make_engine();
        verify_shipped_set(read_rules(), true);
        // The engine's own list is checked as well as the table, so it must have loaded the rules
        // after filling the table and not before.
        verify_shipped_set(engine->filters, true);
    }

    void existing_rules_are_left_alone() {
        auto first = make_engine();
        write_rules({make_rule("exact", "x", "Block", "Allow", 4, 0, 42)});
        // The table is not empty, even though its one rule is disabled, so the second engine must
        // neither add the default rules nor change what is there.
        auto second = make_engine();
        QCOMPARE(read_rules().size(), std::size_t(1));
        QCOMPARE(second->filters.at(0), read_rules().at(0));
    }

    void emptied_table_is_refilled_by_the_next_engine() {
        auto first = make_engine();
        // Leaves a high id behind before the table is emptied. The refilled rules must be numbered
        // from 1 again and not from 501.
        write_rules({make_rule("exact", "x", "Allow", "Allow", 0, 1, 500)});
        write_rules({});
        auto second = make_engine();
        verify_shipped_set(read_rules(), true);
    }

    void reset_writes_the_reset_set() {
        auto engine = make_engine();
        // Ids inside and far beyond the range of the default rules: the reset must remove both and
        // number its own rules 1 to 40.
        write_rules({make_rule("exact", "x", "Allow", "Allow", 0, 1, 7),
                     make_rule("contains", "y", "Block", "Block", 0, 0, 900)});
        engine->reset_default_filters();
        verify_shipped_set(read_rules(), false);
        verify_shipped_set(engine->filters, false);
        // The table the engine reads from now routes by the reset set.
        QCOMPARE(engine->apply_filters("Connected and logged in to FTP server"),
                 decision("log", 0));
    }

    // ---- merge settings ------------------------------------------------------------------

    void merge_settings_file_data() {
        QTest::addColumn<QByteArray>("content");  // empty: no file
        QTest::addColumn<bool>("merging");
        QTest::addColumn<int>("timeframe");
        QTest::addColumn<QString>("stored_delay");  // in the file afterwards
        QTest::addColumn<QString>("stored_enabled");

        // A missing file means merging on and 10 s, and these values are written to a new file at
        // once.
        QTest::newRow("absent") << QByteArray() << true << 10 << "10"
                                << "true";
        QTest::newRow("present") << QByteArray(
                                        "[General]\nmerge_messages_enabled=false\nmerge_delay=25\n")
                                 << false << 25 << "25"
                                 << "false";
        QTest::newRow("keys missing") << QByteArray("[General]\nother=1\n") << true << 10 << "10"
                                      << "true";
        // Zero is a valid setting that switches the suppression of repeats off. It must not be
        // taken for a missing value and replaced by 10.
        QTest::newRow("zero") << QByteArray(
                                     "[General]\nmerge_messages_enabled=false\nmerge_delay=0\n")
                              << false << 0 << "0"
                              << "false";
        QTest::newRow("garbage delay")
            << QByteArray("[General]\nmerge_messages_enabled=false\nmerge_delay=soon\n") << false
            << 10 << "10"
            << "false";
        // A fraction is not rounded to 12 or 13. Like any other text that is not a whole number it
        // gives the default of 10, and the file is corrected to match.
        QTest::newRow("fractional delay")
            << QByteArray("[General]\nmerge_messages_enabled=true\nmerge_delay=12.5\n") << true
            << 10 << "10"
            << "true";
        // QSettings reads a value with a comma as a list of strings, so the engine gets no single
        // number and uses the default.
        QTest::newRow("list delay")
            << QByteArray("[General]\nmerge_messages_enabled=true\nmerge_delay=1,2\n") << true << 10
            << "10"
            << "true";
        QTest::newRow("above 3600")
            << QByteArray("[General]\nmerge_messages_enabled=false\nmerge_delay=5000\n") << false
            << 3600 << "3600"
            << "false";
        // This number does not fit in 32 bits. It must still be recognised as too large and
        // limited to 3600, not wrap around or be rejected as garbage and become 10.
        QTest::newRow("far above 3600")
            << QByteArray("[General]\nmerge_messages_enabled=false\nmerge_delay=99999999999\n")
            << false << 3600 << "3600"
            << "false";
        QTest::newRow("negative")
            << QByteArray("[General]\nmerge_messages_enabled=false\nmerge_delay=-3\n") << false << 0
            << "0"
            << "false";
        // The length is given because the data begins with a zero byte, at which a plain C string
        // would end.
        QTest::newRow("not an ini file")
            << QByteArray("\x00\x01\xff garbage\n=\n[[", 16) << true << 10 << "10"
            << "true";
    }
    void merge_settings_file() {
        QFETCH(QByteArray, content);
        QFETCH(bool, merging);
        QFETCH(int, timeframe);
        QFETCH(QString, stored_delay);
        QFETCH(QString, stored_enabled);
        const QString file = larkspan::filters::merge_settings_file();
        if (!content.isEmpty())
            write_file(file, content);

        // Constructed directly, since make_engine would overwrite the settings file that the row
        // has prepared.
        LarkspanNotificationFilter engine;
        QCOMPARE(engine.merge_messages_enabled, merging);
        QCOMPARE(engine.deduplication_timeframe, timeframe);
        // The stored key of the same name feeds deduplication_timeframe. This member, the age for
        // merging, stays 10 in every row.
        QCOMPARE(engine.merge_delay, 10);
        QCOMPARE(engine.merge_delay_input->value(), timeframe);
        QCOMPARE(engine.merge_messages_checkbox->isChecked(), merging);

        QVERIFY(QFile::exists(QDir::current().filePath(file)));
        QSettings stored(file, QSettings::IniFormat);
        QCOMPARE(stored.value("merge_delay").toString(), stored_delay);
        QCOMPARE(stored.value("merge_messages_enabled").toString(), stored_enabled);
    }

    void settings_widgets_save_at_once() {
        LarkspanNotificationFilter engine;
        const QString file = larkspan::filters::merge_settings_file();

        // There is no settings file yet, so the box starts checked and one click turns merging
        // off.
        engine.merge_messages_checkbox->click();
        QCOMPARE(engine.merge_messages_enabled, false);
        QCOMPARE(QSettings(file, QSettings::IniFormat).value("merge_messages_enabled").toBool(),
                 false);

        // Setting the value in code emits the same signal as typing it, so the save is triggered
        // without any other call.
        engine.merge_delay_input->setValue(42);
        QCOMPARE(engine.deduplication_timeframe, 42);
        QCOMPARE(QSettings(file, QSettings::IniFormat).value("merge_delay").toInt(), 42);

        // A later engine starts from the saved values; the earlier one keeps its own.
        LarkspanNotificationFilter later;
        QCOMPARE(later.merge_messages_enabled, false);
        QCOMPARE(later.deduplication_timeframe, 42);
        QCOMPARE(later.merge_delay_input->minimum(), 0);
        QCOMPARE(later.merge_delay_input->maximum(), 3600);
        QCOMPARE(larkspan::ui::plain_text(later.merge_messages_checkbox),
                 QStringLiteral("Merge Messages"));
    }

    void unwritable_settings_file_does_not_stop_the_engine() {
        // A folder where the settings file should be: it can be neither read nor written.
        QVERIFY(QDir().mkdir(larkspan::filters::merge_settings_file()));
        // The constructor itself tries to save the settings, so the capture must exist before the
        // engine does.
        larkspan_test::CaptureStdout out;
        LarkspanNotificationFilter engine;
        QCOMPARE(engine.merge_messages_enabled, true);
        QCOMPARE(engine.deduplication_timeframe, 10);
        QVERIFY2(out.text().contains("Error in save_merge_settings"), qPrintable(out.text()));
        // This click attempts another save that cannot succeed. The new state must hold in memory
        // all the same, and messages must still be routed.
        engine.merge_messages_checkbox->click();
        QCOMPARE(engine.merge_messages_enabled, false);
        QCOMPARE(engine.apply_filters("Upload failed"), decision("both", 0));
    }

    // ---- failures ------------------------------------------------------------------------

    void unusable_database_fails_one_call_data() {
        QTest::addColumn<QString>("damage");
        QTest::addColumn<QString>("reason");  // part of the error text
        QTest::newRow("garbage file") << "garbage"
                                      << "not a database";
        QTest::newRow("no table") << "DROP TABLE filters"
                                  << "no such table";
        QTest::newRow("wrong columns")
            << "DROP TABLE filters; CREATE TABLE filters (id INTEGER PRIMARY KEY, rule TEXT);"
               "INSERT INTO filters (rule) VALUES ('x')"
            << "no such column";
        // SQLite stores text in an integer column when it cannot convert it, so the database
        // raises no error. The engine has to check the type of each value itself and name the rule
        // and the column.
        QTest::newRow("text in delay") << "UPDATE filters SET delay = 'soon' WHERE id = 4"
                                       << "the stored rule 4 is damaged: its \"Delay (s)\" holds "
                                          "\"soon\" where a whole number is expected";
        QTest::newRow("missing value") << "UPDATE filters SET value = NULL WHERE id = 2"
                                       << "the stored rule 2 is damaged: its \"Value\" holds "
                                          "nothing where a text is expected";
        QTest::newRow("blob in type") << "UPDATE filters SET type = x'00ff' WHERE id = 19"
                                      << "the stored rule 19 is damaged: its \"Type\" holds "
                                         "binary data where a text is expected";
    }
    void unusable_database_fails_one_call() {
        QFETCH(QString, damage);
        QFETCH(QString, reason);
        auto engine = make_engine();
        const QString path = larkspan::storage::notification_db();
        // The intact bytes are kept so that the same engine object can later be given a working
        // database again.
        const QByteArray good = read_file(path);
        QVERIFY(!good.isEmpty());

        if (damage == "garbage") {
            // The file lacks the header that SQLite expects and is refused when it is read.
            write_file(path, QByteArray(4096, 'g'));
        } else {
            // The temporary connection is closed at the end of this statement, so the damage is
            // complete in the file before the engine looks at it.
            Db(path).exec(damage);
        }
        const QString line = QStringLiteral("Upload confirmed: a to b");
        try {
            engine->apply_filters(line);
            QFAIL("the call did not fail");
        } catch (const FilterStoreError& e) {
            const QString text = QString::fromUtf8(e.what());
            QVERIFY2(text.contains(reason), qPrintable(text));
            QVERIFY2(text.contains(path), qPrintable(text));
        }
        // The text must not be noted as seen until its routing has succeeded. Otherwise the second
        // attempt below, at the same clock time, would be suppressed and the message lost.
        QVERIFY(engine->recent_messages.isEmpty());

        // Only the file is restored. The engine has to see that it changed, load the rules again
        // and carry on without being rebuilt.
        write_file(path, good);
        // The failed message was not remembered, so it is routed, not taken for a repeat.
        QCOMPARE(engine->apply_filters(line), decision("both", 3));
    }

    void construction_fails_on_an_unusable_database_data() {
        // The column serves three cases, told apart by its content: empty bytes remove the folder,
        // a text starting with "UPDATE" is run as SQL on a sound database, and anything else
        // becomes the database file.
        QTest::addColumn<QByteArray>("content");  // empty: folder missing
        QTest::newRow("garbage file") << QByteArray(2048, '\x7f');
        QTest::newRow("folder missing") << QByteArray();
        QTest::newRow("bad rule") << QByteArray("UPDATE filters SET delay = 'soon' WHERE id = 3");
    }
    void construction_fails_on_an_unusable_database() {
        QFETCH(QByteArray, content);
        const QString path = larkspan::storage::notification_db();
        if (content.isEmpty()) {
            // init() has created this folder, so it is taken away again to get the case where it
            // does not exist.
            QVERIFY(QDir(larkspan::storage::database_folder()).removeRecursively());
        } else if (content.startsWith("UPDATE")) {
            // The table is prepared and the widgets are built before the rules fail to load.
            { LarkspanNotificationFilter good; }
            Db(path).exec(QString::fromLatin1(content));
        } else {
            write_file(path, content);
        }
        // The object is built inside the macro. An exception from a constructor means its
        // destructor does not run, so what had been built by then must be cleaned up by its
        // members and bases.
        QVERIFY_EXCEPTION_THROWN(LarkspanNotificationFilter engine, FilterStoreError);
        // The engine creates no folder of its own.
        if (content.isEmpty())
            QVERIFY(!QDir(larkspan::storage::database_folder()).exists());
    }

    void wrong_shape_at_construction_fails() {
        {
            Db db(larkspan::storage::notification_db());
            // The name of the table is taken but its columns are not those of a rule table. The
            // engine must not replace or refill it, and fails instead.
            db.exec("CREATE TABLE filters (id INTEGER PRIMARY KEY, rule TEXT)");
        }
        try {
            LarkspanNotificationFilter engine;
            QFAIL("construction did not fail");
        } catch (const FilterStoreError& e) {
            // The error has to name a missing column, here "enabled", so that the reader can tell
            // a table of the wrong shape from an unreadable file.
            QVERIFY2(QString(e.what()).contains("enabled"), e.what());
        }
    }
};

// Supplies main() with the application object the engine's widgets need. The class with Q_OBJECT
// is defined in this .cpp file, so the moc output has to be included at its end.
QTEST_MAIN(NotificationFilterTest)
#include "notification_filter_test.moc"
