/*
 * Turns each compiled rule into a Plan: an order for its body atoms, an operation per term (match
 * a constant, check or bind a slot), folded tests, and marks letting steps stop early or be
 * memoized. choose orders atoms from PlanningStats estimates; make_step records what each step
 * binds; fold_id_tests and mark_unused_afterwards then rewrite the finished steps. planning_stats
 * rounds graph counts up to powers of two, and PlanCache rebuilds plans only when the program or
 * those rounded counts change. prepare must run before deriving or verdict, which read the program
 * it stores.
 */
#include "policy/datalog_plan.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <optional>

namespace korvel::policy::datalog {
namespace {

// Rounds up to a power of two and keeps 0: 5 gives 8, and 8 stays 8. Small growth of the graph
// thus leaves the stats, and the cached plans, unchanged.
std::uint64_t rounded(std::uint64_t size) { return size == 0 ? 0 : std::bit_ceil(size); }

// Constants count as known, so an atom of constants only, or of no terms, is a pure test.
bool all_bound(const CompiledAtom& atom, const std::vector<bool>& bound) {
  for (const CompiledTerm& term : atom.terms)
    if (term.kind == CompiledTerm::Kind::Var && !bound[term.var]) return false;
  return true;
}

// True when some term narrows the lookup, being a constant or an already bound slot; an atom with
// no terms gives false.
bool has_bound_term(const CompiledAtom& atom, const std::vector<bool>& bound) {
  for (const CompiledTerm& term : atom.terms)
    if (term.kind != CompiledTerm::Kind::Var || bound[term.var]) return true;
  return false;
}

// A negated atom can run once the variables that positive atoms bind are bound; its other
// variables are its own.
bool negation_ready(const CompiledAtom& atom, const std::vector<bool>& bound, const std::vector<bool>& positive_slot) {
  // Only slots some positive atom binds must be bound first. A slot found in no positive atom,
  // such as a renamed "_", is bound by the negated atom itself.
  for (const CompiledTerm& term : atom.terms)
    if (term.kind == CompiledTerm::Kind::Var && positive_slot[term.var] && !bound[term.var]) return false;
  return true;
}

// One plan: the order of a body and each term's operation.
class Planner {
 public:
  // Holds references only; each Planner lives for one make call inside PlanCache.
  Planner(const CompiledProgram& program, const PlanningStats& stats) : program_(program), stats_(stats) {}

  // `bound` holds the slots bound on entry and is taken by value because each step marks what it
  // binds; `head_needed` lists slots the caller reads after the body. cost starts at one plus the
  // body size and grows by the body size per step of a planned body: three atoms give 1 + 3 + 3 *
  // 3 = 13.
  std::unique_ptr<Plan> make(const CompiledRule& rule, std::vector<bool> bound,
                             const std::vector<std::uint32_t>& head_needed) {
    auto plan = std::make_unique<Plan>();
    plan->rule = &rule;
    plan->var_count = rule.var_count;
    plan->cost = 1 + rule.body.size();
    // Kept before the steps change `bound`; the later passes use it to tell entry bindings from
    // step bindings.
    const std::vector<bool> entry_bound = bound;
    // Marks every slot appearing in some positive atom, for negation_ready.
    positive_slot_.assign(rule.var_count, false);
    for (const CompiledAtom& atom : rule.body)
      if (!atom.negated)
        for (const CompiledTerm& term : atom.terms)
          if (term.kind == CompiledTerm::Kind::Var) positive_slot_[term.var] = true;

    // `written` is the first atom not yet placed. It moves past each run of placed atoms, so atoms
    // placed out of order are skipped when it catches up.
    std::vector<bool> placed(rule.body.size(), false);
    std::vector<std::uint32_t> bound_order;      // slots in the order steps bind them
    std::vector<std::size_t> bound_before_step;  // per step: how many of bound_order precede it
    std::size_t written = 0;
    for (std::size_t n = 0; n < rule.body.size(); ++n) {
      const std::size_t index = choose(rule, placed, written, bound);
      if (rule.body.size() <= kMaxPlannedBody) plan->cost += rule.body.size();
      placed[index] = true;
      while (written < rule.body.size() && placed[written]) ++written;
      // The bindings made before this step are the prefix of bound_order of this length; both
      // later passes read it.
      bound_before_step.push_back(bound_order.size());
      plan->steps.push_back(make_step(rule.body[index], bound, bound_order));
    }
    // A body longer than kMaxPlannedBody runs in text order, and its steps are neither folded nor
    // marked dominated.
    if (rule.body.size() <= kMaxPlannedBody) fold_id_tests(*plan, entry_bound, bound_before_step, bound_order);
    mark_unused_afterwards(*plan, entry_bound, bound_before_step, bound_order, head_needed,
                           rule.body.size() <= kMaxPlannedBody);
    return plan;
  }

