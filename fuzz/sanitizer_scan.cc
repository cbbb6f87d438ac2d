// Fuzz target: the sensitive-content scan against the plain procedure.
//
// The fast scanner (Vectorscan with two exact one-pass checks) and the fallback without it must
// both answer exactly as the six patterns searched one after another do; any difference, in
// either direction, is a finding: a missed credential goes out unlabelled, a false one blocks
// the session.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "sanitizer/patterns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace sanitizer = korvel::sanitizer;
  const bool plain = sanitizer::matches_suspicious_plain(text);
  FUZZ_CHECK(sanitizer::matches_suspicious(text) == plain, "the scanner differs from the six searches");
  FUZZ_CHECK(sanitizer::matches_suspicious_without_scanner(text) == plain,
             "the fallback differs from the six searches");
  return 0;
}
