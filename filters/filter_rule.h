#pragma once

#include <QString>
#include <QtGlobal>

#include <vector>

namespace larkspan::filters {

// One row of the `filters` table, fields in the table's column order.
struct FilterRule {
    qint64 id = 0;
    qint64 enabled = 1;  // any non-zero value counts as enabled
    // "begins_with", "contains", "ends_with" or "exact"; anything else never matches.
    QString type;
    QString value;
    qint64 delay = 0;              // whole seconds handed back with the decision
    QString send_to_log;           // "Allow" or "Block"
    QString send_to_notification;  // "Allow" or "Block"
    qint64 merge_delay = 0;        // stored and shown, not consulted when routing

    bool operator==(const FilterRule& other) const;
};

// A match kind as it is stored, and as the user reads it.
struct MatchKind {
    QString stored;  // "begins_with"
    QString shown;   // "begins with"
};

// The match kinds the add/edit dialog offers, in its order.
const std::vector<MatchKind>& match_kinds();
// How a stored match kind reads: "begins with", "contains", "ends with", "is exactly"; a kind
// the program does not know is shown as stored, with the note that it never matches.
QString match_kind_text(const QString& stored);

}  // namespace larkspan::filters
