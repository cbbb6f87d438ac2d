#include "policy/datalog_solver.h"

#include <algorithm>
#include <limits>
#include <map>
#include <memory>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvel::policy::datalog {
namespace {

// ---- Plans ----

// What a body term does with a candidate fact's value at its position.
struct TermOp {
  enum class Kind : std::uint8_t {
    Const,  // must equal `value`
    Check,  // must equal the slot's value
    Bind,   // sets the slot
  };
  Kind kind = Kind::Const;
  std::uint32_t slot = 0;
  Cell value;
  bool in_key = false;  // known before the atom is opened, so usable to look facts up
};

struct Step {
  std::uint32_t relation = 0;
  bool negated = false;
  std::vector<TermOp> ops;  // one per term
  // Positive: every variable it binds is unused afterwards, so one match suffices.
  bool first_only = false;
  // A derived relation read only for whether an answer exists.
  bool exists_table = false;
  // "dataflow" whose bound end (position 0 or 1) is unused afterwards: prefix ranges already
  // enumerated for the same values of `memo_slots` are skipped.
  int dominated = -1;
  std::vector<std::uint32_t> memo_slots;
};

struct Plan {
  std::vector<Step> steps;
  // Deriving rules: the head, and how a table's bound values enter the slots.
  const CompiledRule* rule = nullptr;
  std::vector<TermOp> entry;  // per head position; only bound positions are applied
  std::uint32_t var_count = 0;
};

// ---- Tables ----

struct TableKey {
  std::uint32_t relation = 0;
  bool exists = false;      // only whether an answer exists is asked
  std::vector<Cell> cells;  // Free where unbound
  bool operator==(const TableKey&) const = default;
};

struct TableKeyHash {
  util::HashSeed seed;
  std::size_t operator()(const TableKey& key) const {
    return static_cast<std::size_t>(hash_cells(seed, key.cells, (std::uint64_t{key.relation} << 1) | key.exists));
  }
};

struct Table {
  TableKey key;
  TupleSet answers;  // exists tables: arity 0, at most the empty tuple
  bool complete = false;
  std::size_t index = 0;    // position on the stack of open tables
  std::size_t lowlink = 0;  // the lowest open table it reads, directly or not

  bool saturated() const { return key.exists && answers.size() > 0; }
  bool settled() const { return complete || saturated(); }
};

// ---- Runs over one body ----

struct Cursor {
  enum class Phase : std::uint8_t { Builtin, Facts, Answers, Done };
  Phase phase = Phase::Builtin;
  BuiltinCursor builtin;
  std::size_t at = 0;
  bool whole = false;  // every position is known: constant facts are looked up, not scanned
  bool tested = false;  // a negated atom has given its one answer
  Table* table = nullptr;
  std::vector<Cell> key;
};

struct CellsHash {
  util::HashSeed seed;
  std::size_t operator()(const std::vector<Cell>& cells) const {
    return static_cast<std::size_t>(hash_cells(seed, cells));
  }
};
// Values of a step's memo slots -> watermark: the largest prefix of a parent walk, or the
// smallest bound parent of a child walk, enumerated so far.
using Memo = std::unordered_map<std::vector<Cell>, std::uint64_t, CellsHash>;

struct Runner {
  const Plan* plan = nullptr;
  Table* owner = nullptr;  // null for a verdict rule
  std::vector<Cell> slots;
  std::vector<Cursor> cursors;
  std::vector<Memo> memos;  // per step; used by steps that skip what was enumerated
  std::vector<Cell> head;   // scratch for an answer
  std::size_t depth = 0;
  bool need_open = true;
  bool empty_done = false;
};

enum class Status : std::uint8_t {
  Ok,         // opened
  Continue,   // an answer was recorded; search on
  Solution,   // a verdict rule's body holds
  Exhausted,  // no more solutions
  Saturated,  // the table needed one answer and has it
  NeedTable,  // a table must be computed first (`pending_`); the run resumes afterwards
  Stopped,    // a bound was reached
};

struct Activation {
  Table* table = nullptr;  // completed by this activation (and, leading a component, all of it)
  bool first_pass = true;
  bool read_open = false;    // a run read a table that was not complete
  std::size_t member = 0;    // later passes: position above `table` on the open stack
  std::size_t job = 0;       // 0 constant facts, 1 + k the relation's k-th rule
  std::uint64_t mark = 0;    // answers and members at the end of the previous pass
  std::optional<Runner> runner;
};

class Solver {
 public:
  Solver(const CompiledProgram& program, GraphFacts& graph)
      : program_(program), graph_(graph), tables_(0, TableKeyHash{program.seed}) {}

