/*
 * Computes decision seals and keeps the DecisionLog. Each seal hashes a fixed prefix, the previous
 * entry's seal and the proposal's integrity digest, so the entries form one chain. Rule ids and
 * reasons are interned into texts_, ids_ maps each distinct text to its position there, and
 * entries store only those ids. Callers call reserve_one first, then record or record_failure; all
 * allocation for an entry happens before append, so append can push without failing.
 */
#include "audit/decisions.h"

#include <blake3.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace korvel::audit {
namespace {

void feed(blake3_hasher& hasher, const void* data, std::size_t size) { blake3_hasher_update(&hasher, data, size); }

void feed_byte(blake3_hasher& hasher, std::uint8_t byte) { feed(hasher, &byte, 1); }

// The low 32 bits of the length, little-endian, then the bytes.
void feed_text(blake3_hasher& hasher, std::string_view text) {
  // Only the low 32 bits of the length are kept; a 300-byte text gets the prefix bytes 0x2c, 0x01,
  // 0, 0.
  const auto length = static_cast<std::uint32_t>(text.size());
  const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
                                  static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
  feed(hasher, prefix, sizeof prefix);
  feed(hasher, text.data(), text.size());
}

}  // namespace

Digest decision_seal(const Digest& previous, const Digest& proposal_integrity, Outcome outcome,
                     std::optional<std::string_view> rule_id, std::string_view reason) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  feed(hasher, kDecisionSealPrefix.data(), kDecisionSealPrefix.size());
  feed(hasher, previous.data(), previous.size());
  feed(hasher, proposal_integrity.data(), proposal_integrity.size());
  feed_byte(hasher, static_cast<std::uint8_t>(outcome));
  // The presence byte keeps an absent rule id apart from an empty one, which is followed by four
  // zero length bytes.
  feed_byte(hasher, rule_id ? 1 : 0);
  if (rule_id) feed_text(hasher, *rule_id);
  feed_text(hasher, reason);
  Digest seal;
  blake3_hasher_finalize(&hasher, seal.data(), seal.size());
  return seal;
}

// Both internal-error texts are interned here, so record_failure can name them by id without
// allocating later; the map's hash is seeded at random.
DecisionLog::DecisionLog() : ids_(0, util::SeededStringHash{util::random_seed()}) {
  internal_error_rule_ = intern(kInternalErrorRule);
  internal_error_reason_ = intern(kInternalErrorReason);
}

void DecisionLog::reserve_one() {
  // Grows only when the vector is full, doubling with a floor of 16: capacity 0 becomes 16, then
  // 32 and 64. A call when room is left does nothing, so record's own call is free after the
  // caller's.
  if (entries_.size() < entries_.capacity()) return;
  entries_.reserve(std::max<std::size_t>(16, 2 * entries_.capacity()));
}

// All or nothing for the table; a text interned for a decision that then fails to be recorded
// stays, unused, which changes nothing that is sealed or exported.
std::uint32_t DecisionLog::intern(std::string_view text) {
  if (auto it = ids_.find(text); it != ids_.end()) return it->second;
  // Ids stay below kNoText, which marks an absent rule id, so no stored text can take that value.
  if (texts_.size() >= kNoText) throw std::length_error("too many distinct decision texts");
  const auto id = static_cast<std::uint32_t>(texts_.size());
  texts_.emplace_back(text);
  try {
    // The key views the deque's new element; appending to a deque does not move earlier strings,
    // so older keys stay valid. If this insert throws, the text is popped so that texts_ and ids_
    // stay in step.
    ids_.emplace(texts_.back(), id);
  } catch (...) {
    texts_.pop_back();
    throw;
  }
  return id;
}

void DecisionLog::record(EventId proposal, const Digest& proposal_integrity, Outcome outcome,
                         std::optional<std::string_view> rule_id, std::string_view reason) {
  reserve_one();
  // The rule is interned before the reason, and nothing is appended until both succeed.
  const std::uint32_t rule = rule_id ? intern(*rule_id) : kNoText;
  const std::uint32_t why = intern(reason);
  append(proposal, proposal_integrity, outcome, rule, why);
}

void DecisionLog::record_failure(EventId proposal, const Digest& proposal_integrity) noexcept {
  append(proposal, proposal_integrity, Outcome::Deny, internal_error_rule_, internal_error_reason_);
}

// Within the room reserved, and BLAKE3 allocates nothing: cannot fail.
void DecisionLog::append(EventId proposal, const Digest& proposal_integrity, Outcome outcome,
                         std::uint32_t rule_id, std::uint32_t reason) noexcept {
  const std::optional<std::string_view> rule =
      rule_id == kNoText ? std::nullopt : std::optional<std::string_view>(texts_[rule_id]);
  // seal_before(entries_.size()) is the last entry's seal, or kNoSeal for the first entry, which
  // links this entry into the chain.
  const Digest seal = decision_seal(seal_before(entries_.size()), proposal_integrity, outcome, rule, texts_[reason]);
  entries_.push_back(SealedDecision{seal, proposal, rule_id, reason, outcome});
}

std::optional<std::string_view> DecisionLog::rule_id(const SealedDecision& entry) const {
  if (entry.rule_id == kNoText) return std::nullopt;
  return texts_[entry.rule_id];
}

std::size_t DecisionLog::first_from(EventId id) const {
  // The binary search relies on entries being appended in ascending proposal order; with proposals
  // 3, 7 and 9, id 4 gives 1 and id 10 gives 3, one past the end.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const SealedDecision& entry, EventId x) { return entry.proposal < x; });
  return static_cast<std::size_t>(it - entries_.begin());
}

const Digest& DecisionLog::seal_before(std::size_t position) const {
  return position == 0 ? kNoSeal : entries_[position - 1].seal;
}

}  // namespace korvel::audit
