/*
 * Turns a YAML policy text into a vector of PolicyRule. yaml::EventReader yields node events one
 * at a time, and a Mapper maps them onto the schema through recursive methods shaped like it:
 * document, rule list, rule, when, requires, window. Each failure goes through fail(), which adds
 * the dotted Path of the node being read, and parse then takes its result from the reader's
 * finish(). Given a SourceMap, the Mapper also records the marks of rules, conditions and unknown
 * keys for the policy checker. The current rule's marks are always the last entry, so that entry
 * is added before the rule's fields are read. load_error_text renders any LoadError as one
 * comparable string.
 */
#include "policy/loader.h"

#include <array>
#include <limits>
#include <new>
#include <optional>
#include <utility>

#include "policy/yaml_reader.h"

namespace korvel::policy {
namespace {

using yaml::EventReader;
using yaml::IntValue;
using yaml::Mark;
using yaml::Node;
using yaml::NodeKind;
using yaml::ScalarType;

// ---------------------------------------------------------------------------------------------
// Messages and expectation texts. Schema messages follow one fixed wording; the placeholders are
// filled where the problem is found.

constexpr std::string_view kRiskMismatch =
    "data did not match any variant of untagged enum RiskCondition";
// Ends the message for an unknown action, after "unknown variant `x`, expected ".
constexpr std::string_view kActionVariants = "one of `deny`, `escalate`, `halt`";

// Texts that follow "expected" in invalid-type messages: a scalar where a rule belongs gives
// `invalid type: string "x", expected struct PolicyRule`.
constexpr std::string_view kExpectDoc = "struct PolicyDoc";
constexpr std::string_view kExpectRule = "struct PolicyRule";
constexpr std::string_view kExpectWhen = "struct WhenConditions";
constexpr std::string_view kExpectRequires = "struct RequiresConditions";
constexpr std::string_view kExpectWindow = "struct WindowCount";
constexpr std::string_view kExpectSequence = "a sequence";
constexpr std::string_view kExpectString = "a string";
constexpr std::string_view kExpectU32 = "u32";
constexpr std::string_view kExpectAction = "enum PolicyAction";

// Joins three pieces, for messages that wrap a name in backticks.
std::string quoted_name(std::string_view open, std::string_view name, std::string_view close) {
  std::string text(open);
  text += name;
  text += close;
  return text;
}

// The message as a double-quoted literal: quotes, backslashes and control characters escaped.
void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += "\\u{";
          if (byte >= 0x10) out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
          out += '}';
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

// What was found, for "invalid type" messages.
std::string describe(const Node& node) {
  // Collections are named by their kind; scalars by the type the reader gives them.
  if (node.kind == NodeKind::MappingStart) return "map";
  if (node.kind == NodeKind::SequenceStart) return "sequence";
  switch (node.type()) {
    case ScalarType::Null:
      return "unit value";
    case ScalarType::Bool:
      return yaml::is_true_text(node.text) ? "boolean `true`" : "boolean `false`";
    case ScalarType::Int:
      // Dereferences parse_int's result, so an Int-typed scalar must be one that parse_int reads;
      // int_text is given both the number and the text as written.
      return "integer `" + yaml::int_text(*yaml::parse_int(node.text), node.text) + "`";
    case ScalarType::Float:
      return quoted_name("floating point `", node.text, "`");
    case ScalarType::Str:
      break;
  }
  // Any other scalar is quoted and escaped, for example string "hihg".
  std::string text = "string ";
  append_quoted(text, node.text);
  return text;
}

// ---------------------------------------------------------------------------------------------
// The schema layer: node events onto the policy types. Its recursion follows the schema, whose
// depth is fixed, except in `any_value`, which the reader's depth bound limits.

class Path {
 public:
  // Field names pushed here are the schema's constant names, never empty, so an empty field can
  // only mean a sequence index.
  void push(std::string_view field) { segments_.push_back(Segment{field, 0}); }
  void push(std::size_t index) { segments_.push_back(Segment{{}, index}); }
  void pop() { segments_.pop_back(); }

  // "policies[0].when", or nothing at the root.
  std::string text() const {
    std::string text;
    for (const Segment& segment : segments_) {
      if (segment.field.empty()) {
        text += '[' + std::to_string(segment.index) + ']';
      } else {
        if (!text.empty()) text += '.';
        text += segment.field;
      }
    }
    return text;
  }

  // "policies[0].when: ", or nothing at the root.
  std::string prefix() const {
    // Adds a separator after a non-empty path, so messages at the root carry no prefix.
    std::string path = text();
    if (!path.empty()) path += ": ";
    return path;
  }

