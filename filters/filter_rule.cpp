/*
 * Compares filter rules and holds the one table of match kinds, which feeds both the dialog's
 * choices and the wording of stored kinds.
 */
#include "filters/filter_rule.h"

namespace larkspan::filters {

// The id counts too, so equal rules in different rows differ; is_default_rule ignores id and
// enabled.
bool FilterRule::operator==(const FilterRule& other) const {
    return id == other.id && enabled == other.enabled && type == other.type &&
           value == other.value && delay == other.delay && send_to_log == other.send_to_log &&
           send_to_notification == other.send_to_notification && merge_delay == other.merge_delay;
}

// A kind added here also needs a branch in match_filter, or its rules never match.
const std::vector<MatchKind>& match_kinds() {
    static const std::vector<MatchKind> kinds{
        {QStringLiteral("begins_with"), QStringLiteral("begins with")},
        {QStringLiteral("contains"), QStringLiteral("contains")},
        {QStringLiteral("ends_with"), QStringLiteral("ends with")},
        {QStringLiteral("exact"), QStringLiteral("is exactly")},
    };
    return kinds;
}

QString match_kind_text(const QString& stored) {
    for (const MatchKind& kind : match_kinds()) {
        if (kind.stored == stored)
            return kind.shown;
    }
    return QStringLiteral("\"%1\" (unknown, never matches)").arg(stored);
}

}  // namespace larkspan::filters
