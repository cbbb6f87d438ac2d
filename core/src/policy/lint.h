// The policy checker: loads one YAML policy text as the loader does and reports, beside the
// load error if any, what in a document that loads is almost certainly a mistake: keys the
// loader skips, names that can never match, rules that never fire or never decide.
//
// Pure, like the loader: it changes no engine and keeps nothing between calls. Its cost is the
// loader's plus a pass over the rules that is linear in their number (subsumption is found
// through a hash index, not by comparing every pair of rules).
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "policy/types.h"
#include "policy/yaml_reader.h"

namespace korvel::policy {

// The warning codes, stable across releases.
namespace lint_code {
inline constexpr std::string_view kUnknownKey = "unknown-key";
inline constexpr std::string_view kUnknownRisk = "unknown-risk";
inline constexpr std::string_view kUnknownTrustLevel = "unknown-trust-level";
inline constexpr std::string_view kNoConditions = "no-conditions";
inline constexpr std::string_view kRequiresWithoutInputs = "requires-without-inputs";
inline constexpr std::string_view kReservedName = "reserved-name";
inline constexpr std::string_view kDuplicateName = "duplicate-name";
inline constexpr std::string_view kShadowedRule = "shadowed-rule";
inline constexpr std::string_view kZeroWindow = "zero-window";
inline constexpr std::string_view kZeroCount = "zero-count";
inline constexpr std::string_view kNeverFires = "never-fires";
inline constexpr std::string_view kTooManyWarnings = "too-many-warnings";
}  // namespace lint_code

// Warnings kept per document; past it one last warning of code "too-many-warnings" says how
// many more there were.
inline constexpr std::size_t kMaxLintWarnings = 10'000;
// Texts from the document are quoted in messages up to this many bytes, then cut with "...".
inline constexpr std::size_t kMaxQuotedBytes = 80;
// Unknown keys and names longer than this get no "did you mean" suggestion.
inline constexpr std::size_t kMaxSuggestedLength = 64;
// A suggestion is at most this many edits (insertions, deletions, substitutions, swaps of two
// neighbouring bytes) away from what was written.
inline constexpr std::size_t kMaxSuggestionEdits = 2;

struct LintWarning {
  std::string_view code;  // one of lint_code
  std::string message;
  std::string path;  // of the offending node, e.g. "policies[0].when.tools"
  yaml::Mark mark;   // of the offending node, counted as load errors count
};

struct LintReport {
  std::optional<LoadError> error;  // the load error; there are no warnings then
  std::size_t rules = 0;           // rules the document holds when it loads
  std::vector<LintWarning> warnings;  // in the order of their positions in the text
};

// Memory running out while the text is read is the load error "out of memory", as for a load;
// while the rules are checked, std::bad_alloc.
LintReport lint(std::string_view bytes);

// The known word within kMaxSuggestionEdits edits of `written`, the nearest and among equals
// the first; nothing when none is near enough or `written` is a known word itself.
std::optional<std::string_view> nearest_word(std::string_view written,
                                             std::span<const std::string_view> known);

}  // namespace korvel::policy
