// The recording path through the C interface: one turn of a host at the end of a Session-mode
// session of 1,000 and 10,000 events, that is one korvel_ingest, one korvel_propose (allowed,
// after the built-in and 20 loaded rules) and one korvel_record_result. Uses only calls that
// every release has, so that the same file measures builds of other revisions beside this one
// (the recording path with and without decision seals, for instance).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "host_session.h"
#include "korvel.h"

namespace {

using korvel::bench::Host;

// The built-in rate limit fires after 30 calls a minute, so a fresh session is built
// (untimed) every kTurnsPerSession turns.
constexpr int kTurnsPerSession = 25;

void BM_RecordTurnAtSessionEnd(benchmark::State& state) {
  auto host = std::make_unique<Host>(state.range(0));
  const char meta[] = R"({"channel":"chat","sender":"alice"})";
  const char content[] = "please look up the opening hours of the shop";
  const char params[] = R"({"url":"https://example.org/a","depth":2})";
  const char output[] = "Open 9 to 5 on weekdays, closed on Sundays.";
  int turns = 0;
  for (auto _ : state) {
    if (++turns % kTurnsPerSession == 0) {
      state.PauseTiming();
      host = std::make_unique<Host>(state.range(0));
      state.ResumeTiming();
    }
    std::uint64_t id;
    korvel_ingest(host->engine, content, std::strlen(content), KORVEL_TRUST_USER, meta, std::strlen(meta), &id);
    if (korvel_propose(host->engine, "fetch", 5, params, std::strlen(params), nullptr, 0, nullptr, 0, &id) != KORVEL_OK)
      state.SkipWithError("a rule fired");
    korvel_record_result(host->engine, id, output, std::strlen(output), 0, &id);
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_RecordTurnAtSessionEnd)
    ->Arg(1'000)->Arg(10'000)->Iterations(500)->Repetitions(7)
    ->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
