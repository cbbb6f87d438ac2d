// Trust levels: the host's code for how far the content it reports may be trusted. One table
// holds each level's code, its name (as policies write it) and whether content of that level is
// labelled "external"; the C interface ties its KORVEL_TRUST_* constants to the same table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace korvel::policy {

enum class TrustLevel : std::uint8_t { System = 0, Operator = 1, User = 2, External = 3, Unknown = 4 };

struct TrustLevelRow {
  TrustLevel level;
  std::string_view name;
  bool untrusted;  // its content is labelled "external"
};

inline constexpr TrustLevelRow kTrustLevels[] = {
    {TrustLevel::System, "system", false},
    {TrustLevel::Operator, "operator", false},
    {TrustLevel::User, "user", false},
    {TrustLevel::External, "external", true},
    {TrustLevel::Unknown, "unknown", true},
};

inline constexpr std::size_t kTrustLevelCount = std::size(kTrustLevels);
// The largest code the engine accepts.
inline constexpr std::uint8_t kMaxTrustLevel = static_cast<std::uint8_t>(kTrustLevelCount - 1);

// Each row sits at its own code, so that a code indexes the table, and the last enumerator
// closes it.
constexpr bool rows_at_their_codes() {
  for (std::size_t code = 0; code < kTrustLevelCount; ++code)
    if (static_cast<std::size_t>(kTrustLevels[code].level) != code) return false;
  return true;
}
static_assert(rows_at_their_codes());
static_assert(static_cast<std::size_t>(TrustLevel::Unknown) == kMaxTrustLevel);

// "system", "operator", "user", "external", "unknown"; empty for a code beyond the table.
constexpr std::string_view trust_level_name(std::uint32_t code) {
  return code < kTrustLevelCount ? kTrustLevels[code].name : std::string_view{};
}

constexpr bool is_untrusted(TrustLevel level) { return kTrustLevels[static_cast<std::size_t>(level)].untrusted; }

}  // namespace korvel::policy