  // Whether the body holds; nothing when stopped.
  std::optional<bool> holds(const CompiledRule& rule);
  std::optional<Stop> stopped() const { return stopped_; }
  std::uint64_t derived() const { return derived_; }

 private:
  // Planning.
  const Plan& plan_for(std::uint32_t rule, const TableKey& key);
  std::unique_ptr<Plan> make_plan(const CompiledRule& rule, const std::vector<bool>& entry_bound,
                                  const std::vector<std::uint32_t>& head_needed);
  std::size_t choose(const CompiledRule& rule, const std::vector<bool>& placed, std::size_t written,
                     const std::vector<bool>& bound, const std::vector<bool>& positive_slot);
  std::uint64_t estimate(const CompiledAtom& atom, const std::vector<bool>& bound);
  bool is_direct(const CompiledAtom& atom) const { return !program_.relations[atom.relation].derived(); }

  // Running.
  Runner make_runner(const Plan& plan, Table* owner);
  bool enter(Runner& runner, const TableKey& key);
  Status run(Runner& runner);
  Status open(Runner& runner, std::size_t depth);
  bool next(Runner& runner, std::size_t depth);
  std::optional<std::span<const Cell>> next_candidate(const Step& step, Cursor& cursor);
  bool apply(const std::vector<TermOp>& ops, std::span<const Cell> fact, std::vector<Cell>& slots);
  Status emit(Runner& runner);
  PrefixWindow dominance_window(Runner& runner, std::size_t depth, const Cursor& cursor);

  // Tables.
  void push_table(TableKey key);
  void step_activation();
  bool start_next_job(Activation& act);
  void insert_facts(Table& table);
  bool walk_into(Table& table);
  void finish_pass();
  void note_read(Table& table);
  void complete_component(Table& leader);
  void discard_above(Table& leader);
  void count_fact();
  void stop(Stop why) {
    if (!stopped_) stopped_ = why;
  }

