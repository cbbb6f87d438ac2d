// The text form of Datalog rules, and its parser.
//
//   rules    = { rule }
//   rule     = atom [ ":-" literal { "," literal } ] "."
//   literal  = [ "not" ] atom
//   atom     = predicate "(" [ term { "," term } ] ")"
//   term     = variable | text | number
//
// Blanks, tabs, line breaks and comments (from "%" to the end of the line) may stand between
// any two tokens. A predicate is a lower-case ASCII letter followed by letters, digits and
// underscores ("not" is reserved). A variable starts with an upper-case letter or "_"; "A" is
// the call variable, and "_" alone is a fresh variable at each occurrence. A text is
// single-quoted, with \' and \\ as its only escapes and any UTF-8 inside, and gives a `Str`; a
// number is decimal digits without sign or leading zero, at most 2^64 - 1, and gives an `Id`.
//
// Beyond the grammar, the rules are checked as a whole, so that a slip cannot silently leave a
// rule that never fires: every body atom names a built-in predicate with its arity or a
// predicate/arity that some derivation rule derives; no derivation rule derives a built-in
// predicate; every variable of a derivation rule's head occurs in a positive body atom; every
// variable of a negated atom other than "A" and "_" occurs in a positive atom to its left
// ("A" always stands for the call); and no predicate depends on its own negation.
//
// The text is the host's: it is read in one pass with no recursion, in time and memory linear
// in its length; the bounds below keep every rule set small enough to check in linear time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "policy/datalog.h"

namespace korvel::policy::datalog {

inline constexpr std::size_t kMaxRules = 100'000;
inline constexpr std::size_t kMaxBodyAtoms = 64;
inline constexpr std::size_t kMaxTerms = 16;

// Lines and columns count from 1; a column counts characters (code points), not bytes.
struct ParseError {
  std::size_t line = 0;
  std::size_t column = 0;
  std::string message;
  bool operator==(const ParseError&) const = default;
};

using ParsedRules = std::variant<std::vector<DatalogRule>, ParseError>;

// The rules of `text` in text order, or the first error found and no rule at all. Never throws
// on any input.
ParsedRules parse_rules(std::string_view text);

// "datalog: line L, column C: <message>"
std::string parse_error_text(const ParseError& error);

}  // namespace korvel::policy::datalog
