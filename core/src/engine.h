// The engine: everything known about one agent session, and the operations that record and
// judge what the host reports.
//
// Every operation runs with exclusive access (the C layer holds one lock per engine) and never
// fails midway on accepted input; the only failures are a rejected policy document (an error
// text) and explaining an event that is not stored (nothing). Recording follows one order:
// insert into the store, tell the sink, apply the operation's own labels, propagate labels
// from the parents, append to the session. In the usual shape, where an event derives from
// every earlier one, its parents cost a constant number of bytes and its seal one BLAKE3 pass
// over the earlier events' digests; nothing else grows with the session.
//
// Faults. An operation that cannot complete (memory runs out, the clock throws) throws, and
// what it leaves behind is one of two things. Mostly nothing: everything that can fail runs
// before the first change (an event is stored whole or not at all, a label merge, a policy
// load and a tool registration are all-or-nothing), and queries and evaluations change
// nothing. But once an event is stored its labels must be propagated before it may count;
// should that fail, the engine is marked faulted, since a half-labelled session could let a
// refused call through. From then on every operation throws EngineFaulted, the interrupted
// one included; the engine can only be destroyed.
//
// Every proposal's decision is kept, sealed in a chain (audit/decisions.h): a proposal that is
// stored always gets its decision, a deny with the rule "korvel.builtin.internal-error" when
// evaluating it failed. export_events writes the events and decisions as text that
// audit/verify.h checks without the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "audit/decisions.h"
#include "audit/export.h"
#include "graph/store.h"
#include "policy/datalog.h"
#include "policy/evaluator.h"
#include "policy/registry.h"
#include "policy/trust.h"
#include "policy/types.h"
#include "sanitizer/detectors.h"
#include "sink.h"
#include "trace/index.h"
#include "util/json.h"

namespace korvel {

using graph::EventId;
using policy::Outcome;

enum class EdgeMode : std::uint8_t { Session = 0, SessionAndInputs = 1, InputsOnly = 2 };

// Levels 0 to kMaxTrustLevel; the engine accepts no other.
using policy::kMaxTrustLevel;
using policy::TrustLevel;

using Metadata = util::json::StringMap;
// The only metadata keys ingest reads; the rest may be dropped before it is called.
inline constexpr std::string_view kMetadataKeys[] = {"channel", "sender", "sender_id"};

// Thrown by every operation of an engine that an earlier fault left unusable.
class EngineFaulted : public std::runtime_error {
 public:
  EngineFaulted() : std::runtime_error("engine unusable after an interrupted operation") {}
};

struct Decision {
  std::string reason;                  // empty when allowed
  std::optional<std::string> rule_id;  // absent when allowed
  EventId event_id = 0;                // the proposal event, whatever the outcome
  bool allowed = false;
  Outcome outcome = Outcome::Allow;
};

struct Explain {
  std::string summary;
  std::vector<EventId> chain;
  std::optional<std::string> viewer_url;
};

struct PolicyLoad {
  std::size_t added = 0;
  std::optional<std::string> error;  // the load error's text; nothing was added
};

// What an engine is built with. Fixed for the engine's life.
//
// A C host sets the edge mode, the Datalog rules, the viewer base and the detectors through
// korvel_engine_new_with_options (korvel_engine_new takes the defaults below). The clock and the
// sink can be set only through this C++ API today: an engine made through the C interface always
// has the system clock and a NoOpSink.
struct EngineOptions {
  EdgeMode edge_mode = EdgeMode::Session;
  graph::Clock clock = graph::system_clock_ms;  // time stamps and evaluation windows
  std::unique_ptr<EventSink> sink;              // a NoOpSink when null
  std::vector<policy::datalog::DatalogRule> datalog_rules;
  std::optional<std::string> viewer_base_url;  // link base for explanations
  sanitizer::Detectors detectors;              // empty: the six sensitive-content patterns
};

class Engine {
 public:
  // An engine holding the built-in rules.
  explicit Engine(EdgeMode edge_mode);
  explicit Engine(EngineOptions options);
  // An engine whose rules are exactly `rules`.
  static Engine new_with_policies(EdgeMode edge_mode, std::vector<policy::PolicyRule> rules);
  static Engine new_with_policies(EngineOptions options, std::vector<policy::PolicyRule> rules);

  Engine(Engine&&) noexcept = default;
  Engine& operator=(Engine&&) noexcept = default;

  // Appends the document's rules after those already held, or nothing if it does not load.
  PolicyLoad load_policies_yaml(std::string_view document);

  EventId ingest(std::string_view content, TrustLevel trust_level, const Metadata* metadata);
  void set_label(EventId id, std::string_view label);
  bool is_traced_to(EventId id, std::string_view label) const;

  Decision propose(std::string_view tool, std::string_view params, std::optional<std::string_view> note,
                   std::span<const EventId> input_sources);
  EventId record_result(EventId call_event_id, std::string_view output, std::uint32_t result_code);
  std::optional<Explain> explain(EventId id) const;
  // The events from `first_id` on, at most `max_events` of them (0: all), with their decisions,
  // as text in a buffer from `allocate` (audit/export.h); the empty text when `first_id` is
  // not stored.
  audit::ExportText export_events(EventId first_id, std::uint64_t max_events, const audit::Allocate& allocate) const;

  // Registers a tool, replacing any entry of that name.
  void register_tool(std::string name, policy::ToolInfo info);

  // Whether an earlier fault left the engine unusable.
  bool faulted() const { return faulted_; }

  policy::ToolRegistry& tools() { return tools_; }
  const policy::ToolRegistry& tools() const { return tools_; }
  const graph::EventStore& store() const { return store_; }
  const trace::TraceIndex& trace() const { return trace_; }
  const audit::DecisionLog& decisions() const { return decisions_; }
  const std::vector<EventId>& session_events() const { return session_.events(); }
  const std::vector<policy::PolicyRule>& policies() const { return policies_; }
  const std::vector<policy::datalog::DatalogRule>& datalog_rules() const { return datalog_rules_; }
  const std::optional<std::string>& viewer_base_url() const { return viewer_base_url_; }
  EdgeMode edge_mode() const { return edge_mode_; }
  sanitizer::Detectors detectors() const { return detectors_; }

 private:
  Engine(EngineOptions options, std::vector<policy::PolicyRule> rules);
  graph::ParentList session_parents() const;
  graph::ParentList proposal_parents(std::span<const EventId> input_sources) const;
  enum class OwnLabels : std::uint8_t { None, External, Injected };
  EventId record(graph::EventPayload payload, graph::ParentList parents, ContentKind kind,
                 std::string_view bytes, OwnLabels own_labels);
  void require_usable() const;
  // Runs a step that follows a change it completes; if it throws, the engine is faulted.
  template <typename Step>
  void completing(Step&& step);

  graph::EventStore store_;  // owns the clock: its stamps and evaluation windows read the same one
  trace::TraceIndex trace_;
  audit::DecisionLog decisions_;
  policy::SessionIndex session_;  // session_events and what the evaluator needs of them
  std::vector<policy::PolicyRule> policies_;
  std::vector<policy::datalog::DatalogRule> datalog_rules_;
  policy::datalog::Program datalog_program_;  // compiled from datalog_rules_
  policy::ToolRegistry tools_;
  std::optional<std::string> viewer_base_url_;
  std::unique_ptr<EventSink> sink_;
  EdgeMode edge_mode_;
  sanitizer::Detectors detectors_;
  bool faulted_ = false;
};

}  // namespace korvel
