// Fuzz target: whole host sessions through the exported C functions, on one handle.
//
// The input is a small program (call_sequence_code.h) that the interpreter below runs call by
// call. After every call it checks what a host relies on:
//   - the status is one the header documents for that call, and the one its argument checks
//     predict; the slot holds exactly what that status promises (nothing, an error object, a
//     decision object), always valid JSON;
//   - ids are dense from 0: each recorded event gets the next one;
//   - labels never shrink: a label once seen on a recorded event stays; a new event takes on
//     every label seen on the events it derives from (in the session modes, every earlier
//     event); untrusted content is labelled "external" and a credential in tool output
//     "injected";
//   - refusals that no rule can lift happen: an unregistered tool is denied, and, under the
//     built-in rules, a registered one fed by "injected" data, or an outbound one fed by
//     "external" or "local_sensitive" data, is never allowed;
//   - explain's chain is ascending, never holds the event itself, and in the session modes
//     starts, for content and proposals, with every earlier event.
// The engine is made by korvel_engine_new or from options (edge modes, no built-in rules, a
// viewer link, Datalog rules), and korvel_version is asked along the way.
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "call_sequence_code.h"
#include "check.h"
#include "korvel.h"

namespace {

using namespace korvel::fuzz;

constexpr std::size_t kMaxCalls = 400;
constexpr std::string_view kUnregisteredRule = "korvel.builtin.unregistered-tool";

// ---- Reading the program ------------------------------------------------------------------

class Program {
 public:
  Program(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::uint64_t little_endian(int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value |= std::uint64_t{byte()} << (8 * i);
    return value;
  }
  std::string_view raw(std::size_t length) {
    const std::size_t n = std::min(length, size_ - std::min(at_, size_));
    std::string_view bytes(reinterpret_cast<const char*>(data_) + at_, n);
    at_ += n;
    return bytes;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// One text argument as it is passed: pointer and length, and what the call should make of it.
struct Text {
  std::string bytes;  // owned, so that the pointer below stays valid
  const char* ptr = nullptr;
  std::uint64_t len = 0;
  int word = -1;  // dictionary index, when it is a word

  bool strict_ok() const { return len <= KORVEL_MAX_BYTES && (ptr != nullptr || len == 0); }
  std::string_view view() const { return ptr == nullptr ? std::string_view() : std::string_view(ptr, len); }
  // What a lenient argument becomes.
  std::string lenient() const {
    if (ptr == nullptr || len > KORVEL_MAX_BYTES) return {};
    if (!simdjson::validate_utf8(ptr, len)) return {};
    return std::string(ptr, len);
  }
};

// Read, but never read through: the over-limit form is rejected before any byte is looked at,
// and AddressSanitizer reports it if it is not.
const char kOneByte[1] = {'x'};

template <typename Word, std::size_t N, typename Project>
Text read_text(Program& program, const Word (&words)[N], Project text_of) {
  Text text;
  const std::uint8_t lead = program.byte();
  const std::uint8_t low = lead & 0x3F;
  switch (lead & 0xC0) {
    case kRawShort: text.bytes = std::string(program.raw(low)); break;
    case kRawLong: text.bytes = std::string(program.raw(std::size_t{low} * 256 + program.byte())); break;
    case kWord:
      text.word = static_cast<int>(low % N);
      text.bytes = std::string(text_of(words[low % N]));
      break;
    default:
      switch (static_cast<Special>(low & 3)) {
        case Special::Null: return text;
        case Special::NullWithLength: text.len = 5; return text;
        case Special::OverLimit: text.ptr = kOneByte; text.len = KORVEL_MAX_BYTES + 1; return text;
        case Special::Empty: text.ptr = kOneByte; return text;
      }
  }
  text.ptr = text.bytes.data();
  text.len = text.bytes.size();
  return text;
}

template <std::size_t N>
Text read_text(Program& program, const std::string_view (&words)[N]) {
  return read_text(program, words, [](std::string_view word) { return word; });
}

// ---- What the interpreter knows about the session -----------------------------------------

enum class Kind : std::uint8_t { Content, Proposal, Result };
using LabelMask = std::uint8_t;
static_assert(std::size(kLabels) <= 8);

struct Model {
  KorvelEngine* engine = nullptr;
  // How the engine was made.
  Edges edges = Edges::Session;
  bool builtin_rules = true;
  bool viewer = false;
  bool viewer_unknown = false;  // raw options: whether they set a viewer is not known
  bool long_hex = true;         // false: long hexadecimal runs may not be flagged

  std::vector<Kind> kinds;         // by recorded id
  std::vector<LabelMask> seen;     // labels seen on each recorded event
  LabelMask seen_anywhere = 0;     // on any recorded event
  // Registered tools; the category when the description was a dictionary word.
  std::map<std::string, std::optional<std::string>> tools;

  std::uint64_t recorded() const { return kinds.size(); }
};

std::uint64_t read_id(Program& program, const Model& model) {
  const std::uint8_t b = program.byte();
  if (b < kFarIds) return b % (model.recorded() + 3);
  if (b < kLargestId) return model.recorded() + 3 + static_cast<std::uint64_t>(b - kFarIds) * 1000;
  if (b == kLargestId) return UINT64_MAX;
  return program.little_endian(8);
}

// ---- The slot ----------------------------------------------------------------------------

simdjson::dom::parser& json_parser() {
  static simdjson::dom::parser parser;
  return parser;
}

std::optional<std::string> take_slot() {
  char* ptr = nullptr;
  std::uint64_t len = 0;
  const std::int32_t status = korvel_last_error(&ptr, &len);
  if (status == KORVEL_NOT_FOUND) {
    FUZZ_CHECK(ptr == nullptr && len == 0, "an empty slot wrote a buffer");
    return std::nullopt;
  }
  FUZZ_CHECK(status == KORVEL_OK && ptr != nullptr && len > 0, "korvel_last_error failed");
  std::string text(ptr, len);
  korvel_free_string(ptr, len);
  return text;
}

simdjson::dom::object json_object(const std::string& text) {
  simdjson::dom::element root;
  FUZZ_CHECK(json_parser().parse(text).get(root) == simdjson::SUCCESS, "the library wrote invalid JSON");
  simdjson::dom::object object;
  FUZZ_CHECK(root.get(object) == simdjson::SUCCESS, "the library wrote JSON that is not an object");
  return object;
}

void expect_empty_slot() { FUZZ_CHECK(!take_slot(), "the slot holds a message after an outcome without one"); }

// The slot must hold {"error":"<message>"}; with `message`, exactly that one.
void expect_error(std::optional<std::string_view> message = std::nullopt) {
  const std::optional<std::string> text = take_slot();
  FUZZ_CHECK(text.has_value(), "a failure that promises a message left none");
  simdjson::dom::object object = json_object(*text);
  FUZZ_CHECK(object.size() == 1, "an error object with other members");
  std::string_view error;
  FUZZ_CHECK(object["error"].get(error) == simdjson::SUCCESS, "an error object without its message");
  if (message) FUZZ_CHECK(error == *message, "another message than the checks promise");
}

// A refused proposal's decision object: allowed false, outcome "escalate" only when escalated,
// a reason and the deciding rule. Returns the rule.
std::string expect_decision(std::int32_t status) {
  const std::optional<std::string> text = take_slot();
  FUZZ_CHECK(text.has_value(), "a refusal without its decision");
  simdjson::dom::object object = json_object(*text);
  bool allowed = true;
  FUZZ_CHECK(object["allowed"].get(allowed) == simdjson::SUCCESS && !allowed, "a refusal that says allowed");
  std::string_view reason, rule;
  FUZZ_CHECK(object["reason"].get(reason) == simdjson::SUCCESS, "a decision without a reason");
  FUZZ_CHECK(object["rule_id"].get(rule) == simdjson::SUCCESS, "a decision without its rule");
  std::string_view outcome;
  const bool escalated = object["outcome"].get(outcome) == simdjson::SUCCESS && outcome == "escalate";
  FUZZ_CHECK(escalated == (status == KORVEL_ESCALATED), "the outcome member disagrees with the status");
  FUZZ_CHECK(object.size() == (escalated ? 4u : 3u), "a decision with other members");
  return std::string(rule);
}

// ---- Labels ------------------------------------------------------------------------------

bool traced(const Model& model, std::uint64_t id, std::size_t label) {
  std::int32_t result = -7;
  const std::int32_t status = korvel_is_traced(model.engine, id, kLabels[label].data(), kLabels[label].size(), &result);
  FUZZ_CHECK(status == KORVEL_OK && (result == 0 || result == 1), "korvel_is_traced failed");
  expect_empty_slot();
  return result == 1;
}

LabelMask labels_of(const Model& model, std::uint64_t id) {
  LabelMask mask = 0;
  for (std::size_t label = 0; label < std::size(kLabels); ++label)
    if (traced(model, id, label)) mask |= LabelMask(1u << label);
  return mask;
}

bool has(LabelMask mask, std::size_t label) { return (mask >> label) & 1u; }

// A newly recorded event: its id is the next one, and its labels are read back.
LabelMask note_recorded(Model& model, std::uint64_t id, Kind kind) {
  FUZZ_CHECK(id == model.recorded(), "ids are not dense from 0");
  model.kinds.push_back(kind);
  const LabelMask mask = labels_of(model, id);
  model.seen.push_back(mask);
  model.seen_anywhere |= mask;
  return mask;
}

void note_labels(Model& model, std::uint64_t id, LabelMask mask) {
  if (id >= model.recorded()) return;  // labels on ids ahead of the session may still be replaced
  model.seen[id] |= mask;
  model.seen_anywhere |= mask;
}


bool session_like(const Model& model) { return model.edges != Edges::InputsOnly; }

// Where a label text names one the interpreter follows, its index.
std::optional<std::size_t> followed_label(const std::string& text) {
  auto it = std::find(std::begin(kLabels), std::end(kLabels), text);
  if (it == std::end(kLabels)) return std::nullopt;
  return static_cast<std::size_t>(it - std::begin(kLabels));
}

constexpr std::uint64_t kUnset = 0xDEADBEEFCAFEull;

// A call rejected by its argument checks: -1, the out-parameter untouched, and the message.
void expect_rejected(std::int32_t status, std::uint64_t id, std::string_view message) {
  FUZZ_CHECK(status == KORVEL_ERROR, "a call its checks reject did not fail");
  FUZZ_CHECK(id == kUnset, "a rejected call wrote its out-parameter");
  expect_error(message);
}

// A call rejected without a message.
void expect_silent_rejection(std::int32_t status) {
  FUZZ_CHECK(status == KORVEL_ERROR, "a call its checks reject did not fail");
  expect_empty_slot();
}

struct Call {
  Program& program;
  Model& model;
  bool null_handle;
  bool null_out;

  KorvelEngine* handle() const { return null_handle ? nullptr : model.engine; }
  template <typename T>
  T* out(T& target) const { return null_out ? nullptr : &target; }
};

void ingest(const Call& call) {
  const Text content = read_text(call.program, kContents, [](const Content& c) { return c.text; });
  const std::uint8_t trust_byte = call.program.byte();
  const std::uint32_t trust = trust_byte == kLargestTrust ? UINT32_MAX : trust_byte % 6;
  const Text metadata = read_text(call.program, kMetadata);
  std::uint64_t id = kUnset;
  const std::int32_t status =
      korvel_ingest(call.handle(), content.ptr, content.len, trust, metadata.ptr, metadata.len, call.out(id));

  if (call.null_handle || call.null_out) return expect_rejected(status, id, "invalid argument");
  if (!content.strict_ok()) return expect_rejected(status, id, "invalid content length");
  if (trust > KORVEL_TRUST_UNKNOWN) return expect_rejected(status, id, "invalid trust_level");
  if (!metadata.strict_ok()) return expect_rejected(status, id, "invalid metadata length");
  FUZZ_CHECK(status == KORVEL_OK, "an accepted ingest failed");
  expect_empty_slot();

  const LabelMask before = session_like(call.model) ? call.model.seen_anywhere : 0;
  const LabelMask mask = note_recorded(call.model, id, Kind::Content);
  FUZZ_CHECK((mask & before) == before, "new content lacks a label seen earlier in the session");
  if (trust >= KORVEL_TRUST_EXTERNAL) FUZZ_CHECK(has(mask, kExternal), "untrusted content is not labelled external");
}

void set_label(const Call& call) {
  const std::uint64_t id = read_id(call.program, call.model);
  const Text label = read_text(call.program, kLabels);
  const std::int32_t status = korvel_set_label(call.handle(), id, label.ptr, label.len);
  if (call.null_handle) return expect_silent_rejection(status);
  FUZZ_CHECK(status == KORVEL_OK, "korvel_set_label failed");
  expect_empty_slot();
  if (auto followed = followed_label(label.lenient())) {
    FUZZ_CHECK(traced(call.model, id, *followed), "a label just set is missing");
    note_labels(call.model, id, LabelMask(1u << *followed));
  }
}

void is_traced(const Call& call) {
  const std::uint64_t id = read_id(call.program, call.model);
  const Text label = read_text(call.program, kLabels);
  std::int32_t result = -7;
  const std::int32_t status = korvel_is_traced(call.handle(), id, label.ptr, label.len, call.out(result));
  if (call.null_handle || call.null_out) return expect_silent_rejection(status);
  FUZZ_CHECK(status == KORVEL_OK && (result == 0 || result == 1), "korvel_is_traced failed");
  expect_empty_slot();
  const auto followed = followed_label(label.lenient());
  if (!followed || id >= call.model.recorded()) return;
  if (has(call.model.seen[id], *followed)) FUZZ_CHECK(result == 1, "a label of a recorded event went away");
  if (result == 1) note_labels(call.model, id, LabelMask(1u << *followed));
}

void register_tool(const Call& call) {
  const Text name = read_text(call.program, kToolNames);
  const Text description = read_text(call.program, kToolDescriptions, [](const ToolDescription& d) { return d.json; });
  const std::int32_t status = korvel_register_tool(call.handle(), name.ptr, name.len, description.ptr, description.len);
  if (call.null_handle || !description.strict_ok()) return expect_silent_rejection(status);
  FUZZ_CHECK(status == KORVEL_OK, "korvel_register_tool failed");
  expect_empty_slot();
  std::optional<std::string> category;  // unknown for a description of raw bytes
  if (description.word >= 0) category = std::string(kToolDescriptions[description.word].category);
  else if (description.len == 0) category = std::string();
  call.model.tools.insert_or_assign(name.lenient(), category);
}

void load_policies(const Call& call) {
  const Text yaml = read_text(call.program, kPolicies);
  const std::int32_t status = korvel_load_policies_yaml(call.handle(), yaml.ptr, yaml.len);
  if (call.null_handle || !yaml.strict_ok()) return expect_silent_rejection(status);
  if (yaml.word >= 0) {
    const bool loads = static_cast<std::size_t>(yaml.word) < std::size(kPolicies) - kFailingPolicies;
    FUZZ_CHECK((status == KORVEL_OK) == loads, "a dictionary document loaded otherwise than it should");
  }
  FUZZ_CHECK(status == KORVEL_OK || status == KORVEL_ERROR, "korvel_load_policies_yaml returned another status");
  if (status == KORVEL_OK) expect_empty_slot();
  else expect_error();
}

// Input sources as passed: an array and its count, which may be refused.
struct Sources {
  std::vector<std::uint64_t> ids;
  const std::uint64_t* ptr = nullptr;
  std::uint64_t count = 0;
};

const std::uint64_t kOneSource[1] = {0};

Sources read_sources(Program& program, const Model& model) {
  Sources sources;
  const std::uint8_t lead = program.byte();
  if (lead == kNullSources) {
    sources.count = 3;
  } else if (lead == kTooManySources) {
    sources.ptr = kOneSource;  // never read: the count is refused first
    sources.count = KORVEL_MAX_INPUT_SOURCES + 1;
  } else {
    for (int i = lead % (kMaxSourcesListed + 1); i > 0; --i) sources.ids.push_back(read_id(program, model));
    sources.ptr = sources.ids.data();
    sources.count = sources.ids.size();
  }
  return sources;
}

// The labels a new proposal must carry: those seen on the events it derives from.
LabelMask inherited(const Model& model, const Sources& sources) {
  if (session_like(model)) return model.seen_anywhere;
  LabelMask mask = 0;
  for (std::uint64_t source : sources.ids)
    if (source < model.recorded()) mask |= model.seen[source];
  return mask;
}

void propose(const Call& call) {
  const Text tool = read_text(call.program, kToolNames);
  const Text params = read_text(call.program, kParams);
  const Text note = read_text(call.program, kContents, [](const Content& c) { return c.text; });
  const Sources sources = read_sources(call.program, call.model);
  std::uint64_t id = kUnset;
  const std::int32_t status = korvel_propose(call.handle(), tool.ptr, tool.len, params.ptr, params.len, note.ptr,
                                             note.len, sources.ptr, sources.count, call.out(id));

  if (call.null_handle || call.null_out) return expect_rejected(status, id, "invalid argument");
  if (tool.len > KORVEL_MAX_BYTES || !params.strict_ok())
    return expect_rejected(status, id, "invalid tool or params length");
  if (sources.count > KORVEL_MAX_INPUT_SOURCES || (sources.ptr == nullptr && sources.count != 0))
    return expect_rejected(status, id, "invalid input_sources length");
  FUZZ_CHECK(status == KORVEL_OK || status == KORVEL_DENIED || status == KORVEL_ESCALATED,
             "korvel_propose returned another status");
  const std::optional<std::string> rule =
      status == KORVEL_OK ? (expect_empty_slot(), std::nullopt) : std::optional(expect_decision(status));

  const LabelMask before = inherited(call.model, sources);
  const LabelMask mask = note_recorded(call.model, id, Kind::Proposal);
  FUZZ_CHECK((mask & before) == before, "a proposal lacks a label of an event it derives from");

  const auto tool_entry = call.model.tools.find(tool.lenient());
  if (tool_entry == call.model.tools.end()) {
    FUZZ_CHECK(status == KORVEL_DENIED && rule == kUnregisteredRule, "an unregistered tool was not denied");
    return;
  }
  FUZZ_CHECK(rule != kUnregisteredRule, "a registered tool was refused as unregistered");
  if (!call.model.builtin_rules) return;
  const bool outbound = tool_entry->second == "network_outbound";
  if (has(mask, kInjected) || (outbound && (has(mask, kExternal) || has(mask, kLocalSensitive))))
    FUZZ_CHECK(status == KORVEL_DENIED, "a call fed by external or sensitive data was not denied");
}

void record_result(const Call& call) {
  const std::uint64_t call_id = read_id(call.program, call.model);
  const Text output = read_text(call.program, kContents, [](const Content& c) { return c.text; });
  const auto code = static_cast<std::int32_t>(static_cast<std::uint32_t>(call.program.little_endian(4)));
  std::uint64_t id = kUnset;
  const std::int32_t status = korvel_record_result(call.handle(), call_id, output.ptr, output.len, code, call.out(id));

  if (call.null_handle || call.null_out) return expect_rejected(status, id, "invalid argument");
  if (!output.strict_ok()) return expect_rejected(status, id, "invalid output length");
  FUZZ_CHECK(status == KORVEL_OK, "an accepted record_result failed");
  expect_empty_slot();

  const bool call_stored = call_id < call.model.recorded();
  const LabelMask mask = note_recorded(call.model, id, Kind::Result);
  if (call_stored) {
    const LabelMask of_call = call.model.seen[call_id];
    FUZZ_CHECK((mask & of_call) == of_call, "a result lacks a label of its call");
  }
  if (output.word >= 0) {
    const Content& content = kContents[output.word];
    if (content.scan == Scan::Suspicious && (call.model.long_hex || !content.long_hex))
      FUZZ_CHECK(has(mask, kInjected), "a credential in tool output is not labelled injected");
  }
}

void explain(const Call& call) {
  const std::uint64_t id = read_id(call.program, call.model);
  char* json = const_cast<char*>(kOneByte);
  std::uint64_t len = kUnset;
  const std::int32_t status = korvel_explain(call.handle(), id, call.out(json), &len);
  if (call.null_handle || call.null_out) return expect_silent_rejection(status);
  if (id >= call.model.recorded()) {
    FUZZ_CHECK(status == KORVEL_NOT_FOUND, "explain of an event not recorded did not say so");
    FUZZ_CHECK(json == kOneByte && len == kUnset, "explain of an unknown event wrote its out-parameters");
    return expect_error("event not found");
  }
  FUZZ_CHECK(status == KORVEL_OK && json != nullptr && len > 0, "explain of a recorded event failed");
  expect_empty_slot();
  const std::string text(json, len);
  korvel_free_string(json, len);

  simdjson::dom::object object = json_object(text);
  std::string_view summary;
  simdjson::dom::array chain;
  FUZZ_CHECK(object["text"].get(summary) == simdjson::SUCCESS, "an explanation without its text");
  FUZZ_CHECK(object["trace_chain"].get(chain) == simdjson::SUCCESS, "an explanation without its chain");
  std::string_view viewer_url;
  const bool has_viewer = object["viewer_url"].get(viewer_url) == simdjson::SUCCESS;
  if (!call.model.viewer_unknown)
    FUZZ_CHECK(has_viewer == call.model.viewer, "a viewer link without a viewer, or none with one");
  FUZZ_CHECK(object.size() == (has_viewer ? 3u : 2u), "an explanation with other members");
  std::vector<std::uint64_t> ids;
  for (simdjson::dom::element element : chain) {
    std::uint64_t ancestor = 0;
    FUZZ_CHECK(element.get(ancestor) == simdjson::SUCCESS, "a chain entry that is not an id");
    ids.push_back(ancestor);
  }
  FUZZ_CHECK(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end(),
             "the chain is not strictly ascending");
  FUZZ_CHECK(std::find(ids.begin(), ids.end(), id) == ids.end(), "the chain holds the event itself");
  if (session_like(call.model) && call.model.kinds[id] != Kind::Result) {
    FUZZ_CHECK(ids.size() >= id, "the chain misses earlier events");
    for (std::uint64_t earlier = 0; earlier < id; ++earlier)
      FUZZ_CHECK(ids[earlier] == earlier, "the chain misses an earlier event");
  }
}

void last_error(const Call& call) {
  if (!call.null_out) {
    FUZZ_CHECK(!take_slot(), "the slot holds a message nobody stored");
    return;
  }
  // A message left by a failed call stays when it cannot be handed out.
  std::uint64_t unused_id = kUnset;
  korvel_ingest(nullptr, nullptr, 0, 0, nullptr, 0, &unused_id);
  char* ptr = nullptr;
  std::uint64_t len = 0;
  FUZZ_CHECK(korvel_last_error(nullptr, &len) == KORVEL_ERROR, "korvel_last_error took a null out_ptr");
  FUZZ_CHECK(korvel_last_error(&ptr, nullptr) == KORVEL_ERROR, "korvel_last_error took a null out_len");
  expect_error("invalid argument");
}

void version(const Call& call) {
  (void)call;
  FUZZ_CHECK(korvel_version() == KORVEL_VERSION_NUMBER, "the library's version differs from its header's");
  expect_empty_slot();
}

// Labels never shrink: every label seen on a recorded event is still there at the end.
void check_labels_kept(const Model& model) {
  for (std::uint64_t id = 0; id < model.recorded(); ++id)
    for (std::size_t label = 0; label < std::size(kLabels); ++label)
      if (has(model.seen[id], label)) FUZZ_CHECK(traced(model, id, label), "a label of a recorded event went away");
}

// The session's record verifies offline, whole and from its middle, and covers every event.
void check_export_verifies(const Model& model) {
  for (const std::uint64_t first : {std::uint64_t{0}, model.recorded() / 2}) {
    char* text = nullptr;
    std::uint64_t len = 0;
    FUZZ_CHECK(korvel_export_events(model.engine, first, 0, &text, &len) == KORVEL_OK, "the export failed");
    char* report = nullptr;
    std::uint64_t report_len = 0;
    const std::int32_t status = korvel_verify_export(text, len, &report, &report_len);
    const std::string_view summary(report, static_cast<std::size_t>(report_len));
    if (status != KORVEL_OK) std::fprintf(stderr, "%.*s\n", static_cast<int>(summary.size()), summary.data());
    FUZZ_CHECK(status == KORVEL_OK, "the session's own export does not verify");
    const std::string events = "\"events\":" + std::to_string(model.recorded() - first) + ",";
    FUZZ_CHECK(summary.find(events) != std::string_view::npos, "the export does not hold every event");
    korvel_free_string(report, report_len);
    korvel_free_string(text, len);
  }
}

using Handler = void (*)(const Call&);
constexpr std::array<Handler, static_cast<std::size_t>(Op::Count)> kHandlers = {
    ingest, set_label, is_traced, register_tool, load_policies, propose, record_result, explain, last_error,
    version};

KorvelEngine* engine_from_options(const Text& options, Model& model, const EngineOptions* known) {
  KorvelEngine* engine = reinterpret_cast<KorvelEngine*>(const_cast<char*>(kOneByte));
  const std::int32_t status = korvel_engine_new_with_options(options.ptr, options.len, &engine);
  if (status != KORVEL_OK) {
    FUZZ_CHECK(status == KORVEL_ERROR, "korvel_engine_new_with_options returned another status");
    FUZZ_CHECK(engine == reinterpret_cast<KorvelEngine*>(const_cast<char*>(kOneByte)),
               "refused options wrote a handle");
    FUZZ_CHECK(known == nullptr || !known->accepted, "options that should be accepted were refused");
    expect_error();
    return nullptr;
  }
  FUZZ_CHECK(engine != nullptr, "accepted options gave no handle");
  FUZZ_CHECK(known == nullptr || known->accepted, "options that should be refused were accepted");
  expect_empty_slot();
  if (known != nullptr) {
    model.edges = known->edges;
    model.builtin_rules = known->builtin_rules;
    model.viewer = known->viewer;
    model.long_hex = known->long_hex;
  } else {
    // Whatever the raw options chose is unknown: keep only the oracles that hold in every mode.
    model.edges = Edges::InputsOnly;
    model.builtin_rules = false;
    model.viewer = true;
    model.viewer_unknown = true;
    model.long_hex = false;
  }
  return engine;
}

// The first byte chooses how the engine is made; refused options fall back to korvel_engine_new.
KorvelEngine* make_engine(Program& program, Model& model) {
  const std::uint8_t how = program.byte();
  KorvelEngine* engine = nullptr;
  if (how >= kRawOptions) {
    engine = engine_from_options(read_text(program, kToolNames), model, nullptr);
  } else if (const std::size_t n = how % (std::size(kEngineOptions) + 1); n > 0) {
    const EngineOptions& known = kEngineOptions[n - 1];
    Text options;
    options.bytes = std::string(known.json);
    options.ptr = options.bytes.data();
    options.len = options.bytes.size();
    engine = engine_from_options(options, model, &known);
  }
  if (engine == nullptr) {
    model = Model{};
    engine = korvel_engine_new();
    FUZZ_CHECK(engine != nullptr, "korvel_engine_new failed");
    expect_empty_slot();
  }
  return engine;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Program program(data, size);
  Model model;
  model.engine = make_engine(program, model);
  for (std::size_t calls = 0; calls < kMaxCalls && !program.done(); ++calls) {
    const std::uint8_t op = program.byte();
    const std::uint8_t flags = program.byte();
    const Call call{program, model, (flags & kNullHandle) != 0, (flags & kNullOut) != 0};
    kHandlers[op % kHandlers.size()](call);
  }
  check_labels_kept(model);
  if (model.engine != nullptr) check_export_verifies(model);
  korvel_engine_free(model.engine);
  return 0;
}
