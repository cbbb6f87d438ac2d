// The sealed record of every decision the engine takes.
//
// For each proposal, in order, the log keeps the outcome, the deciding rule and the reason, and
// a decision seal: BLAKE3 over a fixed layout (decision_seal) that covers the previous
// decision's seal and the proposal event's integrity digest. So no decision can be changed,
// dropped or reordered without breaking every later seal, and none can be moved to another
// proposal. Rule ids and reasons repeat from one proposal to the next: each distinct text is
// kept once and an entry names it by a small id, so an entry costs the same few bytes (a seal,
// the proposal's id, two text ids and the outcome) however long its texts are.
//
// Faults: reserve_one before the proposal is stored makes room for its entry; then either
// `record` (all or nothing) or, if deciding failed, `record_failure`, which cannot fail. A
// proposal that was stored therefore always gets its entry, and the chain of seals has no hole.
// Not thread-safe: the engine's lock serialises access.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph/event.h"
#include "policy/types.h"
#include "util/seeded_hash.h"

namespace korvel::audit {

using graph::Digest;
using graph::EventId;
using policy::Outcome;

// The first bytes of every sealed decision, so that its digest can never be mistaken for that
// of any other message (an event's sealed bytes start with its id).
inline constexpr std::string_view kDecisionSealPrefix = "korvel.decision-seal.v1";

// What stands for "no earlier decision" in the first seal of a session: 32 zero bytes.
inline constexpr Digest kNoSeal{};

// The rule and reason of a decision that could not be reached because the evaluation failed
// (memory ran out): the call was not allowed, and the record says why.
inline constexpr std::string_view kInternalErrorRule = "korvel.builtin.internal-error";
inline constexpr std::string_view kInternalErrorReason = "internal error";

// BLAKE3 of: kDecisionSealPrefix; `previous`; `proposal_integrity`; the outcome as one byte (0
// allow, 1 deny, 2 escalate); the rule id as one byte 0 when absent, else one byte 1 followed by
// its length as 4 bytes little-endian and its bytes; the reason as its length (4 bytes,
// little-endian) and its bytes. Lengths are the low 32 bits, as in event digests.
Digest decision_seal(const Digest& previous, const Digest& proposal_integrity, Outcome outcome,
                     std::optional<std::string_view> rule_id, std::string_view reason);

struct SealedDecision {
  Digest seal{};
  EventId proposal = 0;
  std::uint32_t rule_id = 0;  // a text id, or kNoText
  std::uint32_t reason = 0;   // a text id
  Outcome outcome = Outcome::Allow;
};

class DecisionLog {
 public:
  static constexpr std::uint32_t kNoText = UINT32_MAX;

  DecisionLog();

  // Room for one more entry. The only step of recording a decision that may fail before the
  // proposal is stored.
  void reserve_one();
  // Appends the decision on `proposal`, sealed after the last one; all or nothing.
  void record(EventId proposal, const Digest& proposal_integrity, Outcome outcome,
              std::optional<std::string_view> rule_id, std::string_view reason);
  // Appends a deny with kInternalErrorRule and kInternalErrorReason. Cannot fail once
  // reserve_one has made room.
  void record_failure(EventId proposal, const Digest& proposal_integrity) noexcept;

  std::span<const SealedDecision> entries() const { return entries_; }
  std::optional<std::string_view> rule_id(const SealedDecision& entry) const;
  std::string_view reason(const SealedDecision& entry) const { return texts_[entry.reason]; }
  // The position of the first entry whose proposal is `id` or later.
  std::size_t first_from(EventId id) const;
  // The seal of the entry before position `position`, or kNoSeal at the start.
  const Digest& seal_before(std::size_t position) const;

  std::size_t distinct_texts() const { return texts_.size(); }

 private:
  std::uint32_t intern(std::string_view text);
  void append(EventId proposal, const Digest& proposal_integrity, Outcome outcome, std::uint32_t rule_id,
              std::uint32_t reason) noexcept;

  std::deque<std::string> texts_;  // by text id; a deque keeps the views below valid
  std::unordered_map<std::string_view, std::uint32_t, util::SeededStringHash, std::equal_to<>> ids_;
  std::vector<SealedDecision> entries_;
  std::uint32_t internal_error_rule_ = 0;
  std::uint32_t internal_error_reason_ = 0;
};

}  // namespace korvel::audit
