/*
 * Checks the index against brute-force scans of the stored events, over 50 seeded sessions of 60
 * events each with about a third of them ingested content. After each add, both sides are asked
 * for a random window count and about a random subset of trust names, and their answers must
 * agree.
 */
#include "policy/session_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "graph/store.h"

namespace korvel::policy {
namespace {

using graph::EventId;
using graph::ParentList;

// The session index against the literal passes over the session's events, on seeded random
// sessions with a clock that jumps both ways.
TEST(SessionIndexAgainstLiteral, WindowCountsAndTrustInputsAgree) {
  // "nobody" names no trust level, so wanting only it never matches.
  const std::vector<std::string> names{"system", "operator", "user", "external", "unknown", "nobody"};
  for (std::uint64_t seed = 1; seed <= 50; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::uint64_t now = 1'000'000;
    graph::EventStore store([&now] { return now; });
    SessionIndex index;
    for (int i = 0; i < 60; ++i) {
      // Unsigned negation turns the sum into a step back of up to 4999 ms; at most 60 such steps
      // take 299,940 ms from 1,000,000, so the clock never wraps.
      now += rng() % 5 == 0 ? -(rng() % 5000) : rng() % 3000;
      graph::EventPayload payload = graph::ToolCallProposed{};
      if (rng() % 3 == 0) payload = graph::ContentIngested{"", "", {}, 0, static_cast<std::uint8_t>(rng() % 5)};
      index.add(*store.get(store.insert(std::move(payload), ParentList{})));

      // The clock stays at or above 700,060, so taking up to 19,999 ms off it cannot wrap either.
      const std::uint64_t cutoff = now - rng() % 20000;
      std::uint64_t literal_calls = 0;
      for (EventId id : index.events()) {
        const graph::EventRecord* r = store.get(id);
        if (std::holds_alternative<graph::ToolCallProposed>(r->payload) && r->timestamp_ms >= cutoff) ++literal_calls;
      }
      ASSERT_EQ(index.proposals_since(cutoff), literal_calls);

      std::vector<std::string> wanted;
      for (const auto& n : names)
        if (rng() % 3 == 0) wanted.push_back(n);
      bool literal_met = false;
      for (EventId id : index.events())
        if (const auto* c = std::get_if<graph::ContentIngested>(&store.get(id)->payload))
          literal_met = literal_met || std::count(wanted.begin(), wanted.end(), trust_level_name(c->trust_level));
      ASSERT_EQ(index.has_input_from(wanted), literal_met);
    }
  }
}

}  // namespace
}  // namespace korvel::policy
