/*
 * Checks lint against YAML texts in three groups: documents that load and give a fixed list of
 * warnings, documents that give none, and documents that do not load. A document that does not
 * load must give the same error text as parse_policies. Each warning is reduced to an Expected
 * record (code, line, column, path), so a whole report compares with one EXPECT_EQ, and messages()
 * adds the full wording to failure output. Separate tests fix the exact wording, how long texts
 * are cut, the cap on warnings, and nearest_word's edit distance.
 */
#include "policy/lint.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "policy/defaults.h"
#include "policy/loader.h"

namespace korvel::policy {
namespace {

// One warning as the cases check it; the message is left out so the case table does not depend on
// wording, and the defaulted == lets whole vectors compare.
struct Expected {
  std::string_view code;
  std::uint64_t line;
  std::uint64_t column;
  std::string path;
  bool operator==(const Expected&) const = default;
};

// Gives gtest a readable line for each element of a mismatching vector, such as "unknown-key at
// 3:12 (policies[0].when.tools)".
std::ostream& operator<<(std::ostream& out, const Expected& e) {
  return out << e.code << " at " << e.line << ":" << e.column << " (" << e.path << ")";
}

// Keeps the report's order, which lint gives in text order, so each expected list is written top
// to bottom and left to right through the YAML.
std::vector<Expected> found(const LintReport& report) {
  std::vector<Expected> out;
  for (const LintWarning& w : report.warnings) out.push_back({w.code, w.mark.line, w.mark.column, w.path});
  return out;
}

// Appended to failure output so a mismatch shows each warning's full wording, not just its code.
std::string messages(const LintReport& report) {
  std::string out;
  for (const LintWarning& w : report.warnings) out += std::string(w.code) + ": " + w.message + "\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Documents that load, and the warnings each gives, in text order.

struct WarningCase {
  // Also the test's name suffix in INSTANTIATE_TEST_SUITE_P, so it must stay a valid gtest name:
  // letters, digits and underscores only.
  const char* name;
  std::string yaml;
  std::vector<Expected> expected;
};

// Makes gtest print a failing parameter as its case name instead of dumping the struct's bytes.
void PrintTo(const WarningCase& c, std::ostream* out) { *out << c.name; }

class LintWarningTest : public testing::TestWithParam<WarningCase> {};

TEST_P(LintWarningTest, FindsEachMistakeAtItsNode) {
  // Runs the linter on the case's YAML text.
  const LintReport report = lint(GetParam().yaml);
  // Stops here, because a document that fails to load has no warnings to compare;
  // `report.error->message` is only streamed when the assertion fails, that is, when an error is
  // present.
  ASSERT_FALSE(report.error) << report.error->message;
  // The YAML and the full messages are printed on failure, so the case can be fixed without
  // rerunning it.
  EXPECT_EQ(found(report), GetParam().expected) << GetParam().yaml << messages(report);
}

// Lines and columns count from 1, as load errors do. In "    when: {tools: send_payment}", the key
// `when` starts at column 5 and `tools` at column 12 (4 spaces plus "when: {" is 11 bytes). The
// unknown `tools` is skipped, so `when` is left with no conditions, and that warning sits at the
// `when` key. In the alias case, the misspelled key is reported at its anchor, 1:20, but under the
// path where the alias is used.
const WarningCase kWarningCases[] = {
    {"UnknownKeysAtEveryLevel",
     "policies:\n"
     "  - name: pay\n"
     "    when: {tools: send_payment}\n"
     "    action: escalate\n"
     "    priority: 5\n"
     "version: 2\n",
     {{lint_code::kNoConditions, 3, 5, "policies[0].when"},
      {lint_code::kUnknownKey, 3, 12, "policies[0].when.tools"},
      {lint_code::kUnknownKey, 5, 5, "policies[0].priority"},
      {lint_code::kUnknownKey, 6, 1, "version"}}},
    {"UnknownKeysInRequiresAndWindows",
     "policies:\n"
     "  - name: a\n"
     "    when: {calls_in_window: {count: 3, window_minutes: 1, window: 5}}\n"
     "    requires: {session_has_input: [user], session_has_input_from: [user]}\n"
     "    action: deny\n",
     {{lint_code::kUnknownKey, 3, 59, "policies[0].when.calls_in_window.window"},
      {lint_code::kUnknownKey, 4, 16, "policies[0].requires.session_has_input"}}},
    {"KeyThatIsNotAScalar", "policies: []\n? [a]\n: b\n", {{lint_code::kUnknownKey, 2, 3, ""}}},
    {"UnknownKeyReplayedByAnAliasAtItsAnchor",
     "base: &b {tool: x, priorty: 1}\n"
     "policies:\n"
     "  - name: a\n"
     "    when: *b\n"
     "    action: deny\n",
     {{lint_code::kUnknownKey, 1, 1, "base"}, {lint_code::kUnknownKey, 1, 20, "policies[0].when.priorty"}}},
    {"RiskNamesThatMatchNoTool",
     "policies:\n"
     "  - name: a\n"
     "    when: {risk: hihg}\n"
     "    action: deny\n"
     "  - name: b\n"
     "    when:\n"
     "      risk: [high, Critical]\n"
     "    action: deny\n",
     {{lint_code::kUnknownRisk, 3, 18, "policies[0].when.risk"},
      {lint_code::kUnknownRisk, 7, 20, "policies[1].when.risk[1]"}}},
    {"EmptyRiskListNeverFires", "policies:\n  - name: a\n    when: {risk: []}\n    action: deny\n",
     {{lint_code::kNeverFires, 3, 18, "policies[0].when.risk"}}},
    {"TrustNamesThatNoContentHas",
     "policies:\n"
     "  - name: a\n"
     "    when: {tool: x}\n"
     "    requires: {session_has_input_from: [usr, user]}\n"
     "    action: deny\n",
     {{lint_code::kUnknownTrustLevel, 4, 41, "policies[0].requires.session_has_input_from[0]"}}},
    {"RequiresWithoutInputsNeverFires",
     "policies:\n  - name: a\n    when: {tool: x}\n    requires: {approval_from: boss}\n    action: deny\n",
     {{lint_code::kRequiresWithoutInputs, 4, 5, "policies[0].requires"}}},
    {"NoConditionsEvenWithAgentId",
     "policies:\n  - name: a\n    when:\n    action: deny\n  - name: b\n    when: {agent_id: x}\n"
     "    action: escalate\n",
     {{lint_code::kNoConditions, 3, 5, "policies[0].when"},
      {lint_code::kShadowedRule, 5, 5, "policies[1]"},
      {lint_code::kNoConditions, 6, 5, "policies[1].when"}}},
    {"ReservedAndRepeatedNames",
     "policies:\n"
     "  - name: korvel.mine\n"
     "    when: {tool: x}\n"
     "    action: deny\n"
     "  - name: b\n"
     "    when: {tool: y}\n"
     "    action: deny\n"
     "  - name: b\n"
     "    when: {tool: z}\n"
     "    action: deny\n",
     {{lint_code::kReservedName, 2, 11, "policies[0].name"},
      {lint_code::kDuplicateName, 8, 11, "policies[2].name"}}},
    {"ZeroWindowAndCountAndUncountedFailures",
     "policies:\n"
     "  - name: a\n"
     "    when:\n"
     "      calls_in_window: {count: 0, window_minutes: 0}\n"
     "      agent_failures_in_window: {count: 1, window_minutes: 1}\n"
     "    action: deny\n",
     {{lint_code::kZeroCount, 4, 32, "policies[0].when.calls_in_window.count"},
      {lint_code::kZeroWindow, 4, 51, "policies[0].when.calls_in_window.window_minutes"},
      {lint_code::kNeverFires, 5, 7, "policies[0].when.agent_failures_in_window"}}},
    // b has a's condition and one more; d's requirement differs from c's, c's from a's tool.
    {"RuleWithASupersetOfAnEarlierRulesConditions",
     "policies:\n"
     "  - name: a\n"
     "    when: {tool: x}\n"
     "    action: deny\n"
     "  - name: b\n"
     "    when: {tool: x, traced_to: external}\n"
     "    action: escalate\n"
     "  - name: c\n"
     "    when: {tool: y}\n"
     "    requires: {session_has_input_from: [user]}\n"
     "    action: escalate\n"
     "  - name: d\n"
     "    when: {tool: y}\n"
     "    action: escalate\n"
     "  - name: e\n"
     "    when: {tool: y, risk: [high]}\n"
     "    requires: {session_has_input_from: [user, user]}\n"
     "    action: deny\n",
     {{lint_code::kShadowedRule, 5, 5, "policies[1]"}, {lint_code::kShadowedRule, 15, 5, "policies[4]"}}},
    {"RiskSetsCompareAsSets",
     "policies:\n"
     "  - name: a\n"
     "    when: {risk: high}\n"
     "    action: deny\n"
     "  - name: b\n"
     "    when: {risk: [high, high], tool: t}\n"
     "    action: deny\n",
     {{lint_code::kShadowedRule, 5, 5, "policies[1]"}}},
    {"RuleThatABuiltInRulePreEmpts",
     "policies:\n"
     "  - name: review-outbound\n"
     "    when: {category: network_outbound, traced_to: external, tool: http_post}\n"
     "    action: escalate\n",
     {{lint_code::kShadowedRule, 2, 5, "policies[0]"}}},
};

// The third argument names each instance after its case, for example
// Lint/LintWarningTest.FindsEachMistakeAtItsNode/ZeroWindowAndCountAndUncountedFailures.
INSTANTIATE_TEST_SUITE_P(Lint, LintWarningTest, testing::ValuesIn(kWarningCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Documents that are fine as they stand.

TEST(Lint, BuiltInDocumentsGiveNoWarning) {
  // Each built-in document must load, hold exactly one rule, and give no warning.
  for (const std::string_view document : default_documents()) {
    const LintReport report = lint(document);
    EXPECT_FALSE(report.error);
    EXPECT_EQ(report.rules, 1u);
    EXPECT_TRUE(report.warnings.empty()) << document << messages(report);
  }
}

TEST(Lint, CleanDocumentsGiveNoWarning) {
  // "policies:" with no value loads as an empty rule list, as "policies: []" does. In the longer
  // document, no two rules have conditions where one set is a subset of the other, so nothing
  // counts as shadowed; burst-of-writes adds a category to burst but has a different count.
  const std::string_view documents[] = {
      "policies: []\n",
      "policies:\n",
      // Conditions that differ, requirements that differ, actions that differ.
      "policies:\n"
      "  - name: payments\n"
      "    description: every payment is reviewed\n"
      "    when: {tool: send_payment}\n"
      "    action: escalate\n"
      "    severity: high\n"
      "    message: Payments need a review\n"
      "    params: {any: [thing, {at: all}]}\n"
      "  - name: deletes\n"
      "    when: {category: filesystem_delete, traced_to: external}\n"
      "    action: halt\n"
      "  - name: risky-without-operator\n"
      "    when: {risk: [high, critical], agent_id: planner}\n"
      "    requires: {session_has_input_from: [operator], approval_from: ops}\n"
      "    action: deny\n"
      "  - name: burst\n"
      "    when: {calls_in_window: {count: 10, window_minutes: 1}}\n"
      "    action: escalate\n"
      "  - name: burst-of-writes\n"
      "    when: {calls_in_window: {count: 5, window_minutes: 1}, category: filesystem_write}\n"
      "    action: deny\n",
  };
  // Each clean document is linted in turn.
  for (const std::string_view document : documents) {
    const LintReport report = lint(document);
    EXPECT_FALSE(report.error) << document;
    // A document with no warnings must also have loaded.
    EXPECT_TRUE(report.warnings.empty()) << document << messages(report);
  }
}

// Rule a's conditions {tool: x} are a subset of b's {tool: x, risk: high}, so a fires whenever b
// would and b never decides; the message names a's path and the line of its list item, 2.
TEST(Lint, CountsRulesAndSaysWhichRuleComesFirst) {
  const LintReport report = lint(
      "policies:\n  - name: a\n    when: {tool: x}\n    action: deny\n"
      "  - name: b\n    when: {tool: x, risk: high}\n    action: deny\n");
  // Counts the rules that loaded, including the shadowed one.
  EXPECT_EQ(report.rules, 2u);
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_EQ(report.warnings[0].message,
            "rule `b` never decides: rule `a` (policies[0], line 2) comes first and fires whenever it "
            "would, as its conditions are a subset of these");
}

TEST(Lint, SuggestsTheNearestKnownKey) {
  // `reqiures` differs from `requires` by one swap of the neighbouring bytes "iu", which is within
  // kMaxSuggestionEdits.
  const LintReport report = lint("policies:\n  - name: a\n    when: {tool: x}\n    action: deny\n    reqiures: {}\n");
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_EQ(report.warnings[0].message, "unknown key `reqiures` is ignored, with its value; did you mean `requires`?");
}

TEST(Lint, QuotesLongTextsCutOnACharacterBoundary) {
  // The key is 79 ASCII bytes, then a two-byte character, then 100 more. Cutting at
  // kMaxQuotedBytes, 80, would split that character, so the quote stops after 79 bytes and adds
  // "...".
  const std::string key = std::string(79, 'k') + "\xc3\xa9" + std::string(100, 'k');
  const LintReport report = lint("policies: []\n" + key + ": 1\n");
  ASSERT_EQ(report.warnings.size(), 1u);
  EXPECT_EQ(report.warnings[0].message, "unknown key `" + std::string(79, 'k') + "...` is ignored, with its value");
}

TEST(Lint, StopsListingWarningsAtTheBound) {
  std::string yaml = "policies: []\n";
  // Each root key besides `policies` is unknown and gives one warning, so kMaxLintWarnings + 5
  // keys give that many warnings.
  for (std::size_t i = 0; i < kMaxLintWarnings + 5; ++i) yaml += "k" + std::to_string(i) + ": 1\n";
  const LintReport report = lint(yaml);
  // The first kMaxLintWarnings warnings are kept, plus one too-many-warnings entry counting the 5
  // left out.
  ASSERT_EQ(report.warnings.size(), kMaxLintWarnings + 1);
  EXPECT_EQ(report.warnings.back().code, lint_code::kTooManyWarnings);
  EXPECT_EQ(report.warnings.back().message, "5 more warnings left out after the first 10000");
}

// ---------------------------------------------------------------------------------------------
// Documents that do not load: the loader's error, its path apart, and no warning.

TEST(Lint, ReportsTheLoadErrorAsTheLoaderDoes) {
  // Each text fails in a different way: an empty text, two documents, a rule with no action, a
  // number as a risk, a negative count, an unclosed flow sequence, a stray byte, and an alias with
  // no anchor.
  const std::string_view documents[] = {
      "",
      "policies: []\n---\npolicies: []\n",
      "policies:\n  - name: a\n    when: {}\n    action: deny\n  - name: b\n    when: {}\n",
      "policies:\n  - name: a\n    when: {risk: 2}\n    action: deny\n",
      "policies:\n  - name: a\n    when: {calls_in_window: {count: -1, window_minutes: 1}}\n    action: deny\n",
      "policies: [\n",
      "policies: \xff\n",
      "policies: *nowhere\n",
  };
  for (const std::string_view document : documents) {
    const LintReport report = lint(document);
    // The loader run directly on the same text, to compare against.
    const ParseResult loaded = parse_policies(document);
    ASSERT_TRUE(std::holds_alternative<LoadError>(loaded)) << document;
    ASSERT_TRUE(report.error) << document;
    // Comparing through load_error_text checks the error's kind, message, line and column
    // together.
    EXPECT_EQ(load_error_text(*report.error), load_error_text(std::get<LoadError>(loaded)));
    // A failed load counts no rules and gives no warnings, even if some rules were read before the
    // error.
    EXPECT_EQ(report.rules, 0u);
    EXPECT_TRUE(report.warnings.empty());
  }
}

// The error's path is kept apart from its message, although the message begins with that path.
TEST(Lint, KeepsTheErrorsPathApart) {
  const LintReport report =
      lint("policies:\n  - name: a\n    when: {calls_in_window: {count: 1}}\n    action: deny\n");
  ASSERT_TRUE(report.error);
  EXPECT_EQ(report.error->path, "policies[0].when.calls_in_window");
  EXPECT_EQ(report.error->message, "policies[0].when.calls_in_window: missing field `window_minutes`");
  EXPECT_EQ(report.error->line, 3u);
  // Column 29 is the `{` that opens the window mapping: 4 spaces, then "when: {" (7 bytes) and
  // "calls_in_window: " (17 bytes) come first. A missing field is reported at the start of its
  // record.
  EXPECT_EQ(report.error->column, 29u);
  // `version` is skipped as unknown, so the root lacks `policies`, and that error has the empty
  // root path.
  EXPECT_EQ(lint("version: 1\n").error->path, "");
}

TEST(Lint, HostileTextsGiveAnErrorWithinTheLoadersBounds) {
  // Nested aliases: `a` holds 10 scalars and each of `b` through `j` holds 8 aliases of the key
  // before it. Expanded in full, `j` would be 10 × 8^9, about 1.3 billion scalars; the load must
  // fail before reaching that.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    const std::string prev(1, static_cast<char>(c - 1));
    laughs += std::string(1, c) + ": &" + std::string(1, c) + " [*" + prev + ", *" + prev + ", *" + prev +
              ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + ", *" + prev + "]\n";
  }
  laughs += "policies: []\n";
  // Three hostile texts: a mebibyte of opening brackets nesting far past any depth bound, the
  // alias expansion above, and a quoted string with bad bytes.
  const std::string hostile[] = {std::string(1u << 20, '['), laughs, "policies: [\"\xc3\x28\"]\n"};
  for (const std::string& text : hostile) {
    const LintReport report = lint(text);
    // Each hostile text must end in a load error and give no warnings.
    EXPECT_TRUE(report.error);
    EXPECT_TRUE(report.warnings.empty());
  }
}

// ---------------------------------------------------------------------------------------------

TEST(NearestWord, WithinTwoEditsTheNearestAndFirst) {
  // Two small sets of known words, shared by the cases below.
  constexpr std::array<std::string_view, 4> kRisks = {"low", "medium", "high", "critical"};
  constexpr std::array<std::string_view, 3> kKeys = {"tool", "category", "traced_to"};
  struct Case {
    std::string_view written;
    std::span<const std::string_view> known;
    std::optional<std::string_view> expected;
  };
  // Ties go to the earliest known word. An exact match returns nothing, because it needs no
  // suggestion.
  const Case cases[] = {
      {"hihg", kRisks, "high"},          // a swap is one edit
      {"critcal", kRisks, "critical"},   // a deletion
      {"Medium", kRisks, "medium"},      // case counts as an edit
      {"tools", kKeys, "tool"},          // an insertion
      {"tracedto", kKeys, "traced_to"},  // a deletion
      {"categry_", kKeys, "category"},   // two edits
      {"cat", kKeys, std::nullopt},      // five edits
      {"high", kRisks, std::nullopt},    // already known
      {"", kRisks, std::nullopt},        // "low" is three edits away
      {std::string_view("xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"), kRisks, std::nullopt},
  };
  // On failure, the written word is printed so the failing case can be found.
  for (const Case& c : cases) {
    EXPECT_EQ(nearest_word(c.written, c.known), c.expected) << c.written;
  }
}

}  // namespace
}  // namespace korvel::policy
