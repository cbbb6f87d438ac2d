/*
 * Answers Datalog builtin queries (events, dataflow edges, traced labels, tool call, parameters)
 * against an event store and trace index, and walks ancestor or descendant closures. GraphFacts
 * holds the shared state: the store, the trace, strings interned after the program's constants,
 * several lookup caches and a `steps` counter that every operation adds to. A caller opens a
 * BuiltinCursor with open_builtin or open_seek, then calls next_builtin repeatedly, reading
 * `cursor.tuple` after each true result. A parent list has two parts: a prefix meaning every id
 * below it, plus an explicit id list, and most code here treats both parts.
 */
#include "policy/datalog_graph.h"

#include <algorithm>
#include <unordered_set>

namespace korvel::policy::datalog {
namespace {

using graph::EventId;
using Path = BuiltinCursor::Path;
using LabelId = trace::TraceIndex::LabelId;

// Marks a label with no interned cell yet; label_cell fills slots lazily.
constexpr std::uint64_t kNoCell = std::numeric_limits<std::uint64_t>::max();

bool is_id(Cell cell) { return cell.kind == Cell::Kind::Id; }

}  // namespace

// Interns the tool name and each parameter key and value once, so later Param and ToolId rows
// reuse these cells.
GraphFacts::GraphFacts(const CompiledProgram& program, const DatalogBuiltins& builtins)
    : program_(program),
      store_(builtins.store),
      trace_(builtins.trace),
      text_index_(0, util::SeededStringHash{program.seed}),
      call_(Cell::id(builtins.call_id)) {
  tool_ = intern(builtins.tool_name);
  params_.reserve(builtins.params.size());
  for (const auto& [key, value] : builtins.params) params_.emplace_back(intern(key), intern(value));
}

// Program constants keep their own ids; new text gets an id after all of them, so a cell's bits
// index a single combined space. Repeated text returns the id it got the first time.
Cell GraphFacts::intern(std::string_view text) {
  if (auto constant = program_.texts.find(text)) return Cell::str(*constant);
  auto [it, added] = text_index_.try_emplace(text, program_.texts.size() + texts_.size());
  if (added) texts_.push_back(text);
  return Cell::str(it->second);
}

// Splits the combined id space: e.g. with 10 constants, bits 3 is constant 3 and bits 12 is
// `texts_[2]`.
std::string_view GraphFacts::text(Cell cell) const {
  const std::size_t constants = program_.texts.size();
  return cell.bits < constants ? program_.texts.text(cell.bits) : texts_[cell.bits - constants];
}

// Caches the trace lookup for each string cell: -2 means not asked yet, -1 means the trace has no
// such label, any other value is the label id.
std::optional<LabelId> GraphFacts::label_of(Cell cell) const {
  constexpr std::int64_t kUnknown = -2;
  constexpr std::int64_t kNoLabel = -1;
  if (cell.kind != Cell::Kind::Str) return std::nullopt;
  // Grows the cache on demand, so any string id, including newly interned ones, can be cached.
  if (cell.bits >= labels_by_text_.size()) labels_by_text_.resize(static_cast<std::size_t>(cell.bits) + 1, kUnknown);
  std::int64_t& known = labels_by_text_[cell.bits];
  if (known == kUnknown) {
    const std::optional<LabelId> label = trace_.find_label(text(cell));
    known = label ? static_cast<std::int64_t>(*label) : kNoLabel;
  }
  if (known == kNoLabel) return std::nullopt;
  return static_cast<LabelId>(known);
}

// Keeps only the most recently asked event's labels, which suits LabelsOf, since it asks for the
// same event on every row.
std::span<const LabelId> GraphFacts::labels_of(EventId id) {
  if (labels_event_ != id) {
    labels_event_ = id;
    labels_ = trace_.labels_of(id);
  }
  return labels_;
}

// Sizes the cache to the trace's full label count on first need, so later labels do not resize
// again.
Cell GraphFacts::label_cell(LabelId label) {
  if (label >= label_cells_.size()) label_cells_.resize(trace_.label_count(), kNoCell);
  if (label_cells_[label] == kNoCell) label_cells_[label] = intern(trace_.label_text(label)).bits;
  return Cell::str(label_cells_[label]);
}

namespace {

// One fact and done.
void open_once(BuiltinCursor& cursor, std::initializer_list<Cell> tuple) {
  cursor.path = Path::Once;
  std::copy(tuple.begin(), tuple.end(), cursor.tuple.begin());
}

// Adds the scanned explicit-list length to `steps`; a prefix hit costs nothing extra.
bool is_edge(const graph::EventStore& store, EventId from, EventId to, std::uint64_t& steps) {
  const graph::EventRecord* record = store.get(to);
  if (record == nullptr) return false;
  // Every id below the prefix is a parent, so no list search is needed.
  if (from < record->parents.prefix) return true;
  const std::vector<EventId>& ids = record->parents.explicit_ids;
  steps += ids.size();
  return std::find(ids.begin(), ids.end(), from) != ids.end();
}

// Chooses an enumeration by which of `from` and `to` are bound; a bound non-id cell gives no rows,
// since the path stays as open_builtin set it.
void open_dataflow(BuiltinCursor& cursor, std::span<const Cell> key, GraphFacts& graph) {
  const graph::EventStore& store = graph.store();
  const Cell from = key[0];
  const Cell to = key[1];
  if ((from.bound() && !is_id(from)) || (to.bound() && !is_id(to))) return;
  if (from.bound() && to.bound()) {
    if (is_edge(store, from.bits, to.bits, graph.steps)) open_once(cursor, {from, to});
  } else if (to.bound()) {
    const graph::EventRecord* record = store.get(to.bits);
    if (record == nullptr) return;
    // Phase 0 counts prefix parents from the window's lower bound; next_parent later switches to
    // the explicit list.
    cursor.path = Path::Parents;
    cursor.subject = to.bits;
    cursor.at = cursor.window.parents_from;
    cursor.end = record->parents.prefix;
  } else if (from.bound()) {
    // Children come from two sources: records whose prefix covers `from`, listed up front, then
    // the store's explicit-child walk.
    cursor.path = Path::Children;
    cursor.subject = from.bits;
    cursor.at = 0;
    cursor.ids = store.records_with_prefix_in(from.bits, cursor.window.children_above);
    cursor.walk = store.explicit_children(from.bits);
  } else {
    // Scans every stored event and each of its parents; `subject` is reused as the index within
    // the current parent list.
    cursor.path = Path::AllEdges;
    cursor.at = 0;
    cursor.end = graph.event_count();
    cursor.subject = 0;  // position in the current record's parents
  }
}

// A label that the trace does not know, or an event id beyond the stored count, gives no rows at
// all.
void open_traced(BuiltinCursor& cursor, std::span<const Cell> key, GraphFacts& graph) {
  const Cell event = key[0];
  const Cell label = key[1];
  if (event.bound() && (!is_id(event) || event.bits >= graph.event_count())) return;
  if (label.bound() && label.kind != Cell::Kind::Str) return;
  std::optional<LabelId> label_id;
  if (label.bound()) {
    label_id = graph.label_of(label);
    if (!label_id) return;
  }
  if (event.bound() && label.bound()) {
    const auto held = graph.labels_of(event.bits);
    // Depends on each event's label list being sorted, as binary_search needs.
    if (std::binary_search(held.begin(), held.end(), *label_id)) open_once(cursor, {event, label});
  } else if (event.bound()) {
    cursor.path = Path::LabelsOf;
    cursor.subject = event.bits;
    cursor.at = 0;
    cursor.end = graph.labels_of(event.bits).size();
  } else if (label.bound()) {
    cursor.path = Path::Holders;
    cursor.subject = *label_id;
    cursor.at = 0;
  } else {
    cursor.path = Path::AllLabels;
    cursor.subject = 0;
    cursor.at = 0;
  }
}

// Example: prefix 3, window start 1 and explicit ids {7} give (1,e), (2,e), then (7,e).
bool next_parent(BuiltinCursor& cursor, GraphFacts& graph) {
  const graph::ParentList& parents = graph.store().events()[cursor.subject].parents;
  if (cursor.phase == 0) {
    if (cursor.at < cursor.end) {
      cursor.tuple[0] = Cell::id(cursor.at++);
      cursor.tuple[1] = Cell::id(cursor.subject);
      return true;
    }
    cursor.phase = 1;
    cursor.at = 0;
  }
  if (cursor.at >= parents.explicit_ids.size()) return false;
  cursor.tuple[0] = Cell::id(parents.explicit_ids[cursor.at++]);
  cursor.tuple[1] = Cell::id(cursor.subject);
  return true;
}

// Uses the id list collected when the cursor was opened before it advances the store's
// explicit-child walk.
bool next_child(BuiltinCursor& cursor, GraphFacts& graph) {
  const graph::EventStore& store = graph.store();
  if (cursor.phase == 0) {
    if (cursor.at < cursor.ids.size()) {
      cursor.tuple[0] = Cell::id(cursor.subject);
      cursor.tuple[1] = Cell::id(cursor.ids[cursor.at++]);
      return true;
    }
    cursor.phase = 1;
  }
  const std::optional<EventId> child = store.next_explicit_child(cursor.walk);
  if (!child) return false;
  cursor.tuple[0] = Cell::id(cursor.subject);
  cursor.tuple[1] = Cell::id(*child);
  return true;
}

// Records with empty parent lists are skipped inside the loop, so one call returns at most one
// edge.
bool next_edge(BuiltinCursor& cursor, GraphFacts& graph) {
  const auto& events = graph.store().events();
  while (cursor.at < cursor.end) {
    const graph::ParentList& parents = events[cursor.at].parents;
    if (cursor.subject < parents.size()) {
      cursor.tuple[0] = Cell::id(parents[cursor.subject++]);
      cursor.tuple[1] = Cell::id(cursor.at);
      return true;
    }
    ++cursor.at;
    cursor.subject = 0;
  }
  return false;
}

// The next stored holder of `label` at or after `cursor.at`.
bool next_holder(BuiltinCursor& cursor, LabelId label, GraphFacts& graph) {
  const std::optional<EventId> holder = graph.trace().next_holder(label, cursor.at);
  // Holders at or past the stored count are treated as absent, so holder rows stay within stored
  // events.
  if (!holder || *holder >= graph.event_count()) return false;  // the rest are not stored
  cursor.at = *holder + 1;
  cursor.tuple[0] = Cell::id(*holder);
  cursor.tuple[1] = graph.label_cell(label);
  return true;
}

// Walks labels in id order, resetting `at` to 0 for each new label; each label with no holders
// left still costs one step.
bool next_any_label(BuiltinCursor& cursor, GraphFacts& graph) {
  for (; cursor.subject < graph.trace().label_count(); ++cursor.subject, cursor.at = 0) {
    if (next_holder(cursor, static_cast<LabelId>(cursor.subject), graph)) return true;
    ++graph.steps;
  }
  return false;
}

// ---- Seeking ----

IdSet make_set(const IdCondition& condition, std::uint64_t parents_from, BuiltinCursor& cursor, GraphFacts& graph) {
  // A Traced condition with an unknown label, or a Parents condition whose value is not a stored
  // id, returns with the kind left unset, which seek handles as an empty set.
  IdSet set;
  set.negated = condition.negated;
  const Cell value = condition.value;
  if (condition.builtin == Builtin::Traced) {
    const std::optional<LabelId> label = graph.label_of(value);
    if (!label) return set;
    set.kind = IdSet::Kind::Holders;
    set.label = *label;
    return set;
  }
  if (!is_id(value)) return set;
  const graph::EventRecord* record = graph.store().get(value.bits);
  if (record == nullptr) return set;
  const std::vector<EventId>& ids = record->parents.explicit_ids;
  graph.steps += ids.size();
  set.kind = IdSet::Kind::Parents;
  set.from = parents_from;
  set.prefix = record->parents.prefix;
  // Explicit parents are copied into a slice of the cursor's shared buffer, then sorted and
  // deduplicated so the seeks can use lower_bound; `ids_at` and `ids_count` locate the slice.
  set.ids_at = cursor.sorted_ids.size();
  cursor.sorted_ids.insert(cursor.sorted_ids.end(), ids.begin(), ids.end());
  const auto first = cursor.sorted_ids.begin() + static_cast<std::ptrdiff_t>(set.ids_at);
  std::sort(first, cursor.sorted_ids.end());
  set.ids_count = static_cast<std::size_t>(std::unique(first, cursor.sorted_ids.end()) - first);
  cursor.sorted_ids.resize(set.ids_at + set.ids_count);
  return set;
}

// The smallest id at or above `at` in the set's parents (explicit or through the prefix).
std::optional<EventId> next_parent_from(const IdSet& set, std::span<const EventId> ids, EventId at) {
  std::optional<EventId> next;
  const EventId in_range = std::max(at, set.from);
  // Example: from 2, prefix 5, ids {7,9}: at 0 gives 2 through the prefix, at 6 gives 7 from the
  // list.
  if (in_range < set.prefix) next = in_range;
  const auto named = std::lower_bound(ids.begin(), ids.end(), at);
  if (named != ids.end() && (!next || *named < *next)) next = *named;
  return next;
}

// The smallest id at or above `at` that is not among the set's parents.
std::optional<EventId> next_non_parent_from(const IdSet& set, std::span<const EventId> ids, EventId at,
                                            std::uint64_t& steps) {
  auto named = std::lower_bound(ids.begin(), ids.end(), at);
  while (true) {
    // Jumps over the whole prefix range at once, then steps past consecutive listed ids. Example:
    // from 0, prefix 3, ids {3,4,8}, at 0: at jumps to 3, moves past 3 and 4, and 5 is returned.
    if (at >= set.from && at < set.prefix) {
      at = set.prefix;
      named = std::lower_bound(named, ids.end(), at);
    }
    if (named == ids.end() || *named != at) return at;
    // Stops at the largest id rather than wrapping to zero.
    if (at == std::numeric_limits<EventId>::max()) return std::nullopt;
    ++at;
    ++named;
    ++steps;
  }
}

// The smallest id at or above `at` that the set holds (or, negated, does not hold). Only the
// stored events carry "traced" facts.
std::optional<EventId> seek(const IdSet& set, EventId at, const BuiltinCursor& cursor, GraphFacts& graph) {
  const std::uint64_t stored = graph.event_count();
  switch (set.kind) {
    case IdSet::Kind::Nothing:
      return set.negated ? std::optional(at) : std::nullopt;
    case IdSet::Kind::Holders: {
      if (set.negated) {
        // Unstored ids never hold a label, so for a negated set every id from the stored count up
        // qualifies.
        if (at >= stored) return at;
        const std::optional<EventId> free = graph.trace().next_non_holder(set.label, at);
        // When no free stored id is left, the stored count itself is the next id with no label.
        return free && *free < stored ? *free : stored;
      }
      const std::optional<EventId> holder = graph.trace().next_holder(set.label, at);
      if (!holder || *holder >= stored) return std::nullopt;
      return holder;
    }
    case IdSet::Kind::Parents: {
      const auto ids = std::span<const EventId>(cursor.sorted_ids).subspan(set.ids_at, set.ids_count);
      return set.negated ? next_non_parent_from(set, ids, at, graph.steps) : next_parent_from(set, ids, at);
    }
  }
  return std::nullopt;
}

// Leapfrog: round robin over the sets, each seeking to the largest id so far, until all of them
// agree on one id.
bool next_seek(BuiltinCursor& cursor, GraphFacts& graph) {
  if (cursor.phase != 0) return false;
  EventId at = cursor.at;
  std::size_t agreed = 0;
  // Sets are visited in turn, and `agreed` counts how many in a row returned the current `at`
  // unchanged.
  for (std::size_t i = 0; agreed < cursor.sets.size(); i = (i + 1) % cursor.sets.size()) {
    // Running over the step budget ends this call with no row, but phase stays 0.
    if (++graph.steps > cursor.step_limit) return false;
    const std::optional<EventId> next = seek(cursor.sets[i], at, cursor, graph);
    if (!next) {
      cursor.phase = 1;
      return false;
    }
    // Example with sets A and B from at 0: A gives 3 (agreed 1), B gives 5 (agreed 1), A gives 5
    // (agreed 2), so 5 is emitted.
    agreed = *next == at ? agreed + 1 : 1;
    at = *next;
  }
  cursor.tuple[0] = Cell::id(at);
  // At the largest id there is no next id to store, so the cursor is closed.
  if (at == std::numeric_limits<EventId>::max()) cursor.phase = 1;
  else cursor.at = at + 1;
  return true;
}

}  // namespace

// Every condition seeks the same id column; only the first condition gets the window's parent
// lower bound, and `conditions` must be non-empty, since `conditions[0]` is read.
void open_seek(BuiltinCursor& cursor, std::span<const IdCondition> conditions, PrefixWindow window,
               std::uint64_t step_limit, GraphFacts& graph) {
  ++graph.steps;
  cursor.path = Path::Seek;
  cursor.phase = 0;
  cursor.at = 0;
  cursor.step_limit = step_limit;
  cursor.sets.clear();
  cursor.sets.reserve(conditions.size());
  cursor.sorted_ids.clear();
  for (std::size_t i = 0; i < conditions.size(); ++i)
    cursor.sets.push_back(make_set(conditions[i], i == 0 ? window.parents_from : 0, cursor, graph));
  // The second tuple column is fixed to the first condition's value for every row.
  cursor.tuple[1] = conditions[0].value;
}

void open_builtin(BuiltinCursor& cursor, Builtin builtin, std::span<const Cell> key, PrefixWindow window,
                  GraphFacts& graph) {
  // Field by field: the candidate tuple needs no clearing.
  cursor.path = Path::Done;
  // Starting from Done means that any key that cannot match leaves the cursor with no rows.
  cursor.phase = 0;
  cursor.at = 0;
  cursor.end = 0;
  cursor.subject = 0;
  cursor.window = window;
  cursor.ids = {};
  cursor.walk = {};
  ++graph.steps;
  switch (builtin) {
    case Builtin::Event:
      if (key[0].bound()) {
        // A bound event matches only when it is an id below the stored count.
        if (is_id(key[0]) && key[0].bits < graph.event_count()) open_once(cursor, {key[0]});
      } else {
        cursor.path = Path::EventRange;
        cursor.end = graph.event_count();
      }
      return;
    case Builtin::Dataflow:
      return open_dataflow(cursor, key, graph);
    case Builtin::Traced:
      return open_traced(cursor, key, graph);
    case Builtin::ToolCall:
      return open_once(cursor, {graph.call()});
    case Builtin::ToolId:
      return open_once(cursor, {graph.call(), graph.tool()});
    case Builtin::Param:
      cursor.path = Path::Params;
      cursor.end = graph.params().size();
      return;
  }
}

bool next_builtin(BuiltinCursor& cursor, GraphFacts& graph) {
  ++graph.steps;
  switch (cursor.path) {
    case Path::Done:
      return false;
    case Path::Once:
      // The row was written into the tuple by open_once, so this only ends the cursor.
      cursor.path = Path::Done;
      return true;
    case Path::EventRange:
      if (cursor.at >= cursor.end) return false;
      cursor.tuple[0] = Cell::id(cursor.at++);
      return true;
    case Path::Parents:
      return next_parent(cursor, graph);
    case Path::Children:
      return next_child(cursor, graph);
    case Path::AllEdges:
      return next_edge(cursor, graph);
    case Path::LabelsOf: {
      if (cursor.at >= cursor.end) return false;
      // labels_of is served from the one-event cache here, so each row avoids a fresh trace
      // lookup.
      const LabelId label = graph.labels_of(cursor.subject)[cursor.at++];
      cursor.tuple[0] = Cell::id(cursor.subject);
      cursor.tuple[1] = graph.label_cell(label);
      return true;
    }
    case Path::Holders:
      return next_holder(cursor, static_cast<LabelId>(cursor.subject), graph);
    case Path::AllLabels:
      return next_any_label(cursor, graph);
    case Path::Params: {
      if (cursor.at >= cursor.end) return false;
      const auto& [key, value] = graph.params()[cursor.at++];
      // Each row is (call, key, value), using the cells interned in the constructor.
      cursor.tuple = {graph.call(), key, value};
      return true;
    }
    case Path::Seek:
      return next_seek(cursor, graph);
  }
  return false;
}

namespace {

// Ids met by a walk: stored ids by position, others (the host may name any) in a keyed set.
class Seen {
 public:
  // Uses one flag per stored id; other ids, which can lie beyond the store, go in a hash set keyed
  // with the program's seed.
  Seen(std::uint64_t stored, const util::HashSeed& seed)
      : stored_(static_cast<std::size_t>(stored), false), others_(0, util::SeededIdHash{seed}) {}
  // True the first time.
  bool mark(EventId id) {
    if (id < stored_.size()) return stored_[id] ? false : (stored_[id] = true);
    return others_.insert(id).second;
  }

