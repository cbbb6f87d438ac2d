/*
 * Tests the loader through its rendered errors and its loaded rules. Each error case runs
 * `error_text`, which calls `parse_policies` and renders any `LoadError` with `load_error_text`,
 * or gives "<loaded>" when the text loads. That text is compared as a whole string, so a change to
 * a message's wording, its path or its position breaks a case. The accepted-document tests go
 * through `rules_of` and `only_rule`. On a load error these record a failure and return an empty
 * list or a default rule, so the comparisons that follow fail as well. Positions are 1-based lines
 * and columns.
 */
#include "policy/loader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "policy/loader_for_test.h"

namespace korvel::policy {
namespace {

using test_support::error_text;
using test_support::only_rule;
using test_support::rules_of;

// ---------------------------------------------------------------------------------------------
// Rejected documents and their exact error texts.

struct ErrorCase {
  // Becomes the suffix of the generated test name, so each name in the table must be unique and
  // use only letters, digits and underscores, or the suite's instantiation fails.
  const char* name;
  // A `std::string` rather than a C string, so a case can hold an embedded NUL byte; the
  // ControlCharacter case builds its 20 bytes with the length constructor for that reason.
  std::string yaml;
  // The full rendering, including the `Parse(Error(...))` wrapper and the position, with
  // backslashes and quotes in the message already escaped as `load_error_text` writes them.
  std::string expected;
};

// Has no members; it only binds `ErrorCase` as the parameter type of the table below.
class LoaderErrorTest : public testing::TestWithParam<ErrorCase> {};

TEST_P(LoaderErrorTest, RendersTheExactError) {
  // A document that wrongly loads shows up as a mismatch against "<loaded>", and streaming the
  // YAML names the case's input in the failure.
  EXPECT_EQ(error_text(GetParam().yaml), GetParam().expected) << GetParam().yaml;
}

const ErrorCase kErrorCases[] = {
    // Missing fields: the record's path, the position of its mapping.
    {"MissingPoliciesAtRoot", "version: 1\n",
     R"(Parse(Error("missing field `policies`", line: 1, column: 1)))"},
    {"MissingActionInSecondRule",
     "policies:\n  - name: a\n    when: {}\n    action: deny\n  - name: b\n    when: {}\n",
     R"(Parse(Error("policies[1]: missing field `action`", line: 5, column: 5)))"},
    {"MissingName", "policies:\n  - when: {}\n    action: deny\n",
     R"(Parse(Error("policies[0]: missing field `name`", line: 2, column: 5)))"},
    {"MissingWhen", "policies:\n  - name: a\n    action: deny\n",
     R"(Parse(Error("policies[0]: missing field `when`", line: 2, column: 5)))"},
    {"KeysAreCaseSensitive", "policies:\n  - Name: a\n    name: b\n    when: {}\n",
     R"(Parse(Error("policies[0]: missing field `action`", line: 2, column: 5)))"},
    {"MissingWindowMinutes",
     "policies:\n  - name: a\n    when:\n      calls_in_window:\n        count: 3\n    action: deny\n",
     R"(Parse(Error("policies[0].when.calls_in_window: missing field `window_minutes`", line: 5, column: 9)))"},
    {"MissingCountInFlowMapping",
     "policies:\n  - {name: a, action: deny, when: {agent_failures_in_window: {window_minutes: 1}}}\n",
     R"(Parse(Error("policies[0].when.agent_failures_in_window: missing field `count`", line: 2, column: 62)))"},
    {"EmptyRuleItemIsAnEmptyMapping", "policies:\n  -\n  - name: a\n",
     R"(Parse(Error("policies[0]: missing field `name`", line: 2, column: 4)))"},

    // Duplicate fields: the record's path, the position of the repeated key.
    {"DuplicatePolicies", "policies: []\npolicies: []\n",
     R"(Parse(Error("duplicate field `policies`", line: 2, column: 1)))"},
    {"DuplicateName", "policies:\n  - name: a\n    name: b\n    when: {}\n    action: deny\n",
     R"(Parse(Error("policies[0]: duplicate field `name`", line: 3, column: 5)))"},
    {"DuplicateAfterNullValue",
     "policies:\n  - name: a\n    when: {tool: ~, tool: b}\n    action: deny\n",
     R"(Parse(Error("policies[0].when: duplicate field `tool`", line: 3, column: 21)))"},
    {"DuplicateQuotedAndPlainKey", "policies:\n  - name: a\n    \"name\": b\n",
     R"(Parse(Error("policies[0]: duplicate field `name`", line: 3, column: 5)))"},
    {"DuplicateInRequires",
     "policies:\n  - name: a\n    when: {}\n    action: deny\n    requires: {approval_from: x, approval_from: y}\n",
     R"(Parse(Error("policies[0].requires: duplicate field `approval_from`", line: 5, column: 34)))"},
    {"DuplicateInWindowCount",
     "policies:\n  - name: a\n    when: {calls_in_window: {count: 1, count: 2, window_minutes: 1}}\n    action: deny\n",
     R"(Parse(Error("policies[0].when.calls_in_window: duplicate field `count`", line: 3, column: 40)))"},

    // Unknown action: the value's path and position.
    {"ActionCapitalised", "policies:\n  - name: a\n    when: {}\n    action: Deny\n",
     R"(Parse(Error("policies[0].action: unknown variant `Deny`, expected one of `deny`, `escalate`, `halt`", line: 4, column: 13)))"},
    {"ActionNumber", "policies:\n  - name: a\n    when: {}\n    action: 1\n",
     R"(Parse(Error("policies[0].action: unknown variant `1`, expected one of `deny`, `escalate`, `halt`", line: 4, column: 13)))"},
    {"ActionEmpty", "policies:\n  - name: a\n    when: {}\n    action:\n",
     R"(Parse(Error("policies[0].action: unknown variant ``, expected one of `deny`, `escalate`, `halt`", line: 4, column: 12)))"},
    {"ActionMapping", "policies:\n  - name: a\n    when: {}\n    action: {deny: 1}\n",
     R"(Parse(Error("policies[0].action: invalid type: map, expected enum PolicyAction", line: 4, column: 13)))"},

    // Risk of neither shape: the value's position, or its sequence's.
    {"RiskInteger", "policies:\n  - name: a\n    when: {risk: 2}\n    action: deny\n",
     R"(Parse(Error("policies[0].when.risk: data did not match any variant of untagged enum RiskCondition", line: 3, column: 18)))"},
    {"RiskBoolean", "policies:\n  - name: a\n    when: {risk: True}\n    action: deny\n",
     R"(Parse(Error("policies[0].when.risk: data did not match any variant of untagged enum RiskCondition", line: 3, column: 18)))"},
    {"RiskInfinity", "policies:\n  - name: a\n    when: {risk: -.inf}\n    action: deny\n",
     R"(Parse(Error("policies[0].when.risk: data did not match any variant of untagged enum RiskCondition", line: 3, column: 18)))"},
    {"RiskListWithNumber",
     "policies:\n  - name: a\n    when: {risk: [high, 0x1F]}\n    action: deny\n",
     R"(Parse(Error("policies[0].when.risk: data did not match any variant of untagged enum RiskCondition", line: 3, column: 18)))"},
    {"RiskListWithNull",
     "policies:\n  - name: a\n    when:\n      risk: [high, ~]\n    action: deny\n",
     R"(Parse(Error("policies[0].when.risk: data did not match any variant of untagged enum RiskCondition", line: 4, column: 13)))"},
    {"RiskNestedList", "policies:\n  - name: a\n    when: {risk: [[high]]}\n    action: deny\n",
     R"(Parse(Error("policies[0].when.risk: data did not match any variant of untagged enum RiskCondition", line: 3, column: 18)))"},
    {"RiskMapping",
     "policies:\n  - name: a\n    when:\n      risk:\n        level: high\n    action: deny\n",
     R"(Parse(Error("policies[0].when.risk: data did not match any variant of untagged enum RiskCondition", line: 5, column: 9)))"},

    // Integers out of the u32 range: the number in decimal.
    {"CountNegative",
     "policies:\n  - name: a\n    when: {calls_in_window: {count: -1, window_minutes: 1}}\n    action: deny\n",
     R"(Parse(Error("policies[0].when.calls_in_window.count: invalid value: integer `-1`, expected u32", line: 3, column: 37)))"},
    {"WindowAboveU32",
     "policies:\n  - name: a\n    when: {calls_in_window: {count: 1, window_minutes: 4294967296}}\n    action: deny\n",
     R"(Parse(Error("policies[0].when.calls_in_window.window_minutes: invalid value: integer `4294967296`, expected u32", line: 3, column: 56)))"},
    {"HexAboveU32",
     "policies:\n  - name: a\n    when:\n      calls_in_window: {count: 0x100000000, window_minutes: 1}\n    action: deny\n",
     R"(Parse(Error("policies[0].when.calls_in_window.count: invalid value: integer `4294967296`, expected u32", line: 4, column: 32)))"},
    {"NegativeOctal",
     "policies:\n  - name: a\n    when:\n      calls_in_window: {count: -0o17, window_minutes: 1}\n    action: deny\n",
     R"(Parse(Error("policies[0].when.calls_in_window.count: invalid value: integer `-15`, expected u32", line: 4, column: 32)))"},
    {"BeyondSixtyFourBits",
     "policies:\n  - name: a\n    when:\n      calls_in_window: {count: 99999999999999999999999, window_minutes: 1}\n    action: deny\n",
     R"(Parse(Error("policies[0].when.calls_in_window.count: invalid value: integer `99999999999999999999999`, expected u32", line: 4, column: 32)))"},

    // Records that are not mappings, lists that are not sequences.
    {"RootString", "hello\n",
     R"(Parse(Error("invalid type: string \"hello\", expected struct PolicyDoc", line: 1, column: 1)))"},
    {"RootSequence", "- policies\n",
     R"(Parse(Error("invalid type: sequence, expected struct PolicyDoc", line: 1, column: 1)))"},
    {"RootNull", "~\n",
     R"(Parse(Error("invalid type: unit value, expected struct PolicyDoc", line: 1, column: 1)))"},
    {"RuleInteger", "policies: [5]\n",
     R"(Parse(Error("policies[0]: invalid type: integer `5`, expected struct PolicyRule", line: 1, column: 12)))"},
    {"RuleQuotedString",
     "policies:\n  - name: a\n    when: {}\n    action: deny\n  - 'rule \"two\"'\n",
     R"(Parse(Error("policies[1]: invalid type: string \"rule \\\"two\\\"\", expected struct PolicyRule", line: 5, column: 5)))"},
    {"PoliciesMapping", "policies: {}\n",
     R"(Parse(Error("policies: invalid type: map, expected a sequence", line: 1, column: 11)))"},
    {"PoliciesNull", "policies: ~\n",
     R"(Parse(Error("policies: invalid type: unit value, expected a sequence", line: 1, column: 11)))"},
    {"PoliciesQuotedEmpty", "policies: ''\n",
     R"(Parse(Error("policies: invalid type: string \"\", expected a sequence", line: 1, column: 11)))"},
    {"WhenSequence", "policies:\n  - name: a\n    when: [tool]\n    action: deny\n",
     R"(Parse(Error("policies[0].when: invalid type: sequence, expected struct WhenConditions", line: 3, column: 11)))"},
    {"WhenNull", "policies:\n  - name: a\n    when: null\n    action: deny\n",
     R"(Parse(Error("policies[0].when: invalid type: unit value, expected struct WhenConditions", line: 3, column: 11)))"},
    {"RequiresWord", "policies:\n  - name: a\n    when: {}\n    action: deny\n    requires: yes\n",
     R"(Parse(Error("policies[0].requires: invalid type: string \"yes\", expected struct RequiresConditions", line: 5, column: 15)))"},
    {"WindowCountInteger",
     "policies:\n  - name: a\n    when:\n      calls_in_window: 5\n    action: deny\n",
     R"(Parse(Error("policies[0].when.calls_in_window: invalid type: integer `5`, expected struct WindowCount", line: 4, column: 24)))"},
    {"InputsNotSequence",
     "policies:\n  - name: a\n    when: {}\n    action: deny\n    requires:\n      session_has_input_from: user\n",
     R"(Parse(Error("policies[0].requires.session_has_input_from: invalid type: string \"user\", expected a sequence", line: 6, column: 31)))"},
    {"InputsElementNotText",
     "policies:\n  - name: a\n    when: {}\n    action: deny\n    requires: {session_has_input_from: [user, [x]]}\n",
     R"(Parse(Error("policies[0].requires.session_has_input_from[1]: invalid type: sequence, expected a string", line: 5, column: 47)))"},
    {"CountFloat",
     "policies:\n  - name: a\n    when:\n      calls_in_window: {count: 1.5, window_minutes: 1}\n    action: deny\n",
     R"(Parse(Error("policies[0].when.calls_in_window.count: invalid type: floating point `1.5`, expected u32", line: 4, column: 32)))"},
    {"CountQuoted",
     "policies:\n  - name: a\n    when:\n      calls_in_window: {count: \"5\", window_minutes: 1}\n    action: deny\n",
     R"(Parse(Error("policies[0].when.calls_in_window.count: invalid type: string \"5\", expected u32", line: 4, column: 32)))"},
    {"CountBoolean",
     "policies:\n  - name: a\n    when:\n      calls_in_window: {count: FALSE, window_minutes: 1}\n    action: deny\n",
     R"(Parse(Error("policies[0].when.calls_in_window.count: invalid type: boolean `false`, expected u32", line: 4, column: 32)))"},
    {"CountWithUnderscore",
     "policies:\n  - name: a\n    when:\n      calls_in_window: {count: 1_000, window_minutes: 1}\n    action: deny\n",
     R"(Parse(Error("policies[0].when.calls_in_window.count: invalid type: string \"1_000\", expected u32", line: 4, column: 32)))"},
    {"NameSequence", "policies:\n  - name: [a]\n    when: {}\n    action: deny\n",
     R"(Parse(Error("policies[0].name: invalid type: sequence, expected a string", line: 2, column: 11)))"},
    {"ToolMapping", "policies:\n  - name: a\n    when: {tool: {x: 1}}\n    action: deny\n",
     R"(Parse(Error("policies[0].when.tool: invalid type: map, expected a string", line: 3, column: 18)))"},

    // Exactly one document.
    {"EmptyText", "", R"(Parse(Error("EOF while parsing a value", line: 1, column: 1)))"},
    {"OnlyComments", "# nothing here\n",
     R"(Parse(Error("EOF while parsing a value", line: 2, column: 1)))"},
    {"TwoDocuments", "policies: []\n---\npolicies: []\n",
     R"(Parse(Error("deserializing from YAML containing more than one document is not supported", line: 2, column: 1)))"},
    {"SecondDocumentOutranksFirstDocumentsProblem", "version: 1\n---\npolicies: []\n",
     R"(Parse(Error("deserializing from YAML containing more than one document is not supported", line: 2, column: 1)))"},
    {"ThreeDocumentsPointAtTheSecond", "---\npolicies: []\n---\npolicies: []\n---\npolicies: []\n",
     R"(Parse(Error("deserializing from YAML containing more than one document is not supported", line: 3, column: 1)))"},

    // Syntax errors, in libyaml's words and at its position.
    {"UnclosedQuote", "policies: []\nx: \"abc\n",
     R"(Parse(Error("found unexpected end of stream", line: 3, column: 1)))"},
    {"BadIndentation", "policies:\n  - name: a\n     when: {}\n",
     R"(Parse(Error("mapping values are not allowed in this context", line: 3, column: 10)))"},
    {"TabIndentation", "policies:\n\t- name: a\n",
     R"(Parse(Error("found character that cannot start any token", line: 2, column: 1)))"},
    {"InvalidUtf8", "policies: []\nx: \"caf\xc3\xa9 \xff\"\n",
     R"(Parse(Error("invalid leading UTF-8 octet", line: 2, column: 10)))"},
    {"ControlCharacter", std::string("policies: []\nx: a\0b\n", 20),
     R"(Parse(Error("control characters are not allowed", line: 2, column: 5)))"},

    // Aliases that do not resolve.
    {"UnknownAnchor", "policies: *rules\n",
     R"(Parse(Error("unknown anchor `rules`", line: 1, column: 11)))"},
    {"AliasBeforeItsAnchor", "x: *a\ny: &a 1\npolicies: []\n",
     R"(Parse(Error("unknown anchor `a`", line: 1, column: 4)))"},
    {"RecursiveAlias", "x: &a [1, *a]\npolicies: []\n",
     R"(Parse(Error("recursive alias `*a`: it lies inside its own anchored node", line: 1, column: 11)))"},
};

