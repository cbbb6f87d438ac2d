/*
 * Tests decision_seal against a byte layout written out by hand, and tests the DecisionLog's
 * chaining, lookups and text interning. sealed_bytes builds the bytes without calling
 * decision_seal, so a change in field order, length prefix or presence byte fails the first test.
 * Each log test calls reserve_one before every record or record_failure, as the log requires.
 */
#include "audit/decisions.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::audit {
namespace {

// The sealed bytes, written out as the layout says.
std::string sealed_bytes(const Digest& previous, const Digest& integrity, std::uint8_t outcome,
                         std::optional<std::string> rule_id, const std::string& reason) {
  // Takes the low 32 bits in little-endian order by casting each shifted value to char; a 10-byte
  // reason gives 0x0a, 0, 0, 0.
  auto le32 = [](std::size_t n) {
    return std::string{static_cast<char>(n), static_cast<char>(n >> 8), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 24)};
  };
  std::string bytes(kDecisionSealPrefix);
  bytes.append(reinterpret_cast<const char*>(previous.data()), previous.size());
  bytes.append(reinterpret_cast<const char*>(integrity.data()), integrity.size());
  bytes += static_cast<char>(outcome);
  if (rule_id) bytes.append(1, '\x01').append(le32(rule_id->size())).append(*rule_id);
  else bytes += '\0';
  return bytes.append(le32(reason.size())).append(reason);
}

TEST(DecisionSeal, IsBlake3OfTheDocumentedLayout) {
  const Digest previous = graph::blake3_digest("previous");
  const Digest integrity = graph::blake3_digest("proposal");
  struct Case {
    Outcome outcome;
    std::optional<std::string> rule_id;
    std::string reason;
  };
  // One case per outcome: no rule with an empty reason, a rule with a reason, and a rule id that
  // is present but empty.
  for (const Case& c : {Case{Outcome::Allow, std::nullopt, ""}, Case{Outcome::Deny, "korvel.default.x", "Rule x"},
                        Case{Outcome::Escalate, "", "why"}}) {
    std::optional<std::string_view> rule;
    if (c.rule_id) rule = *c.rule_id;
    EXPECT_EQ(decision_seal(previous, integrity, c.outcome, rule, c.reason),
              graph::blake3_digest(sealed_bytes(previous, integrity, static_cast<std::uint8_t>(c.outcome), c.rule_id,
                                                c.reason)));
  }
  // An absent rule id and an empty one are different decisions.
  EXPECT_NE(decision_seal(previous, integrity, Outcome::Deny, std::nullopt, "r"),
            decision_seal(previous, integrity, Outcome::Deny, "", "r"));
  // Pins the prefix length, so any change to kDecisionSealPrefix shows up here as well as in every
  // seal.
  EXPECT_EQ(kDecisionSealPrefix.size(), 23u);
}

TEST(DecisionLog, ChainsEachSealToThePreviousOne) {
  DecisionLog log;
  const Digest a = graph::blake3_digest("a");
  const Digest b = graph::blake3_digest("b");
  log.reserve_one();
  log.record(3, a, Outcome::Deny, "rule", "Rule rule triggered");
  log.reserve_one();
  log.record(7, b, Outcome::Allow, std::nullopt, "");
  log.reserve_one();
  log.record_failure(9, a);

  const auto entries = log.entries();
  ASSERT_EQ(entries.size(), 3u);
  // The expected chain starts from kNoSeal and feeds each seal into the next; the third entry uses
  // the internal-error texts that record_failure supplies.
  const Digest first = decision_seal(kNoSeal, a, Outcome::Deny, "rule", "Rule rule triggered");
  const Digest second = decision_seal(first, b, Outcome::Allow, std::nullopt, "");
  EXPECT_EQ(entries[0].seal, first);
  EXPECT_EQ(entries[1].seal, second);
  EXPECT_EQ(entries[2].seal, decision_seal(second, a, Outcome::Deny, kInternalErrorRule, kInternalErrorReason));
  EXPECT_EQ(log.rule_id(entries[1]), std::nullopt);
  EXPECT_EQ(log.rule_id(entries[2]), kInternalErrorRule);
  EXPECT_EQ(log.reason(entries[0]), "Rule rule triggered");

  EXPECT_EQ(log.first_from(0), 0u);
  // The proposals are 3, 7 and 9, so 4 and 7 both land on position 1, and 10, above them all,
  // gives 3, the number of entries.
  EXPECT_EQ(log.first_from(4), 1u);
  EXPECT_EQ(log.first_from(7), 1u);
  EXPECT_EQ(log.first_from(10), 3u);
  EXPECT_EQ(log.seal_before(0), kNoSeal);
  // Position 2 yields the seal of entry 1, the second decision.
  EXPECT_EQ(log.seal_before(2), second);
}

// Rule ids and reasons repeat: each is kept once, so an entry's size does not depend on them.
TEST(DecisionLog, KeepsEachTextOnce) {
  // Bounds an entry's size, which does not depend on how long its texts are.
  static_assert(sizeof(SealedDecision) <= 56);
  DecisionLog log;
  const std::size_t fixed = log.distinct_texts();  // the internal-error texts
  const std::string reason(10'000, 'r');
  for (EventId id = 0; id < 1'000; ++id) {
    log.reserve_one();
    log.record(id, graph::blake3_digest("p"), Outcome::Deny, "korvel.default.rule", reason);
  }
  // A thousand decisions sharing one rule and one 10,000-byte reason add only two texts; a new
  // reason then adds one more, while the rule text is reused.
  EXPECT_EQ(log.distinct_texts(), fixed + 2);
  log.reserve_one();
  log.record(1'000, graph::blake3_digest("p"), Outcome::Escalate, "korvel.default.rule", "another");
  EXPECT_EQ(log.distinct_texts(), fixed + 3);
}

}  // namespace
}  // namespace korvel::audit
