// The policy loader: one YAML text in, the rules of its single document out, or the error.
//
// The text is the host's and may be hostile, so reading it is bounded: nesting depth, alias
// expansion and the work per byte are all capped (the reader's constants, policy/yaml_reader.h);
// no input can overflow the stack, take unbounded memory or time. Pure: no state survives a call.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "policy/types.h"
#include "policy/yaml_reader.h"

namespace korvel::policy {

using ParseResult = std::variant<std::vector<PolicyRule>, LoadError>;

// The `policies` list of the one document in `bytes`, in document order; on any problem the
// first one found, and no rule at all. Never throws.
ParseResult parse_policies(std::string_view bytes);

// ---- Where a document wrote what it holds, for the policy checker (policy/lint.h) ----------

// A key that the schema does not know at its level, skipped by the loader with its value.
struct UnknownKey {
  std::string path;                         // of the mapping that holds it, e.g. "policies[0].when"
  std::string key;                          // as written; empty when the key is not a scalar
  bool scalar = true;
  yaml::Mark mark;                          // of the key
  std::span<const std::string_view> known;  // the keys known at that level
};

struct WindowMarks {
  yaml::Mark count;  // of the values
  yaml::Mark window_minutes;
};

// Positions within one rule: of the value for `name` and `risk` and the list items, of the key
// for `when`, `requires` and `agent_failures_in_window` (whose values may be written as nothing).
struct RuleMarks {
  yaml::Mark rule;  // the rule's mapping
  yaml::Mark name;
  yaml::Mark when;
  yaml::Mark risk;
  std::vector<yaml::Mark> risk_items;  // for a risk list
  yaml::Mark requires_;
  std::vector<yaml::Mark> trust_items;  // session_has_input_from
  WindowMarks calls_in_window;
  yaml::Mark agent_failures;
};

struct SourceMap {
  std::vector<RuleMarks> rules;  // one per parsed rule, in document order
  std::vector<UnknownKey> unknown_keys;
};

// As above, also filling `marks` as far as the document was read.
ParseResult parse_policies(std::string_view bytes, SourceMap& marks);

// `Parse(Error("<path>: <message>", line: L, column: C))`, the position part only when known.
std::string load_error_text(const LoadError& error);

}  // namespace korvel::policy
