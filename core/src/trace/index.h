// The trace index: the provenance labels of every event, with labels carried along derivation.
//
// Labels are texts compared byte for byte (the empty text is a label). Each distinct text is
// interned once as a small integer, so a label set is a short sorted vector and unions are
// merges. The sets of stored events sit in a vector by id (a session labels nearly every
// event, and reading them in id order, as an export does, stays a sequential scan); those of
// ids never stored, which a host may label, in a hash map. Queries never walk the graph.
// Propagation runs on an explicit
// worklist (no recursion, so chains of any length are safe) and yields exactly the sets that
// the recursive depth-first procedure "pull from parents, push to children on change" yields.
// Parents named through a record's prefix are summed in O(labels) by keeping, per label, the
// ids that hold it as runs (so its smallest holder, and the next one when that loses it, are a
// lookup away), and the labels ordered by smallest holder. Not thread-safe: the engine's lock
// serialises access.
//
// Memory exhaustion: `set`, `merge_into` and `propagate_from` may throw std::bad_alloc. The
// index then stays consistent (every stored set non-empty, the holder runs in step with the
// sets); interning a text and adding one label to one event are all-or-nothing, so a
// `merge_into` of a single label either happens whole or not at all. A larger change that is
// interrupted (several labels, a replacement, a propagation) may be left partly done.
//
// Not copyable: the label table holds views into its own texts.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/store.h"
#include "trace/id_runs.h"
#include "util/seeded_hash.h"

namespace korvel::trace {

using graph::EventId;

class TraceIndex {
 public:
  TraceIndex();
  explicit TraceIndex(util::HashSeed seed);
  TraceIndex(const TraceIndex&) = delete;
  TraceIndex& operator=(const TraceIndex&) = delete;
  TraceIndex(TraceIndex&&) = default;
  TraceIndex& operator=(TraceIndex&&) = default;

  // Replaces the event's whole label set; returns whether the stored set changed. An empty set
  // removes the entry.
  bool set(EventId id, std::span<const std::string_view> labels);
  // Adds labels to the event's set, creating it if needed; an empty set creates nothing.
  void merge_into(EventId id, std::span<const std::string_view> labels);
  // Recomputes the event's set from its own and its parents' labels and passes any change on
  // to the events derived from it.
  void propagate_from(EventId id, const graph::EventStore& store);

  bool is_traced_to(EventId id, std::string_view label) const;
  // A copy of the event's labels (empty when it has none), in no particular order.
  std::vector<std::string> trace_set(EventId id) const;
  bool has_labels(EventId id) const { return find(id) != nullptr; }

  // Read access for rule evaluation, which enumerates labels and their holders without
  // copying: every distinct text has a small id, stable for the index's life.
  using LabelId = std::uint32_t;
  std::optional<LabelId> find_label(std::string_view text) const;
  std::string_view label_text(LabelId label) const { return texts_[label]; }
  std::size_t label_count() const { return texts_.size(); }
  // The event's labels, sorted by id; empty when it has none.
  std::span<const LabelId> labels_of(EventId id) const;
  // The smallest id at or above `from` that holds the label, stored or not; nothing when none.
  std::optional<EventId> next_holder(LabelId label, EventId from) const { return holders_[label].next_from(from); }
  // The smallest id at or above `from` that does not hold the label; nothing when every id
  // from there on holds it. A run of holders is skipped in one step.
  std::optional<EventId> next_non_holder(LabelId label, EventId from) const {
    return holders_[label].next_absent_from(from);
  }
  std::uint64_t holder_count(LabelId label) const { return holders_[label].size(); }

 private:
  using LabelSet = std::vector<LabelId>;  // sorted, no repeats, never empty when stored

  LabelId intern(std::string_view text);
  LabelSet intern_all(std::span<const std::string_view> labels);
  const LabelSet* find(EventId id) const;
  // Moves the sets of the ids below `end` into dense_; all-or-nothing.
  void extend_dense(EventId end);
  // Each all-or-nothing.
  void add_label(EventId id, LabelId label);
  void remove_label(EventId id, LabelId label);
  void note_holder(LabelId label, EventId id);
  void forget_holder(LabelId label, EventId id);
  void move_holder_entry(LabelId label, EventId from, EventId to) noexcept;
  void add_labels(EventId id, const LabelSet& added);
  // The labels of the event's parents that the event lacks, sorted.
  LabelSet missing_from_parents(EventId id, const graph::EventStore& store) const;

  util::HashSeed seed_;
  std::deque<std::string> texts_;  // by LabelId; a deque keeps the views below valid
  std::unordered_map<std::string_view, LabelId, util::SeededStringHash, std::equal_to<>> ids_;
  // The sets of ids [0, dense_.size()), empty for an id without labels; every other id's set,
  // never empty, is in sets_. dense_ grows to the store's size, or by the one id labelled next.
  std::vector<LabelSet> dense_;
  std::unordered_map<EventId, LabelSet, util::SeededIdHash> sets_;
  // The ids holding each label, by LabelId (always as long as texts_), and (smallest holder,
  // label) for every held label, so that the labels of all ids below k are the entries whose
  // holder is below k.
  std::vector<IdRuns> holders_;
  std::set<std::pair<EventId, LabelId>> by_holder_;
};

}  // namespace korvel::trace
