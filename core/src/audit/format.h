// The names that an export's lines use for their kinds and for decision outcomes, shared by the
// writer (audit/export.h) and the verifier (audit/verify.h). docs/audit.md describes the lines.
#pragma once

#include <optional>
#include <string_view>

#include "policy/types.h"

namespace korvel::audit::format {

inline constexpr std::string_view kAnchor = "anchor";
inline constexpr std::string_view kContentIngested = "content_ingested";
inline constexpr std::string_view kToolCallProposed = "tool_call_proposed";
inline constexpr std::string_view kToolResultRecorded = "tool_result_recorded";

inline constexpr std::string_view kOutcomeNames[] = {"allow", "deny", "escalate"};

inline std::string_view outcome_name(policy::Outcome outcome) {
  return kOutcomeNames[static_cast<std::size_t>(outcome)];
}

inline std::optional<policy::Outcome> outcome_named(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kOutcomeNames); ++i)
    if (kOutcomeNames[i] == name) return static_cast<policy::Outcome>(i);
  return std::nullopt;
}

// Whether a byte of a text is written as an escape sequence: the quotation mark, the reverse
// solidus and the control characters below 0x20. Every other byte is written as it is.
inline bool escaped(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\'; }

// The short escape of a control character, or 0 when it is written as \u00xx.
inline char short_escape(unsigned char byte) {
  switch (byte) {
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\f': return 'f';
    case '\r': return 'r';
    default: return 0;
  }
}

}  // namespace korvel::audit::format