 private:
  // One step down the tree, either a field name or a list index.
  struct Segment {
    std::string_view field;  // empty for a sequence index
    std::size_t index;
  };
  std::vector<Segment> segments_;
};

// Pops on every way out of the scope, early failure returns included. fail() is called inside the
// scope, so the error's path still holds the failing step.
template <typename Step>
class PathScope {
 public:
  PathScope(Path& path, Step step) : path_(path) { path_.push(step); }
  PathScope(const PathScope&) = delete;
  PathScope& operator=(const PathScope&) = delete;
  ~PathScope() { path_.pop(); }

 private:
  Path& path_;
};

// The known keys of one record, in the order of their enum below.
template <std::size_t N>
using Fields = std::array<std::string_view, N>;

constexpr Fields<1> kDocFields = {"policies"};
// Each enumerator is both an index into kRuleFields and a bit in the `seen` and `required` masks,
// so the enum and the array must keep the same order.
enum RuleField : std::size_t {
  kName,
  kDescription,
  kWhen,
  kAction,
  kSeverity,
  kMessage,
  kRequires,
  kParams
};
constexpr Fields<8> kRuleFields = {"name",     "description", "when",     "action",
                                   "severity", "message",     "requires", "params"};
enum WhenField : std::size_t {
  kTool,
  kCategory,
  kTracedTo,
  kRisk,
  kAgentId,
  kCallsInWindow,
  kAgentFailures
};
constexpr Fields<7> kWhenFields = {"tool",
                                   "category",
                                   "traced_to",
                                   "risk",
                                   "agent_id",
                                   "calls_in_window",
                                   "agent_failures_in_window"};
enum RequiresField : std::size_t { kSessionHasInputFrom, kApprovalFrom };
constexpr Fields<2> kRequiresFields = {"session_has_input_from", "approval_from"};
enum WindowField : std::size_t { kCount, kWindowMinutes };
constexpr Fields<2> kWindowFields = {"count", "window_minutes"};

// Every record has at most 8 fields, so each field's bit fits in 32 bits.
constexpr std::uint32_t bit(std::size_t field) { return 1u << field; }

template <std::size_t N>
std::size_t field_index(const Fields<N>& fields, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i] == key) return i;
  }
  return N;
}

class Mapper {
 public:
  Mapper(EventReader& reader, SourceMap* marks) : reader_(reader), marks_(marks) {}

  // The root is a record whose only field is `policies`, and that field is required.
  bool document(std::vector<PolicyRule>& rules) {
    Node root;
    return next(root) &&
           record(root, kExpectDoc, kDocFields, bit(0),
                  [&](std::size_t, const Node& value) { return rule_list(value, rules); });
  }

 private:
  bool next(Node& node) { return reader_.next(node); }

  // The message gets the path as a prefix, and the path is also passed alone; callers return the
  // value fail() gives back.
  bool fail(Mark mark, std::string_view message) {
    return reader_.fail(mark, path_.prefix() + std::string(message), path_.text());
  }

  // The marks of the rule being read; only called when marks are kept.
  RuleMarks& current_rule() { return marks_->rules.back(); }

  template <std::size_t N>
  void note_unknown_key(const Node& key, const Fields<N>& fields) {
    // Records the path of the enclosing record. A non-scalar key is kept with empty text and
    // `scalar` false, along with the known fields, for suggestions.
    if (marks_ == nullptr) return;
    const bool scalar = key.kind == NodeKind::Scalar;
    marks_->unknown_keys.push_back(UnknownKey{path_.text(), scalar ? std::string(key.text) : std::string(),
                                              scalar, key.mark, fields});
  }

  // For example: invalid type: integer `2`, expected a string.
  bool invalid_type(const Node& found, std::string_view expected) {
    return fail(found.mark,
                "invalid type: " + describe(found) + ", expected " + std::string(expected));
  }

  // A record: its known keys go to `on_field(index, value)`, unknown keys are skipped with their
  // values, a repeated known key is an error, and so is a missing required one. Written with no
  // value at all, a record is an empty mapping.
  template <std::size_t N, typename OnField>
  bool record(const Node& first, std::string_view expected, const Fields<N>& fields,
              std::uint32_t required, OnField&& on_field) {
    // One bit per known field read so far, used to find duplicate and missing fields.
    std::uint32_t seen = 0;
    if (first.kind == NodeKind::MappingStart) {
      if (!entries(fields, seen, on_field)) return false;
    } else if (!first.is_empty()) {
      return invalid_type(first, expected);
    }
    // The first missing required field, in field order, is reported at the start of the record:
    // `{calls_in_window: {count: 1}}` fails at the inner `{` for `window_minutes`.
    for (std::size_t i = 0; i < N; ++i) {
      if ((required & bit(i)) != 0 && (seen & bit(i)) == 0) {
        return fail(first.mark, quoted_name("missing field `", fields[i], "`"));
      }
    }
    return true;
  }

