// The demand-driven evaluation against the plain procedure, on seeded random sessions and
// rule sets, and the bound on its work.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "policy/datalog.h"
#include "policy/datalog_literal_for_test.h"
#include "policy/datalog_solver.h"

namespace korvel::policy::datalog {
namespace {

using graph::EventId;
using graph::ParentList;

Term V(std::string name) { return Term::Var(std::move(name)); }
Term S(std::string text) { return Term::Const(Value::Str(std::move(text))); }
Term I(std::uint64_t id) { return Term::Const(Value::Id(id)); }
Atom atom(std::string predicate, std::vector<Term> terms = {}) { return Atom{std::move(predicate), std::move(terms)}; }
Atom negated(std::string predicate, std::vector<Term> terms) { return Atom{std::move(predicate), std::move(terms), true}; }
DatalogRule rule(Atom head, std::vector<Atom> body = {}) { return DatalogRule{std::move(head), std::move(body)}; }

// Texts are built by appending each part: g++ 12 at -O3 warns falsely (-Wrestrict) about a
// literal added in front of a temporary string.
template <typename... Parts>
void append(std::string& out, const Parts&... parts) {
  ((out += parts), ...);
}
template <typename... Parts>
std::string joined(const Parts&... parts) {
  std::string out;
  append(out, parts...);
  return out;
}

std::string text_of(const Term& term) {
  if (term.kind == Term::Kind::Var) return term.var;
  if (term.value.kind == Value::Kind::Id) return std::to_string(term.value.id);
  return "'" + term.value.str + "'";
}

std::string text_of(const std::vector<DatalogRule>& rules) {
  std::ostringstream out;
  for (const DatalogRule& r : rules) {
    const auto write = [&](const Atom& a) {
      out << (a.negated ? "not " : "") << a.predicate << "(";
      for (std::size_t i = 0; i < a.terms.size(); ++i) out << (i ? ", " : "") << text_of(a.terms[i]);
      out << ")";
    };
    write(r.head);
    for (std::size_t i = 0; i < r.body.size(); ++i) {
      out << (i ? ", " : " :- ");
      write(r.body[i]);
    }
    out << ".\n";
  }
  return out.str();
}

// A session as the engine would record it in one of its edge modes, with labels propagated
// as they are recorded, some set late (which reaches no event already derived) and some on
// ids that name no event.
struct RandomSession {
  graph::EventStore store{[] { return 0; }};
  trace::TraceIndex index;
  EventId call_id = 0;
  std::vector<std::pair<std::string, std::string>> params;
  std::string tool;
  std::string description;

  RandomSession(std::mt19937& random, int events) {
    const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    const int mode = pick(3);  // session, session and inputs, inputs only
    static const char* kModes[] = {"session", "session_and_inputs", "inputs_only"};
    description = std::string("mode ") + kModes[mode] + ";";
    const auto label = [&](EventId id, const char* text) {
      const std::string_view labels[] = {text};
      index.merge_into(id, labels);
      index.propagate_from(id, store);
      append(description, " label ", std::to_string(id), " ", text, ";");
    };
    for (int n = 0; n < events; ++n) {
      const EventId id = store.next_id();
      ParentList parents;
      const bool result = n > 0 && pick(4) == 0;
      if (result) {
        parents.explicit_ids.push_back(static_cast<EventId>(pick(static_cast<int>(id))));  // "the call"
      } else {
        if (mode != 2) parents.prefix = id;
        if (mode != 0)
          for (int k = pick(3); k > 0; --k) {
            // Earlier ids mostly; now and then this id, a later one or one far off; repeats too.
            const int kind = pick(8);
            parents.explicit_ids.push_back(kind == 0 ? id + static_cast<EventId>(pick(3)) : kind == 1 ? 1000 + id
                                                                                       : static_cast<EventId>(pick(static_cast<int>(id) + 1)));
          }
      }
      store.insert(graph::ToolCallProposed{}, parents);
      append(description, " ", std::to_string(id), "<-[", std::to_string(parents.prefix), ")");
      for (EventId p : parents.explicit_ids) append(description, ",", std::to_string(p));
      description += ";";
      if (pick(4) == 0) label(id, pick(2) ? "ext" : "sec");
      else index.propagate_from(id, store);
    }
    for (int k = pick(3); k > 0; --k) label(static_cast<EventId>(pick(events + 2)), pick(2) ? "ext" : "late");
    // A holder that loses a label afterwards, which splits a run of holders.
    for (int k = pick(3); k > 0; --k) {
      const EventId id = static_cast<EventId>(pick(events));
      std::vector<std::string> kept = index.trace_set(id);
      if (kept.empty()) continue;
      append(description, " unlabel ", std::to_string(id), " ", kept.back(), ";");
      kept.pop_back();
      const std::vector<std::string_view> views(kept.begin(), kept.end());
      index.set(id, views);
    }
    call_id = static_cast<EventId>(events - 1);
    tool = pick(2) ? "mail" : "fetch";
    if (pick(2)) params.push_back({"to", pick(2) ? "eve" : "bob"});
    if (pick(2)) params.push_back({"n", "3"});
    description += " tool " + tool;
  }

