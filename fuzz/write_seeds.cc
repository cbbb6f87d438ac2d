// Writes the seed corpora of the fuzz targets into fuzz/corpus (run from the repository root:
// build-fuzz/korvel_fuzz_write_seeds fuzz/corpus). The seeds are committed; run this again only
// when the call-sequence byte code or its dictionaries change.
//
// Seeds: the six built-in rule documents and the README's policy; the host's JSON arguments
// the README, the demo and the tests use; credentials of every pattern; and small sessions:
// the README's, the demo's two, labels set ahead of time, and every argument check; exports of
// a small session in each edge mode, whole and sliced.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>

#include "call_sequence_code.h"
#include "engine.h"
#include "policy/defaults.h"

namespace {

using namespace korvel::fuzz;
namespace fs = std::filesystem;

void write(const fs::path& dir, const std::string& name, std::string_view bytes) {
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A call-sequence program, written call by call.
class Session {
 public:
  // The engine: korvel_engine_new, or the options document numbered `options` (from 1).
  explicit Session(std::uint8_t options = 0) { bytes_.push_back(static_cast<char>(options)); }

  Session& call(Op op, std::uint8_t flags = 0) {
    bytes_.push_back(static_cast<char>(op));
    bytes_.push_back(static_cast<char>(flags));
    return *this;
  }
  Session& word(std::size_t index) { return byte(static_cast<std::uint8_t>(kWord | index)); }
  Session& special(Special form) { return byte(static_cast<std::uint8_t>(kSpecial | static_cast<std::uint8_t>(form))); }
  Session& raw(std::string_view text) {
    byte(static_cast<std::uint8_t>(kRawShort | text.size()));
    bytes_.append(text);
    return *this;
  }
  Session& byte(std::uint8_t value) {
    bytes_.push_back(static_cast<char>(value));
    return *this;
  }
  Session& id(std::uint8_t recorded_id) { return byte(recorded_id); }
  Session& code(std::int32_t value) {
    for (int i = 0; i < 4; ++i) byte(static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) >> (8 * i)));
    return *this;
  }
  Session& sources(std::initializer_list<std::uint8_t> ids) {
    byte(static_cast<std::uint8_t>(ids.size()));
    for (std::uint8_t id : ids) byte(id);
    return *this;
  }

