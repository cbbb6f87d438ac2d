// Exporting and verifying a 10,000-event Session-mode session (ingests, proposals and their
// results in turn; each ingest and proposal derives from every earlier event).
//
//   BM_Export            Engine::export_events into one malloc'd buffer, as korvel_export_events
//   BM_ExportFloor       memcpy of the same number of bytes plus one hex encoding of every
//                        digest the export holds: what writing that text costs at the least
//   BM_Verify            verify_export of that text, as korvel_verify_export
//   BM_VerifyFloor       BLAKE3 over each event's sealed bytes followed by its parents' digests,
//                        in parents order: recomputing the 10,000 digests the plain way
//   BM_VerifyAtLength    verification at 1,000, 10,000 and 100,000 events, with its time per
//                        event
//   BM_ExportHeap        the export at 1,000 and 10,000 events, counting the bytes it allocates
//                        besides its output (constant, whatever the session's length)
//
// The recording path with decision seals is measured by korvel_record_bench against the
// library without them.
#include <benchmark/benchmark.h>
#include <blake3.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "audit/verify.h"
#include "engine.h"

namespace {

// Bytes requested through operator new while `counting` is set.
bool counting = false;
std::size_t counted_bytes = 0;

}  // namespace

// Not inlined, so that the compiler pairs new with delete and not malloc with delete.
[[gnu::noinline]] void* operator new(std::size_t size) {
  if (counting) counted_bytes += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using korvel::Engine;
using korvel::EventId;

constexpr EventId kEvents = 10'000;

// Turns of: content from the user or a web page, a proposal of one of three tools, its result.
std::unique_ptr<Engine> session_of(EventId events) {
  auto e = std::make_unique<Engine>(korvel::EdgeMode::Session);
  e->tools().register_tool("fetch", korvel::policy::ToolInfo{"web", korvel::policy::RiskLevel::Low});
  e->tools().register_tool("http_post", korvel::policy::ToolInfo{"network_outbound", korvel::policy::RiskLevel::High});
  const korvel::Metadata chat{{"channel", "chat"}, {"sender", "alice"}};
  const char* tools[] = {"fetch", "http_post", "search"};
  for (int turn = 0; e->store().events().size() < events; ++turn) {
    const bool web = turn % 4 == 3;
    e->ingest(web ? "<html>a fetched page of some length</html>" : "please look this up",
              web ? korvel::TrustLevel::External : korvel::TrustLevel::User, &chat);
    if (e->store().events().size() >= events) break;
    const EventId call =
        e->propose(tools[turn % 3], R"({"url":"https://shop.example/item","depth":2})", std::nullopt, {}).event_id;
    if (e->store().events().size() >= events) break;
    e->record_result(call, "a result of a few dozen bytes from the tool", 0);
  }
  return e;
}

Engine& session() {
  static const std::unique_ptr<Engine> engine = session_of(kEvents);
  return *engine;
}

struct Text {
  char* data = nullptr;
  std::size_t size = 0;
  Text() = default;
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  ~Text() { std::free(data); }
};

void export_into(const Engine& e, Text& text) {
  const korvel::audit::ExportText out = e.export_events(0, 0, [](std::size_t length) {
    auto* buffer = static_cast<char*>(std::malloc(length));
    if (buffer == nullptr) throw std::bad_alloc();
    return buffer;
  });
  text.data = out.data;
  text.size = out.size;
}

const std::string& exported() {
  static const std::string text = [] {
    Text t;
    export_into(session(), t);
    return std::string(t.data, t.size);
  }();
  return text;
}

void BM_Export(benchmark::State& state) {
  const Engine& e = session();
  for (auto _ : state) {
    Text text;
    export_into(e, text);
    benchmark::DoNotOptimize(text.data);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * exported().size()));
}

// Every digest the export writes: each event's own and its content, parameter or output
// digest, and each decision's seal.
std::size_t digests_in_export(const Engine& e) { return 2 * e.store().events().size() + e.decisions().entries().size(); }

void BM_ExportFloor(benchmark::State& state) {
  const std::string& source = exported();
  const std::size_t digests = digests_in_export(session());
  std::vector<std::uint8_t> raw(digests * 32);
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i * 131);
  static constexpr char kHex[] = "0123456789abcdef";
  for (auto _ : state) {
    auto* out = static_cast<char*>(std::malloc(source.size()));
    std::memcpy(out, source.data(), source.size());
    char* at = out;  // hex written over the copy's first bytes, as the export writes it in place
    for (std::uint8_t byte : raw) {
      *at++ = kHex[byte >> 4];
      *at++ = kHex[byte & 0xf];
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
    std::free(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}

void BM_Verify(benchmark::State& state) {
  const std::string& text = exported();
  for (auto _ : state) {
    const korvel::audit::VerifyReport report = korvel::audit::verify_export(text);
    if (report.failure) state.SkipWithError("the export does not verify");
    benchmark::DoNotOptimize(report.last_seal);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_VerifyFloor(benchmark::State& state) {
  const Engine& e = session();
  std::vector<std::vector<std::uint8_t>> headers;
  std::vector<korvel::graph::Digest> digests;
  for (const korvel::graph::EventRecord& r : e.store().events()) {
    headers.push_back(korvel::graph::record_header(r.id, r.schema_version, r.timestamp_ms, r.payload));
    digests.push_back(r.integrity);
  }
  for (auto _ : state) {
    for (const korvel::graph::EventRecord& r : e.store().events()) {
      blake3_hasher hasher;
      blake3_hasher_init(&hasher);
      const auto& header = headers[r.id];
      blake3_hasher_update(&hasher, header.data(), header.size());
      blake3_hasher_update(&hasher, digests.data(), r.parents.prefix * sizeof(korvel::graph::Digest));
      for (EventId parent : r.parents.explicit_ids)
        if (parent < r.id) blake3_hasher_update(&hasher, digests[parent].data(), sizeof(korvel::graph::Digest));
      korvel::graph::Digest out;
      blake3_hasher_finalize(&hasher, out.data(), out.size());
      benchmark::DoNotOptimize(out);
    }
  }
}

// Verification per event at 1,000 to 100,000 events: flat, as recording is.
void BM_VerifyAtLength(benchmark::State& state) {
  const auto events = static_cast<EventId>(state.range(0));
  std::string text;
  {
    const std::unique_ptr<Engine> e = session_of(events);
    Text t;
    export_into(*e, t);
    text.assign(t.data, t.size);
  }
  for (auto _ : state) benchmark::DoNotOptimize(korvel::audit::verify_export(text).last_seal);
  state.counters["per_event"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsIterationInvariantRate |
                                                                                     benchmark::Counter::kInvert);
}

void BM_ExportHeap(benchmark::State& state) {
  const std::unique_ptr<Engine> e = session_of(static_cast<EventId>(state.range(0)));
  std::size_t besides_output = 0;
  for (auto _ : state) {
    Text text;
    counted_bytes = 0;
    counting = true;
    export_into(*e, text);
    counting = false;
    besides_output = counted_bytes;
  }
  state.counters["heap_bytes_besides_output"] = static_cast<double>(besides_output);
}

BENCHMARK(BM_Export)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportFloor)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyFloor)->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyAtLength)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExportHeap)->Arg(1'000)->Arg(10'000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