// Produces names of the form `Table/LoaderErrorTest.RendersTheExactError/<name>`, one test per
// table row, so a single failing case can be run or filtered by its name.
INSTANTIATE_TEST_SUITE_P(Table, LoaderErrorTest, testing::ValuesIn(kErrorCases),
                         [](const testing::TestParamInfo<ErrorCase>& info) {
                           // The name generator has to return a `std::string`, so the case's
                           // C-string name is copied here.
                           return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Accepted documents.

TEST(Loader, EmptyPolicyListsLoadNoRule) {
  // A flow-style empty list is the plain form of "no rules".
  EXPECT_TRUE(rules_of("policies: []\n").empty());
  // A `policies` key written with no value loads as an empty list. The explicit `policies: ~` is
  // rejected in the error table as a unit value, so these two spellings are not equivalent.
  EXPECT_TRUE(rules_of("policies:\n").empty());
  // Explicit document start and end markers around one document still count as a single document,
  // unlike a second `---`, which the table rejects.
  EXPECT_TRUE(rules_of("---\npolicies: []\n...\n").empty());
}

TEST(Loader, ReadsEveryField) {
  // Uses nearly every key the schema knows, with block and flow mappings mixed, octal and hex
  // counts, an escaped double-quoted message and an arbitrary `params` tree.
  const PolicyRule rule = only_rule(R"(
policies:
  - name: full
    description: every field
    when:
      tool: fetch
      category: network_outbound
      traced_to: external
      risk: [high, critical]
      agent_id: agent-7
      calls_in_window: {count: 30, window_minutes: 1}
      agent_failures_in_window:
        count: 0o17
        window_minutes: 0x1F
    action: escalate
    severity: high
    message: "Escalated: \"fetch\""
    requires:
      session_has_input_from: [user, operator]
      approval_from: admin
    params: {limit: 5, tags: [a, ~]}
)");
  // Starts from a default rule, so the single equality at the end also checks that nothing unset
  // here was filled in by the loader.
  PolicyRule expected;
  expected.name = "full";
  expected.description = "every field";
  expected.when.tool = "fetch";
  expected.when.category = "network_outbound";
  expected.when.traced_to = "external";
  expected.when.risk = std::vector<std::string>{"high", "critical"};
  expected.when.agent_id = "agent-7";
  // `count: 30, window_minutes: 1` is read in that field order, whatever order the document wrote
  // the keys in.
  expected.when.calls_in_window = WindowCount{30, 1};
  // `0o17` is octal 1×8+7 = 15 and `0x1F` is hex 1×16+15 = 31, so window integers accept both
  // prefixes.
  expected.when.agent_failures_in_window = WindowCount{15, 31};
  expected.action = PolicyAction::Escalate;
  expected.severity = "high";
  expected.message = "Escalated: \"fetch\"";
  // The aggregate order is the inputs list first and then `approval_from`.
  expected.requires_ = RequiresConditions{std::vector<std::string>{"user", "operator"}, "admin"};
  // `params` is kept as an untyped tree rather than interpreted. Scalars keep their written text,
  // so `limit: 5` stores "5", and mapping entries stay in document order as key/value pairs.
  YamlValue params{YamlValue::Kind::Mapping, {}, {}, {}};
  YamlValue tags{YamlValue::Kind::Sequence, {}, {}, {}};
  // The `~` item compares equal to a default-constructed `YamlValue`, so a null inside `params` is
  // kept as a node and not dropped.
  tags.items = {YamlValue{YamlValue::Kind::Scalar, "a", {}, {}}, YamlValue{}};
  params.entries = {{YamlValue{YamlValue::Kind::Scalar, "limit", {}, {}},
                     YamlValue{YamlValue::Kind::Scalar, "5", {}, {}}},
                    {YamlValue{YamlValue::Kind::Scalar, "tags", {}, {}}, tags}};
  expected.params = params;
  EXPECT_EQ(rule, expected);
}

// Two rules with the same name both load, and rules are not reordered or merged.
TEST(Loader, KeepsDocumentOrderAndRepeatedNames) {
  const std::vector<PolicyRule> rules = rules_of(
      "policies:\n"
      "  - {name: same, when: {}, action: deny}\n"
      "  - {name: same, when: {}, action: halt}\n"
      "  - {name: other, when: {}, action: 'escalate'}\n");
  // ASSERT stops the test here, so the indexing below never runs past a short vector.
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].action, PolicyAction::Deny);
  EXPECT_EQ(rules[1].action, PolicyAction::Halt);
  EXPECT_EQ(rules[2].action, PolicyAction::Escalate);
  EXPECT_EQ(rules[1].name, "same");
  EXPECT_EQ(rules[2].name, "other");
}

