// Plans: the order in which a rule body's atoms run, and what each term does with a fact.
//
// A plan is made for a rule and the set of its head positions bound on entry. Atoms run in the
// order written, except that:
// - a built-in test (all terms bound, or a `not` whose variables are bound) runs as soon as it can;
// - the built-in atom expected to match fewest facts runs first when that is at most one per
//   event of the session (or kSelectiveFanout) and fewer than the next written atom's;
// - a derived atom with a bound term runs before a larger built-in scan.
// A built-in "traced(X, v)" or "dataflow(X, v)" that binds X takes in the later tests of X of
// the same two kinds (positive or negated) whose other term is known before it, so that X is
// found by seeking through label runs and parent ranges instead of testing one id at a time.
// A plan also marks what may be skipped: a positive atom whose new variables nothing reads
// afterwards needs one match; a derived atom read only for existence asks a table that stops
// at its first answer; a "dataflow" atom whose bound end is not read again may skip prefix
// ranges already enumerated for the same values of the variables still read (see the solver).
//
// Expected sizes come from `PlanningStats`, sizes of the session rounded up to powers of two,
// so plans are a function of the rules and of the session's shape, and are kept from one
// evaluation to the next until that shape changes (O(log n) times over a session of n events).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <tuple>
#include <vector>

#include "policy/datalog_graph.h"
#include "policy/datalog_program.h"

namespace korvel::policy::datalog {

// A built-in atom expected to match at most this many facts (or one per event, if more) runs
// before the atoms written ahead of it.
inline constexpr std::uint64_t kSelectiveFanout = 8;
// Bodies longer than this run in the order written (planning costs the square of the length).
inline constexpr std::size_t kMaxPlannedBody = 64;

// What a body term does with a candidate fact's value at its position.
struct TermOp {
  enum class Kind : std::uint8_t {
    Const,  // must equal `value`
    Call,   // must equal the call's id
    Check,  // must equal the slot's value
    Bind,   // sets the slot
  };
  Kind kind = Kind::Const;
  std::uint32_t slot = 0;
  Cell value;
  bool in_key = false;  // known before the atom is opened, so usable to look facts up
};

// A test of the id that a step binds, folded into that step: "traced(X, v)" or "dataflow(X, v)",
// or its negation, with v a constant or a slot bound before the step.
struct IdFilter {
  Builtin builtin = Builtin::Traced;
  bool negated = false;
  TermOp value;  // Const or Check
};

struct Step {
  std::uint32_t relation = 0;
  bool negated = false;
  std::vector<TermOp> ops;  // one per term
  // Positive: every variable it binds is unused afterwards, so one match suffices.
  bool first_only = false;
  // A derived relation read only for whether an answer exists.
  bool exists_table = false;
  // "dataflow" whose bound end (position 0 or 1) is unused afterwards: prefix ranges already
  // enumerated for the same values of `memo_slots` are skipped.
  int dominated = -1;
  std::vector<std::uint32_t> memo_slots;
  // "traced(X, v)" or "dataflow(X, v)" binding X, with the later tests of X folded in: X is
  // enumerated by seeking through all of them at once (datalog_graph.h, open_seek).
  std::vector<IdFilter> filters;
};

struct Plan {
  std::vector<Step> steps;
  // Deriving rules: the head, and how a table's bound values enter the slots.
  const CompiledRule* rule = nullptr;
  std::vector<TermOp> entry;  // per head position; only bound positions are applied
  std::uint32_t var_count = 0;
  // The work of making the plan, charged each time it is used, so that the work an evaluation
  // counts does not depend on which plans an earlier one left behind.
  std::uint64_t cost = 0;
};

// The sizes planning reads, each rounded up to a power of two (0 stays 0).
struct PlanningStats {
  std::uint64_t events = 0;
  std::uint64_t edges = 0;
  std::uint64_t labels = 0;
  std::uint64_t params = 0;
  std::vector<std::uint64_t> holders;  // per entry of the program's label_constants
  bool operator==(const PlanningStats&) const = default;
};

PlanningStats planning_stats(const CompiledProgram& program, const GraphFacts& graph);

// Plans by rule and entry, kept while the stats they were made with hold. Not thread-safe:
// evaluations of one program run one at a time (under the engine's lock).
class PlanCache {
 public:
  // Drops every plan when `stats` differ from those the plans were made with.
  void prepare(const CompiledProgram& program, PlanningStats stats);
  // The plan of a deriving rule with the head positions in `bound` bound on entry; when
  // `exists`, only whether the rule derives anything is asked.
  const Plan& deriving(std::uint32_t rule, const std::vector<bool>& bound, bool exists);
  const Plan& verdict(std::size_t rule);

 private:
  const CompiledProgram* program_ = nullptr;
  PlanningStats stats_;
  std::map<std::tuple<std::uint32_t, bool, std::vector<bool>>, std::unique_ptr<Plan>> deriving_;
  std::map<std::size_t, std::unique_ptr<Plan>> verdicts_;
};

}  // namespace korvel::policy::datalog
