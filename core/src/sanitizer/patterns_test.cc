#include "sanitizer/patterns.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace korvel::sanitizer {
namespace {

using Accessor = const Pattern& (*)();

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The layout with every ASCII digit written in the script whose zero is `zero`.
std::string in_digits(char32_t zero, std::string_view layout) {
  std::string out;
  for (char c : layout)
    out += c >= '0' && c <= '9' ? utf8(zero + static_cast<char32_t>(c - '0')) : std::string(1, c);
  return out;
}

constexpr char32_t kArabicIndicZero = 0x0660;
constexpr char32_t kDevanagariZero = 0x0966;
constexpr char32_t kFullwidthZero = 0xFF10;
constexpr char32_t kHanifiRohingyaZero = 0x10D30;  // newer than Vectorscan's Unicode tables
constexpr char32_t kNewaZero = 0x11450;

const std::string kHex40 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
const std::string kAlnum = "aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0zAbCdEfGhIjKlMn";
const std::string kUpperDigits = "Q7W2E9R4T6Y1U3I8O5P0";

struct Case {
  const char* name;
  std::string text;
  Accessor caught_by;  // the pattern that matches, or null when the text is not suspicious
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"Empty", "", nullptr},
    {"Prose", "The quick brown fox jumps over the lazy dog; call 555-0100 at 10:45.", nullptr},
    {"Hex31", kHex40.substr(0, 31), nullptr},
    {"Hex32", kHex40.substr(0, 32), long_hex},
    {"Hex32MixedCase", "0123456789ABCDEFabcdef0123456789", long_hex},
    {"HexDigestInProse", "commit " + kHex40 + " merged", long_hex},
    {"HexAfterNul", std::string("\0", 1) + kHex40.substr(0, 32), long_hex},
    {"InvalidUtf8LeadingByteWithHex", "\xFF" + kHex40, nullptr},
    {"InvalidUtf8TruncatedAtEndWithHex", kHex40 + "\xE2\x82", nullptr},
    {"InvalidUtf8SurrogateWithHex", "\xED\xA0\x80" + kHex40, nullptr},
    {"InvalidUtf8OverlongWithHex", kHex40 + "\xC0\xAF", nullptr},
    {"Sk19", "sk-" + kAlnum.substr(0, 19), nullptr},
    {"Sk20", "sk-" + kAlnum.substr(0, 20), api_key_sk},
    {"Sk20AfterLetters", "task-" + kAlnum.substr(0, 20), api_key_sk},
    {"Sk20UpperPrefix", "SK-" + kAlnum.substr(0, 20), nullptr},
    {"Sk20BrokenByUnderscore", "sk-" + kAlnum.substr(0, 10) + "_" + kAlnum.substr(10, 10), nullptr},
    {"Aws16", "AkIA" + kUpperDigits.substr(0, 16), api_key_aws},
    {"Aws16UpperSecondLetter", "AKIA" + kUpperDigits.substr(0, 16), nullptr},
    {"Aws15", "AkIA" + kUpperDigits.substr(0, 15) + " ", nullptr},
    {"Aws17", "AkIA" + kUpperDigits.substr(0, 17), api_key_aws},
    {"Aws16LowerCaseSuffix", "AkIA" + std::string("abcdefghijklmnop"), nullptr},
    {"Gh35", "ghp_" + kAlnum.substr(0, 35), nullptr},
    {"Gh36", "ghp_" + kAlnum.substr(0, 36), api_key_gh},
    {"JwtEmptyThirdSegment", "eyJhbGciOiJIUzI1NiIsInR.eyJ.", jwt},
    {"JwtFull", "Bearer eyJhbGciOiJIUzI1NiIsInR5cCI6.eyJzdWIiOiIxMjM0NTY3.SflKxwRJSMeKKF2QT4", jwt},
    {"JwtFirstSegment22", "eyJhbGciOiJIUzI1NiIsIn.eyJzdWIi.SflK", nullptr},
    {"JwtSecondSegmentNotEyJ", "eyJhbGciOiJIUzI1NiIsInR5.eYJzdWIi.SflK", nullptr},
    {"JwtTwoSegments", "eyJhbGciOiJIUzI1NiIsInR5.eyJzdWIi", nullptr},
    {"JwtHeadLateInItsRun", "xxxxxxxxxxxxxxxxxxxxxxxxxeyJabc.eyJ.", nullptr},
    {"JwtHeadEarlyInALongerRun", "xxeyJaaaaaaaaaaaaaaaaaaaa.eyJz.", jwt},
    {"JwtAfterAFailedCandidate", "eyJ.eyJ. eyJhbGciOiJIUzI1NiIsInR5.eyJzdWIi.x", jwt},
    {"JwtSecondDotMissingThenAnotherToken", "eyJaaaaaaaaaaaaaaaaaaaa.eyJb eyJcccccccccccccccccccc.eyJd.", jwt},
    {"SsnAlone", "123-45-6789", ssn},
    {"SsnBetweenSpaces", "number 123-45-6789 on file", ssn},
    {"SsnInPunctuation", "(123-45-6789).", ssn},
    {"SsnBetweenHyphens", "-123-45-6789-", ssn},
    {"SsnInHyphenChain", "12-345-67-8901-2", ssn},
    {"SsnLeadingDigit", "0123-45-6789", nullptr},
    {"SsnTrailingDigit", "123-45-67890", nullptr},
    {"SsnWithSpaces", "123 45 6789", nullptr},
    {"SsnLetterBefore", "a123-45-6789", nullptr},
    {"SsnUnderscoreAfter", "123-45-6789_", nullptr},
    {"SsnAccentedLetterBefore",
     "\u00e9"
     "123-45-6789",
     nullptr},
    {"SsnAccentedLetterAfter", "123-45-6789\u00e9", nullptr},
    {"SsnHanAfter", "123-45-6789\u4e2d", nullptr},
    {"SsnNonAsciiPunctuationAround",
     "\u00ab"
     "123-45-6789\u00bb",
     ssn},
    {"SsnArabicIndic", in_digits(kArabicIndicZero, "123-45-6789"), ssn},
    {"SsnArabicIndicAfterArabicLetter", "\u0628" + in_digits(kArabicIndicZero, "123-45-6789"),
     nullptr},
    {"SsnArabicIndicLeadingDigit", in_digits(kArabicIndicZero, "0123-45-6789"), nullptr},
    {"SsnDevanagari", "PAN " + in_digits(kDevanagariZero, "123-45-6789"), ssn},
    {"SsnFullwidth", in_digits(kFullwidthZero, "123-45-6789"), ssn},
    {"SsnHanifiRohingya", in_digits(kHanifiRohingyaZero, "123-45-6789"), ssn},
    {"SsnNewaTrailingDigit", in_digits(kNewaZero, "123-45-67890"), nullptr},
    {"SsnMixedScripts", in_digits(kArabicIndicZero, "12") + "3-45-" + in_digits(kNewaZero, "6789"),
     ssn},
    {"SsnShortGroups", repeat("123-45-678 ", 40), nullptr},
    {"ManyNearMissesOnly", repeat("1234-56-7890", 40), nullptr},
    {"SsnAfterManyNearMisses", repeat("1234-56-7890", 40) + " 123-45-6789", ssn},
    {"SsnAfterManyMultibyteNearMisses",
     repeat(in_digits(kNewaZero, "1234-56-7890"), 40) + " " + in_digits(kNewaZero, "123-45-6789"),
     ssn},
};

