#include "sanitizer/families.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "sanitizer/checks.h"

namespace korvel::sanitizer::families {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_upper(char c) noexcept { return c >= 'A' && c <= 'Z'; }
bool is_alnum(char c) noexcept {
  auto lower = static_cast<unsigned char>(c | 0x20);
  return is_digit(c) || (lower >= 'a' && lower <= 'z');
}

// --- Card numbers and IBANs -----------------------------------------------------------------

// Card numbers and IBANs consist of digits and upper-case letters ("token" characters) with
// single spaces or hyphens between them, so each lies within a run of that shape: token
// characters, and separators with a token character on both sides.
enum : std::uint8_t { kToken = 1, kSeparator = 2 };
constexpr std::array<std::uint8_t, 256> kRunClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (char c = '0'; c <= '9'; ++c) classes[static_cast<unsigned char>(c)] = kToken;
  for (char c = 'A'; c <= 'Z'; ++c) classes[static_cast<unsigned char>(c)] = kToken;
  classes[' '] = kSeparator;
  classes['-'] = kSeparator;
  return classes;
}();
constexpr std::size_t kShortestCardOrIban = checks::kMinCardDigits;

std::uint8_t run_class(std::string_view text, std::size_t at) noexcept {
  return kRunClasses[static_cast<unsigned char>(text[at])];
}

bool in_run(std::string_view text, std::size_t at) noexcept {
  const std::uint8_t here = run_class(text, at);
  if (here != kSeparator) return here == kToken;
  return at > 0 && at + 1 < text.size() && run_class(text, at - 1) == kToken &&
         run_class(text, at + 1) == kToken;
}

// Calls on_run(begin, end) for every maximal run at least kShortestCardOrIban long, in order,
// until it returns true. Probes the last byte of the earliest window that could hold such a
// run, and reads on only when it may lie in one: on prose, two bytes per window. The probe is
// branch-free, since a space there is common and unpredictable.
template <class OnRun>
bool any_long_run(std::string_view text, OnRun on_run) {
  std::size_t start = 0;  // text[start - 1], if any, is in no run
  while (start + kShortestCardOrIban <= text.size()) {
    const std::size_t last = start + kShortestCardOrIban - 1;
    const std::uint8_t here = run_class(text, last);
    const std::uint8_t before = run_class(text, last - 1);
    if (((here | ((here >> 1) & before)) & kToken) == 0) {  // neither a token nor after one
      start = last + 1;
      continue;
    }
    const std::size_t anchor = in_run(text, last) ? last : last - 1;
    std::size_t begin = anchor;
    while (begin > start && in_run(text, begin - 1)) --begin;
    std::size_t end = anchor + 1;
    while (end < text.size() && in_run(text, end)) ++end;
    if (end - begin >= kShortestCardOrIban && on_run(begin, end)) return true;
    start = end + 1;
  }
  return false;
}

std::size_t digit_run_end(std::string_view text, std::size_t at) noexcept {
  while (at < text.size() && is_digit(text[at])) ++at;
  return at;
}

bool is_card_separator(char c) noexcept { return c == ' ' || c == '-'; }

// The end of the digit groups joined by single separators that begin at `begin`.
std::size_t grouped_run_end(std::string_view text, std::size_t begin) noexcept {
  std::size_t end = digit_run_end(text, begin);
  while (end + 1 < text.size() && is_card_separator(text[end]) && is_digit(text[end + 1])) {
    end = digit_run_end(text, end + 1);
  }
  return end;
}

// A card number stands apart: no ASCII letter or digit touches it, so that digits inside a hex
// digest or an identifier are not taken for one, nor does a decimal point between digits, so
// that the fraction or the integer part of a decimal is not either.
bool card_starts_apart(std::string_view text, std::size_t begin) noexcept {
  if (begin == 0) return true;
  if (is_alnum(text[begin - 1])) return false;
  return !(begin >= 2 && text[begin - 1] == '.' && is_digit(text[begin - 2]));
}
bool card_ends_apart(std::string_view text, std::size_t end) noexcept {
  if (end == text.size()) return true;
  if (is_alnum(text[end])) return false;
  return !(end + 1 < text.size() && text[end] == '.' && is_digit(text[end + 1]));
}

// Card numbers written in groups start with a group of four; each later group has 2 to 6.
constexpr std::size_t kFirstCardGroup = 4;
constexpr std::size_t kMinCardGroup = 2;
constexpr std::size_t kMaxCardGroup = 6;

