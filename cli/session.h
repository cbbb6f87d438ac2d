// Plays a session script against a fresh engine through the C interface, as a host would, and
// tells an observer what happened: each decision, each explanation, each expectation met or
// missed. A problem that stops the script (an unknown name, a call the library rejects, a
// policy that does not load unexpectedly) is a ScriptError at the operation's line.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "api.h"
#include "script.h"

namespace korvel::cli {

struct Decision {
  std::uint64_t event = 0;
  std::string outcome;  // "allow", "deny" or "escalate"
  std::string reason;   // empty for an allow
  std::optional<std::string> rule_id;
};

struct Observer {
  std::function<void(const Op&, const Decision&)> decided = [](const Op&, const Decision&) {};
  std::function<void(const Op&, std::uint64_t event, const std::string& explanation)> explained =
      [](const Op&, std::uint64_t, const std::string&) {};
  // One call per expectation: `failure` is empty when it was met, else says what happened.
  std::function<void(const Op&, const std::string& failure)> expectation = [](const Op&, const std::string&) {};
};

class Session {
 public:
  // Plays every operation of the script in order.
  void play(const Script& script, const Observer& observer);

  // The engine the script left, for its export; null before any operation ran.
  KorvelEngine* engine() const { return engine_.get(); }

 private:
  void step(const Script& script, const Op& op, const Observer& observer);
  KorvelEngine* current();
  std::uint64_t resolve(const Op& op, const EventRef& ref) const;
  void give_name(const Op& op, const std::optional<std::string>& name, std::uint64_t event);

  void engine_op(const Op& op, const EngineOp& body);
  void policy_op(const Script& script, const Op& op, const PolicyOp& body, const Observer& observer);
  void tool_op(const ToolOp& body);
  void ingest_op(const Op& op, const IngestOp& body);
  void label_op(const Op& op, const LabelOp& body);
  void propose_op(const Op& op, const ProposeOp& body, const Observer& observer);
  void result_op(const Op& op, const ResultOp& body);
  void explain_op(const Op& op, const ExplainOp& body, const Observer& observer);

  EngineHandle engine_;
  std::map<std::string, std::uint64_t, std::less<>> names_;
};

}  // namespace korvel::cli