  DatalogBuiltins builtins() const { return DatalogBuiltins{params, tool, store, index, call_id}; }
};

// Rules over the built-in predicates and three derived ones (p/1, q/2, r/2), with constants that
// meet the session's values, the call variable, negation and recursion.
struct RuleMaker {
  std::mt19937& random;
  int events;

  int pick(int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); }

  Term term() {
    switch (pick(9)) {
      case 0: return V("A");
      case 1: case 2: return V("X");
      case 3: case 4: return V("Y");
      case 5: return V("Z");
      case 6: {
        static const char* kTexts[] = {"ext", "sec", "to", "eve", "mail", "3"};
        return S(kTexts[pick(6)]);
      }
      default: return I(static_cast<std::uint64_t>(pick(events + 1)));
    }
  }

  Atom body_atom() {
    static const std::pair<const char*, int> kPredicates[] = {
        {"event", 1}, {"dataflow", 2}, {"traced", 2}, {"tool_call", 1}, {"tool_id", 2}, {"param", 3},
        {"dataflow", 2}, {"p", 1}, {"q", 2}, {"r", 2}, {"q", 2}, {"r", 2}, {"p", 1}};
    const auto& [name, arity] = kPredicates[pick(13)];
    Atom a{name, {}};
    for (int n = pick(12) == 0 ? pick(3) : arity; n > 0; --n) a.terms.push_back(term());
    return a;
  }

  DatalogRule deriving() {
    // Often a step of a transitive closure, written one way or the other, through the same or
    // the other relation (so that q and r may be mutually recursive).
    if (pick(3) == 0) {
      const char* head = pick(2) ? "q" : "r";
      const char* other = head[0] == 'q' ? "r" : "q";
      const char* step = pick(3) ? head : other;
      switch (pick(3)) {
        case 0: return rule(atom(head, {V("X"), V("Y")}), {atom("dataflow", {V("X"), V("Y")})});
        case 1: return rule(atom(head, {V("X"), V("Z")}), {atom(step, {V("X"), V("Y")}), atom("dataflow", {V("Y"), V("Z")})});
        default: return rule(atom(head, {V("X"), V("Z")}), {atom("dataflow", {V("X"), V("Y")}), atom(step, {V("Y"), V("Z")})});
      }
    }
    DatalogRule r;
    std::vector<std::string> bound;
    for (int m = 1 + pick(3); m > 0; --m) {
      Atom a = body_atom();
      a.negated = pick(5) == 0;
      if (!a.negated)
        for (const Term& t : a.terms)
          if (t.kind == Term::Kind::Var) bound.push_back(t.var);
      r.body.push_back(std::move(a));
    }
    static const std::pair<const char*, int> kHeads[] = {{"p", 1}, {"q", 2}, {"r", 2}, {"event", 1}};
    const auto& [name, arity] = kHeads[pick(12) == 0 ? 3 : pick(3)];
    r.head.predicate = name;
    for (int k = arity; k > 0; --k)
      r.head.terms.push_back(!bound.empty() && pick(5) != 0 ? V(bound[static_cast<std::size_t>(pick(static_cast<int>(bound.size())))])
                                                          : term());
    return r;
  }

  DatalogRule verdict(int number) {
    DatalogRule r{atom(pick(3) ? "deny" : "escalate", {V("A"), S(joined("v", std::to_string(number)))}), {}};
    for (int m = pick(4); m > 0; --m) {
      r.body.push_back(body_atom());
      r.body.back().negated = pick(4) == 0;
    }
    return r;
  }

