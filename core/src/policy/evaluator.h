// The policy evaluator: judges one proposed tool call.
//
// An unregistered tool is denied outright; otherwise the rules are tried in order and the first
// that fires decides; then the Datalog rules, if any; otherwise the call is allowed. Reads its
// inputs and the store's clock, changes nothing, never fails. The window and session-input tests
// read the session's `SessionIndex`, so each costs a binary search or a flag test instead of a
// pass over the whole session.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "graph/store.h"
#include "policy/datalog.h"
#include "policy/registry.h"
#include "policy/session_index.h"
#include "policy/types.h"
#include "trace/index.h"

namespace korvel::policy {

inline constexpr std::string_view kUnregisteredToolRule = "korvel.builtin.unregistered-tool";

struct Verdict {
  std::string reason;
  std::optional<std::string> rule_id;
  Outcome outcome = Outcome::Allow;
  bool operator==(const Verdict&) const = default;
};

struct EvaluationInput {
  std::span<const PolicyRule> rules;
  graph::EventId event_id = 0;
  std::string_view tool;
  const graph::EventStore& store;  // its clock gives the time of the evaluation
  const trace::TraceIndex& trace;
  const ToolRegistry& tools;
  const SessionIndex& session;
  const datalog::Program& datalog;  // deciding nothing: no Datalog stage
  std::optional<std::string_view> params;
};

Verdict evaluate(const EvaluationInput& input);

}  // namespace korvel::policy
