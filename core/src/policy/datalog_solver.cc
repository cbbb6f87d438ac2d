#include "policy/datalog_solver.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace korvel::policy::datalog {
namespace {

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
  std::span<Cell> key;  // in the runner's `keys`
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

// One run over a body. Its buffers are reused from run to run.
struct Runner {
  const Plan* plan = nullptr;
  Table* owner = nullptr;  // null for a verdict rule
  std::vector<Cell> slots;
  std::vector<Cursor> cursors;
  std::vector<Cell> keys;   // every step's lookup key, one after the other
  std::vector<Memo> memos;  // per step; used by steps that skip what was enumerated
  std::vector<Cell> head;   // scratch for an answer
  std::vector<IdCondition> conditions;  // scratch for a step that seeks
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
  bool running = false;      // `runner` is set up for the current job
  Runner runner;
};

class Solver {
 public:
  Solver(const CompiledProgram& program, GraphFacts& graph, PlanCache& plans)
      : program_(program), graph_(graph), plans_(plans), tables_(0, TableKeyHash{program.seed}) {}

  // Whether the body of the verdict rule at `index` holds; nothing when stopped.
  std::optional<bool> holds(std::size_t index);
  std::optional<Stop> stopped() const { return stopped_; }
  std::uint64_t derived() const { return derived_; }

 private:
  const Plan& plan_for(std::uint32_t rule, const TableKey& key);

  // Running.
  void start(Runner& runner, const Plan& plan, Table* owner);
  bool enter(Runner& runner, const TableKey& key);
  Status run(Runner& runner);
  Status open(Runner& runner, std::size_t depth);
  void open_seeking(Runner& runner, std::size_t depth);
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
  PlanCache& plans_;
  std::unordered_map<TableKey, std::unique_ptr<Table>, TableKeyHash> tables_;
  std::vector<Table*> open_;        // tables not complete yet, in creation order
  std::vector<Activation> exec_;    // tables being computed, the innermost last
  std::optional<TableKey> pending_;  // the table a run waits for
  Runner top_;                       // for verdict rules
  std::uint64_t derived_ = 0;
  std::optional<Stop> stopped_;
};

const Plan& Solver::plan_for(std::uint32_t rule, const TableKey& key) {
  std::vector<bool> bound(key.cells.size());
  for (std::size_t i = 0; i < bound.size(); ++i) bound[i] = key.cells[i].bound();
  const Plan& plan = plans_.deriving(rule, bound, key.exists);
  graph_.steps += plan.cost;
  return plan;
}

// ---- Running a body ----

void Solver::start(Runner& runner, const Plan& plan, Table* owner) {
  runner.plan = &plan;
  runner.owner = owner;
  runner.depth = 0;
  runner.need_open = true;
  runner.empty_done = false;
  runner.slots.assign(plan.var_count, Cell::free());
  runner.cursors.resize(plan.steps.size());
  std::size_t cells = 0;
  for (const Step& step : plan.steps) cells += step.ops.size();
  runner.keys.assign(cells, Cell::free());
  cells = 0;
  for (std::size_t i = 0; i < plan.steps.size(); ++i) {
    runner.cursors[i].key = std::span<Cell>(runner.keys).subspan(cells, plan.steps[i].ops.size());
    cells += plan.steps[i].ops.size();
  }
  runner.memos.clear();
  for (const Step& step : plan.steps)
    if (step.dominated >= 0) runner.memos.assign(plan.steps.size(), Memo(0, CellsHash{program_.seed}));
}

// Puts the table's bound values into the slots; false when the head cannot match them.
bool Solver::enter(Runner& runner, const TableKey& key) {
  const std::vector<TermOp>& entry = runner.plan->entry;
  for (std::size_t i = 0; i < entry.size(); ++i) {
    if (!key.cells[i].bound()) continue;
    const TermOp& op = entry[i];
    if (op.kind == TermOp::Kind::Const && !(op.value == key.cells[i])) return false;
    if (op.kind == TermOp::Kind::Call && !(graph_.call() == key.cells[i])) return false;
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
      case TermOp::Kind::Call:
        if (!(fact[i] == graph_.call())) return false;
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
  bool whole = true;
  for (std::size_t i = 0; i < step.ops.size(); ++i) {
    const TermOp& op = step.ops[i];
    if (!op.in_key) {
      whole = false;
      cursor.key[i] = Cell::free();
      continue;
    }
    cursor.key[i] = op.kind == TermOp::Kind::Const ? op.value : runner.slots[op.slot];
  }
  const Relation& relation = program_.relations[step.relation];
  // The table first: if it has to be computed, this open is repeated afterwards.
  if (relation.derived()) {
    TableKey key{step.relation, step.exists_table || whole, {cursor.key.begin(), cursor.key.end()}};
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
  if (relation.builtin && !step.filters.empty()) {
    open_seeking(runner, depth);
  } else if (relation.builtin) {
    open_builtin(cursor.builtin, *relation.builtin, cursor.key, dominance_window(runner, depth, cursor), graph_);
  } else {
    cursor.phase = relation.derived() ? Cursor::Phase::Answers : Cursor::Phase::Facts;
  }
  cursor.whole = whole;
  return Status::Ok;
}

// A step that binds X with its tests of X folded in: X is found by seeking through them all.
void Solver::open_seeking(Runner& runner, std::size_t depth) {
  const Step& step = runner.plan->steps[depth];
  Cursor& cursor = runner.cursors[depth];
  std::vector<IdCondition>& conditions = runner.conditions;
  conditions.clear();
  conditions.reserve(1 + step.filters.size());
  conditions.push_back(IdCondition{*program_.relations[step.relation].builtin, false, cursor.key[1]});
  for (const IdFilter& filter : step.filters) {
    const TermOp& value = filter.value;
    conditions.push_back(
        IdCondition{filter.builtin, filter.negated, value.kind == TermOp::Kind::Const ? value.value : runner.slots[value.slot]});
  }
  open_seek(cursor.builtin, conditions, dominance_window(runner, depth, cursor), kMaxJoinSteps, graph_);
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
    start(act.runner, plan_for(rule, member->key), member);
    if (!enter(act.runner, member->key)) continue;
    act.running = true;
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
  if (!exec_[at].running && !start_next_job(exec_[at])) {
    if (!stopped_) finish_pass();
    return;
  }
  switch (run(exec_[at].runner)) {
    case Status::NeedTable:
      push_table(std::move(*pending_));  // the run resumes, and reopens, once it is computed
      return;
    case Status::Saturated:
    case Status::Exhausted:
      exec_[at].running = false;
      return;
    default:
      return;
  }
}

std::optional<bool> Solver::holds(std::size_t index) {
  Runner& top = top_;
  const Plan& plan = plans_.verdict(index);
  graph_.steps += plan.cost;
  start(top, plan, nullptr);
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

SolveResult first_verdict(const CompiledProgram& program, GraphFacts& graph, PlanCache& plans) {
  plans.prepare(program, planning_stats(program, graph));
  Solver solver(program, graph, plans);
  SolveResult result;
  for (std::size_t i = 0; i < program.verdict_rules.size() && !result.fired && !result.stopped; ++i) {
    const std::optional<bool> holds = solver.holds(i);
    if (!holds) result.stopped = solver.stopped();
    else if (*holds) result.fired = i;
  }
  result.steps = graph.steps;
  result.derived = solver.derived();
  return result;
}

}  // namespace korvel::policy::datalog
