/*
 * Turns Datalog rule text into DatalogRule values, or into the ParseError of the first fault
 * found, with a line and column counted from 1. Reader parses the whole text in one pass and stops
 * at the first syntax or size fault. Only a fully read text reaches Checker, which walks the rules
 * in the same order and checks built-in arities, that each body predicate is built in or derived
 * at that arity, how variables are bound, and finally that the rules stratify. Both share Reader's
 * list of offsets, one per atom and one per term; Checker finds an entry by counting positions in
 * the same order Reader pushed them.
 */
#include "policy/datalog_parser.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "policy/datalog_strata.h"
#include "util/utf8.h"

namespace korvel::policy::datalog {
namespace {

constexpr std::string_view kNotKeyword = "not";
constexpr std::string_view kAnonymous = "_";
// Each "_" becomes a variable of its own, named with a character no written name can hold.
constexpr std::string_view kFreshPrefix = "_#";

// The arities a predicate is derived with, one bit each.
using Arities = std::uint32_t;
static_assert(kMaxTerms < 32, "an atom's arity must fit the Arities bit set");

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_char(char c) { return is_lower(c) || is_upper(c) || is_digit(c) || c == '_'; }
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

std::string limit_message(std::string_view what, std::size_t limit) {
  std::string message("too many ");
  message.append(what).append(" (at most ").append(std::to_string(limit)).append(")");
  return message;
}

// The line count is the number of newlines before `offset`. The column counts only UTF-8 lead
// bytes from the line's start, so a multi-byte character moves it by one. For "a\nxé=" with
// `offset` at '=', the line is 2 and the column is 3.
ParseError error_at(std::string_view text, std::size_t offset, std::string message) {
  ParseError error{1, 1, std::move(message)};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i)
    if (text[i] == '\n') {
      ++error.line;
      line_start = i + 1;
    }
  for (std::size_t i = line_start; i < offset; ++i)
    if (!is_continuation_byte(text[i])) ++error.column;
  return error;
}

// Reads the rules in one pass. Besides the rules it keeps the byte offset of every head,
// body atom and term, in that order, so that the later checks can say where a fault lies.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool read_all() {
    skip_blanks();
    while (pos_ < text_.size()) {
      // The limit is checked before a rule starts, so the first rule past kMaxRules is reported at
      // its own offset.
      if (rules_.size() == kMaxRules) return fail(pos_, limit_message("rules", kMaxRules));
      if (!rule()) return false;
      skip_blanks();
    }
    return true;
  }

  std::vector<DatalogRule>& rules() { return rules_; }
  const std::vector<std::size_t>& spots() const { return spots_; }
  ParseError& error() { return *error_; }

 private:
  bool fail(std::size_t offset, std::string message) {
    error_ = error_at(text_, offset, std::move(message));
    return false;
  }

  // Past the end this yields '\0', which fits no character class, so a cut-off text falls through
  // to the "expected ..." errors.
  char peek(std::size_t ahead = 0) const {
    return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
  }

  bool eat(char c) {
    if (pos_ >= text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // A '%' starts a comment that runs to the end of its line or of the text.
  void skip_blanks() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
        ++pos_;
      } else if (c == '%') {
        const std::size_t end = text_.find('\n', pos_);
        pos_ = end == std::string_view::npos ? text_.size() : end + 1;
      } else {
        break;
      }
    }
  }

  std::string_view name() {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && is_name_char(text_[pos_])) ++pos_;
    return text_.substr(from, pos_ - from);
  }

  bool rule() {
    // The rule is appended before it is parsed. On failure the partial rule stays in `rules_`, but
    // parse_rules then returns only the error.
    DatalogRule& rule = rules_.emplace_back();
    // Numbers of "_" variables restart at 1 for each rule.
    fresh_variables_ = 0;
    if (!atom(rule.head)) return false;
    skip_blanks();
    if (eat('.')) return true;
    if (peek() != ':' || peek(1) != '-') return fail(pos_, "expected ':-' or '.'");
    pos_ += 2;
    do {
      skip_blanks();
      if (rule.body.size() == kMaxBodyAtoms) return fail(pos_, limit_message("atoms in one body", kMaxBodyAtoms));
      if (!literal(rule.body.emplace_back())) return false;
      skip_blanks();
    } while (eat(','));
    if (!eat('.')) return fail(pos_, "expected ',' or '.'");
    return true;
  }

  bool literal(Atom& atom) {
    if (!is_lower(peek())) return fail(pos_, "expected a predicate or 'not'");
    const std::size_t at = pos_;
    // "not" is the keyword only when the whole name equals it. A predicate such as "nothing" reads
    // as a different name, so the position is rewound and the text is parsed as a plain atom.
    if (name() != kNotKeyword) {
      pos_ = at;
      return this->atom(atom);
    }
    atom.negated = true;
    skip_blanks();
    if (!is_lower(peek())) return fail(pos_, "expected a predicate after 'not'");
    return this->atom(atom);
  }

  bool atom(Atom& atom) {
    if (!is_lower(peek())) return fail(pos_, "expected a predicate");
    const std::size_t at = pos_;
    // For a negated literal this is the offset of the predicate after "not", and it is the offset
    // Checker reports for that atom.
    spots_.push_back(at);
    const std::string_view predicate = name();
    // This is reached for a head named "not", or for "not not p(...)", because literal has already
    // consumed one "not".
    if (predicate == kNotKeyword) return fail(at, "'not' is reserved and cannot name a predicate");
    atom.predicate = predicate;
    skip_blanks();
    if (!eat('(')) return fail(pos_, "expected '('");
    skip_blanks();
    if (eat(')')) return true;
    for (;;) {
      // Capping terms at kMaxTerms also keeps every arity below 32, which Checker's bit set relies
      // on.
      if (atom.terms.size() == kMaxTerms) return fail(pos_, limit_message("terms in one atom", kMaxTerms));
      const std::string_view expected = atom.terms.empty() ? "expected a term or ')'" : "expected a term";
      if (!term(atom.terms.emplace_back(), expected)) return false;
      skip_blanks();
      if (eat(')')) return true;
      if (!eat(',')) return fail(pos_, "expected ')' or ','");
      skip_blanks();
    }
  }

  bool term(Term& term, std::string_view expected) {
    // The offset is pushed even if the term then fails. Checker runs only when every read
    // succeeded, so its count still lines up.
    spots_.push_back(pos_);
    const char c = peek();
    if (is_upper(c) || c == '_') {
      const std::string_view written = name();
      // Only a bare "_" becomes a fresh variable. A name such as "_X" is an ordinary variable
      // shared within the rule.
      term = Term::Var(written == kAnonymous ? fresh_variable() : std::string(written));
      return true;
    }
    if (c == '\'') return text(term);
    if (is_digit(c)) return number(term);
    return fail(pos_, std::string(expected));
  }

  std::string fresh_variable() {
    std::string variable(kFreshPrefix);
    variable.append(std::to_string(++fresh_variables_));
    return variable;
  }

  bool text(Term& term) {
    const std::size_t open = pos_++;
    std::string value;
    for (;;) {
      // A text constant may span lines. An unclosed constant is reported at its opening quote, and
      // a bad escape at its backslash.
      const std::size_t stop = text_.find_first_of("'\\", pos_);
      if (stop == std::string_view::npos) return fail(open, "text constant is not closed");
      value.append(text_.substr(pos_, stop - pos_));
      pos_ = stop + 1;
      if (text_[stop] == '\'') break;
      const char escaped = peek();
      if (escaped != '\'' && escaped != '\\') return fail(stop, "expected ' or \\ after a backslash");
      value += escaped;
      ++pos_;
    }
    // Validity is checked on the unescaped value, once the whole constant has been read.
    if (!util::valid_utf8(value)) return fail(open, "text constant is not valid UTF-8");
    term = Term::Const(Value::Str(std::move(value)));
    return true;
  }

  bool number(Term& term) {
    const std::size_t at = pos_;
    while (pos_ < text_.size() && is_digit(text_[pos_])) ++pos_;
    // "0" is accepted, but "007" fails at its first digit.
    if (pos_ - at > 1 && text_[at] == '0') return fail(at, "number has a leading zero");
    std::uint64_t value = 0;
    // Only digits were consumed, so from_chars can fail here only on a value beyond the uint64
    // range.
    if (std::from_chars(text_.data() + at, text_.data() + pos_, value).ec != std::errc{})
      return fail(at, "number is larger than 18446744073709551615");
    term = Term::Const(Value::Id(value));
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t fresh_variables_ = 0;
  std::vector<DatalogRule> rules_;
  std::vector<std::size_t> spots_;
  std::optional<ParseError> error_;
};