TEST(Loader, WhenWithoutValueIsEmpty) {
  // `when:` with no value loads like `when: {}`. An explicit `when: null` is rejected in the error
  // table (WhenNull), so only an empty value stands for the empty mapping here.
  EXPECT_EQ(only_rule("policies:\n  - name: a\n    when:\n    action: deny\n").when,
            WhenConditions{});
  EXPECT_EQ(only_rule("policies:\n  - name: a\n    when: {}\n    action: deny\n").when,
            WhenConditions{});
}

// Wherever text is expected, a scalar is its written text, whatever YAML would read it as.
TEST(Loader, ScalarsGivenForTextAreTakenAsWritten) {
  const PolicyRule rule = only_rule(
      "policies:\n"
      "  - name: true\n"
      "    when: {tool: 123, category: 0x1F, traced_to: 1.50, agent_id: '~'}\n"
      "    action: deny\n"
      "    severity: |\n      two\n      lines\n"
      "    requires: {session_has_input_from: [~, 2, FALSE]}\n");
  // Plain `true` would resolve to a boolean, but a text field keeps the four characters as
  // written.
  EXPECT_EQ(rule.name, "true");
  EXPECT_EQ(rule.when.tool, "123");
  // The hex digits are kept as text here. Only the window integers convert `0x` forms to numbers.
  EXPECT_EQ(rule.when.category, "0x1F");
  // The trailing zero of `1.50` survives because no float conversion happens.
  EXPECT_EQ(rule.when.traced_to, "1.50");
  // A quoted `~` is text, while a plain `~` would leave the optional absent (see the next test).
  EXPECT_EQ(rule.when.agent_id, "~");
  // The literal block keeps its line breaks and its final newline, and the six-space indentation
  // is stripped.
  EXPECT_EQ(rule.severity, "two\nlines\n");
  // In this list, `~` is kept as the text "~". A `~` item in a risk list is rejected instead
  // (RiskListWithNull in the table).
  EXPECT_EQ(rule.requires_->session_has_input_from, (std::vector<std::string>{"~", "2", "FALSE"}));
}

