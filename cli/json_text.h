// JSON for the korvel command: string literals for what it writes, and the few members it
// reads back from the library's JSON results (simdjson).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvel::cli {

// The text as a JSON string literal, quotes included.
std::string quote(std::string_view text);

// The named member of a JSON object when it is a string; nothing otherwise.
std::optional<std::string> string_member(std::string_view json, std::string_view name);

}  // namespace korvel::cli