// How a variable is written: every fresh variable as "_".
std::string_view written_name(const std::string& variable) {
  return variable.starts_with(kFreshPrefix) ? kAnonymous : std::string_view(variable);
}

// The checks on the rules as a whole. Walks the rules in text order, keeping pace with the
// reader's offsets: a head, its terms, then each body atom and its terms.
class Checker {
 public:
  Checker(std::string_view text, const std::vector<DatalogRule>& rules, const std::vector<std::size_t>& spots)
      : text_(text), rules_(rules), spots_(spots) {
    // Each non-verdict rule sets one bit for the arity of its head. For example, rules for p(X)
    // and p(X, Y) set bits 1 and 2, so p/3 in a body is rejected.
    for (const DatalogRule& rule : rules)
      if (!is_verdict_rule(rule)) derived_[rule.head.predicate] |= Arities{1} << rule.head.terms.size();
  }

  // Rules are checked in text order and the first fault wins. Stratification is checked only when
  // every rule has passed.
  std::optional<ParseError> first_error() {
    std::size_t spot = 0;
    for (const DatalogRule& rule : rules_)
      if (auto error = check_rule(rule, spot)) return error;
    return check_strata();
  }

 private:
  ParseError error(std::size_t spot, std::string message) const {
    return error_at(text_, spots_[spot], std::move(message));
  }

