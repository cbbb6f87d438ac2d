/*
 * Checks a policy document for rules that parse but will not behave as written. `lint` parses with
 * a source map; a parse error becomes the whole report. Otherwise a `Checker` reports unknown
 * keys, then walks each rule in order. It warns about reserved or repeated names, rules with no
 * condition or that can never fire, unknown risk and trust names (with a nearest-word suggestion
 * from a banded edit distance), edge values of `calls_in_window`, and rules an earlier rule always
 * pre-empts. Pre-emption uses a `PreemptionIndex`, seeded with the built-in rules before any
 * loaded rule and keyed by hashes of each rule's canonical conditions. Warnings are capped, then
 * sorted by position, with one closing warning counting those left out.
 */
#include "policy/lint.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <variant>

#include "policy/defaults.h"
#include "policy/loader.h"
#include "policy/trust.h"
#include "util/seeded_hash.h"

namespace korvel::policy {
namespace {

using yaml::Mark;

constexpr std::string_view kReservedPrefix = "korvel.";
// The only risk names recognized. Matching is exact and case-sensitive, so `High` is reported.
constexpr std::array<std::string_view, 4> kRiskNames = {"low", "medium", "high", "critical"};

// Copies the names from the trust table, so messages and suggestions list the same names in the
// table's order.
std::array<std::string_view, kTrustLevelCount> trust_names() {
  std::array<std::string_view, kTrustLevelCount> names{};
  for (std::size_t i = 0; i < kTrustLevelCount; ++i) names[i] = kTrustLevels[i].name;
  return names;
}

// ---- Message pieces -----------------------------------------------------------------------

// The text in backticks, cut after kMaxQuotedBytes on a character boundary.
std::string quoted(std::string_view text) {
  std::string out = "`";
  if (text.size() <= kMaxQuotedBytes) {
    out += text;
  } else {
    // Past the limit, the cut moves back over UTF-8 continuation bytes (10xxxxxx) until it lands
    // before a lead byte, so no character is split. `text[cut]` exists because the text is longer
    // than the limit. For example, if the limit falls on the second byte of a two-byte character,
    // the whole character is dropped before the "...".
    std::size_t cut = kMaxQuotedBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80) --cut;
    out += text.substr(0, cut);
    out += "...";
  }
  return out + "`";
}

std::string joined(std::span<const std::string_view> words) {
  std::string out;
  for (const std::string_view word : words) {
    if (!out.empty()) out += ", ";
    out += word;
  }
  return out;
}

// Yields an empty string when no word is near enough, so callers append the result
// unconditionally.
std::string did_you_mean(std::string_view written, std::span<const std::string_view> known) {
  const std::optional<std::string_view> near = nearest_word(written, known);
  return near ? "; did you mean " + quoted(*near) + "?" : std::string();
}

// Only the line is shown in messages; the column is used just for ordering the warnings in
// `finish`.
std::string position_of(const Mark& mark) { return "line " + std::to_string(mark.line); }

// An empty path means a top-level key, which then stands alone without a leading dot.
std::string child(const std::string& path, std::string_view step) {
  return path.empty() ? std::string(step) : path + "." + std::string(step);
}

std::string item(const std::string& path, std::size_t index) {
  return path + "[" + std::to_string(index) + "]";
}

// The path of a node in the `index`-th rule: "policies[0]" followed by `rest`. Paths are built
// only for warnings, as most rules have none.
std::string rule_path(std::size_t index, std::string_view rest = {}) {
  // For example, `rule_path(2, ".when.risk")` gives "policies[2].when.risk".
  return item("policies", index).append(rest);
}

// ---- Edit distance ------------------------------------------------------------------------

// Optimal string alignment distance, computed only within kMaxSuggestionEdits of the diagonal:
// anything further is reported as kMaxSuggestionEdits + 1. Both texts are at most
// kMaxSuggestedLength bytes.
std::size_t bounded_distance(std::string_view a, std::string_view b) {
  constexpr std::size_t kFar = kMaxSuggestionEdits + 1;
  // Lengths that differ by more than the edit limit already need that many insertions or
  // deletions, so the table is skipped.
  const std::size_t gap = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (gap > kMaxSuggestionEdits) return kFar;
  using Row = std::array<std::size_t, kMaxSuggestedLength + 1>;
  // `before` holds row i−2 for the transposition step, `previous` holds row i−1, and `current`
  // holds row i.
  Row before{}, previous{}, current{};
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = std::min(j, kFar);
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Cells outside the band stay at kFar, so reads just past the band's edges see a distance that
    // is already too large.
    current.fill(kFar);
    current[0] = std::min(i, kFar);
    const std::size_t low = i > kMaxSuggestionEdits ? i - kMaxSuggestionEdits : 1;
    const std::size_t high = std::min(b.size(), i + kMaxSuggestionEdits);
    for (std::size_t j = low; j <= high; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      // The three choices are deletion from `a`, insertion into `a`, and substitution (free when
      // the bytes match).
      std::size_t best = std::min({previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      // Swapping two adjacent bytes counts as one edit: `meduim` against `medium` is 1, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        best = std::min(best, before[j - 2] + 1);
      // Clamping keeps every cell at most kFar, so once a distance is out of range all such values
      // compare equal.
      current[j] = std::min(best, kFar);
    }
    before = previous;
    previous = current;
  }
  // After the loop `previous` is the last row. With an empty `a` it is still row 0, giving
  // min(b.size(), kFar).
  return previous[b.size()];
}

// ---- Conditions, for finding rules that an earlier rule always pre-empts ------------------

// The conditions the evaluator tests, each in a canonical text: a rule A pre-empts a later
// rule B when every condition of A is also one of B's, with the same canonical text, and A's
// requirement is none or B's. `agent_id` is not tested, so it is not a condition here.
enum Slot : std::size_t { kToolSlot, kCategorySlot, kTracedSlot, kRiskSlot, kWindowSlot, kSlots };

// A rule whose `can_fire` is false never fires; it is neither indexed nor checked for pre-emption.
struct Conditions {
  std::array<std::optional<std::string>, kSlots> values;
  std::optional<std::string> requirement;  // the trust names whose content meets it
  bool can_fire = true;
  std::uint32_t mask = 0;  // the slots that hold a value
};

// The length prefix keeps a set's text unambiguous: [ab, c] gives `2:ab1:c`, while [a, bc] gives
// `1:a2:bc`.
void append_counted(std::string& out, std::string_view text) {
  out += std::to_string(text.size());
  out += ':';
  out += text;
}

// A set of names, canonical: sorted, without repeats, each with its length.
std::string name_set(std::vector<std::string> names) {
  // Sorting and dropping repeats gives [low, high, low] and [high, low] the same text,
  // `4:high3:low`.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::string out;
  for (const std::string& name : names) append_counted(out, name);
  return out;
}

Conditions conditions_of(const PolicyRule& rule) {
  Conditions c;
  const WhenConditions& when = rule.when;
  c.values[kToolSlot] = when.tool;
  c.values[kCategorySlot] = when.category;
  c.values[kTracedSlot] = when.traced_to;
  if (when.risk) {
    if (const auto* one = std::get_if<std::string>(&*when.risk)) {
      // A single risk name gets the same text as a one-item list, so `risk: high` and `risk:
      // [high]` count as the same condition.
      c.values[kRiskSlot] = name_set({*one});
    } else {
      const auto& names = std::get<std::vector<std::string>>(*when.risk);
      // An empty list matches no tool. Its text is still set, but the rule is marked as unable to
      // fire.
      if (names.empty()) c.can_fire = false;
      c.values[kRiskSlot] = name_set(names);
    }
  }
  if (when.calls_in_window) {
    // For example, count 30 in 1 minute becomes `30/1`; two windows are the same condition only
    // when both numbers agree.
    c.values[kWindowSlot] = std::to_string(when.calls_in_window->count) + "/" +
                            std::to_string(when.calls_in_window->window_minutes);
  }
  // This condition is never met, so a rule holding it cannot fire.
  if (when.agent_failures_in_window) c.can_fire = false;
  if (rule.requires_) {
    const auto& inputs = rule.requires_->session_has_input_from;
    // Without `session_has_input_from` the requirement always counts as met, and a met requirement
    // keeps the rule from firing.
    if (!inputs) c.can_fire = false;
    // An empty list is met by nothing, so the rule fires as if it had no requirement.
    else if (!inputs->empty()) c.requirement = name_set(*inputs);
  }
  // Bit n is set when slot n has a value. For example, tool and risk give bits 0 and 3, a mask of
  // 9.
  for (std::size_t slot = 0; slot < kSlots; ++slot)
    if (c.values[slot]) c.mask |= 1u << slot;
  return c;
}

// Earlier rules that can fire, indexed by the hash of their conditions.
class PreemptionIndex {
 public:
  struct Earlier {
    std::string_view name;      // the rule's, which outlives the index
    std::optional<std::size_t> index;  // in the document; none for a built-in rule
    Mark mark;
    Conditions conditions;
  };

  // The first earlier rule that fires whenever `later` would.
  const Earlier* find(const Conditions& later) const {
    // Each earlier rule is stored under the key of its own full slot set and requirement. Looking
    // up every subset of the later rule's slots therefore finds exactly the rules whose conditions
    // the later rule includes. The lowest position wins, which is the earliest rule, because
    // built-ins are added first and loaded rules follow in order.
    const Earlier* found = nullptr;
    std::size_t found_at = 0;
    const auto hashes = slot_hashes(later);
    // Every subset of the later rule's slots, with no requirement or with the later one's.
    for (std::uint32_t subset = later.mask;; subset = (subset - 1) & later.mask) {
      for (int with_requirement = 0; with_requirement < 2; ++with_requirement) {
        if (with_requirement == 1 && !later.requirement) break;
        const std::optional<std::string> none;
        const std::optional<std::string>& requirement = with_requirement == 1 ? later.requirement : none;
        const auto range = entries_.equal_range(key(subset, requirement, hashes));
        for (auto it = range.first; it != range.second; ++it) {
          const Earlier& earlier = earlier_[it->second];
          if ((found == nullptr || it->second < found_at) && covers(earlier.conditions, later, subset, requirement)) {
            found = &earlier;
            found_at = it->second;
          }
        }
      }
      // The empty subset comes last and matches an earlier rule with no condition. The loop must
      // stop here, because 0 − 1 masked gives the full mask again.
      if (subset == 0) break;
    }
    return found;
  }

  void add(Earlier earlier) {
    // A rule that cannot fire pre-empts nothing, so it is kept out of `find`'s reach.
    if (!earlier.conditions.can_fire) return;
    const std::uint64_t k =
        key(earlier.conditions.mask, earlier.conditions.requirement, slot_hashes(earlier.conditions));
    entries_.emplace(k, earlier_.size());
    earlier_.push_back(std::move(earlier));
  }

 private:
  using SlotHashes = std::array<std::uint64_t, kSlots>;

  // Each slot's text is hashed once per rule, and the results are reused for every subset key that
  // `find` builds.
  SlotHashes slot_hashes(const Conditions& c) const {
    SlotHashes hashes{};
    for (std::size_t slot = 0; slot < kSlots; ++slot)
      if (c.values[slot]) hashes[slot] = util::siphash13(seed_, c.values[slot]->data(), c.values[slot]->size());
    return hashes;
  }

  // Folds the mask, the requirement and the hashes of the masked slots into one word. The mask
  // comes first, so two slot sets with the same texts still give different keys; slots outside the
  // mask stay 0.
  std::uint64_t key(std::uint32_t mask, const std::optional<std::string>& requirement,
                    const SlotHashes& hashes) const {
    std::array<std::uint64_t, kSlots + 2> words{};
    words[0] = mask;
    // A present requirement's hash is offset by 1, and no requirement is written as 0.
    words[1] = requirement ? util::siphash13(seed_, requirement->data(), requirement->size()) + 1 : 0;
    for (std::size_t slot = 0; slot < kSlots; ++slot)
      if ((mask & (1u << slot)) != 0) words[2 + slot] = hashes[slot];
    return util::siphash13(seed_, words.data(), sizeof words);
  }

  static bool covers(const Conditions& earlier, const Conditions& later, std::uint32_t subset,
                     const std::optional<std::string>& requirement) {
    // Hashes only narrow the search. The earlier rule must have exactly this subset as its slots,
    // the same requirement, and the same text in each slot.
    if (earlier.mask != subset || earlier.requirement != requirement) return false;
    for (std::size_t slot = 0; slot < kSlots; ++slot)
      if ((subset & (1u << slot)) != 0 && earlier.values[slot] != later.values[slot]) return false;
    return true;
  }

  // Keys are already SipHash values, so the map uses them unchanged as bucket hashes.
  struct IdentityHash {
    std::size_t operator()(std::uint64_t hash) const { return static_cast<std::size_t>(hash); }
  };

  // One seed per process, so keys differ between runs; every hit is confirmed by `covers` before
  // it is used.
  util::HashSeed seed_ = util::process_seed();
  std::vector<Earlier> earlier_;
  // Maps a key to a position in `earlier_`, and positions follow the order in which rules were
  // added.
  std::unordered_multimap<std::uint64_t, std::size_t, IdentityHash> entries_;
};

// The built-in rules, parsed once: they precede every loaded rule.
const std::vector<PolicyRule>& builtin_rules() {
  // A function-local static, parsed on first use and then shared by every lint run.
  static const std::vector<PolicyRule> rules = default_rules();
  return rules;
}

// A verbatim copy of a built-in rule, as in the built-in documents themselves: it may bear its
// reserved name, and the built-in rule deciding first is no news.
bool is_builtin_copy(const PolicyRule& rule) {
  const auto& builtins = builtin_rules();
  // Compares with `PolicyRule` equality against each built-in in turn.
  return std::find(builtins.begin(), builtins.end(), rule) != builtins.end();
}

// ---- The checker --------------------------------------------------------------------------

class Checker {
 public:
  Checker(LintReport& report, const SourceMap& marks) : report_(report), marks_(marks) {}

  // Built-ins enter the index before any loaded rule, so they are found first. Rules are checked
  // in document order, so `find` sees only earlier ones. `finish` runs last, over every warning.
  void run(const std::vector<PolicyRule>& rules) {
    for (const UnknownKey& key : marks_.unknown_keys) unknown_key(key);
    for (const PolicyRule& builtin : builtin_rules()) index_.add({builtin.name, std::nullopt, Mark{}, conditions_of(builtin)});
    // Rules and their source marks are walked in step, stopping at the shorter list so
    // `marks_.rules[i]` is always in range.
    const std::size_t count = std::min(rules.size(), marks_.rules.size());
    for (std::size_t i = 0; i < count; ++i) rule(i, rules[i], marks_.rules[i]);
    finish();
  }

 private:
  // Past kMaxLintWarnings a warning is only counted. Which warnings are kept follows emission
  // order (unknown keys first, then each rule in turn), not text order.
  void warn(std::string_view code, std::string message, std::string path, const Mark& mark) {
    if (report_.warnings.size() >= kMaxLintWarnings) {
      ++dropped_;
      return;
    }
    report_.warnings.push_back(LintWarning{code, std::move(message), std::move(path), mark});
  }

  // In text order; past the cap, one more warning says how many were left out.
  void finish() {
    // The sort is stable, so warnings at the same line and column keep their emission order.
    std::stable_sort(report_.warnings.begin(), report_.warnings.end(),
                     [](const LintWarning& a, const LintWarning& b) {
                       return a.mark.line != b.mark.line ? a.mark.line < b.mark.line
                                                         : a.mark.column < b.mark.column;
                     });
    if (dropped_ == 0) return;
    // Appended after sorting, so this count stays last, with an empty path and a default mark; the
    // report then holds kMaxLintWarnings + 1 warnings.
    report_.warnings.push_back(LintWarning{
        lint_code::kTooManyWarnings,
        std::to_string(dropped_) + " more warnings left out after the first " +
            std::to_string(kMaxLintWarnings),
        "", Mark{}});
  }

  void unknown_key(const UnknownKey& key) {
    // A key that is not a scalar has no text to show or match, so the warning points at the parent
    // path and offers no suggestion.
    if (!key.scalar) {
      warn(lint_code::kUnknownKey, "a key that is not a scalar is ignored, with its value", key.path,
           key.mark);
      return;
    }
    warn(lint_code::kUnknownKey,
         "unknown key " + quoted(key.key) + " is ignored, with its value" + did_you_mean(key.key, key.known),
         child(key.path, key.key), key.mark);
  }

  void rule(std::size_t index, const PolicyRule& rule, const RuleMarks& marks) {
    // Computed once and used by both the name check and the pre-emption check.
    const bool builtin_copy = is_builtin_copy(rule);
    name(index, rule, marks, builtin_copy);
    when(index, rule, marks);
    requirement(index, rule, marks);
    preemption(index, rule, marks, builtin_copy);
  }

  void name(std::size_t index, const PolicyRule& rule, const RuleMarks& marks, bool builtin_copy) {
    // An exact copy of a built-in may keep its reserved name; any other rule may not.
    if (rule.name.starts_with(kReservedPrefix) && !builtin_copy) {
      warn(lint_code::kReservedName,
           "rule name " + quoted(rule.name) + " starts with " + quoted(kReservedPrefix) +
               ", which is reserved for the built-in rules",
           rule_path(index, ".name"), marks.name);
    }
    // The map keeps the first rule with each name, so every repeat points back at that first one.
    // The keys are views into the rules, which outlive the `Checker`.
    const auto [first, inserted] = names_.try_emplace(rule.name, index);
    if (!inserted) {
      warn(lint_code::kDuplicateName,
           "rule name " + quoted(rule.name) + " repeats the name of " + item("policies", first->second) +
               " (" + position_of(marks_.rules[first->second].rule) +
               "): a decision's rule_id cannot tell them apart",
           rule_path(index, ".name"), marks.name);
    }
  }

  void when(std::size_t index, const PolicyRule& rule, const RuleMarks& marks) {
    const WhenConditions& when = rule.when;
    // `agent_id` is left out because it is not tested, so a rule with only `agent_id` is reported
    // as having no condition.
    const bool any = when.tool || when.category || when.traced_to || when.risk || when.calls_in_window ||
                     when.agent_failures_in_window;
    if (!any) {
      warn(lint_code::kNoConditions,
           "rule " + quoted(rule.name) + " has no condition in `when`" +
               (when.agent_id ? " but `agent_id`, which is not checked" : "") +
               ": it applies to every call of a registered tool",
           rule_path(index, ".when"), marks.when);
    }
    if (when.risk) risk(index, rule, *when.risk, marks);
    if (when.calls_in_window) window(index, *when.calls_in_window, marks.calls_in_window);
    if (when.agent_failures_in_window) {
      warn(lint_code::kNeverFires,
           "`agent_failures_in_window` is never met (agent failures are not counted), so rule " +
               quoted(rule.name) + " never fires",
           rule_path(index, ".when.agent_failures_in_window"), marks.agent_failures);
    }
  }

  void risk(std::size_t index, const PolicyRule& rule, const RiskCondition& risk, const RuleMarks& marks) {
    constexpr std::string_view kPath = ".when.risk";
    if (const auto* one = std::get_if<std::string>(&risk)) {
      // Paths are built by lambdas only when a warning is issued.
      risk_name(*one, [&] { return rule_path(index, kPath); }, marks.risk);
      return;
    }
    const auto& names = std::get<std::vector<std::string>>(risk);
    if (names.empty()) {
      warn(lint_code::kNeverFires, "an empty `risk` list matches no tool, so rule " + quoted(rule.name) + " never fires",
           rule_path(index, kPath), marks.risk);
    }
    // Stops at the shorter of the names and their marks, so each name is paired with its own
    // position.
    for (std::size_t i = 0; i < names.size() && i < marks.risk_items.size(); ++i)
      risk_name(names[i], [&] { return item(rule_path(index, kPath), i); }, marks.risk_items[i]);
  }

  template <typename Path>
  void risk_name(const std::string& name, Path path, const Mark& mark) {
    if (std::find(kRiskNames.begin(), kRiskNames.end(), name) != kRiskNames.end()) return;
    warn(lint_code::kUnknownRisk,
         "risk " + quoted(name) + " is none of " + joined(kRiskNames) +
             ", so it never matches a registered tool" + did_you_mean(name, kRiskNames),
         path(), mark);
  }

  void window(std::size_t index, const WindowCount& window, const WindowMarks& marks) {
    if (window.count == 0) {
      warn(lint_code::kZeroCount,
           "`count: 0` holds on every proposal, since the proposal being decided counts itself",
           rule_path(index, ".when.calls_in_window.count"), marks.count);
    }
    if (window.window_minutes == 0) {
      warn(lint_code::kZeroWindow,
           "`window_minutes: 0` counts only the proposals stamped in the current millisecond",
           rule_path(index, ".when.calls_in_window.window_minutes"), marks.window_minutes);
    }
  }

  void requirement(std::size_t index, const PolicyRule& rule, const RuleMarks& marks) {
    if (!rule.requires_) return;
    const auto& inputs = rule.requires_->session_has_input_from;
    if (!inputs) {
      warn(lint_code::kRequiresWithoutInputs,
           "`requires` without `session_has_input_from` always counts as met, so rule " + quoted(rule.name) +
               " never fires",
           rule_path(index, ".requires"), marks.requires_);
      return;
    }
    // Built once, on the first rule that has a trust list.
    static const auto kTrustNames = trust_names();
    for (std::size_t i = 0; i < inputs->size() && i < marks.trust_items.size(); ++i) {
      const std::string& name = (*inputs)[i];
      // An empty list passes this loop without a warning; `conditions_of` treats it as no
      // requirement.
      if (std::find(kTrustNames.begin(), kTrustNames.end(), name) != kTrustNames.end()) continue;
      warn(lint_code::kUnknownTrustLevel,
           "trust level " + quoted(name) + " is none of " + joined(kTrustNames) +
               ", so no content ever meets it" + did_you_mean(name, kTrustNames),
           item(rule_path(index, ".requires.session_has_input_from"), i), marks.trust_items[i]);
    }
  }

  void preemption(std::size_t index, const PolicyRule& rule, const RuleMarks& marks, bool builtin_copy) {
    Conditions conditions = conditions_of(rule);
    if (!conditions.can_fire) return;  // warned about already
    const PreemptionIndex::Earlier* earlier = index_.find(conditions);
    // For a built-in copy, the match is a built-in whenever one covers the copy, since built-ins
    // sit first in the index. That match is expected, so it is dropped.
    if (earlier != nullptr && builtin_copy && !earlier->index) earlier = nullptr;
    if (earlier != nullptr) {
      const std::string which = earlier->index ? "rule " + quoted(earlier->name) + " (" + rule_path(*earlier->index) +
                                                     ", " + position_of(earlier->mark) + ")"
                                               : "the built-in rule " + quoted(earlier->name);
      warn(lint_code::kShadowedRule,
           "rule " + quoted(rule.name) + " never decides: " + which +
               " comes first and fires whenever it would, as its conditions are a subset of these",
           rule_path(index), marks.rule);
      return;  // whatever it would pre-empt, the earlier rule pre-empts too
    }
    index_.add({rule.name, index, marks.rule, std::move(conditions)});
  }

  LintReport& report_;
  const SourceMap& marks_;
  PreemptionIndex index_;
  // Keyed by views into the rules' names, with a seeded hash; `std::equal_to<>` allows lookups
  // without building a key string.
  std::unordered_map<std::string_view, std::size_t, util::SeededStringHash, std::equal_to<>> names_{
      0, util::SeededStringHash{util::process_seed()}};
  std::size_t dropped_ = 0;
};

}  // namespace

// Suggests the closest known word within kMaxSuggestionEdits edits, taking the first in `known`
// order on ties. Words longer than kMaxSuggestedLength are skipped, because `bounded_distance`
// rows cannot hold them. An exact match yields no suggestion at all. For example, `hihg` against
// the risk names returns `high` at distance 1.
std::optional<std::string_view> nearest_word(std::string_view written, std::span<const std::string_view> known) {
  if (written.size() > kMaxSuggestedLength) return std::nullopt;
  std::optional<std::string_view> best;
  std::size_t best_distance = kMaxSuggestionEdits + 1;
  for (const std::string_view word : known) {
    if (word.size() > kMaxSuggestedLength) continue;
    const std::size_t distance = bounded_distance(written, word);
    if (distance == 0) return std::nullopt;
    if (distance < best_distance) {
      best = word;
      best_distance = distance;
    }
  }
  return best;
}

// A parse error ends the lint with only `error` set and `rules` left at its default. Otherwise
// every warning comes from the parsed rules and the source map filled in by the same parse.
LintReport lint(std::string_view bytes) {
  LintReport report;
  SourceMap marks;
  ParseResult parsed = parse_policies(bytes, marks);
  if (auto* error = std::get_if<LoadError>(&parsed)) {
    report.error = std::move(*error);
    return report;
  }
  const auto& rules = std::get<std::vector<PolicyRule>>(parsed);
  report.rules = rules.size();
  Checker(report, marks).run(rules);
  return report;
}

}  // namespace korvel::policy
