#pragma once

#include "filters/filter_rule.h"

#include <QString>

#include <vector>

namespace larkspan::filters {

// The two default rule sets: the one written into an empty table, and the one written by
// "Reset Default Filters". Each holds the same 19 rules in order, then the rules that send the
// program's failure and warning lines to the pane and to a balloon; ids are left 0.
std::vector<FilterRule> first_run_default_filters();
std::vector<FilterRule> reset_default_filter_set();

// Whether `rule` is one of the program's default rules as it wrote them (in the first-run or
// the reset set): the same match kind, value, delays and destinations; its id and whether it is
// enabled do not matter. Every other rule is the user's own: added, or a default rule edited.
bool is_default_rule(const FilterRule& rule);

// The order in which rules are tried: the user's own rules first, in ascending id order, then
// the default rules, in ascending id order. `rules` comes in ascending id order.
std::vector<FilterRule> in_order_tried(std::vector<FilterRule> rules);

// For a default rule whose value alone does not say which lines it selects, a plain
// description ("rror" is found in "Error" and "error", and in "mirror"; "*" is no wildcard);
// empty otherwise.
QString default_rule_note(const FilterRule& rule);

}  // namespace larkspan::filters
