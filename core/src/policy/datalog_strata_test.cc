/*
 * Checks stratify against a table of small rule sets, each paired with its expected Strata or
 * NegationCycle, and against a 200,000-rule chain that would exhaust a recursive call stack. The
 * rule helper builds unary rules and turns "!name" body entries into negated atoms, numbered
 * builds the chain's predicate names, and the PrintTo overloads let gtest print either variant
 * alternative when EXPECT_EQ fails.
 */
#include "policy/datalog_strata.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::policy::datalog {

// Prints each stratum as a bracketed list of rule indices: Strata{{{2, 3}, {0, 1}}} prints as "[ 2
// 3 ][ 0 1 ]".
void PrintTo(const Strata& strata, std::ostream* out) {
  for (const auto& stratum : strata.rules) {
    *out << "[";
    for (std::size_t r : stratum) *out << " " << r;
    *out << " ]";
  }
}

void PrintTo(const NegationCycle& cycle, std::ostream* out) {
  *out << "cycle at rule " << cycle.rule << ", atom " << cycle.atom;
}

namespace {

// Rules over unary predicates: rule("p", {"q", "!r"}) is p(X) :- q(X), not r(X).
DatalogRule rule(std::string head, std::vector<std::string> body = {}) {
  DatalogRule r{Atom{std::move(head), {Term::Var("X")}}, {}};
  for (std::string& predicate : body) {
    // A leading '!' marks the atom negated and is stripped by substr(1), so "!r" becomes predicate
    // r with negated set and "q" stays q.
    const bool negated = predicate.starts_with('!');
    r.body.push_back(Atom{predicate.substr(negated ? 1 : 0), {Term::Var("X")}, negated});
  }
  return r;
}

// The prefix followed by the number, built by appending: g++ 12 at -O3 warns falsely
// (-Wrestrict) about a literal added in front of a temporary string.
std::string numbered(const char* prefix, std::size_t number) {
  std::string name = prefix;
  name += std::to_string(number);
  return name;
}

struct StrataCase {
  const char* name;
  std::vector<DatalogRule> rules;
  std::variant<Strata, NegationCycle> expected;
};

TEST(Stratify, Table) {
  // Worked case: in "negation lifts the rule", rule 1 reads not p, so q and r (which reads q) move
  // to stratum 1 while p and s stay in 0. In "the first negated atom", rule 0's !z is on no cycle,
  // and rule 1's !r is reported before rule 2's !q although both close q -> r -> q.
  const std::vector<StrataCase> cases = {
      {"no rules", {}, Strata{}},
      {"verdict rules only", {rule("deny", {"!event"})}, Strata{}},
      {"without negation: one stratum in list order",
       {rule("b", {"a"}), rule("deny", {"b"}), rule("a", {"event"}), rule("a", {"a", "b"})},
       Strata{{{0, 2, 3}}}},
      {"negating a built-in or an undefined predicate adds no stratum",
       {rule("p", {"event", "!traced"}), rule("q", {"event", "!nothing"})}, Strata{{{0, 1}}}},
      {"negation lifts the rule and all that read it",
       {rule("r", {"q"}), rule("q", {"event", "!p"}), rule("p", {"event"}), rule("s", {"p"})},
       Strata{{{2, 3}, {0, 1}}}},
      {"the longest chain of negations counts",
       {rule("c", {"event", "!b", "!a"}), rule("b", {"event", "!a"}), rule("a", {"event"})},
       Strata{{{2}, {1}, {0}}}},
      {"a positive cycle stays in one stratum",
       {rule("p", {"q"}), rule("q", {"p"}), rule("q", {"event"}), rule("r", {"event", "!p"})},
       Strata{{{0, 1, 2}, {3}}}},
      {"verdict rules may negate anything",
       {rule("p", {"event"}), rule("deny", {"event", "!p"}), rule("escalate", {"event", "!deny"})},
       Strata{{{0}}}},
      {"self-negation", {rule("p", {"event"}), rule("p", {"event", "!p"})}, NegationCycle{1, 1}},
      {"the first negated atom on a cycle, in list and body order",
       {rule("p", {"event", "!z"}), rule("q", {"p", "!r"}), rule("r", {"event", "!q"}), rule("z", {"event"})},
       NegationCycle{1, 1}},
      {"a negation closing a positive cycle",
       {rule("p", {"q"}), rule("q", {"r"}), rule("r", {"event", "!p"})}, NegationCycle{2, 1}},
  };
  // The case name goes into the failure message, because the loop gives the cases no separate test
  // names.
  for (const StrataCase& c : cases) EXPECT_EQ(stratify(c.rules), c.expected) << c.name;
}

// A chain far longer than any call stack could follow recursively.
TEST(Stratify, LongChainsNeedNoDeepStack) {
  std::vector<DatalogRule> rules{rule("p0", {"event"})};
  constexpr std::size_t kLength = 200'000;
  // Each p_i negates p_(i-1), so every rule sits one stratum above the previous one and kLength
  // rules give kLength strata.
  for (std::size_t i = 1; i < kLength; ++i)
    rules.push_back(rule(numbered("p", i), {"event", numbered("!p", i - 1)}));
  const auto strata = stratify(rules);
  ASSERT_TRUE(std::holds_alternative<Strata>(strata));
  EXPECT_EQ(std::get<Strata>(strata).rules.size(), kLength);

  // Making p0 read the last predicate closes a cycle through every predicate; the first negated
  // atom in list order is then rule 1's !p0 at body index 1.
  rules.push_back(rule("p0", {numbered("p", kLength - 1)}));
  EXPECT_EQ(stratify(rules), (std::variant<Strata, NegationCycle>(NegationCycle{1, 1})));
}

}  // namespace
}  // namespace korvel::policy::datalog
