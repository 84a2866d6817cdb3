#include "filters/default_rules.h"

#include <QHash>

#include <algorithm>

namespace larkspan::filters {

namespace {

const QString kAllow = QStringLiteral("Allow");
const QString kBlock = QStringLiteral("Block");
const QString kContains = QStringLiteral("contains");

struct DefaultRule {
    const char* value;
    int first_run_delay;
    int reset_delay;
    bool notify;
};

// The 19 default rules. Rules 3, 5 and 6 wait 3 seconds in the first-run set and none after a
// reset; every rule's merge delay equals its delay.
const DefaultRule kDefaultRules[] = {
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

// Last, the program's failure and warning lines: each goes to the pane and to a
// balloon at once (a line the rules send to a balloon is never held for merging).
const char* const kAlertRules[] = {
    "rror",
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
    "Reconnection stopped",
};

// Then what the user did and how a connection is secured: to the pane only.
const char* const kNoticeRules[] = {
    "Initiating connection process", "Disconnecting session", "Connection attempt cancelled",
    "Connection encrypted",          "Saved login",           "Saved quick connect",
    "Reconnection successful",
};

std::vector<FilterRule> default_set(bool first_run) {
    std::vector<FilterRule> rules;
    const auto add = [&rules](const char* value, int delay, bool notify) {
        FilterRule rule;
        rule.enabled = 1;
        rule.type = kContains;
        rule.value = QString::fromUtf8(value);
        rule.delay = delay;
        rule.send_to_log = kAllow;
        rule.send_to_notification = notify ? kAllow : kBlock;
        rule.merge_delay = delay;
        rules.push_back(rule);
    };
    for (const DefaultRule& d : kDefaultRules)
        add(d.value, first_run ? d.first_run_delay : d.reset_delay, d.notify);
    for (const char* value : kNoticeRules)
        add(value, 0, false);
    for (const char* value : kAlertRules)
        add(value, 0, true);
    return rules;
}

}  // namespace

std::vector<FilterRule> first_run_default_filters() {
    return default_set(true);
}
std::vector<FilterRule> reset_default_filter_set() {
    return default_set(false);
}

bool is_default_rule(const FilterRule& rule) {
    // The default rules of both sets by value: a rule is one of them when every field the user
    // can change in the dialog is as the program wrote it.
    static const QMultiHash<QString, FilterRule> kDefaults = [] {
        QMultiHash<QString, FilterRule> defaults;
        for (bool first_run : {true, false}) {
            for (const FilterRule& r : default_set(first_run))
                defaults.insert(r.value, r);
        }
        return defaults;
    }();
    for (auto it = kDefaults.constFind(rule.value);
         it != kDefaults.constEnd() && it.key() == rule.value; ++it) {
        const FilterRule& d = it.value();
        if (d.type == rule.type && d.delay == rule.delay && d.send_to_log == rule.send_to_log &&
            d.send_to_notification == rule.send_to_notification &&
            d.merge_delay == rule.merge_delay)
            return true;
    }
    return false;
}

std::vector<FilterRule> in_order_tried(std::vector<FilterRule> rules) {
    std::stable_partition(rules.begin(), rules.end(),
                          [](const FilterRule& r) { return !is_default_rule(r); });
    return rules;
}

QString default_rule_note(const FilterRule& rule) {
    if (!is_default_rule(rule))
        return QString();
    if (rule.value == QLatin1String("rror"))
        return QStringLiteral("in \"Error\", \"error\", also \"mirror\"");
    if (rule.value == QLatin1String("*"))
        return QStringLiteral("an asterisk, not a wildcard");
    return QString();
}

}  // namespace larkspan::filters
