// Stratification of Datalog rules that use negation.
//
// A predicate that rules derive may be negated only once it is complete, so derivation runs in
// strata: every rule whose head depends, directly or through other rules, on `not p` runs in a
// later stratum than the rules that derive p. A rule set in which a predicate depends on its own
// negation has no such order and is rejected. Without `not`, every derivation rule is in one
// stratum. Linear in the size of the rules; iterative, so no rule set deepens the call stack.
#pragma once

#include <cstddef>
#include <span>
#include <variant>
#include <vector>

#include "policy/datalog.h"

namespace korvel::policy::datalog {

// The derivation rules (all but "deny" and "escalate"), as indices into the rule list, grouped
// by stratum from the lowest; within a stratum in list order. Empty without derivation rules.
struct Strata {
  std::vector<std::vector<std::size_t>> rules;
  bool operator==(const Strata&) const = default;
};

// A negated body atom whose predicate depends on the rule's own head: that predicate depends on
// its own negation.
struct NegationCycle {
  std::size_t rule;  // index into the rule list
  std::size_t atom;  // index into that rule's body
  bool operator==(const NegationCycle&) const = default;
};

// The strata of `rules`, or the first negated atom (in list and body order) on a cycle.
std::variant<Strata, NegationCycle> stratify(std::span<const DatalogRule> rules);

}  // namespace korvel::policy::datalog
