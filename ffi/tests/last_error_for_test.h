// The calling thread's last-error message, for tests that use the C interface as a host does.
#pragma once

#include <cstdint>
#include <string>

#include "korvel.h"

namespace korvel::test {

// The slot's message, taken out and its buffer freed; empty when the slot is.
inline std::string take_message() {
  char* ptr = nullptr;
  std::uint64_t len = 0;
  if (korvel_last_error(&ptr, &len) != KORVEL_OK) return {};
  std::string message(ptr, static_cast<std::size_t>(len));
  korvel_free_string(ptr, len);
  return message;
}

}  // namespace korvel::test
