// The YAML reading layer under the policy loader: one document of the host's text as a stream
// of nodes (scalars, collection starts and ends), with aliases replaced by copies of their
// anchored nodes and plain scalars resolved as the YAML 1.2 core schema reads them.
//
// The text may be hostile, so reading is bounded: nesting depth and alias expansion are capped
// (constants below), events are consumed as libyaml produces them, and no input can overflow the
// stack or take unbounded memory or time. The first problem found, by the reader or by its
// caller, is kept and reported by `finish`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "policy/types.h"

namespace korvel::policy::yaml {

// Collections may nest this deep (the root collection is level 1); one level more is an error.
inline constexpr std::size_t kMaxNestingDepth = 128;
// Nodes and scalar bytes that aliases may add to the document, counted as if every alias were
// replaced by a copy of its anchored node.
inline constexpr std::uint64_t kMaxAliasNodes = 100'000;
inline constexpr std::uint64_t kMaxAliasBytes = 8u << 20;

// Messages the reader gives that the layer above it may give as well.
inline constexpr std::string_view kOutOfMemory = "out of memory";
inline constexpr std::string_view kUnexpectedEvent = "unexpected YAML event inside a node";

// ---- Plain scalars ----------------------------------------------------------------------------

enum class ScalarType : std::uint8_t { Null, Bool, Int, Float, Str };

bool is_null_text(std::string_view s);
bool is_true_text(std::string_view s);
ScalarType resolve_plain(std::string_view s);

struct IntValue {
  bool negative = false;
  bool fits = true;  // the magnitude fits in 64 bits
  std::uint64_t magnitude = 0;
};

// [-+]? followed by decimal digits, 0o and octal digits, or 0x and hex digits.
std::optional<IntValue> parse_int(std::string_view s);

// The number in plain decimal; beyond 64 bits, as written.
std::string int_text(const IntValue& value, std::string_view written);

// ---- Nodes ------------------------------------------------------------------------------------

struct Mark {
  std::uint64_t line = 1;  // 1-based
  std::uint64_t column = 1;
};

enum class NodeKind : std::uint8_t { Scalar, SequenceStart, SequenceEnd, MappingStart, MappingEnd };

struct Node {
  NodeKind kind = NodeKind::Scalar;
  bool plain = false;     // read by the core schema: plain style, not tagged as a string
  std::string_view text;  // Scalar only; valid until the next node is read
  Mark mark;

  bool opens() const { return kind == NodeKind::SequenceStart || kind == NodeKind::MappingStart; }
  bool closes() const { return kind == NodeKind::SequenceEnd || kind == NodeKind::MappingEnd; }
  ScalarType type() const { return plain ? resolve_plain(text) : ScalarType::Str; }
  bool is_null() const { return kind == NodeKind::Scalar && plain && is_null_text(text); }
  // Nothing written at all, as after `when:`.
  bool is_empty() const { return kind == NodeKind::Scalar && plain && text.empty(); }
  bool is_text() const { return kind == NodeKind::Scalar && type() == ScalarType::Str; }
};

// A parse error at `mark`, or without a position.
LoadError parse_error(std::string message, std::optional<Mark> mark);

// ---- The reader -------------------------------------------------------------------------------

// Reads the one document of `bytes`, which must outlive the reader. Not copyable; one pass.
class EventReader {
 public:
  explicit EventReader(std::string_view bytes);
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;
  ~EventReader();

  // Past the stream start and the start of the first document; an empty text is an error.
  bool open_document();
  // Past the end of the document, with nothing but the stream end after it.
  bool close_document();
  // The document's next node; false once a problem has been found.
  bool next(Node& node);
  // Records a problem found by the caller, at `path` (the node's path in the document, empty at
  // the root); always false. Only the first problem counts.
  bool fail(Mark mark, std::string message, std::string path = {});
  // The problem to report: a second document outranks a problem in the first one's content.
  LoadError finish();

 private:
  class State;
  std::unique_ptr<State> state_;
};

}  // namespace korvel::policy::yaml