// Every plain null spelling (`~`, `null`, `NULL`, `Null`) and an empty value are read as "absent"
// for optional keys, inside `when` as well as at the rule level.
TEST(Loader, PlainNullsLeaveOptionalKeysAbsent) {
  const PolicyRule rule = only_rule(
      "policies:\n"
      "  - name: a\n"
      "    description: ~\n"
      "    severity: null\n"
      "    message: NULL\n"
      "    params: Null\n"
      "    requires:\n"
      "    when: {tool: ~, category: , risk: null, calls_in_window: ~, agent_failures_in_window: null}\n"
      "    action: deny\n");
  EXPECT_EQ(rule.description, std::nullopt);
  EXPECT_EQ(rule.severity, std::nullopt);
  EXPECT_EQ(rule.message, std::nullopt);
  EXPECT_EQ(rule.params, std::nullopt);
  // An empty `requires:` gives no `requires_` at all. This differs from `requires: {}` in the next
  // test, which yields a present, default value.
  EXPECT_EQ(rule.requires_, std::nullopt);
  // All five `when` keys written as null compare equal to an empty condition set, so a null window
  // never becomes a zero window.
  EXPECT_EQ(rule.when, WhenConditions{});
  // Only plain nulls: a quoted one is text.
  EXPECT_EQ(only_rule("policies: [{name: a, when: {}, action: deny, message: 'null'}]").message,
            "null");
}

