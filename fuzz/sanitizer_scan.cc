// Fuzz target: the sensitive-content scan against the plain procedure.
//
// The first byte chooses the detector families (its low four bits, one per family), the rest is
// the output scanned. The fast scanners (Vectorscan with exact one-pass checks and the families'
// skip-scan) and the fallback without them must answer exactly as the patterns searched one
// after another do: the six, then each family pattern on its own. Any difference, in either
// direction, is a finding: a missed credential goes out unlabelled, a false one blocks the
// session.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "sanitizer/detectors.h"
#include "sanitizer/patterns.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sanitizer = korvel::sanitizer;
  if (size == 0) return 0;
  const sanitizer::Detectors detectors{static_cast<std::uint8_t>(data[0] & 0x0F)};
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const bool plain = sanitizer::matches_suspicious_plain(text, detectors);
  FUZZ_CHECK(sanitizer::matches_suspicious(text, detectors) == plain, "the scanner differs from the plain searches");
  FUZZ_CHECK(sanitizer::matches_suspicious_without_scanner(text, detectors) == plain,
             "the fallback differs from the plain searches");
  if (detectors == sanitizer::Detectors{}) {
    FUZZ_CHECK(sanitizer::matches_suspicious_plain(text) == plain, "no family is not the six patterns");
    FUZZ_CHECK(sanitizer::matches_suspicious(text) == plain, "the scanner differs from the six searches");
  }
  return 0;
}