  template <std::size_t N, typename OnField>
  bool entries(const Fields<N>& fields, std::uint32_t& seen, OnField& on_field) {
    for (;;) {
      Node key;
      if (!next(key)) return false;
      if (key.kind == NodeKind::MappingEnd) return true;
      // Only a scalar key can name a field; a mapping or sequence used as a key is treated as
      // unknown.
      const std::size_t field = key.kind == NodeKind::Scalar ? field_index(fields, key.text) : N;
      Node value;
      if (field == N) {
        note_unknown_key(key, fields);
        // The key and then its value are read to their ends, since either may be a collection.
        if (!skip(key) || !next(value) || !skip(value)) return false;
        continue;
      }
      // Only known keys are checked for repeats; a repeated unknown key is skipped again.
      if ((seen & bit(field)) != 0)
        return fail(key.mark, quoted_name("duplicate field `", fields[field], "`"));
      seen |= bit(field);
      // Saved before the value is read, because nested records overwrite it. Handlers that need a
      // field's key mark copy it before reading the nested record, as the `when` and `requires`
      // cases do.
      key_mark_ = key.mark;
      if (!next(value)) return false;
      // The field's name joins the path only while its value is being mapped.
      const PathScope scope(path_, fields[field]);
      if (!on_field(field, value)) return false;
    }
  }

  // An optional field: a plain null is the same as no key.
  template <typename T>
  bool optional(const Node& value, std::optional<T>& out, bool (Mapper::*read)(const Node&, T&)) {
    // An explicit null leaves the field unset, the same as leaving out the key.
    if (value.is_null()) return true;
    T parsed{};
    if (!(this->*read)(value, parsed)) return false;
    out = std::move(parsed);
    return true;
  }

  bool rule_list(const Node& first, std::vector<PolicyRule>& rules) {
    // `policies:` with no value holds no rules.
    if (first.is_empty()) return true;
    if (first.kind != NodeKind::SequenceStart) return invalid_type(first, kExpectSequence);
    for (std::size_t i = 0;; ++i) {
      Node item;
      if (!next(item)) return false;
      if (item.kind == NodeKind::SequenceEnd) return true;
      const PathScope scope(path_, i);
      // The marks entry is added before the rule is read, so current_rule() refers to this rule.
      if (marks_ != nullptr) marks_->rules.emplace_back().rule = item.mark;
      PolicyRule parsed;
      if (!rule(item, parsed)) return false;
      // A rule is added only once it has been read in full; any failure returns before this point.
      rules.push_back(std::move(parsed));
    }
  }

  bool rule(const Node& first, PolicyRule& out) {
    constexpr std::uint32_t kRequired = bit(kName) | bit(kWhen) | bit(kAction);
    return record(first, kExpectRule, kRuleFields, kRequired,
                  [&](std::size_t field, const Node& value) {
                    switch (field) {
                      case kName:
                        // A name is marked at its value; `when` and `requires` are marked at their
                        // keys.
                        if (marks_ != nullptr) current_rule().name = value.mark;
                        return text(value, out.name);
                      case kDescription:
                        return optional(value, out.description, &Mapper::text);
                      case kWhen:
                        if (marks_ != nullptr) current_rule().when = key_mark_;
                        return when(value, out.when);
                      case kAction:
                        return action(value, out.action);
                      case kSeverity:
                        return optional(value, out.severity, &Mapper::text);
                      case kMessage:
                        return optional(value, out.message, &Mapper::text);
                      case kRequires:
                        if (marks_ != nullptr) current_rule().requires_ = key_mark_;
                        return optional(value, out.requires_, &Mapper::requires_conditions);
                      default:
                        // The only remaining field is kParams, kept as a raw tree.
                        return optional(value, out.params, &Mapper::any_value);
                    }
                  });
  }

