/*
 * Runs tables of named cases, some valid and some with one change, through `is_card_number` and
 * `is_iban` as parameterised tests, each reported under its case name. Separate tests cover the
 * Luhn sum, the edges of the prefix ranges and the country lookup. Together they show that each
 * check needs every one of its conditions.
 */
#include "sanitizer/checks.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::sanitizer::checks {
namespace {

struct CheckCase {
  const char* name;
  std::string text;
  bool expected;
};

// Makes failure messages print the case name rather than the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

// GoogleTest takes this as each instance's test name, so case names must be unique and made of
// letters and digits.
std::string case_name(const testing::TestParamInfo<CheckCase>& info) { return info.param.name; }

// Numbers published as test cards by the networks, and one digit changed in each.
const CheckCase kCardCases[] = {
    {"Visa16", "4111111111111111", true},
    {"Visa13", "4222222222222", true},
    {"Visa19", "4000000000000000006", true},
    {"Mastercard", "5555555555554444", true},
    {"MastercardTwoSeries", "2223003122003222", true},
    {"AmericanExpress", "378282246310005", true},
    {"Discover", "6011111111111117", true},
    {"DinersClub", "30569309025904", true},
    {"Jcb", "3530111333300000", true},
    {"UnionPay", "6200000000000005", true},
    {"Visa16DigitChanged", "4111111111111121", false},
    {"MastercardDigitChanged", "5555555555554443", false},
    {"AmericanExpressDigitChanged", "378282246310006", false},
    {"LuhnValidUnknownPrefix", "1234567812345670", false},
    {"LuhnValidPrefixSeven", "7992739871300008", false},
    {"TwelveDigits", "411111111117", false},          // Luhn-valid, one short
    {"TwentyDigits", "41111111111111111115", false},  // Luhn-valid, one too many
    {"SeparatorsNotRemoved", "4111 1111 1111 1111", false},
    {"Empty", "", false},
};

class CardCheck : public testing::TestWithParam<CheckCase> {};

TEST_P(CardCheck, IsCardNumberNeedsLengthPrefixAndLuhn) {
  EXPECT_EQ(is_card_number(GetParam().text), GetParam().expected);
}

// Each case becomes its own test, named after the case.
INSTANTIATE_TEST_SUITE_P(Cards, CardCheck, testing::ValuesIn(kCardCases), case_name);

TEST(LuhnCheck, DoublesEverySecondDigitFromTheRight) {
  // Changing only the last digit breaks the sum. "0" passes because its sum is 0, a multiple of
  // ten.
  EXPECT_TRUE(luhn_valid("79927398713"));
  EXPECT_FALSE(luhn_valid("79927398710"));
  EXPECT_TRUE(luhn_valid("0"));
  EXPECT_TRUE(luhn_valid("18"));  // 1 doubled is 2, plus 8
  EXPECT_TRUE(luhn_valid("59"));  // 5 doubled is 10, counted as 1, plus 9
  EXPECT_FALSE(luhn_valid(""));
}

TEST(CardNetworkPrefix, RangesAreInclusiveAndNeedTheirDigits) {
  // 2221 and 2720 are the inclusive ends of a four-digit range, and 2721 lies just past it. 3527
  // lies just below the range that starts at 3528.
  EXPECT_TRUE(has_card_network_prefix("2221"));
  EXPECT_TRUE(has_card_network_prefix("2720"));
  EXPECT_FALSE(has_card_network_prefix("2721"));
  EXPECT_TRUE(has_card_network_prefix("3528"));
  EXPECT_FALSE(has_card_network_prefix("3527"));
  // No four-digit range is tried on three digits, and no shorter range covers 222.
  EXPECT_FALSE(has_card_network_prefix("222"));  // too short to place in 2221-2720
  EXPECT_FALSE(has_card_network_prefix(""));
}

// Example IBANs of several countries, in compact form, and each with one digit changed.
const CheckCase kIbanCases[] = {
    {"Germany", "DE89370400440532013000", true},
    {"UnitedKingdom", "GB82WEST12345698765432", true},
    {"France", "FR1420041010050500013M02606", true},
    {"Netherlands", "NL91ABNA0417164300", true},
    {"Norway", "NO9386011117947", true},
    {"Belgium", "BE68539007547034", true},
    {"Switzerland", "CH9300762011623852957", true},
    {"Spain", "ES9121000418450200051332", true},
    {"Italy", "IT60X0542811101000000123456", true},
    {"Malta", "MT84MALT011000012345MTLCAST001S", true},
    {"GermanyDigitChanged", "DE89370400440532013001", false},
    {"UnitedKingdomDigitChanged", "GB82WEST12345698765433", false},
    {"FranceDigitChanged", "FR1420041010050500013M02607", false},
    {"NorwayDigitChanged", "NO9386011117948", false},
    {"MaltaCheckDigitChanged", "MT85MALT011000012345MTLCAST001S", false},
    {"GermanyOneShort", "DE8937040044053201300", false},
    {"GermanyOneLong", "DE893704004405320130000", false},
    {"UnknownCountry", "ZZ89370400440532013000", false},
    {"LowerCase", "de89370400440532013000", false},
    {"LowerCaseLetterInside", "GB82west12345698765432", false},
    {"CheckDigitIsLetter", "DE8A370400440532013000", false},
    {"Grouped", "DE89 3704 0044 0532 0130 00", false},
    {"Empty", "", false},
};

class IbanCheck : public testing::TestWithParam<CheckCase> {};

// Each case names which condition fails: country, length, case, check digits, separators or
// checksum.
TEST_P(IbanCheck, IsIbanNeedsCountryLengthAndMod97) {
  EXPECT_EQ(is_iban(GetParam().text), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Ibans, IbanCheck, testing::ValuesIn(kIbanCases), case_name);

TEST(IbanLength, KnownCountriesOnly) {
  // 15 and 33 are the shortest and longest lengths in the table. Lower case and a non-letter both
  // give 0.
  EXPECT_EQ(iban_length("NO"), 15U);
  EXPECT_EQ(iban_length("RU"), 33U);
  EXPECT_EQ(iban_length("DE"), 22U);
  EXPECT_EQ(iban_length("US"), 0U);
  EXPECT_EQ(iban_length("de"), 0U);
  EXPECT_EQ(iban_length("D"), 0U);
  EXPECT_EQ(iban_length("D1"), 0U);
}

}  // namespace
}  // namespace korvel::sanitizer::checks
