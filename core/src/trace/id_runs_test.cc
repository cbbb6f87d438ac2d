#include "trace/id_runs.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <set>

namespace korvel::trace {
namespace {

constexpr EventId kMax = std::numeric_limits<EventId>::max();

void expect_same(const IdRuns& runs, const std::set<EventId>& model, const std::set<EventId>& probes) {
  ASSERT_EQ(runs.empty(), model.empty());
  EXPECT_EQ(runs.size(), model.size());
  if (!model.empty()) {
    EXPECT_EQ(runs.min(), *model.begin());
  }
  for (EventId id : probes) {
    EXPECT_EQ(runs.contains(id), model.contains(id)) << "id " << id;
    auto next = model.lower_bound(id);
    EXPECT_EQ(runs.next_from(id), next == model.end() ? std::nullopt : std::optional(*next)) << "from " << id;
    std::optional<EventId> absent = id;
    while (absent && model.contains(*absent)) absent = *absent == kMax ? std::nullopt : std::optional(*absent + 1);
    EXPECT_EQ(runs.next_absent_from(id), absent) << "absent from " << id;
  }
}

TEST(IdRuns, ConsecutiveIdsShareOneRun) {
  IdRuns runs;
  for (EventId id = 10; id < 1000; ++id) runs.insert(id);
  runs.insert(9);     // joins the run at its front
  runs.insert(500);   // already held
  EXPECT_EQ(runs.run_count(), 1u);
  EXPECT_EQ(runs.min(), 9u);
  runs.erase(500);    // splits it
  EXPECT_EQ(runs.run_count(), 2u);
  runs.insert(500);   // and joins it again
  EXPECT_EQ(runs.run_count(), 1u);
}

TEST(IdRuns, TheNextSmallestHolderFollowsAnErasedMinimum) {
  IdRuns runs;
  for (EventId id : {7u, 3u, 4u, 20u}) runs.insert(id);
  runs.erase(3);
  EXPECT_EQ(runs.min(), 4u);
  runs.erase(4);
  EXPECT_EQ(runs.min(), 7u);
  runs.erase(7);
  EXPECT_EQ(runs.min(), 20u);
  runs.erase(20);
  EXPECT_TRUE(runs.empty());
  runs.erase(20);  // not held: nothing happens
  EXPECT_TRUE(runs.empty());
}

TEST(IdRuns, TheExtremeIdsNeedNoOnePastTheEnd) {
  IdRuns runs;
  runs.insert(kMax);
  runs.insert(kMax - 1);
  runs.insert(0);
  EXPECT_EQ(runs.run_count(), 2u);
  EXPECT_TRUE(runs.contains(kMax));
  runs.erase(kMax);
  EXPECT_FALSE(runs.contains(kMax));
  EXPECT_TRUE(runs.contains(kMax - 1));
  runs.erase(0);
  EXPECT_EQ(runs.min(), kMax - 1);
}

// Random inserts and erases on a narrow range, so that runs meet, split and vanish often.
TEST(IdRuns, AgreesWithAnOrderedSetOnRandomOperations) {
  for (std::uint64_t seed = 1; seed <= 100; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    IdRuns runs;
    std::set<EventId> model;
    std::set<EventId> probes{0, 1, kMax - 1, kMax};
    for (int step = 0; step < 400; ++step) {
      EventId id = rng() % 40;
      if (rng() % 16 == 0) id = kMax - rng() % 3;
      probes.insert(id);
      if (rng() % 3 == 0) {
        runs.erase(id);
        model.erase(id);
      } else {
        runs.insert(id);
        model.insert(id);
      }
      ASSERT_NO_FATAL_FAILURE(expect_same(runs, model, probes));
    }
  }
}

}  // namespace
}  // namespace korvel::trace
