/*
 * Confirms card-number and IBAN candidates with constant tables and arithmetic. A card number
 * needs 13 to 19 digits, a Luhn sum that is a multiple of ten, and leading digits inside one of
 * the network ranges. An IBAN needs a country code whose length, looked up in a 26-by-26 table
 * built at compile time, matches its size, two check digits, and a mod-97 remainder of 1 once its
 * head is rotated to the end and its letters are spelled out as two digits. The checks only read
 * their argument, through fixed loops over fixed tables.
 */
#include "sanitizer/checks.h"

#include <algorithm>
#include <array>
#include <cstdint>

namespace korvel::sanitizer::checks {
namespace {

// ASCII ranges only; the result never depends on a locale.
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }

// A range of leading numbers of one network: the first `digits` digits of a card number, read as
// a decimal number, lie in [low, high].
struct PrefixRange {
  const char* network;
  std::uint8_t digits;
  std::uint32_t low;
  std::uint32_t high;
};

// A candidate is accepted if it falls in any entry, so overlapping or repeated networks do no
// harm. Each entry's `digits` must stay between 1 and kLongestCardPrefix.
constexpr PrefixRange kCardPrefixes[] = {
    {"Visa", 1, 4, 4},
    {"Mastercard", 2, 51, 55},
    {"Mastercard", 4, 2221, 2720},
    {"American Express", 2, 34, 34},
    {"American Express", 2, 37, 37},
    {"Diners Club", 3, 300, 305},
    {"Diners Club", 4, 3095, 3095},
    {"Diners Club", 2, 36, 36},
    {"Diners Club", 2, 38, 39},
    {"Discover", 4, 6011, 6011},
    {"Discover", 3, 644, 649},
    {"Discover", 2, 65, 65},
    {"JCB", 4, 3528, 3589},
    {"UnionPay", 2, 62, 62},
    {"Maestro", 4, 5018, 5018},
    {"Maestro", 4, 5020, 5020},
    {"Maestro", 4, 5038, 5038},
    {"Maestro", 4, 5893, 5893},
    {"Maestro", 4, 6304, 6304},
    {"Maestro", 4, 6759, 6759},
    {"Maestro", 4, 6761, 6763},
    {"Mir", 4, 2200, 2204},
    {"RuPay", 2, 60, 60},
    {"RuPay", 2, 81, 82},
    {"RuPay", 3, 353, 353},
    {"RuPay", 3, 356, 356},
    {"RuPay", 3, 508, 508},
    {"Troy", 4, 9792, 9792},
    {"Verve", 6, 506099, 506198},
};

struct IbanCountry {
  // Two letters and the terminator of the string literal.
  char code[3];
  std::uint8_t length;
};

// Every country of the IBAN registry, with the length of its IBANs.
constexpr IbanCountry kIbanCountries[] = {
    {"AD", 24}, {"AE", 23}, {"AL", 28}, {"AT", 20}, {"AZ", 28}, {"BA", 20}, {"BE", 16}, {"BG", 22},
    {"BH", 22}, {"BI", 27}, {"BR", 29}, {"BY", 28}, {"CH", 21}, {"CR", 22}, {"CY", 28}, {"CZ", 24},
    {"DE", 22}, {"DJ", 27}, {"DK", 18}, {"DO", 28}, {"EE", 20}, {"EG", 29}, {"ES", 24}, {"FI", 18},
    {"FK", 18}, {"FO", 18}, {"FR", 27}, {"GB", 22}, {"GE", 22}, {"GI", 23}, {"GL", 18}, {"GR", 27},
    {"GT", 28}, {"HR", 21}, {"HU", 28}, {"IE", 22}, {"IL", 23}, {"IQ", 23}, {"IS", 26}, {"IT", 27},
    {"JO", 30}, {"KW", 30}, {"KZ", 20}, {"LB", 28}, {"LC", 32}, {"LI", 21}, {"LT", 20}, {"LU", 20},
    {"LV", 21}, {"LY", 25}, {"MC", 27}, {"MD", 24}, {"ME", 22}, {"MK", 19}, {"MN", 20}, {"MR", 27},
    {"MT", 31}, {"MU", 30}, {"NI", 28}, {"NL", 18}, {"NO", 15}, {"OM", 23}, {"PK", 24}, {"PL", 28},
    {"PS", 29}, {"PT", 25}, {"QA", 29}, {"RO", 24}, {"RS", 22}, {"RU", 33}, {"SA", 24}, {"SC", 31},
    {"SD", 18}, {"SE", 24}, {"SI", 19}, {"SK", 24}, {"SM", 27}, {"SO", 23}, {"ST", 25}, {"SV", 28},
    {"TL", 23}, {"TN", 24}, {"TR", 26}, {"UA", 29}, {"VA", 22}, {"VG", 24}, {"XK", 20},
};

constexpr std::size_t kLetters = 26;

// IBAN lengths by country code, 0 where a code has none: one lookup per candidate.
constexpr std::array<std::uint8_t, kLetters * kLetters> kIbanLengths = [] {
  std::array<std::uint8_t, kLetters * kLetters> lengths{};
  for (const IbanCountry& country : kIbanCountries) {
    lengths[static_cast<std::size_t>(country.code[0] - 'A') * kLetters +
            static_cast<std::size_t>(country.code[1] - 'A')] = country.length;
  }
  return lengths;
}();

constexpr std::size_t kLongestCardPrefix = 6;
// Indexed by `known - range.digits`, which runs from 0 to 5, since every range has between 1 and 6
// digits.
constexpr std::uint32_t kPowersOfTen[] = {1, 10, 100, 1000, 10000, 100000, 1000000};

constexpr std::uint64_t kIbanModulus = 97;
// The running number is reduced only once it reaches this, so that appending two more digits
// cannot overflow 64 bits.
constexpr std::uint64_t kIbanReduceAt = 1'000'000'000'000'000;
constexpr std::size_t kIbanHeadLength = 4;  // country code and check digits, moved to the end

// Callers pass `count` no larger than the size of `digits` and no larger than 6, so the value is
// at most 999999.
std::uint32_t leading_number(std::string_view digits, std::size_t count) noexcept {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i)
    value = value * 10 + static_cast<std::uint32_t>(digits[i] - '0');
  return value;
}

}  // namespace

