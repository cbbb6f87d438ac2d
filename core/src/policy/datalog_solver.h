// Demand-driven evaluation of compiled Datalog rules for one proposal.
//
// A verdict rule's body is searched depth first and the search stops at its first solution.
// Built-in atoms read the graph directly (datalog_graph.h). An atom over a derived predicate
// asks a *table*: the answers of that predicate for the values its bound positions hold at that
// moment (a subgoal), computed from the deriving rules with those values already bound, so
// only the part of a derived predicate that a verdict can reach is ever computed. When every
// free position of the atom is unused afterwards, the table only has to show that one answer
// exists and stops at the first. Recursive subgoals are completed together (the tables that
// read each other are re-run until a pass adds nothing); a negated atom reads a complete table,
// which stratification guarantees can be finished first. Tables live for one evaluation.
//
// Bodies run in the order their plan gives (datalog_plan.h). When a "dataflow" atom's bound
// end is not read again, parents or children already enumerated through a record's prefix for
// the same values of the variables still read are skipped. A transitive closure of "dataflow"
// asked with an end bound is answered by one walk over the graph instead of by its rules.
// A step that binds an id through "traced" or "dataflow", with the later tests of that id
// folded in, finds it by seeking through label runs and parent ranges (a seek is one step).
//
// The work is bounded: kMaxJoinSteps facts looked at and kMaxDerivedFacts answers and tables
// per evaluation. Everything runs on explicit stacks, so no rule or session deepens the call
// stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "policy/datalog_graph.h"
#include "policy/datalog_plan.h"
#include "policy/datalog_program.h"

namespace korvel::policy::datalog {

// Facts looked at (built-in facts, constant facts, table answers, plan building) in one
// evaluation.
inline constexpr std::uint64_t kMaxJoinSteps = 4'000'000;
// Table answers plus tables in one evaluation.
inline constexpr std::uint64_t kMaxDerivedFacts = 200'000;

enum class Stop : std::uint8_t {
  JoinSteps,     // kMaxJoinSteps reached
  DerivedFacts,  // kMaxDerivedFacts reached
  Unordered,     // a table needed complete could not be completed first (rules not stratified)
};

struct SolveResult {
  std::optional<std::size_t> fired;  // index into the program's verdict rules
  std::optional<Stop> stopped;       // set when the evaluation did not finish
  std::uint64_t steps = 0;           // the work done, as counted against the bounds
  std::uint64_t derived = 0;
};

// The first verdict rule, in list order, whose body holds. Plans are taken from, and kept in,
// `plans`.
SolveResult first_verdict(const CompiledProgram& program, GraphFacts& graph, PlanCache& plans);

}  // namespace korvel::policy::datalog
