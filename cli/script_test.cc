/*
 * Unit tests for parse_script on in-memory text, so no file is read. One table-driven test checks
 * the exact rejection message for each malformed one-line script. The other checks line numbering,
 * skipping of blank and comment lines, and the values parsed from a mixed script.
 */
#include "script.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace korvel::cli {
namespace {

// The message of the script error that the one-line script gives, or "" when it reads.
std::string error_of(const std::string& line) {
  try {
    parse_script("s.jsonl", line + "\n");
    return "";
  } catch (const ScriptError& error) {
    EXPECT_EQ(error.line, 1u) << line;
    return error.what();
  }
}

TEST(Script, RejectsEachMalformedOperationWithItsReason) {
  struct Case {
    const char* line;
    const char* message;
  };
  // Each case breaks one rule. "trust":"User" shows that names are case-sensitive, and a code of
  // 4294967296 is above the 32-bit range.
  const Case cases[] = {
      {R"([1,2])", "not a JSON object"},
      {R"({"tool":"t"})", R"(missing member "op")"},
      {R"({"op":"drop"})", R"(unknown op "drop" (engine, policy, tool, ingest, label, propose, result, explain))"},
      {R"({"op":"tool","name":"t","nmae":"u"})", R"(unknown member "nmae" for op "tool")"},
      {R"({"op":"tool","name":"t","name":"u"})", R"(member "name" appears twice)"},
      {R"({"op":"tool","name":3})", R"("name" must be a string)"},
      {R"({"op":"policy"})", R"(a policy needs one of "file" and "text")"},
      {R"({"op":"policy","file":"a","text":"b"})", R"(a policy needs one of "file" and "text")"},
      {R"({"op":"engine","options":[]})", R"("options" must be an object)"},
      {R"({"op":"ingest","content":"x","trust":5})",
       R"("trust" must be 0 to 4 or one of system, operator, user, external, unknown)"},
      {R"({"op":"ingest","content":"x","trust":"User"})",
       R"("trust" must be 0 to 4 or one of system, operator, user, external, unknown)"},
      {R"({"op":"ingest","content":"x","trust":1,"as":""})", R"("as" must not be empty)"},
      {R"({"op":"label","event":-1,"label":"l"})",
       R"("event" must name an event (a name given by "as", or an event id))"},
      {R"({"op":"propose","tool":"t","sources":"a"})", R"("sources" must be an array)"},
      {R"({"op":"propose","tool":"t","expect":"denied"})", R"("expect" must be allow, deny or escalate)"},
      {R"({"op":"propose","tool":"t","rule":"r"})", R"("rule" needs "expect")"},
      {R"({"op":"result","call":0,"output":"o","code":4294967296})", R"("code" must be a 32-bit integer)"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.line), c.message) << c.line;
  // Only the prefix is compared, because the rest of the message is simdjson's own error text.
  EXPECT_TRUE(error_of(R"({"op":"ingest","content":"x")").starts_with("not valid JSON: "));
}

TEST(Script, ReadsOperationsAndSkipsBlankAndCommentLines) {
  const Script script = parse_script("dir/s.jsonl",
                                     "# a comment\n"
                                     "\n"
                                     "   # indented comment\r\n"
                                     R"({"op":"ingest","content":"x","trust":"external","metadata":{"b":"2","a":"1"},"as":"page"})"
                                     "\n"
                                     R"({"op":"propose","tool":"t","params":"raw text","sources":["page",7],"expect":"deny","rule":"r"})"
                                     "\n"
                                     R"({"op":"result","call":"c","output":"o","code":-1})");
  ASSERT_EQ(script.ops.size(), 3u);
  EXPECT_EQ(script.ops[0].line, 4u);
  const auto& ingest = std::get<IngestOp>(script.ops[0].body);
  // "external" sits at index 3 of the trust names.
  EXPECT_EQ(ingest.trust, 3u);
  // The metadata keeps its source member order rather than being sorted.
  EXPECT_EQ(ingest.metadata, R"({"b":"2","a":"1"})");
  EXPECT_EQ(ingest.as, "page");
  const auto& propose = std::get<ProposeOp>(script.ops[1].body);
  EXPECT_EQ(script.ops[1].line, 5u);
  // A string params value is kept as its contents, without JSON quotes.
  EXPECT_EQ(propose.params, "raw text");
  ASSERT_EQ(propose.sources.size(), 2u);
  // The sources mix a name and a numeric id, and each keeps its own variant alternative.
  EXPECT_EQ(std::get<std::string>(propose.sources[0]), "page");
  EXPECT_EQ(std::get<std::uint64_t>(propose.sources[1]), 7u);
  // A negative code is accepted because it lies within 32 bits.
  EXPECT_EQ(std::get<ResultOp>(script.ops[2].body).code, -1);
}

}  // namespace
}  // namespace korvel::cli
