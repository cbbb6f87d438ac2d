// The policy loader: one YAML text in, the rules of its single document out, or the error.
//
// The text is the host's and may be hostile, so reading it is bounded: nesting depth, alias
// expansion and the work per byte are all capped (the reader's constants, policy/yaml_reader.h);
// no input can overflow the stack, take unbounded memory or time. Pure: no state survives a call.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "policy/types.h"

namespace korvel::policy {

using ParseResult = std::variant<std::vector<PolicyRule>, LoadError>;

// The `policies` list of the one document in `bytes`, in document order; on any problem the
// first one found, and no rule at all. Never throws.
ParseResult parse_policies(std::string_view bytes);

// `Parse(Error("<path>: <message>", line: L, column: C))`, the position part only when known.
std::string load_error_text(const LoadError& error);

}  // namespace korvel::policy