  // An id X found through "dataflow" into an event or through a label, then tested, in any
  // order, against labels and parents, positive or negated: the tests fold into one seek.
  DatalogRule seeking_verdict(int number) {
    const auto label = [&] {
      static const char* kLabels[] = {"ext", "sec", "late", "none"};
      const int which = pick(7);
      return which < 4 ? S(kLabels[which]) : which < 6 ? V("L") : I(0);
    };
    const auto into = [&] {
      const int which = pick(6);
      return which < 3 ? V("C") : which < 5 ? I(static_cast<std::uint64_t>(pick(events + 2))) : S("3");
    };
    DatalogRule r{atom(pick(3) ? "deny" : "escalate", {V("A"), S(joined("s", std::to_string(number)))}),
                  {atom("tool_call", {V("C")}), atom("traced", {V(pick(2) ? "C" : "Y"), V("L")})}};
    std::vector<Atom> tests;
    for (int m = 1 + pick(3); m > 0; --m) {
      tests.push_back(pick(2) ? atom("traced", {V("X"), label()}) : atom("dataflow", {V("X"), into()}));
      tests.back().negated = pick(2) == 0;
    }
    r.body.push_back(pick(2) ? atom("dataflow", {V("X"), into()}) : atom("traced", {V("X"), label()}));
    r.body.insert(r.body.end(), tests.begin(), tests.end());
    if (pick(2)) std::swap(r.body[0], r.body[2]);  // X found before the call is
    return r;
  }