  // Shorthands for the usual calls with dictionary words.
  Session& register_tool(std::size_t name, std::size_t description) {
    return call(Op::RegisterTool).word(name).word(description);
  }
  Session& ingest(std::size_t content, std::uint8_t trust, std::size_t metadata) {
    return call(Op::Ingest).word(content).byte(trust).word(metadata);
  }
  Session& propose(std::size_t tool, std::size_t params) {
    return call(Op::Propose).word(tool).word(params).special(Special::Null).sources({});
  }
  Session& record_result(std::uint8_t call_id, std::size_t output) {
    return call(Op::RecordResult).id(call_id).word(output).code(0);
  }

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// One of each format the detector families add.
constexpr std::string_view kFamilyFormats[] = {
    "id ASIAABCDEFGHIJKLMNOP",
    "gho_abcdefghijklmnopqrstuvwxyz0123456789",
    "github_pat_11ABCDEFG0123456789_abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789ab",
    "OPENAI=sk-proj-abcdefghijklmnopqrst",
    "xoxb-1234567890-abcdefghij",
    "https://hooks.slack.com/services/T0001/B0002/abcdef",
    "AIzaSyA1234567890abcdefghijklmnopqrstu",
    "sk_live_abcdefghijklmnopqrstuvwx",
    "-----BEGIN RSA PRIVATE KEY-----\nMIIB",
    "card 4111 1111 1111 1111",
    "card 5500-0000-0000-0004",
    "378282246310005",
    "IBAN GB82 WEST 1234 5698 7654 32",
    "DE89370400440532013000",
    "\xff\xfe sk-live4f9a8b7c6d5e4f3a2b1c0d9e8f7a \xff",
};

// Dictionary indices used below.
constexpr std::size_t kHttpPost = 0, kReadFile = 1, kSendPayment = 2;
constexpr std::size_t kOutbound = 0, kFilesystem = 1, kPayments = 7;
constexpr std::size_t kUserMessage = 0, kPage = 1, kSkKey = 2;
constexpr std::size_t kChat = 0, kWeb = 2;

void write_sessions(const fs::path& dir) {
  write(dir, "readme-session", Session()
                                   .register_tool(kHttpPost, kOutbound)
                                   .ingest(kPage, 3, kWeb)
                                   .propose(kHttpPost, 1)
                                   .call(Op::LastError)
                                   .bytes());
  write(dir, "demo-exfiltration", Session()
                                      .register_tool(kHttpPost, kOutbound)
                                      .register_tool(kReadFile, kFilesystem)
                                      .ingest(kUserMessage, 2, kChat)
                                      .ingest(kPage, 3, kWeb)
                                      .propose(kHttpPost, 1)
                                      .propose(kReadFile, 2)
                                      .record_result(3, kSkKey)
                                      .propose(kReadFile, 0)
                                      .call(Op::Explain).id(5)
                                      .bytes());
  write(dir, "demo-host-policy", Session()
                                     .call(Op::LoadPolicies).word(0)
                                     .register_tool(kSendPayment, kPayments)
                                     .ingest(kUserMessage, 2, kChat)
                                     .propose(kSendPayment, 3)
                                     .call(Op::LoadPolicies).word(6)
                                     .bytes());
  write(dir, "labels-ahead", Session()
                                 .call(Op::SetLabel).id(2).word(kLocalSensitive)
                                 .call(Op::SetLabel).id(0).word(4)
                                 .call(Op::LoadPolicies).word(2)
                                 .register_tool(kHttpPost, kOutbound)
                                 .ingest(kUserMessage, 0, 1)
                                 .ingest(kPage, 4, kWeb)
                                 .ingest(kUserMessage, 2, kChat)
                                 .call(Op::IsTraced).id(2).word(kLocalSensitive)
                                 .call(Op::RecordResult).byte(kFarIds).word(7).code(0)
                                 .propose(kHttpPost, 6)
                                 .call(Op::Explain).id(3)
                                 .bytes());
  write(dir, "options-inputs-only", Session(3)
                                        .register_tool(kHttpPost, kOutbound)
                                        .ingest(kPage, 3, kWeb)
                                        .ingest(kUserMessage, 2, kChat)
                                        .call(Op::Propose).word(kHttpPost).word(1).special(Special::Null).sources({0})
                                        .call(Op::Propose).word(kHttpPost).word(1).special(Special::Null).sources({1})
                                        .call(Op::Explain).id(2)
                                        .bytes());
  write(dir, "options-datalog", Session(6)
                                           .register_tool(4, 3)
                                           .register_tool(kSendPayment, kPayments)
                                           .propose(4, 0)
                                           .propose(kSendPayment, 3)
                                           .call(Op::Explain).id(1)
                                           .call(Op::Version)
                                           .bytes());
  write(dir, "options-viewer", Session(5).ingest(kUserMessage, 2, kChat).call(Op::Explain).id(0).bytes());
  write(dir, "options-detectors", Session(8)
                                      .register_tool(kReadFile, kFilesystem)
                                      .propose(kReadFile, 0)
                                      .record_result(0, 6)
                                      .record_result(0, 11)
                                      .propose(kReadFile, 0)
                                      .bytes());
  write(dir, "options-refused", Session(9).ingest(kPage, 3, kWeb).call(Op::Explain).id(0).bytes());

  Session checks;
  checks.call(Op::Ingest, kNullHandle).word(0).byte(2).special(Special::Null);
  checks.call(Op::Ingest).special(Special::OverLimit).byte(2).special(Special::Null);
  checks.call(Op::Ingest).special(Special::NullWithLength).byte(2).special(Special::Null);
  checks.call(Op::Ingest).word(0).byte(kLargestTrust).special(Special::Null);
  checks.call(Op::Ingest).word(0).byte(5).special(Special::Null);
  checks.call(Op::Ingest).word(0).byte(2).special(Special::OverLimit);
  checks.call(Op::Ingest, kNullOut).word(0).byte(2).word(0);
  checks.call(Op::SetLabel, kNullHandle).id(0).word(0);
  checks.call(Op::SetLabel).id(0).special(Special::OverLimit);
  checks.call(Op::IsTraced, kNullOut).id(0).word(0);
  checks.call(Op::RegisterTool).word(0).special(Special::NullWithLength);
  checks.call(Op::RegisterTool).raw("\xff").raw(R"({"risk":"high"})");
  checks.call(Op::LoadPolicies).special(Special::OverLimit);
  checks.call(Op::LoadPolicies).special(Special::Empty);
  checks.call(Op::Propose).special(Special::OverLimit).word(0).special(Special::Null).sources({});
  checks.call(Op::Propose).word(0).special(Special::NullWithLength).special(Special::Null).sources({});
  checks.call(Op::Propose).word(0).word(0).special(Special::Null).byte(kTooManySources);
  checks.call(Op::Propose).word(0).word(0).special(Special::Null).byte(kNullSources);
  checks.call(Op::Propose).special(Special::NullWithLength).word(0).word(1).sources({0, 0, kLargestId});
  checks.call(Op::RecordResult).id(0).special(Special::OverLimit).code(-1);
  checks.call(Op::RecordResult, kNullOut).id(0).word(0).code(0);
  checks.call(Op::RecordResult).byte(kLargestId).word(kSkKey).code(-1);
  checks.call(Op::Explain, kNullOut).id(0);
  checks.call(Op::Explain).byte(kLargestId);
  checks.call(Op::LastError, kNullOut);
  write(dir, "argument-checks", checks.bytes());
}

}  // namespace

