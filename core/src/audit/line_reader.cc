/*
 * Parses one export line back into an event or an anchor, accepting only the canonical bytes the
 * writer produces. Reader is a cursor over the line: each call either consumes exactly what it
 * expected or throws a LineError giving the byte offset and, once the line's "id" has been read,
 * that event id. read_line picks the line kind from the first member, and each per-kind function
 * reads its members in ascending key order. The helpers for the identity, parents, schema version
 * and timestamp members are called wherever that order places them.
 */
#include "audit/line_reader.h"

#include <cstring>
#include <limits>

#include "audit/format.h"
#include "util/utf8.h"

namespace korvel::audit {
namespace {

using graph::ContentIngested;
using graph::ToolCallProposed;
using graph::ToolResultRecorded;

// Upper-case and non-hex characters give -1, which every caller treats as a failure.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;  // upper case too: the export writes lower case only
}

// The canonical JSON pieces of a line, read left to right.
class Reader {
 public:
  // The id is held by reference: read_line owns it, and it must outlive the Reader so fail() can
  // report it.
  explicit Reader(std::string_view line, std::optional<EventId>& id) : line_(line), id_(id) {}

  // Consumes `literal` if the text continues with it.
  bool take(std::string_view literal) {
    // substr stops at the end of the line, so a literal running past the end compares unequal
    // instead of throwing.
    if (line_.substr(at_, literal.size()) != literal) return false;
    at_ += literal.size();
    return true;
  }

  bool next_is(std::string_view literal) const { return line_.substr(at_, literal.size()) == literal; }

  void expect(std::string_view literal) {
    if (!take(literal)) fail("expected " + std::string(literal));
  }

  void end() {
    if (at_ != line_.size()) fail("unexpected bytes after the object");
  }

  // value > (max - digit) / 10 is the same test as value * 10 + digit > max, done without
  // overflow; with max 255, "256" fails at the 6 since 25 > 24, while "255" passes since 25 > 25
  // is false.
  std::uint64_t number(std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) {
    const std::size_t start = at_;
    std::uint64_t value = 0;
    while (at_ < line_.size() && line_[at_] >= '0' && line_[at_] <= '9') {
      const auto digit = static_cast<std::uint64_t>(line_[at_] - '0');
      if (value > (max - digit) / 10) fail("number out of range");
      value = value * 10 + digit;
      ++at_;
    }
    if (at_ == start) fail("expected a number");
    // A lone "0" is allowed but "01" is not, so each value has one spelling; no sign is accepted
    // because '-' is not a digit.
    if (line_[start] == '0' && at_ - start > 1) fail("number with a leading zero");
    return value;
  }

  template <typename Int>
  Int number_of() {
    // Bounding by Int's own maximum means the cast never truncates.
    return static_cast<Int>(number(std::numeric_limits<Int>::max()));
  }

