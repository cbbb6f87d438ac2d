// UTF-8 validation, for the texts the library must only store or match when well-formed.
#pragma once

#include <string_view>

namespace korvel::util {

// Whether `bytes` is well-formed UTF-8: no overlong forms, no surrogates, nothing beyond
// U+10FFFF, no truncated sequence. The empty text is.
bool valid_utf8(std::string_view bytes);

}  // namespace korvel::util
