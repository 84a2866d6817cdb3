#include "filters/notification_filter.h"

#include "filters/default_rules.h"
#include "filters/rule_store_watch.h"
#include "platform/ui/console.h"
#include "platform/ui/window_fit.h"
#include "storage/paths.h"
#include "storage/sqlite_db.h"

#include <QCheckBox>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSet>
#include <QSettings>
#include <QSpinBox>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <limits>

using larkspan::filters::FilterRule;
using larkspan::filters::FilterStoreError;
using larkspan::filters::RoutingDecision;
using larkspan::storage::Db;
using larkspan::storage::DbError;

namespace {

const QString kAllow = QStringLiteral("Allow");

const QString kMergeEnabledKey = QStringLiteral("merge_messages_enabled");
const QString kMergeDelayKey = QStringLiteral("merge_delay");

const QString kSelectRules = QStringLiteral(
    "SELECT id, enabled, type, value, delay, send_to_log, send_to_notification, merge_delay "
    "FROM filters ORDER BY id");

// The message of a session log line: what follows its time stamp "YYYY-MM-DD HH:MM:SS - ".
// A text without the stamp is returned whole.
QStringView message_after_stamp(const QString& line) {
    static const int kStampLength = 22;
    if (line.size() < kStampLength)
        return QStringView(line);
    const auto digit = [&](int i) { return line.at(i).isDigit() && line.at(i).unicode() < 128; };
    for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
        if (!digit(i))
            return QStringView(line);
    }
    if (line.at(4) != QLatin1Char('-') || line.at(7) != QLatin1Char('-') ||
        line.at(10) != QLatin1Char(' ') || line.at(13) != QLatin1Char(':') ||
        line.at(16) != QLatin1Char(':') || line.mid(19, 3) != QLatin1String(" - "))
        return QStringView(line);
    return QStringView(line).mid(kStampLength);
}

// Writes `rules` with one INSERT; on an empty table they receive consecutive ids from 1.
void insert_rules(Db& db, const std::vector<FilterRule>& rules) {
    QString sql = QStringLiteral(
        "INSERT INTO filters (enabled, type, value, delay, send_to_log, send_to_notification, "
        "merge_delay) VALUES ");
    QVariantList params;
    for (std::size_t i = 0; i < rules.size(); ++i) {
        const FilterRule& r = rules[i];
        sql += i == 0 ? QStringLiteral("(?, ?, ?, ?, ?, ?, ?)")
                      : QStringLiteral(", (?, ?, ?, ?, ?, ?, ?)");
        params << r.enabled << r.type << r.value << r.delay << r.send_to_log
               << r.send_to_notification << r.merge_delay;
    }
    db.execute(sql, params);
}

// Each stored field as the Notification Manager's table heads it.
const char* const kFieldNames[] = {"number",
                                   "Enabled",
                                   "Type",
                                   "Value",
                                   "Delay (s)",
                                   "Send to Log",
                                   "Send to Notification",
                                   "Merge Delay (s)"};

[[noreturn]] void bad_cell(const QVariantList& row, int column, const char* expected) {
    const QString id = row.value(0).toString();
    const QVariant& cell = row.at(column);
    const QString shown = cell.isNull() ? QStringLiteral("nothing")
                          : cell.userType() == QMetaType::QByteArray
                              ? QStringLiteral("binary data")
                              : QStringLiteral("\"%1\"").arg(cell.toString().left(40));
    throw FilterStoreError(
        QStringLiteral("the stored rule %1 is damaged: its \"%2\" holds %3 where %4 is expected")
            .arg(id.isEmpty() ? QStringLiteral("?") : id, QString::fromLatin1(kFieldNames[column]),
                 shown, QString::fromLatin1(expected))
            .toStdString());
}

qint64 whole_number(const QVariantList& row, int column) {
    const QVariant& cell = row.at(column);
    switch (cell.userType()) {
        case QMetaType::LongLong:
            return cell.toLongLong();
        case QMetaType::Double: {
            // A real number with no fraction, as SQLite may store it in an INTEGER column.
            const double d = cell.toDouble();
            if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.0e15)
                return static_cast<qint64>(d);
            break;
        }
        default:
            break;
    }
    bad_cell(row, column, "a whole number");
}

