/*
 * Each test builds its own engines and drives them only through the public operations, then checks
 * what the store, the session list, the labels, the decisions and the sink hold afterwards.
 * RecordingSink turns every sink call into a Told entry, so one comparison checks both the calls
 * and their order. ManualClock gives a clock that a test moves by hand, and the helpers build
 * engines, read an event's stored parents and register tools.
 */
#include "engine.h"

#include <gtest/gtest.h>

#include <set>

namespace korvel {
namespace {

// One sink call: "event", or "content" followed by the kind number, a colon and the bytes,
// together with the event id. The defaulted == lets a whole log be compared in a single EXPECT_EQ.
struct Told {
  std::string what;
  EventId id;
  bool operator==(const Told&) const = default;
};

// Records what it is told, and what the engine's labels were at that moment.
class RecordingSink final : public EventSink {
 public:
  // Keeps a reference to the test's vector, so the vector must outlive the engine that owns this
  // sink; in the test that uses it, the vector is declared before the engine.
  explicit RecordingSink(std::vector<Told>& log) : log_(log) {}
  void event_recorded(const graph::EventRecord& record) override { log_.push_back({"event", record.id}); }
  void content_recorded(EventId id, ContentKind kind, std::string_view bytes) override {
    // The kind is printed as an int, so the ingested text "hello" becomes "content0:hello"; the
    // recording test shows kind 1 for proposal params and kind 2 for result output.
    log_.push_back({"content" + std::to_string(int(kind)) + ":" + std::string(bytes), id});
  }

