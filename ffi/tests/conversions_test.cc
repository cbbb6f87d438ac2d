// What the engine receives from the C calls, for the conversions a host cannot observe through
// the interface itself: ingest metadata, the tool registry entry, the note and tool name of a
// proposal, the stored result code. The calls are made through korvel.h; the engine behind the
// handle is then inspected directly.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "engine.h"
#include "graph/event.h"
#include "handles.h"
#include "korvel.h"

namespace {

using korvel::graph::ContentIngested;
using korvel::graph::ToolCallProposed;
using korvel::graph::ToolResultRecorded;
using korvel::policy::RiskLevel;

// Owns one engine from korvel_engine_new for the length of a test and frees it on destruction.
// Copying is deleted so that the engine is freed exactly once.
struct Handle {
  Handle() : raw(korvel_engine_new()) {}
  ~Handle() { korvel_engine_free(raw); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  template <typename Payload>
  const Payload& payload(std::uint64_t id) const {
    // Looks the event up by id in the engine's own store, bypassing the C interface. The host
    // cannot read these fields back through that interface.
    const auto* record = raw->engine.store().get(id);
    EXPECT_NE(record, nullptr);
    // std::get throws std::bad_variant_access if the stored event holds another payload kind, and
    // gtest reports that as a failure.
    return std::get<Payload>(record->payload);
  }

  KorvelEngine* raw;
};

struct MetadataCase {
  const char* name;
  // The null_pointer case uses a default std::string_view, so korvel_ingest receives a null
  // pointer with length zero.
  std::string_view json;  // data() null: a null pointer
  std::string_view channel;
  std::string_view sender;
};

// Test names carry the case name rather than a dump of its bytes.
void PrintTo(const MetadataCase& c, std::ostream* os) { *os << c.name; }

class Metadata : public testing::TestWithParam<MetadataCase> {};

// Metadata contributes channel and sender only when the whole object is readable. Otherwise both
// stay empty. For example, number_among_texts has channel "c" and sender "s" but expects both
// empty because one value is a number.
TEST_P(Metadata, ReachesTheEventOrIsDroppedWhole) {
  const MetadataCase& c = GetParam();
  Handle h;
  std::uint64_t id = 0;
  // Content "x" of length 1 with trust 2. The call must return KORVEL_OK for every metadata case,
  // so bad metadata never makes ingest fail.
  ASSERT_EQ(korvel_ingest(h.raw, "x", 1, 2, c.json.data(), c.json.size(), &id), KORVEL_OK);
  const auto& content = h.payload<ContentIngested>(id);
  EXPECT_EQ(content.channel, c.channel);
  EXPECT_EQ(content.sender, c.sender);
}

INSTANTIATE_TEST_SUITE_P(
    Ingest, Metadata,
    testing::Values(
        MetadataCase{"channel_and_sender", R"({"channel":"chat","sender":"ann","x":"y"})", "chat", "ann"},
        MetadataCase{"sender_id_stands_in", R"({"sender_id":"u7"})", "", "u7"},
        MetadataCase{"escapes_are_read", R"({"channel":"a\"\u00e9\n"})", "a\"\xc3\xa9\n", ""},
        MetadataCase{"later_duplicate_wins", R"({"channel":"a","channel":"b"})", "b", ""},
        MetadataCase{"whitespace_around", " \t{\"channel\":\"c\"}\r\n", "c", ""},
        MetadataCase{"number_among_texts", R"({"channel":"c","sender":"s","n":1})", "", ""},
        MetadataCase{"null_value", R"({"channel":"c","n":null})", "", ""},
        MetadataCase{"array", R"(["channel","c"])", "", ""},
        MetadataCase{"trailing_characters", R"({"channel":"c"}x)", "", ""},
        MetadataCase{"two_values", R"({"channel":"c"} {})", "", ""},
        MetadataCase{"not_utf8", "{\"channel\":\"c\",\"k\":\"\xff\"}", "", ""},
        MetadataCase{"truncated", R"({"channel":"c")", "", ""},
        MetadataCase{"empty_object", "{}", "", ""},
        MetadataCase{"null_pointer", std::string_view(), "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Ingest, NullContentWithLengthZeroIsTheEmptyContent) {
  Handle h;
  std::uint64_t id = 0;
  // A null content pointer with length zero is accepted as empty content. It hashes like the empty
  // string, and trust 4 is stored as given.
  ASSERT_EQ(korvel_ingest(h.raw, nullptr, 0, 4, nullptr, 0, &id), KORVEL_OK);
  const auto& content = h.payload<ContentIngested>(id);
  EXPECT_EQ(content.content_len, 0u);
  EXPECT_EQ(content.content_hash, korvel::graph::blake3_digest(""));
  EXPECT_EQ(content.trust_level, 4u);
}

struct ToolCase {
  const char* name;
  std::string_view json;
  // Medium is the fallback whenever risk is absent or unreadable. Category stays nullopt unless a
  // string value survives.
  RiskLevel risk;
  std::optional<std::string> category;
};

void PrintTo(const ToolCase& c, std::ostream* os) { *os << c.name; }

class ToolDescription : public testing::TestWithParam<ToolCase> {};

TEST_P(ToolDescription, GivesTheRegistryEntry) {
  const ToolCase& c = GetParam();
  Handle h;
  // Registration returns KORVEL_OK for every description, including text that is not JSON. Such
  // text falls back to the defaults instead of failing.
  ASSERT_EQ(korvel_register_tool(h.raw, "t", 1, c.json.data(), c.json.size()), KORVEL_OK);
  ASSERT_TRUE(h.raw->engine.tools().contains("t"));
  korvel::policy::ToolInfo info = h.raw->engine.tools().get("t");
  EXPECT_EQ(info.risk, c.risk);
  EXPECT_EQ(info.category, c.category);
}

// Risk words match regardless of case. Unknown words and numbers give Medium. The last duplicate
// key counts even when it is not a string, so "high" then 5 gives Medium, and "x" then null gives
// no category. Category is kept byte for byte.
INSTANTIATE_TEST_SUITE_P(
    RegisterTool, ToolDescription,
    testing::Values(ToolCase{"upper_case_critical", R"({"risk":"CRITICAL"})", RiskLevel::Critical, {}},
                    ToolCase{"upper_case_low", R"({"risk":"LOW"})", RiskLevel::Low, {}},
                    ToolCase{"medium", R"({"risk":"medium"})", RiskLevel::Medium, {}},
                    ToolCase{"unknown_word", R"({"risk":"severe"})", RiskLevel::Medium, {}},
                    ToolCase{"number_risk", R"({"risk":2})", RiskLevel::Medium, {}},
                    ToolCase{"only_category", R"({"category":"files"})", RiskLevel::Medium, "files"},
                    ToolCase{"category_kept_unchanged", R"({"category":" Files ","risk":"high"})",
                             RiskLevel::High, " Files "},
                    ToolCase{"later_duplicate_counts", R"({"risk":"low","risk":"HIGH","category":7})",
                             RiskLevel::High, {}},
                    ToolCase{"later_non_string_duplicate_counts",
                             R"({"risk":"high","risk":5,"category":"x","category":null})", RiskLevel::Medium, {}},
                    ToolCase{"big_number_beside", R"({"risk":"high","n":123456789012345678901234567890})",
                             RiskLevel::High, {}},
                    ToolCase{"array", R"([{"risk":"high"}])", RiskLevel::Medium, {}},
                    ToolCase{"not_json", "risk: high", RiskLevel::Medium, {}},
                    ToolCase{"null_pointer", std::string_view(), RiskLevel::Medium, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RegisterTool, SecondRegistrationReplacesTheEntryWhole) {
  Handle h;
  // 32 is the byte length of the JSON text. The second call's "{}" does not merge with the first
  // entry: category returns to nullopt and risk to Medium.
  ASSERT_EQ(korvel_register_tool(h.raw, "t", 1, R"({"category":"net","risk":"high"})", 32), KORVEL_OK);
  ASSERT_EQ(korvel_register_tool(h.raw, "t", 1, "{}", 2), KORVEL_OK);
  EXPECT_EQ(h.raw->engine.tools().get("t"), (korvel::policy::ToolInfo{std::nullopt, RiskLevel::Medium}));
}

TEST(Propose, ToolAndNoteAreLenientTexts) {
  Handle h;
  std::uint64_t id = 0;
  korvel_propose(h.raw, "calc", 4, R"({"b":1,"a":2})", 13, "why", 3, nullptr, 0, &id);
  EXPECT_EQ(h.payload<ToolCallProposed>(id).tool, "calc");
  EXPECT_EQ(h.payload<ToolCallProposed>(id).note, "why");
  // Parameter keys come out sorted, so {"b":1,"a":2} gives a, b.
  EXPECT_EQ(h.payload<ToolCallProposed>(id).param_keys, (std::vector<std::string>{"a", "b"}));

  // A null tool pointer with length 10 and a null note with length 3 both read as empty strings,
  // and the proposal is still recorded.
  korvel_propose(h.raw, nullptr, 10, "{}", 2, nullptr, 3, nullptr, 0, &id);
  EXPECT_EQ(h.payload<ToolCallProposed>(id).tool, "");
  EXPECT_EQ(h.payload<ToolCallProposed>(id).note, "");

  // Invalid UTF-8 empties the text instead of rejecting the call.
  korvel_propose(h.raw, "a\xff", 2, "{}", 2, "n\xff", 2, nullptr, 0, &id);
  EXPECT_EQ(h.payload<ToolCallProposed>(id).tool, "");
  EXPECT_EQ(h.payload<ToolCallProposed>(id).note, "");
}

TEST(Propose, InputSourcesDoNotChangeTheParents) {
  Handle h;
  std::uint64_t first = 0, second = 0, proposal = 0;
  korvel_ingest(h.raw, "a", 1, 2, nullptr, 0, &first);
  korvel_ingest(h.raw, "b", 1, 2, nullptr, 0, &second);
  // 99 names no event, and second appears twice. The parents still come out as the two ingested
  // events in order, so neither oddity adds an edge.
  const std::uint64_t sources[] = {99, second, second};
  korvel_propose(h.raw, "t", 1, "{}", 2, nullptr, 0, sources, 3, &proposal);
  const auto* record = h.raw->engine.store().get(proposal);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->parents.to_vector(), (std::vector<std::uint64_t>{first, second}));
}

TEST(RecordResult, KeepsTheResultCodeAsItsBitPattern) {
  Handle h;
  std::uint64_t id = 0;
  // Call id 7 was never proposed on this fresh engine, yet recording its result returns KORVEL_OK.
  ASSERT_EQ(korvel_record_result(h.raw, 7, "out", 3, -1, &id), KORVEL_OK);
  // The int32 code is stored as its unsigned 32-bit pattern: -1 gives 4294967295 and INT32_MIN
  // gives 2147483648.
  EXPECT_EQ(h.payload<ToolResultRecorded>(id).result_code, 4294967295u);
  ASSERT_EQ(korvel_record_result(h.raw, 7, "out", 3, INT32_MIN, &id), KORVEL_OK);
  EXPECT_EQ(h.payload<ToolResultRecorded>(id).result_code, 2147483648u);
  // Null output with length zero records an output length of 0.
  ASSERT_EQ(korvel_record_result(h.raw, 7, nullptr, 0, 3, &id), KORVEL_OK);
  EXPECT_EQ(h.payload<ToolResultRecorded>(id).output_len, 0u);
  EXPECT_EQ(h.payload<ToolResultRecorded>(id).result_code, 3u);
}

}  // namespace
