// The JSON texts the C layer writes, for the shapes a host sees only in some outcomes.
#include "results.h"

#include <gtest/gtest.h>

namespace korvel::ffi {
namespace {

TEST(ErrorObject, HoldsTheMessageEscaped) {
  EXPECT_EQ(error_object("invalid argument"), R"({"error":"invalid argument"})");
  EXPECT_EQ(error_object("a \"b\" \\ c\n"), R"({"error":"a \"b\" \\ c\n"})");
}

TEST(DecisionObject, NamesTheOutcomeOnlyForAnEscalation) {
  Decision decision;
  decision.reason = "Rule r triggered";
  decision.rule_id.emplace("r");  // g++ 12 -O3 warns falsely (-Wrestrict) on assigning "r"
  decision.outcome = Outcome::Deny;
  EXPECT_EQ(decision_object(decision), R"({"allowed":false,"reason":"Rule r triggered","rule_id":"r"})");
  decision.outcome = Outcome::Escalate;
  decision.rule_id.reset();
  EXPECT_EQ(decision_object(decision),
            R"({"allowed":false,"outcome":"escalate","reason":"Rule r triggered","rule_id":null})");
}

TEST(ExplainObject, CarriesAViewerUrlOnlyWhenThereIsOne) {
  Explain explanation{"Event 2.", {0, 1}, std::nullopt};
  EXPECT_EQ(explain_object(explanation), R"({"text":"Event 2.","trace_chain":[0,1]})");
  explanation.viewer_url = "https://viewer.example/trace/event_2";
  EXPECT_EQ(explain_object(explanation),
            R"({"text":"Event 2.","trace_chain":[0,1],"viewer_url":"https://viewer.example/trace/event_2"})");
}

}  // namespace
}  // namespace korvel::ffi
