// Exact checks that confirm a payment-card or IBAN candidate once a scan has found its shape.
// Pure functions of their argument; the candidate is given in compact form (separators
// removed). None of them allocates or throws.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvel::sanitizer::checks {

inline constexpr std::size_t kMinCardDigits = 13;
inline constexpr std::size_t kMaxCardDigits = 19;
inline constexpr std::size_t kMinIbanLength = 15;  // two letters, two check digits, 11 more
inline constexpr std::size_t kMaxIbanLength = 34;  // two letters, two check digits, 30 more

// The Luhn check: with every second digit doubled from the rightmost but one, the digit sum is
// a multiple of ten. `digits` holds ASCII digits only; an empty text fails.
bool luhn_valid(std::string_view digits) noexcept;

// Whether `digits` begins with the number range of a card network (docs/detectors.md lists them).
bool has_card_network_prefix(std::string_view digits) noexcept;

// 13 to 19 ASCII digits with a card-network prefix that pass the Luhn check.
bool is_card_number(std::string_view digits) noexcept;

// The IBAN length of the country with this two-letter upper-case code, 0 if it has none.
std::size_t iban_length(std::string_view country) noexcept;

// The mod-97 check: the text with its first four characters moved to the end, every letter
// written as two digits (A = 10 ... Z = 35), is a number whose remainder by 97 is 1. `iban`
// holds upper-case ASCII letters and ASCII digits only.
bool iban_checksum_valid(std::string_view iban) noexcept;

// Two upper-case letters naming a country with IBANs, two ASCII digits, then upper-case letters
// or digits to exactly the country's length, passing the mod-97 check.
bool is_iban(std::string_view compact) noexcept;

}  // namespace korvel::sanitizer::checks
