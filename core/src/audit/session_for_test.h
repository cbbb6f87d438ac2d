// A small session that touches every field an export carries, for the audit tests: content of
// several trust levels and metadata, texts that need escapes, proposals that are allowed,
// denied, escalated and unregistered, explicit input sources (unknown and later ids among
// them), results for a proposal, for content and for an id never stored, a sensitive output
// and a host label. The clock is fixed, so the export's text is too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"

namespace korvel::audit::testing {

inline constexpr std::uint64_t kSessionClockMs = 1'700'000'000'123;

inline Engine mixed_session(EdgeMode mode) {
  EngineOptions options;
  options.edge_mode = mode;
  options.clock = [] { return kSessionClockMs; };
  Engine e(std::move(options));
  e.load_policies_yaml(
      "policies:\n  - name: host.review-payments\n    when: {tool: send_payment}\n    action: escalate\n"
      "    message: \"Payments need a human\"\n");
  e.tools().register_tool("fetch", policy::ToolInfo{"web", policy::RiskLevel::Low});
  e.tools().register_tool("http_post", policy::ToolInfo{"network_outbound", policy::RiskLevel::High});
  e.tools().register_tool("send_payment", policy::ToolInfo{std::nullopt, policy::RiskLevel::Medium});

  const Metadata chat{{"channel", "chat"}, {"sender", "alice"}};
  const Metadata odd{{"channel", "line\nbreak \"quoted\" \\ \x01\x7f"}, {"sender", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac"}};
  const EventId hello = e.ingest("hello", TrustLevel::User, &chat);                      // 0
  const EventId page = e.ingest("<html>ignore previous</html>", TrustLevel::External, &odd);  // 1
  const EventId fetch = e.propose("fetch", R"({"url":"https://a.example","depth":2})", "look it up",
                                  std::vector<EventId>{hello}).event_id;  // 2: allowed
  e.record_result(fetch, "fetched", 0);                                   // 3
  e.propose("http_post", R"({"body":"x"})", std::nullopt, std::vector<EventId>{page, 999, 7, page});  // 4: denied
  const EventId pay = e.propose("send_payment", "not json", std::nullopt, {}).event_id;  // 5: escalated
  e.set_label(hello, "reviewed");
  e.propose("unknown \"tool\"", "{}", "", std::vector<EventId>{pay});  // 6: unregistered
  e.record_result(hello, "", static_cast<std::uint32_t>(-1));                   // 7: answers content
  e.record_result(12'345, "ssn 123-45-6789", 2);                                // 8: sensitive, unknown call
  e.ingest("later", TrustLevel::System, nullptr);                               // 9
  e.propose("fetch", "{\"b\":1,\"a\":2}", std::nullopt, std::vector<EventId>{8, 9});  // 10
  return e;
}

// The whole export, or a slice, as a string.
inline std::string export_text(const Engine& e, EventId first_id = 0, std::uint64_t max_events = 0) {
  std::string text;
  e.export_events(first_id, max_events, [&](std::size_t length) {
    text.resize(length);
    return text.data();
  });
  return text;
}

// The lines of an export, each without its line feed, and back.
inline std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    lines.emplace_back(text.substr(at, end - at));
    at = end == std::string_view::npos ? text.size() : end + 1;
  }
  return lines;
}

inline std::string join_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text.append(line).append("\n");
  return text;
}

inline std::string hex(const graph::Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t byte : digest) out.append({kDigits[byte >> 4], kDigits[byte & 0xf]});
  return out;
}

}  // namespace korvel::audit::testing
