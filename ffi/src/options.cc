/*
 * Turns the host's options text into HostOptions: json::object_members splits it into members,
 * reader_of finds each name in the kMembers table, and that row's reader checks the value's kind
 * and writes it into the one HostOptions being built. Members are handled in document order, and
 * the first fault ends the read. When that happens only the message is returned, and the partly
 * filled options are dropped. The seen set rejects a name's second appearance even when both
 * values are valid.
 */
#include "options.h"

#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "policy/datalog_parser.h"
#include "sanitizer/detectors.h"
#include "util/json.h"

namespace korvel::ffi {
namespace {

namespace json = util::json;
using Kind = json::Element::Kind;
using Fault = std::optional<std::string>;  // a message, or nothing when the member is sound

// "<member>: <problem>"
std::string member_fault(std::string_view member, std::string_view problem) {
  // For example, member "edge_mode" with problem "expected a string" gives "edge_mode: expected a
  // string".
  std::string message(member);
  message.append(": ").append(problem);
  return message;
}

// `"name"`, for messages that quote a member name or a value.
std::string quoted(std::string_view text) {
  // The text goes between the quotes byte for byte, with no escaping.
  std::string out("\"");
  out.append(text).append("\"");
  return out;
}

constexpr std::string_view kExpectedString = "expected a string";

Fault read_edge_mode(const json::Member& member, HostOptions& options) {
  // Names compare exactly, so "Session" or " session" is an unknown mode.
  static constexpr std::pair<std::string_view, EdgeMode> kModes[] = {
      {"session", EdgeMode::Session},
      {"session_and_inputs", EdgeMode::SessionAndInputs},
      {"inputs_only", EdgeMode::InputsOnly},
  };
  // The kind is checked first, so a number gives "expected a string" rather than an unknown-mode
  // message.
  if (member.value.kind != Kind::String) return member_fault(member.name, kExpectedString);
  for (const auto& [name, mode] : kModes) {
    if (member.value.text != name) continue;
    // Only a match writes; on any fault edge_mode keeps the value it had.
    options.engine.edge_mode = mode;
    return std::nullopt;
  }
  return member_fault(member.name, "unknown mode " + quoted(member.value.text) +
                                       " (expected \"session\", \"session_and_inputs\" or \"inputs_only\")");
}

Fault read_viewer_base_url(const json::Member& member, HostOptions& options) {
  if (member.value.kind != Kind::String) return member_fault(member.name, kExpectedString);
  // Any string is stored, the empty one included; nothing here checks its form.
  options.engine.viewer_base_url = member.value.text;
  return std::nullopt;
}

// The parser's own messages begin "datalog: line L, column C:", which names the member.
Fault read_datalog(const json::Member& member, HostOptions& options) {
  if (member.value.kind != Kind::String) return member_fault(member.name, kExpectedString);
  auto parsed = policy::datalog::parse_rules(member.value.text);
  // On a parse error the error's own text is returned as it is, and datalog_rules is left
  // unchanged.
  if (const auto* error = std::get_if<policy::datalog::ParseError>(&parsed))
    return policy::datalog::parse_error_text(*error);
  options.engine.datalog_rules = std::move(std::get<std::vector<policy::datalog::DatalogRule>>(parsed));
  return std::nullopt;
}

// Detector families for the output scan (docs/detectors.md); a name given twice is harmless.
Fault read_detectors(const json::Member& member, HostOptions& options) {
  constexpr std::string_view kExpectedNames = "expected an array of family names";
  if (member.value.kind != Kind::Array) return member_fault(member.name, kExpectedNames);
  // Built apart and stored only after every item passes, so one bad name leaves
  // options.engine.detectors unchanged; an empty array stores a default-constructed Detectors.
  sanitizer::Detectors detectors;
  for (const json::Element& item : member.items) {
    // A non-string item gets the same message as a value that is not an array.
    if (item.kind != Kind::String) return member_fault(member.name, kExpectedNames);
    const std::optional<sanitizer::Family> family = sanitizer::family_named(item.text);
    if (!family) {
      return member_fault(member.name, "unknown family " + quoted(item.text) +
                                           " (expected \"credentials\", \"payment_cards\", \"iban\" or "
                                           "\"no_long_hex\")");
    }
    // with gives back a new value, which replaces the local one.
    detectors = detectors.with(*family);
  }
  options.engine.detectors = detectors;
  return std::nullopt;
}

Fault read_builtin_rules(const json::Member& member, HostOptions& options) {
  // Only a JSON boolean counts: 0, 1 or "false" are refused.
  if (member.value.kind != Kind::Boolean) return member_fault(member.name, "expected true or false");
  options.builtin_rules = member.value.boolean;
  return std::nullopt;
}

struct MemberReader {
  std::string_view name;
  Fault (*read)(const json::Member& member, HostOptions& options);
};

// The name views here point at string literals, so they stay valid as keys of the seen set in
// read_options.
constexpr MemberReader kMembers[] = {
    {"builtin_rules", read_builtin_rules},
    {"datalog", read_datalog},
    {"detectors", read_detectors},
    {"edge_mode", read_edge_mode},
    {"viewer_base_url", read_viewer_base_url},
};

// Linear search; nullptr when no row has that name.
const MemberReader* reader_of(std::string_view name) {
  for (const MemberReader& reader : kMembers)
    if (reader.name == name) return &reader;
  return nullptr;
}

}  // namespace

std::variant<HostOptions, std::string> read_options(std::string_view text) {
  HostOptions options;
  // Empty text skips parsing and gives the defaults; "{}" reaches the same result through the
  // loop.
  if (text.empty()) return options;
  const std::optional<std::vector<json::Member>> members = json::object_members(text);
  // object_members gives nothing for text that is not one JSON object, such as "[]" or "x".
  if (!members) return std::string("options: expected a JSON object");
  std::set<std::string_view> seen;
  for (const json::Member& member : *members) {
    const MemberReader* reader = reader_of(member.name);
    // An unknown name is reported before the duplicate check, so a repeated unknown name reads as
    // unknown.
    if (reader == nullptr) return "options: unknown member " + quoted(member.name);
    // For {"edge_mode":"session","edge_mode":"inputs_only"} the second member gives: options:
    // member "edge_mode" appears twice.
    if (!seen.insert(reader->name).second) return "options: member " + quoted(member.name) + " appears twice";
    // A reader's fault ends the loop; members after it are never checked.
    if (Fault fault = reader->read(member, options)) return std::move(*fault);
  }
  return options;
}

}  // namespace korvel::ffi
