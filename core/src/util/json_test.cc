#include "util/json.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>
#include <thread>

#include "util/failing_allocator_for_test.h"
#include "util/json_number_errors.h"

namespace korvel::util::json {
namespace {

constexpr std::string_view kRiskAndCategory[] = {"risk", "category"};

// The last "risk" and "category" strings of a text.
std::optional<std::string> risk_of(std::string_view text) { return last_string_values(text, kRiskAndCategory)[0]; }
std::optional<std::string> category_of(std::string_view text) { return last_string_values(text, kRiskAndCategory)[1]; }

TEST(JsonWriter, EscapesExactlyQuotesBackslashesAndControls) {
  struct Case {
    std::string in, out;
  };
  for (const Case& c : {Case{"plain", R"("plain")"}, Case{"q\"b\\", R"("q\"b\\")"},
                        Case{"\b\t\n\f\r", R"("\b\t\n\f\r")"}, Case{std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
                        Case{"/ \x7f", "\"/ \x7f\""}, Case{"\u2192 \xc3\xa9", "\"\u2192 \xc3\xa9\""}}) {
    Writer w;
    w.string(c.in);
    EXPECT_EQ(w.text(), c.out);
  }
}

TEST(JsonWriter, WritesCompactContainers) {
  Writer w;
  w.begin_object().key("a").boolean(false).key("b").begin_array().number(0).number(18446744073709551615u).end_array();
  w.key("c").begin_array().end_array().key("d").null().end_object();
  EXPECT_EQ(w.text(), R"({"a":false,"b":[0,18446744073709551615],"c":[],"d":null})");
}

TEST(JsonStringObject, AcceptsOnlyObjectsOfStrings) {
  EXPECT_EQ(parse_string_object(R"( {"a":"1","b":"x\"y","a":"2"} )"), (StringMap{{"a", "2"}, {"b", "x\"y"}}));
  EXPECT_EQ(parse_string_object("{}"), StringMap{});
  for (const char* bad : {R"({"a":"1","n":2})", R"(["a"])", R"({"a":"1"} x)", R"({"a":"1",})", "", "nul",
                          "\xef\xbb\xbf{}", R"({"a":"\ud800"})", "{\"a\":\"\xff\"}", R"({"a":"1"}{"b":"2"})"})
    EXPECT_FALSE(parse_string_object(bad)) << bad;
}

TEST(JsonStringObject, KeepsOnlyTheNamedMembersButChecksThemAll) {
  const std::string_view keep[] = {"channel"};
  EXPECT_EQ(parse_string_object(R"({"x":"1","channel":"c"})", keep), (StringMap{{"channel", "c"}}));
  EXPECT_FALSE(parse_string_object(R"({"x":1,"channel":"c"})", keep));
}

// Numbers beyond 64-bit integers or the double range are valid JSON; a member that is not
// read must not make the whole text unusable.
TEST(JsonBigNumbers, ReadAsNullSoTheRestOfTheTextStillCounts) {
  EXPECT_EQ(risk_of(R"({"risk":"high","n":123456789012345678901234567890})"), "high");
  EXPECT_EQ(category_of(R"({"x":1e400,"category":"net"})"), "net");
  EXPECT_EQ(object_keys(R"({"z":-99999999999999999999999,"a":"1e400"})"), (std::vector<std::string>{"a", "z"}));
  EXPECT_FALSE(parse_string_object(R"({"a":"1","b":123456789012345678901234567890})"));
  EXPECT_TRUE(object_keys(R"({"a":1e400,})").empty());  // still invalid for another reason
  // Only numbers the grammar allows are read past; malformed ones keep the text invalid.
  for (const char* bad : {R"({"a":-----,"b":1e400})", R"({"a":0123456789012345678901234})", R"({"a":1e309e5})",
                          R"({"a":99999999999999999999-1})", R"({"a":1.5e999.0})", R"({"a":--1234,"b":1e400})"})
    EXPECT_TRUE(object_keys(bad).empty()) << bad;
  EXPECT_EQ(risk_of(R"({"risk":"critical","x":-----})"), std::nullopt);
}

// Error codes of a parser release with and without a separate code for big integers.
enum class CodesWithBigint { SUCCESS, NUMBER_ERROR, BIGINT_ERROR, TAPE_ERROR };
enum class CodesWithoutBigint { SUCCESS, NUMBER_ERROR, TAPE_ERROR };

TEST(JsonBigNumbers, AreRecognisedByEitherErrorCode) {
  EXPECT_TRUE(is_number_beyond_range(CodesWithBigint::BIGINT_ERROR));
  EXPECT_TRUE(is_number_beyond_range(CodesWithBigint::NUMBER_ERROR));
  EXPECT_FALSE(is_number_beyond_range(CodesWithBigint::TAPE_ERROR));
  EXPECT_TRUE(is_number_beyond_range(CodesWithoutBigint::NUMBER_ERROR));
  EXPECT_FALSE(is_number_beyond_range(CodesWithoutBigint::TAPE_ERROR));
  // And the installed parser's own codes, whichever release it is.
  EXPECT_TRUE(is_number_beyond_range(simdjson::NUMBER_ERROR));
  EXPECT_FALSE(is_number_beyond_range(simdjson::TAPE_ERROR));
}