  const CompiledProgram& program_;
  GraphFacts& graph_;
  std::unordered_map<TableKey, std::unique_ptr<Table>, TableKeyHash> tables_;
  std::vector<Table*> open_;        // tables not complete yet, in creation order
  std::vector<Activation> exec_;    // tables being computed, the innermost last
  std::map<std::tuple<std::uint32_t, bool, std::vector<bool>>, std::unique_ptr<Plan>> plans_;
  std::optional<TableKey> pending_;  // the table a run waits for
  std::uint64_t derived_ = 0;
  std::optional<Stop> stopped_;
};

// ---- Planning ----

std::vector<std::uint32_t> atom_slots(const CompiledAtom& atom) {
  std::vector<std::uint32_t> slots;
  for (const CompiledTerm& term : atom.terms)
    if (term.kind == CompiledTerm::Kind::Var) slots.push_back(term.var);
  return slots;
}

bool all_bound(const CompiledAtom& atom, const std::vector<bool>& bound) {
  for (const CompiledTerm& term : atom.terms)
    if (term.kind == CompiledTerm::Kind::Var && !bound[term.var]) return false;
  return true;
}

// A negated atom can run once the variables that positive atoms bind are bound; its other
// variables are its own.
bool negation_ready(const CompiledAtom& atom, const std::vector<bool>& bound, const std::vector<bool>& positive_slot) {
  for (const CompiledTerm& term : atom.terms)
    if (term.kind == CompiledTerm::Kind::Var && positive_slot[term.var] && !bound[term.var]) return false;
  return true;
}

std::uint64_t Solver::estimate(const CompiledAtom& atom, const std::vector<bool>& bound) {
  const Relation& relation = program_.relations[atom.relation];
  unsigned mask = 0;
  std::vector<Cell> constants(atom.terms.size(), Cell::free());
  for (std::size_t i = 0; i < atom.terms.size(); ++i) {
    const CompiledTerm& term = atom.terms[i];
    const bool known = term.kind != CompiledTerm::Kind::Var || bound[term.var];
    if (known && i < 32) mask |= 1u << i;
    if (term.kind == CompiledTerm::Kind::Const) constants[i] = term.value;
  }
  const bool whole = mask == (atom.terms.size() >= 32 ? ~0u : (1u << atom.terms.size()) - 1);
  std::uint64_t facts = whole ? std::min<std::uint64_t>(1, relation.facts.size()) : relation.facts.size();
  if (relation.builtin) facts += estimate_builtin(*relation.builtin, mask, constants, graph_);
  return facts;
}

bool has_bound_term(const CompiledAtom& atom, const std::vector<bool>& bound) {
  for (const CompiledTerm& term : atom.terms)
    if (term.kind != CompiledTerm::Kind::Var || bound[term.var]) return true;
  return false;
}

// The next atom to run. In order of preference: a built-in test (nothing to enumerate, and it
// may end the branch); the built-in atom expected to match fewest facts, when that is at most
// one per event of the session (or kSelectiveFanout) and fewer than the next written atom's;
// a derived atom with a bound term, before a larger built-in scan; otherwise the next atom
// in written order (`written`).
std::size_t Solver::choose(const CompiledRule& rule, const std::vector<bool>& placed, std::size_t written,
                           const std::vector<bool>& bound, const std::vector<bool>& positive_slot) {
  const std::vector<CompiledAtom>& body = rule.body;
  if (body.size() > kMaxPlannedBody) return written;
  graph_.steps += body.size();

  for (std::size_t i = written; i < body.size(); ++i) {
    if (placed[i] || !is_direct(body[i])) continue;
    const bool test = body[i].negated ? negation_ready(body[i], bound, positive_slot) : all_bound(body[i], bound);
    if (test) return i;
  }
  std::size_t best = body.size();
  std::uint64_t best_estimate = std::numeric_limits<std::uint64_t>::max();
  for (std::size_t i = written; i < body.size(); ++i) {
    if (placed[i] || body[i].negated || !is_direct(body[i])) continue;
    const std::uint64_t e = estimate(body[i], bound);
    if (e < best_estimate) {
      best = i;
      best_estimate = e;
    }
  }
  const CompiledAtom& next = body[written];
  const bool next_direct = is_direct(next) && !next.negated;
  const std::uint64_t cheap = std::max<std::uint64_t>(kSelectiveFanout, graph_.event_count());
  if (best != body.size() && best_estimate <= cheap)
    return next_direct && best_estimate >= estimate(next, bound) ? written : best;
  if (next.negated || !next_direct) return written;
  for (std::size_t i = written; i < body.size(); ++i)
    if (!placed[i] && !body[i].negated && !is_direct(body[i]) && has_bound_term(body[i], bound)) return i;
  return written;
}

// Each term's operation under the bindings made before the atom; binds what it binds (a
// negated atom's own variables are set while it is tested and read by nothing else).
Step make_step(const CompiledAtom& atom, std::vector<bool>& bound, std::vector<std::uint32_t>& bound_order) {
  Step step;
  step.relation = atom.relation;
  step.negated = atom.negated;
  std::vector<std::uint32_t> binds;  // by earlier terms of this atom
  for (const CompiledTerm& term : atom.terms) {
    if (term.kind == CompiledTerm::Kind::Const) {
      step.ops.push_back(TermOp{TermOp::Kind::Const, 0, term.value, true});
    } else if (bound[term.var]) {
      step.ops.push_back(TermOp{TermOp::Kind::Check, term.var, Cell::free(), true});
    } else if (std::find(binds.begin(), binds.end(), term.var) != binds.end()) {
      step.ops.push_back(TermOp{TermOp::Kind::Check, term.var, Cell::free(), false});
    } else {
      step.ops.push_back(TermOp{TermOp::Kind::Bind, term.var, Cell::free(), false});
      binds.push_back(term.var);
    }
  }
  if (!atom.negated) {
    for (std::uint32_t slot : binds) bound[slot] = true;
    bound_order.insert(bound_order.end(), binds.begin(), binds.end());
  }
  return step;
}

// From the last step back: what each step may skip, knowing which variables later steps and
// the head read.
void mark_unused_afterwards(Plan& plan, const std::vector<std::size_t>& bound_before_step,
                            const std::vector<std::uint32_t>& bound_order, const std::vector<std::uint32_t>& head_needed,
                            const std::vector<Relation>& relations, bool planned) {
  std::vector<bool> live(plan.var_count, false);
  for (std::uint32_t slot : head_needed) live[slot] = true;
  for (std::size_t s = plan.steps.size(); s-- > 0;) {
    Step& step = plan.steps[s];
    bool binds_live = false;
    bool repeats = false;
    for (const TermOp& op : step.ops) {
      if (op.kind == TermOp::Kind::Bind && live[op.slot]) binds_live = true;
      if (op.kind == TermOp::Kind::Check && !op.in_key) repeats = true;
    }
    step.first_only = !step.negated && !binds_live;
    const Relation& relation = relations[step.relation];
    step.exists_table = relation.derived() && !repeats && (step.negated || step.first_only);
    if (planned && !step.negated && relation.builtin == Builtin::Dataflow) {
      for (std::size_t end = 0; end < 2; ++end) {
        const TermOp& bound_end = step.ops[end];
        const TermOp& other_end = step.ops[1 - end];
        if (bound_end.kind != TermOp::Kind::Check || !bound_end.in_key || other_end.kind != TermOp::Kind::Bind ||
            live[bound_end.slot])
          continue;
        step.dominated = static_cast<int>(end);
        for (std::size_t i = 0; i < bound_before_step[s]; ++i)
          if (live[bound_order[i]] && bound_order[i] != bound_end.slot) step.memo_slots.push_back(bound_order[i]);
      }
    }
    for (const TermOp& op : step.ops)
      if (op.kind == TermOp::Kind::Check && op.in_key) live[op.slot] = true;
  }
}

std::unique_ptr<Plan> Solver::make_plan(const CompiledRule& rule, const std::vector<bool>& entry_bound,
                                        const std::vector<std::uint32_t>& head_needed) {
  auto plan = std::make_unique<Plan>();
  plan->rule = &rule;
  plan->var_count = rule.var_count;
  std::vector<bool> positive_slot(rule.var_count, false);
  for (const CompiledAtom& atom : rule.body)
    if (!atom.negated)
      for (std::uint32_t slot : atom_slots(atom)) positive_slot[slot] = true;

  std::vector<bool> bound = entry_bound;
  std::vector<bool> placed(rule.body.size(), false);
  std::vector<std::uint32_t> bound_order;      // slots in the order steps bind them
  std::vector<std::size_t> bound_before_step;  // per step: how many of bound_order precede it
  std::size_t written = 0;
  for (std::size_t n = 0; n < rule.body.size(); ++n) {
    const std::size_t index = choose(rule, placed, written, bound, positive_slot);
    placed[index] = true;
    while (written < rule.body.size() && placed[written]) ++written;
    bound_before_step.push_back(bound_order.size());
    plan->steps.push_back(make_step(rule.body[index], bound, bound_order));
  }
  mark_unused_afterwards(*plan, bound_before_step, bound_order, head_needed, program_.relations,
                         rule.body.size() <= kMaxPlannedBody);
  return plan;
}

const Plan& Solver::plan_for(std::uint32_t rule_index, const TableKey& key) {
  std::vector<bool> mask(key.cells.size());
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = key.cells[i].bound();
  auto& slot = plans_[{rule_index, key.exists, mask}];
  if (slot) return *slot;
  const CompiledRule& rule = program_.rules[rule_index];
  std::vector<bool> entry_bound(rule.var_count, false);
  std::vector<std::uint32_t> head_needed;
  std::vector<TermOp> entry;
  for (std::size_t i = 0; i < rule.head.size(); ++i) {
    const CompiledTerm& term = rule.head[i];
    TermOp op;
    if (term.kind == CompiledTerm::Kind::Const) {
      op = TermOp{TermOp::Kind::Const, 0, term.value, true};
    } else if (term.kind == CompiledTerm::Kind::Call) {
      op = TermOp{TermOp::Kind::Const, 0, graph_.call(), true};
    } else if (mask[i]) {
      op = TermOp{entry_bound[term.var] ? TermOp::Kind::Check : TermOp::Kind::Bind, term.var, Cell::free(), true};
      entry_bound[term.var] = true;
    } else {
      op = TermOp{TermOp::Kind::Check, term.var, Cell::free(), false};
      if (!key.exists) head_needed.push_back(term.var);
    }
    entry.push_back(op);
  }
  slot = make_plan(rule, entry_bound, head_needed);
  slot->entry = std::move(entry);
  return *slot;
}

// ---- Running a body ----

Runner Solver::make_runner(const Plan& plan, Table* owner) {
  Runner runner;
  runner.plan = &plan;
  runner.owner = owner;
  runner.slots.assign(plan.var_count, Cell::free());
  runner.cursors.resize(plan.steps.size());
  for (const Step& step : plan.steps)
    if (step.dominated >= 0) runner.memos.assign(plan.steps.size(), Memo(0, CellsHash{program_.seed}));
  return runner;
}

// Puts the table's bound values into the slots; false when the head cannot match them.
bool Solver::enter(Runner& runner, const TableKey& key) {
  const std::vector<TermOp>& entry = runner.plan->entry;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    if (!key.cells[i].bound()) continue;
    const TermOp& op = entry[i];
    if (op.kind == TermOp::Kind::Const && !(op.value == key.cells[i])) return false;
    if (op.kind == TermOp::Kind::Check && !(runner.slots[op.slot] == key.cells[i])) return false;
    if (op.kind == TermOp::Kind::Bind) runner.slots[op.slot] = key.cells[i];
  }
  return true;
}