QString text(const QVariantList& row, int column) {
    const QVariant& cell = row.at(column);
    if (cell.userType() != QMetaType::QString)
        bad_cell(row, column, "a text");
    return cell.toString();
}

FilterRule rule_from_row(const QVariantList& row) {
    FilterRule rule;
    rule.id = whole_number(row, 0);
    rule.enabled = whole_number(row, 1);
    rule.type = text(row, 2);
    rule.value = text(row, 3);
    rule.delay = whole_number(row, 4);
    rule.send_to_log = text(row, 5);
    rule.send_to_notification = text(row, 6);
    rule.merge_delay = whole_number(row, 7);
    return rule;
}

[[noreturn]] void fail(const QString& what, const std::exception& e) {
    throw FilterStoreError(
        QStringLiteral("%1 %2: %3")
            .arg(what, larkspan::storage::notification_db(), QString::fromUtf8(e.what()))
            .toStdString());
}

// Ends an open transaction after a failure; the failure being reported matters more than a
// rollback that cannot run (for instance because the transaction never started).
void rollback_quietly(Db& db) {
    try {
        db.rollback();
    } catch (const DbError&) {
    }
}

// The repeat memory is swept when it has grown this much past its size after the last sweep.
constexpr int kMinimumSweepSize = 1024;

int clamp_to_int(qint64 value) {
    return static_cast<int>(std::clamp<qint64>(value, std::numeric_limits<int>::min(),
                                               std::numeric_limits<int>::max()));
}

}  // namespace

namespace larkspan::filters {

QString merge_settings_file() {
    return QStringLiteral("notification_filters.ini");
}

}  // namespace larkspan::filters

LarkspanNotificationFilter::LarkspanNotificationFilter(QWidget* parent, LogFunction log_func)
    : QWidget(parent),
      log_func(std::move(log_func)),
      clock_(&LarkspanNotificationFilter::system_clock_seconds),
      merge_timer_interval_(std::chrono::seconds(merge_delay)),
      recent_messages_sweep_at_(kMinimumSweepSize) {
    create_database();
    build_widgets();
    load_merge_settings();
    layout_window();
    load_filters();
}

LarkspanNotificationFilter::~LarkspanNotificationFilter() = default;

double LarkspanNotificationFilter::system_clock_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

void LarkspanNotificationFilter::set_clock(Clock clock) {
    clock_ = clock ? std::move(clock) : Clock(&LarkspanNotificationFilter::system_clock_seconds);
}

void LarkspanNotificationFilter::set_merge_timer_interval(std::chrono::milliseconds interval) {
    // At least a millisecond, so that a held message never makes the timer spin.
    merge_timer_interval_ = std::max(interval, std::chrono::milliseconds(1));
}

void LarkspanNotificationFilter::build_widgets() {
    setWindowTitle(QStringLiteral("Notification Manager"));  // as the menus name it
    setWindowFlags(Qt::Window);
    setGeometry(100, 100, 800, 600);
    larkspan::ui::fit_to_screen(this);

    // The rules first: Tab goes from the table to its buttons, then to the merge settings.
    build_rule_widgets();

    merge_delay_input = new QSpinBox(this);
    merge_delay_input->setRange(0, kMaxDeduplicationTimeframe);
    merge_delay_input->setValue(0);
    connect(merge_delay_input, qOverload<int>(&QSpinBox::valueChanged), this,
            &LarkspanNotificationFilter::update_merge_delay);

    merge_messages_checkbox = new QCheckBox(QStringLiteral("&Merge Messages"), this);
    merge_messages_checkbox->setChecked(false);
    connect(merge_messages_checkbox, &QCheckBox::stateChanged, this,
            &LarkspanNotificationFilter::toggle_merge_messages);
}

