#include "results.h"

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
  w.begin_object().key("allowed").boolean(false);
  if (decision.outcome == Outcome::Escalate) w.key("outcome").string("escalate");
  w.key("reason").string(decision.reason);
  w.key("rule_id");
  if (decision.rule_id) w.string(*decision.rule_id);
  else w.null();
  w.end_object();
  return w.take();
}

std::string explain_object(const Explain& explanation) {
  json::Writer w;
  w.begin_object().key("text").string(explanation.summary);
  w.key("trace_chain").begin_array();
  for (EventId id : explanation.chain) w.number(id);
  w.end_array();
  if (explanation.viewer_url) w.key("viewer_url").string(*explanation.viewer_url);
  w.end_object();
  return w.take();
}

}  // namespace korvel::ffi
