/*
 * Tests valid_utf8 against a table of named byte strings, each paired with whether it must
 * validate.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::util {
namespace {

TEST(Utf8, AcceptsWellFormedTextsOnly) {
  struct Case {
    const char* name;
    // A std::string rather than a C string, so embedded NUL bytes, as in ascii_with_nul, keep
    // their full length.
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii_with_nul", std::string("a\0b", 3), true},
      {"two_three_and_four_bytes", "\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x98\x80", true},
      {"largest_code_point", "\xf4\x8f\xbf\xbf", true},
      {"lone_continuation", "\x80", false},
      {"truncated_sequence", "\xe2\x86", false},
      {"overlong_slash", "\xc0\xaf", false},
      {"surrogate", "\xed\xa0\x80", false},
      {"beyond_u10ffff", "\xf4\x90\x80\x80", false},
      {"invalid_byte", "ok \xff", false},
  };
  // The case name goes with each failure, showing which byte form was misjudged.
  for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.name;
}

}  // namespace
}  // namespace korvel::util
