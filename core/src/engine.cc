/*
 * Records a session's events and decides on proposed tool calls. ingest, propose and record_result
 * each build a payload and its parents, which depend on the edge mode, and pass them to record.
 * record stores the event, tells the sink, sets and propagates trace labels, and adds the event to
 * the session. A failure after the store has changed marks the engine faulted, and every public
 * call first checks require_usable, so a faulted engine refuses all further calls. propose gives
 * every stored proposal a decision, even when it fails, so the chain of decision seals has no
 * gaps.
 */
#include "engine.h"

#include <charconv>
#include <type_traits>
#include <unordered_set>

#include "policy/defaults.h"
#include "policy/loader.h"
#include "sanitizer/patterns.h"

namespace korvel {
namespace {

constexpr std::string_view kExternalLabel = "external";
constexpr std::string_view kInjectedLabel = "injected";

// A missing key reads as an empty view, so an absent channel is recorded as an empty string.
std::string_view metadata_value(const Metadata& metadata, std::string_view key) {
  auto it = metadata.find(key);
  return it == metadata.end() ? std::string_view{} : std::string_view(it->second);
}

// "sender" wins whenever present, even if empty; only otherwise is "sender_id" used.
std::string_view sender_of(const Metadata& metadata) {
  if (metadata.contains("sender")) return metadata_value(metadata, "sender");
  return metadata_value(metadata, "sender_id");
}

std::string decimal(std::uint64_t value) {
  // 24 bytes hold any 64-bit value, which has at most 20 decimal digits.
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  return std::string(buf, end);
}

std::string joined(const std::vector<std::string>& labels, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i > 0) out += separator;
    out += labels[i];
  }
  return out;
}

EngineOptions options_in(EdgeMode edge_mode) {
  EngineOptions options;
  options.edge_mode = edge_mode;
  return options;
}

// A sink must not be able to fail a recording.
template <typename F>
void tell_sink(F&& f) {
  // Any exception from the sink is swallowed, so recording continues after it.
  try {
    f();
  } catch (...) {
  }
}

}  // namespace

Engine::Engine(EdgeMode edge_mode) : Engine(options_in(edge_mode)) {}

Engine::Engine(EngineOptions options) : Engine(std::move(options), policy::default_rules()) {}

// Without a clock the store uses system_clock_ms, and without a sink a NoOpSink. Members are
// initialised in declaration order, so datalog_program_ reads datalog_rules_ only if that member
// is declared first.
Engine::Engine(EngineOptions options, std::vector<policy::PolicyRule> rules)
    : store_(options.clock ? std::move(options.clock) : graph::Clock(graph::system_clock_ms)),
      trace_(util::random_seed()),
      policies_(std::move(rules)),
      datalog_rules_(std::move(options.datalog_rules)),
      datalog_program_(datalog_rules_),
      tools_(util::random_seed()),
      viewer_base_url_(std::move(options.viewer_base_url)),
      sink_(options.sink ? std::move(options.sink) : std::make_unique<NoOpSink>()),
      edge_mode_(options.edge_mode),
      detectors_(options.detectors) {}

Engine Engine::new_with_policies(EdgeMode edge_mode, std::vector<policy::PolicyRule> rules) {
  return Engine(options_in(edge_mode), std::move(rules));
}

Engine Engine::new_with_policies(EngineOptions options, std::vector<policy::PolicyRule> rules) {
  return Engine(std::move(options), std::move(rules));
}

void Engine::require_usable() const {
  // Set by completing; once set it is never cleared in this code, so a faulted engine stays
  // unusable.
  if (faulted_) throw EngineFaulted();
}

// Runs a step that follows a change already made. Any exception may leave the store, trace and
// session out of step, so the engine is marked faulted and EngineFaulted replaces the original
// exception.
template <typename Step>
void Engine::completing(Step&& step) {
  try {
    step();
  } catch (...) {
    faulted_ = true;
    throw EngineFaulted();
  }
}

static_assert(std::is_nothrow_move_constructible_v<policy::PolicyRule>, "appending rules must not fail midway");

// A parse error returns a count of 0 with its text and leaves the policies untouched.
PolicyLoad Engine::load_policies_yaml(std::string_view document) {
  require_usable();
  auto parsed = policy::parse_policies(document);
  if (auto* error = std::get_if<policy::LoadError>(&parsed)) return PolicyLoad{0, policy::load_error_text(*error)};
  auto& rules = std::get<std::vector<policy::PolicyRule>>(parsed);
  policies_.reserve(policies_.size() + rules.size());  // the only step that can fail, before any change
  policies_.insert(policies_.end(), std::make_move_iterator(rules.begin()), std::make_move_iterator(rules.end()));
  return PolicyLoad{rules.size(), std::nullopt};
}

