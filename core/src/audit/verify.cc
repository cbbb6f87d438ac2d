/*
 * Verifies an export's text one line at a time and stops at the first failure, recording its kind,
 * the 1-based line, the event id when known, and a detail. An optional anchor on the first line
 * supplies digests of events before the slice and the seal before it. Event ids must then run on
 * consecutively, and each event's digest is recomputed from its fields and its parents' digests.
 * Each decision's seal is recomputed from the previous seal in the chain. Known digests live in
 * run_ (ids from 0 upward), slice_ (this export's events when the anchor leaves a gap) and named_
 * (single ids the anchor lists); the byte, line, event and hashing limits are each checked along
 * the way.
 */
#include "audit/verify.h"

#include <algorithm>
#include <variant>
#include <vector>

#include "audit/decisions.h"
#include "audit/line_reader.h"
#include "graph/sealer.h"
#include "util/json.h"

namespace korvel::audit {
namespace {

// Lower-case hex, the spelling the reader accepts, so digests in details can be compared with the
// export's own.
std::string hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (std::uint8_t byte : digest) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
  }
  return out;
}

// Thrown by the checks below; ends the verification at the current line.
struct Failed {
  Failure failure;
  std::string detail;
};

class Verifier {
 public:
  explicit Verifier(const VerifyLimits& limits) : limits_(limits) {}

  VerifyReport run(std::string_view text) {
    // Checked before any parsing, so an oversized text costs no work.
    if (text.size() > limits_.max_export_bytes) {
      report_.failure = Failure::LimitExceeded;
      report_.detail = "the export is longer than " + std::to_string(limits_.max_export_bytes) + " bytes";
      return report_;
    }
    std::size_t at = 0;
    while (at < text.size()) {
      ++report_.line;
      const std::size_t end = text.find('\n', at);
      // The last piece lacks a line feed when npos is found; check_line then fails it, so at never
      // wraps from npos + 1.
      const std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      if (!check_line(line, end != std::string_view::npos)) return report_;
      at = end + 1;
    }
    if (anchor_pending_) {
      report_.line = 1;
      fail_with(Failure::MalformedLine, "an anchor line with no event after it");
    }
    return report_;
  }

 private:
  bool check_line(std::string_view line, bool terminated) {
    // Reset per line, so a failure before this line's id is read does not carry the previous
    // line's id.
    report_.event_id.reset();
    try {
      if (!terminated) throw Failed{Failure::MalformedLine, "the line does not end with a line feed"};
      if (line.empty()) throw Failed{Failure::MalformedLine, "an empty line"};
      const bool may_be_anchor = report_.line == 1;
      if (line.size() > limits_.max_event_line_bytes && !may_be_anchor) line_too_long();
      std::variant<EventLine, AnchorLine> read = read_line(line);
      if (auto* anchor = std::get_if<AnchorLine>(&read)) {
        if (!may_be_anchor) throw Failed{Failure::MalformedLine, "an anchor line after the first line"};
        take_anchor(std::move(*anchor));
      } else {
        EventLine& event = std::get<EventLine>(read);
        if (line.size() > limits_.max_event_line_bytes) line_too_long();
        check_event(event);
      }
      return true;
    } catch (const LineError& error) {
      report_.event_id = error.id;
      // A bound reached inside the reader becomes LimitExceeded; every other read error is a
      // malformed line.
      fail_with(error.limit ? Failure::LimitExceeded : Failure::MalformedLine, error.detail);
    } catch (const Failed& failed) {
      fail_with(failed.failure, failed.detail);
    }
    return false;
  }

  [[noreturn]] void line_too_long() const {
    throw Failed{Failure::LimitExceeded,
                 "an event line longer than " + std::to_string(limits_.max_event_line_bytes) + " bytes"};
  }

  void fail_with(Failure failure, std::string detail) {
    report_.failure = failure;
    report_.detail = std::move(detail);
  }

