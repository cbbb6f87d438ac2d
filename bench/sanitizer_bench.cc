// Scanning 1 MiB of tool output for sensitive content: the fast scanner, the plain six-search
// procedure it replaces, and the floor (one BLAKE3 hash plus one UTF-8 validation of the same
// bytes, which recording the output pays anyway); then the same with the detector families that
// add formats (credentials, payment cards, IBANs; long_hex kept), fast and by the plain
// per-pattern reference. Inputs: clean English, clean mixed-script text, clean base64 lines,
// near-misses that make a backtracking engine work hardest, near-misses of each family, and
// English with stray bytes that are not UTF-8.
#include <benchmark/benchmark.h>

#include "floors.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "sanitizer/checks.h"
#include "sanitizer/detectors.h"
#include "sanitizer/patterns.h"
#include "util/utf8.h"

namespace {

constexpr std::size_t kInputBytes = 1 << 20;

using korvel::sanitizer::Detectors;
using korvel::sanitizer::Family;
constexpr Detectors kFamilies =
    Detectors{}.with(Family::Credentials).with(Family::PaymentCards).with(Family::Iban);

std::string pick(std::mt19937_64& rng, const std::vector<std::string>& words) {
  return words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(rng)];
}

// Sentences of words drawn from `words`, up to kInputBytes and cut at a word end.
std::string prose(const std::vector<std::string>& words) {
  static const std::vector<std::string> kEndings = {". ", ", ", "; ", "? ", ".\n\n", " - "};
  std::mt19937_64 rng(42);
  std::string text;
  while (true) {
    std::string sentence;
    int length = std::uniform_int_distribution<int>(6, 18)(rng);
    for (int i = 0; i < length; ++i) {
      if (i > 0) sentence += ' ';
      sentence += pick(rng, words);
    }
    sentence += pick(rng, kEndings);
    if (text.size() + sentence.size() > kInputBytes) break;
    text += sentence;
  }
  return text;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = std::min(text.find(' ', at), text.size());
    out.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string english() {
  return prose(words(
      "the agent fetched a page about weather in Paris and summarised it for user who asked "
      "whether to bring umbrella tomorrow morning forecast shows light rain after ten o'clock with "
      "temperatures near 12 degrees wind from west is expected ease by evening according national "
      "service report updated at 06:00 local time readers should check again before leaving home "
      "because conditions can change quickly decaf coffee beaded facade well-known "
      "state-of-the-art 2024 Monday section 3.2 (see notes)"));
}

std::string mixed_script() {
  return prose(words(
      "the agent fetched погода в Москве завтра дождь καιρός στην Αθήνα 天气 预报 明天 有雨 东京の "
      "天気は 晴れ الطقس في القاهرة مشمس मौसम दिल्ली में बारिश 날씨 서울 맑음 temperature ١٢ درجة "
      "१५ °C well-known что-то 😀 café naïve Straße report at 06:00 2024 ok"));
}

// Pieces repeated up to kInputBytes; never cut inside a piece, so the text stays valid UTF-8.
std::string filled_with(const std::function<std::string(std::mt19937_64&)>& piece) {
  std::mt19937_64 rng(7);
  std::string text;
  for (std::string next = piece(rng); text.size() + next.size() <= kInputBytes; next = piece(rng)) {
    text += next;
  }
  return text;
}

std::string run_of(std::mt19937_64& rng, std::string_view alphabet, int length) {
  std::string out;
  std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
  for (int i = 0; i < length; ++i) out += alphabet[letter(rng)];
  return out;
}

constexpr std::string_view kHexDigits = "0123456789abcdef";
constexpr std::string_view kAlnum =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::string_view kBase64Url =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-";

constexpr std::string_view kDigits = "0123456789";
constexpr std::string_view kBase64 =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUpperDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// A 16-digit number with a Visa prefix that fails the Luhn check, in groups of four.
std::string card_luhn_miss(std::mt19937_64& rng) {
  std::string digits;
  do {
    digits.assign(1, '4');  // then appended: g++ 12 -O3 warns falsely (-Wrestrict) on "4" + string
    digits += run_of(rng, kDigits, 15);
  } while (korvel::sanitizer::checks::luhn_valid(digits));
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); i += 4) {
    grouped += digits.substr(i, 4);
    grouped += i + 4 < digits.size() ? " " : ", ";
  }
  return grouped;
}

// Groups of four digits without a card-network prefix, joined by single spaces into one run:
// every group starts a candidate that the checks must turn down.
std::string unprefixed_group(std::mt19937_64& rng) {
  std::string group(1, rng() % 2 == 0 ? '1' : '7');  // appended, as above
  group += run_of(rng, kDigits, 3);
  group += ' ';
  return group;
}

// IBANs of several countries, compact or grouped, each with one digit changed.
std::string iban_one_digit_off(std::mt19937_64& rng) {
  static const std::vector<std::string> kIbans = {
      "DE89370400440532013001",      "GB82 WEST 1234 5698 7654 33", "FR1420041010050500014M02606",
      "NL91 ABNA 0417 1643 01",      "NO9386011117948",             "ES91 2100 0418 4502 0005 1333",
      "IT60X0542811101000000123457", "CH93 0076 2011 6238 5295 8"};
  return pick(rng, kIbans) + " ";
}