// The digits of a grouped candidate, separators left out.
class CardDigits {
 public:
  bool append(std::string_view group) noexcept {
    if (size_ + group.size() > checks::kMaxCardDigits) return false;
    std::memcpy(digits_.data() + size_, group.data(), group.size());
    size_ += group.size();
    return true;
  }
  std::string_view view() const noexcept { return {digits_.data(), size_}; }

 private:
  std::array<char, checks::kMaxCardDigits> digits_{};
  std::size_t size_ = 0;
};

// Whether a card number starts at the group [begin, end) of a grouped run ending at run_end:
// the group alone, or the group and those that follow it joined by one kind of separator.
bool card_number_starts_at(std::string_view text, std::size_t begin, std::size_t end,
                           std::size_t run_end) noexcept {
  if (!card_starts_apart(text, begin)) return false;
  const std::string_view first = text.substr(begin, end - begin);
  if (checks::is_card_number(first) && card_ends_apart(text, end)) return true;
  if (first.size() != kFirstCardGroup || end == run_end) return false;
  const char separator = text[end];
  CardDigits digits;
  digits.append(first);
  for (std::size_t at = end; at < run_end && text[at] == separator;) {
    const std::size_t group_end = digit_run_end(text, at + 1);
    const std::string_view group = text.substr(at + 1, group_end - at - 1);
    if (group.size() < kMinCardGroup || group.size() > kMaxCardGroup || !digits.append(group)) {
      return false;
    }
    if (checks::is_card_number(digits.view()) && card_ends_apart(text, group_end)) return true;
    at = group_end;
  }
  return false;
}

// Every candidate of the grouped run [begin, end) starts at one of its groups.
bool has_card_number_in_run(std::string_view text, std::size_t begin, std::size_t end) noexcept {
  for (std::size_t group = begin; group < end;) {
    const std::size_t group_end = digit_run_end(text, group);
    if (card_number_starts_at(text, group, group_end, end)) return true;
    group = group_end + 1;  // past the separator
  }
  return false;
}

constexpr std::size_t kIbanGroup = 4;

// Whether an IBAN's check digits begin at `digits`, the start of a run of digits: two upper-case
// letters before them, no letter or digit before those, then the country's length in one of
// the two written forms, and no letter or digit after it.
bool iban_at(std::string_view text, std::size_t digits) noexcept {
  if (digits < 2 || digits + 2 > text.size() || !is_digit(text[digits + 1])) return false;
  const std::size_t begin = digits - 2;
  if (begin > 0 && is_alnum(text[begin - 1])) return false;
  const std::size_t length = checks::iban_length(text.substr(begin, 2));
  if (length == 0) return false;
  std::array<char, checks::kMaxIbanLength> compact{};
  std::memcpy(compact.data(), text.data() + begin, kIbanGroup);
  std::size_t at = begin + kIbanGroup;
  const bool grouped = at < text.size() && text[at] == ' ';
  for (std::size_t i = kIbanGroup; i < length; ++i) {
    if (grouped && i % kIbanGroup == 0) {
      if (at >= text.size() || text[at] != ' ') return false;
      ++at;
    }
    if (at >= text.size() || !(is_upper(text[at]) || is_digit(text[at]))) return false;
    compact[i] = text[at++];
  }
  if (at < text.size() && is_alnum(text[at])) return false;
  return checks::is_iban(std::string_view(compact.data(), length));
}

// --- The reference --------------------------------------------------------------------------

// Candidates the reference patterns offer to a check through a callout at their end.
enum Callout : std::uint32_t { kCardCallout = 1, kIbanCallout = 2 };

// Digits alone or in groups (the first of four, the rest of 2 to 6, one kind of separator), not
// next to a letter or digit nor to a decimal point between digits.
constexpr char kCardReference[] =
    R"((?<![A-Za-z0-9])(?<![0-9]\.))"
    R"((?:[0-9]{13,19}|[0-9]{4}(?: [0-9]{2,6}){1,7}|[0-9]{4}(?:-[0-9]{2,6}){1,7}))"
    R"((?![A-Za-z0-9])(?!\.[0-9])(?C1))";
// Compact, or in groups of four with the last of one to four, not next to a letter or digit.
constexpr char kIbanReference[] = R"((?<![A-Za-z0-9])[A-Z]{2}[0-9]{2})"
                                  R"((?:[A-Z0-9]{11,30}|(?: [A-Z0-9]{4}){0,7} [A-Z0-9]{1,4}))"
                                  R"((?![A-Za-z0-9])(?C2))";

constexpr std::size_t kCredentialCount = std::size(kCredentialPatterns);
constexpr char kCompileFailure[] = "sanitizer reference pattern failed to compile";

