// Fuzz target: the readers of the host's JSON arguments — ingest metadata (an object of string
// values), the tool description ("risk" and "category"), the keys and scalar members of
// tool-call parameters, and the member list that engine options are read from.
//
// Besides never crashing or throwing, the readers must agree on what the members of a text
// are, hand back only UTF-8, and read back what the library's own writer wrote.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "policy/registry.h"
#include "util/json.h"
#include "util/utf8.h"

namespace {

namespace json = korvel::util::json;
using korvel::util::valid_utf8;

constexpr std::string_view kMetadataKeys[] = {"channel", "sender", "sender_id"};

bool strictly_ascending(const std::vector<std::string>& names) {
  return std::adjacent_find(names.begin(), names.end(), std::greater_equal<>()) == names.end();
}

bool contains(const std::vector<std::string>& sorted, std::string_view name) {
  return std::binary_search(sorted.begin(), sorted.end(), name, std::less<>());
}

void check_string_object(std::string_view text, const std::vector<std::string>& keys) {
  const std::optional<json::StringMap> strings = json::parse_string_object(text);
  const std::optional<json::StringMap> kept = json::parse_string_object(text, kMetadataKeys);
  FUZZ_CHECK(strings.has_value() == kept.has_value(), "keeping members changed whether the text reads");
  if (!strings) return;

  std::vector<std::string> names;
  for (const auto& [name, value] : *strings) {
    FUZZ_CHECK(valid_utf8(name) && valid_utf8(value), "a member read is not UTF-8");
    names.push_back(name);
    const bool keep = std::find(std::begin(kMetadataKeys), std::end(kMetadataKeys), name) != std::end(kMetadataKeys);
    FUZZ_CHECK(kept->contains(name) == keep, "the kept members are not exactly the named ones");
    if (keep) FUZZ_CHECK(kept->at(name) == value, "a kept member has another value");
  }
  FUZZ_CHECK(names == keys, "the string object and the key list disagree");

  json::Writer writer;
  writer.begin_object();
  for (const auto& [name, value] : *strings) writer.key(name).string(value);
  writer.end_object();
  FUZZ_CHECK(json::parse_string_object(writer.text()) == strings, "the writer's output reads back differently");
}

void check_tool_description(std::string_view text, const std::vector<std::string>& keys) {
  constexpr std::string_view kNames[] = {"risk", "category"};
  const std::vector<std::optional<std::string>> values = json::last_string_values(text, kNames);
  FUZZ_CHECK(values.size() == std::size(kNames), "a value missing for a name asked");
  if (values[0]) {
    FUZZ_CHECK(contains(keys, "risk"), "a risk without a risk member");
    (void)korvel::policy::risk_from_str(*values[0]);
  }
  if (values[1]) FUZZ_CHECK(contains(keys, "category"), "a category without a category member");
}

// The members in document order, repeats kept: the same names as the key list, and string
// values equal to what the string reader gives for the last of each name.
void check_object_members(std::string_view text, const std::vector<std::string>& keys) {
  const std::optional<std::vector<json::Member>> members = json::object_members(text);
  if (!members) {
    FUZZ_CHECK(keys.empty(), "keys of a text that is not an object");
    return;
  }
  std::vector<std::string> names;
  json::StringMap last_strings;
  bool all_strings = true;
  for (const json::Member& member : *members) {
    FUZZ_CHECK(valid_utf8(member.name) && valid_utf8(member.value.text), "a member is not UTF-8");
    names.push_back(member.name);
    if (member.value.kind == json::Element::Kind::String) last_strings.insert_or_assign(member.name, member.value.text);
    else all_strings = false;
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  FUZZ_CHECK(names == keys, "the member list and the key list disagree");
  if (all_strings) FUZZ_CHECK(json::parse_string_object(text) == last_strings, "the member list and the string reader disagree");
}

void check_scalar_members(std::string_view text, const std::vector<std::string>& keys) {
  std::vector<std::string> names;
  for (const auto& [name, value] : json::scalar_members(text)) {
    FUZZ_CHECK(valid_utf8(name) && valid_utf8(value), "a scalar member is not UTF-8");
    names.push_back(name);
  }
  FUZZ_CHECK(strictly_ascending(names), "scalar members out of order or repeated");
  for (const std::string& name : names) FUZZ_CHECK(contains(keys, name), "a scalar member that is not a key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string> keys = json::object_keys(text);
  FUZZ_CHECK(strictly_ascending(keys), "object keys out of order or repeated");
  for (const std::string& key : keys) FUZZ_CHECK(valid_utf8(key), "a key is not UTF-8");
  check_string_object(text, keys);
  check_tool_description(text, keys);
  check_object_members(text, keys);
  check_scalar_members(text, keys);
  return 0;
}
