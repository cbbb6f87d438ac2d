/*
 * Renders engine results as compact JSON strings with json::Writer; each function builds one
 * object and takes the finished text. The writer emits members in the order key() is called, so
 * each function calls them in ascending key order itself. An optional member is written in its
 * sorted place.
 */
#include "results.h"

#include <optional>

#include "policy/loader.h"
#include "util/json.h"

namespace korvel::ffi {

namespace json = util::json;

std::string error_object(std::string_view message) {
  json::Writer w;
  w.begin_object().key("error").string(message).end_object();
  return w.take();
}

std::string decision_object(const Decision& decision) {
  json::Writer w;
  // allowed is written as false in every case, since this object is built only for a refused
  // proposal.
  w.begin_object().key("allowed").boolean(false);
  // Placed between allowed and reason to keep key order; absent for a plain denial.
  if (decision.outcome == Outcome::Escalate) w.key("outcome").string("escalate");
  w.key("reason").string(decision.reason);
  w.key("rule_id");
  // rule_id is always present, as null when the decision names no rule.
  if (decision.rule_id) w.string(*decision.rule_id);
  else w.null();
  w.end_object();
  return w.take();
}

std::string explain_object(const Explain& explanation) {
  json::Writer w;
  w.begin_object().key("text").string(explanation.summary);
  w.key("trace_chain").begin_array();
  // Ids go out as JSON integers; the C tests expect UINT64_MAX to appear in full.
  for (EventId id : explanation.chain) w.number(id);
  w.end_array();
  if (explanation.viewer_url) w.key("viewer_url").string(*explanation.viewer_url);
  w.end_object();
  return w.take();
}

namespace {

// Writes null for an unknown line or column.
void position(json::Writer& w, const std::optional<std::uint64_t>& value) {
  if (value) w.number(*value);
  else w.null();
}

// The load error with its path apart: the message without its path prefix, and the whole
// rendering that korvel_load_policies_yaml gives.
void load_error(json::Writer& w, const policy::LoadError& error) {
  std::string_view message = error.message;
  // The prefix is cut only when the message starts with the path followed by ": ". For path
  // "policies[1]" and message "policies[1]: missing field `action`" this leaves "missing field
  // `action`". An empty path keeps the whole message.
  if (!error.path.empty() && message.starts_with(error.path) && message.substr(error.path.size()).starts_with(": "))
    message.remove_prefix(error.path.size() + 2);
  w.begin_object().key("column");
  position(w, error.column);
  w.key("line");
  position(w, error.line);
  w.key("message").string(message);
  w.key("path").string(error.path);
  w.key("text").string(policy::load_error_text(error));
  w.end_object();
}

}  // namespace

std::string lint_report_object(const policy::LintReport& report) {
  json::Writer w;
  w.begin_object().key("error");
  // error is null when the document loaded.
  if (report.error) load_error(w, *report.error);
  else w.null();
  w.key("rules").number(report.rules);
  w.key("warnings").begin_array();
  for (const policy::LintWarning& warning : report.warnings) {
    w.begin_object().key("code").string(warning.code);
    w.key("column").number(warning.mark.column);
    w.key("line").number(warning.mark.line);
    w.key("message").string(warning.message);
    w.key("path").string(warning.path);
    w.end_object();
  }
  w.end_array().end_object();
  return w.take();
}

}  // namespace korvel::ffi
