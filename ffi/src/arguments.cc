/*
 * Checks and copies the host's pointer-and-length arguments: strict length checks, views that
 * never hold a null data pointer, UTF-8 texts that fall back to absent or empty, and the two JSON
 * arguments.
 */
#include "arguments.h"

#include "util/json.h"
#include "util/utf8.h"

namespace korvel::ffi {

namespace json = util::json;

bool strict_ok(const char* bytes, std::uint64_t len) {
  return len <= kMaxBytes && (bytes != nullptr || len == 0);
}

std::string_view view(const char* bytes, std::uint64_t len) {
  // Points at a literal so that null with length 0 still gives a non-null data pointer.
  if (bytes == nullptr) return std::string_view("", 0);
  return {bytes, static_cast<std::size_t>(len)};
}

std::optional<std::string> text_or_absent(const char* bytes, std::uint64_t len) {
  // Unlike strict_ok, null gives nothing even at length 0, so lenient_text makes it empty.
  if (bytes == nullptr || len > kMaxBytes) return std::nullopt;
  std::string_view text = view(bytes, len);
  if (!util::valid_utf8(text)) return std::nullopt;
  return std::string(text);
}

std::string lenient_text(const char* bytes, std::uint64_t len) {
  return text_or_absent(bytes, len).value_or(std::string());
}

std::optional<Metadata> read_metadata(const char* bytes, std::uint64_t len) {
  if (bytes == nullptr || len == 0) return std::nullopt;
  return json::parse_string_object(view(bytes, len), kMetadataKeys);
}

policy::ToolInfo read_tool_description(const char* bytes, std::uint64_t len) {
  static constexpr std::string_view kMembers[] = {"risk", "category"};
  policy::ToolInfo info;
  if (bytes == nullptr || len == 0) return info;
  // Indexed in kMembers order: slot 0 is "risk", slot 1 "category".
  std::vector<std::optional<std::string>> values = json::last_string_values(view(bytes, len), kMembers);
  // An absent risk keeps the ToolInfo default.
  if (values[0]) info.risk = policy::risk_from_str(*values[0]);
  info.category = std::move(values[1]);
  return info;
}

}  // namespace korvel::ffi
