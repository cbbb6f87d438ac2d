// Checking a policy document of nearly 1 MiB (the largest accepted) with
// korvel_check_policies_yaml, beside loading the same text with korvel_load_policies_yaml in the
// same run: the check's goal is at most 1.5 times the load. Two texts of about 4,000 rules:
// one whose rules are all distinct and clean, as a large policy should be, and one in which
// every rule carries mistakes (an unknown key, no condition, pre-empted by the first rule), so
// that the check reports the most warnings it keeps.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "korvel.h"

namespace {

constexpr std::size_t kMaxBytes = KORVEL_MAX_BYTES;

std::string clean_rule(std::size_t i) {
  const std::string n = std::to_string(i);
  std::string rule = "  - name: rule-" + n + "\n    description: generated rule " + n + "\n    when:\n";
  rule += "      tool: tool-" + n + "\n      category: category-" + std::to_string(i % 50) + "\n";
  if (i % 2 == 0) rule += "      traced_to: label-" + std::to_string(i % 7) + "\n";
  if (i % 3 == 0) rule += "      risk: [high, critical]\n";
  if (i % 5 == 0) rule += "      calls_in_window: {count: 20, window_minutes: 1}\n";
  if (i % 4 == 0) rule += "    requires:\n      session_has_input_from: [operator]\n";
  static constexpr const char* kActions[] = {"deny", "escalate", "halt"};
  rule += std::string("    action: ") + kActions[i % 3] + "\n    severity: high\n";
  return rule + "    message: \"Rule " + n + " stopped the call\"\n";
}

std::string faulty_rule(std::size_t i) {
  const std::string n = std::to_string(i);
  return "  - name: rule-" + n + "\n    when: {tools: tool-" + n + "}\n    action: deny\n    severity: high\n" +
         "    message: \"Rule " + n + " stopped the call\"\n";
}

// "policies:" and as many rules as fit in the largest accepted document.
template <typename Rule>
std::string document_of(Rule rule) {
  std::string text = "policies:\n";
  for (std::size_t i = 0;; ++i) {
    const std::string next = rule(i);
    if (text.size() + next.size() > kMaxBytes) return text;
    text += next;
  }
}

const std::string& document(std::int64_t which) {
  static const std::string clean = document_of(clean_rule);
  static const std::string faulty = document_of(faulty_rule);
  return which == 0 ? clean : faulty;
}

void BM_LoadPolicies(benchmark::State& state) {
  const std::string& text = document(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    KorvelEngine* engine = korvel_engine_new();
    state.ResumeTiming();
    const std::int32_t status = korvel_load_policies_yaml(engine, text.data(), text.size());
    state.PauseTiming();
    korvel_engine_free(engine);
    state.ResumeTiming();
    if (status != KORVEL_OK) {
      state.SkipWithError("the document did not load");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_CheckPolicies(benchmark::State& state) {
  const std::string& text = document(state.range(0));
  std::uint64_t report_bytes = 0;
  for (auto _ : state) {
    char* report = nullptr;
    std::uint64_t length = 0;
    if (korvel_check_policies_yaml(text.data(), text.size(), &report, &length) != KORVEL_OK) {
      state.SkipWithError("korvel_check_policies_yaml failed");
      break;
    }
    report_bytes = length;
    korvel_free_string(report, length);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["report_KiB"] = static_cast<double>(report_bytes) / 1024;
}

// Argument 0: the clean document; 1: the one full of mistakes.
BENCHMARK(BM_LoadPolicies)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckPolicies)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