  bool when(const Node& first, WhenConditions& out) {
    return record(first, kExpectWhen, kWhenFields, 0, [&](std::size_t field, const Node& value) {
      switch (field) {
        case kTool:
          return optional(value, out.tool, &Mapper::text);
        case kCategory:
          return optional(value, out.category, &Mapper::text);
        case kTracedTo:
          return optional(value, out.traced_to, &Mapper::text);
        case kRisk:
          // A risk is marked at its value; for a list, each item is marked too, in risk().
          if (marks_ != nullptr) current_rule().risk = value.mark;
          return optional(value, out.risk, &Mapper::risk);
        case kAgentId:
          return optional(value, out.agent_id, &Mapper::text);
        case kCallsInWindow:
          // Only calls_in_window keeps marks for count and window_minutes. The pointer is reset
          // for each window so one window's marks never go into another's.
          window_marks_ = marks_ != nullptr ? &current_rule().calls_in_window : nullptr;
          return optional(value, out.calls_in_window, &Mapper::window);
        default:
          window_marks_ = nullptr;
          // Agent failures keep only the mark of their key.
          if (marks_ != nullptr) current_rule().agent_failures = key_mark_;
          return optional(value, out.agent_failures_in_window, &Mapper::window);
      }
    });
  }

  bool requires_conditions(const Node& first, RequiresConditions& out) {
    return record(first, kExpectRequires, kRequiresFields, 0,
                  [&](std::size_t field, const Node& value) {
                    // With only two fields, anything other than session_has_input_from is
                    // approval_from.
                    return field == kSessionHasInputFrom
                               ? optional(value, out.session_has_input_from, &Mapper::text_list)
                               : optional(value, out.approval_from, &Mapper::text);
                  });
  }

  bool window(const Node& first, WindowCount& out) {
    constexpr std::uint32_t kRequired = bit(kCount) | bit(kWindowMinutes);
    return record(first, kExpectWindow, kWindowFields, kRequired,
                  [&](std::size_t field, const Node& value) {
                    if (window_marks_ != nullptr)
                      (field == kCount ? window_marks_->count : window_marks_->window_minutes) = value.mark;
                    // Both fields are read as unsigned 32-bit integers.
                    return u32(value, field == kCount ? out.count : out.window_minutes);
                  });
  }

  // Any scalar, as written.
  bool text(const Node& value, std::string& out) {
    // Numbers and booleans are accepted too, kept as written: "tool: 5" gives the text "5".
    if (value.kind != NodeKind::Scalar) return invalid_type(value, kExpectString);
    out.assign(value.text);
    return true;
  }

  bool text_list(const Node& first, std::vector<std::string>& out) {
    if (first.kind != NodeKind::SequenceStart) return invalid_type(first, kExpectSequence);
    for (std::size_t i = 0;; ++i) {
      Node item;
      if (!next(item)) return false;
      if (item.kind == NodeKind::SequenceEnd) return true;
      const PathScope scope(path_, i);
      // Only session_has_input_from uses text_list, so every item marked here is a trust level.
      if (marks_ != nullptr) current_rule().trust_items.push_back(item.mark);
      if (!text(item, out.emplace_back())) return false;
    }
  }

  bool action(const Node& value, PolicyAction& out) {
    if (value.kind != NodeKind::Scalar) return invalid_type(value, kExpectAction);
    // Matching is exact and case-sensitive, so "Deny" is an unknown variant.
    if (value.text == "deny")
      out = PolicyAction::Deny;
    else if (value.text == "escalate")
      out = PolicyAction::Escalate;
    else if (value.text == "halt")
      out = PolicyAction::Halt;
    else
      return fail(value.mark, quoted_name("unknown variant `", value.text, "`, expected ") +
                                  std::string(kActionVariants));
    return true;
  }

  // One text scalar, or a sequence of text scalars; numbers and booleans are not text.
  bool risk(const Node& first, RiskCondition& out) {
    // A number or boolean is not text, so "risk: 2" fails with kRiskMismatch.
    if (first.is_text()) {
      out = std::string(first.text);
      return true;
    }
    if (first.kind != NodeKind::SequenceStart) return fail(first.mark, kRiskMismatch);
    std::vector<std::string> names;
    for (;;) {
      Node item;
      if (!next(item)) return false;
      if (item.kind == NodeKind::SequenceEnd) break;
      // A bad item is reported at the sequence's start, not at the item itself.
      if (!item.is_text()) return fail(first.mark, kRiskMismatch);
      if (marks_ != nullptr) current_rule().risk_items.push_back(item.mark);
      names.emplace_back(item.text);
    }
    out = std::move(names);
    return true;
  }

