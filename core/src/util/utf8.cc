/*
 * Checks UTF-8 well-formedness by passing the bytes to simdjson's validator.
 */
#include "util/utf8.h"

#include <simdjson.h>

namespace korvel::util {

bool valid_utf8(std::string_view bytes) { return simdjson::validate_utf8(bytes.data(), bytes.size()); }

}  // namespace korvel::util
