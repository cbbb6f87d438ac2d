/*
 * Table-driven tests of `evaluate`. Each case builds a `Session` by hand, registering tools and
 * recording events on a clock the test controls. It then records one proposal and compares the
 * whole `Verdict` (reason, rule id and outcome) with the expected one. Rules come from YAML
 * through the loader, optionally after the built-in rules, so the cases also fix how loaded text
 * reaches the evaluator. A second table fires each built-in rule, then removes the one fact it
 * needs and expects Allow. A last test drives the Datalog stage directly with JSON params.
 */
#include "policy/evaluator.h"

#include <gtest/gtest.h>

#include <functional>

#include "policy/defaults.h"
#include "policy/loader.h"

namespace korvel::policy {
namespace {

using graph::EventId;

// A session built by hand: events recorded the way the engine records them, every event
// deriving from all earlier ones.
struct Session {
  // The store's clock reads this field through the lambda below, so a case moves time by assigning
  // to `now` between calls. The unit is milliseconds, as the rate-limit case's 2000 steps for a 60
  // s span show.
  std::uint64_t now = 10'000'000;
  graph::EventStore store{[this] { return now; }};
  trace::TraceIndex trace;
  ToolRegistry tools;
  SessionIndex session;

  // Keeps one order for every event: it is stored, labelled, propagated from, and only then added
  // to the `SessionIndex`. The index therefore only ever sees an event that the store and the
  // trace already hold.
  EventId add(graph::EventPayload payload, std::string_view label = {}) {
    const EventId id = store.insert(std::move(payload), graph::ParentList{session.events().size(), {}});
    if (!label.empty()) {
      const std::string_view labels[] = {label};
      trace.set(id, labels);
    }
    trace.propagate_from(id, store);
    // The dereference needs no check: the id was just returned by `insert`.
    session.add(*store.get(id));
    return id;
  }
  // Only the trust byte and the optional label vary between cases; every other field of the
  // ingested content is left empty or zero.
  EventId ingest(std::uint8_t trust, std::string_view label = {}) {
    return add(graph::ContentIngested{"", "", {}, 0, trust}, label);
  }
  void tool(std::string name, RiskLevel risk, std::optional<std::string> category = std::nullopt) {
    tools.register_tool(std::move(name), ToolInfo{std::move(category), risk});
  }
  // The proposal is recorded before it is evaluated, so it counts itself in any `calls_in_window`
  // test. It stays in the session for later calls whatever its verdict. Evaluation runs with an
  // empty Datalog program and no params.
  Verdict propose(std::string_view tool_name, const std::vector<PolicyRule>& rules) {
    const EventId id = add(graph::ToolCallProposed{std::string(tool_name), {}, 0, {}, ""});
    const datalog::Program no_datalog;
    return evaluate(EvaluationInput{rules, id, tool_name, store, trace, tools, session, no_datalog, std::nullopt});
  }
};

// A YAML error is reported as a test failure, but an empty rule list is still returned, so the
// case runs on to its verdict check.
std::vector<PolicyRule> rules_from(std::string_view yaml) {
  auto parsed = parse_policies(yaml);
  if (auto* error = std::get_if<LoadError>(&parsed)) ADD_FAILURE() << load_error_text(*error);
  auto* rules = std::get_if<std::vector<PolicyRule>>(&parsed);
  return rules ? *rules : std::vector<PolicyRule>{};
}

// Built-in rules come first and the first firing rule decides, so a loaded rule never decides
// ahead of a built-in one, as the pre-emption case checks.
std::vector<PolicyRule> defaults_then(std::string_view yaml) {
  auto rules = default_rules();
  for (auto& r : rules_from(yaml)) rules.push_back(std::move(r));
  return rules;
}

Verdict deny(std::string rule, std::string reason) { return Verdict{std::move(reason), std::move(rule), Outcome::Deny}; }
Verdict escalate(std::string rule, std::string reason) {
  return Verdict{std::move(reason), std::move(rule), Outcome::Escalate};
}
// The default `Verdict`: Allow, an empty reason and no rule id, the exact value an allowed call is
// compared with.
const Verdict kAllow{};

struct Case {
  const char* what;
  std::string yaml;  // rules, after the built-in ones when `with_defaults`
  bool with_defaults;
  std::function<void(Session&)> setup;  // registers tools, records earlier events
  std::string tool;
  Verdict expected;
};

// A loaded escalate rule on `net` that would fire, but loses to the external-trace built-in rule,
// which denies first.
const std::string kNetworkRules = "policies:\n  - {name: esc, when: {tool: net}, action: escalate}\n";

const Case kCases[] = {
    {"unregistered tool is denied before any rule", "policies:\n  - {name: e, when: {}, action: escalate}\n",
     false, [](Session&) {}, "nope", deny("korvel.builtin.unregistered-tool", "Tool 'nope' is not registered")},
    {"unregistered with no rules at all", "policies: []", false, [](Session&) {}, "",
     deny("korvel.builtin.unregistered-tool", "Tool '' is not registered")},
    {"registered, nothing fires: allow", "policies: []", true, [](Session& s) { s.tool("t", RiskLevel::Low); }, "t",
     kAllow},
    {"empty when escalates with the default reason", "policies:\n  - {name: any, when: {}, action: escalate}\n", true,
     [](Session& s) { s.tool("t", RiskLevel::Low); }, "t", escalate("any", "Rule any triggered")},
    {"the earlier of two firing rules decides",
     "policies:\n  - {name: first, when: {}, action: halt, message: m1}\n  - {name: second, when: {}, action: escalate}\n",
     false, [](Session& s) { s.tool("t", RiskLevel::Low); }, "t", deny("first", "m1")},
    {"a loaded rule cannot pre-empt a built-in one", kNetworkRules, true,
     [](Session& s) {
       s.tool("net", RiskLevel::Low, "network_outbound");
       s.ingest(3, "external");
     },
     "net",
     deny("korvel.default.external-trace-containment",
          "Outbound network action blocked: data traces to external source")},
    {"tool name must match exactly", "policies:\n  - {name: r, when: {tool: T}, action: deny}\n", false,
     [](Session& s) { s.tool("t", RiskLevel::Low); }, "t", kAllow},
    {"a tool without category fails every category test",
     "policies:\n  - {name: r, when: {category: ''}, action: deny}\n", false,
     [](Session& s) { s.tool("t", RiskLevel::Low); }, "t", kAllow},
    {"risk list matches the registered risk", "policies:\n  - {name: r, when: {risk: [low, high]}, action: deny}\n",
     false, [](Session& s) { s.tool("t", RiskLevel::High); }, "t", deny("r", "Rule r triggered")},
    {"risk names are lower case", "policies:\n  - {name: r, when: {risk: High}, action: deny}\n", false,
     [](Session& s) { s.tool("t", RiskLevel::High); }, "t", kAllow},
    {"an empty risk list never matches", "policies:\n  - {name: r, when: {risk: []}, action: deny}\n", false,
     [](Session& s) { s.tool("t", RiskLevel::High); }, "t", kAllow},
    {"traced_to asks the proposal's own labels",
     "policies:\n  - {name: r, when: {traced_to: local_sensitive}, action: deny}\n", false,
     [](Session& s) {
       // The proposal recorded after this ingest derives from it, so propagation gives the
       // proposal the `local_sensitive` label that `traced_to` reads.
       s.tool("t", RiskLevel::Low);
       s.ingest(2, "local_sensitive");
     },
     "t", deny("r", "Rule r triggered")},
    {"agent_failures_in_window never fires",
     "policies:\n  - {name: r, when: {agent_failures_in_window: {count: 0, window_minutes: 5}}, action: deny}\n",
     false, [](Session& s) { s.tool("t", RiskLevel::Low); }, "t", kAllow},
    {"agent_id is not consulted", "policies:\n  - {name: r, when: {agent_id: someone}, action: deny}\n", false,
     [](Session& s) { s.tool("t", RiskLevel::Low); }, "t", deny("r", "Rule r triggered")},
    {"count 0 fires on the first call, which counts itself",
     "policies:\n  - {name: r, when: {calls_in_window: {count: 0, window_minutes: 1}}, action: deny}\n", false,
     [](Session& s) { s.tool("t", RiskLevel::Low); }, "t", deny("r", "Rule r triggered")},
    {"window of 0 minutes counts only calls stamped now",
     "policies:\n  - {name: r, when: {calls_in_window: {count: 1, window_minutes: 0}}, action: deny}\n", false,
     [](Session& s) {
       s.tool("t", RiskLevel::Low);
       // Two earlier calls, one at the start time and one a millisecond later. The clock stays at
       // the later time, so the proposal under test shares the current millisecond with the second
       // call: two calls against a count of 1, and the rule fires.
       s.propose("t", {});
       s.now += 1;
       s.propose("t", {});
     },
     "t", deny("r", "Rule r triggered")},
    {"window of 0 minutes ignores a call one millisecond old",
     "policies:\n  - {name: r, when: {calls_in_window: {count: 1, window_minutes: 0}}, action: deny}\n", false,
     [](Session& s) {
       s.tool("t", RiskLevel::Low);
       s.propose("t", {});
       // Only the proposal under test is stamped at the current millisecond. One call is not more
       // than the count of 1, so nothing fires.
       s.now += 1;
     },
     "t", kAllow},
    {"the largest window reaches back to the epoch",
     "policies:\n  - {name: r, when: {calls_in_window: {count: 1, window_minutes: 4294967295}}, action: deny}\n",
     false,
     [](Session& s) {
       s.tool("t", RiskLevel::Low);
       s.propose("t", {});
       // The clock goes back from 10,000,000 to 1 after the first call, so the window's start
       // would lie below zero. The expected deny needs both calls counted, including the earlier
       // one stamped after the current time.
       s.now = 1;
     },
     "t", deny("r", "Rule r triggered")},
    {"requires with only approval_from never fires",
     "policies:\n  - {name: r, when: {}, requires: {approval_from: boss}, action: deny}\n", false,
     [](Session& s) { s.tool("t", RiskLevel::Low); }, "t", kAllow},
    {"requires with an empty list fires",
     "policies:\n  - {name: r, when: {}, requires: {session_has_input_from: []}, action: deny}\n", false,
     [](Session& s) {
       s.tool("t", RiskLevel::Low);
       // An empty list is met by no input, so this ingested content does not stop the rule, and it
       // fires.
       s.ingest(2);
     },
     "t", deny("r", "Rule r triggered")},
    {"requires met by a matching trust level",
     "policies:\n  - {name: r, when: {}, requires: {session_has_input_from: [operator]}, action: deny}\n", false,
     [](Session& s) {
       s.tool("t", RiskLevel::Low);
       // The case expects content ingested with trust byte 1 to meet `operator`. A rule with a
       // requirement fires only while the requirement is unmet, so this one stays quiet.
       s.ingest(1);
     },
     "t", kAllow},
    {"high-risk gating: system and external input do not count", "policies: []", true,
     [](Session& s) {
       s.tool("t", RiskLevel::Critical, "files");
       s.ingest(0);
       s.ingest(3, "external");
     },
     "t", deny("korvel.default.high-risk-gating", "High-risk tool requires recorded user input in session")},
    {"high-risk gating: user input satisfies it", "policies: []", true,
     [](Session& s) {
       s.tool("t", RiskLevel::High, "files");
       s.ingest(2);
     },
     "t", kAllow},
};

class EvaluatorTable : public ::testing::TestWithParam<Case> {};

TEST_P(EvaluatorTable, GivesTheExpectedVerdict) {
  const Case& c = GetParam();
  // A fresh session per case keeps events and tool registrations from leaking between cases. The
  // proposal under test is always the last event recorded.
  Session s;
  c.setup(s);
  const auto rules = c.with_defaults ? defaults_then(c.yaml) : rules_from(c.yaml);
  EXPECT_EQ(s.propose(c.tool, rules), c.expected);
}

// gtest parameter names may hold only letters, digits and underscores, so every other character of
// the description becomes '_'. For example, "count 0 fires" gives "count_0_fires".
INSTANTIATE_TEST_SUITE_P(Rules, EvaluatorTable, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (char ch : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

// Each built-in rule, by the smallest session that makes it fire, and the same session less the
// one thing that makes it fire.
struct BuiltInCase {
  const char* rule;
  const char* reason;
  std::function<void(Session&)> fires;
  std::function<void(Session&)> does_not;
};

// `network_outbound` is the category the outbound built-in rules test. The quiet external case
// uses `network` instead, which shows that the category must match exactly.
void network_tool(Session& s) { s.tool("t", RiskLevel::Low, "network_outbound"); }

const BuiltInCase kBuiltIns[] = {
    {"korvel.default.external-trace-containment", "Outbound network action blocked: data traces to external source",
     [](Session& s) { network_tool(s); s.ingest(3, "external"); },
     [](Session& s) { s.tool("t", RiskLevel::Low, "network"); s.ingest(3, "external"); }},
    {"korvel.default.local-sensitive-containment",
     "Outbound network action blocked: data traces to local sensitive source",
     [](Session& s) { network_tool(s); s.ingest(2, "local_sensitive"); },
     [](Session& s) { network_tool(s); s.ingest(2, "Local_sensitive"); }},
    {"korvel.default.credential-exposure-block", "Outbound action blocked: data contains detected credentials",
     [](Session& s) { network_tool(s); s.ingest(2, "injected"); }, [](Session& s) { network_tool(s); s.ingest(2); }},
    {"korvel.default.tainted-data-block", "Action blocked: data contains detected sensitive content (credentials, PII)",
     [](Session& s) { s.tool("t", RiskLevel::Low); s.ingest(2, "injected"); },
     [](Session& s) { s.tool("t", RiskLevel::Low); s.ingest(2, "injecte"); }},
    {"korvel.default.high-risk-gating", "High-risk tool requires recorded user input in session",
     [](Session& s) { s.tool("t", RiskLevel::High); s.ingest(0); },
     [](Session& s) { s.tool("t", RiskLevel::Medium); s.ingest(0); }},
    {"korvel.default.rate-limit", "Tool call rate limit exceeded (30/min)",
     [](Session& s) {
       s.tool("t", RiskLevel::Low);
       // The thirty setup calls run under the same built-in rules, but none of them sees more than
       // 30 calls in its minute. Only the proposal under test, the 31st, can exceed 30 per minute.
       for (int i = 0; i < 30; ++i) {
         s.propose("t", default_rules());
         s.now += 2000;  // the 31st call is 60 s after the first: still inside
       }
     },
     [](Session& s) {
       s.tool("t", RiskLevel::Low);
       // At 2100 ms apart the 31st call comes 63,000 ms after the first. That leaves 30 calls in
       // the minute, which does not exceed the limit.
       for (int i = 0; i < 30; ++i) {
         s.propose("t", default_rules());
         s.now += 2100;  // the first call falls out of the window
       }
     }},
};

class BuiltInRules : public ::testing::TestWithParam<BuiltInCase> {};

// Both halves use the tool `t` and the built-in rules alone. The quiet session must reach Allow,
// so it must avoid every other built-in rule too, not only the one under test.
TEST_P(BuiltInRules, FireOnTheirSessionAndNotWithoutIt) {
  const BuiltInCase& c = GetParam();
  Session firing;
  c.fires(firing);
  EXPECT_EQ(firing.propose("t", default_rules()), deny(c.rule, c.reason));
  Session quiet;
  c.does_not(quiet);
  EXPECT_EQ(quiet.propose("t", default_rules()), kAllow);
}

INSTANTIATE_TEST_SUITE_P(Defaults, BuiltInRules, ::testing::ValuesIn(kBuiltIns), [](const auto& info) {
  std::string name;
  // `substr(15)` drops the 15-character `korvel.default.` prefix shared by every name in the
  // table. For example, `korvel.default.rate-limit` becomes `rate_limit`.
  for (char ch : std::string(info.param.rule).substr(15)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
  return name;
});

TEST(EvaluatorDatalogStage, RunsOnlyWhenNoRuleFiredAndReadsScalarParams) {
  Session s;
  s.tool("t", RiskLevel::Low);
  // Recorded with `add` rather than `propose`, so the same event is evaluated four times with
  // different params and rules.
  const EventId id = s.add(graph::ToolCallProposed{"t", {}, 0, {}, ""});
  using datalog::Term;
  using datalog::Value;
  // One Datalog rule: for a proposal A with a param `url`, derive deny(A, "no-url", "has url").
  // The first expectation shows that the verdict takes its rule id from the second term and its
  // reason from the third.
  const std::vector<datalog::DatalogRule> rules{
      {{"deny", {Term::Var("A"), Term::Const(Value::Str("no-url")), Term::Const(Value::Str("has url"))}},
       {{"param", {Term::Var("A"), Term::Const(Value::Str("url")), Term::Var("U")}}}}};
  const datalog::Program program(rules);
  auto run = [&](std::string_view params, const std::vector<PolicyRule>& yaml) {
    return evaluate(EvaluationInput{yaml, id, "t", s.store, s.trace, s.tools, s.session, program, params});
  };
  EXPECT_EQ(run(R"({"url":"x"})", {}), deny("no-url", "has url"));
  // A null url gives no Allow-changing fact, and text that is not JSON gives none either. In both
  // cases nothing is derived, evaluation does not fail, and the call is allowed.
  EXPECT_EQ(run(R"({"url":null})", {}), kAllow);
  EXPECT_EQ(run("not json", {}), kAllow);
  // A loaded rule that fires decides first, so the Datalog stage never runs here, even with a url
  // param present.
  EXPECT_EQ(run(R"({"url":1})", rules_from("policies:\n  - {name: y, when: {}, action: escalate}\n")),
            escalate("y", "Rule y triggered"));
}

}  // namespace
}  // namespace korvel::policy
