// The host's own rules that the proposal benchmarks load beside the built-in ones.
#pragma once

#include <string>

namespace korvel::bench {

// Twenty rules for `fetch` in which every condition holds except the last (no call in the
// window), so each rule is tried to its end and none fires. The session has user input, so
// `requires` is met.
inline std::string twenty_host_rules() {
  std::string yaml = "policies:\n";
  for (int i = 0; i < 20; ++i)
    yaml += "  - name: host.rule-" + std::to_string(i) +
            "\n    when:\n      tool: fetch\n      category: web\n      risk: [low, medium]\n"
            "      calls_in_window: {count: 0, window_minutes: 60}\n"
            "    requires:\n      session_has_input_from: [user]\n    action: deny\n";
  return yaml;
}

}  // namespace korvel::bench
