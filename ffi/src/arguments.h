// How the C layer reads the host's arguments: the byte-length checks, the lenient texts, and the
// two JSON arguments it interprets itself (ingest metadata and the tool description).
//
// The readers copy what they accept, so the engine gets exactly the bytes that were tested even
// if the host touches its buffer meanwhile. None of them throws except on memory exhaustion.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine.h"
#include "korvel.h"
#include "policy/registry.h"

namespace korvel::ffi {

inline constexpr std::uint64_t kMaxBytes = KORVEL_MAX_BYTES;
inline constexpr std::uint64_t kMaxInputSources = KORVEL_MAX_INPUT_SOURCES;

// A strict byte argument: within the limit, and a null pointer only with length 0.
bool strict_ok(const char* bytes, std::uint64_t len);

// Only called once the length is known to be within the limit. A null pointer (length 0)
// becomes a view of a real empty string: the parsers behind the engine (libyaml among them)
// refuse a null data pointer even with length 0.
std::string_view view(const char* bytes, std::uint64_t len);

// A lenient text, or nothing when the pointer is null, the length over the limit or the bytes
// not UTF-8.
std::optional<std::string> text_or_absent(const char* bytes, std::uint64_t len);

// A lenient text; the empty text wherever `text_or_absent` gives nothing.
std::string lenient_text(const char* bytes, std::uint64_t len);

// Ingest metadata: a JSON object of string values, or nothing at all; a fault anywhere drops
// it whole. Only the keys ingest reads are kept.
std::optional<Metadata> read_metadata(const char* bytes, std::uint64_t len);

// A tool description: "risk" (ASCII case ignored) and "category" when they are strings, the later
// of repeated members counting; anything unusable keeps the defaults (risk medium, no category).
policy::ToolInfo read_tool_description(const char* bytes, std::uint64_t len);

}  // namespace korvel::ffi
