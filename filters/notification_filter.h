#pragma once

#include "filters/default_rules.h"
#include "filters/filter_rule.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <queue>
#include <stdexcept>
#include <vector>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QShowEvent;
class QSpinBox;
class QTableWidget;
class QTimer;
class QVBoxLayout;

namespace larkspan::filters {

class RuleStoreWatch;

// Where one message goes: destination "none", "log", "notification" or "both", and the
// delay in whole seconds (0 with "none").
struct RoutingDecision {
    QString destination;
    int delay = 0;

    bool operator==(const RoutingDecision& other) const {
        return destination == other.destination && delay == other.delay;
    }
    bool operator!=(const RoutingDecision& other) const { return !(*this == other); }
};

// The rule database could not be opened, read or written, or its `filters` table does not
// have the expected shape. what() names the database file and the engine's reason.
class FilterStoreError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The name of the merge settings file, relative to the working directory.
QString merge_settings_file();

}  // namespace larkspan::filters

// The notification filter of a session tab: decides for every status message whether it goes
// to the log pane, to a tray notification, to both or nowhere; suppresses repeats of one text
// within a time frame; and, with merging on, holds messages back and hands them to the owner's
// log function in merged blocks. The same class is the notification manager window: the rule
// table, the rule buttons and the two merge settings (notification_filter_window.cpp).
//
// Every session tab owns an instance that is never shown. Such an instance builds the window's
// widgets but fills the rule table only once it is shown, so that routing a message (which
// re-reads the rules) costs no table refresh.
//
// The rules are tried in the order in_order_tried gives: the user's own rules (added, or
// default rules the user edited) before the program's default rules, so that a rule of the user
// decides every line it matches. The first enabled rule that matches decides; one that blocks
// both ways sends the line nowhere, and it is not held for merging either.
//
// Everything runs on the UI thread. Every message is routed by the rules as they stand in the
// database: they are read again whenever the database file may have changed since the last
// read. The kernel's notes of changes to the file (RuleStoreWatch) tell it for one system call
// per message; where they cannot be had, the file's identity, size, times and SQLite's change
// counter (and the same of its write-ahead log) are compared instead.
class LarkspanNotificationFilter : public QWidget {
    Q_OBJECT

  public:
    using LogFunction = std::function<void(const QString&)>;
    // Wall-clock time in seconds since the epoch, with fractions.
    using Clock = std::function<double()>;

    static constexpr int kDefaultDeduplicationTimeframe = 10;
    static constexpr int kMaxDeduplicationTimeframe = 3600;
    static constexpr bool kDefaultMergeMessagesEnabled = true;

    // Builds the engine: prepares the rule database (creating the table and writing the
    // default rules into an empty one), builds the merge-setting widgets, reads the merge
    // settings file (creating it on first use) and loads the rules.
    // Throws larkspan::filters::FilterStoreError when the rule database cannot be used.
    explicit LarkspanNotificationFilter(QWidget* parent = nullptr, LogFunction log_func = {});
    ~LarkspanNotificationFilter() override;

    // The routing decision for `message`. Throws FilterStoreError when the rules cannot be
    // read; the message then counts as not seen, and the next call is routed normally.
    // With merging on, a message is held unless the rules send it to a balloon or nowhere: a
    // line for a balloon (a failure, a warning) goes at once, after everything held before it
    // was handed on; a line a rule blocks both ways is dropped.
    larkspan::filters::RoutingDecision apply_filters(const QString& message);
    // The decision for a balloon that is about to be shown: like apply_filters (the text is
    // recorded, a repeat gets ("none", 0)), but never held for merging.
    larkspan::filters::RoutingDecision notification_decision(const QString& message);
    // What the rules alone say about `message`, without repeat memory or merging.
    larkspan::filters::RoutingDecision rule_decision(const QString& message) const;
    // Rules of type "begins_with", "ends_with" and "exact" look at the message after a leading
    // time stamp ("YYYY-MM-DD HH:MM:SS - "); "contains" at the whole line.
    static bool match_filter(const QString& message, const larkspan::filters::FilterRule& rule);

    // Creates the `filters` table if needed and fills an empty table with the first-run rules.
    void create_database();
    // Replaces `filters` with the rules of the database, in the order they are tried, and refreshes
    // the rule table (at once when the window is shown, otherwise when it is next shown).
    void load_filters();
    void reload_filters() { load_filters(); }

    // Reads the merge settings file ("merge_messages_enabled", default true; "merge_delay",
    // the time frame, default 10, also when it is not a whole number) into the widgets; a value
    // the widgets change (first use, clamped to 0..3600, unsound) is written back at once.
    void load_merge_settings();
    void save_merge_settings();

    // Test seams: the clock that stamps messages, and the length of the merge timer. The
    // program uses the real clock and `merge_delay` seconds.
    void set_clock(Clock clock);
    void set_merge_timer_interval(std::chrono::milliseconds interval);
    static double system_clock_seconds();

