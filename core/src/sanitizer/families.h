// The detector families beyond the six patterns: credential formats, payment-card numbers and
// IBANs. Internal to the sanitizer; matches_suspicious is the entry point.
//
// Every family pattern is ASCII and works on raw bytes: a byte outside ASCII, whether part of a
// valid character or not, is never part of a match and so separates two tokens. Credentials are
// found by the multi-pattern scanner (patterns.cc) from the `scanned` forms below; cards and
// IBANs by one skip-scan of the text, each candidate confirmed by its exact checks.
#pragma once

#include <string_view>

#include "sanitizer/detectors.h"
#include "sanitizer/handles.h"

namespace korvel::sanitizer::families {

// One credential format in two spellings of the same language: `scanned` for Vectorscan, which
// has no lookbehind (a boundary is a character before the prefix, or the start), and
// `reference` as the format is documented, for the PCRE2 reference. Open-ended counts stay open
// in `scanned`: Vectorscan then shares one engine among the prefixes, and the scan with every
// credential format costs what the scan of the four prefixed patterns alone does.
struct CredentialPattern {
  std::string_view name;
  const char* scanned;
  const char* reference;
};

inline constexpr CredentialPattern kCredentialPatterns[] = {
    {"cloud access-key id", "(?:AKIA|ASIA|ABIA|ACCA)[0-9A-Z]{16}",
     "(?:AKIA|ASIA|ABIA|ACCA)[0-9A-Z]{16}"},
    {"code-hosting token", "gh[pousr]_[A-Za-z0-9]{36,}", "gh(?:p|o|u|s|r)_[A-Za-z0-9]{36,}"},
    {"code-hosting fine-grained token", "github_pat_[A-Za-z0-9_]{80,}",
     "github_pat_[A-Za-z0-9_]{80,}"},
    {"model-provider key", "(?:^|[^A-Za-z0-9])sk-[A-Za-z0-9_-]{20,}",
     "(?<![A-Za-z0-9])sk-(?:proj-|svcacct-|admin-|ant-api03-|ant-admin01-)?[A-Za-z0-9_-]{20,}"},
    {"chat-platform token", "xox[bpars]-[A-Za-z0-9-]{10,}", "xox(?:b|p|a|r|s)-[A-Za-z0-9-]{10,}"},
    {"chat-platform webhook",
     R"(https://hooks\.slack\.com/services/T[A-Za-z0-9]+/B[A-Za-z0-9]+/[A-Za-z0-9]+)",
     R"(https://hooks\.slack\.com/services/T[A-Za-z0-9]+/B[A-Za-z0-9]+/[A-Za-z0-9]+)"},
    {"cloud API key", "AIza[A-Za-z0-9_-]{35}", "AIza[A-Za-z0-9_-]{35}"},
    {"payment-processor key", "(?:^|[^A-Za-z0-9])[sr]k_(?:live|test)_[A-Za-z0-9]{24,}",
     "(?<![A-Za-z0-9])(?:sk|rk)_(?:live|test)_[A-Za-z0-9]{24,}"},
    {"PEM private key", "-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----",
     "-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----"},
};

// Whether text holds a payment-card number (if `cards`) or an IBAN (if `ibans`). One pass that
// looks only inside runs of digits, upper-case letters, spaces and hyphens long enough to hold
// one, and on prose reads about one byte in thirteen; linear in the text, never throws.
bool has_card_number_or_iban(std::string_view text, bool cards, bool ibans) noexcept;

// The reference: PCRE2 with each pattern of the families in `detectors` on its own, card and
// IBAN matches offered to their checks. Throws std::bad_alloc when out of memory.
Search search_plain(std::string_view text, Detectors detectors);

// Without the multi-pattern scanner and still linear: credentials by their PCRE2 references,
// whose searches are bounded, then cards and IBANs by has_card_number_or_iban.
Search search_without_scanner(std::string_view text, Detectors detectors);

}  // namespace korvel::sanitizer::families
