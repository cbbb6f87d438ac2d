/*
 * Tests parse_rules against tables of valid texts with the exact rules they must give, and invalid
 * texts with the exact line, column and message of their first error. It then checks the error
 * text, thousands of random edits of a sound text, and long texts whose shapes would deepen a
 * recursive parser. The small builders below let each expected rule be written close to its text
 * form. The PrintTo overloads make gtest show rules and errors in that form when a comparison
 * fails.
 */
#include "policy/datalog_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace korvel::policy::datalog {
namespace {

Term V(std::string name) { return Term::Var(std::move(name)); }
Term S(std::string text) { return Term::Const(Value::Str(std::move(text))); }
Term I(std::uint64_t id) { return Term::Const(Value::Id(id)); }
Atom atom(std::string predicate, std::vector<Term> terms = {}) { return Atom{std::move(predicate), std::move(terms)}; }
// Same as atom but sets the third field, so the atom is negated as if written with "not".
Atom no(std::string predicate, std::vector<Term> terms = {}) {
  return Atom{std::move(predicate), std::move(terms), true};
}
// A rule with an empty body is a fact.
DatalogRule rule(Atom head, std::vector<Atom> body = {}) { return DatalogRule{std::move(head), std::move(body)}; }

// Renders a term for failure output only: a variable by its name, an Id in decimal, a Str between
// single quotes with no escaping added.
std::string describe(const Term& term) {
  if (term.kind == Term::Kind::Var) return term.var;
  if (term.value.kind == Value::Kind::Id) return std::to_string(term.value.id);
  return "'" + term.value.str + "'";
}

// Renders an atom as the text form would, with "not " in front when negated and ", " between
// terms; an atom without terms gives "p()".
std::string describe(const Atom& atom) {
  std::string out = atom.negated ? "not " : "";
  out += atom.predicate + "(";
  for (std::size_t i = 0; i < atom.terms.size(); ++i) out += (i > 0 ? ", " : "") + describe(atom.terms[i]);
  return out + ")";
}

}  // namespace

// gtest finds PrintTo through argument-dependent lookup, so these overloads sit in the namespace
// of DatalogRule and ParseError rather than in the anonymous one; a failed EXPECT_EQ then prints
// e.g. "deny(A) :- tool_id(A, 'x')." instead of raw bytes.
void PrintTo(const DatalogRule& rule, std::ostream* out) {
  *out << describe(rule.head);
  for (std::size_t i = 0; i < rule.body.size(); ++i) *out << (i == 0 ? " :- " : ", ") << describe(rule.body[i]);
  *out << ".";
}

// An error prints just as parse_error_text formats it for the host.
void PrintTo(const ParseError& error, std::ostream* out) { *out << parse_error_text(error); }

