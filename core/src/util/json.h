// JSON at the library's edges: reading the host's small JSON arguments with simdjson, and
// writing the library's own compact JSON output.
//
// Every reader here is total: any input, valid or not, gives a result. The one exception is
// std::bad_alloc when memory runs out: a text that could not be read must not pass for one
// that is not JSON (its members would be silently missing).
// Numbers beyond what simdjson represents (integers over 64 bits, doubles beyond the double
// range) are valid JSON, so a document holding one is still read; such a number reads as null,
// except in `scalar_members`, which gives it as written. A document nested deeper than 1024
// levels counts as not parsing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::util::json {

using StringMap = std::map<std::string, std::string, std::less<>>;

// The text as one JSON object all of whose member values are strings; a later duplicate member
// replaces an earlier one. Nothing for anything else (invalid UTF-8, not JSON, not an object,
// a non-string value, trailing characters). With `keep`, the whole object is still checked but
// only the members named there are copied out.
std::optional<StringMap> parse_string_object(std::string_view text);
std::optional<StringMap> parse_string_object(std::string_view text, std::span<const std::string_view> keep);

// For each name in `names`, in the same order: the value of the object's last member of that
// name when that value is a string, else nothing (a later non-string member hides an earlier
// string). All nothing for anything that is not a JSON object.
std::vector<std::optional<std::string>> last_string_values(std::string_view text,
                                                           std::span<const std::string_view> names);

// The member names of a JSON object, ascending in byte order and without repeats; empty for
// anything that is not a JSON object.
std::vector<std::string> object_keys(std::string_view text);

// (name, value text) for each member of a JSON object whose value is a boolean, a number or a
// string, in ascending name order; a later duplicate replaces an earlier one. Empty for anything
// that is not a JSON object.
std::vector<std::pair<std::string, std::string>> scalar_members(std::string_view text);

// A JSON value as read one level deep: its kind, and the value itself for a boolean or a
// string; an array's or object's contents are not kept here.
struct Element {
  enum class Kind : std::uint8_t { Null, Boolean, Number, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::string text;  // a string's contents
  bool operator==(const Element&) const = default;
};

struct Member {
  std::string name;
  Element value;
  std::vector<Element> items;  // an array's elements, each one level deep
  bool operator==(const Member&) const = default;
};

// The members of a JSON object in document order, repeated names kept; nothing for anything
// that is not one JSON object.
std::optional<std::vector<Member>> object_members(std::string_view text);

// Compact JSON output. The caller writes object members in ascending key order.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& string(std::string_view text);
  Writer& number(std::uint64_t value);
  Writer& boolean(bool value);
  Writer& null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool first_in_container_ = true;
  bool after_key_ = false;
};

}  // namespace korvel::util::json