 private:
  // An atom over a relation no rule derives reads stored facts and the graph directly.
  bool is_direct(const CompiledAtom& atom) const { return !program_.relations[atom.relation].derived(); }

  // stats_.holders has one entry per label constant in the same order, so the index found here
  // selects it; a label not among them is guessed at the event count.
  std::uint64_t holders(Cell label) const {
    const auto& labels = program_.label_constants;
    const auto at = std::find(labels.begin(), labels.end(), label);
    return at == labels.end() ? stats_.events : stats_.holders[static_cast<std::size_t>(at - labels.begin())];
  }

  // Bit i of `mask` is set when term i is known. For dataflow with one end known, the guess is the
  // average fan-out, at least 1: 64 edges over 16 events give 4. For traced with only the label
  // known, a constant label gives its holder count and a bound slot the event count.
  std::uint64_t estimate_builtin(Builtin builtin, unsigned mask, const CompiledAtom& atom) const {
    switch (builtin) {
      case Builtin::Event:
        return mask & 1 ? 1 : stats_.events;
      case Builtin::Dataflow:
        if (mask == 3) return 1;
        if (mask == 0) return stats_.edges;
        return std::max<std::uint64_t>(1, stats_.edges / std::max<std::uint64_t>(1, stats_.events));
      case Builtin::Traced:
        if (mask & 1) return mask & 2 ? 1 : std::max<std::uint64_t>(1, stats_.labels);
        if (mask & 2) {
          const CompiledTerm& label = atom.terms[1];
          return label.kind == CompiledTerm::Kind::Const ? holders(label.value) : stats_.events;
        }
        return stats_.events * std::max<std::uint64_t>(1, stats_.labels);
      case Builtin::ToolCall:
      case Builtin::ToolId:
        return 1;
      case Builtin::Param:
        return stats_.params;
    }
    // Reached for a value outside the built-ins listed above.
    return stats_.events;
  }

  // Rows the atom is likely to yield under the current bindings. A fully known atom is one lookup
  // among stored facts (at most 1); otherwise every stored fact counts, and a built-in adds its
  // own guess. Only the first 32 terms enter the mask.
  std::uint64_t estimate(const CompiledAtom& atom, const std::vector<bool>& bound) const {
    const Relation& relation = program_.relations[atom.relation];
    unsigned mask = 0;
    bool whole = true;
    for (std::size_t i = 0; i < atom.terms.size(); ++i) {
      const CompiledTerm& term = atom.terms[i];
      const bool known = term.kind != CompiledTerm::Kind::Var || bound[term.var];
      whole = whole && known;
      if (known && i < 32) mask |= 1u << i;
    }
    std::uint64_t facts = whole ? std::min<std::uint64_t>(1, relation.facts.size()) : relation.facts.size();
    if (relation.builtin) facts += estimate_builtin(*relation.builtin, mask, atom);
    return facts;
  }

