// Which parse errors of the JSON parser say only that a number is beyond what it represents.
//
// Such a number is still valid JSON, so the reader rewrites it and parses again. simdjson
// reports it as NUMBER_ERROR; releases from 3.1 on report integers beyond 64 bits as
// BIGINT_ERROR instead, a code that older releases do not have. The test is written over the
// error enumeration so that it compiles against either, and can be checked against both.
#pragma once

namespace korvel::util::json {

template <typename Code>
constexpr bool is_number_beyond_range(Code code) {
  if constexpr (requires { Code::BIGINT_ERROR; }) {
    if (code == Code::BIGINT_ERROR) return true;
  }
  return code == Code::NUMBER_ERROR;
}

}  // namespace korvel::util::json
