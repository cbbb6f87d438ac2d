#include "script.h"

#include <simdjson.h>

#include <array>
#include <limits>
#include <string_view>
#include <utility>

#include "files.h"
#include "json_text.h"

namespace korvel::cli {
namespace {

using simdjson::dom::element;
using simdjson::dom::element_type;

// The index in this array is the trust level passed to the library. For example, "external" is 3.
constexpr std::array<std::string_view, 5> kTrustNames = {"system", "operator", "user", "external", "unknown"};
constexpr std::array<std::string_view, 3> kOutcomes = {"allow", "deny", "escalate"};

// The members of one operation: each may be read once; what is left unread is unknown.
class Members {
 public:
  // Rejects a duplicate key by comparing it with every earlier key. The stored keys and elements
  // point into the parser's current document, so they stay valid only until the parser parses
  // again.
  Members(simdjson::dom::object object, std::size_t line) : line_(line) {
    for (const auto field : object) {
      for (const auto& [name, value] : members_)
        if (name == field.key) fail("member " + quote(field.key) + " appears twice");
      members_.push_back({field.key, field.value});
    }
  }

  [[noreturn]] void fail(const std::string& message) const { throw ScriptError(line_, message); }

  // Returns the first unread member with this name and marks it read. Asking again for the same
  // name yields nullopt, because duplicates were refused at construction.
  std::optional<element> take(std::string_view name) {
    for (auto& [key, value] : members_) {
      if (key == name && !taken(key)) {
        taken_.push_back(key);
        return value;
      }
    }
    return std::nullopt;
  }

  element required(std::string_view name) {
    std::optional<element> value = take(name);
    if (!value) fail("missing member " + quote(name));
    return *value;
  }

  std::string text(std::string_view name) { return as_text(name, required(name)); }

  std::optional<std::string> optional_text(std::string_view name) {
    std::optional<element> value = take(name);
    if (!value) return std::nullopt;
    return as_text(name, *value);
  }

  std::string as_text(std::string_view name, element value) const {
    std::string_view text;
    if (value.get_string().get(text) != simdjson::SUCCESS) fail(quote(name) + " must be a string");
    return std::string(text);
  }

  std::optional<std::string> optional_object(std::string_view name) {
    std::optional<element> value = take(name);
    if (!value) return std::nullopt;
    if (value->type() != element_type::OBJECT) fail(quote(name) + " must be an object");
    // minify re-serializes the object compactly and keeps the member order, so {"b":"2","a":"1"}
    // stays in that order.
    return simdjson::minify(*value);
  }

  EventRef event(std::string_view name) { return event_ref(name, required(name)); }

  // Any number that fits an unsigned 64-bit value is an event id, and any string is a name.
  // Anything else fails, for example -1.
  EventRef event_ref(std::string_view name, element value) const {
    std::uint64_t id = 0;
    if (value.get_uint64().get(id) == simdjson::SUCCESS) return id;
    std::string_view text;
    if (value.get_string().get(text) == simdjson::SUCCESS) return std::string(text);
    fail(quote(name) + " must name an event (a name given by \"as\", or an event id)");
  }

  // An empty name is refused here. Uniqueness is checked only when the session plays the
  // operation.
  std::optional<std::string> name_to_give() {
    std::optional<std::string> as = optional_text("as");
    if (as && as->empty()) fail("\"as\" must not be empty");
    return as;
  }

  // Every member must have been read.
  void finish(std::string_view op) const {
    // Runs after the builder has taken everything it knows, so a misspelt member such as "nmae" is
    // reported by name.
    for (const auto& [key, value] : members_)
      if (!taken(key)) fail("unknown member " + quote(key) + " for op " + quote(op));
  }

 private:
  bool taken(std::string_view key) const {
    for (const std::string_view t : taken_)
      if (t == key) return true;
    return false;
  }