TEST(Loader, RequiresWithoutInputsIsKeptAsPresent) {
  const PolicyRule rule = only_rule(
      "policies: [{name: a, when: {}, action: deny, requires: {approval_from: ops, session_has_input_from: ~}}]");
  // The block is present even though its only list is null. Callers can therefore tell `requires`
  // with an approver apart from no `requires` at all.
  ASSERT_TRUE(rule.requires_.has_value());
  EXPECT_EQ(rule.requires_->session_has_input_from, std::nullopt);
  EXPECT_EQ(rule.requires_->approval_from, "ops");
  // An empty mapping yields a present `RequiresConditions` with both members absent, unlike the
  // empty value, which gives `std::nullopt`.
  EXPECT_EQ(only_rule("policies: [{name: a, when: {}, action: deny, requires: {}}]").requires_,
            RequiresConditions{});
}

// Risk is either one string or a list of strings, and the variant alternative chosen follows the
// YAML shape. Text is taken as written, so "High" keeps its case. Quoting `'2'` or tagging `!!str
// 2` makes a number into text, while the table shows that a plain `2` or `True` fails both shapes.
// A plain `yes` loads as the text "yes".
TEST(Loader, RiskShapes) {
  struct Case {
    const char* risk;
    RiskCondition expected;
  };
  const Case cases[] = {
      {"high", std::string("high")},
      {"High", std::string("High")},
      {"'2'", std::string("2")},
      {"!!str 2", std::string("2")},
      {"yes", std::string("yes")},
      {"[high, critical]", std::vector<std::string>{"high", "critical"}},
      {"[]", std::vector<std::string>{}},
      {"['3', low]", std::vector<std::string>{"3", "low"}},
  };
  for (const Case& c : cases) {
    // The risk text is spliced verbatim into a one-line flow document, so each case must be valid
    // inside a flow mapping.
    const std::string yaml =
        std::string("policies: [{name: a, action: deny, when: {risk: ") + c.risk + "}}]";
    EXPECT_EQ(only_rule(yaml).when.risk, c.expected) << c.risk;
  }
}

