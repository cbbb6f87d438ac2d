/*
 * Exercises the event store: insert hands out ids from zero in order, stamps each record from the
 * clock given to the constructor, keeps the parent list exactly as passed, and seals a digest over
 * the digests of those parents already stored. Fixed cases pin down several edge cases: repeats,
 * unknown and later ids, prefixes that run past the stored events, and a throwing clock, which
 * must leave ids, records and edge count untouched. Causal chains are checked by table and on a
 * million-event chain. Seeded random sessions compare parents, edges, digests, chains and child
 * lookups with the literal store, and every digest with compute_integrity.
 */
#include "graph/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <set>

#include "graph/literal_graph_for_test.h"

namespace korvel::graph {
namespace {

// A fixed payload for tests where only ids, parents and digests matter; only the trust byte can
// vary.
EventPayload content(std::uint8_t trust = 2) { return ContentIngested{"", "", blake3_digest(""), 0, trust}; }

struct StoreFixture : ::testing::Test {
  std::uint64_t now = 1000;
  // The clock returns now and then advances it, so the first insert is stamped 1000, the second
  // 1001 and so on.
  EventStore store{[this] { return now++; }};
  // Builds ParentList{prefix, ids}: a prefix of n names ids 0 to n-1 ahead of the explicit ids, as
  // the prefix test below shows.
  EventId add(std::vector<EventId> explicit_ids, std::uint64_t prefix = 0) {
    return store.insert(content(), ParentList{prefix, std::move(explicit_ids)});
  }
};

TEST_F(StoreFixture, IdsCountFromZeroAndRecordsKeepWhatWasPassed) {
  EXPECT_EQ(add({}), 0u);
  // The repeated 0 and the never-stored 99 are kept as given; the second insert gets id 1 because
  // ids count from 0.
  EXPECT_EQ(add({0, 0, 99}), 1u);
  const EventRecord* r = store.get(1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->id, 1u);
  // 1001 because the first insert consumed the clock's 1000.
  EXPECT_EQ(r->timestamp_ms, 1001u);
  EXPECT_EQ(r->schema_version, 1u);
  EXPECT_EQ(r->parents.to_vector(), (std::vector<EventId>{0, 0, 99}));
  EXPECT_EQ(store.get(2), nullptr);
  EXPECT_EQ(store.next_id(), 2u);
  // One edge per listed parent, the repeat and the unknown 99 included: none from the first record
  // plus three here.
  EXPECT_EQ(store.edge_count(), 3u);
}

TEST_F(StoreFixture, DigestCoversStoredParentsOnlyAndRepeatsCount) {
  add({});
  const Digest d0 = store.get(0)->integrity;
  add({0, 7, 0});  // 7 is not stored: it contributes nothing
  const EventRecord* r = store.get(1);
  // Each occurrence of a stored parent contributes its digest, so 0 named twice gives d0 twice;
  // the 1 after the id is the schema version checked in the first test.
  const std::vector<Digest> expected{d0, d0};
  EXPECT_EQ(r->integrity, compute_integrity(1, 1, r->timestamp_ms, r->payload, expected));
}

TEST_F(StoreFixture, SelfAndLaterIdsAreNeverFoundWhileHashing) {
  // Event 0 names itself and the next id; neither is stored while its digest is computed, so the
  // digest list is empty.
  add({0, 1});
  const EventRecord* r = store.get(0);
  EXPECT_EQ(r->integrity, compute_integrity(0, 1, r->timestamp_ms, r->payload, {}));
}

TEST_F(StoreFixture, PrefixBeyondTheStoredEventsKeepsItsIds) {
  add({});
  add({5}, 3);  // names 0, 1 (itself), 2, then 5
  EXPECT_EQ(store.get(1)->parents.to_vector(), (std::vector<EventId>{0, 1, 2, 5}));
  // Only event 0 was stored when event 1 was sealed, so 1, 2 and 5 add no digest.
  const std::vector<Digest> expected{store.get(0)->integrity};
  EXPECT_EQ(store.get(1)->integrity,
            compute_integrity(1, 1, store.get(1)->timestamp_ms, store.get(1)->payload, expected));
}

TEST(StoreClock, AClockThatThrowsLeavesTheStoreAsItWas) {
  bool fail = false;
  // The clock works for the first insert and throws from then on until fail is reset.
  EventStore store([&]() -> std::uint64_t {
    if (fail) throw std::runtime_error("clock");
    return 7;
  });
  store.insert(content(), ParentList{});
  fail = true;
  // The failed insert would have added three edges (0 from the prefix, then 0 and 5); none of
  // them, no record and no id may remain.
  EXPECT_THROW(store.insert(content(), ParentList{1, {0, 5}}), std::runtime_error);
  EXPECT_EQ(store.next_id(), 1u);
  EXPECT_EQ(store.events().size(), 1u);
  EXPECT_EQ(store.edge_count(), 0u);
  fail = false;
  // The id the failed insert would have taken is handed out now.
  EXPECT_EQ(store.insert(content(), ParentList{}), 1u);
}

TEST(SystemClock, ReadsMillisecondsSinceTheEpoch) {
  EXPECT_GT(system_clock_ms(), 1'600'000'000'000u);  // after 2020
}

// One table row: the explicit parents of each event in insert order, the id asked about, and the
// expected chain.
struct ChainCase {
  const char* what;
  std::vector<std::vector<EventId>> parents;  // explicit parents by event
  EventId of;
  std::vector<EventId> chain;
};

class CausalChain : public ::testing::TestWithParam<ChainCase> {};

TEST_P(CausalChain, ListsEveryAncestorOnceAscending) {
  EventStore store([] { return 0; });
  // Prefix 0, so only the explicit ids act as parents; the clock is constant because timestamps
  // play no part in chains.
  for (const auto& p : GetParam().parents) store.insert(content(), ParentList{0, p});
  EXPECT_EQ(store.causal_chain(GetParam().of), GetParam().chain);
}

// Rows show the chain leaves out the starting id even inside a cycle, lists an ancestor that was
// named but never stored, lists a repeated parent once, and is empty for an unknown id or an event
// without parents.
INSTANTIATE_TEST_SUITE_P(
    Cases, CausalChain,
    ::testing::Values(ChainCase{"unknown id", {{}}, 9, {}}, ChainCase{"no parents", {{}}, 0, {}},
                      ChainCase{"diamond", {{}, {0}, {0}, {1, 2}}, 3, {0, 1, 2}},
                      ChainCase{"unstored ancestor listed", {{}, {0, 42}, {1}}, 2, {0, 1, 42}},
                      ChainCase{"cycle back to start", {{1}, {0}}, 0, {1}},
                      ChainCase{"duplicates", {{}, {0, 0}}, 1, {0}}),
    [](const auto& info) {
      // gtest parameter names may hold only letters, digits and underscores, so spaces become
      // underscores.
      std::string name = info.param.what;
      for (char& c : name)
        if (c == ' ') c = '_';
      return name;
    });

TEST(CausalChainLong, MillionEventChainNeedsNoDeepStack) {
  EventStore store([] { return 0; });
  constexpr EventId kLength = 1'000'000;
  store.insert(content(), ParentList{});
  // Event i names only i-1, so the chain of the last event holds every earlier id; a recursive
  // walk would nest a million calls deep.
  for (EventId id = 1; id < kLength; ++id) store.insert(content(), ParentList{0, {id - 1}});
  EXPECT_EQ(store.causal_chain(kLength - 1).size(), kLength - 1);
}

// The compact store against the literal one on seeded random graphs with repeats, unknown ids,
// later ids and cycles: parents, edge list, digests and causal chains all agree.
TEST(StoreAgainstLiteral, RandomGraphsAgree) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    // Labels every failure with the seed so that the graph can be rebuilt.
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    EventStore store([] { return 5; });
    testing::LiteralStore literal;
    std::vector<Digest> digests;
    // Between 20 and 59 events per graph.
    const EventId n = 20 + rng() % 40;
    for (EventId id = 0; id < n; ++id) {
      ParentList parents = testing::random_parents(rng, id);
      const std::vector<EventId> expanded = parents.to_vector();
      // Both stores must assign the same id, so both count from zero in step.
      ASSERT_EQ(store.insert(content(), parents), literal.insert(expanded));
      std::vector<Digest> found;
      // digests holds one entry per inserted event, indexed by id, so p below its size is exactly
      // a parent already stored; unknown, self and later ids are skipped and repeats are kept.
      for (EventId p : expanded)
        if (p < digests.size()) found.push_back(digests[p]);
      const EventRecord& r = *store.get(id);
      ASSERT_EQ(r.parents.to_vector(), expanded);
      ASSERT_EQ(r.integrity, compute_integrity(id, 1, 5, r.payload, found));
      digests.push_back(r.integrity);
    }
    // store.edges() is a view; copying it lets order and repeats be compared with the literal
    // vector element by element.
    std::vector<Edge> edges(store.edges().begin(), store.edges().end());
    EXPECT_EQ(edges, literal.edges);
    EXPECT_EQ(store.edges().size(), literal.edges.size());
    // Ids from n to n+4, and 1000001, were never stored, so answers for unknown ids must agree
    // too.
    for (EventId id = 0; id < n + 5; ++id) EXPECT_EQ(store.causal_chain(id), literal.causal_chain(id)) << id;
    EXPECT_EQ(store.causal_chain(1000001), literal.causal_chain(1000001));
    // Children: records after the id whose prefix exceeds it, then those naming it explicitly.
    for (EventId id = 0; id < n + 5; ++id) {
      // Literal edges may repeat a pair, so the expected children form a set; found is a multiset
      // so that a child reported by both lookups shows up in its size.
      std::set<EventId> expected;
      for (const Edge& edge : literal.edges)
        if (edge.from == id) expected.insert(edge.to);
      std::multiset<EventId> found;
      for (EventId child : store.records_with_prefix_in(id)) found.insert(child);
      // explicit_children gives a cursor that next_explicit_child advances until it returns an
      // empty optional.
      auto walk = store.explicit_children(id);
      while (auto child = store.next_explicit_child(walk)) found.insert(*child);
      EXPECT_EQ(std::set<EventId>(found.begin(), found.end()), expected) << id;
      EXPECT_EQ(found.size(), expected.size()) << id << ": a child found twice";
      // A window of prefixes: the records whose prefix lies in (id, high].
      const EventId high = id + rng() % 8;
      std::multiset<EventId> in_window;
      for (EventId other = 0; other < n; ++other)
        if (const std::uint64_t prefix = store.get(other)->parents.prefix; prefix > id && prefix <= high)
          in_window.insert(other);
      const auto window = store.records_with_prefix_in(id, high);
      EXPECT_EQ(std::multiset<EventId>(window.begin(), window.end()), in_window) << id << " to " << high;
    }
  }
}

