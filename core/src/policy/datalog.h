// Datalog values, terms, atoms and rules, and their evaluation over facts drawn from the
// event graph for one proposed call.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "graph/store.h"
#include "policy/types.h"
#include "trace/index.h"

namespace korvel::policy::datalog {

// A `Str` (owned text) or an `Id` (unsigned 64-bit, an event id in every built-in fact).
struct Value {
  enum class Kind : std::uint8_t { Str, Id };
  Kind kind = Kind::Str;
  std::string str;
  std::uint64_t id = 0;

  static Value Str(std::string text) { return Value{Kind::Str, std::move(text), 0}; }
  static Value Id(std::uint64_t id) { return Value{Kind::Id, {}, id}; }

  bool operator==(const Value& other) const {
    return kind == other.kind && (kind == Kind::Str ? str == other.str : id == other.id);
  }
};

// The text itself for `Str`, plain decimal for `Id`.
std::string to_text(const Value& value);

struct ValueHash {
  std::size_t operator()(const Value& value) const;
};

struct Term {
  enum class Kind : std::uint8_t { Var = 0, Const = 1 };
  Kind kind = Kind::Var;
  std::string var;  // Var: the variable's name
  Value value;      // Const

  static Term Var(std::string name) { return Term{Kind::Var, std::move(name), {}}; }
  static Term Const(Value v) { return Term{Kind::Const, {}, std::move(v)}; }
  bool operator==(const Term& other) const {
    return kind == other.kind && (kind == Kind::Var ? var == other.var : value == other.value);
  }
};

// In a rule body, a negated atom (`not p(...)`) holds when no fact of its predicate unifies
// with the bindings made so far; a head is never negated.
struct Atom {
  std::string predicate;
  std::vector<Term> terms;
  bool negated = false;
  bool operator==(const Atom&) const = default;
};

struct DatalogRule {
  Atom head;
  std::vector<Atom> body;
  bool operator==(const DatalogRule&) const = default;
};

// The call variable: always stands for the proposed call.
inline constexpr std::string_view kCallVariable = "A";

// "deny" or "escalate" exactly.
bool is_verdict_rule(const DatalogRule& rule);

// The facts every evaluation starts from, drawn from the graph and the proposal.
inline constexpr std::string_view kEventPredicate = "event";
inline constexpr std::string_view kDataflowPredicate = "dataflow";
inline constexpr std::string_view kTracedPredicate = "traced";
inline constexpr std::string_view kToolCallPredicate = "tool_call";
inline constexpr std::string_view kToolIdPredicate = "tool_id";
inline constexpr std::string_view kParamPredicate = "param";

struct BuiltinPredicate {
  std::string_view name;
  std::size_t arity;
};
inline constexpr BuiltinPredicate kBuiltinPredicates[] = {
    {kEventPredicate, 1},    {kDataflowPredicate, 2}, {kTracedPredicate, 2},
    {kToolCallPredicate, 1}, {kToolIdPredicate, 2},   {kParamPredicate, 3},
};
// The built-in predicate of that name, or null.
const BuiltinPredicate* builtin_predicate(std::string_view name);

// ---- Evaluation ----
//
// One evaluation judges one proposal: it derives facts from the rules over the store, the trace
// index and the proposal, then tries the verdict rules in list order; the first whose body holds
// decides. Its answers are exactly those of the plain procedure (build every built-in fact,
// derive every fact stratum by stratum until none is new, then search each verdict rule's body
// depth first), but built-in facts are read from the graph as they are needed and derived facts
// are computed only as far as a verdict rule asks for them. No fact is kept between evaluations,
// only the join orders (plans) made for the rules, which never change an answer or the work an
// evaluation counts; store and index are only read. See datalog_solver.h for the method and its
// bounds.

struct DatalogBuiltins {
  std::vector<std::pair<std::string, std::string>> params;  // the proposal's (key, value text)
  std::string_view tool_name;
  const graph::EventStore& store;
  const trace::TraceIndex& trace;
  graph::EventId call_id;
};

struct DatalogVerdict {
  std::string rule;
  std::string message;
  Outcome outcome = Outcome::Deny;  // Deny or Escalate, never Allow
  bool operator==(const DatalogVerdict&) const = default;
};

// The verdict of rules in which a predicate depends on its own negation (text parsed from the
// host never gets this far): deny, for such rules cannot be evaluated.
inline constexpr std::string_view kUnstratifiedRule = "korvel.builtin.datalog-unstratified";
// The verdict of an evaluation stopped by its bound on work: deny, for a policy that could not
// be evaluated must not allow.
inline constexpr std::string_view kBudgetRule = "korvel.builtin.datalog-budget";

struct CompiledProgram;
class PlanCache;

// Rules compiled once for many evaluations, with the plans made for them kept from one
// evaluation to the next. Movable. Evaluations of one program must not run concurrently (the
// engine's lock serialises them); the plans are the only state they share.
class Program {
 public:
  Program();  // no rules: evaluations decide nothing
  explicit Program(std::span<const DatalogRule> rules);
  ~Program();
  Program(Program&&) noexcept;
  Program& operator=(Program&&) noexcept;

  // True when no evaluation can return a verdict (there is no verdict rule).
  bool decides_nothing() const;
  const CompiledProgram& compiled() const { return *compiled_; }
  PlanCache& plans() const { return *plans_; }

 private:
  std::unique_ptr<const CompiledProgram> compiled_;
  std::unique_ptr<PlanCache> plans_;
};

// The verdict of the first verdict rule whose body holds after deriving all facts; nothing when
// no verdict rule fires. Never fails: rules that cannot be ordered for negation, and an
// evaluation that reaches its bound on work, give a deny.
std::optional<DatalogVerdict> evaluate_datalog(const Program& program, const DatalogBuiltins& builtins);
// The same for rules not compiled beforehand.
std::optional<DatalogVerdict> evaluate_datalog(std::span<const DatalogRule> rules, const DatalogBuiltins& builtins);

}  // namespace korvel::policy::datalog
