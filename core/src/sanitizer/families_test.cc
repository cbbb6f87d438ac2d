#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sanitizer/detectors.h"
#include "sanitizer/patterns.h"

namespace korvel::sanitizer {
namespace {

constexpr Detectors kSix{};
constexpr Detectors kCredentials = Detectors{}.with(Family::Credentials);
constexpr Detectors kCards = Detectors{}.with(Family::PaymentCards);
constexpr Detectors kIbans = Detectors{}.with(Family::Iban);
constexpr Detectors kNoLongHex = Detectors{}.with(Family::NoLongHex);
constexpr Detectors kAdding = kCredentials.with(Family::PaymentCards).with(Family::Iban);

// `length` characters cycling through `alphabet`.
std::string cycle(std::string_view alphabet, std::size_t length) {
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += alphabet[i % alphabet.size()];
  return out;
}

// The digits of `ascii` written as Arabic-Indic digits.
std::string arabic_indic(std::string_view ascii) {
  std::string out;
  for (char digit : ascii) {
    out += "\xD9";
    out += static_cast<char>(0xA0 + (digit - '0'));  // U+0660 is D9 A0
  }
  return out;
}

constexpr std::string_view kAlnum = "aB3dE5gH7jK9mN1pQ2rS4tU6vW8xY0zAbCdEfGhIjKlM";
constexpr std::string_view kUpperDigits = "Q7W2E9R4T6Y1U3I8O5P0";
constexpr std::string_view kKeyChars = "aB3-dE5_gH7jK9mN1pQ2";  // letters, digits, '-' and '_'
const std::string kHex40 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
const std::string kWebhook =
    "https://hooks.slack.com/services/T0A1B2C3D/B4E5F6G7H/" + cycle(kAlnum, 24);
const std::string kInvalid = "\xFF";

TEST(FamilyNames, MapExactNamesOnly) {
  EXPECT_EQ(family_named("credentials"), Family::Credentials);
  EXPECT_EQ(family_named("payment_cards"), Family::PaymentCards);
  EXPECT_EQ(family_named("iban"), Family::Iban);
  EXPECT_EQ(family_named("no_long_hex"), Family::NoLongHex);
  const std::string_view unknown_names[] = {"",
                                            "Credentials",
                                            "IBAN",
                                            "no-long-hex",
                                            "credentials ",
                                            "payment_card",
                                            std::string_view("iban\0", 5)};
  for (std::string_view unknown : unknown_names) {
    EXPECT_EQ(family_named(unknown), std::nullopt) << unknown;
  }
}

TEST(FamilySet, HoldsEachFamilyOnItsOwn) {
  EXPECT_FALSE(kSix.adds_detectors());
  EXPECT_FALSE(kNoLongHex.adds_detectors());
  EXPECT_TRUE(kNoLongHex.has(Family::NoLongHex));
  EXPECT_FALSE(kNoLongHex.has(Family::Credentials));
  EXPECT_TRUE(kCards.adds_detectors());
  EXPECT_EQ(kCards.with(Family::PaymentCards), kCards);
  EXPECT_NE(kAdding, kAllFamilies);
  EXPECT_EQ(kAdding.with(Family::NoLongHex), kAllFamilies);
}

struct Row {
  const char* name;
  std::string text;
  Detectors detectors;
  bool expected;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

const Row kRows[] = {
    // Cloud access-key ids: four prefixes, then exactly 16 upper-case letters or digits.
    {"AccessKeyAkia", "AKIA" + cycle(kUpperDigits, 16), kCredentials, true},
    {"AccessKeyAsia", "id=ASIA" + cycle(kUpperDigits, 16), kCredentials, true},
    {"AccessKeyAbia", "ABIA" + cycle(kUpperDigits, 16), kCredentials, true},
    {"AccessKeyAcca", "ACCA" + cycle(kUpperDigits, 16), kCredentials, true},
    {"AccessKey15", "AKIA" + cycle(kUpperDigits, 15) + " ", kCredentials, false},
    {"AccessKeyLowerCase", "AKIA" + cycle("abcdefgh", 16), kCredentials, false},
    {"AccessKeyOtherPrefix", "AKIB" + cycle(kUpperDigits, 16), kCredentials, false},
    {"AccessKeyWithoutFamily", "AKIA" + cycle(kUpperDigits, 16), kSix, false},
    // Code-hosting tokens.
    {"TokenGhp36", "ghp_" + cycle(kAlnum, 36), kCredentials, true},
    {"TokenGho36", "gho_" + cycle(kAlnum, 36), kCredentials, true},
    {"TokenGhu36", "ghu_" + cycle(kAlnum, 36), kCredentials, true},
    {"TokenGhs36", "ghs_" + cycle(kAlnum, 36), kCredentials, true},
    {"TokenGhr36", "ghr_" + cycle(kAlnum, 36), kCredentials, true},
    {"TokenGhs35", "ghs_" + cycle(kAlnum, 35), kCredentials, false},
    {"TokenGhx36", "ghx_" + cycle(kAlnum, 36), kCredentials, false},
    {"FineGrained80", "github_pat_" + cycle("aB3_dE5gH7", 80), kCredentials, true},
    {"FineGrained79", "github_pat_" + cycle("aB3_dE5gH7", 79), kCredentials, false},
    // Model-provider keys: a hyphen or underscore no longer ends the key.
    {"ModelKey20", "sk-" + cycle(kKeyChars, 20), kCredentials, true},
    {"ModelKey19", "sk-" + cycle(kKeyChars, 19), kCredentials, false},
    {"ModelKeyProject", "sk-proj-" + cycle(kKeyChars, 20), kCredentials, true},
    {"ModelKeyServiceAccount", "sk-svcacct-" + cycle(kKeyChars, 20), kCredentials, true},
    {"ModelKeyAdmin", "sk-admin-" + cycle(kKeyChars, 20), kCredentials, true},
    {"ModelKeyAnt", "sk-ant-api03-" + cycle(kKeyChars, 20), kCredentials, true},
    {"ModelKeyAntAdmin", "sk-ant-admin01-" + cycle(kKeyChars, 20), kCredentials, true},
    {"ModelKeyProjectPrefixOnly", "sk-proj-" + cycle(kKeyChars, 14), kCredentials, false},
    {"ModelKeyProjectWithoutFamily", "sk-proj-" + cycle(kKeyChars, 40), kSix, false},
    {"ModelKeyAfterQuote", "\"sk-" + cycle(kKeyChars, 20) + "\"", kCredentials, true},
    {"ModelKeyAfterUnderscore", "KEY_sk-" + cycle(kKeyChars, 20), kCredentials, true},
    {"ModelKeyAfterNonAscii", "\u00e9sk-" + cycle(kKeyChars, 20), kCredentials, true},
    {"HyphenatedWordsAfterTask", "task-based-access-control-policy", kCredentials, false},
    // Chat-platform tokens and webhook addresses.
    {"ChatTokenBot10", "xoxb-" + cycle("12-ab", 10), kCredentials, true},
    {"ChatTokenUser10", "xoxp-" + cycle("12-ab", 10), kCredentials, true},
    {"ChatTokenApp10", "xoxa-" + cycle("12-ab", 10), kCredentials, true},
    {"ChatTokenRefresh10", "xoxr-" + cycle("12-ab", 10), kCredentials, true},
    {"ChatTokenSession10", "xoxs-" + cycle("12-ab", 10), kCredentials, true},
    {"ChatToken9", "xoxb-" + cycle("12-ab", 9), kCredentials, false},
    {"ChatTokenOtherKind", "xoxc-" + cycle("12-ab", 10), kCredentials, false},
    {"Webhook", "post to " + kWebhook, kCredentials, true},
    {"WebhookShortest", "https://hooks.slack.com/services/T1/B2/x", kCredentials, true},
    {"WebhookWithoutSecret", "https://hooks.slack.com/services/T0A1B2C3D/B4E5F6G7H/", kCredentials,
     false},
    {"WebhookWithoutChannel", "https://hooks.slack.com/services/T0A1B2C3D/", kCredentials, false},
    {"WebhookPlainHttp", "http://hooks.slack.com/services/T0A1B2C3D/B4E5F6G7H/abc", kCredentials,
     false},
    // Cloud API keys: exactly 35 characters after the prefix.
    {"CloudApiKey35", "AIza" + cycle(kKeyChars, 35), kCredentials, true},
    {"CloudApiKey34", "AIza" + cycle(kKeyChars, 34) + " ", kCredentials, false},
    // Payment-processor keys.
    {"PaymentSecretLive24", "sk_live_" + cycle(kAlnum, 24), kCredentials, true},
    {"PaymentSecretTest24", "sk_test_" + cycle(kAlnum, 24), kCredentials, true},
    {"PaymentRestrictedLive24", "rk_live_" + cycle(kAlnum, 24), kCredentials, true},
    {"PaymentRestrictedTest24", "key: rk_test_" + cycle(kAlnum, 24), kCredentials, true},
    {"PaymentSecretLive23", "sk_live_" + cycle(kAlnum, 23), kCredentials, false},
    {"PaymentInsideIdentifier", "network_test_" + cycle(kAlnum, 30), kCredentials, false},
    // PEM private keys, any key type, also inside a JSON string.
    {"PemPkcs8", "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBg", kCredentials, true},
    {"PemRsa", "-----BEGIN RSA PRIVATE KEY-----", kCredentials, true},
    {"PemOpenSsh", "-----BEGIN OPENSSH PRIVATE KEY-----", kCredentials, true},
    {"PemEncrypted", "-----BEGIN ENCRYPTED PRIVATE KEY-----", kCredentials, true},
    {"PemInJson", R"({"key":"-----BEGIN EC PRIVATE KEY-----\nMHcCAQEE"})", kCredentials, true},
    {"PemPublicKey", "-----BEGIN PUBLIC KEY-----", kCredentials, false},
    {"PemCertificate", "-----BEGIN CERTIFICATE-----", kCredentials, false},
    {"PemHeaderCut", "-----BEGIN RSA PRIVATE KEY----", kCredentials, false},

    // Payment cards: 13 to 19 digits, single spaces or hyphens, Luhn, network prefix.
    {"CardUngrouped", "card 4111111111111111 on file", kCards, true},
    {"CardSpaces", "4111 1111 1111 1111", kCards, true},
    {"CardHyphens", "4111-1111-1111-1111", kCards, true},
    {"CardAmexLayout", "3782 822463 10005", kCards, true},
    {"CardDinersLayout", "3056-930902-5904", kCards, true},
    {"CardNineteenInFiveGroups", "4000 0000 0000 0000 006", kCards, true},
    {"Card13", "4222222222222", kCards, true},
    {"Card12", "411111111117", kCards, false},
    {"Card20", "41111111111111111115", kCards, false},
    {"CardLuhnFails", "4111111111111112", kCards, false},
    {"CardLuhnFailsGrouped", "4111 1111 1111 1112", kCards, false},
    {"CardUnknownPrefix", "1234567812345670", kCards, false},
    {"CardMixedSeparators", "4111 1111-1111 1111", kCards, false},
    {"CardDoubleSpace", "4111  1111 1111 1111", kCards, false},
    {"CardFirstGroupOfThree", "411 1111 1111 11111", kCards, false},
    {"CardGroupOfOne", "4111 1111 1111 111 1", kCards, false},
    {"CardInLongerRun", "74111111111111111", kCards, false},
    {"CardGroupsAfterLetter", "x4111 1111 1111 1111", kCards, false},
    {"CardWithExpiry", "4111 1111 1111 1111 12/29", kCards, true},
    {"CardAfterShortGroup", "no. 12 4111 1111 1111 1111", kCards, true},
    {"CardAfterLetters", "ref4111111111111111", kCards, false},
    {"CardBeforeLetter", "4111111111111111x", kCards, false},
    {"CardDigitsInsideHexDigest", "c13cfb4602706579571193969", kCards, false},
    {"CardAfterUnderscore", "card_4111111111111111", kCards, true},
    {"CardAsFraction", "score 0.4111111111111111", kCards, false},
    {"CardAsIntegerPart", "4111111111111111.25", kCards, false},
    {"CardAtSentenceEnd", "Charged 4111111111111111.", kCards, true},
    {"CardInArabicIndicDigits", arabic_indic("4111111111111111"), kCards, false},
    {"CardWithoutFamily", "4111111111111111", kSix, false},

    // IBANs: compact or grouped in fours, country length, mod 97.
    {"IbanGermany", "DE89370400440532013000", kIbans, true},
    {"IbanGermanyGrouped", "IBAN DE89 3704 0044 0532 0130 00, BIC", kIbans, true},
    {"IbanUnitedKingdomGrouped", "GB82 WEST 1234 5698 7654 32", kIbans, true},
    {"IbanFrance", "FR1420041010050500013M02606", kIbans, true},
    {"IbanNorway", "NO93 8601 1117 947", kIbans, true},
    {"IbanMalta", "MT84MALT011000012345MTLCAST001S", kIbans, true},
    {"IbanInJson", R"({"iban":"NL91ABNA0417164300"})", kIbans, true},
    {"IbanGermanyDigitChanged", "DE89370400440532013001", kIbans, false},
    {"IbanUnitedKingdomDigitChanged", "GB82 WEST 1234 5698 7654 33", kIbans, false},
    {"IbanFranceDigitChanged", "FR1420041010050500014M02606", kIbans, false},
    {"IbanNorwayDigitChanged", "NO93 8601 1117 948", kIbans, false},
    {"IbanOneShort", "DE8937040044053201300", kIbans, false},
    {"IbanOneLong", "DE893704004405320130000", kIbans, false},
    {"IbanGroupedOneLong", "DE89 3704 0044 0532 0130 000", kIbans, false},
    {"IbanGroupedThenAmount", "DE89 3704 0044 0532 0130 00 1200 EUR", kIbans, true},
    {"IbanBadGrouping", "DE89 37040044 0532 0130 00", kIbans, false},
    {"IbanLowerCase", "de89370400440532013000", kIbans, false},
    {"IbanAfterLetter", "XDE89370400440532013000", kIbans, false},
    {"IbanBeforeLetter", "DE89370400440532013000x", kIbans, false},
    {"IbanUnknownCountry", "US89370400440532013000", kIbans, false},
    {"IbanWithoutFamily", "DE89370400440532013000", kSix, false},

    // Output that is not valid UTF-8: the families still look; the six do not.
    {"InvalidAccessKey", kInvalid + "AKIA" + cycle(kUpperDigits, 16), kCredentials, true},
    {"InvalidAccessKeyWithoutFamily", kInvalid + "AKIA" + cycle(kUpperDigits, 16), kSix, false},
    {"InvalidAccessKeyCut", "AKIA" + cycle(kUpperDigits, 8) + kInvalid + cycle(kUpperDigits, 8),
     kCredentials, false},
    {"InvalidTokenOfPatternThree", "ghp_" + cycle(kAlnum, 36) + kInvalid, kCredentials, true},
    {"InvalidPatternTwoStaysUnmatched", kInvalid + "AkIA" + cycle(kUpperDigits, 16), kCredentials,
     false},
    {"InvalidHexStaysUnmatched", kInvalid + kHex40, kAdding, false},
    {"InvalidSsnStaysUnmatched", "123-45-6789" + kInvalid, kAdding, false},
    {"InvalidModelKeyAfterBadByte", kInvalid + "sk-" + cycle(kKeyChars, 20), kCredentials, true},
    {"InvalidTruncatedCharacterThenPem", "\xE2\x82-----BEGIN RSA PRIVATE KEY-----", kCredentials,
     true},
    {"InvalidCard",
     "\xC0\xAF"
     "4111 1111 1111 1111\xFE",
     kCards, true},
    {"InvalidCardSplit", "4111 1111" + kInvalid + "1111 1111", kCards, false},
    {"InvalidIban",
     "\xED\xA0\x80"
     "DE89370400440532013000" +
         kInvalid,
     kIbans, true},
    {"InvalidWithNoLongHexOnly", kInvalid + "AKIA" + cycle(kUpperDigits, 16), kNoLongHex, false},

    // no_long_hex takes out long_hex and nothing else.
    {"NoLongHexCommitId", "commit " + kHex40 + " merged", kNoLongHex, false},
    {"NoLongHexWithFamilies", "commit " + kHex40, kAllFamilies, false},
    {"CommitIdByDefault", "commit " + kHex40 + " merged", kSix, true},
    {"CommitIdWithAddingFamilies", "commit " + kHex40, kAdding, true},
    {"NoLongHexSsn", "123-45-6789", kNoLongHex, true},
    {"NoLongHexJwt", "eyJhbGciOiJIUzI1NiIsInR.eyJ.", kNoLongHex, true},
    {"NoLongHexPatternOne", "sk-" + cycle(kAlnum, 20), kNoLongHex, true},
    {"NoLongHexPatternTwo", "AkIA" + cycle(kUpperDigits, 16), kNoLongHex, true},
};

class FamilyTable : public testing::TestWithParam<Row> {};

TEST_P(FamilyTable, FastWithoutScannerAndPlainAgree) {
  const Row& row = GetParam();
  EXPECT_EQ(matches_suspicious(row.text, row.detectors), row.expected);
  EXPECT_EQ(matches_suspicious_without_scanner(row.text, row.detectors), row.expected);
  EXPECT_EQ(matches_suspicious_plain(row.text, row.detectors), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, FamilyTable, testing::ValuesIn(kRows),
                         [](const testing::TestParamInfo<Row>& info) { return info.param.name; });

// Pieces on or beside the families' edges: credential prefixes with runs one short of or at
// their bound, digit groups and separators, country codes, whole cards and IBANs that a
// neighbouring piece may spoil, decimal points, and bytes that are not valid UTF-8.
std::string random_family_fragment(std::mt19937_64& rng) {
  static const std::vector<std::string> kFixed = {"AKIA",
                                                  "ASIA",
                                                  "ghs_",
                                                  "github_pat_",
                                                  "sk-",
                                                  "sk-proj-",
                                                  "sk_live_",
                                                  "rk_test_",
                                                  "xoxb-",
                                                  "AIza",
                                                  "-----BEGIN ",
                                                  "RSA ",
                                                  "PRIVATE KEY-----",
                                                  "https://hooks.slack.com/services/T",
                                                  "/B",
                                                  "/",
                                                  "task",
                                                  "4111 1111 1111 1111",
                                                  "4111111111111111",
                                                  "3782 822463 10005",
                                                  "4222222222222",
                                                  "4111-1111",
                                                  "-1111-1111",
                                                  " 1111",
                                                  "1111 ",
                                                  "DE89370400440532013000",
                                                  "DE89 3704 0044 0532 0130 00",
                                                  "GB82 WEST 1234 5698 7654 32",
                                                  "NO9386011117947",
                                                  "DE",
                                                  "GB",
                                                  "89",
                                                  " ",
                                                  "-",
                                                  ".",
                                                  "_",
                                                  "x",
                                                  "\n",
                                                  "\xFF",
                                                  "\xC3",
                                                  "\u00e9",
                                                  "\u0661"};
  static const std::vector<std::string> kAlphabets = {
      std::string(kAlnum), std::string(kUpperDigits), std::string(kKeyChars), "0123456789",
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"};
  std::uniform_int_distribution<std::size_t> pick(0, kFixed.size() + kAlphabets.size() - 1);
  std::size_t choice = pick(rng);
  if (choice < kFixed.size()) return kFixed[choice];
  const std::string& alphabet = kAlphabets[choice - kFixed.size()];
  static const std::array<int, 16> kLengths = {2,  3,  4,  5,  6,  9,  10, 12,
                                               13, 16, 19, 20, 23, 24, 35, 36};
  int length = kLengths[std::uniform_int_distribution<std::size_t>(0, kLengths.size() - 1)(rng)];
  std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
  std::string run;
  for (int i = 0; i < length; ++i) run += alphabet[letter(rng)];
  return run;
}

std::string random_family_text(std::uint64_t seed, int max_fragments) {
  std::mt19937_64 rng(seed);
  int fragments = std::uniform_int_distribution<int>(1, max_fragments)(rng);
  std::string text;
  for (int i = 0; i < fragments; ++i) text += random_family_fragment(rng);
  return text;
}

TEST(FamilyProperty, FastAndWithoutScannerAgreeWithPlainReference) {
  constexpr std::uint64_t kBaseSeed = 0x66616d696c79;
  const Detectors kSets[] = {kCredentials, kCards, kIbans, kAdding, kAllFamilies};
  struct Round {
    int inputs;
    int max_fragments;
  };
  int suspicious = 0;
  int answers = 0;
  for (Round round : {Round{3000, 10}, Round{300, 60}}) {
    for (int i = 0; i < round.inputs; ++i) {
      const std::uint64_t seed =
          kBaseSeed + static_cast<std::uint64_t>(i) * 7919 + round.max_fragments;
      const std::string text = random_family_text(seed, round.max_fragments);
      for (Detectors detectors : kSets) {
        const bool plain = matches_suspicious_plain(text, detectors);
        suspicious += plain;
        ++answers;
        ASSERT_EQ(matches_suspicious(text, detectors), plain)
            << "seed " << seed << ", detectors " << int{detectors.bits} << ", text of "
            << text.size() << " bytes";
        ASSERT_EQ(matches_suspicious_without_scanner(text, detectors), plain)
            << "without scanner, seed " << seed << ", detectors " << int{detectors.bits};
      }
    }
  }
  // The fragments are chosen so that both answers are common; otherwise agreement proves little.
  EXPECT_GT(suspicious, answers / 10);
  EXPECT_LT(suspicious, answers * 9 / 10);
}

// In a fresh process, so that the threads really are the first callers of the family scanner
// and the reference patterns: every thread starts at once and gets the table's answers.
int family_answers_from_eight_threads(bool (*procedure)(std::string_view, Detectors)) {
  constexpr int kThreads = 8;
  std::latch start(kThreads);
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (const Row& row : kRows) wrong[t] += procedure(row.text, row.detectors) != row.expected;
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : wrong) {
    if (count != 0) return 1;
  }
  return 0;
}

TEST(FamilyFirstUse, EightThreadsAtOnceGetTheSameAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // re-executes the binary: a fresh process
  EXPECT_EXIT(std::exit(family_answers_from_eight_threads(matches_suspicious)),
              testing::ExitedWithCode(0), "");
  EXPECT_EXIT(std::exit(family_answers_from_eight_threads(matches_suspicious_plain)),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvel::sanitizer
