// The six built-in predicates of one evaluation, read straight from the event store, the
// trace index and the proposal: nothing is materialised, so an evaluation's memory does not
// grow with the number of edges.
//
// Each predicate is reached through an access path chosen by which of its positions are bound:
// an edge test is O(1) for the parents a record names through its prefix (plus a scan of its
// explicit parents); with the child bound, its parents are enumerated; with the parent bound,
// the records whose prefix exceeds it and its explicit children (indexed in the store); a bound
// label enumerates the events holding it, in ascending order, from the trace index. Every fact
// looked at counts one step in `steps`, which the caller bounds.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "graph/store.h"
#include "policy/datalog.h"
#include "policy/datalog_program.h"
#include "trace/index.h"

namespace korvel::policy::datalog {

// The graph and the proposal as cells, with the texts met during the evaluation numbered after
// the program's constants, so that equal texts are equal cells.
class GraphFacts {
 public:
  GraphFacts(const CompiledProgram& program, const DatalogBuiltins& builtins);

  Cell intern(std::string_view text);
  // The trace label whose text the cell holds, if the index knows it. Remembered per text.
  std::optional<trace::TraceIndex::LabelId> label_of(Cell cell) const;
  Cell label_cell(trace::TraceIndex::LabelId label);
  // The event's labels; the last event asked is remembered, as tests of several labels of one
  // event follow each other.
  std::span<const trace::TraceIndex::LabelId> labels_of(graph::EventId id);

  const graph::EventStore& store() const { return store_; }
  const trace::TraceIndex& trace() const { return trace_; }
  std::uint64_t event_count() const { return store_.events().size(); }
  Cell call() const { return call_; }
  const util::HashSeed& seed() const { return program_.seed; }
  Cell tool() const { return tool_; }
  std::span<const std::pair<Cell, Cell>> params() const { return params_; }

  std::uint64_t steps = 0;  // facts looked at so far

 private:
  std::string_view text(Cell cell) const;

  const CompiledProgram& program_;
  const graph::EventStore& store_;
  const trace::TraceIndex& trace_;
  std::vector<std::string_view> texts_;  // numbered from program_.texts.size()
  std::unordered_map<std::string_view, std::uint64_t, util::SeededStringHash, std::equal_to<>> text_index_;
  std::vector<std::uint64_t> label_cells_;  // by label id; kNoCell until first asked
  // By text number: the trace label with that text, kNoLabel without, kUnknown until asked.
  mutable std::vector<std::int64_t> labels_by_text_;
  std::optional<graph::EventId> labels_event_;
  std::span<const trace::TraceIndex::LabelId> labels_;
  Cell call_;
  Cell tool_;
  std::vector<std::pair<Cell, Cell>> params_;
};

// Ranges of "dataflow" a caller has already enumerated and asks to skip: the prefix parents
// below `parents_from`, and the prefix children of records whose prefix exceeds
// `children_above`. Explicit parents and children are always enumerated.
struct PrefixWindow {
  std::uint64_t parents_from = 0;
  std::uint64_t children_above = std::numeric_limits<std::uint64_t>::max();
};

// One condition on an id X that can be searched upward from any id: "traced(X, value)" (the
// stored holders of a label, as runs) or "dataflow(X, value)" (the parents of a record: its
// prefix as a range, its explicit parents sorted), or the negation of either.
struct IdCondition {
  Builtin builtin = Builtin::Traced;
  bool negated = false;
  Cell value;
};

// A condition made ready to search: no id, a label's holders or a record's parents, or the
// ids outside one of these.
struct IdSet {
  enum class Kind : std::uint8_t { Nothing, Holders, Parents };
  Kind kind = Kind::Nothing;
  bool negated = false;  // the ids outside the set
  std::uint32_t label = 0;  // Holders
  std::uint64_t from = 0;   // Parents: the range [from, prefix), then the sorted explicit ids
  std::uint64_t prefix = 0;
  std::size_t ids_at = 0;  // into the cursor's `sorted_ids`
  std::size_t ids_count = 0;
};

// The enumeration of one built-in atom's candidate facts. Candidates agree with the positions
// the path was chosen by; the caller still checks every position.
struct BuiltinCursor {
  enum class Path : std::uint8_t {
    Done, Once, EventRange, Parents, Children, AllEdges, LabelsOf, Holders, AllLabels, Params, Seek
  };
  Path path = Path::Done;
  std::uint8_t phase = 0;
  std::uint64_t at = 0;      // position in the current range
  std::uint64_t end = 0;
  std::uint64_t subject = 0;  // the bound event or label
  PrefixWindow window;
  std::span<const graph::EventId> ids;  // records that are children through their prefix
  graph::EventStore::ChildWalk walk;
  std::array<Cell, 3> tuple{};  // the current candidate
  // Seek: the ids satisfying every set, ascending, from `at`; the buffers are kept for reuse.
  std::vector<IdSet> sets;
  std::vector<graph::EventId> sorted_ids;
  std::uint64_t step_limit = 0;
};

// Opens the enumeration of `builtin` for `key` (Free where a position is unbound).
void open_builtin(BuiltinCursor& cursor, Builtin builtin, std::span<const Cell> key, PrefixWindow window,
                  GraphFacts& graph);
// Moves to the next candidate (in `cursor.tuple`); false at the end.
bool next_builtin(BuiltinCursor& cursor, GraphFacts& graph);

// Opens the enumeration of the ids X that satisfy every condition, ascending, each once, as the
// facts (X, conditions[0].value) of the first condition, which must not be negated. `window`
// skips the prefix parents below `window.parents_from` of the first condition. The sets are
// intersected by seeking (each set jumps to its next id at or above the largest so far, a run
// of label holders or a prefix range at a time), so the work is O(log) per seek and the number
// of seeks follows the runs, not the ids. Each seek counts one step; the enumeration ends early
// once `graph.steps` exceeds `step_limit`.
void open_seek(BuiltinCursor& cursor, std::span<const IdCondition> conditions, PrefixWindow window,
               std::uint64_t step_limit, GraphFacts& graph);

// The transitive closure of "dataflow" from one event: every id reachable from `start` along
// one or more edges (descendants), or from which `start` is reachable (ancestors), each once,
// appended to `found` in no particular order. A record's prefix is taken as one range, so a walk
// costs one step per id found plus one per explicit edge followed. Stops early, returning true,
// when `target` is found or `found` has `limit` ids; stops too once `graph.steps` exceeds
// `step_limit`.
enum class Direction : std::uint8_t { Descendants, Ancestors };
bool walk_closure(GraphFacts& graph, graph::EventId start, Direction direction, std::optional<graph::EventId> target,
                  std::size_t limit, std::uint64_t step_limit, std::vector<graph::EventId>& found);

}  // namespace korvel::policy::datalog