void Engine::register_tool(std::string name, policy::ToolInfo info) {
  require_usable();
  tools_.register_tool(std::move(name), std::move(info));
}

// Every session event is a stored event and ids are dense, so "every id in the session, in
// order" is the id range [0, n).
graph::ParentList Engine::session_parents() const {
  if (edge_mode_ == EdgeMode::InputsOnly) return {};
  // A ParentList of {n, {}} names every id below n through its prefix, with no explicit ids.
  return graph::ParentList{session_.events().size(), {}};
}

// In InputsOnly the inputs are kept as given, with order and duplicates. In SessionAndInputs only
// inputs at or above the session prefix are added, once each, in first-seen order. For example, 5
// session events and inputs {2, 7, 7, 9} give prefix 5 and explicit ids {7, 9}.
graph::ParentList Engine::proposal_parents(std::span<const EventId> input_sources) const {
  if (edge_mode_ == EdgeMode::InputsOnly)
    return graph::ParentList{0, std::vector<EventId>(input_sources.begin(), input_sources.end())};
  graph::ParentList parents = session_parents();
  if (edge_mode_ == EdgeMode::SessionAndInputs) {
    std::unordered_set<EventId, util::SeededIdHash> added(0, util::SeededIdHash{util::process_seed()});
    for (EventId source : input_sources)
      if (source >= parents.prefix && added.insert(source).second) parents.explicit_ids.push_back(source);
  }
  return parents;
}

// The store's insertion is all-or-nothing and the session has room for the id beforehand;
// between the two, the labels, which cannot be made ready ahead.
EventId Engine::record(graph::EventPayload payload, graph::ParentList parents, ContentKind kind,
                       std::string_view bytes, OwnLabels own_labels) {
  // Reserving first means session_.add after the insert has room and is not expected to fail.
  session_.reserve_one();
  const EventId id = store_.insert(std::move(payload), std::move(parents));
  // If get returns null, the sink's event call and the session add are both skipped.
  const graph::EventRecord* stored = store_.get(id);
  if (stored != nullptr) tell_sink([&] { sink_->event_recorded(*stored); });
  tell_sink([&] { sink_->content_recorded(id, kind, bytes); });
  // The event is already stored, so a failure while labelling faults the engine rather than
  // leaving the trace behind the store.
  completing([&] {
    if (own_labels == OwnLabels::External) {
      // Untrusted content replaces whatever labels were set on this id ahead of time.
      const std::string_view labels[] = {kExternalLabel};
      trace_.set(id, labels);
    } else if (own_labels == OwnLabels::Injected) {
      const std::string_view labels[] = {kInjectedLabel};
      // Suspicious output adds its label to any set ahead of time, unlike external content, which
      // replaces them.
      trace_.merge_into(id, labels);
    }
    trace_.propagate_from(id, store_);
  });
  if (stored != nullptr) session_.add(*stored);
  return id;
}

EventId Engine::ingest(std::string_view content, TrustLevel trust_level, const Metadata* metadata) {
  require_usable();
  // Null or empty metadata records an empty channel and sender.
  const bool has_metadata = metadata != nullptr && !metadata->empty();
  graph::ContentIngested payload{
      has_metadata ? std::string(metadata_value(*metadata, "channel")) : std::string{},
      has_metadata ? std::string(sender_of(*metadata)) : std::string{},
      graph::blake3_digest(content),
      graph::saturated_len(content.size()),
      static_cast<std::uint8_t>(trust_level)};
  return record(std::move(payload), session_parents(), ContentKind::IngestedContent, content,
                policy::is_untrusted(trust_level) ? OwnLabels::External : OwnLabels::None);
}

void Engine::set_label(EventId id, std::string_view label) {
  require_usable();
  const std::string_view labels[] = {label};
  // A failed merge leaves the trace unchanged and does not fault the engine; only the propagation
  // that follows can.
  trace_.merge_into(id, labels);  // one label: all or nothing
  completing([&] { trace_.propagate_from(id, store_); });
}

bool Engine::is_traced_to(EventId id, std::string_view label) const {
  require_usable();
  return trace_.is_traced_to(id, label);
}