bool Solver::apply(const std::vector<TermOp>& ops, std::span<const Cell> fact, std::vector<Cell>& slots) {
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const TermOp& op = ops[i];
    switch (op.kind) {
      case TermOp::Kind::Const:
        if (!(fact[i] == op.value)) return false;
        break;
      case TermOp::Kind::Check:
        if (!(fact[i] == slots[op.slot])) return false;
        break;
      case TermOp::Kind::Bind:
        slots[op.slot] = fact[i];
        break;
    }
  }
  return true;
}

PrefixWindow Solver::dominance_window(Runner& runner, std::size_t depth, const Cursor& cursor) {
  const Step& step = runner.plan->steps[depth];
  PrefixWindow window;
  if (step.dominated < 0) return window;
  Memo& memo = runner.memos[depth];
  std::vector<Cell> memo_key;
  for (std::uint32_t slot : step.memo_slots) memo_key.push_back(runner.slots[slot]);
  const Cell end = cursor.key[static_cast<std::size_t>(step.dominated)];
  if (step.dominated == 1) {
    // A parent walk into `end`: prefix parents below the watermark were enumerated already.
    auto [it, added] = memo.try_emplace(std::move(memo_key), 0);
    window.parents_from = it->second;
    if (const graph::EventRecord* record = graph_.store().get(end.bits))
      it->second = std::max(it->second, record->parents.prefix);
  } else {
    // A child walk from `end`: records whose prefix exceeds the watermark were enumerated.
    auto [it, added] = memo.try_emplace(std::move(memo_key), std::numeric_limits<std::uint64_t>::max());
    window.children_above = it->second;
    it->second = std::min(it->second, end.bits);
  }
  return window;
}