// Payloads of every kind whose texts come from a small set per session, so that header
// lengths (66 to about 5,000 bytes) repeat and cross chunk boundaries.
EventPayload random_payload(std::mt19937_64& rng, const std::vector<std::string>& texts) {
  // Drawing from a handful of texts makes payloads of equal size recur within a session.
  auto text = [&] { return texts[rng() % texts.size()]; };
  Digest d{};
  // Only the first byte of the digest varies.
  d[0] = static_cast<std::uint8_t>(rng());
  switch (rng() % 3) {
    case 0:
      return ContentIngested{text(), text(), d, static_cast<std::uint32_t>(rng()), static_cast<std::uint8_t>(rng() % 5)};
    case 1: {
      // Zero to three keys, possibly equal, put in ascending order.
      std::vector<std::string> keys(rng() % 4);
      for (std::string& key : keys) key = text();
      std::sort(keys.begin(), keys.end());
      return ToolCallProposed{text(), d, static_cast<std::uint32_t>(rng()), std::move(keys), text()};
    }
    default:
      return ToolResultRecorded{text(), d, static_cast<std::uint32_t>(rng()), 0, static_cast<std::uint32_t>(rng())};
  }
}

// The parent lists the engine's edge modes produce, plus what only a host could pass.
ParentList random_shape(std::mt19937_64& rng, EventId id) {
  // About one draw in six gives an id that is never stored, one in six the id itself or up to two
  // past it, and the rest an earlier, stored id (0 for the first event, which is then itself).
  auto some_id = [&]() -> EventId {
    const auto kind = rng() % 6;
    if (kind == 0) return 1'000'000 + rng() % 3;  // never stored
    if (kind == 1) return id + rng() % 3;         // itself or later
    return id == 0 ? 0 : rng() % id;              // stored
  };
  ParentList parents;
  // Cases 0 and 1 share one shape, so prefix-only lists come up twice as often as each other
  // shape.
  switch (rng() % 5) {
    case 0:  // every earlier event
    case 1:
      parents.prefix = id;
      break;
    case 2:  // every earlier event, then inputs (repeats included)
      parents.prefix = id;
      for (auto n = rng() % 4; n > 0; --n) parents.explicit_ids.push_back(some_id());
      break;
    case 3:  // inputs only, with duplicates
      for (auto n = rng() % 6; n > 0; --n) parents.explicit_ids.push_back(some_id());
      // Repeating the first id guarantees a duplicate whenever the list is non-empty.
      if (!parents.explicit_ids.empty()) parents.explicit_ids.push_back(parents.explicit_ids.front());
      break;
    default:  // a result: its call
      parents.explicit_ids.push_back(some_id());
  }
  return parents;
}

