// Fuzz target: korvel_verify_export on any bytes, as a host that verifies an export it was
// handed does.
//
// Whatever the text, the call returns 0 or -1 (never crashes, throws or runs past its bounds)
// and hands over a report: one JSON object whose "ok" agrees with the status, that names a
// line and a reason when the text fails, while the slot holds exactly "export does not verify"
// then and nothing when it verifies. A text that verifies is made of whole lines, and its
// report counts at least one event per line after an anchor.
#include <simdjson.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"
#include "korvel.h"

namespace {

constexpr std::string_view kDoesNotVerify = R"({"error":"export does not verify"})";

std::string_view take_slot(char*& ptr, std::uint64_t& len) {
  ptr = nullptr;
  len = 0;
  if (korvel_last_error(&ptr, &len) != KORVEL_OK) return {};
  return {ptr, static_cast<std::size_t>(len)};
}

void check_report(std::string_view report, std::int32_t status, std::string_view text) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  FUZZ_CHECK(parser.parse(report.data(), report.size()).get(root) == simdjson::SUCCESS, "the report is not JSON");
  bool ok = false;
  FUZZ_CHECK(root["ok"].get(ok) == simdjson::SUCCESS, "the report has no \"ok\"");
  FUZZ_CHECK(ok == (status == KORVEL_OK), "\"ok\" disagrees with the status");
  if (!ok) {
    std::uint64_t line = 0;
    std::string_view reason;
    FUZZ_CHECK(root["line"].get(line) == simdjson::SUCCESS, "a failure names no line");
    FUZZ_CHECK(root["reason"].get(reason) == simdjson::SUCCESS && !reason.empty(), "a failure gives no reason");
    return;
  }
  FUZZ_CHECK(text.empty() || text.back() == '\n', "a text that verifies ends inside a line");
  std::uint64_t events = 0;
  FUZZ_CHECK(root["events"].get(events) == simdjson::SUCCESS, "the report counts no events");
  std::uint64_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  FUZZ_CHECK(events == lines || events + 1 == lines, "the events counted are not the lines read");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto* text = reinterpret_cast<const char*>(data);
  char* report = nullptr;
  std::uint64_t report_len = 0;
  const std::int32_t status = korvel_verify_export(text, size, &report, &report_len);
  FUZZ_CHECK(status == KORVEL_OK || status == KORVEL_ERROR, "korvel_verify_export returned another status");
  FUZZ_CHECK(report != nullptr && report_len > 0, "no report");

  char* slot = nullptr;
  std::uint64_t slot_len = 0;
  const std::string_view message = take_slot(slot, slot_len);
  FUZZ_CHECK(message == (status == KORVEL_OK ? std::string_view{} : kDoesNotVerify), "the slot holds another message");
  korvel_free_string(slot, slot_len);

  check_report({report, static_cast<std::size_t>(report_len)}, status, {text, size});
  korvel_free_string(report, report_len);
  return 0;
}
