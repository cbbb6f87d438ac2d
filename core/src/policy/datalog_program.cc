/*
 * Turns parsed Datalog rules into a `CompiledProgram` that evaluation runs. `compile_program`
 * first checks that some verdict rule exists and that the rules stratify. Only then does each rule
 * go through `Compiler::add`, which records it as a verdict rule, a constant fact, or a deriving
 * rule listed under its head relation. Relations are created on first use, keyed by name and
 * arity, and texts are interned through the same process seed that keys `TupleSet` hashing. A
 * final pass flags derived binary relations whose rules make up exactly the transitive closure of
 * "dataflow".
 */
#include "policy/datalog_program.h"

#include <algorithm>
#include <array>
#include <map>
#include <variant>

#include "policy/datalog_strata.h"

namespace korvel::policy::datalog {

// The do-while always hashes at least once, so an empty span yields a keyed hash of `extra` alone.
// Both bits and kind go in, so an Id and a Str with equal bits hash apart. For example, 10 cells
// hash as a chunk of 8 (17 words), then a chunk of 2 chained to it (5 words).
std::uint64_t hash_cells(const util::HashSeed& seed, std::span<const Cell> cells, std::uint64_t extra) {
  // Eight cells at a time, each chunk chained to the hash of those before it.
  constexpr std::size_t kChunk = 8;
  std::array<std::uint64_t, 1 + 2 * kChunk> words{};
  std::uint64_t hash = extra;
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(kChunk, cells.size() - at);
    words[0] = hash;
    for (std::size_t i = 0; i < n; ++i) {
      words[1 + 2 * i] = cells[at + i].bits;
      words[2 + 2 * i] = static_cast<std::uint64_t>(cells[at + i].kind);
    }
    // Only the first 1 + 2n words are hashed, so words left over from a longer earlier chunk never
    // leak into a shorter last one.
    hash = util::siphash13(seed, words.data(), (1 + 2 * n) * sizeof(std::uint64_t));
    at += n;
  } while (at < cells.size());
  return hash;
}

// ---- TupleSet ----

std::size_t TupleSet::find_slot(std::span<const Cell> tuple, std::uint64_t hash) const {
  // Linear probing over a power-of-two slot array (16, then doubled). The loop ends because
  // `insert` keeps the array at most half full, so an empty slot always exists. Stored hashes are
  // compared before any cells.
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
    const std::uint32_t entry = slots_[slot];
    if (entry == 0) return slot;
    const std::size_t index = entry - 1;
    if (hashes_[index] == hash && std::equal(tuple.begin(), tuple.end(), cells_.begin() + index * arity_))
      return slot;
  }
}

// Rebuilds the slots at double size from the stored hashes without rehashing cells. Tuple indices
// are unchanged, so `at()` positions and insertion order survive growth.
void TupleSet::grow() {
  slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, 0);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t index = 0; index < count_; ++index) {
    std::size_t slot = hashes_[index] & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = static_cast<std::uint32_t>(index + 1);
  }
}

bool TupleSet::insert(std::span<const Cell> tuple) {
  // Growing before probing makes the returned slot belong to the final array. On the first insert,
  // (0+1)*2 > 0 allocates 16 slots. With 8 tuples in 16 slots, 18 > 16 grows to 32.
  if ((count_ + 1) * 2 > slots_.size()) grow();  // at most half full
  const std::uint64_t hash = hash_cells(seed_, tuple);
  const std::size_t slot = find_slot(tuple, hash);
  if (slots_[slot] != 0) return false;
  cells_.insert(cells_.end(), tuple.begin(), tuple.end());
  hashes_.push_back(hash);
  // Slots hold index + 1 so that 0 can mean empty.
  slots_[slot] = static_cast<std::uint32_t>(++count_);
  return true;
}

bool TupleSet::contains(std::span<const Cell> tuple) const {
  // With no tuples `slots_` may still be empty, and probing it would use a wrapped mask.
  if (count_ == 0) return false;
  return slots_[find_slot(tuple, hash_cells(seed_, tuple))] != 0;
}

// ---- TextTable ----