Status Solver::open(Runner& runner, std::size_t depth) {
  const Step& step = runner.plan->steps[depth];
  Cursor& cursor = runner.cursors[depth];
  cursor.phase = Cursor::Phase::Builtin;
  cursor.at = 0;
  cursor.tested = false;
  cursor.table = nullptr;
  cursor.key.assign(step.ops.size(), Cell::free());
  bool whole = true;
  for (std::size_t i = 0; i < step.ops.size(); ++i) {
    const TermOp& op = step.ops[i];
    if (!op.in_key) {
      whole = false;
      continue;
    }
    cursor.key[i] = op.kind == TermOp::Kind::Const ? op.value : runner.slots[op.slot];
  }
  const Relation& relation = program_.relations[step.relation];
  // The table first: if it has to be computed, this open is repeated afterwards.
  if (relation.derived()) {
    TableKey key{step.relation, step.exists_table || whole, cursor.key};
    auto found = tables_.find(key);
    if (found == tables_.end()) {
      pending_ = std::move(key);
      return Status::NeedTable;
    }
    Table& table = *found->second;
    if (!table.settled()) {
      // Only a table of the same component can still be open here; a negated atom's table
      // always completes first when the rules are stratified.
      if (step.negated || exec_.empty()) {
        stop(Stop::Unordered);
        return Status::Stopped;
      }
      note_read(table);
    }
    cursor.table = &table;
  }
  if (relation.builtin) {
    open_builtin(cursor.builtin, *relation.builtin, cursor.key, dominance_window(runner, depth, cursor), graph_);
  } else {
    cursor.phase = relation.derived() ? Cursor::Phase::Answers : Cursor::Phase::Facts;
  }
  cursor.whole = whole;
  return Status::Ok;
}

