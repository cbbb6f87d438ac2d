// Parsing about 1 MiB of Datalog rules shaped like a host's policy (allow-list facts, parameter
// rules, reachability, negation), beside the floor: one pass over the same bytes validating
// them as UTF-8, which every reader of the text must at least do.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <variant>

#include "policy/datalog_parser.h"
#include "util/utf8.h"

namespace {

// rule_text appends whole blocks until its length reaches this, so the text is at least 1 MiB and
// overshoots by less than one block.
constexpr std::size_t kTargetBytes = 1 << 20;

// Every name, rule id, payee and host carries i, so no block repeats another, and each block
// brings its own recursive reach_i predicate.
std::string block(std::size_t i) {
  const std::string n = std::to_string(i);
  return "% block " + n + "\n"
         "known_payee('payee-" + n + "@example.org').\n"
         "blocked_host('evil-" + n + ".example').\n"
         "reach_" + n + "(X, Y) :- dataflow(X, Y).\n"
         "reach_" + n + "(X, Z) :- reach_" + n + "(X, Y), dataflow(Y, Z).\n"
         "deny(A, 'pay.unknown-payee-" + n + "', 'recipient is not a known payee') :-\n"
         "  tool_id(A, 'send_money'), param(A, 'recipient', R), not known_payee(R).\n"
         "deny(A, 'net.blocked-" + n + "', 'host is blocked') :- param(A, 'host', H), blocked_host(H).\n"
         "escalate(A, 'ext.reach-" + n + "', 'external data reaches the call') :-\n"
         "  tool_call(C), traced(X, 'external'), reach_" + n + "(X, C).\n";
}

const std::string& rule_text() {
  // Built once on first use, which happens before either benchmark's timed loop, and then shared
  // by both benchmarks.
  static const std::string text = [] {
    std::string out;
    for (std::size_t i = 0; out.size() < kTargetBytes; ++i) out += block(i);
    return out;
  }();
  return text;
}

void set_counters(benchmark::State& state, const std::string& text) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ParseRules(benchmark::State& state) {
  const std::string& text = rule_text();
  for (auto _ : state) {
    auto parsed = korvel::policy::datalog::parse_rules(text);
    // Any alternative other than the rule vector counts as a failure; returning here skips
    // set_counters.
    if (!std::holds_alternative<std::vector<korvel::policy::datalog::DatalogRule>>(parsed)) {
      state.SkipWithError("the benchmark text does not parse");
      return;
    }
    // Keeps the parse from being discarded as unused.
    benchmark::DoNotOptimize(parsed);
  }
  set_counters(state, text);
}
BENCHMARK(BM_ParseRules)->Unit(benchmark::kMillisecond);

void BM_FloorUtf8Validation(benchmark::State& state) {
  const std::string& text = rule_text();
  // Gives the same byte count as BM_ParseRules, so the two throughputs compare directly.
  for (auto _ : state) benchmark::DoNotOptimize(korvel::util::valid_utf8(text));
  set_counters(state, text);
}
BENCHMARK(BM_FloorUtf8Validation)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