  void take_anchor(AnchorLine anchor) {
    if (anchor.first_id == 0) throw Failed{Failure::MalformedLine, "an anchor line for first id 0"};
    // all_before covers ids 0 to size - 1, which must all lie below first_id.
    if (anchor.all_before.size() > anchor.first_id)
      throw Failed{Failure::MalformedLine, "\"all_before\" holds digests of ids from first_id on"};
    EventId previous = 0;
    for (std::size_t i = 0; i < anchor.named.size(); ++i) {
      const EventId id = anchor.named[i].first;
      // Named ids must ascend strictly, above those covered by all_before and below first_id;
      // known() relies on this for its binary search.
      if (id < anchor.all_before.size() || id >= anchor.first_id || (i > 0 && id <= previous))
        throw Failed{Failure::MalformedLine, "\"named\" ids must ascend between all_before and first_id"};
      previous = id;
    }
    first_id_ = anchor.first_id;
    // When all_before covers every earlier id, the export's digests are appended to run_ so later
    // all_before counts can reach them; otherwise they go to slice_, and counts past run_ fail as
    // a missing parent.
    contiguous_ = anchor.all_before.size() == anchor.first_id;
    run_ = std::move(anchor.all_before);
    named_ = std::move(anchor.named);
    seal_ = anchor.previous_seal;
    // Reported even if no decision follows, so the chain's end is still known.
    report_.last_seal = seal_;
    anchor_pending_ = true;
  }

  void check_event(const EventLine& event) {
    report_.event_id = event.id;
    // With an anchor at first_id 4, after two events the next must be 6: id 7 is a gap and id 5 is
    // out of order.
    const EventId expected = first_id_ + report_.events;
    if (event.id > expected) throw Failed{Failure::GapInIds, "expected id " + std::to_string(expected)};
    if (event.id < expected) throw Failed{Failure::IdOutOfOrder, "expected id " + std::to_string(expected)};
    // Checked before counting, so exactly max_events events pass and the next one fails.
    if (report_.events == limits_.max_events)
      throw Failed{Failure::LimitExceeded, "more than " + std::to_string(limits_.max_events) + " events"};
    if (event.schema_version != graph::kSchemaVersion)
      throw Failed{Failure::UnsupportedSchema, "schema version " + std::to_string(event.schema_version)};

    const Digest digest = recompute_digest(event);
    if (digest != event.integrity)
      throw Failed{Failure::DigestMismatch, "the digest of the event's fields and parents is " + hex(digest)};
    // The seal binds the recomputed digest and is checked only after that digest matches the line.
    if (event.decision) check_decision(*event.decision, digest);

    (contiguous_ ? run_ : slice_).push_back(digest);
    anchor_pending_ = false;
    if (report_.events == 0) report_.first_id = event.id;
    ++report_.events;
    report_.last_integrity = digest;
  }

  Digest recompute_digest(const EventLine& event) {
    // A count above the event's id would cover the event itself or later ones.
    if (event.parents.prefix > event.id)
      throw Failed{Failure::MalformedLine, "\"all_before\" beyond the event's own id"};
    // The message names run_.size(), the first id whose digest is not known.
    if (event.parents.prefix > run_.size())
      throw Failed{Failure::MissingParent, "parent " + std::to_string(run_.size()) + " is not known"};
    // The store finds only ids recorded before the event: a parent at or above its own id
    // contributes nothing.
    explicit_digests_.clear();
    for (EventId parent : event.parents.explicit_ids) {
      if (parent >= event.id) continue;
      const Digest* digest = known(parent);
      // A parent named twice is pushed twice, in the listed order; in mixed_session, event 4 names
      // 999 and 7, which are skipped, and 1 twice.
      if (digest == nullptr) throw Failed{Failure::MissingParent, "parent " + std::to_string(parent) + " is not known"};
      explicit_digests_.push_back(*digest);
    }
    const std::vector<std::uint8_t> header =
        graph::record_header(event.id, event.schema_version, event.timestamp_ms, event.payload);
    // The sealer is given run_ together with the prefix count, and the explicit digests gathered
    // above.
    const Digest digest = sealer_.seal(header, run_, event.parents.prefix, explicit_digests_);
    // hashed_bytes is checked after each seal against the configured bound.
    if (sealer_.hashed_bytes() > limits_.max_hashed_bytes)
      throw Failed{Failure::LimitExceeded, "more than " + std::to_string(limits_.max_hashed_bytes) + " bytes to hash"};
    return digest;
  }