// The next fact of the step's relation that could match, unchecked: built-in facts, then
// constant facts (those of a derived relation are in its table), then table answers.
std::optional<std::span<const Cell>> Solver::next_candidate(const Step& step, Cursor& cursor) {
  using Phase = Cursor::Phase;
  const Relation& relation = program_.relations[step.relation];
  if (cursor.phase == Phase::Builtin) {
    if (next_builtin(cursor.builtin, graph_)) return std::span<const Cell>(cursor.builtin.tuple).first(step.ops.size());
    cursor.phase = relation.derived() ? Phase::Answers : Phase::Facts;
  }
  if (cursor.phase == Phase::Facts) {
    ++graph_.steps;
    if (cursor.whole) {
      cursor.phase = Phase::Done;
      if (relation.facts.contains(cursor.key)) return std::span<const Cell>(cursor.key);
      return std::nullopt;
    }
    if (cursor.at < relation.facts.size()) return relation.facts.at(cursor.at++);
    cursor.phase = Phase::Done;
  }
  if (cursor.phase == Phase::Answers) {
    ++graph_.steps;
    if (cursor.at < cursor.table->answers.size()) return cursor.table->answers.at(cursor.at++);
    cursor.phase = Phase::Done;
  }
  return std::nullopt;
}

bool Solver::next(Runner& runner, std::size_t depth) {
  const Step& step = runner.plan->steps[depth];
  Cursor& cursor = runner.cursors[depth];
  // An answer of a table that only records whether one exists matches: the atom's free
  // positions are unused afterwards.
  const auto matches = [&](std::span<const Cell> fact) {
    const bool existence = cursor.phase == Cursor::Phase::Answers && cursor.table->key.exists;
    return existence || apply(step.ops, fact, runner.slots);
  };
  if (step.negated && std::exchange(cursor.tested, true)) return false;
  bool found = false;
  while (!found && graph_.steps <= kMaxJoinSteps) {
    const std::optional<std::span<const Cell>> fact = next_candidate(step, cursor);
    if (!fact) break;
    found = matches(*fact);
  }
  if (graph_.steps > kMaxJoinSteps) {
    stop(Stop::JoinSteps);
    return false;
  }
  // A negated atom holds, once, when no fact matches; it binds nothing read afterwards.
  if (step.negated) return !found;
  if (found && step.first_only) cursor.phase = Cursor::Phase::Done;
  return found;
}

Status Solver::emit(Runner& runner) {
  Table* owner = runner.owner;
  if (owner == nullptr) return Status::Solution;
  if (owner->key.exists) {
    if (owner->answers.insert({})) count_fact();
    return stopped_ ? Status::Stopped : Status::Saturated;
  }
  const CompiledRule& rule = *runner.plan->rule;
  std::vector<Cell>& head = runner.head;
  head.resize(rule.head.size());
  for (std::size_t i = 0; i < rule.head.size(); ++i) {
    const CompiledTerm& term = rule.head[i];
    if (owner->key.cells[i].bound()) {
      head[i] = owner->key.cells[i];
    } else if (term.kind == CompiledTerm::Kind::Var) {
      head[i] = runner.slots[term.var];
    } else if (term.kind == CompiledTerm::Kind::Const) {
      head[i] = term.value;
    } else {
      head[i] = graph_.call();
    }
  }
  if (owner->answers.insert(head)) count_fact();
  return stopped_ ? Status::Stopped : Status::Continue;
}

