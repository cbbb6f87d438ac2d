// The JSON texts the C layer hands to the host: the error object, the decision object of a
// refused proposal and the explanation. Compact, members in ascending key order.
#pragma once

#include <string>
#include <string_view>

#include "engine.h"
#include "policy/lint.h"

namespace korvel::ffi {

// {"error":"<message>"}, the message escaped as a JSON string.
std::string error_object(std::string_view message);

// Members: allowed, [outcome,] reason, rule_id; "outcome" only for an escalation.
std::string decision_object(const Decision& decision);

// Members: text, trace_chain, viewer_url (only when there is one).
std::string explain_object(const Explain& explanation);

// Members: error (null, or column, line, message, path, text), rules, warnings (each with code,
// column, line, message, path). An unknown position is null.
std::string lint_report_object(const policy::LintReport& report);

}  // namespace korvel::ffi