// Each credential prefix followed by one character fewer than its format needs.
std::string credential_one_short(std::mt19937_64& rng) {
  switch (rng() % 9) {
    case 0: return "AKIA" + run_of(rng, "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 15) + " ";
    case 1: return "ghs_" + run_of(rng, kAlnum, 35) + " ";
    case 2: return "github_pat_" + run_of(rng, kAlnum, 79) + " ";
    case 3: return " sk-proj-" + run_of(rng, kAlnum, 14) + " ";
    case 4: return "xoxb-" + run_of(rng, kAlnum, 9) + " ";
    case 5: return "https://hooks.slack.com/services/T" + run_of(rng, kUpperDigits, 9) + "/ ";
    case 6: return "AIza" + run_of(rng, kAlnum, 34) + " ";
    case 7: return " sk_live_" + run_of(rng, kAlnum, 23) + " ";
    default: return "-----BEGIN RSA PUBLIC KEY-----\n";
  }
}

// English with one byte that is never valid UTF-8 every 1000 bytes or so.
std::string english_with_stray_bytes() {
  std::string text = english();
  for (std::size_t at = 997; at < text.size(); at += 1009) text[at] = '\xFF';
  return text;
}

struct Corpus {
  const char* name;
  std::string text;
};

std::vector<Corpus> corpora() {
  return {
      {"english", english()},
      {"mixed_script", mixed_script()},
      {"base64_lines", filled_with([](auto& rng) { return run_of(rng, kBase64, 76) + "\n"; })},
      {"hex31_runs", filled_with([](auto& rng) { return run_of(rng, kHexDigits, 31) + " "; })},
      {"hex_runs_16_to_31", filled_with([](auto& rng) {
         return run_of(rng, kHexDigits, std::uniform_int_distribution<int>(16, 31)(rng)) + " ";
       })},
      {"sk_19", filled_with([](auto& rng) { return "sk-" + run_of(rng, kAlnum, 19) + " "; })},
      {"eyJ_19", filled_with([](auto& rng) { return "eyJ" + run_of(rng, kBase64Url, 19) + "."; })},
      {"ssn_short_groups", filled_with([](auto&) { return std::string("123-45-678 "); })},
      {"digit_hyphen_run", filled_with([](auto&) { return std::string("1234-56-7890"); })},
      {"arabic_indic_digit_hyphen_run",
       filled_with([](auto&) { return std::string("١٢٣٤-٥٦-٧٨٩٠"); })},
      {"card_luhn_misses", filled_with(card_luhn_miss)},
      {"digit_groups_of_four", filled_with(unprefixed_group)},
      {"iban_one_digit_off", filled_with(iban_one_digit_off)},
      {"credential_one_short", filled_with(credential_one_short)},
      {"english_stray_bytes", english_with_stray_bytes()},
  };
}

void scan(benchmark::State& state, const std::string& text, bool (*procedure)(std::string_view)) {
  for (auto _ : state) benchmark::DoNotOptimize(procedure(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void scan_with(benchmark::State& state, const std::string& text,
               bool (*procedure)(std::string_view, Detectors)) {
  for (auto _ : state) benchmark::DoNotOptimize(procedure(text, kFamilies));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void hash_and_validate(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    korvel::bench::blake3_once(text);
    benchmark::DoNotOptimize(korvel::util::valid_utf8(text));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

double milliseconds_to(void (*first_use)()) {
  auto start = std::chrono::steady_clock::now();
  first_use();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// Builds the scanners and the patterns before timing, reports what each scanner's first use
// cost, and flags an input that is not the near-miss it should be.
void warm_up(const std::vector<Corpus>& all) {
  using namespace korvel::sanitizer;
  benchmark::AddCustomContext(
      "scanner_first_use_ms",
      std::to_string(milliseconds_to([] { matches_suspicious("warm up"); })));
  benchmark::AddCustomContext(
      "family_scanner_first_use_ms",
      std::to_string(milliseconds_to([] { matches_suspicious("warm up", kFamilies); })));
  for (const Corpus& corpus : all) {
    const bool plain = matches_suspicious_plain(corpus.text);
    const bool plain_families = matches_suspicious_plain(corpus.text, kFamilies);
    if (plain || matches_suspicious(corpus.text) != plain || plain_families ||
        matches_suspicious(corpus.text, kFamilies) != plain_families) {
      benchmark::AddCustomContext(std::string("warning_") + corpus.name, "input is suspicious");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<Corpus> all = corpora();
  warm_up(all);
  for (const Corpus& corpus : all) {
    const std::string& text = corpus.text;
    benchmark::RegisterBenchmark(
        (std::string("matches_suspicious/") + corpus.name).c_str(),
        [&text](benchmark::State& s) { scan(s, text, korvel::sanitizer::matches_suspicious); });
    benchmark::RegisterBenchmark((std::string("plain_six_searches/") + corpus.name).c_str(),
                                 [&text](benchmark::State& s) {
                                   scan(s, text, korvel::sanitizer::matches_suspicious_plain);
                                 });
    benchmark::RegisterBenchmark((std::string("floor_blake3_utf8/") + corpus.name).c_str(),
                                 [&text](benchmark::State& s) { hash_and_validate(s, text); });
    benchmark::RegisterBenchmark(
        (std::string("families/") + corpus.name).c_str(), [&text](benchmark::State& s) {
          scan_with(s, text, korvel::sanitizer::matches_suspicious);
        });
    benchmark::RegisterBenchmark(
        (std::string("plain_families/") + corpus.name).c_str(), [&text](benchmark::State& s) {
          scan_with(s, text, korvel::sanitizer::matches_suspicious_plain);
        });
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
