#include "audit/export.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <charconv>
#include <cstring>
#include <deque>
#include <string_view>
#include <variant>
#include <vector>

#include "audit/format.h"

namespace korvel::audit {
namespace {

using graph::ContentIngested;
using graph::EventRecord;
using graph::ToolCallProposed;
using graph::ToolResultRecorded;

constexpr char kHexDigits[] = "0123456789abcdef";

constexpr std::array<std::uint64_t, 20> kPowersOfTen = [] {
  std::array<std::uint64_t, 20> powers{};
  std::uint64_t power = 1;
  for (std::uint64_t& p : powers) {
    p = power;
    power *= 10;  // wraps after 10^19, which is never used
  }
  return powers;
}();

// From the bit width: 1233 / 4096 is just above log10(2), so `guess` is the digit count or
// one less. value | 1 makes 0 count as the one digit it is written with; it changes no
// comparison with 10, 100, ...
std::size_t decimal_digits(std::uint64_t value) {
  const auto guess = static_cast<std::size_t>(std::bit_width(value | 1) * 1233) >> 12;
  return guess + ((value | 1) >= kPowersOfTen[guess] ? 1 : 0);
}

// The length of a text as a JSON string, quotes included.
std::size_t escaped_length(std::string_view text) {
  std::size_t length = text.size() + 2;
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (!format::escaped(byte)) continue;
    length += (byte < 0x20 && format::short_escape(byte) == 0) ? 5 : 1;  // \u00xx or \x
  }
  return length;
}

// The first pass: counts the bytes the second pass writes.
class Measure {
 public:
  void put(std::string_view piece) { size_ += piece.size(); }
  void number(std::uint64_t value) { size_ += decimal_digits(value); }
  void hex(const Digest&) { size_ += 2 * sizeof(Digest); }
  void text(std::string_view text) { size_ += escaped_length(text); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_ = 0;
};

// The two hex digits of each byte value.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
  std::array<std::array<char, 2>, 256> pairs{};
  for (std::size_t byte = 0; byte < pairs.size(); ++byte) pairs[byte] = {kHexDigits[byte >> 4], kHexDigits[byte & 0xf]};
  return pairs;
}();

// The second pass: writes into a buffer that Measure sized, and so never fails. The pieces are
// short, so they are written in place rather than through copies of whole runs.
class Fill {
 public:
  explicit Fill(char* at) : at_(at) {}

  void put(std::string_view piece) {
    std::memcpy(at_, piece.data(), piece.size());
    at_ += piece.size();
  }

  void number(std::uint64_t value) { at_ = std::to_chars(at_, at_ + decimal_digits(value), value).ptr; }

  void hex(const Digest& digest) {
    for (std::uint8_t byte : digest) {
      std::memcpy(at_, kHexPairs[byte].data(), 2);
      at_ += 2;
    }
  }

  void text(std::string_view text) {
    *at_++ = '"';
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      if (format::escaped(byte)) escape(byte);
      else *at_++ = c;
    }
    *at_++ = '"';
  }

  const char* at() const { return at_; }

 private:
  void escape(unsigned char byte) {
    *at_++ = '\\';
    if (byte == '"' || byte == '\\') {
      *at_++ = static_cast<char>(byte);
    } else if (const char letter = format::short_escape(byte); letter != 0) {
      *at_++ = letter;
    } else {
      put("u00");
      std::memcpy(at_, kHexPairs[byte].data(), 2);
      at_ += 2;
    }
  }

  char* at_;
};

// The lines, written to either pass. Members in ascending key order, as in every JSON object
// the library writes.
template <typename Out>
class Lines {
 public:
  Lines(Out& out, const DecisionLog& decisions) : out_(out), decisions_(decisions) {}

  void event(const EventRecord& record, const SealedDecision* decision, std::span<const std::string_view> labels) {
    std::visit([&](const auto& payload) { line(record, payload, decision, labels); }, record.payload);
  }

