#include "trace/index.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <type_traits>

#include "graph/literal_graph_for_test.h"
#include "util/failing_allocator_for_test.h"

namespace korvel::trace {
namespace {

using graph::ParentList;
using Labels = std::vector<std::string_view>;

// A copy would keep the original's label table, whose keys are views into the original's texts.
static_assert(!std::is_copy_constructible_v<TraceIndex> && !std::is_copy_assignable_v<TraceIndex>);
static_assert(std::is_move_constructible_v<TraceIndex> && std::is_move_assignable_v<TraceIndex>);

graph::EventPayload payload() { return graph::ToolCallProposed{}; }

std::set<std::string> labels_of(const TraceIndex& index, EventId id) {
  auto list = index.trace_set(id);
  return {list.begin(), list.end()};
}

struct TraceFixture : ::testing::Test {
  graph::EventStore store{[] { return 0; }};
  TraceIndex index;
  EventId add(ParentList parents) { return store.insert(payload(), std::move(parents)); }
};

TEST_F(TraceFixture, SetReportsChangesAndNeverKeepsAnEmptySet) {
  EXPECT_FALSE(index.set(0, Labels{}));
  EXPECT_FALSE(index.has_labels(0));
  EXPECT_TRUE(index.set(0, Labels{"a", "b"}));
  EXPECT_FALSE(index.set(0, Labels{"b", "a", "b"}));  // same set, other order
  EXPECT_TRUE(index.set(0, Labels{"a"}));
  EXPECT_TRUE(index.set(0, Labels{}));
  EXPECT_FALSE(index.has_labels(0));
  EXPECT_TRUE(labels_of(index, 0).empty());
}

TEST_F(TraceFixture, MergeAddsAndComparisonIsExact) {
  index.merge_into(3, Labels{});
  EXPECT_FALSE(index.has_labels(3));
  index.merge_into(3, Labels{"Secret", ""});
  index.merge_into(3, Labels{"Secret"});
  EXPECT_EQ(labels_of(index, 3), (std::set<std::string>{"", "Secret"}));
  EXPECT_TRUE(index.is_traced_to(3, ""));
  EXPECT_FALSE(index.is_traced_to(3, "secret"));
  EXPECT_FALSE(index.is_traced_to(4, "Secret"));
  EXPECT_FALSE(index.is_traced_to(3, "never seen"));
}

TEST_F(TraceFixture, LabelsReachGrandchildrenThroughUnlabelledChildren) {
  add({});
  add({0, {0}});
  add({0, {1}});
  index.set(2, Labels{"mine"});
  index.merge_into(0, Labels{"x"});
  // Event 0's own set is unchanged by propagation, so nothing is pushed: derived events keep
  // what they had.
  index.propagate_from(0, store);
  EXPECT_FALSE(index.is_traced_to(1, "x"));
  // Pulling into 1 changes it, and the change reaches 2.
  index.propagate_from(1, store);
  EXPECT_EQ(labels_of(index, 2), (std::set<std::string>{"mine", "x"}));
}

TEST_F(TraceFixture, EveryEarlierEventPrefixPullsAllTheirLabels) {
  add({});
  add({});
  index.set(0, Labels{"external"});
  index.set(1, Labels{"injected"});
  add({2, {}});
  index.propagate_from(2, store);
  EXPECT_EQ(labels_of(index, 2), (std::set<std::string>{"external", "injected"}));
}

TEST_F(TraceFixture, TwoEventsThatNameEachOtherEndWithBothLabels) {
  add({0, {1}});
  add({0, {0}});
  index.set(0, Labels{"a"});
  index.set(1, Labels{"b"});
  index.propagate_from(0, store);
  EXPECT_EQ(labels_of(index, 0), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(labels_of(index, 1), (std::set<std::string>{"a", "b"}));
}

// Labels set ahead of time on ids that are then recorded as untrusted content are replaced;
// a later event that derives from every earlier one must find the next holder of each label.
TEST_F(TraceFixture, ReplacedLabelsPassToTheirNextHolder) {
  index.merge_into(1, Labels{"pre"});
  index.merge_into(3, Labels{"pre"});
  add({});
  add({1, {}});
  index.set(1, Labels{"external"});
  index.propagate_from(1, store);
  add({2, {}});
  index.propagate_from(2, store);
  EXPECT_EQ(labels_of(index, 2), (std::set<std::string>{"external"}));
  add({3, {}});
  index.propagate_from(3, store);
  add({4, {}});
  index.propagate_from(4, store);
  EXPECT_EQ(labels_of(index, 4), (std::set<std::string>{"external", "pre"}));
  index.set(3, Labels{});  // the last holder of "pre" below 4 gives it up
  add({4, {}});
  index.propagate_from(5, store);
  EXPECT_EQ(labels_of(index, 5), (std::set<std::string>{"external"}));
}

TEST_F(TraceFixture, MillionEventChainPropagatesWithoutDeepStack) {
  constexpr EventId kLength = 1'000'000;
  add({});
  for (EventId id = 1; id < kLength; ++id) add({0, {id - 1}});
  index.set(0, Labels{"seed"});
  index.merge_into(1, Labels{"other"});
  index.propagate_from(1, store);
  EXPECT_TRUE(index.is_traced_to(kLength - 1, "seed"));
}

// The index against the literal recursive procedure on seeded random graphs and operation
// sequences shaped like the engine's: insert then set/propagate, labels set on any id, later
// ids and cycles.
TEST(TraceAgainstLiteral, RandomSessionsAgree) {
  const std::vector<std::string> pool{"external", "injected", "", "a", "B"};
  for (std::uint64_t seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    graph::EventStore store([] { return 0; });
    testing::LiteralStore literal_store;
    TraceIndex index;
    testing::LiteralTrace literal;
    auto pick = [&] {
      std::set<std::string> s;
      for (auto n = rng() % 3; n > 0; --n) s.insert(pool[rng() % pool.size()]);
      return s;
    };
    auto views = [](const std::set<std::string>& s) { return std::vector<std::string_view>(s.begin(), s.end()); };
    const EventId n = 10 + rng() % 30;
    for (EventId id = 0; id < n; ++id) {
      ParentList parents = testing::random_parents(rng, id);
      literal_store.insert(parents.to_vector());
      store.insert(payload(), parents);
      if (rng() % 3 == 0) {
        auto s = pick();
        index.set(id, views(s));
        literal.set(id, s);
      }
      index.propagate_from(id, store);
      literal.propagate_from(id, literal_store);
      if (rng() % 3 == 0) {  // a label set on an earlier, current or later id
        const EventId target = rng() % (id + 4);
        auto s = pick();
        index.merge_into(target, views(s));
        literal.merge_into(target, s);
        index.propagate_from(target, store);
        literal.propagate_from(target, literal_store);
      }
    }
    for (EventId id = 0; id < n + 5; ++id) ASSERT_EQ(labels_of(index, id), literal.get(id)) << "id " << id;
    // The read access rule evaluation uses: labels by id, holders in ascending order.
    for (const std::string& text : pool) {
      const auto label = index.find_label(text);
      std::set<EventId> expected;
      for (const auto& [id, set] : literal.sets)
        if (set.contains(text)) expected.insert(id);
      if (!label) {
        EXPECT_TRUE(expected.empty()) << text;
        continue;
      }
      EXPECT_EQ(index.label_text(*label), text);
      std::vector<EventId> holders;
      for (auto h = index.next_holder(*label, 0); h; h = index.next_holder(*label, *h + 1)) holders.push_back(*h);
      EXPECT_EQ(holders, std::vector<EventId>(expected.begin(), expected.end())) << text;
      EXPECT_EQ(index.holder_count(*label), expected.size()) << text;
      for (EventId id : holders) {
        const auto labels = index.labels_of(id);
        EXPECT_TRUE(std::is_sorted(labels.begin(), labels.end()));
        EXPECT_TRUE(std::binary_search(labels.begin(), labels.end(), *label));
      }
    }
  }
}

// One allocation fails somewhere in a run of label changes, every position in turn. Adding a
// single label is all-or-nothing; a replacement may be left partly done, but never
// inconsistent: an event that derives from all earlier ones must still gather exactly their
// labels. (An interrupted interning used to leave the label tables of unequal length, and the
// next label's holder was then read past the end of one of them.)
TEST(TraceUnderAllocationFailure, EveryFailedStepLeavesAConsistentIndex) {
  struct Step {
    bool replace;  // set instead of merge_into
    EventId id;
    Labels labels;
  };
  const std::vector<Step> steps = {
      {false, 0, {"external"}}, {false, 6, {"pre"}},   {false, 2, {"new"}},
      {false, 2, {"external"}}, {true, 6, {"external", "late"}}, {true, 2, {"new", "other"}},
      {false, 1, {"pre"}},      {true, 1, {}}};
  std::uint64_t injected = 0;
  for (std::uint64_t fail_at = 1;; ++fail_at) {
    SCOPED_TRACE("allocation " + std::to_string(fail_at));
    graph::EventStore store([] { return 0; });
    TraceIndex index;
    for (EventId id = 0; id < 4; ++id) store.insert(payload(), ParentList{id, {}});
    testing::FaultPlan<> plan(fail_at);
    for (const Step& step : steps) {
      std::vector<std::set<std::string>> before;
      for (EventId id = 0; id < 8; ++id) before.push_back(labels_of(index, id));
      const bool threw = plan.run([&] {
        if (step.replace) index.set(step.id, step.labels);
        else index.merge_into(step.id, step.labels);
      });
      if (threw && step.labels.size() == 1 && !step.replace) {
        for (EventId id = 0; id < 8; ++id) ASSERT_EQ(labels_of(index, id), before[id]) << "id " << id;
      }
    }
    // Every event below 4 is a parent of the new event 4 through its prefix.
    std::set<std::string> expected = labels_of(index, 4);
    for (EventId id = 0; id < 4; ++id) expected.merge(labels_of(index, id));
    store.insert(payload(), ParentList{4, {}});
    index.propagate_from(4, store);
    EXPECT_EQ(labels_of(index, 4), expected);
    if (!plan.injected()) break;
    ++injected;
  }
  EXPECT_GT(injected, 10u);
}

}  // namespace
}  // namespace korvel::trace