  std::vector<DatalogRule> rules() {
    std::vector<DatalogRule> out;
    for (int n = pick(7); n > 0; --n) out.push_back(deriving());
    if (pick(2)) out.push_back(rule(atom("p", {I(static_cast<std::uint64_t>(pick(events)))})));
    for (int n = 1 + pick(4); n > 0; --n) out.push_back(pick(3) ? verdict(n) : seeking_verdict(n));
    std::shuffle(out.begin(), out.end(), random);
    return out;
  }
};

TEST(DatalogSolver, AgreesWithThePlainProcedure) {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  int budget_stops = 0;
  int fired = 0;
  constexpr int kRounds = 500;
  for (int round = 0; round < kRounds; ++round) {
    const int events = 2 + static_cast<int>(random() % 9);
    RuleMaker maker{random, events};
    const std::vector<DatalogRule> rules = maker.rules();
    // One compiled program for two sessions, as an engine keeps its plans from call to call.
    const Program program(rules);
    for (int session_number = 0; session_number < 2; ++session_number) {
      const RandomSession session(random, events + 4 * session_number);
      const auto expected = literal::evaluate(rules, session.builtins());
      const auto actual = evaluate_datalog(program, session.builtins());
      if (actual && actual->rule == kBudgetRule) {
        ++budget_stops;
        continue;
      }
      if (expected) ++fired;
      ASSERT_EQ(actual, expected) << "seed " << seed << ", round " << round << ", session " << session_number
                                  << "\nsession:" << session.description << "\nrules:\n"
                                  << text_of(rules);
    }
  }
  EXPECT_EQ(budget_stops, 0) << "seed " << seed;
  // Both outcomes are well represented.
  EXPECT_GT(fired, kRounds * 2 / 5) << "seed " << seed;
  EXPECT_LT(fired, kRounds * 8 / 5) << "seed " << seed;
}

// ---- The bound on work ----

// n events, each derived from every earlier one, or (as a chain) from the one before it.
struct LongSession {
  graph::EventStore store{[] { return 0; }};
  trace::TraceIndex index;
  EventId call_id = 0;
  explicit LongSession(EventId n, bool chain = false) {
    for (EventId id = 0; id < n; ++id)
      call_id = store.insert(graph::ToolCallProposed{},
                             chain ? ParentList{0, id > 0 ? std::vector<EventId>{id - 1} : std::vector<EventId>{}}
                                   : ParentList{id, {}});
  }
  DatalogBuiltins builtins() const { return DatalogBuiltins{{}, "t", store, index, call_id}; }
};

const std::vector<DatalogRule> kClosure = {
    rule(atom("reach", {V("X"), V("Y")}), {atom("dataflow", {V("X"), V("Y")})}),
    rule(atom("reach", {V("X"), V("Z")}), {atom("reach", {V("X"), V("Y")}), atom("dataflow", {V("Y"), V("Z")})}),
};

std::vector<DatalogRule> closure_and(std::vector<DatalogRule> verdicts) {
  std::vector<DatalogRule> rules = kClosure;
  rules.insert(rules.end(), verdicts.begin(), verdicts.end());
  return rules;
}

const DatalogVerdict kFacts{std::string(kBudgetRule),
                            "Datalog rules could not be evaluated within the bound of 200000 derived facts",
                            Outcome::Deny};
const DatalogVerdict kSteps{std::string(kBudgetRule),
                            "Datalog rules could not be evaluated within the bound of 4000000 join steps",
                            Outcome::Deny};

struct BudgetCase {
  const char* name;
  EventId events;
  std::vector<DatalogRule> rules;
  std::optional<DatalogVerdict> expected;
};

TEST(DatalogBudget, StopsWithADenyThatSaysSo) {
  const Atom deny = atom("deny", {V("A"), S("loop"), S("a cycle")});
  const Atom escalate = atom("escalate", {V("A"), S("first")});
  // reach(X, X) needs the whole closure, about n^2/2 pairs.
  const std::vector<BudgetCase> cases = {
      {"a closure within the bound", 300, closure_and({rule(deny, {atom("reach", {V("X"), V("X")})})}), std::nullopt},
      // Y at or below X and at or above Z, while X flows into Z: no such triple, found only
      // after about n^3/6 steps.
      {"a join beyond the bound of steps", 400,
       {rule(deny, {atom("event", {V("X")}), atom("event", {V("Y")}), atom("event", {V("Z")}),
                    negated("dataflow", {V("X"), V("Y")}), negated("dataflow", {V("Y"), V("Z")}),
                    atom("dataflow", {V("X"), V("Z")})})},
       kSteps},
      {"an earlier verdict rule that fires decides first", 700,
       closure_and({rule(escalate), rule(deny, {atom("reach", {V("X"), V("X")})})}),
       DatalogVerdict{"first", "Rule first triggered", Outcome::Escalate}},
      {"beyond the bound of derived facts, and a later rule cannot decide", 700,
       closure_and({rule(deny, {atom("reach", {V("X"), V("X")})}), rule(escalate)}), kFacts},
      {"the same closure into the call stays cheap", 5000,
       closure_and({rule(deny, {atom("tool_call", {V("C")}), atom("reach", {I(7), V("C")})})}),
       DatalogVerdict{"loop", "a cycle", Outcome::Deny}},
  };
  for (const BudgetCase& c : cases) {
    const LongSession session(c.events);
    EXPECT_EQ(evaluate_datalog(c.rules, session.builtins()), c.expected) << c.name;
  }
}

// The work of one evaluation, for shapes whose cost the documentation states.
SolveResult solve(const std::vector<DatalogRule>& rules, const DatalogBuiltins& builtins) {
  const Program program(rules);
  GraphFacts graph(program.compiled(), builtins);
  return first_verdict(program.compiled(), graph, program.plans());
}

const std::vector<DatalogRule> kRightClosure = {
    rule(atom("reach", {V("X"), V("Y")}), {atom("dataflow", {V("X"), V("Y")})}),
    rule(atom("reach", {V("X"), V("Z")}), {atom("dataflow", {V("X"), V("Y")}), atom("reach", {V("Y"), V("Z")})}),
};

std::vector<DatalogRule> with(std::vector<DatalogRule> rules, std::vector<Atom> body) {
  rules.push_back(rule(atom("deny", {V("A")}), std::move(body)));
  return rules;
}

struct CostCase {
  const char* name;
  std::vector<DatalogRule> rules;
  bool fires;
};

// A transitive closure of "dataflow", written either way round, costs one walk over the part
// of the graph it covers; so do the verdicts that ask it with one end bound.
TEST(DatalogCost, ClosuresStayLinearInTheSession) {
  const Atom call = atom("tool_call", {V("C")});
  // After a closure atom, `not event(V)` holds for none of its answers: all must be computed.
  const auto all_of = [](const char* v) { return negated("event", {V(v)}); };
  const std::vector<CostCase> cases = {
      {"from a given event to the call", with(kClosure, {call, atom("reach", {I(3), V("C")})}), true},
      {"an external event reaches the call",
       with(kClosure, {call, atom("traced", {V("X"), S("ext")}), atom("reach", {V("X"), V("C")})}), true},
      {"reach(X, A): some event reaches anything", with(kClosure, {atom("reach", {V("X"), V("A")})}), true},
      {"all that a given event reaches", with(kClosure, {atom("reach", {I(3), V("Y")}), all_of("Y")}), false},
      {"all that reaches the call, right-recursive",
       with(kRightClosure, {call, atom("reach", {V("X"), V("C")}), all_of("X")}), false},
      {"all that reaches the call, left-recursive",
       with(kClosure, {call, atom("reach", {V("X"), V("C")}), all_of("X")}), false},
      {"all that a given event reaches, right-recursive",
       with(kRightClosure, {atom("reach", {I(3), V("Y")}), all_of("Y")}), false},
      {"from the call back to an earlier event", with(kClosure, {call, atom("reach", {V("C"), I(40)})}), false},
  };
  for (const bool chain : {false, true}) {
    for (const EventId n : {EventId{500}, EventId{2000}}) {
      LongSession session(n, chain);
      const std::string_view ext[] = {"ext"};
      session.index.merge_into(n / 2, ext);
      for (const CostCase& c : cases) {
        const std::string where = std::string(c.name) + (chain ? " in a chain of " : " in a session of ") +
                                  std::to_string(n) + " events";
        const SolveResult result = solve(c.rules, session.builtins());
        // The work counted is the same again with the plans kept from the first evaluation.
        const Program program(c.rules);
        for (int again = 0; again < 2; ++again) {
          GraphFacts graph(program.compiled(), session.builtins());
          EXPECT_EQ(first_verdict(program.compiled(), graph, program.plans()).steps, result.steps) << where;
        }
        EXPECT_FALSE(result.stopped) << where;
        EXPECT_EQ(result.fired.has_value(), c.fires) << where;
        EXPECT_LT(result.steps, 8 * n) << where;
        EXPECT_LT(result.derived, 2 * n) << where;
      }
    }
  }
}
// An input of the call that carries one label and lacks another: in a session where labels
// reach every later event, its holders are a few runs, and the search seeks through them
// instead of testing each input. Fires only where a holder lost the second label.
TEST(DatalogCost, LabelTestsOfTheInputsFollowRunsNotEvents) {
  const Atom call = atom("tool_call", {V("C")});
  const Atom input = atom("dataflow", {V("X"), V("C")});
  const Atom external = atom("traced", {V("X"), S("ext")});
  const Atom unapproved = negated("traced", {V("X"), S("ok")});
  const std::vector<std::pair<const char*, std::vector<Atom>>> bodies = {
      {"inputs first", {call, input, external, unapproved}},
      {"labels first", {external, unapproved, call, input}},
      {"the negation first among the tests", {call, input, unapproved, external}},
      {"inputs as a negated test", {call, external, unapproved, negated("dataflow", {V("X"), I(3)})}},
  };
  for (const EventId n : {EventId{500}, EventId{4000}}) {
    for (const bool hole : {false, true}) {
      LongSession session(n);
      const std::string_view labels[] = {"ext", "ok"};
      session.index.merge_into(5, labels);
      session.index.propagate_from(5, session.store);
      if (hole) {
        const std::string_view external_only[] = {"ext"};
        session.index.set(n / 2, external_only);
      }
      for (const auto& [name, body] : bodies) {
        const std::string where = std::string(name) + ", " + std::to_string(n) + " events" + (hole ? ", a hole" : "");
        const SolveResult result = solve(with({}, body), session.builtins());
        EXPECT_FALSE(result.stopped) << where;
        EXPECT_EQ(result.fired.has_value(), hole) << where;
        EXPECT_LT(result.steps, 100u) << where;
      }
    }
  }
}

// ---- Closures of dataflow ----

struct ClosureShape {
  const char* name;
  std::vector<DatalogRule> rules;
  bool closure;
};

TEST(DatalogClosure, RecognisedOnlyWhenExactlyTheClosure) {
  const Atom r_xz = atom("r", {V("X"), V("Z")});
  const Atom base = atom("dataflow", {V("X"), V("Z")});
  const std::vector<ClosureShape> shapes = {
      {"left-recursive", {rule(r_xz, {base}), rule(r_xz, {atom("r", {V("X"), V("Y")}), atom("dataflow", {V("Y"), V("Z")})})}, true},
      {"right-recursive", {rule(r_xz, {base}), rule(r_xz, {atom("dataflow", {V("X"), V("Y")}), atom("r", {V("Y"), V("Z")})})}, true},
      {"both steps, body order swapped",
       {rule(r_xz, {atom("dataflow", {V("Y"), V("Z")}), atom("r", {V("X"), V("Y")})}), rule(r_xz, {base}),
        rule(r_xz, {atom("r", {V("Y"), V("Z")}), atom("dataflow", {V("X"), V("Y")})})},
       true},
      {"no step: a copy of dataflow", {rule(r_xz, {base})}, false},
      {"no base", {rule(r_xz, {atom("r", {V("X"), V("Y")}), atom("dataflow", {V("Y"), V("Z")})})}, false},
      {"a step with a condition",
       {rule(r_xz, {base}),
        rule(r_xz, {atom("r", {V("X"), V("Y")}), atom("dataflow", {V("Y"), V("Z")}), atom("event", {V("Y")})})},
       false},
      {"a step that skips an edge the wrong way",
       {rule(r_xz, {base}), rule(r_xz, {atom("r", {V("X"), V("Y")}), atom("dataflow", {V("Z"), V("Y")})})}, false},
      {"a base with a repeated variable",
       {rule(atom("r", {V("X"), V("X")}), {atom("dataflow", {V("X"), V("X")})}),
        rule(r_xz, {atom("r", {V("X"), V("Y")}), atom("dataflow", {V("Y"), V("Z")})})},
       false},
      {"the call variable in the head",
       {rule(atom("r", {V("X"), V("A")}), {atom("dataflow", {V("X"), V("A")})}),
        rule(r_xz, {atom("r", {V("X"), V("Y")}), atom("dataflow", {V("Y"), V("Z")})})},
       false},
      {"a constant fact as well",
       {rule(r_xz, {base}), rule(r_xz, {atom("r", {V("X"), V("Y")}), atom("dataflow", {V("Y"), V("Z")})}),
        rule(atom("r", {I(1), I(2)}))},
       false},
  };
  for (const ClosureShape& shape : shapes) {
    std::vector<DatalogRule> rules = shape.rules;
    rules.push_back(rule(atom("deny", {V("A")}), {atom("r", {V("X"), V("Y")})}));
    const Program program(rules);
    bool closure = false;
    for (const Relation& relation : program.compiled().relations) closure = closure || relation.dataflow_closure;
    EXPECT_EQ(closure, shape.closure) << shape.name;
  }
}

// Every binding pattern of a closure, on random graphs with cycles, unknown parents and
// repeats, against the plain procedure.
TEST(DatalogClosure, WalksAgreeWithThePlainProcedure) {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  const std::vector<DatalogRule> shapes[] = {kClosure, kRightClosure};
  for (int round = 0; round < 12; ++round) {
    const int events = 2 + static_cast<int>(random() % 8);
    const RandomSession session(random, events);
    const std::vector<DatalogRule>& closure = shapes[round % 2];
    std::vector<std::vector<Atom>> bodies;
    std::vector<Term> ids;
    for (int id = 0; id < events + 2; ++id) ids.push_back(I(static_cast<std::uint64_t>(id)));
    ids.push_back(I(1000 + static_cast<std::uint64_t>(events) - 1));  // an id named but never stored
    ids.push_back(S("0"));
    for (const Term& a : ids) {
      bodies.push_back({atom("reach", {a, V("Y")}), negated("event", {V("Y")})});
      bodies.push_back({atom("reach", {a, V("Y")}), atom("traced", {V("Y"), S("ext")})});
      bodies.push_back({atom("reach", {V("X"), a}), negated("event", {V("X")})});
      bodies.push_back({atom("reach", {V("X"), a}), atom("traced", {V("X"), S("sec")})});
      bodies.push_back({atom("reach", {a, V("A")})});
      for (int k = 0; k < 4; ++k) bodies.push_back({atom("reach", {a, ids[random() % ids.size()]})});
    }
    bodies.push_back({atom("reach", {V("X"), V("X")})});
    for (const std::vector<Atom>& body : bodies) {
      const std::vector<DatalogRule> rules = with(closure, body);
      ASSERT_EQ(evaluate_datalog(rules, session.builtins()), literal::evaluate(rules, session.builtins()))
          << "seed " << seed << ", round " << round << "\nsession:" << session.description << "\nrules:\n"
          << text_of(rules);
    }
  }
}

}  // namespace
}  // namespace korvel::policy::datalog