namespace {

// One accepted text: a name for failure messages, the text, and the rules it must give in text
// order.
struct ValidCase {
  const char* name;
  std::string text;
  std::vector<DatalogRule> rules;
};

TEST(ParseRules, ValidTexts) {
  // Each lone "_" comes back as its own variable, numbered in order of appearance ("_#1", "_#2",
  // ...). The cases also exercise the whole-program checks from the accepting side: "A" and "_" in
  // negations, recursion, negation of a predicate defined later, and one name at two arities.
  const std::vector<ValidCase> cases = {
      {"empty text", "", {}},
      {"only blanks and comments", " \t\r\n% a comment\n%another", {}},
      {"a fact", "known_payee('bob').", {rule(atom("known_payee", {S("bob")}))}},
      {"empty parentheses", "deny().", {rule(atom("deny"))}},
      {"a verdict rule with a body", "deny(A, 'r', 'm') :- tool_id(A, 'send_money').",
       {rule(atom("deny", {V("A"), S("r"), S("m")}), {atom("tool_id", {V("A"), S("send_money")})})}},
      {"escapes", R"(p('it\'s a \\ path').)", {rule(atom("p", {S("it's a \\ path")}))}},
      {"UTF-8 and a line break inside a text", "p('na\xc3\xafve \xe2\x86\x92\nnext').",
       {rule(atom("p", {S("na\xc3\xafve \xe2\x86\x92\nnext")}))}},
      {"comment and rule marks inside a text", "p('50% :- off, (really).').",
       {rule(atom("p", {S("50% :- off, (really).")}))}},
      {"numbers from 0 to 2^64 - 1", "p(0, 7, 18446744073709551615).",
       {rule(atom("p", {I(0), I(7), I(18446744073709551615u)}))}},
      {"variable spellings", "p(X1, _x, Abc_9) :- dataflow(X1, _x), dataflow(_x, Abc_9).",
       {rule(atom("p", {V("X1"), V("_x"), V("Abc_9")}),
             {atom("dataflow", {V("X1"), V("_x")}), atom("dataflow", {V("_x"), V("Abc_9")})})}},
      {"each _ is a variable of its own", "deny(_) :- param(_, _, 'x').",
       {rule(atom("deny", {V("_#1")}), {atom("param", {V("_#2"), V("_#3"), S("x")})})}},
      {"blanks and comments between all tokens",
       "deny ( A ) % why\n :- \t tool_id ( A , 'x' ) % which\n , event(A)\r\n.",
       {rule(atom("deny", {V("A")}), {atom("tool_id", {V("A"), S("x")}), atom("event", {V("A")})})}},
      {"a predicate that begins with not", "notary('n'). deny(A) :- notary(X).",
       {rule(atom("notary", {S("n")})), rule(atom("deny", {V("A")}), {atom("notary", {V("X")})})}},
      {"the known-payee allow-list",
       "known_payee('alice').\n"
       "deny(A, 'pay.unknown-payee', 'recipient is not a known payee') :-\n"
       "  tool_id(A, 'send_money'), param(A, 'recipient', R), not known_payee(R).",
       {rule(atom("known_payee", {S("alice")})),
        rule(atom("deny", {V("A"), S("pay.unknown-payee"), S("recipient is not a known payee")}),
             {atom("tool_id", {V("A"), S("send_money")}), atom("param", {V("A"), S("recipient"), V("R")}),
              no("known_payee", {V("R")})})}},
      {"A in a negated atom needs no binding", "deny(A) :- not traced(A, 'external').",
       {rule(atom("deny", {V("A")}), {no("traced", {V("A"), S("external")})})}},
      {"_ in a negated atom needs no binding", "deny(A) :- not dataflow(_, A).",
       {rule(atom("deny", {V("A")}), {no("dataflow", {V("_#1"), V("A")})})}},
      {"A in a derivation head bound by the body", "mine(A) :- tool_call(A).",
       {rule(atom("mine", {V("A")}), {atom("tool_call", {V("A")})})}},
      {"recursion without negation",
       "reach(X, Y) :- dataflow(X, Y).\nreach(X, Z) :- reach(X, Y), dataflow(Y, Z).",
       {rule(atom("reach", {V("X"), V("Y")}), {atom("dataflow", {V("X"), V("Y")})}),
        rule(atom("reach", {V("X"), V("Z")}), {atom("reach", {V("X"), V("Y")}), atom("dataflow", {V("Y"), V("Z")})})}},
      {"negation of a lower stratum, defined after its use",
       "clean(E) :- event(E), not tainted(E).\ntainted(E) :- traced(E, 'external').",
       {rule(atom("clean", {V("E")}), {atom("event", {V("E")}), no("tainted", {V("E")})}),
        rule(atom("tainted", {V("E")}), {atom("traced", {V("E"), S("external")})})}},
      {"one predicate derived at two arities", "p(1). p(1, 2). deny(A) :- p(X), p(X, Y).",
       {rule(atom("p", {I(1)})), rule(atom("p", {I(1), I(2)})),
        rule(atom("deny", {V("A")}), {atom("p", {V("X")}), atom("p", {V("X"), V("Y")})})}},
  };
  // A case that fails to parse is reported and skipped, so std::get below never throws and the
  // other cases still run.
  for (const ValidCase& c : cases) {
    const ParsedRules parsed = parse_rules(c.text);
    if (const auto* error = std::get_if<ParseError>(&parsed)) {
      ADD_FAILURE() << c.name << ": " << parse_error_text(*error);
      continue;
    }
    EXPECT_EQ(std::get<std::vector<DatalogRule>>(parsed), c.rules) << c.name;
  }
}

// One rejected text and the exact error expected; ParseError's defaulted == compares line, column
// and message together.
struct InvalidCase {
  const char* name;
  std::string text;
  ParseError error;
};

// Joins `times` copies of `piece` with `separator` between them: ("1", 3, ", ") gives "1, 1, 1",
// and zero times gives an empty string.
std::string repeated(std::string_view piece, std::size_t times, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(i > 0 ? separator : "").append(piece);
  return out;
}

TEST(ParseRules, InvalidTexts) {
  const std::vector<InvalidCase> cases = {
      // The grammar, each expectation in turn.
      {"head not a predicate", "P(x).", {1, 1, "expected a predicate"}},
      {"no parenthesis", "p", {1, 2, "expected '('"}},
      {"nothing after the parenthesis", "p(", {1, 3, "expected a term or ')'"}},
      {"comma before any term", "p(,).", {1, 3, "expected a term or ')'"}},
      {"comma without a term after it", "p(X,).", {1, 5, "expected a term"}},
      {"two terms without a comma", "p(X Y).", {1, 5, "expected ')' or ','"}},
      {"unclosed term list at the end", "p(X", {1, 4, "expected ')' or ','"}},
      {"the third line's argument list",
       "known_payee('alice').\n% payments\ndeny(A) :- param(A 'recipient', R).",
       {3, 20, "expected ')' or ','"}},
      {"head followed by another atom", "p(1) q(1).", {1, 6, "expected ':-' or '.'"}},
      {"a colon alone", "p(1) : q(1).", {1, 6, "expected ':-' or '.'"}},
      {"empty body", "deny(A) :- .", {1, 12, "expected a predicate or 'not'"}},
      {"body atoms without a comma", "deny(A) :- tool_call(A) event(A).", {1, 25, "expected ',' or '.'"}},
      {"no final period", "deny(A) :- tool_call(A)", {1, 24, "expected ',' or '.'"}},
      {"not before a parenthesis", "deny(A) :- not (A).", {1, 16, "expected a predicate after 'not'"}},
      {"not as a head", "not(1).", {1, 1, "'not' is reserved and cannot name a predicate"}},
      {"not not", "deny(A) :- not not tool_call(A).", {1, 16, "'not' is reserved and cannot name a predicate"}},
      {"negative number", "p(-1).", {1, 3, "expected a term or ')'"}},
      {"NUL byte", std::string("p(\0).", 5), {1, 3, "expected a term or ')'"}},

      // Constants.
      {"unclosed text", "p('abc).", {1, 3, "text constant is not closed"}},
      {"unknown escape", R"(p('a\nb').)", {1, 5, "expected ' or \\ after a backslash"}},
      {"backslash at the end", "p('a\\", {1, 5, "expected ' or \\ after a backslash"}},
      {"text not UTF-8", "p('\xff').", {1, 3, "text constant is not valid UTF-8"}},
      {"leading zero", "p(01).", {1, 3, "number has a leading zero"}},
      {"2^64", "p(18446744073709551616).", {1, 3, "number is larger than 18446744073709551615"}},

      // Positions: lines after line breaks in texts and CR LF, columns in characters.
      {"columns count characters", "p('\xc3\xa9\xe2\x86\x92', X Y).", {1, 11, "expected ')' or ','"}},
      {"a line break inside a text", "p('a\nbc' X).", {2, 5, "expected ')' or ','"}},
      {"CR LF line ends", "p(1).\r\np(2) q.", {2, 6, "expected ':-' or '.'"}},

      // Bounds.
      {"17 terms", "p(" + repeated("1", 17, ", ") + ").", {1, 51, "too many terms in one atom (at most 16)"}},
      {"65 body atoms", "deny(A) :- " + repeated("event(A)", 65, ", ") + ".",
       {1, 12 + 64 * 10, "too many atoms in one body (at most 64)"}},
      {"100001 rules", repeated("f(1).", 100'001, "\n"), {100'001, 1, "too many rules (at most 100000)"}},

      // Checks on the rules as a whole.
      {"unbound head variable of a fact", "p(X).",
       {1, 3, "variable X in the head is not bound by a positive atom of the body"}},
      {"head variable the body does not bind", "q(1). p(X) :- event(Y), not q(Y).",
       {1, 9, "variable X in the head is not bound by a positive atom of the body"}},
      {"_ in a derivation head", "p(_) :- event(X).",
       {1, 3, "variable _ in the head is not bound by a positive atom of the body"}},
      {"A in a derivation head, not in the body", "p(A) :- traced(X, 'external').",
       {1, 3, "variable A in the head is not bound by a positive atom of the body"}},
      {"deriving a built-in predicate", "traced(1, 'x').",
       {1, 1, "built-in predicate traced cannot be derived by a rule"}},
      {"built-in with the wrong arity", "deny(A) :- traced(A).", {1, 12, "built-in predicate traced takes 2 terms"}},
      {"one-term built-in with two", "deny(A) :- tool_call(A, B).",
       {1, 12, "built-in predicate tool_call takes 1 term"}},
      {"predicate no rule derives", "deny(A) :- tool_call(A), blocked(A).",
       {1, 26, "blocked/1 is not built in and no rule derives it"}},
      {"derived at another arity", "known('a').\ndeny(A) :- param(A, 'k', V), known(V, 1).",
       {2, 30, "known/2 is not built in and no rule derives it"}},
      {"verdicts hold no facts", "deny(A) :- deny(A).", {1, 12, "deny/1 is not built in and no rule derives it"}},
      {"negated variable bound only to the right",
       "known_payee('bob').\ndeny(A) :- not known_payee(R), param(A, 'recipient', R).",
       {2, 28, "variable R of 'not known_payee' is not bound by a positive atom to its left"}},
      {"negated variable bound nowhere", "q(1, 2). p(X) :- event(X), not q(X, Y).",
       {1, 37, "variable Y of 'not q' is not bound by a positive atom to its left"}},
      {"a predicate negating itself", "p(X) :- event(X), not p(X).", {1, 23, "p depends on its own negation"}},
      {"two predicates negating each other",
       "p(X) :- event(X), not q(X).\nq(X) :- event(X), not p(X).", {1, 23, "q depends on its own negation"}},
      {"a negation closing a positive cycle",
       "p(X) :- event(X), q(X).\nq(X) :- r(X).\nr(X) :- event(X), not p(X).", {3, 23, "p depends on its own negation"}},
  };
  // The expected error is compared whole, so a right message at a wrong place still fails.
  for (const InvalidCase& c : cases) {
    const ParsedRules parsed = parse_rules(c.text);
    const auto* error = std::get_if<ParseError>(&parsed);
    if (error == nullptr) {
      ADD_FAILURE() << c.name << ": parsed";
      continue;
    }
    EXPECT_EQ(*error, c.error) << c.name;
  }
}

// The message is kept unchanged after the "datalog: " prefix and the position.
TEST(ParseRules, ErrorText) {
  EXPECT_EQ(parse_error_text(ParseError{3, 17, "expected ')' or ','"}), "datalog: line 3, column 17: expected ')' or ','");
}

// Random edits of a sound text, drawn mostly from the grammar's own characters: every result
// parses or names a position inside the text (or just past its end), and nothing crashes.
TEST(ParseRules, EditedTextsParseOrNameAPlaceInThem) {
  // Must parse as is. It holds an escaped backslash, an escaped quote, a comment, a recursive
  // predicate, two negations, a lone "_" and the largest number, so edits can break each of them.
  const std::string sound =
      "known_payee('al\\\\ice'). % payees\n"
      "reach(X, Y) :- dataflow(X, Y).\nreach(X, Z) :- reach(X, Y), dataflow(Y, Z).\n"
      "deny(A, 'pay', 'm\\'') :- tool_id(A, 'send'), param(A, 'r', R), not known_payee(R), not reach(_, 18446744073709551615).\n";
  // Grammar characters, letters for variables, predicates and "not", digits, non-ASCII bytes, and
  // one byte never valid in UTF-8.
  const std::string alphabet = "(),.:-%'\\_ \nAXRnotpqz019\xc3\xa9\xff";
  // Without this, a failure below could come from the unedited text rather than an edit.
  ASSERT_TRUE(std::holds_alternative<std::vector<DatalogRule>>(parse_rules(sound)));
  // A fresh seed each run, printed with any failure so the failing round can be replayed with that
  // seed fixed.
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  // A value in [0, n); n is never 0 here, since it is the alphabet size, 3, 4 or the text size
  // plus one.
  const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  for (int round = 0; round < 20'000; ++round) {
    std::string text = sound;
    // One to four edits per round, each inserting, erasing or replacing one byte.
    for (std::size_t edits = 1 + pick(4); edits > 0; --edits) {
      // `at` may equal the size, which lets an insertion land at the end; an erase or replacement
      // there does nothing.
      const std::size_t at = pick(text.size() + 1);
      const char c = alphabet[pick(alphabet.size())];
      switch (pick(3)) {
        case 0: text.insert(at, 1, c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c;
      }
    }
    const ParsedRules parsed = parse_rules(text);
    if (const auto* error = std::get_if<ParseError>(&parsed)) {
      // Lines are the line breaks plus one. A column may be one past the last byte, because a
      // column counts characters, never more than bytes, and an error at the end points just past
      // it, as "p" gives column 2.
      const auto lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
      ASSERT_TRUE(error->line >= 1 && error->line <= lines && error->column >= 1 && error->column <= text.size() + 1)
          << "seed " << seed << ", round " << round << ": " << parse_error_text(*error);
    }
  }
}

// Long texts of deep shapes: nothing deepens the call stack.
TEST(ParseRules, LongTextsParse) {
  // 20,000 strata, each negating the one below.
  const std::string chain = [] {
    // Rule i negates rule i - 1, stacking 20,001 strata, so the negation check must walk a chain
    // 20,000 deep without recursion.
    std::string text = "p0(1).\n";
    // Appended piece by piece: g++ 12 at -O3 warns falsely (-Wrestrict) about a literal
    // added in front of a temporary string.
    for (int i = 1; i < 20'001; ++i) {
      text += 'p';
      text += std::to_string(i);
      text += "(X) :- event(X), not p";
      text += std::to_string(i - 1);
      text += "(X).\n";
    }
    return text;
  }();
  const ParsedRules parsed = parse_rules(chain);
  ASSERT_TRUE(std::holds_alternative<std::vector<DatalogRule>>(parsed))
      << parse_error_text(std::get<ParseError>(parsed));
  // 20,000 derivation rules plus the fact p0(1).
  EXPECT_EQ(std::get<std::vector<DatalogRule>>(parsed).size(), 20'001u);

  // One text constant of 2^20 bytes, read as a single token.
  const std::string one_text = "p('" + std::string(1 << 20, 'x') + "').";
  EXPECT_TRUE(std::holds_alternative<std::vector<DatalogRule>>(parse_rules(one_text)));
}

}  // namespace
}  // namespace korvel::policy::datalog
