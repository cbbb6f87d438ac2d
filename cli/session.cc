/*
 * Plays parsed operations against a Korvel engine through the C interface. play walks the ops in
 * order, and step dispatches each variant to its handler. The handlers create the engine lazily
 * through current, turn event names into ids through names_, and call the library. A call the
 * library rejects becomes a ScriptError at the operation's line, carrying the library's last error
 * message. Decisions, explanations and expectation results go to the Observer. An engine operation
 * replaces the engine and clears the names.
 */
#include "session.h"

#include <simdjson.h>

#include "files.h"
#include "json_text.h"

namespace korvel::cli {
namespace {

// Combines the handler lambdas into one visitor, so each OpBody alternative calls its matching
// handler.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

std::string outcome_of(std::int32_t status) {
  // Any status other than OK or ESCALATED maps to deny. propose_op throws on KORVEL_ERROR before
  // calling this.
  return status == KORVEL_OK ? "allow" : status == KORVEL_ESCALATED ? "escalate" : "deny";
}

// The decision object a refused proposal leaves in the slot.
void read_refusal(Decision& decision) {
  // If no error is waiting, or it does not parse as JSON, the reason stays empty and rule_id
  // unset. describe then prints "no rule".
  const std::optional<std::string> slot = take_last_error();
  if (!slot) return;
  simdjson::dom::parser parser;
  simdjson::dom::element object;
  if (parser.parse(*slot).get(object) != simdjson::SUCCESS) return;
  std::string_view text;
  if (object["reason"].get_string().get(text) == simdjson::SUCCESS) decision.reason = text;
  if (object["rule_id"].get_string().get(text) == simdjson::SUCCESS) decision.rule_id = std::string(text);
}

std::string tool_description(const ToolOp& body) {
  // Adds only the members that were given, with a comma only when category came first. For
  // example, risk alone gives {"risk":"high"} and neither gives {}.
  std::string json = "{";
  if (body.category) json += "\"category\":" + quote(*body.category);
  if (body.risk) json += std::string(body.category ? "," : "") + "\"risk\":" + quote(*body.risk);
  return json + "}";
}

std::string describe(const Decision& decision) {
  if (decision.outcome == "allow") return "allow";
  // For example, a denial gives "deny by r: reason".
  return decision.outcome + " by " + decision.rule_id.value_or("no rule") + ": " + decision.reason;
}

}  // namespace

void Session::play(const Script& script, const Observer& observer) {
  for (const Op& op : script.ops) step(script, op, observer);
}

void Session::step(const Script& script, const Op& op, const Observer& observer) {
  std::visit(Overloaded{
                 [&](const EngineOp& body) { engine_op(op, body); },
                 [&](const PolicyOp& body) { policy_op(script, op, body, observer); },
                 [&](const ToolOp& body) { tool_op(body); },
                 [&](const IngestOp& body) { ingest_op(op, body); },
                 [&](const LabelOp& body) { label_op(op, body); },
                 [&](const ProposeOp& body) { propose_op(op, body, observer); },
                 [&](const ResultOp& body) { result_op(op, body); },
                 [&](const ExplainOp& body) { explain_op(op, body, observer); },
             },
             op.body);
}

// A script without an "engine" operation plays against an engine with the defaults.
KorvelEngine* Session::current() {
  if (!engine_) {
    engine_.reset(korvel_engine_new());
    // A null engine from the library is treated as out of memory.
    if (!engine_) throw std::bad_alloc();
  }
  return engine_.get();
}

std::uint64_t Session::resolve(const Op& op, const EventRef& ref) const {
  // A numeric id is passed through unchecked, and the library decides whether it exists.
  if (const auto* id = std::get_if<std::uint64_t>(&ref)) return *id;
  const auto& name = std::get<std::string>(ref);
  const auto found = names_.find(name);
  if (found == names_.end()) throw ScriptError(op.line, "no event is named " + quote(name));
  return found->second;
}

void Session::give_name(const Op& op, const std::optional<std::string>& name, std::uint64_t event) {
  if (!name) return;
  // emplace fails on an existing key, so each name can be given once per engine.
  if (!names_.emplace(*name, event).second)
    throw ScriptError(op.line, "the name " + quote(*name) + " is already given to an event");
}

void Session::engine_op(const Op& op, const EngineOp& body) {
  KorvelEngine* created = nullptr;
  // On failure the previous engine and its names stay as they were.
  if (korvel_engine_new_with_options(body.options.data(), body.options.size(), &created) != KORVEL_OK)
    throw ScriptError(op.line, "engine options rejected: " + last_error_message());
  engine_.reset(created);
  // The old names referred to events of the replaced engine, so they are dropped.
  names_.clear();
}

void Session::policy_op(const Script& script, const Op& op, const PolicyOp& body, const Observer& observer) {
  std::string text;
  if (body.file) {
    try {
      // The file is resolved relative to the script's own directory.
      text = read_file(script.path.parent_path() / *body.file);
    } catch (const std::runtime_error& error) {
      throw ScriptError(op.line, error.what());
    }
  } else {
    text = *body.text;
  }
  if (text.size() > KORVEL_MAX_BYTES)
    throw ScriptError(op.line, "policy larger than " + std::to_string(KORVEL_MAX_BYTES) + " bytes");
  const bool loaded = korvel_load_policies_yaml(current(), text.data(), text.size()) == KORVEL_OK;
  const std::string error = loaded ? std::string() : last_error_message();
  // Without expect_error, a failed load stops the script. With it, the load result only feeds the
  // expectation.
  if (!body.expect_error) {
    if (!loaded) throw ScriptError(op.line, "policy did not load: " + error);
    return;
  }
  if (loaded) {
    observer.expectation(op, "expected a load error containing " + quote(*body.expect_error) + ", but the policy loaded");
  } else if (error.find(*body.expect_error) == std::string::npos) {
    observer.expectation(op, "expected a load error containing " + quote(*body.expect_error) + ", got " + quote(error));
  } else {
    // An empty failure string tells the observer the expectation was met.
    observer.expectation(op, "");
  }
}

void Session::tool_op(const ToolOp& body) {
  const std::string description = tool_description(body);
  // The library's return status is not checked here.
  korvel_register_tool(current(), body.name.data(), body.name.size(), description.data(), description.size());
}

void Session::ingest_op(const Op& op, const IngestOp& body) {
  std::uint64_t id = 0;
  // Absent metadata is passed as an empty buffer.
  const std::string metadata = body.metadata.value_or("");
  if (korvel_ingest(current(), body.content.data(), body.content.size(), body.trust, metadata.data(),
                    metadata.size(), &id) != KORVEL_OK)
    throw ScriptError(op.line, "ingest rejected: " + last_error_message());
  give_name(op, body.as, id);
}

void Session::label_op(const Op& op, const LabelOp& body) {
  korvel_set_label(current(), resolve(op, body.event), body.label.data(), body.label.size());
}

void Session::propose_op(const Op& op, const ProposeOp& body, const Observer& observer) {
  std::vector<std::uint64_t> sources;
  for (const EventRef& ref : body.sources) sources.push_back(resolve(op, ref));
  const std::string params = body.params.value_or("");
  // An absent note is passed as a null pointer with length 0. Absent params are passed as an empty
  // string.
  const char* note = body.note ? body.note->data() : nullptr;
  Decision decision;
  const std::int32_t status =
      korvel_propose(current(), body.tool.data(), body.tool.size(), params.data(), params.size(), note,
                     body.note ? body.note->size() : 0, sources.data(), sources.size(), &decision.event);
  if (status == KORVEL_ERROR) throw ScriptError(op.line, "proposal rejected: " + last_error_message());
  decision.outcome = outcome_of(status);
  // The reason and rule id are read only for deny and escalate.
  if (status != KORVEL_OK) read_refusal(decision);
  // The name is given and the decision reported before the expectation is checked, whatever the
  // outcome.
  give_name(op, body.as, decision.event);
  observer.decided(op, decision);
  if (!body.expect) return;
  // The rule is compared only when one was given. A decision without a rule_id never matches a
  // requested rule.
  const bool met = decision.outcome == *body.expect && (!body.rule || decision.rule_id == body.rule);
  if (met) {
    observer.expectation(op, "");
  } else {
    std::string wanted = *body.expect;
    if (body.rule) wanted += " by " + *body.rule;
    observer.expectation(op, "expected " + wanted + ", got " + describe(decision));
  }
}

void Session::result_op(const Op& op, const ResultOp& body) {
  std::uint64_t id = 0;
  if (korvel_record_result(current(), resolve(op, body.call), body.output.data(), body.output.size(), body.code,
                           &id) != KORVEL_OK)
    throw ScriptError(op.line, "result rejected: " + last_error_message());
  give_name(op, body.as, id);
}

void Session::explain_op(const Op& op, const ExplainOp& body, const Observer& observer) {
  const std::uint64_t event = resolve(op, body.event);
  char* json = nullptr;
  std::uint64_t length = 0;
  if (korvel_explain(current(), event, &json, &length) != KORVEL_OK)
    throw ScriptError(op.line, "cannot explain event " + std::to_string(event) + ": " + last_error_message());
  // The library's buffer goes through take_buffer to produce the string handed to the observer.
  observer.explained(op, event, take_buffer(json, length));
}

}  // namespace korvel::cli