Status Solver::run(Runner& runner) {
  const std::vector<Step>& steps = runner.plan->steps;
  if (steps.empty()) {
    if (runner.empty_done) return Status::Exhausted;
    runner.empty_done = true;
    const Status status = emit(runner);
    return status == Status::Continue ? Status::Exhausted : status;
  }
  while (true) {
    if (runner.need_open) {
      const Status status = open(runner, runner.depth);
      if (status != Status::Ok) return status;
      runner.need_open = false;
    }
    const bool found = next(runner, runner.depth);
    if (stopped_) return Status::Stopped;
    if (!found) {
      if (runner.depth == 0) return Status::Exhausted;
      --runner.depth;
      continue;
    }
    if (runner.depth + 1 < steps.size()) {
      ++runner.depth;
      runner.need_open = true;
      continue;
    }
    const Status status = emit(runner);
    if (status != Status::Continue) return status;
  }
}

// ---- Tables ----

void Solver::count_fact() {
  if (++derived_ > kMaxDerivedFacts) stop(Stop::DerivedFacts);
}

void Solver::note_read(Table& table) {
  Activation& act = exec_.back();
  act.table->lowlink = std::min(act.table->lowlink, table.lowlink);
  act.read_open = true;
}

void Solver::push_table(TableKey key) {
  count_fact();
  const Relation& relation = program_.relations[key.relation];
  auto table = std::make_unique<Table>(
      Table{key, TupleSet(key.exists ? 0 : relation.arity, program_.seed), false, open_.size(), open_.size()});
  Table* raw = table.get();
  tables_.emplace(std::move(key), std::move(table));
  open_.push_back(raw);
  Activation activation;
  activation.table = raw;
  exec_.push_back(std::move(activation));
}

void Solver::insert_facts(Table& table) {
  const TupleSet& facts = program_.relations[table.key.relation].facts;
  const std::vector<Cell>& key = table.key.cells;
  const auto add = [&](std::span<const Cell> fact) {
    if (table.answers.insert(table.key.exists ? std::span<const Cell>{} : fact)) count_fact();
  };
  if (std::all_of(key.begin(), key.end(), [](Cell c) { return c.bound(); })) {
    ++graph_.steps;
    if (facts.contains(key)) add(key);
    return;
  }
  for (std::size_t i = 0; i < facts.size() && !table.saturated() && !stopped_; ++i) {
    if (++graph_.steps > kMaxJoinSteps) return stop(Stop::JoinSteps);
    const std::span<const Cell> fact = facts.at(i);
    bool matches = true;
    for (std::size_t p = 0; p < key.size() && matches; ++p) matches = !key[p].bound() || key[p] == fact[p];
    if (matches) add(fact);
  }
}

// Fills a table of a "dataflow" closure by walking the graph from its bound end; false, doing
// nothing, when neither end is bound.
bool Solver::walk_into(Table& table) {
  if (!program_.relations[table.key.relation].dataflow_closure) return false;
  const Cell from = table.key.cells[0];
  const Cell to = table.key.cells[1];
  if (!from.bound() && !to.bound()) return false;
  if ((from.bound() && from.kind != Cell::Kind::Id) || (to.bound() && to.kind != Cell::Kind::Id)) return true;
  std::vector<graph::EventId> found;
  const std::size_t limit = table.key.exists ? 1 : std::numeric_limits<std::size_t>::max();
  if (from.bound() && to.bound()) {
    if (walk_closure(graph_, to.bits, Direction::Ancestors, from.bits, std::numeric_limits<std::size_t>::max(),
                     kMaxJoinSteps, found) &&
        table.answers.insert({}))
      count_fact();
  } else {
    const bool forward = from.bound();
    walk_closure(graph_, forward ? from.bits : to.bits, forward ? Direction::Descendants : Direction::Ancestors,
                 std::nullopt, limit, kMaxJoinSteps, found);
    for (graph::EventId id : found) {
      const Cell pair[] = {forward ? from : Cell::id(id), forward ? Cell::id(id) : to};
      if (table.answers.insert(table.key.exists ? std::span<const Cell>{} : std::span<const Cell>(pair)))
        count_fact();
    }
  }
  if (graph_.steps > kMaxJoinSteps) stop(Stop::JoinSteps);
  return true;
}