  public Q_SLOTS:
    // Run by the merge timers: hands every held message at least `merge_delay` seconds old to
    // the log function as one block, each text once, oldest first.
    void process_message_queue();
    // Replaces every rule with the reset default set (ids from 1) and reloads. Throws
    // FilterStoreError, leaving the previous rules in place; a button wired to it must catch.
    void reset_default_filters();
    // Slots of the "Merge Messages" check box (its new check state) and of the time-frame spin
    // box; both save the settings file at once.
    void toggle_merge_messages(int state);
    void update_merge_delay(int value);

    // ---- manager window (notification_filter_window.cpp) -----------------------------------
    // Rebuilds the rule table from `filters`: one row per rule with its state button, its
    // fields as text and the row coloured light green (enabled) or light red (disabled).
    void update_filter_table();
    // Slots of the rule buttons. Each writes its change to the database at once and reloads;
    // a failure is reported in a message box and changes nothing. Edit and delete act on the
    // table's current row and do nothing without one.
    void toggle_filter_enabled(int row);
    void add_filter();
    void edit_filter();
    void delete_filter();

  public:
    // The owner's log function; receives merged blocks. May be empty.
    LogFunction log_func;
    // How many times the rules were read from the database (for tests and measurements).
    int rule_reads = 0;
    // The rules as last read, in the order they are tried (in_order_tried): the table shows
    // them so, top to bottom.
    std::vector<larkspan::filters::FilterRule> filters;
    // When each text was last passed to apply_filters. Texts older than the time frame act
    // exactly like absent ones and are dropped from time to time to bound the memory.
    QHash<QString, double> recent_messages;
    // Messages held for merging, oldest first, with the time each arrived.
    QList<QPair<QString, double>> message_queue;
    // Repeats of a text within this many seconds are suppressed.
    int deduplication_timeframe = kDefaultDeduplicationTimeframe;
    bool merge_messages_enabled = false;
    // Age in seconds a held message must reach before it is merged; length of the merge timer.
    const int merge_delay = 10;

    // Widgets of the manager window.
    // Above the table: in which order the rules are tried.
    QLabel* rule_order_label = nullptr;
    QTableWidget* filter_table = nullptr;
    QPushButton* add_filter_button = nullptr;
    QPushButton* edit_filter_button = nullptr;
    QPushButton* delete_filter_button = nullptr;
    QPushButton* reset_defaults_button = nullptr;
    QSpinBox* merge_delay_input = nullptr;
    QCheckBox* merge_messages_checkbox = nullptr;

  protected:
    void showEvent(QShowEvent* event) override;

  private:
    // The window's layout: a vertical stack of the note on the order of the rules, the rule
    // table, the row of rule buttons and the row of the two merge settings.
    QVBoxLayout* main_layout = nullptr;
    QHBoxLayout* button_layout = nullptr;
    QHBoxLayout* settings_layout = nullptr;

    void build_widgets();
    void build_rule_widgets();
    void layout_window();
    void refresh_filter_table();
    // Runs one change of the rule buttons: `change` writes to the database; then the rules are
    // reloaded. A failure of either is reported in a box as "<failure>: <reason>".
    void change_rules(const QString& failure, const std::function<void()>& change);
    // Each held message has a firing of its own, `interval` from now, that runs
    // process_message_queue. One timer serves them all, set for the earliest firing still to
    // come: a busy session holds thousands of messages at a time.
    void start_merge_timer(std::chrono::milliseconds interval);
    void run_due_merge_firings();
    void arm_merge_timer();
    larkspan::filters::RoutingDecision route(const QString& message, bool may_hold);
    // The decision of the first enabled rule that matches `message`; `matched` tells whether
    // one did (a rule that blocks both ways decides "none").
    larkspan::filters::RoutingDecision first_match(const QString& message, bool& matched) const;
    // Hands every held message to the log function now, each text once, oldest first.
    void flush_message_queue();
    void forget_old_messages(double now);
    static QByteArray rule_store_signature();
    // Whether the rule database may have changed since the rules were last read.
    bool rule_store_changed();

    Clock clock_;
    std::chrono::milliseconds merge_timer_interval_;
    int pending_merge_timers_ = 0;
    // When each firing still to come is due, on merge_clock_ (milliseconds), soonest first.
    std::priority_queue<qint64, std::vector<qint64>, std::greater<qint64>> merge_firings_;
    QElapsedTimer merge_clock_;
    QTimer* merge_timer_ = nullptr;
    // A message was held with an earlier time than the one before it (the clock went back).
    bool held_out_of_order_ = false;
    // The rule table no longer shows `filters`; refreshed when the window is shown.
    bool filter_table_stale_ = true;
    bool filter_columns_sized_ = false;
    bool fitted_to_screen_ = false;
    int recent_messages_sweep_at_;
    // The largest time frame this instance has used: a text is dropped only once it could not
    // be suppressed under any of them.
    int largest_timeframe_ = 0;
    // The rules were read, and the database has not changed since as far as was last checked.
    bool rules_current_ = false;
    // Notes of changes to the rule database; without them, what the database looked like when
    // the rules were last read (routing re-reads the rules when this has changed).
    std::unique_ptr<larkspan::filters::RuleStoreWatch> rule_watch_;
    QByteArray rules_signature_;
};
