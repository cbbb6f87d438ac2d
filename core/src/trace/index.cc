#include "trace/index.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "util/undo_on_throw.h"

namespace korvel::trace {
namespace {

constexpr EventId kNoEvent = std::numeric_limits<EventId>::max();

}  // namespace

TraceIndex::TraceIndex() : TraceIndex(util::random_seed()) {}

TraceIndex::TraceIndex(util::HashSeed seed)
    : seed_(seed), ids_(0, util::SeededStringHash{seed}), sets_(0, util::SeededIdHash{seed}) {}

TraceIndex::LabelId TraceIndex::intern(std::string_view text) {
  if (auto it = ids_.find(text); it != ids_.end()) return it->second;
  // Three tables grow by one entry each; a failure in any of them takes back the others, so
  // that every LabelId indexes all three.
  const auto id = static_cast<LabelId>(texts_.size());
  holders_.emplace_back();
  util::UndoOnThrow drop_holders([this]() noexcept { holders_.pop_back(); });
  const std::string& stored = texts_.emplace_back(text);
  util::UndoOnThrow drop_text([this]() noexcept { texts_.pop_back(); });
  ids_.emplace(stored, id);
  return id;
}

TraceIndex::LabelSet TraceIndex::intern_all(std::span<const std::string_view> labels) {
  LabelSet set;
  set.reserve(labels.size());
  for (std::string_view text : labels) set.push_back(intern(text));
  std::sort(set.begin(), set.end());
  set.erase(std::unique(set.begin(), set.end()), set.end());
  return set;
}

const TraceIndex::LabelSet* TraceIndex::find(EventId id) const {
  if (id < dense_.size()) return dense_[id].empty() ? nullptr : &dense_[id];
  if (sets_.empty()) return nullptr;
  auto it = sets_.find(id);
  return it == sets_.end() ? nullptr : &it->second;
}

// Room first, so that a set taken out of sets_ is never lost to a failed allocation.
void TraceIndex::extend_dense(EventId end) {
  if (end <= dense_.size()) return;
  if (dense_.capacity() < end) dense_.reserve(std::max<std::size_t>(end, 2 * dense_.capacity()));
  while (dense_.size() < end) {
    auto node = sets_.empty() ? decltype(sets_)::node_type{} : sets_.extract(dense_.size());
    dense_.push_back(node.empty() ? LabelSet{} : std::move(node.mapped()));
  }
}

// Moves a label's entry in by_holder_ to its new smallest holder without allocating.
void TraceIndex::move_holder_entry(LabelId label, EventId from, EventId to) noexcept {
  auto node = by_holder_.extract({from, label});
  node.value() = {to, label};
  by_holder_.insert(std::move(node));
}

void TraceIndex::note_holder(LabelId label, EventId id) {
  IdRuns& holders = holders_[label];
  if (holders.empty()) {
    auto entry = by_holder_.emplace(id, label).first;
    util::UndoOnThrow drop_entry([&]() noexcept { by_holder_.erase(entry); });
    holders.insert(id);
    return;
  }
  const EventId smallest = holders.min();
  holders.insert(id);
  if (id < smallest) move_holder_entry(label, smallest, id);
}

// O(log) in the label's runs and the number of labels: the next-smallest holder is the start
// of the label's first run.
void TraceIndex::forget_holder(LabelId label, EventId id) {
  IdRuns& holders = holders_[label];
  if (holders.empty()) return;
  const EventId smallest = holders.min();
  holders.erase(id);
  if (holders.empty()) by_holder_.erase({smallest, label});
  else if (holders.min() != smallest) move_holder_entry(label, smallest, holders.min());
}

// The set and the holder runs change together or not at all; an event never keeps an empty set.
void TraceIndex::add_label(EventId id, LabelId label) {
  if (id == dense_.size()) extend_dense(id + 1);
  if (id < dense_.size()) {
    LabelSet& set = dense_[id];
    auto at = std::lower_bound(set.begin(), set.end(), label);
    if (at != set.end() && *at == label) return;
    at = set.insert(at, label);
    util::UndoOnThrow take_back([&]() noexcept { set.erase(at); });
    note_holder(label, id);
    return;
  }
  const auto entry = sets_.try_emplace(id).first;
  util::UndoOnThrow drop_empty([&]() noexcept {
    if (entry->second.empty()) sets_.erase(entry);
  });
  LabelSet& set = entry->second;
  auto at = std::lower_bound(set.begin(), set.end(), label);
  if (at != set.end() && *at == label) return;
  at = set.insert(at, label);
  util::UndoOnThrow take_back([&]() noexcept { set.erase(at); });
  note_holder(label, id);
}

void TraceIndex::remove_label(EventId id, LabelId label) {
  if (id < dense_.size()) {
    LabelSet& set = dense_[id];
    auto at = std::lower_bound(set.begin(), set.end(), label);
    if (at == set.end() || *at != label) return;
    forget_holder(label, id);
    set.erase(at);
    return;
  }
  auto entry = sets_.find(id);
  if (entry == sets_.end()) return;
  LabelSet& set = entry->second;
  auto at = std::lower_bound(set.begin(), set.end(), label);
  if (at == set.end() || *at != label) return;
  forget_holder(label, id);
  set.erase(at);
  if (set.empty()) sets_.erase(entry);
}

bool TraceIndex::set(EventId id, std::span<const std::string_view> labels) {
  const LabelSet next = intern_all(labels);
  const LabelSet* current = find(id);
  const bool changed = current == nullptr ? !next.empty() : *current != next;
  if (!changed) return false;
  LabelSet removed;
  if (current != nullptr)
    std::set_difference(current->begin(), current->end(), next.begin(), next.end(), std::back_inserter(removed));
  for (LabelId label : removed) remove_label(id, label);
  add_labels(id, next);
  return true;
}

void TraceIndex::merge_into(EventId id, std::span<const std::string_view> labels) {
  if (labels.empty()) return;
  add_labels(id, intern_all(labels));
}

// In place: adding one label to a large set costs a search and a move, not a copy.
void TraceIndex::add_labels(EventId id, const LabelSet& added) {
  for (LabelId label : added) add_label(id, label);
}

TraceIndex::LabelSet TraceIndex::missing_from_parents(EventId id, const graph::EventStore& store) const {
  const graph::EventRecord* record = store.get(id);
  if (record == nullptr) return {};  // no record, no edges into it
  const LabelSet* own = find(id);
  LabelSet missing;
  auto consider = [&](LabelId label) {
    if (own == nullptr || !std::binary_search(own->begin(), own->end(), label)) missing.push_back(label);
  };
  // Every id below the prefix is a parent: their labels are those whose smallest holder is below it.
  for (auto it = by_holder_.begin(); it != by_holder_.end() && it->first < record->parents.prefix; ++it)
    consider(it->second);
  for (EventId parent : record->parents.explicit_ids)
    if (const LabelSet* theirs = find(parent))
      for (LabelId label : *theirs) consider(label);
  std::sort(missing.begin(), missing.end());
  missing.erase(std::unique(missing.begin(), missing.end()), missing.end());
  return missing;
}

// Every event whose parent set grew must be recomputed afterwards. Explicit children go on a
// worklist; children through a prefix are all records after the changed event whose prefix
// exceeds it, so they are swept in id order from `sweep_from`, taking those whose prefix
// exceeds the smallest id changed so far. Recomputing an event whose parents did not change
// since its last recomputation changes nothing, so the sweep may revisit events freely; the
// result is the same fixpoint that the depth-first procedure reaches.
void TraceIndex::propagate_from(EventId start, const graph::EventStore& store) {
  const auto& events = store.events();
  extend_dense(events.size());
  std::vector<EventId> work{start};
  std::unordered_set<EventId, util::SeededIdHash> queued(0, util::SeededIdHash{seed_});
  queued.insert(start);
  EventId min_changed = kNoEvent;
  std::size_t sweep_from = events.size();

  auto recompute = [&](EventId id) {
    const LabelSet missing = missing_from_parents(id, store);
    if (missing.empty()) return;
    add_labels(id, missing);
    store.for_each_explicit_child(id, [&](EventId child) {
      if (queued.insert(child).second) work.push_back(child);
    });
    if (id < events.size()) {
      min_changed = std::min(min_changed, id);
      sweep_from = std::min<std::size_t>(sweep_from, id + 1);
    }
  };

  while (true) {
    if (!work.empty()) {
      const EventId id = work.back();
      work.pop_back();
      queued.erase(id);
      recompute(id);
    } else if (sweep_from < events.size()) {
      const std::size_t pos = sweep_from++;
      if (events[pos].parents.prefix > min_changed) recompute(events[pos].id);
    } else {
      break;
    }
  }
}

std::optional<TraceIndex::LabelId> TraceIndex::find_label(std::string_view text) const {
  auto it = ids_.find(text);
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::span<const TraceIndex::LabelId> TraceIndex::labels_of(EventId id) const {
  const LabelSet* set = find(id);
  return set == nullptr ? std::span<const LabelId>{} : std::span<const LabelId>(*set);
}

bool TraceIndex::is_traced_to(EventId id, std::string_view label) const {
  auto label_id = ids_.find(label);
  if (label_id == ids_.end()) return false;
  const LabelSet* set = find(id);
  return set != nullptr && std::binary_search(set->begin(), set->end(), label_id->second);
}

std::vector<std::string> TraceIndex::trace_set(EventId id) const {
  std::vector<std::string> labels;
  if (const LabelSet* set = find(id))
    for (LabelId label : *set) labels.push_back(texts_[label]);
  return labels;
}

}  // namespace korvel::trace
