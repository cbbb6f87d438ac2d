/*
 * Tests verify_export against exports built by the test session helpers. Each test builds an
 * engine, takes its export text, and may split it into lines, edit them and join them again before
 * checking the VerifyReport's fields or its JSON. Every whole export and every slice of each edge
 * mode must verify and report where it ends. Each kind of tampering must fail with a given reason
 * at a given line and event, and any changed byte outside the labels must fail. Malformed text,
 * reached bounds and random edits must still produce a report.
 */
#include "audit/verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "audit/session_for_test.h"

namespace korvel::audit {
namespace {

using testing::export_text;
using testing::join_lines;
using testing::mixed_session;
using testing::split_lines;
using Lines = std::vector<std::string>;

// The three edge modes the mode-wide tests loop over; each gives proposals different parents, so
// the same session exports different parent lists and digests in each.
constexpr EdgeMode kModes[] = {EdgeMode::Session, EdgeMode::SessionAndInputs, EdgeMode::InputsOnly};

// Every slice of every mode verifies, and its report ends where the engine's record does.
TEST(Verify, AcceptsEveryExportAndSliceOfEachMode) {
  for (EdgeMode mode : kModes) {
    const Engine e = mixed_session(mode);
    const auto& events = e.store().events();
    const auto decisions = e.decisions().entries();
    for (EventId first = 0; first < events.size(); ++first) {
      // A max of 0 exports every event from first on, as the expected last id below shows; 1 and 4
      // cut the slice short, or not at all near the end.
      for (std::uint64_t max : {0, 1, 4}) {
        SCOPED_TRACE(::testing::Message() << "mode " << int(mode) << " first " << first << " max " << max);
        const VerifyReport report = verify_export(export_text(e, first, max));
        ASSERT_FALSE(report.failure) << report_json(report);
        // For example, with 11 events, first 9 and max 4: min(13, 11) - 1 = 10, the last event, so
        // the slice holds 2 events.
        const EventId last = max == 0 ? events.size() - 1 : std::min<EventId>(first + max, events.size()) - 1;
        EXPECT_EQ(report.first_id, first);
        EXPECT_EQ(report.events, last - first + 1);
        EXPECT_EQ(report.last_integrity, events[last].integrity);
        // decided is the count of decisions whose proposals lie below last + 1. The slice's
        // decisions are those between first_from(first) and it, and its last seal is the chain's
        // seal before index decided.
        const std::size_t decided = e.decisions().first_from(last + 1);
        EXPECT_EQ(report.decisions, decided - e.decisions().first_from(first));
        EXPECT_EQ(report.last_seal, e.decisions().seal_before(decided));
      }
    }
    // rfind with position 0 only matches at the start, so this checks that the JSON opens with
    // these members in this order for the whole mixed-session export.
    EXPECT_EQ(report_json(verify_export(export_text(e))).rfind(R"({"decisions":5,"events":11,"first_id":0,"last_id":10,)", 0),
              0u);
  }
}

// Replaces the first occurrence of from in one line. An ASSERT in a void helper returns only from
// the helper, so a missing text fails the test while the case goes on.
void edit(Lines& lines, std::size_t index, std::string_view from, std::string_view to) {
  const std::size_t at = lines.at(index).find(from);
  ASSERT_NE(at, std::string::npos) << from << " not in " << lines[index];
  lines[index].replace(at, from.size(), to);
}

// Changes the hex digit right after `marker`.
void flip_digit_after(Lines& lines, std::size_t index, std::string_view marker) {
  const std::size_t at = lines.at(index).find(marker);
  ASSERT_NE(at, std::string::npos) << marker;
  // Toggling between '0' and '1' (any other digit becomes '0') keeps a lower-case hex digit, so
  // the line still parses and the change reaches the digest or seal comparison, not MalformedLine.
  char& digit = lines[index][at + marker.size()];
  digit = digit == '0' ? '1' : '0';
}

// Changes the first hex digit of the digest of member `key`.
void bump_digest(Lines& lines, std::size_t index, std::string_view key) {
  // The marker ends with the opening quote of the value, so the digit flipped is the value's first
  // one.
  flip_digit_after(lines, index, "\"" + std::string(key) + "\":\"");
}

// One tampering case; line and event_id are only compared when failure is set.
struct Tampering {
  const char* name;
  EdgeMode mode;
  EventId first_id;  // of the export tampered with; above 0 a slice, whose line 1 is its anchor
  std::function<void(Lines&)> change;
  std::optional<Failure> failure;  // nothing: the export still verifies
  std::uint64_t line = 0;
  std::optional<EventId> event_id;
};

// The mixed session's ids: 0, 1 content (1 external); 2 proposal (allowed) and 3 its result;
// 4 denied, 5 escalated, 6 unregistered; 7 a result answering content 0; 8 a result for an
// unknown call; 9 content; 10 a proposal. In a whole export, event n is on line n + 1.
TEST(Verify, CatchesEachTamperingAtItsLine) {
  constexpr EdgeMode S = EdgeMode::Session;
  constexpr EdgeMode I = EdgeMode::InputsOnly;
  constexpr auto kDigest = Failure::DigestMismatch;
  constexpr auto kSeal = Failure::SealMismatch;
  const Tampering cases[] = {
      // One byte of each kind of sealed field.
      {"a text", S, 0, [](Lines& l) { edit(l, 0, R"("channel":"chat")", R"("channel":"chap")"); }, kDigest, 1, 0},
      {"an escaped text", S, 0, [](Lines& l) { edit(l, 1, R"(\"quoted\")", R"(\"quoteD\")"); }, kDigest, 2, 1},
      {"an escape for its byte", S, 0, [](Lines& l) { edit(l, 1, R"(\u0001)", R"(\u0002)"); }, kDigest, 2, 1},
      {"the sender", S, 0, [](Lines& l) { edit(l, 0, "alice", "alicf"); }, kDigest, 1, 0},
      {"a content digest", S, 0, [](Lines& l) { bump_digest(l, 1, "content_hash"); }, kDigest, 2, 1},
      {"a content length", S, 0, [](Lines& l) { edit(l, 0, R"("content_len":5)", R"("content_len":6)"); }, kDigest, 1, 0},
      {"a trust level", S, 0, [](Lines& l) { edit(l, 1, R"("trust_level":3)", R"("trust_level":4)"); }, kDigest, 2, 1},
      {"a time stamp", S, 0, [](Lines& l) { edit(l, 3, "0123,", "0124,"); }, kDigest, 4, 3},
      {"the schema version", S, 0, [](Lines& l) { edit(l, 2, R"("schema_version":1)", R"("schema_version":2)"); },
       Failure::UnsupportedSchema, 3, 2},
      {"a tool name", S, 0, [](Lines& l) { edit(l, 2, R"("tool":"fetch")", R"("tool":"fetcH")"); }, kDigest, 3, 2},
      {"a parameter key", S, 0, [](Lines& l) { edit(l, 2, R"("url"])", R"("urk"])"); }, kDigest, 3, 2},
      {"a parameter key dropped", S, 0, [](Lines& l) { edit(l, 2, R"(["depth","url"])", R"(["url"])"); }, kDigest, 3, 2},
      {"a note", S, 0, [](Lines& l) { edit(l, 2, "look it up", "look it up!"); }, kDigest, 3, 2},
      {"a parameters digest", S, 0, [](Lines& l) { bump_digest(l, 2, "params_hash"); }, kDigest, 3, 2},
      {"a parameters length", S, 0, [](Lines& l) { edit(l, 2, R"("params_len":37)", R"("params_len":36)"); }, kDigest, 3, 2},
      {"an output digest", S, 0, [](Lines& l) { bump_digest(l, 3, "output_hash"); }, kDigest, 4, 3},
      {"an output length", S, 0, [](Lines& l) { edit(l, 3, R"("output_len":7)", R"("output_len":8)"); }, kDigest, 4, 3},
      {"the reserved field", S, 0, [](Lines& l) { edit(l, 3, R"("reserved":0)", R"("reserved":1)"); }, kDigest, 4, 3},
      {"a result code", S, 0, [](Lines& l) { edit(l, 7, "4294967295", "4294967294"); }, kDigest, 8, 7},
      {"an event's own digest", S, 0, [](Lines& l) { bump_digest(l, 4, "integrity"); }, kDigest, 5, 4},
      {"an id", S, 0, [](Lines& l) { edit(l, 5, R"("id":5)", R"("id":6)"); }, Failure::GapInIds, 6, 6},
      // Labels are not sealed.
      {"a label changed", S, 0, [](Lines& l) { edit(l, 0, R"(["reviewed"])", R"(["reviewer"])"); }, {}, 0, {}},
      {"a label added", S, 0, [](Lines& l) { edit(l, 3, R"(["external"])", R"(["external","fine"])"); }, {}, 0, {}},
      // Decisions.
      {"an outcome", S, 0, [](Lines& l) { edit(l, 4, R"("outcome":"deny")", R"("outcome":"allow")"); }, kSeal, 5, 4},
      {"a reason", S, 0, [](Lines& l) { edit(l, 5, "a human", "a robot"); }, kSeal, 6, 5},
      {"a rule id", S, 0, [](Lines& l) { edit(l, 6, "unregistered-tool", "unregistered-toot"); }, kSeal, 7, 6},
      {"a rule id removed", S, 0, [](Lines& l) { edit(l, 5, R"("host.review-payments")", "null"); }, kSeal, 6, 5},
      {"a rule id given", S, 0, [](Lines& l) { edit(l, 2, "null", R"("korvel.default.none")"); }, kSeal, 3, 2},
      {"a seal", S, 0, [](Lines& l) { bump_digest(l, 2, "seal"); }, kSeal, 3, 2},
      // Lines.
      {"a line dropped", S, 0, [](Lines& l) { l.erase(l.begin() + 4); }, Failure::GapInIds, 5, 5},
      {"the first line dropped", S, 0, [](Lines& l) { l.erase(l.begin()); }, Failure::GapInIds, 1, 1},
      {"two lines swapped", S, 0, [](Lines& l) { std::swap(l[2], l[3]); }, Failure::GapInIds, 3, 3},
      {"a line duplicated", S, 0, [](Lines& l) { l.insert(l.begin() + 2, l[2]); }, Failure::IdOutOfOrder, 4, 2},
      // Parents.
      {"a parent removed from all_before", S, 0, [](Lines& l) { edit(l, 9, R"("all_before":9)", R"("all_before":8)"); },
       kDigest, 10, 9},
      {"a parent removed from ids", I, 0, [](Lines& l) { edit(l, 4, "[1,999,7,1]", "[1,999,7]"); }, kDigest, 5, 4},
      {"a parent added", S, 0, [](Lines& l) { edit(l, 3, R"("ids":[2])", R"("ids":[2,1])"); }, kDigest, 4, 3},
      {"parents reordered", I, 0, [](Lines& l) { edit(l, 10, "[8,9]", "[9,8]"); }, kDigest, 11, 10},
      {"a parent beyond all earlier ids", S, 0, [](Lines& l) { edit(l, 3, R"("all_before":0)", R"("all_before":4)"); },
       Failure::MalformedLine, 4, 3},
      // Slices: line 1 is the anchor.
      {"an anchor digest", S, 4, [](Lines& l) { flip_digit_after(l, 0, R"("all_before":[")"); }, kDigest, 2, 4},
      {"an anchor's named digest", I, 4, [](Lines& l) { bump_digest(l, 0, "integrity"); }, kDigest, 5, 7},
      {"a parent missing from the anchor", I, 4,
       [](Lines& l) { edit(l, 0, l[0].substr(l[0].find(R"({"id":1,)"), 87), ""); edit(l, 0, "},]", "}]"); },
       Failure::MissingParent, 2, 4},
      {"the anchor's previous seal", S, 4, [](Lines& l) { bump_digest(l, 0, "previous_seal"); }, kSeal, 2, 4},
      {"the anchor dropped", S, 4, [](Lines& l) { l.erase(l.begin()); }, Failure::GapInIds, 1, 4},
  };
  // Each case rebuilds its session and export, so one case's edits never reach the next.
  for (const Tampering& c : cases) {
    SCOPED_TRACE(c.name);
    Lines lines = split_lines(export_text(mixed_session(c.mode), c.first_id));
    c.change(lines);
    const VerifyReport report = verify_export(join_lines(lines));
    EXPECT_EQ(report.failure, c.failure) << report_json(report);
    // Cases that must still verify, the label edits, have no line or event to compare.
    if (!c.failure) continue;
    EXPECT_EQ(report.line, c.line) << report_json(report);
    EXPECT_EQ(report.event_id, c.event_id) << report_json(report);
  }
}

// An export cut after a whole line reads as a shorter export: the report's last id and digest
// are what a host compares with the record it expects.
TEST(Verify, ReportsWhereAShortenedExportEnds) {
  const Engine e = mixed_session(EdgeMode::Session);
  Lines lines = split_lines(export_text(e));
  // A cut after a whole line still verifies; only the event count and the last digest show that
  // the record is shorter than the engine's.
  lines.pop_back();
  const VerifyReport report = verify_export(join_lines(lines));
  ASSERT_FALSE(report.failure);
  EXPECT_EQ(report.events, 10u);
  EXPECT_EQ(report.last_integrity, e.store().events()[9].integrity);
  EXPECT_NE(report.last_integrity, e.store().events().back().integrity);
}

// A session without ids that name no earlier event (whose digests those ids do not enter), so
// that every byte outside the labels is sealed: a change to any of them must fail.
Engine small_session(EdgeMode mode) {
  // A fixed clock makes the time stamps, and so the digests, the same on every run.
  EngineOptions options;
  options.edge_mode = mode;
  options.clock = [] { return testing::kSessionClockMs; };
  Engine e(std::move(options));
  e.tools().register_tool("fetch", policy::ToolInfo{"web", policy::RiskLevel::Low});
  e.tools().register_tool("http_post", policy::ToolInfo{"network_outbound", policy::RiskLevel::High});
  const Metadata chat{{"channel", "chat"}, {"sender", "alice"}};
  e.ingest("hello", TrustLevel::User, &chat);
  e.ingest("<html>", TrustLevel::External, nullptr);
  // Only ids of events already recorded are given as inputs, so every parent id enters a digest.
  const EventId call = e.propose("fetch", R"({"url":"x"})", "why", std::vector<EventId>{0}).event_id;
  e.record_result(call, "out", 0);
  e.propose("http_post", "{}", std::nullopt, std::vector<EventId>{1});
  return e;
}

// True when at lies inside the labels array of its own line. It finds the last "labels":[ before
// at and the line break before at; if that break comes after the opening, the opening belongs to
// an earlier line. Otherwise at counts when it is before the next ']'.
bool inside_labels(const std::string& text, std::size_t at) {
  const std::size_t open = text.rfind("\"labels\":[", at);
  const std::size_t line = text.rfind('\n', at == 0 ? 0 : at - 1);
  if (open == std::string::npos || (line != std::string::npos && line > open)) return false;
  return at < text.find(']', open);
}

TEST(Verify, RejectsAChangeToAnySealedByte) {
  for (EdgeMode mode : kModes) {
    const Engine e = small_session(mode);
    // A slice from id 3 puts an anchor line in the text, so its bytes are flipped too.
    for (EventId first : {0, 3}) {
      const std::string text = export_text(e, first);
      for (std::size_t at = 0; at < text.size(); ++at) {
        if (inside_labels(text, at)) continue;
        // 0x01 turns a character into its neighbouring code; 0x80 turns an ASCII byte into one at
        // or above 0x80.
        for (unsigned char flip : {0x01, 0x80}) {
          std::string changed = text;
          changed[at] = static_cast<char>(changed[at] ^ flip);
          const VerifyReport report = verify_export(changed);
          ASSERT_TRUE(report.failure) << "mode " << int(mode) << " first " << first << ": byte " << at << " of\n"
                                      << changed;
        }
      }
    }
  }
}

TEST(Verify, RejectsMalformedInputWithAReport) {
  const std::string good = export_text(small_session(EdgeMode::Session));
  const Lines lines = split_lines(good);
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    std::uint64_t line;
  };
  const Case cases[] = {
      {"not JSON", "hello\n", 1},
      {"JSON of another shape", "{\"a\":1}\n", 1},
      {"1 MiB of [", std::string(1 << 20, '['), 1},
      {"1 MiB of [ as a line", std::string(1 << 20, '[') + "\n", 1},
      {"an id over 64 bits", with(R"("id":0)", R"("id":18446744073709551616)"), 1},
      {"a length over 32 bits", with(R"("content_len":5)", R"("content_len":4294967296)"), 1},
      {"a trust level over 8 bits", with(R"("trust_level":2)", R"("trust_level":258)"), 1},
      {"a negative number", with(R"("content_len":5)", R"("content_len":-5)"), 1},
      {"a leading zero", with(R"("content_len":5)", R"("content_len":05)"), 1},
      {"invalid UTF-8", with("alice", "al\xffice"), 1},
      {"an overlong UTF-8 form", with("alice", "al\xc0\xafice"), 1},
      {"a raw control character", with("alice", "al\tice"), 1},
      {"an escape the export does not write", with("alice", "\\u0061lice"), 1},
      {"an escaped solidus", with("alice", "al\\/ice"), 1},
      {"upper-case hex", with("\"integrity\":\"", "\"integrity\":\"A"), 1},
      {"white space", with("\"id\":0", "\"id\": 0"), 1},
      {"a member too many", with("\"id\":0", "\"extra\":1,\"id\":0"), 1},
      {"CR LF line ends", join_lines({lines[0] + "\r", lines[1]}), 1},
      {"a missing last line feed", good.substr(0, good.size() - 1), 5},
      {"an empty line", join_lines({lines[0], "", lines[1]}), 2},
      {"a line cut short", join_lines({lines[0], lines[1].substr(0, 40)}), 2},
      {"a NUL byte", with("alice", std::string("al\0ice", 6)), 1},
      {"an anchor after the first line", lines[0] + "\n" + split_lines(export_text(small_session(EdgeMode::Session), 3))[0] + "\n", 2},
      {"an anchor alone", split_lines(export_text(small_session(EdgeMode::Session), 3))[0] + "\n", 1},
      {"an anchor for id 0", R"({"all_before":[],"first_id":0,"kind":"anchor","named":[],"previous_seal":")" +
                                 std::string(64, '0') + "\"}\n" + good, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VerifyReport report = verify_export(c.text);
    EXPECT_EQ(report.failure, Failure::MalformedLine) << report_json(report);
    EXPECT_EQ(report.line, c.line) << report_json(report);
    EXPECT_FALSE(report.detail.empty());
  }
}

TEST(Verify, ReachingABoundFails) {
  const std::string text = export_text(mixed_session(EdgeMode::Session));
  struct Case {
    const char* name;
    VerifyLimits limits;
    std::uint64_t line;
  };
  const Case cases[] = {
      {"export bytes", {.max_export_bytes = text.size() - 1}, 0},
      {"line bytes", {.max_event_line_bytes = 300}, 1},
      {"events", {.max_events = 3}, 4},
      {"hashing", {.max_hashed_bytes = 4 * 1024}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VerifyReport report = verify_export(text, c.limits);
    EXPECT_EQ(report.failure, Failure::LimitExceeded) << report_json(report);
    EXPECT_EQ(report.line, c.line);
  }
  // A text exactly max_export_bytes long verifies, so that bound fails only above it.
  EXPECT_FALSE(verify_export(text, {.max_export_bytes = text.size()}).failure);
}

TEST(Verify, ReportIsOneCompactObject) {
  // Empty text verifies as an export of no events: null ids, an all-zero seal, ok true. Members
  // appear in name order.
  EXPECT_EQ(report_json(verify_export("")),
            R"({"decisions":0,"events":0,"first_id":null,"last_id":null,"last_integrity":null,)"
            R"("last_seal":"0000000000000000000000000000000000000000000000000000000000000000","ok":true})");
  // A failing report carries detail, event_id, line and reason instead of the counts.
  EXPECT_EQ(report_json(verify_export("{}\n")),
            R"({"detail":"expected the first member of an event line or an anchor line at byte 1",)"
            R"("event_id":null,"line":1,"ok":false,"reason":"malformed line"})");
}

// Random edits of an export: whatever they make of it, the verifier answers with a report.
TEST(Verify, SurvivesRandomEdits) {
  // A slice from id 2 puts an anchor line among the text that gets edited.
  const std::string text = export_text(mixed_session(EdgeMode::SessionAndInputs), 2);
  // The seed is traced so that a failing run can be repeated.
  const std::uint32_t seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  // below(n) draws uniformly from [0, n - 1] and needs n > 0. The loop stops once the text is
  // empty, so the draws from changed.size() always have a byte to pick.
  auto below = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 3'000; ++round) {
    std::string changed = text;
    for (int edits = 1 + int(below(4)); edits > 0 && !changed.empty(); --edits) {
      const std::size_t at = below(changed.size());
      // Edits, in order: overwrite a byte; erase up to 63 bytes; insert a copy of up to 63 bytes
      // from elsewhere; insert 1 to 8 copies of one character from a set of JSON, escape and
      // line-feed characters; truncate.
      switch (below(5)) {
        case 0: changed[at] = static_cast<char>(below(256)); break;
        case 1: changed.erase(at, below(64)); break;
        case 2: changed.insert(at, changed.substr(below(changed.size()), below(64))); break;
        case 3: changed.insert(at, std::string(below(8) + 1, "[{\"\\0u9\n"[below(8)])); break;
        default: changed.resize(at); break;
      }
    }
    const VerifyReport report = verify_export(changed);
    // Only the form of the report is checked: the verifier must return, whatever it decides.
    ASSERT_EQ(report_json(report).front(), '{');
  }
}

// A session long enough for the sealer's kept subtrees to reach several levels, with more
// header lengths than one, verifies whole and from its middle.
TEST(Verify, AcceptsALongSession) {
  Engine e(EdgeMode::Session);
  e.tools().register_tool("fetch", policy::ToolInfo{"web", policy::RiskLevel::Low});
  // Content lengths cycle through 0 to 6 and note lengths through 0 to 2, so records of several
  // lengths alternate; every fourth round adds a proposal and its result.
  for (int i = 0; e.store().events().size() < 3'000; ++i) {
    e.ingest(std::string(std::size_t(i % 7), 'c'), TrustLevel::User, nullptr);
    if (i % 4 == 0)
      e.record_result(e.propose("fetch", "{\"k\":1}", std::string(std::size_t(i % 3), 'n'), {}).event_id, "o", 0);
  }
  // The whole export, a slice from the middle, and the last event alone must all verify up to the
  // store's last digest.
  for (EventId first : {0, 1'500, 2'999}) {
    const VerifyReport report = verify_export(export_text(e, first));
    EXPECT_FALSE(report.failure) << report_json(report);
    EXPECT_EQ(report.last_integrity, e.store().events().back().integrity);
  }
}

}  // namespace
}  // namespace korvel::audit
