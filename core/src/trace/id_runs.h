// A set of event ids held as runs of consecutive ids.
//
// The trace index keeps, for every label, the ids that hold it. In a session a label is taken
// on by one event and then by every event recorded after it, so its holders form a run or a
// few: held as runs they cost a node per run, not per event, while the smallest holder and
// the next-smallest after a removal, and the next id held or not held from any id, stay
// O(log runs) away. Every operation is all-or-nothing:
// when one throws (only for want of memory) the set is as it was.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "graph/edges.h"

namespace korvel::trace {

using graph::EventId;

class IdRuns {
 public:
  bool empty() const noexcept { return runs_.empty(); }
  // The smallest id held; the set must not be empty.
  EventId min() const noexcept { return runs_.begin()->first; }
  bool contains(EventId id) const noexcept;
  // The smallest id held at or above `from`, or nothing.
  std::optional<EventId> next_from(EventId from) const noexcept;
  // The smallest id not held at or above `from`, or nothing when every id from there up to
  // 2^64 - 1 is held: a whole run is skipped in one step.
  std::optional<EventId> next_absent_from(EventId from) const noexcept;
  // How many ids are held, and in how many runs.
  std::uint64_t size() const noexcept { return count_; }
  std::uint64_t run_count() const noexcept { return runs_.size(); }

  void insert(EventId id);
  void erase(EventId id);

 private:
  using Runs = std::map<EventId, EventId>;
  // Moves a run to a new first id without allocating.
  void rekey(Runs::iterator run, EventId first) noexcept;

  // first -> last, both inclusive (so that the id 2^64 - 1 needs no "one past"); runs are
  // disjoint and never adjacent.
  Runs runs_;
  std::uint64_t count_ = 0;
};

}  // namespace korvel::trace