// Covers the accepted integer spellings. A leading `+` is allowed, `007` is decimal 7 rather than
// octal, `0o17` is 15, `0x1f` is 31 with lowercase digits, and 4294967295 is the largest u32. One
// more, 4294967296, is rejected in the error table.
TEST(Loader, WindowIntegers) {
  struct Case {
    const char* count;
    std::uint32_t expected;
  };
  const Case cases[] = {{"0", 0},     {"+7", 7},    {"007", 7},
                        {"0o17", 15}, {"0x1f", 31}, {"4294967295", 4294967295u}};
  for (const Case& c : cases) {
    const std::string yaml =
        std::string(
            "policies: [{name: a, action: deny, when: {calls_in_window: {window_minutes: 1, count: ") +
        c.count + "}}}]";
    EXPECT_EQ(only_rule(yaml).when.calls_in_window->count, c.expected) << c.count;
  }
}

TEST(Loader, SkipsUnknownKeysWithAnyValueAtEveryLevel) {
  // Unknown keys are skipped with their whole values at the root, rule, `when`, window and
  // `requires` levels. This includes a complex `? [complex, key]` key, nested flow collections and
  // a block scalar after `policies`. The `*m` alias inside a skipped value still resolves to the
  // anchor `&m`, which was itself defined inside the skipped `version` value.
  const PolicyRule rule = only_rule(R"(
version: {nested: [1, {deep: [x, y]}], more: &m {a: b}}
policies:
  - name: a
    priority: 5
    ? [complex, key]
    : {with: value}
    when:
      tool: t
      unknown: [1, 2, *m]
      calls_in_window: {count: 1, window_minutes: 2, unit: minutes}
    action: deny
    requires: {session_has_input_from: [user], extra: {x: [y]}}
trailer: |
  block text
)");
  EXPECT_EQ(rule.name, "a");
  EXPECT_EQ(rule.when.tool, "t");
  // The extra `unit` key inside `calls_in_window` does not disturb the two known fields.
  EXPECT_EQ(rule.when.calls_in_window, (WindowCount{1, 2}));
  EXPECT_EQ(rule.requires_->session_has_input_from, std::vector<std::string>{"user"});
}

