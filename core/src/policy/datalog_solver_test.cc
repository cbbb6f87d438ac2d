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
DatalogRule rule(Atom head, std::vector<Atom> body = {}) { return DatalogRule{std::move(head), std::move(body)}; }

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
      description += " label " + std::to_string(id) + " " + text + ";";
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
      description += " " + std::to_string(id) + "<-[" + std::to_string(parents.prefix) + ")";
      for (EventId p : parents.explicit_ids) description += "," + std::to_string(p);
      description += ";";
      if (pick(4) == 0) label(id, pick(2) ? "ext" : "sec");
      else index.propagate_from(id, store);
    }
    for (int k = pick(3); k > 0; --k) label(static_cast<EventId>(pick(events + 2)), pick(2) ? "ext" : "late");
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
    DatalogRule r{atom(pick(3) ? "deny" : "escalate", {V("A"), S("v" + std::to_string(number))}), {}};
    for (int m = pick(4); m > 0; --m) {
      r.body.push_back(body_atom());
      r.body.back().negated = pick(4) == 0;
    }
    return r;
  }

  std::vector<DatalogRule> rules() {
    std::vector<DatalogRule> out;
    for (int n = pick(7); n > 0; --n) out.push_back(deriving());
    if (pick(2)) out.push_back(rule(atom("p", {I(static_cast<std::uint64_t>(pick(events)))})));
    for (int n = 1 + pick(4); n > 0; --n) out.push_back(verdict(n));
    std::shuffle(out.begin(), out.end(), random);
    return out;
  }
};

TEST(DatalogSolver, AgreesWithThePlainProcedure) {
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  int budget_stops = 0;
  int fired = 0;
  constexpr int kRounds = 4000;
  for (int round = 0; round < kRounds; ++round) {
    const int events = 2 + static_cast<int>(random() % 9);
    const RandomSession session(random, events);
    RuleMaker maker{random, events};
    const std::vector<DatalogRule> rules = maker.rules();
    const auto expected = literal::evaluate(rules, session.builtins());
    const auto actual = evaluate_datalog(rules, session.builtins());
    if (actual && actual->rule == kBudgetRule) {
      ++budget_stops;
      continue;
    }
    if (expected) ++fired;
    ASSERT_EQ(actual, expected) << "seed " << seed << ", round " << round << "\nsession:" << session.description
                                << "\nrules:\n"
                                << text_of(rules);
  }
  EXPECT_EQ(budget_stops, 0) << "seed " << seed;
  // Both outcomes are well represented.
  EXPECT_GT(fired, kRounds / 5) << "seed " << seed;
  EXPECT_LT(fired, kRounds * 4 / 5) << "seed " << seed;
}

}  // namespace
}  // namespace korvel::policy::datalog
