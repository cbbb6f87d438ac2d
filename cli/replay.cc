/*
 * Implements the replay subcommand. It reads one script, plays it in a fresh Session and prints
 * each decision and explanation as the Observer callbacks fire, either as text or as JSON Lines.
 * Only the decided and explained hooks are set. The expectation hook keeps its default, so any
 * "expect" in the script is ignored here. A script error goes to stderr after stdout is flushed,
 * so the output of the operations that ran comes before it.
 */
#include "replay.h"

#include <iostream>

#include "json_text.h"
#include "session.h"

namespace korvel::cli {

const char* const kReplayHelp =
    "usage: korvel replay [--format text|json] SCRIPT\n"
    "\n"
    "Plays a session script (JSON Lines, docs/policies.md) against a fresh engine and prints,\n"
    "one line each, every decision and explanation:\n"
    "  EVENT allow\n"
    "  EVENT deny|escalate RULE REASON\n"
    "  EVENT explain EXPLANATION\n"
    "Expectations in the script are not checked here (korvel test checks them).\n"
    "\n"
    "  --format json   JSON Lines: {\"event\":N,\"outcome\":...,\"reason\":...,\"rule_id\":...}\n"
    "                  and {\"event\":N,\"explanation\":{...}}\n"
    "\n"
    "Exit status: 0 the script played to its end; 1 a script error (printed with its file and\n"
    "line); 2 a usage error.\n";

namespace {

void print_text(const Decision& decision) {
  std::cout << decision.event << " " << decision.outcome;
  // Every non-allow line has four fields. A missing rule id prints as "-" so the columns stay
  // fixed.
  if (decision.outcome != "allow") std::cout << " " << decision.rule_id.value_or("-") << " " << decision.reason;
  std::cout << "\n";
}

// An absent rule id becomes a JSON null rather than a quoted string.
void print_json(const Decision& decision) {
  std::cout << "{\"event\":" << decision.event << ",\"outcome\":" << quote(decision.outcome)
            << ",\"reason\":" << quote(decision.reason)
            << ",\"rule_id\":" << (decision.rule_id ? quote(*decision.rule_id) : "null") << "}\n";
}

}  // namespace

int run_replay(const Args& args) {
  if (args.operands.size() != 1) throw UsageError("replay takes one SCRIPT");
  const std::string& path = args.operands.front();
  const bool json = args.format == Format::Json;
  Observer observer;
  observer.decided = [&](const Op&, const Decision& decision) { json ? print_json(decision) : print_text(decision); };
  // The explanation is already JSON text from the library. In JSON mode it is embedded unquoted as
  // a nested value, and in text mode it is printed raw.
  observer.explained = [&](const Op&, std::uint64_t event, const std::string& explanation) {
    if (json)
      std::cout << "{\"event\":" << event << ",\"explanation\":" << explanation << "}\n";
    else
      std::cout << event << " explain " << explanation << "\n";
  };
  try {
    Session session;
    // read_script checks every line before play starts. Only ScriptError is caught here, and any
    // other exception reaches main.
    session.play(read_script(path), observer);
  } catch (const ScriptError& error) {
    // Flushing first keeps the decisions already printed ahead of the error message when both
    // streams go to the same terminal or file.
    std::cout.flush();
    std::cerr << error_line(path, error) << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

}  // namespace korvel::cli