  std::optional<ParseError> check_rule(const DatalogRule& rule, std::size_t& spot) {
    const std::size_t head_spot = spot;
    // This skips the head's entry and its terms before the body, in the same order Reader pushed
    // offsets.
    spot += 1 + rule.head.terms.size();
    std::unordered_set<std::string_view> bound;
    for (const Atom& atom : rule.body) {
      if (auto error = check_body_atom(atom, spot, bound)) return error;
      spot += 1 + atom.terms.size();
    }
    // The heads of verdict rules are not checked for being built in or for binding their
    // variables.
    if (is_verdict_rule(rule)) return std::nullopt;
    return check_head(rule.head, head_spot, bound);
  }

  // A head variable counts as bound if any positive atom in the body holds it, whatever that
  // atom's position.
  std::optional<ParseError> check_head(const Atom& head, std::size_t spot, const std::unordered_set<std::string_view>& bound) const {
    if (builtin_predicate(head.predicate) != nullptr)
      return error(spot, "built-in predicate " + head.predicate + " cannot be derived by a rule");
    for (std::size_t i = 0; i < head.terms.size(); ++i) {
      const Term& term = head.terms[i];
      if (term.kind == Term::Kind::Var && !bound.contains(term.var))
        return error(spot + 1 + i, "variable " + std::string(written_name(term.var)) +
                                       " in the head is not bound by a positive atom of the body");
    }
    return std::nullopt;
  }

  // `bound` holds the variables of the positive atoms to the left; a positive atom adds its own.
  std::optional<ParseError> check_body_atom(const Atom& atom, std::size_t spot,
                                            std::unordered_set<std::string_view>& bound) const {
    if (auto error = check_defined(atom, spot)) return error;
    for (std::size_t i = 0; i < atom.terms.size(); ++i) {
      const Term& term = atom.terms[i];
      if (term.kind != Term::Kind::Var) continue;
      // A positive atom binds all of its variables. A negated atom binds nothing, and each of its
      // variables, other than the call variable and "_", must already be bound to its left, so
      // "not q(X), p(X)" is rejected at X.
      if (!atom.negated) {
        bound.insert(term.var);
      } else if (term.var != kCallVariable && written_name(term.var) != kAnonymous && !bound.contains(term.var)) {
        return error(spot + 1 + i, "variable " + term.var + " of 'not " + atom.predicate +
                                       "' is not bound by a positive atom to its left");
      }
    }
    return std::nullopt;
  }

  std::optional<ParseError> check_defined(const Atom& atom, std::size_t spot) const {
    const std::size_t arity = atom.terms.size();
    if (const BuiltinPredicate* builtin = builtin_predicate(atom.predicate)) {
      if (builtin->arity == arity) return std::nullopt;
      return error(spot, "built-in predicate " + atom.predicate + " takes " + std::to_string(builtin->arity) +
                             (builtin->arity == 1 ? " term" : " terms"));
    }
    const auto found = derived_.find(atom.predicate);
    // A derived predicate is known only at the arities that some rule head gives it.
    if (found != derived_.end() && ((found->second >> arity) & 1) != 0) return std::nullopt;
    return error(spot, atom.predicate + "/" + std::to_string(arity) + " is not built in and no rule derives it");
  }

  // stratify names the cycle by a rule index and a body atom index. This rebuilds that atom's
  // offset index by summing the entries of earlier rules, the rule's own head and terms, and its
  // earlier body atoms.
  std::optional<ParseError> check_strata() const {
    const auto strata = stratify(rules_);
    const auto* cycle = std::get_if<NegationCycle>(&strata);
    if (cycle == nullptr) return std::nullopt;
    std::size_t spot = 0;
    for (std::size_t r = 0; r < cycle->rule; ++r) spot += spots_of(rules_[r]);
    spot += 1 + rules_[cycle->rule].head.terms.size();
    const std::vector<Atom>& body = rules_[cycle->rule].body;
    for (std::size_t a = 0; a < cycle->atom; ++a) spot += 1 + body[a].terms.size();
    return error(spot, body[cycle->atom].predicate + " depends on its own negation");
  }

  // This counts one entry per atom and one per term, matching what Reader pushes for a rule.
  static std::size_t spots_of(const DatalogRule& rule) {
    std::size_t count = 1 + rule.head.terms.size();
    for (const Atom& atom : rule.body) count += 1 + atom.terms.size();
    return count;
  }

  std::string_view text_;
  const std::vector<DatalogRule>& rules_;
  const std::vector<std::size_t>& spots_;
  std::unordered_map<std::string_view, Arities> derived_;
};

}  // namespace

// Syntax faults come first. Checker sees only a fully read text, and the rules are moved out only
// when it finds no fault.
ParsedRules parse_rules(std::string_view text) {
  Reader reader(text);
  if (!reader.read_all()) return std::move(reader.error());
  if (auto error = Checker(text, reader.rules(), reader.spots()).first_error()) return std::move(*error);
  return std::move(reader.rules());
}

std::string parse_error_text(const ParseError& error) {
  std::string text("datalog: line ");
  text.append(std::to_string(error.line)).append(", column ").append(std::to_string(error.column));
  text.append(": ").append(error.message);
  return text;
}

}  // namespace korvel::policy::datalog
