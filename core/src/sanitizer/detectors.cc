/*
 * Finds a family by its position in kFamilyNames; names compare exactly, and an unknown one gives
 * nothing.
 */
#include "sanitizer/detectors.h"

#include <cstddef>
#include <iterator>

namespace korvel::sanitizer {

std::optional<Family> family_named(std::string_view name) noexcept {
  for (std::size_t i = 0; i < std::size(kFamilyNames); ++i) {
    if (kFamilyNames[i] == name) return static_cast<Family>(i);
  }
  return std::nullopt;
}

}  // namespace korvel::sanitizer
