// Allocation failures injected into EventStore::insert, one allocation at a time: an insert
// that fails leaves the store (and its sealer) as it was, and the next one seals exactly.
// Its own executable, because it replaces the global operator new.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "graph/store.h"

namespace {

// Allocations left before one fails; negative: none fails.
long allocations_before_failure = -1;

}  // namespace

// Not inlined, so that the compiler pairs new with delete and not malloc with delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (allocations_before_failure == 0) {
    allocations_before_failure = -1;
    throw std::bad_alloc();
  }
  if (allocations_before_failure > 0) --allocations_before_failure;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace korvel::graph {
namespace {

EventPayload proposal(std::size_t tool_len) {
  return ToolCallProposed{std::string(tool_len, 't'), blake3_digest("{}"), 2, {"url"}, ""};
}

struct Snapshot {
  EventId next_id;
  std::size_t events;
  std::uint64_t edges;
  std::vector<std::vector<EventId>> children;  // explicit children of ids 0 to 9 and of 2000
  bool operator==(const Snapshot&) const = default;
};

Snapshot snapshot(const EventStore& store) {
  Snapshot s{store.next_id(), store.events().size(), store.edge_count(), {}};
  for (EventId id : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 2000}) {
    std::vector<EventId> children;
    store.for_each_explicit_child(id, [&](EventId child) { children.push_back(child); });
    std::sort(children.begin(), children.end());
    s.children.push_back(children);
  }
  return s;
}

std::vector<Digest> parent_digests(const EventStore& store, const ParentList& parents) {
  std::vector<Digest> found;
  parents.for_each([&](EventId p) {
    if (const EventRecord* r = store.get(p)) found.push_back(r->integrity);
  });
  return found;
}

struct FaultCase {
  const char* what;
  std::size_t tool_len;  // header length of the insert that fails
  ParentList parents;
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }

class StoreFaults : public ::testing::TestWithParam<FaultCase> {};

// A session of 400 events, most with tool names of 5 bytes and every earlier event as parents,
// so that the sealer keeps values; the last 100 use another length, so that one must grow.
void record_session(EventStore& store) {
  for (EventId id = 0; id < 400; ++id) {
    ParentList parents{id, {}};
    if (id % 50 == 7) parents.explicit_ids = {id + 3, 2000, 1};  // later and unknown ids
    store.insert(proposal(id < 300 ? 5 : 9), parents);
  }
}

TEST_P(StoreFaults, AFailedInsertLeavesTheStoreAsItWas) {
  const FaultCase& c = GetParam();
  for (long k = 0;; ++k) {
    SCOPED_TRACE("allocation " + std::to_string(k));
    EventStore store([] { return 42; });
    record_session(store);
    const Snapshot before = snapshot(store);

    allocations_before_failure = k;
    bool failed = false;
    try {
      store.insert(proposal(c.tool_len), c.parents);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    allocations_before_failure = -1;
    if (!failed) break;  // k passed the insert's last allocation

    ASSERT_EQ(snapshot(store), before);
    const EventId id = store.insert(proposal(c.tool_len), c.parents);
    ASSERT_EQ(id, before.next_id);
    const EventRecord& r = *store.get(id);
    ASSERT_EQ(r.integrity, compute_integrity(id, 1, 42, r.payload, parent_digests(store, r.parents)));
    // And the sealer's kept values still serve the next event exactly.
    const ParentList next{store.events().size(), {}};
    const EventId after = store.insert(proposal(5), next);
    ASSERT_EQ(store.get(after)->integrity,
              compute_integrity(after, 1, 42, store.get(after)->payload, parent_digests(store, next)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StoreFaults,
    ::testing::Values(FaultCase{"kept_length_grows", 5, ParentList{400, {}}},
                      FaultCase{"new_header_length", 700, ParentList{400, {}}},
                      FaultCase{"explicit_parents", 9, ParentList{400, {3, 3, 401, 405, 2000, 1'000'000}}},
                      FaultCase{"inputs_only", 9, ParentList{0, {0, 1, 402, 402}}}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace korvel::graph