void LarkspanNotificationFilter::layout_window() {
    main_layout = new QVBoxLayout(this);
    main_layout->addWidget(rule_order_label);
    main_layout->addWidget(filter_table);
    button_layout = new QHBoxLayout();
    button_layout->addWidget(add_filter_button);
    button_layout->addWidget(edit_filter_button);
    button_layout->addWidget(delete_filter_button);
    button_layout->addWidget(reset_defaults_button);
    button_layout->addStretch();
    main_layout->addLayout(button_layout);
    // The two merge settings on a row of their own, so that the window fits a small screen.
    settings_layout = new QHBoxLayout();
    auto* repeats_label = new QLabel(QStringLiteral("Ignore repeats &within (seconds):"), this);
    repeats_label->setBuddy(merge_delay_input);
    settings_layout->addWidget(repeats_label);
    settings_layout->addWidget(merge_delay_input);
    settings_layout->addSpacing(24);
    settings_layout->addWidget(merge_messages_checkbox);
    settings_layout->addStretch();
    main_layout->addLayout(settings_layout);
    // Focus starts on "Add Filter", not in the table: a table that takes the focus makes its
    // first rule the current one, which "Delete Filter" would delete at once.
    add_filter_button->setFocus();
}

// ---- rule database -------------------------------------------------------------------------

void LarkspanNotificationFilter::create_database() {
    try {
        Db db(larkspan::storage::notification_db());
        db.exec(QStringLiteral(
            "CREATE TABLE IF NOT EXISTS filters (id INTEGER PRIMARY KEY, enabled INTEGER, "
            "type TEXT, value TEXT, delay INTEGER, send_to_log TEXT, send_to_notification TEXT, "
            "merge_delay INTEGER)"));
        // Count and fill under one write lock, so that two engines built at the same time
        // cannot both find the table empty and both write the defaults.
        db.exec(QStringLiteral("BEGIN IMMEDIATE"));
        try {
            const auto rows = db.query(QStringLiteral("SELECT COUNT(*) FROM filters"));
            if (rows.empty() || rows.front().value(0).toLongLong() == 0)
                insert_rules(db, larkspan::filters::first_run_default_filters());
            db.commit();
        } catch (const DbError&) {
            rollback_quietly(db);
            throw;
        }
    } catch (const DbError& e) {
        fail(QStringLiteral("Cannot prepare the notification filter database"), e);
    }
}

void LarkspanNotificationFilter::load_filters() {
    std::vector<FilterRule> rules;
    rules_current_ = false;
    // Armed before reading: a change made during the read is seen by the next message.
    const QString file = larkspan::storage::notification_db();
    if (!rule_watch_ || rule_watch_->file() != file)
        rule_watch_ = std::make_unique<larkspan::filters::RuleStoreWatch>(file);
    const bool watching = rule_watch_->arm();
    const QByteArray signature = watching ? QByteArray() : rule_store_signature();
    try {
        Db db(larkspan::storage::notification_db());
        const std::vector<QVariantList> rows = db.query(kSelectRules);
        rules.reserve(rows.size());
        for (const QVariantList& row : rows)
            rules.push_back(rule_from_row(row));
    } catch (const DbError& e) {
        fail(QStringLiteral("Cannot read the notification filters from"), e);
    } catch (const FilterStoreError& e) {
        fail(QStringLiteral("Cannot use the notification filters in"), e);
    }
    filters = larkspan::filters::in_order_tried(std::move(rules));
    rules_signature_ = signature;
    rules_current_ = true;
    ++rule_reads;
    refresh_filter_table();
}

void LarkspanNotificationFilter::reset_default_filters() {
    try {
        Db db(larkspan::storage::notification_db());
        // One transaction: a failure part-way leaves the previous rules in place.
        db.exec(QStringLiteral("BEGIN IMMEDIATE"));
        try {
            db.execute(QStringLiteral("DELETE FROM filters"));
            insert_rules(db, larkspan::filters::reset_default_filter_set());
            db.commit();
        } catch (const DbError&) {
            rollback_quietly(db);
            throw;
        }
    } catch (const DbError& e) {
        fail(QStringLiteral("Cannot reset the notification filters in"), e);
    }
    reload_filters();
}

// ---- routing -------------------------------------------------------------------------------