Decision Engine::propose(std::string_view tool, std::string_view params, std::optional<std::string_view> note,
                         std::span<const EventId> input_sources) {
  require_usable();
  // Only the params' digest, length and object keys are stored with the tool name; a missing note
  // is stored as empty.
  graph::ToolCallProposed payload{std::string(tool), graph::blake3_digest(params),
                                  graph::saturated_len(params.size()), util::json::object_keys(params),
                                  std::string(note.value_or(std::string_view{}))};
  graph::ParentList parents = proposal_parents(input_sources);
  // Room for the decision before the proposal is stored; once it is, it gets a decision
  // whatever happens, so that the chain of decision seals never misses one.
  decisions_.reserve_one();
  // If the store has grown past this size when an exception arrives, the proposal was stored and
  // must get a decision.
  const std::size_t stored_before = store_.events().size();
  try {
    const EventId id = record(std::move(payload), std::move(parents), ContentKind::ToolParams, params, OwnLabels::None);
    const policy::EvaluationInput input{policies_, id,       tool,           store_,
                                        trace_,    tools_,   session_,       datalog_program_,
                                        params};
    policy::Verdict verdict = policy::evaluate(input);
    // The last stored event is the proposal just recorded, so the decision is sealed over its
    // digest.
    decisions_.record(id, store_.events().back().integrity, verdict.outcome, verdict.rule_id, verdict.reason);
    const bool allowed = verdict.outcome == Outcome::Allow;
    return Decision{std::move(verdict.reason), std::move(verdict.rule_id), id, allowed, verdict.outcome};
  } catch (...) {
    if (store_.events().size() > stored_before) {
      const graph::EventRecord& proposal = store_.events().back();
      const auto decided = decisions_.entries();
      // Skips the failure entry when the proposal already got its decision and the exception came
      // later.
      if (decided.empty() || decided.back().proposal != proposal.id)
        decisions_.record_failure(proposal.id, proposal.integrity);
    }
    throw;
  }
}

EventId Engine::record_result(EventId call_event_id, std::string_view output, std::uint32_t result_code) {
  require_usable();
  std::string tool;
  // The tool name is copied only when the call id names a stored proposal; otherwise it stays
  // empty.
  if (const graph::EventRecord* call = store_.get(call_event_id))
    if (const auto* proposal = std::get_if<graph::ToolCallProposed>(&call->payload)) tool = proposal->tool;
  graph::ToolResultRecorded payload{std::move(tool), graph::blake3_digest(output), graph::saturated_len(output.size()),
                                    0, result_code};
  // Exactly one parent, the call, whatever the edge mode.
  return record(std::move(payload), graph::ParentList{0, {call_event_id}}, ContentKind::ToolOutput, output,
                sanitizer::matches_suspicious(output, detectors_) ? OwnLabels::Injected : OwnLabels::None);
}

audit::ExportText Engine::export_events(EventId first_id, std::uint64_t max_events,
                                        const audit::Allocate& allocate) const {
  require_usable();
  return audit::export_events(audit::AuditSource{store_, trace_, decisions_}, first_id, max_events, allocate);
}

// Unknown ids return nothing. The summary reads, for example, "Event 3 [external]. Chain:
// 0(external) → 1.", with each chain id followed by its labels when it has any.
std::optional<Explain> Engine::explain(EventId id) const {
  require_usable();
  if (store_.get(id) == nullptr) return std::nullopt;
  Explain out;
  out.chain = store_.causal_chain(id);

  // Built by appending: g++ 12 warns falsely (-Wrestrict) on literal + string at -O3.
  std::string& summary = out.summary;
  summary.append("Event ").append(decimal(id));
  if (auto labels = trace_.trace_set(id); !labels.empty()) summary.append(" [").append(joined(labels, ", ")).append("]");
  summary.append(". Chain: ");
  if (out.chain.empty()) summary.append("no predecessors");
  for (std::size_t i = 0; i < out.chain.size(); ++i) {
    if (i > 0) summary.append(" \u2192 ");
    summary.append(decimal(out.chain[i]));
    if (auto labels = trace_.trace_set(out.chain[i]); !labels.empty())
      summary.append("(").append(joined(labels, ",")).append(")");
  }
  summary.append(".");

  if (viewer_base_url_) {
    std::string_view base = *viewer_base_url_;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    out.viewer_url.emplace(base).append("/trace/event_").append(decimal(id));
  }
  return out;
}

}  // namespace korvel
