/*
 * Decides the verdict on one tool call. An unregistered tool is denied at once; otherwise each
 * policy rule is tried in list order, and the first whose conditions all hold decides. The Datalog
 * stage runs only when no rule fires, and a default Verdict results when that stage decides
 * nothing too. Risk and category are looked up once into ToolFacts, and the clock is read once so
 * every window check in one evaluation uses the same time.
 */
#include "policy/evaluator.h"

#include <algorithm>
#include <variant>

#include "util/json.h"

namespace korvel::policy {
namespace {

constexpr std::uint64_t kMinuteMs = 60'000;

Verdict unregistered(std::string_view tool) {
  // "Tool '{}' is not registered", built by appending (g++ 12 warns falsely on replace here).
  std::string reason("Tool '");
  reason.append(tool).append("' is not registered");
  return Verdict{std::move(reason), std::string(kUnregisteredToolRule), Outcome::Deny};
}

Verdict fired(const PolicyRule& rule) {
  Verdict verdict;
  // A rule without a message gets the text rule_triggered builds from its name; Escalate rules
  // escalate and any other action denies.
  verdict.reason = rule.message ? *rule.message : rule_triggered(rule.name);
  verdict.rule_id = rule.name;
  verdict.outcome = rule.action == PolicyAction::Escalate ? Outcome::Escalate : Outcome::Deny;
  return verdict;
}

bool risk_matches(const RiskCondition& condition, std::string_view risk) {
  if (const auto* one = std::get_if<std::string>(&condition)) return *one == risk;
  const auto& names = std::get<std::vector<std::string>>(condition);
  return std::find(names.begin(), names.end(), risk) != names.end();
}

bool calls_exceed(const WindowCount& window, const SessionIndex& session, std::uint64_t now) {
  if (session.events().empty()) return false;
  const std::uint64_t span = std::uint64_t{window.window_minutes} * kMinuteMs;  // no overflow in 64 bits
  // Clamped at zero so that a window reaching back past time zero cannot wrap; a 1-minute window
  // at now 100,000 gives cutoff 40,000.
  const std::uint64_t cutoff = span > now ? 0 : now - span;
  // Strictly greater: with count 30, 30 proposals since the cutoff do not fire and 31 do.
  return session.proposals_since(cutoff) > window.count;
}

// Whether the rule's `requires` leaves it free to fire.
bool requirement_missing(const std::optional<RequiresConditions>& requires_, const SessionIndex& session) {
  // A rule with no requires is never held back by it.
  if (!requires_) return true;
  if (!requires_->session_has_input_from) return false;  // counts as met
  const auto& names = *requires_->session_has_input_from;
  // An empty session or an empty list of sources counts as missing input, so the rule may fire.
  if (session.events().empty() || names.empty()) return true;
  return !session.has_input_from(names);
}

struct ToolFacts {
  std::string_view risk;
  // Refers to the registered ToolInfo's field, so a ToolFacts must not outlive the lookup in
  // evaluate.
  const std::optional<std::string>& category;
};

bool rule_fires(const PolicyRule& rule, const EvaluationInput& in, const ToolFacts& tool, std::uint64_t now) {
  const WhenConditions& when = rule.when;
  // Each condition that is present must hold and an absent one restricts nothing, so a rule with
  // no when conditions fires whenever requirement_missing allows.
  if (when.tool && *when.tool != in.tool) return false;
  // A category condition never matches a tool that has no category.
  if (when.category && (!tool.category || *tool.category != *when.category)) return false;
  if (when.traced_to && !in.trace.is_traced_to(in.event_id, *when.traced_to)) return false;
  if (when.risk && !risk_matches(*when.risk, tool.risk)) return false;
  if (when.calls_in_window && !calls_exceed(*when.calls_in_window, in.session, now)) return false;
  if (when.agent_failures_in_window) return false;  // no failure count is kept: never fires
  return requirement_missing(rule.requires_, in.session);
}

std::optional<Verdict> datalog_stage(const EvaluationInput& in) {
  if (in.datalog.decides_nothing()) return std::nullopt;
  // Only the scalar members of the params JSON reach the builtins; without params the list is
  // empty.
  datalog::DatalogBuiltins builtins{in.params ? util::json::scalar_members(*in.params)
                                              : std::vector<std::pair<std::string, std::string>>{},
                                    in.tool, in.store, in.trace, in.event_id};
  auto verdict = datalog::evaluate_datalog(in.datalog, builtins);
  if (!verdict) return std::nullopt;
  return Verdict{std::move(verdict->message), std::move(verdict->rule), verdict->outcome};
}

}  // namespace

Verdict evaluate(const EvaluationInput& in) {
  const ToolInfo* info = in.tools.find(in.tool);
  if (info == nullptr) return unregistered(in.tool);
  const ToolFacts tool{risk_name(info->risk), info->category};
  // The clock is in milliseconds, as calls_exceed's use of kMinuteMs shows.
  const std::uint64_t now = in.store.clock()();
  for (const PolicyRule& rule : in.rules)
    if (rule_fires(rule, in, tool, now)) return fired(rule);
  if (auto verdict = datalog_stage(in)) return *verdict;
  return Verdict{};
}

}  // namespace korvel::policy