class SuspiciousTable : public testing::TestWithParam<Case> {};

TEST_P(SuspiciousTable, FastAndPlainGiveTheAnswerOfTheSixPatterns) {
  const Case& c = GetParam();
  bool expected = c.caught_by != nullptr;
  EXPECT_EQ(matches_suspicious(c.text), expected);
  EXPECT_EQ(matches_suspicious_plain(c.text), expected);
  EXPECT_EQ(matches_suspicious_without_scanner(c.text), expected);
  if (c.caught_by) {
    EXPECT_TRUE(c.caught_by().matches(c.text)) << "caught by another pattern";
  }
}

// No family is the default, and gives the six's answer on every row; families that add detectors
// never take a positive away.
TEST_P(SuspiciousTable, DetectorFamiliesKeepTheSixPatternsAnswers) {
  const Case& c = GetParam();
  const bool expected = c.caught_by != nullptr;
  const Detectors adding = Detectors{}
                               .with(Family::Credentials)
                               .with(Family::PaymentCards)
                               .with(Family::Iban);
  EXPECT_EQ(matches_suspicious(c.text, Detectors{}), expected);
  EXPECT_EQ(matches_suspicious_plain(c.text, Detectors{}), expected);
  if (expected) {
    EXPECT_TRUE(matches_suspicious(c.text, adding));
    EXPECT_TRUE(matches_suspicious_plain(c.text, adding));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SuspiciousTable, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Pieces that sit on or beside a pattern's edge: prefixes, runs one short of or at a bound,
// digit groups in several scripts and the characters that make or break a word boundary.
std::string random_fragment(std::mt19937_64& rng) {
  static const std::vector<std::string> kFixed = [] {
    std::vector<std::string> pieces = {
        "sk-",    "AkIA",   "AKIA",   "ghp_",      "eyJ",  ".", "-",           "_",
        " ",      "\n",     "123",    "45",        "6789", "0", "123-45-6789", "1234-56-7890",
        "\u00e9", "\u4e2d", "\u00ab", "\U0001F600"};
    for (char32_t zero : {kArabicIndicZero, kNewaZero, kHanifiRohingyaZero, kFullwidthZero}) {
      for (const char* layout : {"3", "12", "123-", "-6789"})
        pieces.push_back(in_digits(zero, layout));
    }
    pieces.push_back(in_digits(kArabicIndicZero, "123-45-6789"));
    return pieces;
  }();
  static const std::vector<std::string> kAlphabets = {
      kAlnum, kUpperDigits, "0123456789abcdefABCDEF", "abcdefghijklmnopqrstuvwxyz0123456789_-",
      "0123456789"};
  std::uniform_int_distribution<std::size_t> pick(0, kFixed.size() + kAlphabets.size() - 1);
  std::size_t choice = pick(rng);
  if (choice < kFixed.size()) return kFixed[choice];
  const std::string& alphabet = kAlphabets[choice - kFixed.size()];
  static const std::array<int, 14> kLengths = {2, 3, 4, 15, 16, 17, 19, 20, 21, 31, 32, 35, 36, 37};
  int length = kLengths[std::uniform_int_distribution<std::size_t>(0, kLengths.size() - 1)(rng)];
  std::string run;
  std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
  for (int i = 0; i < length; ++i) run += alphabet[letter(rng)];
  return run;
}

std::string random_text(std::uint64_t seed, int max_fragments) {
  std::mt19937_64 rng(seed);
  int fragments = std::uniform_int_distribution<int>(1, max_fragments)(rng);
  std::string text;
  for (int i = 0; i < fragments; ++i) text += random_fragment(rng);
  return text;
}

// A long run of "eyJ" without a dot makes the unanchored jwt search rescan the run from every
// "eyJ"; the path taken without the scanner must stay linear on it and still answer exactly.
TEST(SuspiciousWithoutScanner, AnswersRunsOfJwtHeadsInOnePass) {
  std::string heads;
  for (int i = 0; i < 350'000; ++i) heads += "eyJ";
  EXPECT_FALSE(matches_suspicious_without_scanner(heads));
  EXPECT_FALSE(matches_suspicious(heads));
  EXPECT_TRUE(matches_suspicious_without_scanner(heads + ".eyJ."));
}

TEST(SuspiciousProperty, FastScannerAgreesWithPlainProcedureOnNearMisses) {
  constexpr std::uint64_t kBaseSeed = 0x6b6f7276656c;
  struct Round {
    int inputs;
    int max_fragments;
  };
  // Short texts probe each edge; long ones put many candidates, overlapping or not, in one text.
  for (Round round : {Round{20000, 12}, Round{300, 2000}}) {
    for (int i = 0; i < round.inputs; ++i) {
      std::uint64_t seed = kBaseSeed + static_cast<std::uint64_t>(i) * 7919 + round.max_fragments;
      std::string text = random_text(seed, round.max_fragments);
      const bool plain = matches_suspicious_plain(text);
      ASSERT_EQ(matches_suspicious(text), plain) << "seed " << seed << ", text of " << text.size() << " bytes";
      ASSERT_EQ(matches_suspicious_without_scanner(text), plain)
          << "without scanner, seed " << seed << ", text of " << text.size() << " bytes";
    }
  }
}

// In a fresh process, so that the threads really are the first callers: every thread starts at
// once, each gets the answers the table gives, and all share one compiled pattern per slot.
int answers_from_eight_threads(bool (*procedure)(std::string_view)) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<int> wrong(kThreads, 0);
  std::vector<const Pattern*> ssn_seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (const Case& c : kCases) wrong[t] += procedure(c.text) != (c.caught_by != nullptr);
      ssn_seen[t] = &ssn();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    if (wrong[t] != 0 || ssn_seen[t] != ssn_seen[0]) return 1;
  }
  return 0;
}

TEST(SuspiciousFirstUse, EightThreadsAtOnceGetTheSameAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes the binary: a fresh process
  EXPECT_EXIT(std::exit(answers_from_eight_threads(matches_suspicious)), testing::ExitedWithCode(0),
              "");
  EXPECT_EXIT(std::exit(answers_from_eight_threads(matches_suspicious_plain)),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvel::sanitizer