// Byte-wise, so that they run over any bytes. Auto-possessification is off so that every way
// a pattern can match reaches the callout.
CodePtr compile_reference(const char* text) {
  int error = 0;
  PCRE2_SIZE error_offset = 0;
  CodePtr code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text), PCRE2_ZERO_TERMINATED,
                             PCRE2_NO_AUTO_POSSESS, &error, &error_offset, nullptr));
  if (!code) {
    if (error == PCRE2_ERROR_NOMEMORY) throw std::bad_alloc();
    throw std::logic_error(kCompileFailure);
  }
  pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
  return code;
}

struct ReferencePatterns {
  std::array<CodePtr, kCredentialCount> credentials;
  CodePtr card = compile_reference(kCardReference);
  CodePtr iban = compile_reference(kIbanReference);

  ReferencePatterns() {
    for (std::size_t i = 0; i < kCredentialCount; ++i) {
      credentials[i] = compile_reference(kCredentialPatterns[i].reference);
    }
  }
};

const ReferencePatterns& reference_patterns() {
  static const Immortal<ReferencePatterns> patterns;
  return patterns.get();
}

// The longest text a callout can be offered: an IBAN of 34 characters with 8 spaces.
constexpr std::size_t kMaxCandidateBytes = 48;

int confirm_candidate(pcre2_callout_block* block, void*) {
  const auto* bytes = reinterpret_cast<const char*>(block->subject);
  std::array<char, kMaxCandidateBytes> compact{};
  std::size_t size = 0;
  for (PCRE2_SIZE at = block->start_match; at < block->current_position; ++at) {
    if (bytes[at] == ' ' || bytes[at] == '-') continue;
    if (size == compact.size()) return 1;
    compact[size++] = bytes[at];
  }
  const std::string_view candidate(compact.data(), size);
  const bool confirmed = block->callout_number == kCardCallout ? checks::is_card_number(candidate)
                                                               : checks::is_iban(candidate);
  return confirmed ? 0 : 1;  // 1 fails this path, and the search goes on
}

struct ReferenceThreadState {
  MatchDataPtr match_data;
  MatchContextPtr context;
};
thread_local ReferenceThreadState reference_thread_state;

Search search_reference(const pcre2_code* code, std::string_view text) {
  ReferenceThreadState& state = reference_thread_state;
  if (!state.match_data) state.match_data.reset(pcre2_match_data_create(1, nullptr));
  if (!state.context) {
    state.context.reset(pcre2_match_context_create(nullptr));
    if (state.context) pcre2_set_callout(state.context.get(), confirm_candidate, nullptr);
  }
  if (!state.match_data || !state.context) return Search::Failed;
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject(text)), text.size(), 0, 0,
                       state.match_data.get(), state.context.get());
  if (rc >= 0) return Search::Found;
  return rc == PCRE2_ERROR_NOMATCH ? Search::NotFound : Search::Failed;
}

Search search_credentials_plain(std::string_view text) {
  for (const CodePtr& code : reference_patterns().credentials) {
    Search result = search_reference(code.get(), text);
    if (result != Search::NotFound) return result;
  }
  return Search::NotFound;
}

}  // namespace

bool has_card_number_or_iban(std::string_view text, bool cards, bool ibans) noexcept {
  std::size_t cards_checked_to = 0;  // every grouped run before this offset has been checked
  return any_long_run(text, [&](std::size_t begin, std::size_t end) {
    for (std::size_t at = begin; at < end;) {
      if (!is_digit(text[at])) {
        ++at;
        continue;
      }
      if (ibans && iban_at(text, at)) return true;
      if (cards && at >= cards_checked_to) {
        const std::size_t run_end = grouped_run_end(text, at);
        if (has_card_number_in_run(text, at, run_end)) return true;
        cards_checked_to = run_end;
      }
      at = digit_run_end(text, at);
    }
    return false;
  });
}

Search search_plain(std::string_view text, Detectors detectors) {
  Search result = Search::NotFound;
  if (detectors.has(Family::Credentials)) result = search_credentials_plain(text);
  if (result == Search::NotFound && detectors.has(Family::PaymentCards)) {
    result = search_reference(reference_patterns().card.get(), text);
  }
  if (result == Search::NotFound && detectors.has(Family::Iban)) {
    result = search_reference(reference_patterns().iban.get(), text);
  }
  return result;
}

Search search_without_scanner(std::string_view text, Detectors detectors) {
  Search result = Search::NotFound;
  if (detectors.has(Family::Credentials)) result = search_credentials_plain(text);
  if (result == Search::NotFound &&
      has_card_number_or_iban(text, detectors.has(Family::PaymentCards),
                              detectors.has(Family::Iban))) {
    result = Search::Found;
  }
  return result;
}

}  // namespace korvel::sanitizer::families
