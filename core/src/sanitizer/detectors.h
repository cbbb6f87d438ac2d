// Detector families: what a host may add to, or take from, the six sensitive-content patterns.
//
// A `Detectors` value is a plain set of families, fixed when an engine is built. The empty set,
// the default, means exactly the six patterns. "credentials", "payment_cards" and "iban" each
// add detectors that also run over output that is not valid UTF-8; "no_long_hex" removes the
// long_hex pattern. docs/detectors.md describes every format a family flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace korvel::sanitizer {

enum class Family : std::uint8_t { Credentials = 0, PaymentCards = 1, Iban = 2, NoLongHex = 3 };

// The names hosts use, in the order of Family.
inline constexpr std::string_view kFamilyNames[] = {"credentials", "payment_cards", "iban",
                                                    "no_long_hex"};

struct Detectors {
  std::uint8_t bits = 0;

  constexpr bool has(Family family) const noexcept { return (bits & bit(family)) != 0; }
  constexpr Detectors with(Family family) const noexcept {
    return Detectors{static_cast<std::uint8_t>(bits | bit(family))};
  }
  // Whether a family that adds detectors is in the set; "no_long_hex" only removes one.
  constexpr bool adds_detectors() const noexcept {
    return has(Family::Credentials) || has(Family::PaymentCards) || has(Family::Iban);
  }
  friend constexpr bool operator==(Detectors, Detectors) = default;

 private:
  static constexpr std::uint8_t bit(Family family) noexcept {
    return static_cast<std::uint8_t>(1U << static_cast<unsigned>(family));
  }
};

// Every family: what a host gets by naming them all.
inline constexpr Detectors kAllFamilies = Detectors{}
                                              .with(Family::Credentials)
                                              .with(Family::PaymentCards)
                                              .with(Family::Iban)
                                              .with(Family::NoLongHex);

// The family of that exact (case-sensitive) name, or nothing for a name that is not known.
std::optional<Family> family_named(std::string_view name) noexcept;

}  // namespace korvel::sanitizer