  Digest digest() {
    expect("\"");
    // Checks that all the hex digits and the closing quote remain before indexing, so the loop
    // never reads past the line.
    if (line_.size() - at_ < 2 * sizeof(Digest) + 1) fail("expected 64 lower-case hex digits");
    Digest out;
    for (std::size_t i = 0; i < out.size(); ++i) {
      const int high = hex_value(line_[at_ + 2 * i]);
      const int low = hex_value(line_[at_ + 2 * i + 1]);
      if (high < 0 || low < 0) fail("expected 64 lower-case hex digits");
      out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    at_ += 2 * sizeof(Digest);
    expect("\"");
    return out;
  }

  std::string text() {
    std::string out;
    text_into(out);
    return out;
  }

  // A string checked and thrown away.
  void skip_text() { text_into(scratch_); }

  // [a,b,...] of `item()`, at most `max` of them.
  template <typename Item>
  void list(std::uint64_t max, Item&& item) {
    expect("[");
    // An empty list is "[]"; otherwise the items are separated by commas with no spaces.
    if (take("]")) return;
    std::uint64_t count = 0;
    do {
      // The count is checked before each item is read, so exactly max items pass; the limit flag
      // tells the verifier this is LimitExceeded, not a malformed line.
      if (++count > max) fail("more than " + std::to_string(max) + " elements in a list", true);
      item();
    } while (take(","));
    expect("]");
  }

  // Only recorded after the number has been read; failures from here on report this id.
  void note_id(EventId id) { id_ = id; }

  [[noreturn]] void fail(std::string what, bool limit = false) const {
    throw LineError{what + " at byte " + std::to_string(at_), id_, limit};
  }

 private:
  // Runs of bytes without escapes are copied whole; the result is checked as UTF-8 once.
  void text_into(std::string& out) {
    // Cleared first, because skip_text reuses scratch_ from string to string.
    out.clear();
    expect("\"");
    while (true) {
      const std::size_t run = at_;
      while (at_ < line_.size() && !format::escaped(static_cast<unsigned char>(line_[at_]))) ++at_;
      out.append(line_.substr(run, at_ - run));
      if (at_ == line_.size()) fail("unterminated string");
      const char c = line_[at_];
      if (c == '"') break;
      // A raw control character is rejected, since the export always escapes bytes below 0x20.
      if (c != '\\') fail("control character in a string");
      ++at_;
      out += unescape();
    }
    // Steps past the closing quote.
    ++at_;
    // The check runs on the decoded text; escapes only yield bytes below 0x80, so they cannot
    // break a sequence.
    if (!util::valid_utf8(out)) fail("string is not valid UTF-8");
  }

  // The byte an escape after its backslash stands for, when the export writes it so.
  char unescape() {
    if (at_ == line_.size()) fail("unterminated string");
    const char c = line_[at_++];
    switch (c) {
      case '"': return '"';
      case '\\': return '\\';
      case 'b': return '\b';
      case 't': return '\t';
      case 'n': return '\n';
      case 'f': return '\f';
      case 'r': return '\r';
      default: break;
    }
    if (c != 'u' || line_.substr(at_, 2) != "00" || line_.size() - at_ < 4) fail("escape the export does not write");
    const int high = hex_value(line_[at_ + 2]);
    const int low = hex_value(line_[at_ + 3]);
    if (high < 0 || low < 0) fail("escape the export does not write");
    const auto byte = static_cast<unsigned char>(high << 4 | low);
    if (byte >= 0x20 || format::short_escape(byte) != 0) fail("escape the export does not write");
    at_ += 4;
    return static_cast<char>(byte);
  }

  std::string_view line_;
  std::size_t at_ = 0;
  std::optional<EventId>& id_;
  std::string scratch_;
};

// "id", "integrity", "kind" and "labels", adjacent in every event line.
void identity(Reader& r, EventLine& line, std::string_view kind) {
  r.expect("\"id\":");
  line.id = r.number();
  r.note_id(line.id);
  r.expect(",\"integrity\":");
  line.integrity = r.digest();
  r.expect(",\"kind\":\"");
  r.expect(kind);
  r.expect("\",\"labels\":");
  // Labels are parsed as strings and thrown away, with no bound on how many there are.
  r.list(std::numeric_limits<std::uint64_t>::max(), [&] { r.skip_text(); });
}

void parents(Reader& r, EventLine& line) {
  r.expect(",\"parents\":{\"all_before\":");
  line.parents.prefix = r.number();
  r.expect(",\"ids\":");
  // The parent list is bounded, so a line cannot make this vector grow without limit.
  r.list(kMaxExplicitParents, [&] { line.parents.explicit_ids.push_back(r.number()); });
  r.expect("}");
}

void schema_version(Reader& r, EventLine& line) {
  r.expect(",\"schema_version\":");
  line.schema_version = r.number_of<std::uint32_t>();
}

void timestamp(Reader& r, EventLine& line) {
  r.expect(",\"timestamp_ms\":");
  line.timestamp_ms = r.number();
}

// read_line has already consumed "channel":, so the channel's value comes first here.
EventLine content_line(Reader& r) {
  EventLine line;
  ContentIngested p;
  p.channel = r.text();
  r.expect(",\"content_hash\":");
  p.content_hash = r.digest();
  r.expect(",\"content_len\":");
  p.content_len = r.number_of<std::uint32_t>();
  r.expect(",");
  identity(r, line, format::kContentIngested);
  parents(r, line);
  schema_version(r, line);
  r.expect(",\"sender\":");
  p.sender = r.text();
  timestamp(r, line);
  r.expect(",\"trust_level\":");
  // Capping at the uint8 maximum rejects values such as 256 rather than letting them wrap.
  p.trust_level = r.number_of<std::uint8_t>();
  line.payload = std::move(p);
  return line;
}

DecisionLine decision(Reader& r) {
  DecisionLine d;
  r.expect("{\"outcome\":\"");
  bool known = false;
  // No outcome name is a prefix of another, so the first match is the only one; the quote after it
  // is checked next.
  for (std::string_view name : format::kOutcomeNames) {
    if (!r.take(name)) continue;
    // Cannot be empty, because the name came from the same table.
    d.outcome = *format::outcome_named(name);
    known = true;
    break;
  }
  if (!known) r.fail("expected an outcome (allow, deny or escalate)");
  r.expect("\",\"reason\":");
  d.reason = r.text();
  r.expect(",\"rule_id\":");
  // rule_id is either the literal null, which leaves it unset, or a string.
  if (!r.take("null")) d.rule_id = r.text();
  r.expect(",\"seal\":");
  d.seal = r.digest();
  r.expect("}");
  return d;
}

EventLine proposal_line(Reader& r) {
  EventLine line;
  ToolCallProposed p;
  // "decision" sorts before "id", so a proposal line starts with its decision; read_line has
  // consumed its key.
  line.decision = decision(r);
  r.expect(",");
  identity(r, line, format::kToolCallProposed);
  r.expect(",\"note\":");
  p.note = r.text();
  r.expect(",\"param_keys\":");
  r.list(kMaxParamKeys, [&] { p.param_keys.push_back(r.text()); });
  r.expect(",\"params_hash\":");
  p.params_hash = r.digest();
  r.expect(",\"params_len\":");
  p.params_len = r.number_of<std::uint32_t>();
  parents(r, line);
  schema_version(r, line);
  timestamp(r, line);
  r.expect(",\"tool\":");
  p.tool = r.text();
  line.payload = std::move(p);
  return line;
}

// read_line only peeked at "id":, so identity consumes it here as it does for the other kinds.
EventLine result_line(Reader& r) {
  EventLine line;
  ToolResultRecorded p;
  identity(r, line, format::kToolResultRecorded);
  r.expect(",\"output_hash\":");
  p.output_hash = r.digest();
  r.expect(",\"output_len\":");
  p.output_len = r.number_of<std::uint32_t>();
  parents(r, line);
  r.expect(",\"reserved\":");
  p.reserved = r.number();
  r.expect(",\"result_code\":");
  p.result_code = r.number_of<std::uint32_t>();
  schema_version(r, line);
  timestamp(r, line);
  r.expect(",\"tool\":");
  p.tool = r.text();
  line.payload = std::move(p);
  return line;
}

AnchorLine anchor_line(Reader& r) {
  AnchorLine anchor;
  // The all_before key is already consumed; ordering and range checks on the anchor's ids are left
  // to the verifier.
  r.list(std::numeric_limits<std::uint64_t>::max(), [&] { anchor.all_before.push_back(r.digest()); });
  r.expect(",\"first_id\":");
  anchor.first_id = r.number();
  r.expect(",\"kind\":\"");
  r.expect(format::kAnchor);
  r.expect("\",\"named\":");
  r.list(std::numeric_limits<std::uint64_t>::max(), [&] {
    r.expect("{\"id\":");
    const EventId id = r.number();
    r.expect(",\"integrity\":");
    anchor.named.emplace_back(id, r.digest());
    r.expect("}");
  });
  r.expect(",\"previous_seal\":");
  anchor.previous_seal = r.digest();
  return anchor;
}

}  // namespace

// Members come in ascending order and each kind of line has its own first member, so the first
// member tells the kind; the "kind" member must then agree.
std::variant<EventLine, AnchorLine> read_line(std::string_view text) {
  // Starts empty, so errors before the "id" member carry no event id.
  std::optional<EventId> id;
  Reader r(text, id);
  std::variant<EventLine, AnchorLine> line;
  r.expect("{");
  if (r.take("\"channel\":")) line = content_line(r);
  else if (r.take("\"decision\":")) line = proposal_line(r);
  else if (r.next_is("\"id\":")) line = result_line(r);
  else if (r.take("\"all_before\":")) line = anchor_line(r);
  else r.fail("expected the first member of an event line or an anchor line");
  // end() then rejects any trailing byte, a line feed included, so the caller must strip it.
  r.expect("}");
  r.end();
  return line;
}

}  // namespace korvel::audit
