/*
 * Pins the built-in rules: default_rules must match a hand-built list field by field, return an
 * independent list on every call, and, under injected allocation failures, either throw or return
 * the complete list. expected_defaults restates each YAML document as a PolicyRule, so a change to
 * a document's text must be mirrored there.
 */
#include "policy/defaults.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/failing_allocator_for_test.h"

namespace korvel::policy {
namespace {

// Fills the fields every built-in rule sets; when, requires_ and the other optionals stay default,
// so each caller adds only its own conditions.
PolicyRule deny_rule(std::string name, std::string severity, std::string message) {
  PolicyRule rule;
  rule.name = std::move(name);
  rule.action = PolicyAction::Deny;
  rule.severity = std::move(severity);
  rule.message = std::move(message);
  return rule;
}

std::vector<PolicyRule> expected_defaults() {
  std::vector<PolicyRule> rules;

  PolicyRule external =
      deny_rule("korvel.default.external-trace-containment", "critical",
                "Outbound network action blocked: data traces to external source");
  external.when.category = "network_outbound";
  external.when.traced_to = "external";
  rules.push_back(external);

  PolicyRule local =
      deny_rule("korvel.default.local-sensitive-containment", "critical",
                "Outbound network action blocked: data traces to local sensitive source");
  local.when.category = "network_outbound";
  local.when.traced_to = "local_sensitive";
  rules.push_back(local);

  PolicyRule credentials = deny_rule("korvel.default.credential-exposure-block", "critical",
                                     "Outbound action blocked: data contains detected credentials");
  credentials.when.category = "network_outbound";
  credentials.when.traced_to = "injected";
  rules.push_back(credentials);

  PolicyRule tainted =
      deny_rule("korvel.default.tainted-data-block", "critical",
                "Action blocked: data contains detected sensitive content (credentials, PII)");
  tainted.when.traced_to = "injected";
  rules.push_back(tainted);

  PolicyRule gating = deny_rule("korvel.default.high-risk-gating", "high",
                                "High-risk tool requires recorded user input in session");
  gating.when.risk = std::vector<std::string>{"high", "critical"};
  // Only session_has_input_from is given; the second member is nullopt because the document states
  // no other requirement.
  gating.requires_ = RequiresConditions{std::vector<std::string>{"user", "operator"}, std::nullopt};
  rules.push_back(gating);

  PolicyRule rate =
      deny_rule("korvel.default.rate-limit", "medium", "Tool call rate limit exceeded (30/min)");
  // Count 30 within a window of 1 minute, matching calls_in_window in the rate-limit document.
  rate.when.calls_in_window = WindowCount{30, 1};
  rules.push_back(rate);

  return rules;
}

TEST(DefaultRules, AreTheSixBuiltInRulesInOrderFieldByField) {
  const std::vector<PolicyRule> rules = default_rules();
  const std::vector<PolicyRule> expected = expected_defaults();
  ASSERT_EQ(rules.size(), expected.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(rules[i].name, expected[i].name);
    // description and params are checked against nullopt because no built-in document sets them.
    EXPECT_EQ(rules[i].description, std::nullopt);
    EXPECT_EQ(rules[i].when, expected[i].when);
    EXPECT_EQ(rules[i].action, PolicyAction::Deny);
    EXPECT_EQ(rules[i].severity, expected[i].severity);
    EXPECT_EQ(rules[i].message, expected[i].message);
    EXPECT_EQ(rules[i].requires_, expected[i].requires_);
    EXPECT_EQ(rules[i].params, std::nullopt);
  }
}

TEST(DefaultRules, EveryCallGivesAFreshEqualList) {
  std::vector<PolicyRule> first = default_rules();
  // Changing the first result must leave a later call unaffected; it would not if calls handed out
  // shared rules.
  first.front().name = "changed";
  EXPECT_EQ(default_rules(), expected_defaults());
}

// The loader reports running out of memory as a load error; the built-in rules must not take
// that for a document to skip.
TEST(DefaultRulesUnderAllocationFailure, AreAllSixOrAnError) {
  const std::vector<PolicyRule> all = default_rules();
  std::uint64_t injected = 0;
  // Fails allocation number fail_at, counting upward, until a run completes with no failure
  // injected, so every allocation point reached by default_rules is failed once.
  for (std::uint64_t fail_at = 1;; ++fail_at) {
    std::vector<PolicyRule> rules;
    bool threw = false;
    korvel::testing::FaultPlan<> plan(fail_at);
    try {
      threw = plan.run([&] { rules = default_rules(); });
    } catch (const std::runtime_error&) {
      // default_rules reports a document that did not load with std::runtime_error, which is one
      // of the two accepted outcomes.
      threw = true;
    }
    if (!plan.injected()) break;
    ++injected;
    // A run that neither threw nor returned the full list would mean a document was silently
    // skipped.
    EXPECT_TRUE(threw || rules == all) << "allocation " << fail_at << " gave " << rules.size() << " rules";
  }
  // Ensures the loop really injected failures, so it cannot pass without testing anything.
  EXPECT_GT(injected, 20u);
}

}  // namespace
}  // namespace korvel::policy
