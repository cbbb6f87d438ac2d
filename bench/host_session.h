// The host session that the proposal benchmarks end: the built-in rules, twenty rules of the
// host's own, one registered tool, a user message, then filler ingests up to the length asked.
// Uses only calls that every release has, so that builds of other revisions can run it too.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "korvel.h"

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

// An engine holding a session of `earlier_events` events (at least one), freed with the host.
struct Host {
  KorvelEngine* engine = korvel_engine_new();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  ~Host() { korvel_engine_free(engine); }

  explicit Host(std::int64_t earlier_events) {
    const std::string rules = twenty_host_rules();
    korvel_load_policies_yaml(engine, rules.data(), rules.size());
    const char tool_json[] = R"({"risk":"low","category":"web"})";
    korvel_register_tool(engine, "fetch", 5, tool_json, std::strlen(tool_json));
    std::uint64_t id;
    const char meta[] = R"({"channel":"chat","sender":"alice"})";
    korvel_ingest(engine, "hello", 5, KORVEL_TRUST_USER, meta, std::strlen(meta), &id);
    while (static_cast<std::int64_t>(id) + 1 < earlier_events) korvel_ingest(engine, "x", 1, 0, nullptr, 0, &id);
  }
};

}  // namespace korvel::bench