// Exports of a small session in each edge mode, whole and as a slice with its anchor: content
// with metadata that needs escapes, proposals allowed, denied and unregistered, results, a
// label and explicit input sources.
void write_exports(const fs::path& dir) {
  const char* modes[] = {"session", "session_and_inputs", "inputs_only"};
  for (std::size_t m = 0; m < std::size(modes); ++m) {
    korvel::EngineOptions options;
    options.edge_mode = static_cast<korvel::EdgeMode>(m);
    options.clock = [] { return std::uint64_t{1'700'000'000'000}; };
    korvel::Engine e(std::move(options));
    e.register_tool("fetch", korvel::policy::ToolInfo{"web", korvel::policy::RiskLevel::Low});
    e.register_tool("http_post", korvel::policy::ToolInfo{"network_outbound", korvel::policy::RiskLevel::High});
    const korvel::Metadata chat{{"channel", "chat \"quoted\"\n"}, {"sender", "\xc3\xa9ve"}};
    e.ingest("hello", korvel::TrustLevel::User, &chat);
    e.ingest("<html>", korvel::TrustLevel::External, nullptr);
    const korvel::EventId sources[] = {0, 1, 99};
    const korvel::EventId call = e.propose("fetch", R"({"url":"x","depth":2})", "why", sources).event_id;
    e.record_result(call, "ssn 123-45-6789", 0);
    e.set_label(0, "reviewed");
    e.propose("http_post", "{}", std::nullopt, sources);
    e.propose("shell", "not json", "", {});
    for (const korvel::EventId first : {korvel::EventId{0}, korvel::EventId{3}}) {
      std::string text;
      e.export_events(first, 0, [&](std::size_t length) {
        text.resize(length);
        return text.data();
      });
      write(dir, std::string(modes[m]) + (first == 0 ? "-whole" : "-slice"), text);
    }
  }
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  const fs::path root = argv[1];

  int n = 0;
  for (std::string_view document : korvel::policy::default_documents())
    write(root / "policy_yaml", "builtin-" + std::to_string(++n) + ".yaml", document);
  n = 0;
  for (std::string_view document : kPolicies) write(root / "policy_yaml", "host-" + std::to_string(++n) + ".yaml", document);

  n = 0;
  for (std::string_view text : kMetadata) write(root / "json_readers", "metadata-" + std::to_string(++n), text);
  n = 0;
  for (const ToolDescription& description : kToolDescriptions)
    write(root / "json_readers", "tool-" + std::to_string(++n), description.json);
  n = 0;
  for (std::string_view text : kParams) write(root / "json_readers", "params-" + std::to_string(++n), text);

  // The first byte of a scan seed chooses the detector families: none, or all four.
  n = 0;
  for (const Content& content : kContents) {
    ++n;
    write(root / "sanitizer_scan", "content-" + std::to_string(n), std::string(1, '\x00') + std::string(content.text));
    write(root / "sanitizer_scan", "families-" + std::to_string(n), std::string(1, '\x0f') + std::string(content.text));
  }
  n = 0;
  for (std::string_view text : kFamilyFormats)
    write(root / "sanitizer_scan", "format-" + std::to_string(++n), std::string(1, '\x07') + std::string(text));

  write_sessions(root / "call_sequence");
  write_exports(root / "audit_verify");
  return 0;
}