  // The next atom to run: see the header for the order of preference; `written` is the first
  // atom not yet placed.
  std::size_t choose(const CompiledRule& rule, const std::vector<bool>& placed, std::size_t written,
                     const std::vector<bool>& bound) {
    const std::vector<CompiledAtom>& body = rule.body;
    // A long body keeps text order, which costs one step per atom instead of a scan of the body.
    if (body.size() > kMaxPlannedBody) return written;

    // First the earliest unplaced direct atom that binds nothing: a ready negation or a fully
    // bound positive atom. Such a test only drops rows, so it runs as soon as it can.
    for (std::size_t i = written; i < body.size(); ++i) {
      if (placed[i] || !is_direct(body[i])) continue;
      const bool test = body[i].negated ? negation_ready(body[i], bound, positive_slot_) : all_bound(body[i], bound);
      if (test) return i;
    }
    // Otherwise the cheapest direct positive atom by estimate; ties keep the earlier atom.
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
    // `written` names an unplaced atom here, since make calls choose once per atom and each call
    // places one.
    const CompiledAtom& next = body[written];
    const bool next_direct = is_direct(next) && !next.negated;
    const std::uint64_t cheap = std::max(kSelectiveFanout, stats_.events);
    // A cheap best atom wins unless the next atom in text order is direct, positive and no more
    // expensive. With both estimated at 1, `written` is returned.
    if (best != body.size() && best_estimate <= cheap)
      return next_direct && best_estimate >= estimate(next, bound) ? written : best;
    // With no cheap direct atom, a negated or derived next atom keeps text order.
    if (next.negated || !next_direct) return written;
    // Otherwise a derived atom with a constant or bound term goes first, so its rule is asked with
    // some argument known.
    for (std::size_t i = written; i < body.size(); ++i)
      if (!placed[i] && !body[i].negated && !is_direct(body[i]) && has_bound_term(body[i], bound)) return i;
    return written;
  }

  // Each term's operation under the bindings made before the atom; binds what it binds (a
  // negated atom's own variables are set while it is tested and read by nothing else).
  static Step make_step(const CompiledAtom& atom, std::vector<bool>& bound, std::vector<std::uint32_t>& bound_order) {
    // For unbound X in "p(X, X, 'a')" the ops are: Bind X, then Check X out of the key against the
    // value just bound, then Const 'a' in the key. A slot bound before the atom becomes a Check in
    // the key.
    Step step;
    step.relation = atom.relation;
    step.negated = atom.negated;
    step.ops.reserve(atom.terms.size());
    const std::size_t first_bind = bound_order.size();
    for (const CompiledTerm& term : atom.terms) {
      if (term.kind == CompiledTerm::Kind::Const) {
        step.ops.push_back(TermOp{TermOp::Kind::Const, 0, term.value, true});
      } else if (bound[term.var]) {
        step.ops.push_back(TermOp{TermOp::Kind::Check, term.var, Cell::free(), true});
      } else if (std::find(bound_order.begin() + static_cast<std::ptrdiff_t>(first_bind), bound_order.end(),
                           term.var) != bound_order.end()) {
        step.ops.push_back(TermOp{TermOp::Kind::Check, term.var, Cell::free(), false});
      } else {
        step.ops.push_back(TermOp{TermOp::Kind::Bind, term.var, Cell::free(), false});
        bound_order.push_back(term.var);
      }
    }
    // Dropping the binds from bound_order and never marking them bound keeps later steps from
    // reading them.
    if (atom.negated) {
      bound_order.resize(first_bind);  // its own variables stay its own
    } else {
      for (std::size_t i = first_bind; i < bound_order.size(); ++i) bound[bound_order[i]] = true;
    }
    return step;
  }

  // The built-in relation of "traced" or "dataflow" read straight from the graph (no rule or
  // constant fact adds to it) over two terms, or nothing.
  std::optional<Builtin> id_relation(const Step& step) const {
    // Rejects relations that rules or stored facts add to, since a folded test reads the graph
    // only. Two ops are needed, for the id position and the value position.
    const Relation& relation = program_.relations[step.relation];
    if (!relation.builtin || relation.derived() || relation.facts.size() > 0 || step.ops.size() != 2) return std::nullopt;
    if (*relation.builtin != Builtin::Traced && *relation.builtin != Builtin::Dataflow) return std::nullopt;
    return relation.builtin;
  }

