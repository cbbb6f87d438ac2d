#include "graph/store.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <unordered_set>

#include "util/reserve.h"

namespace korvel::graph {

std::uint64_t system_clock_ms() {
  using namespace std::chrono;
  const auto since_epoch = system_clock::now().time_since_epoch();
  const auto ms = duration_cast<milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

EventStore::EventStore(Clock clock, util::HashSeed seed)
    : clock_(std::move(clock)), seed_(seed), first_child_of_unstored_(0, util::SeededIdHash{seed}) {}

EventId EventStore::insert(EventPayload payload, ParentList parents) {
  // Everything that can fail (the clock, allocations, sealing) comes first, while the store is
  // untouched; then one append that either happens or not, and steps that cannot fail. So an
  // exception leaves the store as it was, id counter included.
  const EventId id = next_id_;
  const std::uint64_t timestamp_ms = clock_();
  keep_prefix_stored(parents);
  ChildLinks children = plan_child_links(id, parents);
  const Digest integrity = seal(id, timestamp_ms, payload, parents);

  events_.emplace_back(
      EventRecord{id, timestamp_ms, kSchemaVersion, std::move(parents), std::move(payload), integrity});
  digests_.push_back(integrity);
  link_children(id, children);
  edge_count_ += events_.back().parents.size();
  if (next_id_ != std::numeric_limits<EventId>::max()) ++next_id_;  // saturates
  return id;
}

EventId EventStore::insert(EventPayload payload, std::span<const std::pair<EventId, EdgeType>> edges) {
  ParentList parents;
  parents.explicit_ids.reserve(edges.size());
  for (const auto& [from, kind] : edges) parents.explicit_ids.push_back(from);
  return insert(std::move(payload), std::move(parents));
}

// The prefix names ids before this one only, so that children can be found by position.
void EventStore::keep_prefix_stored(ParentList& parents) const {
  if (parents.prefix <= events_.size()) return;
  std::vector<EventId> ids;
  for (EventId extra = events_.size(); extra < parents.prefix; ++extra) ids.push_back(extra);
  ids.insert(ids.end(), parents.explicit_ids.begin(), parents.explicit_ids.end());
  parents.prefix = events_.size();
  parents.explicit_ids = std::move(ids);
}

Digest EventStore::seal(EventId id, std::uint64_t timestamp_ms, const EventPayload& payload,
                        const ParentList& parents) {
  // Only ids stored before this insertion are found, so the record never hashes itself.
  std::vector<Digest> explicit_digests;
  explicit_digests.reserve(parents.explicit_ids.size());
  for (EventId parent : parents.explicit_ids)
    if (parent < digests_.size()) explicit_digests.push_back(digests_[parent]);
  const std::vector<std::uint8_t> header = record_header(id, kSchemaVersion, timestamp_ms, payload);
  return sealer_.seal(header, digests_, parents.prefix, explicit_digests);
}

std::uint64_t EventStore::first_child(EventId id) const {
  if (id < first_child_.size()) return first_child_[id];
  auto it = first_child_of_unstored_.find(id);
  return it == first_child_of_unstored_.end() ? 0 : it->second;
}

// The record's explicit parents beyond its prefix, each once, and list heads for those not
// stored yet that no record named before; room for everything link_children adds.
EventStore::ChildLinks EventStore::plan_child_links(EventId id, const ParentList& parents) {
  ChildLinks plan{{}, UnstoredHeads(0, util::SeededIdHash{seed_})};
  const std::vector<EventId>& ids = parents.explicit_ids;
  plan.parents.reserve(ids.size());
  constexpr std::size_t kLinearDedupLimit = 32;
  std::unordered_set<EventId, util::SeededIdHash> seen(0, util::SeededIdHash{seed_});
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const EventId parent = ids[i];
    if (parent < parents.prefix) continue;  // found through the prefix
    // A record that names a parent twice is one child.
    const bool repeated = ids.size() <= kLinearDedupLimit
                              ? std::find(ids.begin(), ids.begin() + i, parent) != ids.begin() + i
                              : !seen.insert(parent).second;
    if (repeated) continue;
    plan.parents.push_back(parent);
    if (parent > id && !first_child_of_unstored_.contains(parent)) plan.new_heads.emplace(parent, 0);
  }
  util::reserve_more(links_, plan.parents.size());
  util::reserve_more(first_child_, 1);
  util::reserve_more(digests_, 1);
  if (parents.prefix > 0) {
    util::reserve_more(prefixes_, 1);
    util::reserve_more(prefixed_ids_, 1);
  }
  // Buckets enough that merging the new heads cannot rehash. (Only when there are some: a
  // reserve may also shrink the table.)
  if (!plan.new_heads.empty()) first_child_of_unstored_.reserve(first_child_of_unstored_.size() + plan.new_heads.size());
  return plan;
}

// Cannot fail: plan_child_links made room for every element and node added here.
void EventStore::link_children(EventId id, ChildLinks& plan) {
  // Children named while this id was not stored yet move to the dense index.
  auto pending = first_child_of_unstored_.find(id);
  first_child_.push_back(pending == first_child_of_unstored_.end() ? 0 : pending->second);
  if (pending != first_child_of_unstored_.end()) first_child_of_unstored_.erase(pending);
  first_child_of_unstored_.merge(plan.new_heads);  // moves the nodes, allocates nothing
  if (const std::uint64_t prefix = events_.back().parents.prefix; prefix > 0) {
    // At the end in the engine's sessions; within the room reserved, so nothing is allocated.
    const auto at = std::upper_bound(prefixes_.begin(), prefixes_.end(), prefix) - prefixes_.begin();
    prefixes_.insert(prefixes_.begin() + at, prefix);
    prefixed_ids_.insert(prefixed_ids_.begin() + at, id);
  }

  for (EventId parent : plan.parents) {
    std::uint64_t& head =
        parent < first_child_.size() ? first_child_[parent] : first_child_of_unstored_.find(parent)->second;
    links_.push_back(ChildLink{id, head});
    head = links_.size();
  }
}

const EventRecord* EventStore::get(EventId id) const {
  // Ids equal positions. (Only after 2^64 insertions, which no memory holds, could an id sit
  // elsewhere, once the counter has saturated.)
  if (id < events_.size() && events_[id].id == id) return &events_[id];
  return nullptr;
}

std::vector<EventId> EventStore::causal_chain(EventId id) const {
  std::vector<bool> seen_stored(events_.size());
  // Ids that name no stored event; the host chooses them, hence the keyed hash.
  std::unordered_set<EventId, util::SeededIdHash> seen_other(0, util::SeededIdHash{seed_});
  auto mark = [&](EventId x) {
    if (x < seen_stored.size()) {
      if (seen_stored[x]) return false;
      seen_stored[x] = true;
      return true;
    }
    return seen_other.insert(x).second;
  };

  std::vector<EventId> stack{id};
  std::uint64_t prefix_pushed = 0;  // ids [0, prefix_pushed) are already on the stack or seen
  while (!stack.empty()) {
    const EventId x = stack.back();
    stack.pop_back();
    if (!mark(x)) continue;
    const EventRecord* record = get(x);
    if (record == nullptr) continue;
    for (; prefix_pushed < record->parents.prefix; ++prefix_pushed) stack.push_back(prefix_pushed);
    stack.insert(stack.end(), record->parents.explicit_ids.begin(), record->parents.explicit_ids.end());
  }

  std::vector<EventId> chain;
  for (EventId x = 0; x < seen_stored.size(); ++x)
    if (seen_stored[x] && x != id) chain.push_back(x);
  std::vector<EventId> others(seen_other.begin(), seen_other.end());
  std::sort(others.begin(), others.end());
  for (EventId x : others)
    if (x != id) chain.push_back(x);  // every such id exceeds the stored ones
  return chain;
}

EdgeList::iterator::iterator(const EventStore* store, std::size_t record, std::uint64_t parent)
    : store_(store), record_(record), parent_(parent) {
  skip_empty_records();
}

void EdgeList::iterator::skip_empty_records() {
  const auto& events = store_->events();
  while (record_ < events.size() && parent_ >= events[record_].parents.size()) {
    ++record_;
    parent_ = 0;
  }
}

Edge EdgeList::iterator::operator*() const {
  const EventRecord& record = store_->events()[record_];
  return Edge{record.parents[parent_], record.id, EdgeType::DataFlow};
}

EdgeList::iterator& EdgeList::iterator::operator++() {
  ++parent_;
  skip_empty_records();
  return *this;
}

EdgeList::iterator EdgeList::begin() const { return iterator(store_, 0, 0); }
EdgeList::iterator EdgeList::end() const { return iterator(store_, store_->events().size(), 0); }
std::uint64_t EdgeList::size() const { return store_->edge_count(); }

}  // namespace korvel::graph