// The store seals through the incremental sealer; every digest is the literal one.
TEST(StoreSealing, RandomSessionsMatchTheLiteralDigest) {
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    std::vector<std::string> texts{"", "a"};
    // Five texts of random length below 1000 beside the empty and the one-character text.
    for (int i = 0; i < 5; ++i) texts.push_back(std::string(rng() % 1000, 'x'));
    std::uint64_t now = 1'700'000'000'000;
    // The clock advances 0 to 2 ms per read, so neighbouring events may share a timestamp.
    EventStore store([&] { return now += rng() % 3; });
    std::vector<Digest> digests;
    for (EventId id = 0; id < 700; ++id) {
      const ParentList parents = random_shape(rng, id);
      store.insert(random_payload(rng, texts), parents);
      std::vector<Digest> found;
      // Collects the digests of parents already inserted, in the order for_each visits them,
      // repeats kept.
      parents.for_each([&](EventId p) {
        if (p < digests.size()) found.push_back(digests[p]);
      });
      const EventRecord& r = *store.get(id);
      // The timestamp is read back from the record because the clock is random.
      ASSERT_EQ(r.integrity, compute_integrity(id, 1, r.timestamp_ms, r.payload, found)) << "event " << id;
      digests.push_back(r.integrity);
    }
  }
}

// A clock that throws leaves no trace either: the id is not used up, so ids stay positions.
TEST(StoreUnderClockFailure, TheIdIsNotUsedUp) {
  bool fail = true;
  EventStore store([&] {
    // The clock fails from the very first insert, before any record exists.
    if (fail) throw std::runtime_error("clock failed");
    return std::uint64_t{7};
  });
  EXPECT_THROW(store.insert(content(), ParentList{0, {3}}), std::runtime_error);
  // The failed first insert did not reserve id 0.
  EXPECT_EQ(store.next_id(), 0u);
  EXPECT_EQ(store.edge_count(), 0u);
  fail = false;
  EXPECT_EQ(store.insert(content(), ParentList{}), 0u);
  ASSERT_NE(store.get(0), nullptr);
  // Timestamp 7 shows the successful insert read the clock afresh.
  EXPECT_EQ(store.get(0)->timestamp_ms, 7u);
}

}  // namespace
}  // namespace korvel::graph
