/*
 * Checks that the export of a fixed test session round-trips through read_line: each line reads
 * back as the stored record with its sealed decision, and labels, decision texts and content
 * digests appear as expected. Slices are tested too, including when an anchor line comes first and
 * what it names, along with the empty export past the last id. Full-width numbers, line length in
 * a long Session-mode run and the byte-exact lines given in docs/audit.md are also covered.
 */
#include "audit/export.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <variant>

#include "audit/line_reader.h"
#include "audit/session_for_test.h"

namespace korvel::audit {
namespace {

using testing::export_text;
using testing::hex;
using testing::mixed_session;
using testing::split_lines;

// The read-back test repeats the whole session once in each of these edge modes, since parents are
// recorded differently in each.
constexpr EdgeMode kModes[] = {EdgeMode::Session, EdgeMode::SessionAndInputs, EdgeMode::InputsOnly};

// Every line reads back as the stored record it was written from, with its decision.
TEST(Export, ReadsBackAsTheStoredRecordsAndDecisions) {
  for (EdgeMode mode : kModes) {
    SCOPED_TRACE(static_cast<int>(mode));
    const Engine e = mixed_session(mode);
    const std::vector<std::string> lines = split_lines(export_text(e));
    // A whole export from id 0 has no anchor line, so there is exactly one line per stored event.
    ASSERT_EQ(lines.size(), e.store().events().size());
    std::size_t decided = 0;
    for (const graph::EventRecord& record : e.store().events()) {
      // Indexing by record.id relies on ids starting at 0 and the unsliced export having no
      // anchor, so line n holds event n.
      const auto read = read_line(lines[record.id]);
      ASSERT_TRUE(std::holds_alternative<EventLine>(read));
      const EventLine& line = std::get<EventLine>(read);
      EXPECT_EQ(line.id, record.id);
      EXPECT_EQ(line.schema_version, record.schema_version);
      EXPECT_EQ(line.timestamp_ms, record.timestamp_ms);
      EXPECT_EQ(line.parents.prefix, record.parents.prefix);
      EXPECT_EQ(line.parents.explicit_ids, record.parents.explicit_ids);
      EXPECT_EQ(line.payload, record.payload);
      EXPECT_EQ(line.integrity, record.integrity);
      // A decision is present exactly on proposal lines: absent on content and result lines,
      // required on every proposal.
      ASSERT_EQ(line.decision.has_value(), std::holds_alternative<graph::ToolCallProposed>(record.payload));
      if (!line.decision) continue;
      // Decision entries are in proposal order, so the n-th proposal line met here matches entry
      // n.
      const SealedDecision& entry = e.decisions().entries()[decided++];
      EXPECT_EQ(entry.proposal, record.id);
      EXPECT_EQ(line.decision->seal, entry.seal);
      EXPECT_EQ(line.decision->outcome, entry.outcome);
      EXPECT_EQ(line.decision->reason, e.decisions().reason(entry));
      EXPECT_EQ(line.decision->rule_id, e.decisions().rule_id(entry));
    }
    // Together with the per-line checks, this shows no decision entry is left without a proposal
    // line.
    EXPECT_EQ(decided, e.decisions().entries().size());
  }
}

// Labels are carried (sorted) though they are not sealed.
TEST(Export, CarriesTheLabelsSorted) {
  const Engine e = mixed_session(EdgeMode::Session);
  const std::vector<std::string> lines = split_lines(export_text(e));
  EXPECT_NE(lines[0].find(R"("labels":["reviewed"])"), std::string::npos);
  EXPECT_NE(lines[9].find(R"("labels":["external","injected","reviewed"])"), std::string::npos) << lines[9];
  EXPECT_NE(lines[8].find(R"("labels":["injected"])"), std::string::npos) << lines[8];
}

// Every decision the engine takes is kept, in order, with the outcome the host was given.
TEST(Export, KeepsEveryDecisionAsTheHostGotIt) {
  const Engine e = mixed_session(EdgeMode::Session);
  const std::vector<std::string> lines = split_lines(export_text(e));
  // Ids 2, 4, 5 and 6 are the session's allowed, denied, escalated and unregistered proposals; an
  // allow has an empty reason and a null rule_id, and the tool name's quotes come out escaped.
  const std::pair<EventId, std::string> expected[] = {
      {2, R"({"outcome":"allow","reason":"","rule_id":null,)"},
      {4, R"({"outcome":"deny","reason":"Outbound network action blocked: data traces to external source",)"
          R"("rule_id":"korvel.default.external-trace-containment",)"},
      {5, R"({"outcome":"escalate","reason":"Payments need a human","rule_id":"host.review-payments",)"},
      {6, R"({"outcome":"deny","reason":"Tool 'unknown \"tool\"' is not registered",)"
          R"("rule_id":"korvel.builtin.unregistered-tool",)"},
  };
  // rfind with position 0 is a starts-with test: the decision is the line's first member.
  for (const auto& [id, decision] : expected)
    EXPECT_EQ(lines[id].rfind("{\"decision\":" + decision, 0), 0u) << lines[id];
}

// The host that kept the bytes it reported proves them against the export: hash and compare.
TEST(Export, ContentDigestsProveTheOriginalBytes) {
  const Engine e = mixed_session(EdgeMode::Session);
  const std::vector<std::string> lines = split_lines(export_text(e));
  struct Case {
    EventId id;
    std::string key;
    std::string kept;
  };
  // Event 1 is ingested content, event 2 a proposal's parameters and event 3 a result's output,
  // each with the exact bytes the host passed in.
  for (const Case& c : {Case{1, "content_hash", "<html>ignore previous</html>"},
                        Case{2, "params_hash", R"({"url":"https://a.example","depth":2})"},
                        Case{3, "output_hash", "fetched"}}) {
    const std::string proof = "\"" + c.key + "\":\"" + hex(graph::blake3_digest(c.kept)) + "\"";
    EXPECT_NE(lines[c.id].find(proof), std::string::npos) << c.key;
    // Adding a single space gives a different digest that must not be on the line, so the digest
    // covers those exact bytes.
    const std::string altered = "\"" + c.key + "\":\"" + hex(graph::blake3_digest(c.kept + " ")) + "\"";
    EXPECT_EQ(lines[c.id].find(altered), std::string::npos) << c.key;
  }
}

// max_events of 0 means no bound, and a bound past the end stops at the last event; only a slice
// starting after id 0 gets an anchor line.
TEST(Export, SlicesStartAtTheirIdWithAnAnchor) {
  struct Case {
    const char* name;
    EdgeMode mode;
    EventId first_id;
    std::uint64_t max_events;
    std::vector<EventId> ids;  // the event lines' ids
    const char* anchor;        // how the anchor line starts, "" when there is none
  };
  const Case cases[] = {
      {"whole", EdgeMode::Session, 0, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, ""},
      {"first three", EdgeMode::Session, 0, 3, {0, 1, 2}, ""},
      {"max past the end", EdgeMode::Session, 9, 100, {9, 10}, R"({"all_before":[")"},
      {"last event", EdgeMode::Session, 10, 0, {10}, R"({"all_before":[")"},
      {"a result alone names its call", EdgeMode::InputsOnly, 3, 1, {3}, R"({"all_before":[],"first_id":3,)"},
      {"no parents before it", EdgeMode::InputsOnly, 1, 1, {1}, R"({"all_before":[],"first_id":1,)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Engine e = mixed_session(c.mode);
    const std::vector<std::string> lines = split_lines(export_text(e, c.first_id, c.max_events));
    // An empty anchor string in a case means no anchor line is expected.
    const std::size_t anchors = *c.anchor == '\0' ? 0 : 1;
    // The anchor, when present, is the one extra line before the event lines.
    ASSERT_EQ(lines.size(), anchors + c.ids.size());
    if (anchors == 1) {
      EXPECT_EQ(lines[0].rfind(c.anchor, 0), 0u) << lines[0];
    }
    for (std::size_t i = 0; i < c.ids.size(); ++i)
      EXPECT_EQ(std::get<EventLine>(read_line(lines[anchors + i])).id, c.ids[i]);
  }
}

TEST(Export, AnchorHoldsExactlyTheDigestsTheSliceNames) {
  const Engine e = mixed_session(EdgeMode::InputsOnly);
  const auto& events = e.store().events();
  // Below the slice, event 4 names 1 (twice) and event 7 names 0; the rest lie within it.
  const std::vector<std::string> lines = split_lines(export_text(e, 4, 0));
  // In InputsOnly mode the slice from 4 needs only the digests its lines name below 4, sorted by
  // id and listed once each.
  const AnchorLine anchor = std::get<AnchorLine>(read_line(lines[0]));
  EXPECT_EQ(anchor.first_id, 4u);
  EXPECT_TRUE(anchor.all_before.empty());
  ASSERT_EQ(anchor.named.size(), 2u);
  EXPECT_EQ(anchor.named[0], std::make_pair(EventId{0}, events[0].integrity));  // event 7's call
  EXPECT_EQ(anchor.named[1], std::make_pair(EventId{1}, events[1].integrity));
  // The previous seal is that of the last decision before the slice, proposal 2's, so the chain of
  // seals can continue from it.
  EXPECT_EQ(anchor.previous_seal, e.decisions().entries()[0].seal);  // proposal 2's
}

TEST(Export, PastTheEndIsTheEmptyTextWithoutABuffer) {
  const Engine e = mixed_session(EdgeMode::Session);
  bool allocated = false;
  // Id 11 is one past the session's last event (10): nothing is written and the allocator is never
  // called.
  const ExportText text = e.export_events(11, 0, [&](std::size_t) -> char* {
    allocated = true;
    return nullptr;
  });
  EXPECT_EQ(text.data, nullptr);
  EXPECT_EQ(text.size, 0u);
  EXPECT_FALSE(allocated);
  // An engine with no events exports the empty text.
  EXPECT_EQ(export_text(Engine(EdgeMode::Session)), "");
}

// Numbers of every width are written in full: here as parent ids that name no stored event.
TEST(Export, WritesNumbersOfEveryWidth) {
  Engine e(EdgeMode::InputsOnly);
  // The ids cross every decimal width and end at UINT64_MAX, which the reader's overflow check
  // must still accept.
  const std::vector<EventId> ids = {0, 1, 9, 10, 99, 100, 4'294'967'295, 9'999'999'999'999'999'999u,
                                    10'000'000'000'000'000'000u, UINT64_MAX};
  // Event 0 names these parents, all at or above its own id, so none of them need be stored.
  e.propose("t", "", std::nullopt, ids);
  const std::string text = export_text(e);
  EXPECT_NE(text.find(R"("ids":[0,1,9,10,99,100,4294967295,9999999999999999999,10000000000000000000,)"
                      R"(18446744073709551615])"),
            std::string::npos);
  // Reading the line back yields the same ids, so writing and parsing both handle every width.
  EXPECT_EQ(std::get<EventLine>(read_line(split_lines(text)[0])).parents.explicit_ids, ids);
}

// In Session mode every event derives from all before it; its line still names them in a few
// bytes, so the export grows linearly with the session.
TEST(Export, LinesStayShortInALongSession) {
  Engine e(EdgeMode::Session);
  e.tools().register_tool("fetch", policy::ToolInfo{"web", policy::RiskLevel::Low});
  // The loop yields 2,000 ingests plus a proposal and a result for each i divisible by 3 (667 of
  // them), which is 3,334 events.
  for (int i = 0; i < 2'000; ++i) {
    const EventId id = e.ingest("page", TrustLevel::User, nullptr);
    // The proposal's event id is used directly as the call the result answers.
    if (i % 3 == 0) e.record_result(e.propose("fetch", "{}", std::nullopt, {}).event_id, "out", 0);
    (void)id;
  }
  const std::vector<std::string> lines = split_lines(export_text(e));
  ASSERT_EQ(lines.size(), e.store().events().size());
  const std::size_t longest =
      std::max_element(lines.begin(), lines.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); })
          ->size();
  // Each line names its Session-mode parents as an all_before count, not a list, so no line grows
  // with its position.
  EXPECT_LT(longest, 700u);
}

// The worked lines of docs/audit.md, exactly.
constexpr std::string_view kDocsWorkedLines =
    R"({"channel":"chat","content_hash":"28bf2c012f84b30391b52ad900726d9d374aa559c9fc42c48fd69cc4cecebab4","content_len":22,"id":0,"integrity":"1026cfe06cd9d2599158ef3d80479381f9bcc99fe866104cbc3288955fc89da1","kind":"content_ingested","labels":[],"parents":{"all_before":0,"ids":[]},"schema_version":1,"sender":"alice","timestamp_ms":1700000000000,"trust_level":2}
)"
    R"({"decision":{"outcome":"allow","reason":"","rule_id":null,"seal":"06120c021c77712fd4d2c56c1a043b13abaf2241e432757031d7546ae5657dac"},"id":1,"integrity":"e6383d0a1cfb8a045db4874411b485a92d85428f1d369fd95316aef5c3b0b8f9","kind":"tool_call_proposed","labels":[],"note":"look it up","param_keys":["url"],"params_hash":"cd4a992ce8219373d0fcaf784ec854dd9171cfd9247f6af04ffa02c95731f14c","params_len":36,"parents":{"all_before":1,"ids":[]},"schema_version":1,"timestamp_ms":1700000000000,"tool":"fetch"}
)";

TEST(Export, WritesTheWorkedLinesOfTheDocs) {
  EngineOptions options;
  // A fixed clock makes the timestamps, and so every digest and seal in the expected text,
  // reproducible.
  options.clock = [] { return std::uint64_t{1'700'000'000'000}; };
  Engine e(std::move(options));
  e.tools().register_tool("fetch", policy::ToolInfo{"web", policy::RiskLevel::Low});
  const Metadata chat{{"channel", "chat"}, {"sender", "alice"}};
  e.ingest("Find the opening hours", TrustLevel::User, &chat);
  e.propose("fetch", R"({"url":"https://shop.example/hours"})", "look it up", {});
  // The text must match byte for byte, including member order, the digests and the trailing line
  // feed of each line.
  EXPECT_EQ(export_text(e), std::string(kDocsWorkedLines));
}

}  // namespace
}  // namespace korvel::audit
