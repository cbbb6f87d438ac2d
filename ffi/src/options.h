// The options of korvel_engine_new_with_options: one JSON object, read strictly.
//
// Unlike the lenient arguments of the other calls, an option that is unknown, mistyped or
// repeated is an error: ignoring it would silently weaken a security setting. Each message
// names what is at fault, as "<member>: <problem>" or "options: <problem>" for the object as a
// whole. Adding a member means adding one reader and one row to the table in options.cc.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "engine.h"

namespace korvel::ffi {

struct HostOptions {
  EngineOptions engine;
  bool builtin_rules = true;  // false: the engine starts with no YAML rules at all
};

// The options in `text`, or the message of the first fault found in document order. The empty
// text gives the defaults, which are those of korvel_engine_new.
std::variant<HostOptions, std::string> read_options(std::string_view text);

}  // namespace korvel::ffi
