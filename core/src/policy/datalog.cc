/*
 * Supplies the small helpers declared with the Datalog types and the evaluation entry points. A
 * Program compiles its rules once and owns a plan cache that first_verdict reuses across
 * evaluations. evaluate_datalog answers from the compiled result first: an unstratified rule set
 * gives its stored deny, no verdict rules gives nothing. Only then does it build graph facts and
 * solve; a solve stopped by a bound on work becomes a deny under kBudgetRule whose message names
 * that bound.
 */
#include "policy/datalog.h"

#include "policy/datalog_program.h"
#include "policy/datalog_solver.h"
#include "util/seeded_hash.h"

namespace korvel::policy::datalog {
namespace {

constexpr std::string_view kDenyPredicate = "deny";
constexpr std::string_view kEscalatePredicate = "escalate";

}  // namespace

std::string to_text(const Value& value) {
  if (value.kind == Value::Kind::Str) return value.str;
  return std::to_string(value.id);
}

std::size_t ValueHash::operator()(const Value& value) const {
  // Keyed with the process seed, so that fact sets cannot be flooded with colliding values. The
  // kind is mixed into the key: a Str and an Id with the same spelling hash independently.
  util::HashSeed seed = util::process_seed();
  // Str xors 1 into k1 and Id xors 2, so neither kind hashes with the unchanged process key.
  seed.k1 ^= static_cast<std::uint64_t>(value.kind) + 1;
  const std::uint64_t hash = value.kind == Value::Kind::Str
                                 ? util::siphash13(seed, value.str.data(), value.str.size())
                                 : util::siphash13(seed, &value.id, sizeof value.id);
  return static_cast<std::size_t>(hash);
}

bool is_verdict_rule(const DatalogRule& rule) {
  return rule.head.predicate == kDenyPredicate || rule.head.predicate == kEscalatePredicate;
}

const BuiltinPredicate* builtin_predicate(std::string_view name) {
  // A linear scan of the six built-in predicates; names compare exactly.
  for (const BuiltinPredicate& builtin : kBuiltinPredicates)
    if (builtin.name == name) return &builtin;
  return nullptr;
}

}  // namespace korvel::policy::datalog

// ---- Evaluation ----

namespace korvel::policy::datalog {
namespace {

std::string budget_message(Stop stop) {
  std::string message("Datalog rules could not be evaluated");
  switch (stop) {
    case Stop::JoinSteps:
      return message.append(" within the bound of ").append(std::to_string(kMaxJoinSteps)).append(" join steps");
    case Stop::DerivedFacts:
      return message.append(" within the bound of ").append(std::to_string(kMaxDerivedFacts)).append(" derived facts");
    // Unordered leaves the switch and takes the negation message below.
    case Stop::Unordered:
      break;
  }
  return message.append(": a negated predicate could not be completed first");
}

}  // namespace

Program::Program() : Program(std::span<const DatalogRule>{}) {}
Program::Program(std::span<const DatalogRule> rules)
    : compiled_(std::make_unique<const CompiledProgram>(compile_program(rules))), plans_(std::make_unique<PlanCache>()) {}
Program::~Program() = default;
Program::Program(Program&&) noexcept = default;
Program& Program::operator=(Program&&) noexcept = default;

// An unstratified rule set counts as deciding even without verdict rules, because evaluation
// returns its deny.
bool Program::decides_nothing() const { return !compiled_->unstratified && compiled_->verdict_rules.empty(); }

std::optional<DatalogVerdict> evaluate_datalog(const Program& program, const DatalogBuiltins& builtins) {
  const CompiledProgram& compiled = program.compiled();
  // Checked before the verdict rules, so a set with no verdict rule still yields the unstratified
  // deny.
  if (compiled.unstratified) return compiled.unstratified;
  if (compiled.verdict_rules.empty()) return std::nullopt;
  GraphFacts graph(compiled, builtins);
  const SolveResult result = first_verdict(compiled, graph, program.plans());
  // Checked before fired, so a stop always gives the budget deny.
  if (result.stopped)
    return DatalogVerdict{std::string(kBudgetRule), budget_message(*result.stopped), Outcome::Deny};
  if (result.fired) return compiled.verdict_rules[*result.fired].verdict;
  return std::nullopt;
}

std::optional<DatalogVerdict> evaluate_datalog(std::span<const DatalogRule> rules, const DatalogBuiltins& builtins) {
  // The Program is temporary, so its compiled rules and plans are dropped after this one
  // evaluation.
  return evaluate_datalog(Program(rules), builtins);
}

}  // namespace korvel::policy::datalog
