// The Datalog evaluation written the plain way, kept as the reference the real evaluation is
// compared with: every built-in fact built whole, every derived fact computed stratum by
// stratum until none is new, then each verdict rule's body searched depth first. Its cost
// grows with the number of edges; tests only.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "policy/datalog.h"

namespace korvel::policy::datalog::literal {

using Tuple = std::vector<Value>;

struct TupleHash {
  std::size_t operator()(const Tuple& tuple) const;
};

using TupleSet = std::unordered_set<Tuple, TupleHash>;
// Predicate -> its facts. Tuples of different lengths may share a predicate; an atom only
// matches tuples of its own arity.
using FactSet = std::unordered_map<std::string, TupleSet>;
using Bindings = std::map<std::string, Value, std::less<>>;

// The verdict of the plain procedure, with no bound on its work.
std::optional<DatalogVerdict> evaluate(std::span<const DatalogRule> rules, const DatalogBuiltins& builtins);

// The six built-in predicates, each present even when it has no facts: event(E),
// dataflow(From, To), traced(E, Label), tool_call(Call), tool_id(Call, Tool),
// param(Call, Key, Value).
FactSet builtin_facts(const DatalogBuiltins& builtins);

// Runs the derivation rules (all but "deny" and "escalate") stratum by stratum, each in passes
// until a pass adds no fact; without `not` that is one stratum of all of them, in list order.
// A head variable that the body leaves unbound derives nothing. Returns false, deriving
// nothing, when a predicate depends on its own negation.
bool derive_facts(std::span<const DatalogRule> rules, FactSet& facts, graph::EventId call_id);

// Matches one atom against one fact, extending `bindings`. The atom's `negated` flag plays no
// part here. "A" stands for Id(call_id) and matches any value at its position. On false
// `bindings` may hold partial additions, so pass a copy.
bool unify_atom(std::span<const Term> terms, const Tuple& tuple, Bindings& bindings, graph::EventId call_id);

// Depth-first search, atoms left to right, for the first solution of `body`; a negated atom
// holds when no fact unifies with the bindings made to its left, and binds nothing. On true
// `bindings` is replaced by that solution; on false it is unchanged.
bool body_matches(std::span<const Atom> body, const FactSet& facts, Bindings& bindings, graph::EventId call_id);

}  // namespace korvel::policy::datalog::literal
