// korvel_propose with ten Datalog rules of the kinds a host writes, beside the same proposal
// without them, at the end of sessions of growing length, in the session edge mode (every
// event derives from all earlier ones: n^2/2 edges) and in inputs_only mode. The built-in rules
// are kept and fire on neither proposal, so the Datalog stage runs and allows.
//
// The rule "the email reads external data no one approved" asks about the inputs of the call,
// and in session mode every earlier event is one; it finds them by seeking through the runs of
// the two labels' holders, so its cost follows the runs, not the events. The third argument
// runs the nine other rules alone (rules: 2), to show what the rest costs.
//
// Counters: bytes allocated per call (the evaluation's memory at most, as everything it holds is
// allocated during the call); with Datalog the figure must not follow the number of edges.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "korvel.h"

namespace {

std::atomic<std::uint64_t> allocated_bytes{0};

}  // namespace

// The replacements below pair malloc with free, which g++ cannot see through once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// The rule over every input of the call; it takes the place of %SCAN% below.
constexpr char kScanRule[] = R"(
deny(A, 'mail.unreviewed-external', 'the email reads external data no one approved') :-
  tool_call(C), tool_id(C, 'send_email'), dataflow(X, C), traced(X, 'external'), not traced(X, 'approved').
)";

// Ten rules with the one above (and the facts they read): parameter rules, an allow-list, two
// joins of "dataflow" and "traced", a closure of "dataflow" in two rules and two verdicts over
// it, escalations.
constexpr char kRules[] = R"(
blocked_host('paste.example').
blocked_host('exfil.example').
known_payee('alice@bank.example').
needs_review('shell').
needs_review('delete_file').
network_tool('fetch').
allowed_recipient('ann@example.org').

deny(A, 'net.blocked-host', 'the host is on the deny-list') :-
  tool_id(A, 'fetch'), param(A, 'host', H), blocked_host(H).
deny(A, 'pay.unknown-payee', 'recipient is not a known payee') :-
  tool_id(A, 'send_money'), param(A, 'recipient', R), not known_payee(R).
deny(A, 'mail.unknown-recipient', 'email to a recipient not on the list') :-
  tool_id(A, 'send_email'), param(A, 'to', T), not allowed_recipient(T).
%SCAN%reaches(X, Y) :- dataflow(X, Y).
reaches(X, Z) :- reaches(X, Y), dataflow(Y, Z).
deny(A, 'src.revoked-upstream', 'data from a revoked source reaches the call') :-
  tool_call(C), traced(X, 'revoked'), reaches(X, C).
deny(A, 'net.secret-egress', 'secret data reaches a network tool') :-
  tool_call(C), tool_id(C, T), network_tool(T), traced(X, 'secret'), reaches(X, C).
escalate(A, 'review.tool', 'this tool needs a human') :- tool_id(A, T), needs_review(T).
escalate(A, 'mail.reads-flagged-output', 'the email reads tool output flagged as sensitive') :-
  tool_call(C), tool_id(C, 'send_email'), dataflow(R, C), traced(R, 'injected').
)";

// rules: 0 none, 1 all ten, 2 all but the scan.
std::string options(int rules, bool inputs_only) {
  std::string json = std::string(R"({"edge_mode":")") + (inputs_only ? "inputs_only" : "session") + "\"";
  if (rules == 0) return json + "}";
  std::string text = kRules;
  text.replace(text.find("%SCAN%"), 6, rules == 1 ? kScanRule : "");
  json += R"(,"datalog":")";
  for (const char c : text) {
    if (c == '\n') json += "\\n";
    else json += c;
  }
  return json + "\"}";
}

// A session of `events` events: a user's message, then turns of a fetched page (external, which
// the host approves) and a tool's output derived from it. (Proposals in the history would trip
// the built-in rate limit.) In inputs_only mode one early page is revoked; it reaches none of
// the later calls.
struct Host {
  KorvelEngine* engine = nullptr;
  std::vector<std::uint64_t> inputs;  // of the benchmarked proposal

  Host(std::int64_t events, int rules, bool inputs_only) {
    const std::string text = options(rules, inputs_only);
    if (korvel_engine_new_with_options(text.data(), text.size(), &engine) != KORVEL_OK) std::abort();
    const std::string tool = R"({"risk":"low","category":"web"})";
    korvel_register_tool(engine, "fetch", 5, tool.data(), tool.size());
    korvel_register_tool(engine, "send_email", 10, tool.data(), tool.size());
    std::uint64_t id = 0;
    korvel_ingest(engine, "mail Ann the figures from the report", 36, KORVEL_TRUST_USER, nullptr, 0, &id);
    std::uint64_t page = 0;
    for (int turn = 0; static_cast<std::int64_t>(id) + 2 < events; ++turn) {
      korvel_ingest(engine, "<p>figures</p>", 14, KORVEL_TRUST_EXTERNAL, nullptr, 0, &page);
      const std::string_view label = turn == 0 && inputs_only ? "revoked" : "approved";
      korvel_set_label(engine, page, label.data(), label.size());
      korvel_record_result(engine, page, "figures: 1, 2, 3", 16, 0, &id);
    }
    inputs = {0, page, id};
  }
  ~Host() { korvel_engine_free(engine); }
};

// The built-in rate limit fires after 30 calls a minute; a session holds fewer, so a fresh one
// is built (untimed) when the benchmarked calls would reach it.
constexpr int kCallsPerSession = 20;

void BM_ProposeEmail(benchmark::State& state) {
  const std::int64_t events = state.range(0);
  const int rules = static_cast<int>(state.range(1));
  const bool inputs_only = state.range(2) != 0;
  auto host = std::make_unique<Host>(events, rules, inputs_only);
  const char params[] = R"({"to":"ann@example.org","subject":"figures"})";
  int calls = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    if (++calls % kCallsPerSession == 0) {
      state.PauseTiming();
      host = std::make_unique<Host>(events, rules, inputs_only);
      state.ResumeTiming();
    }
    std::uint64_t id = 0;
    const std::uint64_t before = allocated_bytes.load(std::memory_order_relaxed);
    const std::int32_t status = korvel_propose(host->engine, "send_email", 10, params, sizeof params - 1, nullptr, 0,
                                               host->inputs.data(), host->inputs.size(), &id);
    bytes += allocated_bytes.load(std::memory_order_relaxed) - before;
    if (status != KORVEL_OK) {
      state.SkipWithError("a rule fired");
      break;
    }
  }
  state.counters["alloc_bytes_per_call"] = benchmark::Counter(static_cast<double>(bytes) / state.iterations());
  static const char* kRuleSets[] = {"no datalog", "ten rules", "nine rules (no scan)"};
  state.SetLabel(std::string(kRuleSets[rules]) + (inputs_only ? ", inputs_only" : ", session"));
}
BENCHMARK(BM_ProposeEmail)
    ->ArgsProduct({{100, 1'000, 10'000}, {0, 1, 2}, {0, 1}})
    ->ArgNames({"events", "rules", "inputs_only"})
    ->Iterations(kCallsPerSession * 5 - 1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