namespace {

void append_stat(QByteArray& out, const QByteArray& path) {
    struct stat st {};
    if (::stat(path.constData(), &st) != 0) {
        out += "-;";
        return;
    }
    out += QByteArray::number(static_cast<qulonglong>(st.st_dev)) + ',' +
           QByteArray::number(static_cast<qulonglong>(st.st_ino)) + ',' +
           QByteArray::number(static_cast<qlonglong>(st.st_size)) + ',' +
           QByteArray::number(static_cast<qlonglong>(st.st_mtim.tv_sec)) + '.' +
           QByteArray::number(static_cast<qlonglong>(st.st_mtim.tv_nsec)) + ',' +
           QByteArray::number(static_cast<qlonglong>(st.st_ctim.tv_sec)) + '.' +
           QByteArray::number(static_cast<qlonglong>(st.st_ctim.tv_nsec)) + ';';
}

}  // namespace

// A fingerprint of the rule database's state, cheap next to reading the rules: the file's
// identity, size and times, SQLite's file change counter (bytes 24 to 27 of the header, moved by
// every committed write), and the state of the write-ahead log when there is one.
QByteArray LarkspanNotificationFilter::rule_store_signature() {
    const QByteArray file = QFile::encodeName(larkspan::storage::notification_db());
    QByteArray out = "v1;";
    append_stat(out, file);
    append_stat(out, file + "-wal");
    const int fd = ::open(file.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
        char counter[4];
        if (::pread(fd, counter, sizeof counter, 24) == static_cast<ssize_t>(sizeof counter))
            out += QByteArray(counter, sizeof counter).toHex();
        ::close(fd);
    }
    return out;
}

bool LarkspanNotificationFilter::rule_store_changed() {
    if (rule_watch_ && rule_watch_->active())
        return rule_watch_->changed();
    return rule_store_signature() != rules_signature_;
}

bool LarkspanNotificationFilter::match_filter(const QString& message, const FilterRule& rule) {
    // Session lines start with their time stamp: rules about the start, the end or the whole
    // of a message look at the message after it.
    if (rule.type == QLatin1String("begins_with"))
        return message_after_stamp(message).startsWith(rule.value, Qt::CaseSensitive);
    if (rule.type == QLatin1String("ends_with"))
        return message_after_stamp(message).endsWith(rule.value, Qt::CaseSensitive);
    if (rule.type == QLatin1String("contains"))
        return message.contains(rule.value, Qt::CaseSensitive);
    if (rule.type == QLatin1String("exact"))
        return message == rule.value || message_after_stamp(message) == rule.value;
    return false;
}

RoutingDecision LarkspanNotificationFilter::rule_decision(const QString& message) const {
    bool matched = false;
    return first_match(message, matched);
}

RoutingDecision LarkspanNotificationFilter::first_match(const QString& message,
                                                        bool& matched) const {
    matched = false;
    for (const FilterRule& rule : filters) {
        if (rule.enabled == 0)
            continue;
        if (!match_filter(message, rule))
            continue;
        matched = true;
        const int delay = clamp_to_int(rule.delay);
        const bool to_log = rule.send_to_log == kAllow;
        const bool to_notification = rule.send_to_notification == kAllow;
        if (to_log && to_notification)
            return {QStringLiteral("both"), delay};
        if (to_log)
            return {QStringLiteral("log"), delay};
        if (to_notification)
            return {QStringLiteral("notification"), delay};
        // Blocked both ways: the user wants the line neither in the pane nor in a balloon, and
        // no later rule (a default one) may send it there.
        return {QStringLiteral("none"), 0};
    }
    return {QStringLiteral("none"), 0};
}

void LarkspanNotificationFilter::flush_message_queue() {
    QStringList merged;
    QSet<QString> in_block;
    for (const auto& entry : qAsConst(message_queue)) {
        if (!in_block.contains(entry.first)) {
            in_block.insert(entry.first);
            merged.append(entry.first);
        }
    }
    message_queue.clear();
    held_out_of_order_ = false;
    if (merged.isEmpty() || !log_func)
        return;
    try {
        log_func(merged.join(QLatin1Char('\n')));
    } catch (const std::exception& e) {
        larkspan::print_line(QStringLiteral("Error in process_message_queue: ") +
                             QString::fromUtf8(e.what()));
    }
}

