// The reader's aliases and bounds, seen through the loader's entry point: what a policy author
// can reach.
#include "policy/yaml_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "policy/loader_for_test.h"

namespace korvel::policy::yaml {
namespace {

using test_support::error_text;
using test_support::only_rule;
using test_support::rules_of;

// One mebibyte (1,048,576 bytes), the size the large-input tests aim for.
constexpr std::size_t kMiB = 1u << 20;

// Reserves the full size first, so building a megabyte input costs one allocation rather than many
// regrowths.
std::string repeat(std::string_view piece, std::size_t times) {
  std::string text;
  text.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

// ---------------------------------------------------------------------------------------------
// Anchors and aliases.

TEST(YamlReaderAliases, AliasesStandForCopiesOfTheirNodes) {
  // The anchored mapping `&outbound` and sequence `&levels` are reused through aliases, `*first`
  // repeats a whole list item, and `*key` serves as a mapping key. Three rules come out, and the
  // second is equal to the first.
  const std::vector<PolicyRule> rules = rules_of(R"(
shared:
  when: &outbound {category: network_outbound, risk: &levels [high, critical]}
  key: &key tool
policies:
  - &first
    name: first
    when: *outbound
    action: deny
  - *first
  - name: second
    when: {*key : fetch, risk: *levels}
    action: escalate
)");
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0], rules[1]);
  EXPECT_EQ(rules[0].when.category, "network_outbound");
  EXPECT_EQ(rules[2].when.tool, "fetch");
  EXPECT_EQ(rules[2].when.risk, (RiskCondition{std::vector<std::string>{"high", "critical"}}));
}

// Anchor names may be reused. The alias resolves to the anchor seen most recently before it, so it
// reads `second`.
TEST(YamlReaderAliases, AliasTakesTheLatestAnchorOfItsName) {
  const PolicyRule rule = only_rule(R"(
a: &name first
b: &name second
policies: [{name: *name, when: {}, action: deny}]
)");
  EXPECT_EQ(rule.name, "second");
}

// `*outer` replays `[one, two]`, because its inner alias was bound when `b` was read. The bare
// `*x` in params is read after `c`, so it gives `three`.
TEST(YamlReaderAliases, AliasesInsideAnchoredNodesKeepTheirOwnTarget) {
  // The inner alias means the first `x`, even after `x` is redefined.
  const PolicyRule rule = only_rule(R"(
a: &x one
b: &outer [*x, two]
c: &x three
policies: [{name: a, when: {}, action: deny, params: [*outer, *x]}]
)");
  ASSERT_TRUE(rule.params.has_value());
  ASSERT_EQ(rule.params->items.size(), 2u);
  const YamlValue& outer = rule.params->items[0];
  ASSERT_EQ(outer.items.size(), 2u);
  EXPECT_EQ(outer.items[0].scalar, "one");
  EXPECT_EQ(rule.params->items[1].scalar, "three");
}

// A replayed node keeps the position where it is written (an anchored node starts at its anchor).
TEST(YamlReaderAliases, DuplicateKeyThroughAnAlias) {
  EXPECT_EQ(error_text("k: &k name\npolicies: [{name: a, *k : b}]\n"),
            R"(Parse(Error("policies[0]: duplicate field `name`", line: 1, column: 4)))");
}

// ---------------------------------------------------------------------------------------------
// Bounds: nesting, alias expansion and large inputs of every shape. Each of these must finish
// promptly; the benchmark measures how promptly.

// A rule whose params hold `levels` nested flow sequences; the rule itself is three levels deep.
std::string rule_with_nested_params(std::size_t levels) {
  // `policies`, its sequence and the rule mapping make three levels, so the document is `levels +
  // 3` deep.
  return "policies:\n  - name: a\n    when: {}\n    action: deny\n    params: " +
         repeat("[", levels) + repeat("]", levels) + "\n";
}

TEST(YamlReaderBounds, NestingUpToTheBoundLoads) {
  // 125 nested sequences plus the three outer levels is exactly 128, the deepest a document may
  // be.
  const PolicyRule rule = only_rule(rule_with_nested_params(kMaxNestingDepth - 3));
  std::size_t depth = 0;
  // Follows the first item down through the nested sequences; the innermost one is empty, so the
  // loop stops at its break.
  for (const YamlValue* v = &*rule.params; v->kind == YamlValue::Kind::Sequence;
       v = &v->items.front()) {
    ++depth;
    if (v->items.empty()) break;
  }
  EXPECT_EQ(depth, kMaxNestingDepth - 3);
}

// 126 sequences plus three levels is 129. The error points at the 126th `[`, at column 12 + 126 =
// 138.
TEST(YamlReaderBounds, OneLevelTooDeepFailsAtTheCollectionThatCrossesIt) {
  // "    params: " is 12 columns; the 126th `[` is the 129th level.
  EXPECT_EQ(error_text(rule_with_nested_params(kMaxNestingDepth - 2)),
            R"(Parse(Error("document nested deeper than 128 levels", line: 5, column: 138)))");
}

// The root `{` is level 1 at column 1, so the 129th `{` at column 129 is the first one over the
// bound. The rest of the megabyte is never read.
TEST(YamlReaderBounds, DeepFlowNestingFailsFast) {
  EXPECT_EQ(error_text(repeat("{", kMiB)),
            R"(Parse(Error("document nested deeper than 128 levels", line: 1, column: 129)))");
  // The block mapping at column 1 is level 1, and each `[` adds one. Level 129 is the 128th `[`,
  // at column 3 + 128 = 131.
  EXPECT_EQ(error_text("x: " + repeat("[", kMiB)),
            R"(Parse(Error("document nested deeper than 128 levels", line: 1, column: 131)))");
  // Each five-column piece `[{a: ` adds two levels. In the 64th piece, the `[` at column 5 * 64 -
  // 1 reaches level 128, so the `{` at column 320 is level 129.
  EXPECT_EQ(error_text("x: " + repeat("[{a: ", kMiB / 5)),
            R"(Parse(Error("document nested deeper than 128 levels", line: 1, column: 320)))");
}

TEST(YamlReaderBounds, DeepBlockNestingFailsFast) {
  std::string mappings;
  for (std::size_t i = 0; mappings.size() < kMiB; ++i) mappings += std::string(i, ' ') + "a:\n";
  EXPECT_EQ(error_text(mappings),
            R"(Parse(Error("document nested deeper than 128 levels", line: 129, column: 129)))");
  EXPECT_EQ(error_text("x:\n" + repeat("- ", kMiB / 2)),
            R"(Parse(Error("document nested deeper than 128 levels", line: 2, column: 255)))");
}

TEST(YamlReaderBounds, AliasesCannotCarryANodePastTheDepthBound) {
  // `a` is 101 levels deep, which fits. `b` is 51 levels deep when it reaches `*a`, and replaying
  // `a` would make it 151.
  const std::string yaml = "a: &a " + repeat("[", 100) + repeat("]", 100) +
                           "\nb: " + repeat("[", 50) + "*a" + repeat("]", 50) + "\npolicies: []\n";
  // The error is reported at the alias itself: column 3 + 50 + 1 = 54.
  EXPECT_EQ(error_text(yaml),
            R"(Parse(Error("document nested deeper than 128 levels", line: 2, column: 54)))");
}

// `a` counts 11 nodes, one sequence and ten scalars. Each further line's node holds ten copies of
// the one before plus itself, so an alias of `d` counts 11111 nodes.
TEST(YamlReaderBounds, AliasBombIsRejected) {
  std::string yaml = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  const std::string names = "abcdefghi";
  for (std::size_t i = 1; i < names.size(); ++i) {
    yaml += std::string(1, names[i]) + ": &" + names[i] + " [" +
            repeat(std::string("*") + names[i - 1] + ", ", 9) + "*" + names[i - 1] + "]\n";
  }
  yaml += "policies: []\n";
  // Each alias of line 5 adds 11111 nodes; its eighth carries the total past 100000.
  EXPECT_EQ(error_text(yaml),
            R"(Parse(Error("aliases expand to more than 100000 nodes", line: 5, column: 36)))");
}

TEST(YamlReaderBounds, AliasesOfLargeScalarsAreBoundedByBytes) {
  // 8388 * 1000 = 8,388,000 bytes fits under 8 MiB (8,388,608 bytes); the 8389th alias goes past
  // it. Those 8389 aliases add only 8389 nodes, so the byte bound is crossed before the node
  // bound.
  const std::string yaml =
      "a: &a " + std::string(1000, 'x') + "\npolicies: []\nb: [" + repeat("*a, ", 9000) + "]\n";
  // 8388 aliases of 1000 bytes fit; the next one is at column 5 + 4 * 8388.
  EXPECT_EQ(
      error_text(yaml),
      R"(Parse(Error("aliases expand to more than 8388608 bytes of scalars", line: 3, column: 33557)))");
}

TEST(YamlReaderBounds, ManyAliasesOfASmallNodeAreBoundedByNodes) {
  // Each alias of `[x]` adds one sequence and one scalar. 50000 aliases make exactly 100000 nodes,
  // which still fits.
  const std::string yaml = "a: &a [x]\npolicies: []\nb: [" + repeat("*a, ", kMiB / 4) + "]\n";
  // Each alias adds two nodes: the 50001st crosses the bound.
  EXPECT_EQ(error_text(yaml),
            R"(Parse(Error("aliases expand to more than 100000 nodes", line: 3, column: 200005)))");
}

// Appends complete, numbered rules until the text reaches `min_bytes`, so the result is a little
// longer than asked.
std::string rules_document(std::size_t min_bytes) {
  std::string yaml = "policies:\n";
  for (std::size_t i = 0; yaml.size() < min_bytes; ++i) {
    const std::string n = std::to_string(i);
    yaml += "  - name: rule-" + n +
            "\n    when:\n      category: network_outbound\n      traced_to: external\n"
            "      risk: [high, critical]\n    action: deny\n    severity: critical\n"
            "    message: \"Blocked by rule " +
            n + "\"\n";
  }
  return yaml;
}

TEST(YamlReaderBounds, LargeDocumentsOfManyShapesLoad) {
  const std::vector<PolicyRule> rules = rules_of(rules_document(kMiB));
  ASSERT_GT(rules.size(), 5000u);
  // Each message carries its rule's index, so this shows that the last rule read is the last one
  // written.
  EXPECT_EQ(rules.back().message, "Blocked by rule " + std::to_string(rules.size() - 1));

  // Each body is about a megabyte of one shape: a long quoted scalar, a long plain scalar, block
  // and flow sequences, a flow mapping, many empty collections, an unused anchor, many anchors,
  // and comments. None of them may add a rule.
  const std::string bodies[] = {
      "x: \"" + std::string(kMiB, 'a') + "\"\n",      "x: " + repeat("word ", kMiB / 5) + "\n",
      "x: [" + repeat("a,", kMiB / 2) + "]\n",        "x:\n" + repeat("- a\n", kMiB / 4),
      "x: {" + repeat("k: v, ", kMiB / 6) + "}\n",    "x: [" + repeat("[], ", kMiB / 4) + "]\n",
      "x: &big [" + repeat("[], ", kMiB / 4) + "]\n", "x: [" + repeat("&a x, ", kMiB / 6) + "]\n",
      repeat("# comment line\n", kMiB / 15),
  };
  for (const std::string& body : bodies) EXPECT_TRUE(rules_of("policies: []\n" + body).empty());

  std::string keys = "policies: []\n";
  // A mapping of distinct keys, grown until the text passes a megabyte.
  for (std::size_t i = 0; keys.size() < kMiB; ++i) keys += "key" + std::to_string(i) + ": v\n";
  EXPECT_TRUE(rules_of(keys).empty());
}

TEST(YamlReaderBounds, LargeDocumentsThatFailStillFailCleanly) {
  // Newlines alone give no value, and the end of input is reported at line kMiB + 1 = 1048577.
  EXPECT_EQ(error_text(repeat("\n", kMiB)),
            R"(Parse(Error("EOF while parsing a value", line: 1048577, column: 1)))");
  EXPECT_EQ(
      error_text(repeat("---\n", kMiB / 4)),
      R"(Parse(Error("deserializing from YAML containing more than one document is not supported", line: 2, column: 1)))");
  // Each complete rule is 35 columns, after the 11 columns of `policies: [`. The rule without
  // `when` is at index kMiB / 36 and column 12 + 35 * (kMiB / 36).
  EXPECT_EQ(error_text("policies: [" + repeat("{name: a, when: {}, action: deny}, ", kMiB / 36) +
                       "{name: b}]"),
            "Parse(Error(\"policies[" + std::to_string(kMiB / 36) +
                "]: missing field `when`\", line: 1, column: " +
                std::to_string(12 + 35 * (kMiB / 36)) + "))");
}

// An empty view may carry a null pointer; the YAML reader must never see one.
TEST(YamlReader, EmptyViewWithoutDataIsAnEmptyText) {
  // A default-constructed view has no data pointer and size zero. It must be read like an empty
  // text and give the same end-of-input error.
  auto result = parse_policies(std::string_view{});
  ASSERT_TRUE(std::holds_alternative<LoadError>(result));
  EXPECT_EQ(load_error_text(std::get<LoadError>(result)), R"(Parse(Error("EOF while parsing a value", line: 1, column: 1)))");
}

}  // namespace
}  // namespace korvel::policy::yaml