  std::size_t line_;
  std::vector<std::pair<std::string_view, element>> members_;
  std::vector<std::string_view> taken_;
};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& words) {
  for (const std::string_view w : words)
    if (w == word) return true;
  return false;
}

EngineOp engine_op(Members& m) {
  std::optional<std::string> options = m.optional_object("options");
  // Without options the engine is created from "{}".
  return EngineOp{options ? *options : "{}"};
}

PolicyOp policy_op(Members& m) {
  PolicyOp op;
  op.file = m.optional_text("file");
  op.text = m.optional_text("text");
  op.expect_error = m.optional_text("expect_error");
  // Fails when both members are present or both are missing, so exactly one must be given.
  if (op.file.has_value() == op.text.has_value()) m.fail("a policy needs one of \"file\" and \"text\"");
  return op;
}

ToolOp tool_op(Members& m) {
  ToolOp op;
  op.name = m.text("name");
  op.risk = m.optional_text("risk");
  op.category = m.optional_text("category");
  return op;
}

// Accepts either a number from 0 to 4 or an exact lowercase name. "User" fails because the
// comparison is case-sensitive, and 5 fails the range check.
std::uint32_t trust_level(Members& m) {
  const element value = m.required("trust");
  std::uint64_t level = 0;
  if (value.get_uint64().get(level) == simdjson::SUCCESS) {
    if (level < kTrustNames.size()) return static_cast<std::uint32_t>(level);
    // fail never returns, so an out-of-range number does not fall through to the name check.
    m.fail("\"trust\" must be 0 to 4 or one of system, operator, user, external, unknown");
  }
  std::string_view name;
  if (value.get_string().get(name) == simdjson::SUCCESS) {
    for (std::size_t i = 0; i < kTrustNames.size(); ++i)
      if (kTrustNames[i] == name) return static_cast<std::uint32_t>(i);
  }
  m.fail("\"trust\" must be 0 to 4 or one of system, operator, user, external, unknown");
}

IngestOp ingest_op(Members& m) {
  IngestOp op;
  op.content = m.text("content");
  op.trust = trust_level(m);
  op.metadata = m.optional_object("metadata");
  op.as = m.name_to_give();
  return op;
}

LabelOp label_op(Members& m) {
  LabelOp op{m.event("event"), m.text("label")};
  return op;
}

// Parameters as the host would pass them: a string as its contents, any other value as JSON.
std::optional<std::string> params_of(Members& m) {
  // A string is passed as its contents without quotes, so "raw text" stays raw text. An object or
  // number becomes its minified JSON.
  const std::optional<element> value = m.take("params");
  if (!value) return std::nullopt;
  std::string_view text;
  if (value->get_string().get(text) == simdjson::SUCCESS) return std::string(text);
  return simdjson::minify(*value);
}

ProposeOp propose_op(Members& m) {
  ProposeOp op;
  op.tool = m.text("tool");
  op.params = params_of(m);
  op.note = m.optional_text("note");
  if (const std::optional<element> sources = m.take("sources")) {
    simdjson::dom::array items;
    if (sources->get_array().get(items) != simdjson::SUCCESS) m.fail("\"sources\" must be an array");
    // Each item must be a valid event reference. The error names "sources" rather than the item's
    // position.
    for (const element item : items) op.sources.push_back(m.event_ref("sources", item));
  }
  op.as = m.name_to_give();
  op.expect = m.optional_text("expect");
  if (op.expect && !one_of(*op.expect, kOutcomes)) m.fail("\"expect\" must be allow, deny or escalate");
  op.rule = m.optional_text("rule");
  // "rule" is only checked together with an outcome, so it is refused on its own.
  if (op.rule && !op.expect) m.fail("\"rule\" needs \"expect\"");
  return op;
}

ResultOp result_op(Members& m) {
  ResultOp op{m.event("call"), m.text("output"), 0, std::nullopt};
  if (const std::optional<element> code = m.take("code")) {
    std::int64_t value = 0;
    // get_int64 rejects non-integers and values beyond 64 bits, and the range test narrows to 32
    // bits. For example, 4294967296 is refused. Without "code", the result code stays 0.
    if (code->get_int64().get(value) != simdjson::SUCCESS || value < std::numeric_limits<std::int32_t>::min() ||
        value > std::numeric_limits<std::int32_t>::max())
      m.fail("\"code\" must be a 32-bit integer");
    op.code = static_cast<std::int32_t>(value);
  }
  op.as = m.name_to_give();
  return op;
}

// Each builder takes only its own members. "explain" takes just "event", and anything else it
// carries is caught by finish.
OpBody op_body(std::string_view op, Members& m) {
  if (op == "engine") return engine_op(m);
  if (op == "policy") return policy_op(m);
  if (op == "tool") return tool_op(m);
  if (op == "ingest") return ingest_op(m);
  if (op == "label") return label_op(m);
  if (op == "propose") return propose_op(m);
  if (op == "result") return result_op(m);
  if (op == "explain") return ExplainOp{m.event("event")};
  // fail never returns, so every path leaves through a return or a throw.
  m.fail("unknown op " + quote(op) + " (engine, policy, tool, ingest, label, propose, result, explain)");
}

bool skipped(std::string_view line) {
  // A line of only spaces, tabs or a carriage return counts as blank. A '#' after leading
  // whitespace marks a comment.
  const std::size_t start = line.find_first_not_of(" \t\r");
  return start == std::string_view::npos || line[start] == '#';
}

Op parse_line(simdjson::dom::parser& parser, std::string_view line, std::size_t number) {
  element document;
  if (const auto error = parser.parse(line.data(), line.size()).get(document); error != simdjson::SUCCESS)
    throw ScriptError(number, std::string("not valid JSON: ") + simdjson::error_message(error));
  simdjson::dom::object object;
  if (document.get_object().get(object) != simdjson::SUCCESS) throw ScriptError(number, "not a JSON object");
  Members members(object, number);
  // Reading "op" through Members marks it taken, so finish does not flag it. A line without "op"
  // fails as a missing member.
  const std::string op = members.text("op");
  Op parsed{number, op_body(op, members)};
  // Runs after op_body, so an unknown op is reported before any unknown member.
  members.finish(op);
  return parsed;
}

}  // namespace

Script parse_script(const std::filesystem::path& path, std::string_view text) {
  Script script{path, {}};
  simdjson::dom::parser parser;
  std::size_t number = 0;
  while (!text.empty()) {
    // Splits at '\n' only, so a trailing '\r' stays in the line as JSON whitespace. Skipped lines
    // still advance the count, so numbers match the file. A last line without a newline is still
    // read, and a final newline does not add an empty line.
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (!skipped(line)) script.ops.push_back(parse_line(parser, line, number));
  }
  return script;
}

std::string error_line(const std::filesystem::path& path, const ScriptError& error) {
  std::string line = path.string();
  if (error.line != 0) line.append(":").append(std::to_string(error.line));
  return line.append(": error: ").append(error.what());
}

Script read_script(const std::filesystem::path& path) {
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::runtime_error& error) {
    throw ScriptError(0, error.what());
  }
  return parse_script(path, text);
}

}  // namespace korvel::cli
