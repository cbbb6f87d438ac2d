// Datalog rules compiled for evaluation: relations by name and arity, variables as slots,
// texts as small integers, and the call variable's quirk made explicit.
//
// Compiling rewrites each rule into an equivalent one that evaluation can reorder freely:
// - "A" in a body atom matches any value at its position, so each occurrence becomes a
//   variable of its own that nothing else reads; in a deriving rule's head it becomes the
//   call's id, provided "A" occurs in a positive body atom (otherwise the rule derives nothing);
// - a variable of a negated atom that no positive atom to its left binds is local to that atom
//   ("no fact with any value here"), so it gets a slot of its own;
// - a deriving rule whose head holds a variable that no positive atom binds derives nothing and
//   is dropped; a rule without body whose head is all constants is a fact of its relation.
// A relation derived by nothing but `r(X, Y) :- dataflow(X, Y).` and steps of the form
// `r(X, Z) :- r(X, Y), dataflow(Y, Z).` or `r(X, Z) :- dataflow(X, Y), r(Y, Z).` (in any
// body order) is the transitive closure of "dataflow", and is marked so that evaluation can
// answer it by walking the graph.
// Nothing here depends on a session, so an engine compiles its rules once.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "policy/datalog.h"
#include "util/seeded_hash.h"

namespace korvel::policy::datalog {

// A value as evaluation holds it: an event id, or a text by its number in the evaluation's
// text pool (equal texts, equal numbers). `Free` marks an unbound position in a lookup key.
struct Cell {
  enum class Kind : std::uint8_t { Id, Str, Free };
  std::uint64_t bits = 0;
  Kind kind = Kind::Free;

  static Cell id(std::uint64_t id) { return Cell{id, Kind::Id}; }
  static Cell str(std::uint64_t text) { return Cell{text, Kind::Str}; }
  static Cell free() { return Cell{0, Kind::Free}; }
  bool bound() const { return kind != Kind::Free; }
  bool operator==(const Cell&) const = default;
};

// Keyed hash of a run of cells and one extra word (0 when there is none).
std::uint64_t hash_cells(const util::HashSeed& seed, std::span<const Cell> cells, std::uint64_t extra = 0);

// A set of tuples of one arity, stored flat, with insertion order kept: answers are read by
// position while more are appended. Open addressing over a keyed hash.
class TupleSet {
 public:
  TupleSet(std::size_t arity, util::HashSeed seed) : arity_(arity), seed_(seed) {}

  std::size_t arity() const { return arity_; }
  std::size_t size() const { return count_; }
  std::span<const Cell> at(std::size_t index) const {
    return std::span<const Cell>(cells_).subspan(index * arity_, arity_);
  }
  // False when the tuple was already there.
  bool insert(std::span<const Cell> tuple);
  bool contains(std::span<const Cell> tuple) const;

 private:
  // The slot holding `tuple`, or the empty slot where it would go.
  std::size_t find_slot(std::span<const Cell> tuple, std::uint64_t hash) const;
  void grow();

  std::size_t arity_;
  util::HashSeed seed_;
  std::size_t count_ = 0;
  std::vector<Cell> cells_;
  std::vector<std::uint64_t> hashes_;  // by tuple
  std::vector<std::uint32_t> slots_;   // tuple index + 1; 0 is empty
};

// The texts of a program's constants, each once, numbered from 0.
class TextTable {
 public:
  explicit TextTable(util::HashSeed seed) : index_(0, util::SeededStringHash{seed}) {}
  TextTable(TextTable&&) = default;
  TextTable& operator=(TextTable&&) = default;
  TextTable(const TextTable&) = delete;  // the index holds views into `texts_`
  TextTable& operator=(const TextTable&) = delete;

  std::uint64_t intern(std::string_view text);
  std::optional<std::uint64_t> find(std::string_view text) const;
  std::string_view text(std::uint64_t number) const { return texts_[number]; }
  std::size_t size() const { return texts_.size(); }

 private:
  std::deque<std::string> texts_;
  std::unordered_map<std::string_view, std::uint64_t, util::SeededStringHash, std::equal_to<>> index_;
};

enum class Builtin : std::uint8_t { Event, Dataflow, Traced, ToolCall, ToolId, Param };

struct CompiledTerm {
  enum class Kind : std::uint8_t { Var, Const, Call };
  Kind kind = Kind::Var;
  std::uint32_t var = 0;  // Var: the slot
  Cell value;             // Const
};

struct CompiledAtom {
  std::uint32_t relation = 0;
  bool negated = false;
  std::vector<CompiledTerm> terms;
};

struct CompiledRule {
  std::uint32_t relation = 0;  // of the head; unused for verdict rules
  std::vector<CompiledTerm> head;
  std::vector<CompiledAtom> body;  // written order
  std::uint32_t var_count = 0;
};

// One predicate at one arity: its built-in facts if it has any, its constant facts, and the
// rules that derive it. An atom only ever matches facts of its own arity, so `p/1` and `p/2`
// are different relations.
struct Relation {
  std::string name;
  std::size_t arity = 0;
  std::optional<Builtin> builtin;
  TupleSet facts;
  std::vector<std::uint32_t> rules;  // into CompiledProgram::rules, in list order
  bool dataflow_closure = false;     // exactly the transitive closure of "dataflow"

  bool derived() const { return !rules.empty(); }
};

struct CompiledVerdictRule {
  CompiledRule rule;  // body only
  DatalogVerdict verdict;
};

struct CompiledProgram {
  util::HashSeed seed;
  TextTable texts;
  std::vector<Relation> relations;
  std::vector<CompiledRule> rules;                // deriving rules with a body
  std::vector<CompiledVerdictRule> verdict_rules;  // in list order
  std::vector<Cell> label_constants;               // texts that body atoms ask "traced" about
  // Set when a predicate depends on its own negation: every evaluation gives this verdict.
  std::optional<DatalogVerdict> unstratified;
};

CompiledProgram compile_program(std::span<const DatalogRule> rules);

}  // namespace korvel::policy::datalog