 private:
  std::vector<bool> stored_;
  std::unordered_set<EventId, util::SeededIdHash> others_;
};

}  // namespace

// Depth-first search from `start`, pushing each newly seen id to `found` in visit order; `start`
// itself is not added. Returns whether `target` was reached; the search stops early at the result
// limit or when steps pass step_limit.
bool walk_closure(GraphFacts& graph, EventId start, Direction direction, std::optional<EventId> target,
                  std::size_t limit, std::uint64_t step_limit, std::vector<EventId>& found) {
  const graph::EventStore& store = graph.store();
  Seen seen(graph.event_count(), graph.seed());
  std::vector<EventId> stack{start};
  bool hit = false;
  bool done = false;
  const auto visit = [&](EventId id) {
    ++graph.steps;
    if (!seen.mark(id)) return;
    found.push_back(id);
    stack.push_back(id);
    hit = hit || id == target;
    // `done` is checked after every visit, so at most one id is added after a limit is reached.
    done = hit || found.size() >= limit || graph.steps > step_limit;
  };
  // Descendants: the records whose prefix exceeds `children_above` are found already.
  std::uint64_t children_above = std::numeric_limits<std::uint64_t>::max();
  // Ancestors: the ids below `parents_below` are found already.
  std::uint64_t parents_below = 0;
  while (!stack.empty() && !done) {
    const EventId at = stack.back();
    stack.pop_back();
    ++graph.steps;
    if (direction == Direction::Descendants) {
      // A record whose prefix exceeds `at` has `at` as a parent. Once a lower id is expanded, such
      // records were already listed, so ids at or above `children_above` skip the prefix scan.
      if (at < children_above) {
        for (EventId child : store.records_with_prefix_in(at, children_above)) {
          visit(child);
          if (done) break;
        }
        children_above = at;
      }
      auto walk = store.explicit_children(at);
      while (!done)
        if (const auto child = store.next_explicit_child(walk)) visit(*child);
        else break;
      continue;
    }
    const graph::EventRecord* record = store.get(at);
    if (record == nullptr) continue;
    const std::uint64_t prefix = record->parents.prefix;
    // A target below the prefix is a parent whatever the explicit list holds, so it is found
    // directly and the search ends.
    if (target && *target < prefix) {
      found.push_back(*target);  // a parent through the prefix: found without listing the range
      return true;
    }
    // Ids below `parents_below` were visited before, so each prefix id is visited at most once
    // over the whole walk.
    for (; parents_below < prefix && !done; ++parents_below) visit(parents_below);
    for (std::size_t i = 0; i < record->parents.explicit_ids.size() && !done; ++i) visit(record->parents.explicit_ids[i]);
  }
  return hit;
}

}  // namespace korvel::policy::datalog