// Walks from the rightmost digit and doubles every second one. For "59", 9 is kept and 5 doubles
// to 10, which counts as 1, so the sum is 10.
bool luhn_valid(std::string_view digits) noexcept {
  if (digits.empty()) return false;
  unsigned sum = 0;
  bool doubled = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    unsigned digit = static_cast<unsigned>(*it - '0');
    // Subtracting 9 from a two-digit product gives the sum of its digits: 7 * 2 = 14 becomes 5.
    if (doubled) digit = digit * 2 > 9 ? digit * 2 - 9 : digit * 2;
    sum += digit;
    doubled = !doubled;
  }
  return sum % 10 == 0;
}

// One number of up to six leading digits, each range scaled to its length: a comparison per
// range, since this runs for every candidate a scan finds.
bool has_card_network_prefix(std::string_view digits) noexcept {
  // Each range is widened to the number of digits actually read. For "2720" followed by more
  // digits, 272000 lies in [222100, 272100). For "2721" alone, the four-digit bound is [2221,
  // 2721), which leaves it out. For "222", every four-digit range is skipped.
  const std::size_t known = std::min(digits.size(), kLongestCardPrefix);
  const std::uint32_t leading = leading_number(digits, known);
  for (const PrefixRange& range : kCardPrefixes) {
    if (range.digits > known) continue;
    const std::uint32_t scale = kPowersOfTen[known - range.digits];
    // `(high + 1) * scale` is an exclusive bound, so `high` stays inclusive whatever digits follow
    // it.
    if (leading >= range.low * scale && leading < (range.high + 1) * scale) return true;
  }
  return false;
}

bool is_card_number(std::string_view digits) noexcept {
  // Length is checked first, so the digit scan and the Luhn sum never run over long text.
  if (digits.size() < kMinCardDigits || digits.size() > kMaxCardDigits) return false;
  for (char c : digits) {
    if (!is_digit(c)) return false;
  }
  return luhn_valid(digits) && has_card_network_prefix(digits);
}

std::size_t iban_length(std::string_view country) noexcept {
  // Anything other than two upper-case letters returns 0 before indexing, so the index always
  // stays within 676.
  if (country.size() != 2 || !is_upper(country[0]) || !is_upper(country[1])) return 0;
  return kIbanLengths[static_cast<std::size_t>(country[0] - 'A') * kLetters +
                      static_cast<std::size_t>(country[1] - 'A')];
}

bool iban_checksum_valid(std::string_view iban) noexcept {
  if (iban.size() < kIbanHeadLength) return false;
  std::uint64_t number = 0;  // congruent to the digits so far, modulo 97
  auto append = [&number](char c) {
    // The number is reduced before appending, so it is small enough for the next append.
    if (number >= kIbanReduceAt) number %= kIbanModulus;
    if (is_digit(c)) {
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    } else {
      // A letter becomes two digits, 10 to 35: 'D' appends 13.
      number = number * 100 + static_cast<std::uint64_t>(c - 'A' + 10);
    }
  };
  // Everything after the head comes first, then the country code and check digits, as the rotation
  // requires.
  for (char c : iban.substr(kIbanHeadLength)) append(c);
  for (char c : iban.substr(0, kIbanHeadLength)) append(c);
  return number % kIbanModulus == 1;
}

bool is_iban(std::string_view compact) noexcept {
  if (compact.size() < kIbanHeadLength) return false;
  // The country code chooses the required size; an unknown code gives 0 and is rejected.
  std::size_t length = iban_length(compact.substr(0, 2));
  if (length == 0 || compact.size() != length) return false;
  // Only digits or upper-case letters may reach the checksum, whose letter arithmetic assumes 'A'
  // to 'Z'.
  if (!is_digit(compact[2]) || !is_digit(compact[3])) return false;
  for (char c : compact.substr(kIbanHeadLength)) {
    if (!is_digit(c) && !is_upper(c)) return false;
  }
  return iban_checksum_valid(compact);
}

}  // namespace korvel::sanitizer::checks