// Sets up the next run of the activation's current pass; false when the pass is over.
bool Solver::start_next_job(Activation& act) {
  while (!stopped_) {
    Table* member = act.table;
    if (!act.first_pass) {
      const std::size_t at = act.table->index + act.member;
      if (at >= open_.size()) return false;
      member = open_[at];
    }
    const Relation& relation = program_.relations[member->key.relation];
    if (member->saturated() || act.job > relation.rules.size()) {
      if (act.first_pass) return false;
      ++act.member;
      act.job = 1;  // constant facts went in on the member's first pass
      continue;
    }
    if (act.job == 0) {
      // A closure of "dataflow" with an end bound is one walk over the graph; its rules add
      // nothing more.
      if (walk_into(*member)) {
        act.job = relation.rules.size() + 1;
      } else {
        insert_facts(*member);
        act.job = 1;
      }
      continue;
    }
    const std::uint32_t rule = relation.rules[act.job - 1];
    ++act.job;
    ++graph_.steps;
    const Plan& plan = plan_for(rule, member->key);
    Runner runner = make_runner(plan, member);
    if (!enter(runner, member->key)) continue;
    act.runner = std::move(runner);
    return true;
  }
  return false;
}

void Solver::complete_component(Table& leader) {
  for (std::size_t at = leader.index; at < open_.size(); ++at) open_[at]->complete = true;
  open_.resize(leader.index);
}

// A leader that found its one answer needs nothing more from the open tables above it; they
// are dropped rather than completed, and computed afresh if asked again.
void Solver::discard_above(Table& leader) {
  for (std::size_t at = open_.size(); at-- > leader.index + 1;) {
    TableKey key = open_[at]->key;
    tables_.erase(key);
  }
  open_.resize(leader.index + 1);
}

void Solver::finish_pass() {
  Activation& act = exec_.back();
  Table& table = *act.table;
  if (table.lowlink < table.index) {
    // Part of a component that an earlier table leads: that one completes it.
    exec_.pop_back();
    if (exec_.empty()) return stop(Stop::Unordered);
    note_read(table);
    return;
  }
  if (table.saturated()) {
    discard_above(table);
    complete_component(table);
    exec_.pop_back();
    return;
  }
  std::uint64_t mark = open_.size() - table.index;
  for (std::size_t at = table.index; at < open_.size(); ++at) mark += open_[at]->answers.size();
  const bool alone = open_.size() == table.index + 1 && !act.read_open;
  if ((act.first_pass && alone) || (!act.first_pass && mark == act.mark)) {
    complete_component(table);
    exec_.pop_back();
    return;
  }
  // Another pass over the whole component, until one adds nothing.
  act.first_pass = false;
  act.mark = mark;
  act.member = 0;
  act.job = 1;
}

void Solver::step_activation() {
  const std::size_t at = exec_.size() - 1;
  if (!exec_[at].runner && !start_next_job(exec_[at])) {
    if (!stopped_) finish_pass();
    return;
  }
  switch (run(*exec_[at].runner)) {
    case Status::NeedTable:
      push_table(std::move(*pending_));  // the run resumes, and reopens, once it is computed
      return;
    case Status::Saturated:
    case Status::Exhausted:
      exec_[at].runner.reset();
      return;
    default:
      return;
  }
}

std::optional<bool> Solver::holds(const CompiledRule& rule) {
  const std::unique_ptr<Plan> plan = make_plan(rule, std::vector<bool>(rule.var_count, false), {});
  Runner top = make_runner(*plan, nullptr);
  while (!stopped_) {
    if (!exec_.empty()) {
      step_activation();
      continue;
    }
    switch (run(top)) {
      case Status::Solution:
        return true;
      case Status::Exhausted:
        return false;
      case Status::NeedTable:
        push_table(std::move(*pending_));
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace

SolveResult first_verdict(const CompiledProgram& program, GraphFacts& graph) {
  Solver solver(program, graph);
  SolveResult result;
  for (std::size_t i = 0; i < program.verdict_rules.size() && !result.fired && !result.stopped; ++i) {
    const std::optional<bool> holds = solver.holds(program.verdict_rules[i].rule);
    if (!holds) result.stopped = solver.stopped();
    else if (*holds) result.fired = i;
  }
  result.steps = graph.steps;
  result.derived = solver.derived();
  return result;
}

}  // namespace korvel::policy::datalog
