/*
 * Turns the library's handed-out buffers into strings, freeing each buffer after the copy, and
 * reads the thread's last-error slot as a message.
 */
#include "api.h"

#include "json_text.h"

namespace korvel::cli {

std::string take_buffer(char* buffer, std::uint64_t length) {
  std::string text;
  if (buffer != nullptr) {
    try {
      text.assign(buffer, static_cast<std::size_t>(length));
    } catch (...) {
      korvel_free_string(buffer, length);
      throw;
    }
  }
  korvel_free_string(buffer, length);
  return text;
}

std::optional<std::string> take_last_error() {
  char* buffer = nullptr;
  std::uint64_t length = 0;
  if (korvel_last_error(&buffer, &length) != KORVEL_OK) return std::nullopt;
  return take_buffer(buffer, length);
}

std::string last_error_message() {
  const std::optional<std::string> slot = take_last_error();
  if (!slot) return "no message";
  const std::optional<std::string> message = string_member(*slot, "error");
  return message ? *message : *slot;
}

}  // namespace korvel::cli