 private:
  std::vector<Told>& log_;
};

// Starts at 1,000,000 ms. The returned lambda captures `this`, so the ManualClock must outlive any
// engine using it, and every later change to `now` is seen at the next reading.
struct ManualClock {
  std::uint64_t now = 1'000'000;
  graph::Clock clock() {
    return [this] { return now; };
  }
};

// Returns the engine by value, which relies on Engine's move constructor.
Engine engine_in(EdgeMode mode) { return Engine(mode); }

// Dereferences the lookup without a check, so it is only called with ids that are stored.
std::vector<EventId> parents(const Engine& e, EventId id) { return e.store().get(id)->parents.to_vector(); }

// Goes through tools() directly rather than Engine::register_tool, with Medium risk and no
// category by default.
void register_tool(Engine& e, std::string name, policy::RiskLevel risk = policy::RiskLevel::Medium,
                   std::optional<std::string> category = std::nullopt) {
  e.tools().register_tool(std::move(name), policy::ToolInfo{std::move(category), risk});
}

TEST(EngineConstruction, StartsWithTheBuiltInRulesAndNothingElse) {
  Engine e(EdgeMode::Session);
  EXPECT_TRUE(e.store().events().empty());
  EXPECT_TRUE(e.session_events().empty());
  // Six built-in rules, the first being the external-trace containment rule; tools().contains("")
  // being false shows the tool registry starts empty.
  ASSERT_EQ(e.policies().size(), 6u);
  EXPECT_EQ(e.policies()[0].name, "korvel.default.external-trace-containment");
  EXPECT_TRUE(e.datalog_rules().empty());
  EXPECT_FALSE(e.viewer_base_url());
  EXPECT_FALSE(e.tools().contains(""));
}

TEST(EngineLoading, AppendsWholeDocumentsOrNothing) {
  Engine e(EdgeMode::Session);
  const char* three = "policies:\n  - {name: a, when: {}, action: deny}\n  - {name: b, when: {}, action: halt}\n"
                      "  - {name: c, when: {}, action: escalate}\n";
  EXPECT_EQ(e.load_policies_yaml(three).added, 3u);
  // Loading the same document again appends a second copy of its names rather than replacing the
  // first: 6 built-in + 3 + 3 = 12, so the loaded rules sit at indices 6 to 11.
  EXPECT_EQ(e.load_policies_yaml(three).added, 3u);
  ASSERT_EQ(e.policies().size(), 12u);
  EXPECT_EQ(e.policies()[6].name, "a");
  EXPECT_EQ(e.policies()[11].name, "c");

  // The second policy has no action, so the whole document is refused and even the valid first
  // policy is not kept.
  PolicyLoad bad = e.load_policies_yaml("policies:\n  - {name: a, when: {}, action: deny}\n  - {name: b, when: {}}\n");
  ASSERT_TRUE(bad.error);
  EXPECT_EQ(bad.added, 0u);
  EXPECT_EQ(e.policies().size(), 12u);
  EXPECT_EQ(e.load_policies_yaml("policies: []").added, 0u);
}

TEST(EngineRecording, FollowsTheFixedOrderForEveryOperation) {
  std::vector<Told> log;
  EngineOptions options;
  options.sink = std::make_unique<RecordingSink>(log);
  Engine e(std::move(options));
  register_tool(e, "t");
  const EventId a = e.ingest("hello", TrustLevel::User, nullptr);
  const Decision d = e.propose("t", "{}", std::nullopt, {});
  const EventId r = e.record_result(d.event_id, "out", 0);
  // For each operation the sink hears "event" before "content", and the content kind follows the
  // operation: ingest 0, propose 1, record_result 2.
  EXPECT_EQ(log, (std::vector<Told>{{"event", a}, {"content0:hello", a}, {"event", d.event_id},
                                    {"content1:{}", d.event_id}, {"event", r}, {"content2:out", r}}));
  EXPECT_EQ(e.session_events(), (std::vector<EventId>{0, 1, 2}));
}

TEST(EngineEdgeModes, ChooseTheParentsOfEachKindOfEvent) {
  // The sources repeat id 1 and name id 9, which is never stored, so the test shows how each mode
  // treats duplicates and unknown ids. The tool "t" is never registered, yet the proposal is still
  // stored.
  const std::vector<EventId> sources{1, 9, 1, 0};
  struct Case {
    EdgeMode mode;
    std::vector<EventId> content_parents, proposal_parents;
  };
  // Session: parents are every earlier session event. SessionAndInputs adds only the sources not
  // already present, here just 9. InputsOnly gives content no parents and takes the sources
  // exactly as given, duplicates and order included.
  for (const Case& c : {Case{EdgeMode::Session, {0, 1}, {0, 1, 2}},
                        Case{EdgeMode::SessionAndInputs, {0, 1}, {0, 1, 2, 9}},
                        Case{EdgeMode::InputsOnly, {}, {1, 9, 1, 0}}}) {
    SCOPED_TRACE(int(c.mode));
    Engine e = engine_in(c.mode);
    e.ingest("a", TrustLevel::User, nullptr);
    e.ingest("b", TrustLevel::User, nullptr);
    EXPECT_EQ(parents(e, e.ingest("c", TrustLevel::User, nullptr)), c.content_parents);
    const Decision d = e.propose("t", "", std::nullopt, sources);
    EXPECT_EQ(parents(e, d.event_id), c.proposal_parents);
    // In every mode a result's only parent is its proposal.
    EXPECT_EQ(parents(e, e.record_result(d.event_id, "", 0)), (std::vector<EventId>{d.event_id}));
  }
}

TEST(EngineIngest, ReadsChannelAndSenderFromMetadata) {
  struct Case {
    std::optional<Metadata> metadata;
    std::string channel, sender;
  };
  // "sender" wins over "sender_id", "sender_id" is used only when "sender" is absent, unknown keys
  // are ignored, and a missing key leaves an empty string.
  for (const Case& c : {Case{std::nullopt, "", ""}, Case{Metadata{}, "", ""},
                        Case{Metadata{{"sender_id", "u1"}}, "", "u1"},
                        Case{Metadata{{"sender", "s"}, {"sender_id", "u1"}}, "", "s"},
                        Case{Metadata{{"channel", "chat"}, {"other", "x"}}, "chat", ""}}) {
    Engine e(EdgeMode::Session);
    const EventId id = e.ingest("x", TrustLevel::System, c.metadata ? &*c.metadata : nullptr);
    const auto& payload = std::get<graph::ContentIngested>(e.store().get(id)->payload);
    EXPECT_EQ(payload.channel, c.channel);
    EXPECT_EQ(payload.sender, c.sender);
    EXPECT_EQ(payload.content_hash, graph::blake3_digest("x"));
    EXPECT_EQ(payload.content_len, 1u);
  }
}

TEST(EngineLabels, UntrustedContentIsExternalAndLabelsFlowForward) {
  Engine e(EdgeMode::Session);
  const EventId user = e.ingest("u", TrustLevel::User, nullptr);
  // A label may be set on an id that has not been handed out yet.
  e.set_label(5, "pre");  // an id not handed out yet
  const EventId page = e.ingest("p", TrustLevel::External, nullptr);
  const EventId later = e.ingest("l", TrustLevel::User, nullptr);
  // External trust labels the event "external", and in Session mode the later user event inherits
  // that label through its session parents.
  EXPECT_FALSE(e.is_traced_to(user, "external"));
  EXPECT_TRUE(e.is_traced_to(page, "external"));
  EXPECT_TRUE(e.is_traced_to(later, "external"));

  e.set_label(user, "mine");
  EXPECT_TRUE(e.is_traced_to(user, "mine"));
  // set_label changes only the labelled event and events recorded afterwards; labels are not
  // pushed into events that already exist.
  EXPECT_FALSE(e.is_traced_to(page, "mine"));  // recorded before the label was set
  EXPECT_TRUE(e.is_traced_to(e.ingest("n", TrustLevel::System, nullptr), "mine"));

  e.ingest("4", TrustLevel::User, nullptr);
  EXPECT_TRUE(e.is_traced_to(5, "pre"));  // set ahead of time, kept at trust level user
  // Content at Unknown trust is labelled like external content, and its labels replace whatever
  // was set on that id beforehand.
  Engine f(EdgeMode::InputsOnly);
  f.set_label(0, "pre");
  f.ingest("x", TrustLevel::Unknown, nullptr);
  EXPECT_FALSE(f.is_traced_to(0, "pre"));  // replaced by {"external"}
  EXPECT_TRUE(f.is_traced_to(0, "external"));
}

TEST(EnginePropose, RecordsTheCallWhateverTheDecision) {
  Engine e(EdgeMode::Session);
  // The key "b" appears twice: the stored param_keys are sorted and each key appears once. The
  // denied proposal still joins the session.
  const Decision d = e.propose("missing", R"({"b":1,"a":2,"b":3})", "why", {});
  EXPECT_FALSE(d.allowed);
  EXPECT_EQ(d.outcome, Outcome::Deny);
  EXPECT_EQ(d.rule_id, "korvel.builtin.unregistered-tool");
  EXPECT_EQ(d.reason, "Tool 'missing' is not registered");
  const auto& payload = std::get<graph::ToolCallProposed>(e.store().get(d.event_id)->payload);
  EXPECT_EQ(payload.param_keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(payload.note, "why");
  EXPECT_EQ(e.session_events(), (std::vector<EventId>{d.event_id}));

  register_tool(e, "t");
  // Params that are not an object yield no keys, while params_len still counts the raw bytes:
  // "[1]" is 3.
  const Decision ok = e.propose("t", "[1]", std::nullopt, {});
  EXPECT_TRUE(ok.allowed);
  EXPECT_EQ(ok.reason, "");
  EXPECT_FALSE(ok.rule_id);
  const auto& p2 = std::get<graph::ToolCallProposed>(e.store().get(ok.event_id)->payload);
  EXPECT_TRUE(p2.param_keys.empty());
  EXPECT_EQ(p2.params_len, 3u);
}

TEST(EngineResults, FlaggedOutputIsInjectedAndTaintsLaterCalls) {
  Engine e(EdgeMode::Session);
  register_tool(e, "t");
  const Decision d = e.propose("t", "", std::nullopt, {});
  const EventId clean = e.record_result(d.event_id, "fine", 7);
  EXPECT_FALSE(e.is_traced_to(clean, "injected"));
  // The output matches a sensitive-content pattern, so the result is labelled "injected". The
  // result code -1 is stored unchanged as 0xffffffff.
  const EventId dirty = e.record_result(d.event_id, "key sk-abcdefghijklmnopqrstuvwxyz", static_cast<std::uint32_t>(-1));
  EXPECT_TRUE(e.is_traced_to(dirty, "injected"));
  const auto& payload = std::get<graph::ToolResultRecorded>(e.store().get(dirty)->payload);
  EXPECT_EQ(payload.tool, "t");
  EXPECT_EQ(payload.result_code, 0xffffffffu);
  const Decision after = e.propose("t", "", std::nullopt, {});
  // In Session mode the next proposal has the injected result among its parents and is denied by
  // the tainted-data rule.
  EXPECT_EQ(after.rule_id, "korvel.default.tainted-data-block");

  // An unknown call id is accepted: the result is stored with an empty tool name and still lists
  // 999 as its parent, and output bytes that are not valid UTF-8 are accepted too.
  const EventId orphan = e.record_result(999, "\xff\xfe", 0);
  EXPECT_EQ(std::get<graph::ToolResultRecorded>(e.store().get(orphan)->payload).tool, "");
  EXPECT_EQ(e.store().causal_chain(orphan), (std::vector<EventId>{999}));
}

// The detector families an engine is built with decide which outputs are "injected".
TEST(EngineResults, DetectorFamiliesDecideWhichOutputsAreInjected) {
  using sanitizer::Detectors;
  using sanitizer::Family;
  const std::string access_key = "AKIA" + std::string("Q7K9N6Z2C6D8S0O9");
  const std::string commit = "commit da39a3ee5e6b4b0d3255bfef95601890afd80709";
  struct Row {
    const char* name;
    Detectors detectors;
    std::string output;
    bool injected;
  };
  // The default set flags the 40-hex-digit commit id but misses the access key. Adding Credentials
  // catches the key, even after a stray byte, and NoLongHex stops only the long-hex match.
  const Row rows[] = {
      {"default misses an upper-case access key", Detectors{}, access_key, false},
      {"credentials catch it", Detectors{}.with(Family::Credentials), access_key, true},
      {"credentials catch it beside a stray byte", Detectors{}.with(Family::Credentials),
       "\xff" + access_key, true},
      {"cards catch a grouped card", Detectors{}.with(Family::PaymentCards), "4111 1111 1111 1111",
       true},
      {"ibans catch an IBAN", Detectors{}.with(Family::Iban), "DE89370400440532013000", true},
      {"default flags a commit id", Detectors{}, commit, true},
      {"no_long_hex lets it pass", Detectors{}.with(Family::NoLongHex), commit, false},
      {"no_long_hex keeps the other five", Detectors{}.with(Family::NoLongHex), "123-45-6789", true},
  };
  for (const Row& row : rows) {
    EngineOptions options;
    options.detectors = row.detectors;
    Engine e(std::move(options));
    EXPECT_EQ(e.detectors(), row.detectors);
    register_tool(e, "t");
    const Decision d = e.propose("t", "", std::nullopt, {});
    const EventId result = e.record_result(d.event_id, row.output, 0);
    EXPECT_EQ(e.is_traced_to(result, "injected"), row.injected) << row.name;
    const Decision after = e.propose("t", "", std::nullopt, {});
    // Each flagged output makes the next proposal fail, showing that the detector choice reaches
    // policy decisions.
    EXPECT_EQ(after.allowed, !row.injected) << row.name;
  }
}

TEST(EngineExplain, SummarisesTheChainAndItsLabels) {
  EngineOptions options;
  // The repeated trailing slash on the base collapses to one before "trace/event_<id>" is
  // appended.
  options.viewer_base_url = "https://viewer.example//";
  Engine e(std::move(options));
  EXPECT_FALSE(e.explain(0));
  e.ingest("a", TrustLevel::External, nullptr);  // 0 {external}
  e.ingest("b", TrustLevel::User, nullptr);      // 1 {external}
  const Explain first = *e.explain(0);
  EXPECT_EQ(first.summary, "Event 0 [external]. Chain: no predecessors.");
  EXPECT_TRUE(first.chain.empty());
  const Explain second = *e.explain(1);
  // The chain lists ancestors in order, each followed by its labels in parentheses.
  EXPECT_EQ(second.summary, "Event 1 [external]. Chain: 0(external).");
  EXPECT_EQ(second.viewer_url, "https://viewer.example/trace/event_1");

  Engine plain(EdgeMode::InputsOnly);
  plain.ingest("a", TrustLevel::System, nullptr);
  plain.ingest("b", TrustLevel::System, nullptr);
  plain.set_label(0, "x");
  // Event 0 is labelled before the proposal is recorded, so the proposal inherits "x". The unknown
  // source 42 still appears in the chain, unlabelled ids are written bare, and without a viewer
  // base there is no link.
  const EventId call = plain.propose("t", "", std::nullopt, std::vector<EventId>{0, 1, 42}).event_id;
  EXPECT_EQ(plain.explain(call)->summary, "Event 2 [x]. Chain: 0(x) \u2192 1 \u2192 42.");
  EXPECT_FALSE(plain.explain(call)->viewer_url);
}

TEST(EngineRateLimit, TheThirtyFirstCallWithinAMinuteIsDeniedAndDenialsCount) {
  ManualClock time;
  EngineOptions options;
  options.clock = time.clock();
  Engine e(std::move(options));
  register_tool(e, "t");
  // All 31 calls share the stamp 1,000,000; the 31st is denied, and because denied proposals are
  // stored, they count towards the limit too.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(e.propose("t", "", std::nullopt, {}).allowed) << i;
  EXPECT_EQ(e.propose("t", "", std::nullopt, {}).rule_id, "korvel.default.rate-limit");
  time.now += 59'999;  // every call is still within the window
  EXPECT_EQ(e.propose("t", "", std::nullopt, {}).rule_id, "korvel.default.rate-limit");
  time.now += 60'000;
  // At 1,119,999 the 31 calls stamped 1,000,000 have fallen outside the minute, so this call is
  // allowed.
  EXPECT_TRUE(e.propose("t", "", std::nullopt, {}).allowed);
  time.now -= 120'000;  // the clock stepped back: the later stamps still count
  EXPECT_EQ(e.propose("t", "", std::nullopt, {}).rule_id, "korvel.default.rate-limit");
}

// One clock stamps the records and times the evaluation: with a clock that counts its readings,
// each evaluated proposal takes two readings, its stamp and then its evaluation's.
TEST(EngineClock, StoreAndEvaluatorReadTheSameClock) {
  EngineOptions options;
  // Each reading returns the next count. Registering a tool takes no reading, so the ingest is
  // stamped 0, the first proposal 1 and its evaluation reads 2, which leaves 3 for the second
  // proposal.
  options.clock = [readings = std::uint64_t{0}]() mutable { return readings++; };
  Engine e(std::move(options));
  register_tool(e, "t");
  const EventId content = e.ingest("x", TrustLevel::User, nullptr);
  const EventId first = e.propose("t", "", std::nullopt, {}).event_id;
  const EventId second = e.propose("t", "", std::nullopt, {}).event_id;
  EXPECT_EQ(e.store().get(content)->timestamp_ms, 0u);
  EXPECT_EQ(e.store().get(first)->timestamp_ms, 1u);
  EXPECT_EQ(e.store().get(second)->timestamp_ms, 3u);
}
}  // namespace
}  // namespace korvel
