// Session scripts: JSON Lines, one operation per line, each an object with an "op" member.
// Blank lines and lines whose first non-blank character is '#' are skipped. Reading a script
// checks every line (valid JSON, a known op, known members of the right types) before anything
// runs, so a script error never leaves a session half played.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace korvel::cli {

// An event named by an earlier "as", or given by its numeric id.
using EventRef = std::variant<std::uint64_t, std::string>;

struct EngineOp {
  std::string options;  // the options object as JSON text
};
struct PolicyOp {
  std::optional<std::string> file;  // relative to the script's directory
  std::optional<std::string> text;
  std::optional<std::string> expect_error;  // a part of the load error
};
struct ToolOp {
  std::string name;
  std::optional<std::string> risk;
  std::optional<std::string> category;
};
struct IngestOp {
  std::string content;
  std::uint32_t trust = 0;
  std::optional<std::string> metadata;  // JSON text
  std::optional<std::string> as;
};
struct LabelOp {
  EventRef event;
  std::string label;
};
struct ProposeOp {
  std::string tool;
  std::optional<std::string> params;  // JSON text, or the contents of a JSON string
  std::optional<std::string> note;
  std::vector<EventRef> sources;
  std::optional<std::string> as;
  std::optional<std::string> expect;  // "allow", "deny" or "escalate"
  std::optional<std::string> rule;
};
struct ResultOp {
  EventRef call;
  std::string output;
  std::int32_t code = 0;
  std::optional<std::string> as;
};
struct ExplainOp {
  EventRef event;
};

using OpBody = std::variant<EngineOp, PolicyOp, ToolOp, IngestOp, LabelOp, ProposeOp, ResultOp, ExplainOp>;

struct Op {
  std::size_t line = 0;  // 1-based, in the script
  OpBody body;
};

struct Script {
  std::filesystem::path path;
  std::vector<Op> ops;
};

// A problem with a script, at a line of it (0: the script as a whole).
class ScriptError : public std::runtime_error {
 public:
  ScriptError(std::size_t line, const std::string& message) : std::runtime_error(message), line(line) {}
  std::size_t line;
};

// "<path>:<line>: error: <message>", without the line for the script as a whole.
std::string error_line(const std::filesystem::path& path, const ScriptError& error);

// Reads and checks the script at `path`.
Script read_script(const std::filesystem::path& path);

// The script's operations from JSON Lines text; `path` is kept for resolving policy files.
Script parse_script(const std::filesystem::path& path, std::string_view text);

}  // namespace korvel::cli