RoutingDecision LarkspanNotificationFilter::apply_filters(const QString& message) {
    return route(message, true);
}

RoutingDecision LarkspanNotificationFilter::notification_decision(const QString& message) {
    return route(message, false);
}

RoutingDecision LarkspanNotificationFilter::route(const QString& message, bool may_hold) {
    // Every decision sees the rules as they stand in the database now: they are read again when
    // the database has changed. A failure here leaves the message unrecorded, so nothing of
    // this call lingers into the next one.
    if (!rules_current_ || rule_store_changed())
        reload_filters();

    const double current = clock_();
    forget_old_messages(current);

    const auto seen = recent_messages.find(message);
    if (seen != recent_messages.end() && current - seen.value() < deduplication_timeframe) {
        seen.value() = current;
        return {QStringLiteral("none"), 0};
    }
    recent_messages.insert(message, current);

    bool matched = false;
    const RoutingDecision decision = first_match(message, matched);
    if (merge_messages_enabled && may_hold) {
        // A line a rule sends nowhere is not held: a merged block would show it in the pane.
        if (matched && decision.destination == QLatin1String("none"))
            return decision;
        // A line the rules send to a balloon (a failure, a warning, a finished upload) is
        // shown at once; what is held before it goes out first, so the order stays.
        if (decision.destination == QLatin1String("notification") ||
            decision.destination == QLatin1String("both")) {
            flush_message_queue();
            return decision;
        }
        if (!message_queue.isEmpty() && current < message_queue.last().second)
            held_out_of_order_ = true;
        message_queue.append(qMakePair(message, current));
        start_merge_timer(merge_timer_interval_);
        return {QStringLiteral("none"), 0};
    }
    return decision;
}

void LarkspanNotificationFilter::forget_old_messages(double current) {
    largest_timeframe_ = std::max(largest_timeframe_, deduplication_timeframe);
    if (recent_messages.size() < recent_messages_sweep_at_)
        return;
    // A text last seen a whole time frame ago (under the largest frame this instance has
    // used) would not be suppressed again: forgetting it changes no decision.
    for (auto it = recent_messages.begin(); it != recent_messages.end();) {
        if (current - it.value() >= largest_timeframe_)
            it = recent_messages.erase(it);
        else
            ++it;
    }
    // Sweep again once the memory has doubled, so the cost per message stays constant.
    recent_messages_sweep_at_ = std::max(kMinimumSweepSize, 2 * recent_messages.size());
}

// ---- merging -------------------------------------------------------------------------------

void LarkspanNotificationFilter::start_merge_timer(std::chrono::milliseconds interval) {
    if (!merge_timer_) {
        merge_timer_ = new QTimer(this);
        merge_timer_->setSingleShot(true);
        // A precise timer never fires before its interval; a coarse one may by a few percent.
        merge_timer_->setTimerType(Qt::PreciseTimer);
        connect(merge_timer_, &QTimer::timeout, this,
                &LarkspanNotificationFilter::run_due_merge_firings);
        merge_clock_.start();
    }
    ++pending_merge_timers_;
    const qint64 due = merge_clock_.elapsed() + interval.count();
    merge_firings_.push(due);
    // A firing sooner than the one the timer is set for (a shorter interval) moves it.
    if (!merge_timer_->isActive() || merge_firings_.top() == due)
        arm_merge_timer();
}

void LarkspanNotificationFilter::arm_merge_timer() {
    if (merge_firings_.empty()) {
        merge_timer_->stop();
        return;
    }
    const qint64 wait = std::max<qint64>(0, merge_firings_.top() - merge_clock_.elapsed());
    merge_timer_->start(static_cast<int>(std::min<qint64>(wait, std::numeric_limits<int>::max())));
}

void LarkspanNotificationFilter::run_due_merge_firings() {
    // Firings due together run the queue once: after the first run, the others would find
    // nothing more to hand over.
    const qint64 now = merge_clock_.elapsed();
    int due = 0;
    while (!merge_firings_.empty() && merge_firings_.top() <= now) {
        merge_firings_.pop();
        ++due;
    }
    if (due > 0) {
        pending_merge_timers_ -= due;
        process_message_queue();
    }
    arm_merge_timer();
}

