// Recording cost in a long session: every event derives from all events before it.
//
// For each session length, on one session built once:
//   BM_RecordAtSessionEnd       store insert (sealing included) + label propagation
//   BM_SealAtSessionEnd         the incremental sealer alone, for the next event
//   BM_LiteralSealAtSessionEnd  the plain procedure for the same digest: one BLAKE3 pass over
//                               the header and every earlier digest (how the store sealed before)
// and the heap bytes each event of the session holds. The "_50HeaderLengths" variants record
// proposals whose tool names cycle through 50 lengths, so that 50 header lengths interleave.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <memory>
#include <string>
#include <vector>

#include "graph/sealer.h"
#include "graph/store.h"
#include "trace/index.h"

namespace {

using korvel::graph::EventId;
using korvel::graph::EventPayload;
using korvel::graph::ParentList;

std::size_t heap_in_use() { return mallinfo2().uordblks; }

EventPayload proposal(std::size_t tool_len) {
  return korvel::graph::ToolCallProposed{std::string(tool_len, 'f'), korvel::graph::blake3_digest("{}"), 2, {"url"},
                                         ""};
}

struct Session {
  korvel::graph::EventStore store{[] { return 1'700'000'000'000ull; }};
  korvel::trace::TraceIndex trace;
  std::size_t header_lengths = 1;  // tool names of 5, 6, ... bytes in turn
  double bytes_per_event = 0;

  std::size_t next_tool_len() const { return 5 + store.events().size() % header_lengths; }

  EventId record() {
    const EventId id = store.insert(proposal(next_tool_len()), ParentList{store.events().size(), {}});
    trace.propagate_from(id, store);
    return id;
  }

  // The next event's header and the digests it would be sealed over.
  std::vector<std::uint8_t> next_header() const {
    const EventId id = store.events().size();
    return korvel::graph::record_header(id, korvel::graph::kSchemaVersion, 1'700'000'000'000ull,
                                        proposal(next_tool_len()));
  }
  std::vector<korvel::graph::Digest> digests() const {
    std::vector<korvel::graph::Digest> out;
    out.reserve(store.events().size());
    for (const auto& r : store.events()) out.push_back(r.integrity);
    return out;
  }
};

// One session at a time: the benchmarks of one length run one after another on it. Recording
// grows it; once by more than 1%, it is built anew.
std::unique_ptr<Session>& session_of(EventId events, std::size_t header_lengths) {
  static std::unique_ptr<Session> session;
  static std::pair<EventId, std::size_t> key{0, 0};
  if (!session || key != std::pair{events, header_lengths} || session->store.events().size() > events + events / 100) {
    session.reset();
    const std::size_t before = heap_in_use();
    session = std::make_unique<Session>();
    session->header_lengths = header_lengths;
    const std::string_view external[] = {"external"};
    session->record();
    session->trace.set(0, external);
    while (session->store.events().size() < events) session->record();
    session->bytes_per_event = double(heap_in_use() - before) / double(events);
    key = {events, header_lengths};
  }
  return session;
}

void BM_RecordAtSessionEnd(benchmark::State& state, EventId events, std::size_t header_lengths) {
  Session& s = *session_of(events, header_lengths);
  for (auto _ : state) benchmark::DoNotOptimize(s.record());
  state.counters["bytes_per_event"] = s.bytes_per_event;
}

void BM_SealAtSessionEnd(benchmark::State& state, EventId events, std::size_t header_lengths) {
  Session& s = *session_of(events, header_lengths);
  const auto header = s.next_header();
  const auto digests = s.digests();
  korvel::graph::Sealer sealer;
  // Untimed: the sealer has kept this header length's values from earlier events.
  benchmark::DoNotOptimize(sealer.seal(header, digests, digests.size() - 1, {}));
  for (auto _ : state) benchmark::DoNotOptimize(sealer.seal(header, digests, digests.size(), {}));
  state.counters["kept_bytes_per_event"] = double(sealer.kept_bytes()) / double(digests.size());
}

void BM_LiteralSealAtSessionEnd(benchmark::State& state, EventId events, std::size_t header_lengths) {
  Session& s = *session_of(events, header_lengths);
  const EventId id = s.store.events().size();
  const EventPayload payload = proposal(s.next_tool_len());
  const auto digests = s.digests();
  for (auto _ : state)
    benchmark::DoNotOptimize(
        korvel::graph::compute_integrity(id, korvel::graph::kSchemaVersion, 1'700'000'000'000ull, payload, digests));
}

// The sealing benchmarks first: recording grows the session.
void register_at(EventId events, std::size_t header_lengths) {
  const std::string suffix = (header_lengths > 1 ? "_50HeaderLengths/" : "/") + std::to_string(events);
  benchmark::RegisterBenchmark(("BM_SealAtSessionEnd" + suffix).c_str(), BM_SealAtSessionEnd, events, header_lengths)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(("BM_LiteralSealAtSessionEnd" + suffix).c_str(), BM_LiteralSealAtSessionEnd, events,
                               header_lengths)
      ->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark(("BM_RecordAtSessionEnd" + suffix).c_str(), BM_RecordAtSessionEnd, events,
                               header_lengths)
      ->Iterations(300)
      ->Unit(benchmark::kMicrosecond);
}

}  // namespace

int main(int argc, char** argv) {
  for (EventId events : {100, 1'000, 10'000, 100'000, 1'000'000}) register_at(events, 1);
  for (EventId events : {10'000, 100'000}) register_at(events, 50);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
