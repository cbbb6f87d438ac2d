// The append-only event store: records in insertion order (a record's id is its position),
// their causal edges, and the causal chain of an event.
//
// Guarantees: ids are handed out from 0 in insertion order; records never change or move once
// stored (references stay valid for the store's life); `get` of a stored id is O(1); sealing a
// record costs its header, its explicit parents and O(log n) BLAKE3 compressions however many
// earlier events its prefix names (graph/sealer.h), the digests of all stored events being kept
// as one contiguous run. An insertion that throws (the clock, or std::bad_alloc) leaves the
// store as it was. Not thread-safe: the engine's lock serialises access.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/edges.h"
#include "graph/event.h"
#include "graph/sealer.h"
#include "util/seeded_hash.h"

namespace korvel::graph {

// Milliseconds since the Unix epoch; 0 for a clock that reads earlier than the epoch.
using Clock = std::function<std::uint64_t()>;
std::uint64_t system_clock_ms();

class EventStore;

// The store's edges in insertion order: each record's parents, record by record.
class EdgeList {
 public:
  class iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Edge;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = Edge;

    Edge operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& other) const {
      return record_ == other.record_ && parent_ == other.parent_;
    }

   private:
    friend class EdgeList;
    iterator(const EventStore* store, std::size_t record, std::uint64_t parent);
    void skip_empty_records();
    const EventStore* store_;
    std::size_t record_;
    std::uint64_t parent_;
  };

  explicit EdgeList(const EventStore& store) : store_(&store) {}
  iterator begin() const;
  iterator end() const;
  std::uint64_t size() const;

 private:
  const EventStore* store_;
};

class EventStore {
 public:
  explicit EventStore(Clock clock = system_clock_ms, util::HashSeed seed = util::random_seed());

  // Appends one record whose parents are `parents` (all DataFlow edges) and returns its id.
  // Parent ids need not be stored; those that are not contribute no digest.
  EventId insert(EventPayload payload, ParentList parents);
  // The same, with the edges listed one by one.
  EventId insert(EventPayload payload, std::span<const std::pair<EventId, EdgeType>> edges);

  const EventRecord* get(EventId id) const;

  // Every ancestor of the event, ascending, without the event itself. Iterative: no depth limit.
  std::vector<EventId> causal_chain(EventId id) const;

  const std::deque<EventRecord>& events() const { return events_; }
  EdgeList edges() const { return EdgeList(*this); }
  std::uint64_t edge_count() const { return edge_count_; }
  EventId next_id() const { return next_id_; }
  // The clock that stamps the records; whoever else needs the time reads this same one.
  const Clock& clock() const { return clock_; }

  // Calls f(child) for each stored event that names `id` explicitly among its parents (each
  // record once), leaving out those that name it through their prefix: those are the records
  // after `id` whose prefix exceeds it. In no particular order.
  template <typename F>
  void for_each_explicit_child(EventId id, F&& f) const {
    for (std::uint64_t link = first_child(id); link != 0; link = links_[link - 1].next) f(links_[link - 1].child);
  }

  // The same children, one at a time, for readers that interleave several walks: start with
  // `explicit_children(id)` and call `next_explicit_child` until it gives nothing.
  struct ChildWalk {
    std::uint64_t link = 0;
  };
  ChildWalk explicit_children(EventId id) const { return ChildWalk{first_child(id)}; }
  std::optional<EventId> next_explicit_child(ChildWalk& walk) const {
    if (walk.link == 0) return std::nullopt;
    const ChildLink& link = links_[walk.link - 1];
    walk.link = link.next;
    return link.child;
  }

  // The stored records whose prefix lies in (low, high], by prefix. With high unbounded these
  // are the records that derive from `low` through their prefix.
  std::span<const EventId> records_with_prefix_in(std::uint64_t low,
                                                  std::uint64_t high = std::numeric_limits<std::uint64_t>::max()) const {
    const auto first = std::upper_bound(prefixes_.begin(), prefixes_.end(), low) - prefixes_.begin();
    const auto last = std::upper_bound(prefixes_.begin(), prefixes_.end(), high) - prefixes_.begin();
    if (first >= last) return {};
    return std::span<const EventId>(prefixed_ids_).subspan(static_cast<std::size_t>(first),
                                                           static_cast<std::size_t>(last - first));
  }

 private:
  // Children named explicitly, as linked lists in one arena: a link's `next` is the index + 1
  // of the following link, 0 ending the list.
  struct ChildLink {
    EventId child;
    std::uint64_t next;
  };
  using UnstoredHeads = std::unordered_map<EventId, std::uint64_t, util::SeededIdHash>;
  struct ChildLinks {
    std::vector<EventId> parents;  // explicit parents to link this record under, each once
    UnstoredHeads new_heads;       // list heads for parents not stored and not named before
  };
  void keep_prefix_stored(ParentList& parents) const;
  Digest seal(EventId id, std::uint64_t timestamp_ms, const EventPayload& payload, const ParentList& parents);
  ChildLinks plan_child_links(EventId id, const ParentList& parents);
  void link_children(EventId id, ChildLinks& plan);
  std::uint64_t first_child(EventId id) const;

  Clock clock_;
  util::HashSeed seed_;
  std::deque<EventRecord> events_;
  std::vector<Digest> digests_;  // digests_[i] == events_[i].integrity, contiguous
  Sealer sealer_;
  std::vector<ChildLink> links_;
  std::vector<std::uint64_t> first_child_;  // by stored id
  UnstoredHeads first_child_of_unstored_;
  // The records whose prefix is not empty, ordered by prefix (their prefixes, and their ids).
  // The engine's records have a prefix of 0 or their own id, so these only ever grow at the end.
  std::vector<std::uint64_t> prefixes_;
  std::vector<EventId> prefixed_ids_;
  std::uint64_t edge_count_ = 0;
  EventId next_id_ = 0;
};

}  // namespace korvel::graph