  void check_decision(const DecisionLine& decision, const Digest& proposal_integrity) {
    std::optional<std::string_view> rule_id;
    if (decision.rule_id) rule_id = *decision.rule_id;
    // The chain starts from kNoSeal, or from the anchor's previous seal, and binds the proposal's
    // digest, the outcome, the rule id and the reason.
    const Digest seal = decision_seal(seal_, proposal_integrity, decision.outcome, rule_id, decision.reason);
    if (seal != decision.seal)
      throw Failed{Failure::SealMismatch, "the seal of the decision after the previous seal is " + hex(seal)};
    // Advances the chain, so the next decision must follow from this seal.
    seal_ = seal;
    report_.last_seal = seal;
    ++report_.decisions;
  }

  const Digest* known(EventId id) const {
    // Sources are tried in order: the contiguous run, this export's own slice, then the anchor's
    // named ids.
    if (id < run_.size()) return &run_[id];
    if (id >= first_id_ && id - first_id_ < slice_.size()) return &slice_[id - first_id_];
    auto it = std::lower_bound(named_.begin(), named_.end(), id,
                               [](const std::pair<EventId, Digest>& entry, EventId x) { return entry.first < x; });
    return it != named_.end() && it->first == id ? &it->second : nullptr;
  }

  VerifyLimits limits_;
  VerifyReport report_;
  EventId first_id_ = 0;
  std::vector<Digest> run_;  // the digests of ids [0, run_.size())
  // Whether the export's own digests continue run_ (no anchor, or one that gives every earlier
  // digest), or are kept apart in slice_, from first_id_ on.
  bool contiguous_ = true;
  std::vector<Digest> slice_;
  std::vector<std::pair<EventId, Digest>> named_;
  std::vector<Digest> explicit_digests_;
  // The chain's starting value when no anchor supplies a previous seal.
  Digest seal_ = kNoSeal;
  graph::Sealer sealer_;
  bool anchor_pending_ = false;
};

}  // namespace

std::string_view failure_name(Failure failure) {
  switch (failure) {
    case Failure::MalformedLine: return "malformed line";
    case Failure::GapInIds: return "gap in ids";
    case Failure::IdOutOfOrder: return "id out of order";
    case Failure::MissingParent: return "missing parent";
    case Failure::UnsupportedSchema: return "unsupported schema version";
    case Failure::DigestMismatch: return "digest mismatch";
    case Failure::SealMismatch: return "seal mismatch";
    case Failure::LimitExceeded: return "limit exceeded";
  }
  // Reached only for a value outside the enum's cases.
  return "malformed line";
}

VerifyReport verify_export(std::string_view text, const VerifyLimits& limits) { return Verifier(limits).run(text); }

// Members are written in ascending key order in both branches, the same convention the export
// uses.
std::string report_json(const VerifyReport& report) {
  util::json::Writer w;
  w.begin_object();
  if (report.failure) {
    w.key("detail").string(report.detail);
    w.key("event_id");
    if (report.event_id) w.number(*report.event_id);
    else w.null();
    w.key("line").number(report.line);
    w.key("ok").boolean(false);
    w.key("reason").string(failure_name(*report.failure));
  } else {
    w.key("decisions").number(report.decisions);
    w.key("events").number(report.events);
    w.key("first_id");
    if (report.first_id) w.number(*report.first_id);
    else w.null();
    w.key("last_id");
    // With first_id 4 and 7 events, the last id is 10; first_id is set only once an event has
    // passed, so events is at least 1 here.
    if (report.first_id) w.number(*report.first_id + report.events - 1);
    else w.null();
    w.key("last_integrity");
    if (report.last_integrity) w.string(hex(*report.last_integrity));
    else w.null();
    w.key("last_seal").string(hex(report.last_seal));
    w.key("ok").boolean(true);
  }
  w.end_object();
  return w.take();
}

}  // namespace korvel::audit