  bool u32(const Node& value, std::uint32_t& out) {
    // Only plain scalars are read as numbers; a quoted "5" is an invalid type.
    const std::optional<IntValue> number =
        value.kind == NodeKind::Scalar && value.plain ? yaml::parse_int(value.text) : std::nullopt;
    if (!number) return invalid_type(value, kExpectU32);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    // "-0" is accepted as 0. "-1", any value above 4294967295, and a number too large for
    // parse_int are rejected as invalid values.
    if (!number->fits || (number->negative && number->magnitude != 0) || number->magnitude > kMax) {
      return fail(value.mark,
                  "invalid value: integer `" + yaml::int_text(*number, value.text) + "`, expected u32");
    }
    out = static_cast<std::uint32_t>(number->magnitude);
    return true;
  }

  // Any value, kept as a tree. Recursion depth is bounded by yaml::kMaxNestingDepth.
  bool any_value(const Node& first, YamlValue& out) {
    switch (first.kind) {
      case NodeKind::Scalar:
        // A null scalar is kept as Null, not as its text.
        if (first.is_null()) {
          out.kind = YamlValue::Kind::Null;
        } else {
          out.kind = YamlValue::Kind::Scalar;
          out.scalar.assign(first.text);
        }
        return true;
      case NodeKind::SequenceStart:
        out.kind = YamlValue::Kind::Sequence;
        for (;;) {
          Node item;
          if (!next(item)) return false;
          if (item.kind == NodeKind::SequenceEnd) return true;
          if (!any_value(item, out.items.emplace_back())) return false;
        }
      case NodeKind::MappingStart:
        out.kind = YamlValue::Kind::Mapping;
        for (;;) {
          Node key;
          if (!next(key)) return false;
          if (key.kind == NodeKind::MappingEnd) return true;
          // Both halves spelled out: clang 14 cannot default-construct the recursive pair in place.
          auto& entry = out.entries.emplace_back(YamlValue{}, YamlValue{});
          Node item;
          if (!any_value(key, entry.first) || !next(item) || !any_value(item, entry.second))
            return false;
        }
      default:
        // Any other event, such as a closing one, is an error.
        return fail(first.mark, yaml::kUnexpectedEvent);
    }
  }

  bool skip(const Node& first) {
    // A scalar needs nothing more. A collection is read until the close that brings the depth back
    // to zero, through any nested collections.
    std::size_t depth = first.opens() ? 1 : 0;
    while (depth > 0) {
      Node node;
      if (!next(node)) return false;
      if (node.opens())
        ++depth;
      else if (node.closes())
        --depth;
    }
    return true;
  }

  EventReader& reader_;
  Path path_;
  // The current rule's marks are always its last entry.
  SourceMap* marks_;                      // null when no marks are kept
  Mark key_mark_;                         // the key of the field being read
  // Set by when() before each window is read, and null when the window's marks are not kept.
  WindowMarks* window_marks_ = nullptr;  // where the window being read goes
};

}  // namespace

namespace {

ParseResult parse(std::string_view bytes, SourceMap* marks) {
  // All work is inside the try, so running out of memory anywhere while parsing becomes a load
  // error.
  try {
    EventReader reader(bytes);
    Mapper mapper(reader, marks);
    std::vector<PolicyRule> rules;
    // Each step's failure stops the chain, and finish() then supplies the result of the failed
    // read.
    if (reader.open_document() && mapper.document(rules) && reader.close_document()) return rules;
    return reader.finish();
  } catch (const std::bad_alloc&) {
    // An out-of-memory error has no position.
    return yaml::parse_error(std::string(yaml::kOutOfMemory), std::nullopt);
  }
}

}  // namespace

// Parses without keeping marks.
ParseResult parse_policies(std::string_view bytes) { return parse(bytes, nullptr); }

// Parses and also fills `marks` for the policy checker.
ParseResult parse_policies(std::string_view bytes, SourceMap& marks) { return parse(bytes, &marks); }

std::string load_error_text(const LoadError& error) {
  // Renders Io("msg"), or Parse(Error("msg", line: 3, column: 29)). The line and column are
  // included only when both are present.
  std::string text = error.kind == LoadError::Kind::Io ? "Io(" : "Parse(Error(";
  append_quoted(text, error.message);
  if (error.kind == LoadError::Kind::Parse) {
    if (error.line && error.column) {
      text +=
          ", line: " + std::to_string(*error.line) + ", column: " + std::to_string(*error.column);
    }
    text += ')';
  }
  text += ')';
  return text;
}

}  // namespace korvel::policy