  // The digests of the ids [0, all_before) and of the ids in `named`, read from `events`.
  void anchor(EventId first_id, std::uint64_t all_before, std::span<const EventId> named,
              const std::deque<EventRecord>& events, const Digest& previous_seal) {
    out_.put("{\"all_before\":[");
    for (EventId id = 0; id < all_before; ++id) {
      if (id > 0) out_.put(",");
      digest(events[id].integrity);
    }
    out_.put("],\"first_id\":");
    out_.number(first_id);
    out_.put(",\"kind\":\"");
    out_.put(format::kAnchor);
    out_.put("\",\"named\":[");
    for (std::size_t i = 0; i < named.size(); ++i) {
      out_.put(i > 0 ? ",{\"id\":" : "{\"id\":");
      out_.number(named[i]);
      out_.put(",\"integrity\":");
      digest(events[named[i]].integrity);
      out_.put("}");
    }
    out_.put("],\"previous_seal\":");
    digest(previous_seal);
    out_.put("}\n");
  }

 private:
  void line(const EventRecord& r, const ContentIngested& p, const SealedDecision*, std::span<const std::string_view> labels) {
    out_.put("{\"channel\":");
    out_.text(p.channel);
    out_.put(",\"content_hash\":");
    digest(p.content_hash);
    out_.put(",\"content_len\":");
    out_.number(p.content_len);
    out_.put(",");
    identity(r, format::kContentIngested, labels);
    parents_and_version(r);
    out_.put(",\"sender\":");
    out_.text(p.sender);
    timestamp(r);
    out_.put(",\"trust_level\":");
    out_.number(p.trust_level);
    out_.put("}\n");
  }

  void line(const EventRecord& r, const ToolCallProposed& p, const SealedDecision* decision,
            std::span<const std::string_view> labels) {
    out_.put("{");
    // Every proposal has its decision; were one missing, the line would say so by lacking it.
    if (decision != nullptr) {
      sealed_decision(*decision);
      out_.put(",");
    }
    identity(r, format::kToolCallProposed, labels);
    out_.put(",\"note\":");
    out_.text(p.note);
    out_.put(",\"param_keys\":[");
    for (std::size_t i = 0; i < p.param_keys.size(); ++i) {
      if (i > 0) out_.put(",");
      out_.text(p.param_keys[i]);
    }
    out_.put("],\"params_hash\":");
    digest(p.params_hash);
    out_.put(",\"params_len\":");
    out_.number(p.params_len);
    parents_and_version(r);
    timestamp(r);
    out_.put(",\"tool\":");
    out_.text(p.tool);
    out_.put("}\n");
  }

  void line(const EventRecord& r, const ToolResultRecorded& p, const SealedDecision*,
            std::span<const std::string_view> labels) {
    out_.put("{");
    identity(r, format::kToolResultRecorded, labels);
    out_.put(",\"output_hash\":");
    digest(p.output_hash);
    out_.put(",\"output_len\":");
    out_.number(p.output_len);
    out_.put(",\"parents\":");
    parents(r.parents);
    out_.put(",\"reserved\":");
    out_.number(p.reserved);
    out_.put(",\"result_code\":");
    out_.number(p.result_code);
    out_.put(",\"schema_version\":");
    out_.number(r.schema_version);
    timestamp(r);
    out_.put(",\"tool\":");
    out_.text(p.tool);
    out_.put("}\n");
  }

  // "id", "integrity", "kind", "labels": adjacent in every event line.
  void identity(const EventRecord& r, std::string_view kind, std::span<const std::string_view> labels) {
    out_.put("\"id\":");
    out_.number(r.id);
    out_.put(",\"integrity\":");
    digest(r.integrity);
    out_.put(",\"kind\":\"");
    out_.put(kind);
    out_.put("\",\"labels\":[");
    for (std::size_t i = 0; i < labels.size(); ++i) {
      if (i > 0) out_.put(",");
      out_.text(labels[i]);
    }
    out_.put("]");
  }

  void parents_and_version(const EventRecord& r) {
    out_.put(",\"parents\":");
    parents(r.parents);
    out_.put(",\"schema_version\":");
    out_.number(r.schema_version);
  }

  void parents(const graph::ParentList& parents) {
    out_.put("{\"all_before\":");
    out_.number(parents.prefix);
    out_.put(",\"ids\":[");
    for (std::size_t i = 0; i < parents.explicit_ids.size(); ++i) {
      if (i > 0) out_.put(",");
      out_.number(parents.explicit_ids[i]);
    }
    out_.put("]}");
  }