std::uint64_t TextTable::intern(std::string_view text) {
  // A text already present keeps its number; a new one gets its position in `texts_`.
  if (auto found = find(text)) return *found;
  const std::uint64_t number = texts_.size();
  // `texts_` is a deque, so appending never moves earlier strings, and the index's views point
  // into the stored copy rather than into the caller's text.
  const std::string& stored = texts_.emplace_back(text);
  index_.emplace(stored, number);
  return number;
}

std::optional<std::uint64_t> TextTable::find(std::string_view text) const {
  auto it = index_.find(text);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

// ---- Compiling ----

namespace {

// Rule name used when the head has no constant at term 1.
constexpr std::string_view kDefaultVerdictRule = "datalog";
constexpr std::string_view kEscalatePredicate = "escalate";
// Head term positions of a verdict rule; term 0 is never read.
constexpr std::size_t kVerdictRuleTerm = 1;
constexpr std::size_t kVerdictMessageTerm = 2;

std::optional<std::string> constant_text(const Atom& head, std::size_t position) {
  if (position >= head.terms.size()) return std::nullopt;
  const Term& term = head.terms[position];
  if (term.kind != Term::Kind::Const) return std::nullopt;
  return to_text(term.value);
}

// For example, `escalate(A, "r1")` gives rule "r1", the default triggered message, and Escalate.
// Any other head predicate gives Deny.
DatalogVerdict verdict_of(const Atom& head) {
  DatalogVerdict verdict;
  verdict.rule = constant_text(head, kVerdictRuleTerm).value_or(std::string(kDefaultVerdictRule));
  std::optional<std::string> message = constant_text(head, kVerdictMessageTerm);
  verdict.message = message ? std::move(*message) : rule_triggered(verdict.rule);
  verdict.outcome = head.predicate == kEscalatePredicate ? Outcome::Escalate : Outcome::Deny;
  return verdict;
}

// Names the predicate of the body atom at which stratification found the cycle.
DatalogVerdict unstratified_verdict(std::span<const DatalogRule> rules, const NegationCycle& cycle) {
  std::string message("Datalog rules cannot be evaluated: ");
  message.append(rules[cycle.rule].body[cycle.atom].predicate).append(" depends on its own negation");
  return DatalogVerdict{std::string(kUnstratifiedRule), std::move(message), Outcome::Deny};
}

class Compiler {
 public:
  explicit Compiler(CompiledProgram& program) : program_(program) {}

  // A null head makes `compile_body` always return a value, so dereferencing it is sound. Deriving
  // rules that can derive nothing are dropped without a trace.
  void add(const DatalogRule& rule) {
    if (is_verdict_rule(rule)) {
      std::optional<CompiledRule> body = compile_body(rule, /*head=*/nullptr);
      program_.verdict_rules.push_back(CompiledVerdictRule{std::move(*body), verdict_of(rule.head)});
      return;
    }
    if (rule.body.empty()) {
      add_fact(rule.head);
      return;
    }
    if (std::optional<CompiledRule> compiled = compile_body(rule, &rule.head)) {
      const auto index = static_cast<std::uint32_t>(program_.rules.size());
      program_.relations[compiled->relation].rules.push_back(index);
      program_.rules.push_back(std::move(*compiled));
    }
  }

 private:
  // On first use the relation is appended at the index just reserved, keeping `relation_index_`
  // and `relations` aligned. It is built-in only at the built-in's own arity, and its `Builtin`
  // value is its position in `kBuiltinPredicates`.
  std::uint32_t relation(std::string_view name, std::size_t arity) {
    auto [it, added] = relation_index_.try_emplace({std::string(name), arity},
                                                   static_cast<std::uint32_t>(program_.relations.size()));
    if (added) {
      std::optional<Builtin> builtin;
      if (const BuiltinPredicate* found = builtin_predicate(name); found != nullptr && found->arity == arity)
        builtin = static_cast<Builtin>(found - kBuiltinPredicates);
      program_.relations.push_back(
          Relation{std::string(name), arity, builtin, TupleSet(arity, program_.seed), {}});
    }
    return it->second;
  }

  Cell constant(const Value& value) {
    return value.kind == Value::Kind::Id ? Cell::id(value.id) : Cell::str(program_.texts.intern(value.str));
  }

  // Keeps each Str label once, in first-seen order; Id constants are ignored.
  void note_label(Cell label) {
    auto& labels = program_.label_constants;
    if (label.kind == Cell::Kind::Str && std::find(labels.begin(), labels.end(), label) == labels.end())
      labels.push_back(label);
  }

  // A bodiless rule derives its head when every term is a constant, and nothing otherwise
  // (a variable, "A" included, is never bound without a body).
  void add_fact(const Atom& head) {
    std::vector<Cell> tuple;
    for (const Term& term : head.terms) {
      // One variable anywhere makes the whole rule derive nothing, even after earlier constants.
      if (term.kind != Term::Kind::Const) return;
      tuple.push_back(constant(term.value));
    }
    program_.relations[relation(head.predicate, head.terms.size())].facts.insert(tuple);
  }

  // The body with slots assigned, and the head when `head` is given; nothing when the rule can
  // derive nothing because a head variable stays unbound.
  std::optional<CompiledRule> compile_body(const DatalogRule& rule, const Atom* head) {
    // Only positive atoms add to `slots`, so a later atom, negated or not, checks against them.
    // For `p(X), not q(X, Y), not r(Y)`, X gets slot 0, q's Y slot 1, and r's Y slot 2.
    CompiledRule out;
    std::map<std::string, std::uint32_t, std::less<>> slots;  // variables of positive atoms
    const auto fresh = [&] { return out.var_count++; };
    // Set only when "A" occurs in a positive atom; a head "A" depends on it.
    bool call_bound = false;
    for (const Atom& atom : rule.body) {
      CompiledAtom compiled{relation(atom.predicate, atom.terms.size()), atom.negated, {}};
      const bool traced = program_.relations[compiled.relation].builtin == Builtin::Traced;
      // Per negated atom: a variable repeated within one atom shares a slot, but not across atoms.
      std::map<std::string, std::uint32_t, std::less<>> locals;  // of this negated atom
      for (const Term& term : atom.terms) {
        CompiledTerm t;
        if (term.kind == Term::Kind::Const) {
          t.kind = CompiledTerm::Kind::Const;
          t.value = constant(term.value);
          // The constant at position 1 of a "traced" atom is recorded as a label planning sizes.
          if (traced && compiled.terms.size() == 1) note_label(t.value);
        } else if (term.var == kCallVariable) {
          t.var = fresh();  // matches anything; its value is never read
          if (!atom.negated) call_bound = true;
        } else if (auto bound = slots.find(term.var); bound != slots.end()) {
          t.var = bound->second;
        } else if (atom.negated) {
          auto [local, added] = locals.try_emplace(term.var, 0);
          if (added) local->second = fresh();
          t.var = local->second;
        } else {
          t.var = fresh();
          slots.emplace(term.var, t.var);
        }
        compiled.terms.push_back(t);
      }
      out.body.push_back(std::move(compiled));
    }
    // Verdict rules stop here with no head.
    if (head == nullptr) return out;
    out.relation = relation(head->predicate, head->terms.size());
    for (const Term& term : head->terms) {
      CompiledTerm t;
      if (term.kind == Term::Kind::Const) {
        t.kind = CompiledTerm::Kind::Const;
        t.value = constant(term.value);
      } else if (term.var == kCallVariable) {
        if (!call_bound) return std::nullopt;
        t.kind = CompiledTerm::Kind::Call;
      } else if (auto bound = slots.find(term.var); bound != slots.end()) {
        t.var = bound->second;
      } else {
        // A head variable bound only in a negated atom, or nowhere, drops the rule.
        return std::nullopt;
      }
      out.head.push_back(t);
    }
    return out;
  }

  CompiledProgram& program_;
  std::map<std::pair<std::string, std::size_t>, std::uint32_t> relation_index_;
};

bool is_var(const CompiledTerm& term) { return term.kind == CompiledTerm::Kind::Var; }

// `body` holds exactly `relation(from, to)`, positive, with the two distinct variables given.
bool is_atom(const CompiledAtom& atom, std::uint32_t relation, std::uint32_t from, std::uint32_t to) {
  return atom.relation == relation && !atom.negated && atom.terms.size() == 2 && is_var(atom.terms[0]) &&
         is_var(atom.terms[1]) && atom.terms[0].var == from && atom.terms[1].var == to;
}

enum class ClosureRule : std::uint8_t { None, Base, Step };

// Whether `rule`, deriving `relation`, is the base or a step of the closure of `dataflow`.
ClosureRule closure_rule(const CompiledRule& rule, std::uint32_t relation, std::uint32_t dataflow) {
  // Head must be two distinct variables X and Z.
  if (rule.head.size() != 2 || !is_var(rule.head[0]) || !is_var(rule.head[1])) return ClosureRule::None;
  const std::uint32_t x = rule.head[0].var;
  const std::uint32_t z = rule.head[1].var;
  if (x == z) return ClosureRule::None;
  if (rule.body.size() == 1) return is_atom(rule.body[0], dataflow, x, z) ? ClosureRule::Base : ClosureRule::None;
  if (rule.body.size() != 2) return ClosureRule::None;
  // Tries each atom as the one whose second term is the middle variable Y. For `r(X, Z) :-
  // dataflow(Y, Z), r(X, Y)`, first = 0 gives y = Z and is skipped; first = 1 gives r(X, Y) then
  // dataflow(Y, Z), a Step.
  for (std::size_t first = 0; first < 2; ++first) {
    const CompiledAtom& a = rule.body[first];
    const CompiledAtom& b = rule.body[1 - first];
    if (a.terms.size() != 2 || !is_var(a.terms[1])) continue;
    const std::uint32_t y = a.terms[1].var;
    if (y == x || y == z) continue;
    // r(X, Y), dataflow(Y, Z)  or  dataflow(X, Y), r(Y, Z)
    if ((is_atom(a, relation, x, y) && is_atom(b, dataflow, y, z)) ||
        (is_atom(a, dataflow, x, y) && is_atom(b, relation, y, z)))
      return ClosureRule::Step;
  }
  return ClosureRule::None;
}

void mark_dataflow_closures(CompiledProgram& program) {
  std::optional<std::uint32_t> dataflow;
  // Only the relation at built-in arity carries `Dataflow`, so at most one matches.
  for (std::uint32_t r = 0; r < program.relations.size(); ++r)
    if (program.relations[r].builtin == Builtin::Dataflow) dataflow = r;
  if (!dataflow) return;
  for (std::uint32_t r = 0; r < program.relations.size(); ++r) {
    Relation& relation = program.relations[r];
    // Built-ins, non-binary relations, relations with constant facts, and relations with no rules
    // are never closures.
    if (relation.builtin || relation.arity != 2 || relation.facts.size() > 0 || !relation.derived()) continue;
    bool base = false;
    bool step = false;
    bool other = false;
    for (std::uint32_t index : relation.rules) {
      const ClosureRule kind = closure_rule(program.rules[index], r, *dataflow);
      base = base || kind == ClosureRule::Base;
      step = step || kind == ClosureRule::Step;
      other = other || kind == ClosureRule::None;
    }
    // At least one base, at least one step, and no other rule.
    relation.dataflow_closure = base && step && !other;
  }
}

}  // namespace

CompiledProgram compile_program(std::span<const DatalogRule> rules) {
  const util::HashSeed seed = util::process_seed();
  // The text table's hash uses the same seed as the tuple sets.
  CompiledProgram program{seed, TextTable(seed), {}, {}, {}, {}, std::nullopt};
  bool has_verdict = false;
  for (const DatalogRule& rule : rules) has_verdict = has_verdict || is_verdict_rule(rule);
  // With no verdict rule, the program has no relations or rules at all.
  if (!has_verdict) return program;  // nothing can fire
  const auto strata = stratify(rules);
  if (const auto* cycle = std::get_if<NegationCycle>(&strata)) {
    // An unstratified program compiles no rules; only this verdict is kept.
    program.unstratified = unstratified_verdict(rules, *cycle);
    return program;
  }
  Compiler compiler(program);
  for (const DatalogRule& rule : rules) compiler.add(rule);
  // Runs after every rule is added, since a closure is judged on all rules of its relation.
  mark_dataflow_closures(program);
  return program;
}

}  // namespace korvel::policy::datalog