void LarkspanNotificationFilter::process_message_queue() {
    const double current = clock_();
    QStringList merged;
    QSet<QString> in_block;
    const auto hand_over = [&](const QString& text) {
        if (!in_block.contains(text)) {
            in_block.insert(text);
            merged.append(text);
        }
    };
    if (!held_out_of_order_) {
        // Held oldest first: what is old enough is a run at the front, and a busy session's
        // queue is not walked whole at every firing.
        while (!message_queue.isEmpty() && current - message_queue.first().second >= merge_delay)
            hand_over(message_queue.takeFirst().first);
    } else {
        // The clock went back while messages were held: look at every one.
        QList<QPair<QString, double>> staying;
        for (const auto& entry : qAsConst(message_queue)) {
            if (current - entry.second < merge_delay)
                staying.append(entry);
            else
                hand_over(entry.first);
        }
        message_queue = std::move(staying);
    }
    if (message_queue.isEmpty())
        held_out_of_order_ = false;

    // Each held message has its own firing, so a message that was not yet old enough is looked
    // at again when a later one comes. The newest has no later firing: should it still be
    // waiting when the last firing has run (a clock that stepped, a timer that ran early),
    // wait once more for the rest of its delay instead of leaving it held for good.
    if (!message_queue.isEmpty() && pending_merge_timers_ == 0) {
        const double age = current - message_queue.first().second;
        const double full = std::chrono::duration<double>(merge_timer_interval_).count();
        // The remaining wait, scaled to the timer's length (they differ only under test).
        double remaining = full * (1.0 - age / merge_delay);
        remaining = std::clamp(remaining, 0.0, full);
        start_merge_timer(
            std::chrono::milliseconds(static_cast<qint64>(std::ceil(remaining * 1000.0))));
    }

    if (merged.isEmpty() || !log_func)
        return;
    try {
        log_func(merged.join(QLatin1Char('\n')));
    } catch (const std::exception& e) {
        larkspan::print_line(QStringLiteral("Error in process_message_queue: ") +
                             QString::fromUtf8(e.what()));
    }
}

// ---- merge settings ------------------------------------------------------------------------

void LarkspanNotificationFilter::load_merge_settings() {
    QSettings settings(larkspan::filters::merge_settings_file(), QSettings::IniFormat);
    merge_messages_enabled =
        settings.value(kMergeEnabledKey, kDefaultMergeMessagesEnabled).toBool();

    const QVariant stored = settings.value(kMergeDelayKey);
    bool whole = false;
    const qint64 frame = stored.toString().trimmed().toLongLong(&whole);
    // A value that is not a whole number counts as absent; the default is written back below.
    deduplication_timeframe =
        !stored.isValid() || !whole ? kDefaultDeduplicationTimeframe : clamp_to_int(frame);
    const bool unsound = stored.isValid() && !whole;

    // The widgets report every change to their slots, which save the settings: a value that
    // differs from their initial state (0, unchecked) is written back, and a time frame outside
    // the spin box's range comes back clamped.
    merge_delay_input->setValue(std::clamp(deduplication_timeframe, 0, kMaxDeduplicationTimeframe));
    merge_messages_checkbox->setChecked(merge_messages_enabled);
    if (deduplication_timeframe != merge_delay_input->value())
        update_merge_delay(merge_delay_input->value());
    else if (unsound)
        save_merge_settings();
}

void LarkspanNotificationFilter::save_merge_settings() {
    QSettings settings(larkspan::filters::merge_settings_file(), QSettings::IniFormat);
    settings.setValue(kMergeEnabledKey, merge_messages_enabled);
    settings.setValue(kMergeDelayKey, deduplication_timeframe);
    settings.sync();
    if (settings.status() != QSettings::NoError)
        larkspan::print_line(QStringLiteral("Error in save_merge_settings: cannot write ") +
                             settings.fileName());
}

void LarkspanNotificationFilter::toggle_merge_messages(int state) {
    merge_messages_enabled = state == Qt::Checked;
    save_merge_settings();
}

void LarkspanNotificationFilter::update_merge_delay(int value) {
    deduplication_timeframe = value;
    save_merge_settings();
}