  // Folds into each step that binds X through "traced(X, v)" or "dataflow(X, v)", v known, the
  // later steps that test X the same way against a value known before it. Those tests read
  // nothing bound in between, so running them earlier changes no answer.
  void fold_id_tests(Plan& plan, const std::vector<bool>& entry_bound, std::vector<std::size_t>& bound_before_step,
                     const std::vector<std::uint32_t>& bound_order) const {
    // True when `slot` is bound on entry or by a step before step s.
    const auto bound_before = [&](std::size_t s, std::uint32_t slot) {
      if (entry_bound[slot]) return true;
      const auto end = bound_order.begin() + static_cast<std::ptrdiff_t>(bound_before_step[s]);
      return std::find(bound_order.begin(), end, slot) != end;
    };
    for (std::size_t s = 0; s < plan.steps.size(); ++s) {
      Step& driver = plan.steps[s];
      // A driver is a positive step over traced or dataflow whose first op binds X and whose
      // second is in the key: a constant or an already bound value.
      if (driver.negated || !id_relation(driver) || driver.ops[0].kind != TermOp::Kind::Bind || !driver.ops[1].in_key)
        continue;
      const std::uint32_t x = driver.ops[0].slot;
      // t advances only when nothing is erased, since erasing shifts the next step into place t.
      for (std::size_t t = s + 1; t < plan.steps.size();) {
        const Step& test = plan.steps[t];
        const std::optional<Builtin> builtin = id_relation(test);
        const TermOp& id = test.ops[0];
        const TermOp& value = test.ops[1];
        // A test over traced or dataflow, either one, folds when it checks X at the id position
        // against a constant or against a slot other than X that was bound before the driver. For
        // example, "traced(X, 'a'), ..., not traced(X, 'b')" leaves one step over traced(X, 'a')
        // with a negated filter for 'b'.
        const bool folds = builtin && id.kind == TermOp::Kind::Check && id.slot == x &&
                           (value.kind == TermOp::Kind::Const ||
                            (value.kind == TermOp::Kind::Check && value.slot != x && bound_before(s, value.slot)));
        if (!folds) {
          ++t;
          continue;
        }
        // The filter keeps the test's own built-in and negation.
        driver.filters.push_back(IdFilter{*builtin, test.negated, value});
        plan.steps.erase(plan.steps.begin() + static_cast<std::ptrdiff_t>(t));
        // Erased together with the step, so bound_before stays aligned for later drivers.
        bound_before_step.erase(bound_before_step.begin() + static_cast<std::ptrdiff_t>(t));
      }
    }
  }

  // From the last step back: what each step may skip, knowing which variables later steps and
  // the head read. Variables bound on entry never change during a run, so no memo needs them.
  void mark_unused_afterwards(Plan& plan, const std::vector<bool>& entry_bound,
                              const std::vector<std::size_t>& bound_before_step,
                              const std::vector<std::uint32_t>& bound_order,
                              const std::vector<std::uint32_t>& head_needed, bool planned) const {
    // `live` holds the slots read by the head or by a step after the current one.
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
      // A positive step that binds no live slot needs only its first match, since nothing reads
      // its bindings.
      step.first_only = !step.negated && !binds_live;
      // The folded tests read their values before the step runs.
      for (const IdFilter& filter : step.filters)
        if (filter.value.kind == TermOp::Kind::Check) live[filter.value.slot] = true;
      const Relation& relation = program_.relations[step.relation];
      // A derived relation is asked only whether a match exists when every check is in the key and
      // the step is negated or needs only its first match.
      step.exists_table = relation.derived() && !repeats && (step.negated || step.first_only);
      // Marks a planned positive dataflow step as dominated when it binds one end and checks the
      // other in the key, and no later step or the head reads the checked slot. `dominated` names
      // the checked end, and memo_slots gathers the live slots bound by earlier steps. `live` does
      // not yet include this step's own checks, which are added below.
      if (planned && !step.negated && relation.builtin == Builtin::Dataflow) {
        for (std::size_t end = 0; end < 2; ++end) {
          const TermOp& bound_end = step.ops[end];
          const TermOp& other_end = step.ops[1 - end];
          if (bound_end.kind != TermOp::Kind::Check || !bound_end.in_key || other_end.kind != TermOp::Kind::Bind ||
              live[bound_end.slot])
            continue;
          step.dominated = static_cast<int>(end);
          for (std::size_t i = 0; i < bound_before_step[s]; ++i) {
            const std::uint32_t slot = bound_order[i];
            if (live[slot] && !entry_bound[slot]) step.memo_slots.push_back(slot);
          }
        }
      }
      // After the step is handled, its key checks become reads for the steps before it.
      for (const TermOp& op : step.ops)
        if (op.kind == TermOp::Kind::Check && op.in_key) live[op.slot] = true;
    }
  }