TEST(JsonBigNumbers, GivePairsWrittenAsTheHostWroteThem) {
  EXPECT_EQ(scalar_members(R"({"a":4e-320,"b":123456789012345678901,"c":-1e400})"),
            (std::vector<std::pair<std::string, std::string>>{
                {"a", "4e-320"}, {"b", "123456789012345678901"}, {"c", "-1e400"}}));
}

// A big number written where a member name belongs keeps the text invalid, also when a big
// value before it makes the reader rewrite the text: quoting numbers as the pair reader does must
// not turn one into a name.
TEST(JsonBigNumbers, InANamesPlaceLeaveTheTextInvalid) {
  for (const char* bad : {R"({"a":123456789012345678901,123456789012345678901234567890:2})",
                          R"({"a":1e400,123456789012345678901 :"x"})", R"({"a":-1e999,"b":"c",1e400
:true})"}) {
    EXPECT_TRUE(object_keys(bad).empty()) << bad;
    EXPECT_TRUE(scalar_members(bad).empty()) << bad;
  }
}

TEST(JsonLastStringValues, ReadStringMembersOnlyAndTheLaterDuplicate) {
  const char* text = R"({"risk":"low","risk":"HIGH","category":7})";
  EXPECT_EQ(risk_of(text), "HIGH");
  EXPECT_FALSE(category_of(text));
  text = R"({"risk":"high","risk":5,"category":"x","category":null})";
  EXPECT_FALSE(risk_of(text));  // the later, non-string occurrence counts and is ignored
  EXPECT_FALSE(category_of(text));
  EXPECT_FALSE(risk_of(R"(["risk","high"])"));
  EXPECT_EQ(last_string_values("{}", kRiskAndCategory).size(), 2u);
}

TEST(JsonObjectKeys, SortedWithoutRepeats) {
  EXPECT_EQ(object_keys(R"({"b":1,"a":[],"b":{}})"), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(object_keys("[1]").empty());
  EXPECT_TRUE(object_keys("not json").empty());
}

TEST(JsonScalarMembers, WriteExponentsPlainly) {
  EXPECT_EQ(scalar_members(R"({"a":1e21,"b":1e-7,"c":1.5E+300})"),
            (std::vector<std::pair<std::string, std::string>>{{"a", "1e21"}, {"b", "1e-7"}, {"c", "1.5e300"}}));
}

TEST(JsonScalarMembers, GiveTextsOfBooleansNumbersAndStrings) {
  EXPECT_EQ(scalar_members(R"({"s":"v","t":true,"f":false,"i":-7,"u":18446744073709551615,"d":1.5,"e":2.0,"n":null,"a":[],"o":{}})"),
            (std::vector<std::pair<std::string, std::string>>{
                {"d", "1.5"}, {"e", "2.0"}, {"f", "false"}, {"i", "-7"}, {"s", "v"}, {"t", "true"}, {"u", "18446744073709551615"}}));
}

// Kind, boolean and string contents of each member, in document order, repeats kept; arrays one
// level deep.
TEST(JsonObjectMembers, OneLevelDeepInDocumentOrder) {
  using Kind = Element::Kind;
  const Element kNull{Kind::Null, false, ""};
  const auto members = object_members(
      R"({"s":"v","b":true,"s":false,"n":null,"i":-7,"big":1e400,"o":{"x":1},"a":["t",false,[1],{}]})");
  EXPECT_EQ(members, (std::vector<Member>{
                         {"s", {Kind::String, false, "v"}, {}},
                         {"b", {Kind::Boolean, true, ""}, {}},
                         {"s", {Kind::Boolean, false, ""}, {}},
                         {"n", kNull, {}},
                         {"i", {Kind::Number, false, ""}, {}},
                         {"big", kNull, {}},
                         {"o", {Kind::Object, false, ""}, {}},
                         {"a",
                          {Kind::Array, false, ""},
                          {{Kind::String, false, "t"}, {Kind::Boolean, false, ""}, {Kind::Array, false, ""},
                           {Kind::Object, false, ""}}},
                     }));

  EXPECT_EQ(object_members("{}"), std::vector<Member>{});
  for (const char* not_an_object : {"", "[]", "\"x\"", "{", "{} {}", "{\"a\":\"\xff\"}"})
    EXPECT_FALSE(object_members(not_an_object)) << not_an_object;
}

// A reader whose parser cannot get memory throws; it never answers as if the text were not
// JSON, which would drop its members (proposal parameters among them) without a word. Each
// run is on a fresh thread, whose parser has no buffers yet and must allocate.
TEST(JsonUnderAllocationFailure, ReadersThrowRatherThanMissMembers) {
  std::string text = R"({"url":"https://example.com","n":123456789012345678901234567890,"body":")";
  text.append(4096, 'x').append("\"}");
  const std::vector<std::string> keys{"body", "n", "url"};
  std::uint64_t injected = 0;
  for (std::uint64_t fail_at = 1;; ++fail_at) {
    bool threw = false;
    bool fault = false;
    std::vector<std::string> read;
    std::thread([&] {
      testing::FaultPlan<> plan(fail_at);
      threw = plan.run([&] { read = object_keys(text); });
      fault = plan.injected();
    }).join();
    if (!fault) {
      EXPECT_EQ(read, keys);
      break;
    }
    ++injected;
    EXPECT_TRUE(threw || read == keys) << "allocation " << fail_at << " gave " << read.size() << " keys";
  }
  EXPECT_GT(injected, 0u);
}

}  // namespace
}  // namespace korvel::util::json