// ---------------------------------------------------------------------------------------------
// Error rendering.

TEST(LoadErrorText, EscapesTheMessageAndOmitsAnUnknownPosition) {
  // The message contains a quote, a backslash, a newline and a tab. Each one is escaped once in
  // the rendering, and the line and column follow the message.
  const LoadError with_position{LoadError::Kind::Parse, "a \"b\" \\ c\nd\te", 3, 7, ""};
  EXPECT_EQ(load_error_text(with_position),
            R"(Parse(Error("a \"b\" \\ c\nd\te", line: 3, column: 7)))");
  // With no line or column, the position part is left out entirely, not printed as zero.
  const LoadError without{LoadError::Kind::Parse, "no position", std::nullopt, std::nullopt, ""};
  EXPECT_EQ(load_error_text(without), R"(Parse(Error("no position")))");
  const LoadError control{LoadError::Kind::Parse, std::string("x\x01y\x7f", 4), std::nullopt,
                          std::nullopt, ""};
  EXPECT_EQ(load_error_text(control), R"(Parse(Error("x\u{1}y\u{7f}")))");
  // The Io kind renders as `Io("...")`, with no `Error` wrapper and no position.
  const LoadError io{LoadError::Kind::Io, "disk", std::nullopt, std::nullopt, ""};
  EXPECT_EQ(load_error_text(io), R"(Io("disk"))");
}

TEST(LoadErrorText, UserTextInMessagesIsEscapedOnce) {
  // The C++ literal gives the YAML text `"de\\ny\n"`. YAML decoding turns that into `de`, a
  // backslash, `ny` and a newline. The rendering escapes these back once, to `de\\ny\n`, rather
  // than escaping the already escaped source again. Column 40 is the value's opening quote, after
  // `action: `.
  EXPECT_EQ(
      error_text("policies: [{name: a, when: {}, action: \"de\\\\ny\\n\"}]"),
      R"(Parse(Error("policies[0].action: unknown variant `de\\ny\n`, expected one of `deny`, `escalate`, `halt`", line: 1, column: 40)))");
}

}  // namespace
}  // namespace korvel::policy