  const CompiledProgram& program_;
  const PlanningStats& stats_;
  std::vector<bool> positive_slot_;
};

}  // namespace

// Each count is rounded as in rounded(). holders gets one entry per label constant, in order, with
// 0 for a label the graph does not know.
PlanningStats planning_stats(const CompiledProgram& program, const GraphFacts& graph) {
  PlanningStats stats;
  stats.events = rounded(graph.event_count());
  stats.edges = rounded(graph.store().edge_count());
  stats.labels = rounded(graph.trace().label_count());
  stats.params = rounded(graph.params().size());
  stats.holders.reserve(program.label_constants.size());
  for (Cell label : program.label_constants) {
    const auto id = graph.label_of(label);
    stats.holders.push_back(id ? rounded(graph.trace().holder_count(*id)) : 0);
  }
  return stats;
}

void PlanCache::prepare(const CompiledProgram& program, PlanningStats stats) {
  // The same program object with equal stats keeps every cached plan; any change drops them all.
  if (program_ == &program && stats == stats_) return;
  program_ = &program;
  stats_ = std::move(stats);
  deriving_.clear();
  verdicts_.clear();
}

// Plans are cached per rule, per `exists` and per pattern of bound head positions; `bound` is
// indexed by head position, not by slot.
const Plan& PlanCache::deriving(std::uint32_t rule_index, const std::vector<bool>& bound, bool exists) {
  auto& slot = deriving_[{rule_index, exists, bound}];
  if (slot) return *slot;
  const CompiledRule& rule = program_->rules[rule_index];
  std::vector<bool> entry_bound(rule.var_count, false);
  std::vector<std::uint32_t> head_needed;
  std::vector<TermOp> entry;
  // If both positions of "p(X, X)" are bound, the first gives Bind X and the second Check X, both
  // in the key. An unbound position gives a Check out of the key, read once the body has run.
  for (std::size_t i = 0; i < rule.head.size(); ++i) {
    const CompiledTerm& term = rule.head[i];
    TermOp op;
    if (term.kind == CompiledTerm::Kind::Const) {
      op = TermOp{TermOp::Kind::Const, 0, term.value, true};
    } else if (term.kind == CompiledTerm::Kind::Call) {
      op = TermOp{TermOp::Kind::Call, 0, Cell::free(), true};
    } else if (bound[i]) {
      op = TermOp{entry_bound[term.var] ? TermOp::Kind::Check : TermOp::Kind::Bind, term.var, Cell::free(), true};
      entry_bound[term.var] = true;
    } else {
      op = TermOp{TermOp::Kind::Check, term.var, Cell::free(), false};
      // When only existence is asked, no head value is read afterwards, so head slots keep no step
      // live.
      if (!exists) head_needed.push_back(term.var);
    }
    entry.push_back(op);
  }
  // `entry` is attached after make, which never reads it.
  slot = Planner(*program_, stats_).make(rule, std::move(entry_bound), head_needed);
  slot->entry = std::move(entry);
  return *slot;
}

const Plan& PlanCache::verdict(std::size_t rule_index) {
  auto& slot = verdicts_[rule_index];
  if (!slot) {
    const CompiledRule& rule = program_->verdict_rules[rule_index].rule;
    // A verdict rule starts with nothing bound and no head slot read afterwards.
    slot = Planner(*program_, stats_).make(rule, std::vector<bool>(rule.var_count, false), {});
  }
  return *slot;
}

}  // namespace korvel::policy::datalog
