#include "trace/id_runs.h"

#include <iterator>
#include <limits>

namespace korvel::trace {

bool IdRuns::contains(EventId id) const noexcept {
  auto after = runs_.upper_bound(id);
  return after != runs_.begin() && std::prev(after)->second >= id;
}

std::optional<EventId> IdRuns::next_from(EventId from) const noexcept {
  auto after = runs_.upper_bound(from);
  if (after != runs_.begin() && std::prev(after)->second >= from) return from;
  if (after == runs_.end()) return std::nullopt;
  return after->first;
}

std::optional<EventId> IdRuns::next_absent_from(EventId from) const noexcept {
  auto after = runs_.upper_bound(from);
  if (after == runs_.begin()) return from;
  const EventId last = std::prev(after)->second;
  if (last < from) return from;
  // Runs are never adjacent, so the id after a run's last is not held.
  if (last == std::numeric_limits<EventId>::max()) return std::nullopt;
  return last + 1;
}

void IdRuns::rekey(Runs::iterator run, EventId first) noexcept {
  auto hint = std::next(run);
  auto node = runs_.extract(run);
  node.key() = first;
  runs_.insert(hint, std::move(node));
}

void IdRuns::insert(EventId id) {
  auto next = runs_.upper_bound(id);  // the first run starting after id
  const bool joins_next = next != runs_.end() && next->first - 1 == id;
  if (next != runs_.begin()) {
    auto prev = std::prev(next);
    if (prev->second >= id) return;  // already held
    if (prev->second + 1 == id) {
      if (joins_next) {
        prev->second = next->second;
        runs_.erase(next);
      } else {
        prev->second = id;
      }
      ++count_;
      return;
    }
  }
  if (joins_next) rekey(next, id);
  else runs_.emplace_hint(next, id, id);  // the one step that allocates, before any change
  ++count_;
}

void IdRuns::erase(EventId id) {
  auto after = runs_.upper_bound(id);
  if (after == runs_.begin()) return;
  auto run = std::prev(after);
  const EventId first = run->first;
  const EventId last = run->second;
  if (last < id) return;  // not held
  if (first == id && last == id) {
    runs_.erase(run);
  } else if (first == id) {
    rekey(run, id + 1);
  } else if (last == id) {
    run->second = id - 1;
  } else {
    runs_.emplace_hint(after, id + 1, last);  // allocates before the run is cut
    run->second = id - 1;
  }
  --count_;
}

}  // namespace korvel::trace