  void timestamp(const EventRecord& r) {
    out_.put(",\"timestamp_ms\":");
    out_.number(r.timestamp_ms);
  }

  void sealed_decision(const SealedDecision& d) {
    out_.put("\"decision\":{\"outcome\":\"");
    out_.put(format::outcome_name(d.outcome));
    out_.put("\",\"reason\":");
    out_.text(decisions_.reason(d));
    out_.put(",\"rule_id\":");
    if (const auto rule = decisions_.rule_id(d)) out_.text(*rule);
    else out_.put("null");
    out_.put(",\"seal\":");
    digest(d.seal);
    out_.put("}");
  }

  void digest(const Digest& d) {
    out_.put("\"");
    out_.hex(d);
    out_.put("\"");
  }

  Out& out_;
  const DecisionLog& decisions_;
};

// One export: the events [first, end), and what an anchor needs when first > 0.
class Export {
 public:
  Export(const AuditSource& source, EventId first, EventId end) : source_(source), first_(first), end_(end) {}

  // Measures the text and makes room for everything that writing it needs besides the buffer.
  std::size_t plan() {
    if (first_ > 0) plan_anchor();
    Measure measure;
    write(measure);
    return measure.size();
  }

  // Writes exactly plan()'s length; allocates nothing.
  template <typename Out>
  void write(Out& out) {
    Lines<Out> lines(out, source_.decisions);
    const auto& events = source_.store.events();
    if (first_ > 0)
      lines.anchor(first_, all_before_, named_, events, source_.decisions.seal_before(source_.decisions.first_from(first_)));
    const std::span<const SealedDecision> decisions = source_.decisions.entries();
    std::size_t next_decision = source_.decisions.first_from(first_);
    for (EventId id = first_; id < end_; ++id) {
      const EventRecord& record = events[id];
      const SealedDecision* decision = nullptr;
      if (next_decision < decisions.size() && decisions[next_decision].proposal == id)
        decision = &decisions[next_decision++];
      lines.event(record, decision, sorted_labels(id));
    }
  }

 private:
  // The digests the slice's events name below `first_`: the ids [0, all_before_) that some
  // prefix reaches, then the other ids named explicitly, ascending and each once.
  void plan_anchor() {
    const auto& events = source_.store.events();
    for (EventId id = first_; id < end_; ++id) {
      const graph::ParentList& parents = events[id].parents;
      all_before_ = std::max(all_before_, std::min<std::uint64_t>(parents.prefix, first_));
      for (EventId parent : parents.explicit_ids)
        if (parent < first_) named_.push_back(parent);
    }
    std::sort(named_.begin(), named_.end());
    named_.erase(std::unique(named_.begin(), named_.end()), named_.end());
    named_.erase(named_.begin(), std::lower_bound(named_.begin(), named_.end(), all_before_));
  }

  // The event's labels in ascending byte order; room for them is made on the first pass.
  std::span<const std::string_view> sorted_labels(EventId id) {
    const std::span<const trace::TraceIndex::LabelId> ids = source_.trace.labels_of(id);
    labels_.clear();
    if (labels_.capacity() < ids.size()) labels_.reserve(ids.size());
    for (trace::TraceIndex::LabelId label : ids) labels_.push_back(source_.trace.label_text(label));
    std::sort(labels_.begin(), labels_.end());
    return labels_;
  }

  const AuditSource& source_;
  EventId first_;
  EventId end_;
  std::uint64_t all_before_ = 0;
  std::vector<EventId> named_;
  std::vector<std::string_view> labels_;
};

}  // namespace

ExportText export_events(const AuditSource& source, EventId first_id, std::uint64_t max_events,
                         const Allocate& allocate) {
  const std::uint64_t stored = source.store.events().size();
  if (first_id >= stored) return {};
  const std::uint64_t available = stored - first_id;
  const EventId end = first_id + (max_events == 0 || max_events > available ? available : max_events);

  Export text(source, first_id, end);
  const std::size_t size = text.plan();
  char* buffer = allocate(size);
  Fill fill(buffer);
  text.write(fill);
  assert(fill.at() == buffer + size);
  return ExportText{buffer, size};
}

}  // namespace korvel::audit
