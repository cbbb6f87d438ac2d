// Reading the lines of an export (audit/export.h) back into the values they carry.
//
// A line is read only in the one form the export writes it: compact JSON, its members in the
// fixed order, numbers as plain decimals without sign, leading zeros or exponent, digests as 64
// lower-case hex digits, strings in valid UTF-8 with exactly the export's escapes (\" \\ \b \t
// \n \f \r, \u00xx for the other control characters, nothing else). Any other byte is an error
// that says where and what was expected, so two different texts never read as the same values.
// Labels are checked but not kept: they are not sealed. The grammar is at most three levels
// deep and read without recursion; input of any shape fails at its first unexpected byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "graph/event.h"
#include "policy/types.h"

namespace korvel::audit {

using graph::Digest;
using graph::EventId;

// Bounds on what one event line may name, far above what the engine records (a proposal names
// at most 1,024 input sources, and its parameter text of at most 1 MiB has fewer keys than
// this), so that a line cannot make the verifier hold many times its own size.
inline constexpr std::uint64_t kMaxExplicitParents = 1 << 20;
inline constexpr std::uint64_t kMaxParamKeys = 1 << 20;

struct DecisionLine {
  policy::Outcome outcome = policy::Outcome::Allow;
  std::string reason;
  std::optional<std::string> rule_id;
  Digest seal{};
};

struct EventLine {
  EventId id = 0;
  std::uint32_t schema_version = 0;
  std::uint64_t timestamp_ms = 0;
  graph::ParentList parents;
  graph::EventPayload payload;
  Digest integrity{};
  std::optional<DecisionLine> decision;  // always present on a proposal, never elsewhere
};

struct AnchorLine {
  EventId first_id = 0;
  std::vector<Digest> all_before;                   // the digests of ids 0, 1, ...
  std::vector<std::pair<EventId, Digest>> named;    // other ids below first_id, ascending
  Digest previous_seal{};
};

// Why a line could not be read: where, and, when the line got that far, its event id.
struct LineError {
  std::string detail;
  std::optional<EventId> id;
  bool limit = false;  // a bound above was reached, rather than the text being malformed
};

// One line, without its line feed. Throws LineError; std::bad_alloc only if memory runs out.
std::variant<EventLine, AnchorLine> read_line(std::string_view line);

}  // namespace korvel::audit
