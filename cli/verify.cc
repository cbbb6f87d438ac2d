/*
 * Implements korvel verify. It checks that exactly one operand was given, refuses files larger
 * than KORVEL_MAX_EXPORT_BYTES, reads the file, and passes its text to korvel_verify_export, which
 * returns a status and a JSON report. With --format json the report is printed as it stands;
 * otherwise print_text turns it into one summary line on success or one error line giving path,
 * line, reason, event and detail. The exit code depends only on whether the status is KORVEL_OK.
 */
#include "verify.h"

#include <simdjson.h>

#include <filesystem>
#include <iostream>

#include "api.h"
#include "files.h"

namespace korvel::cli {

const char* const kVerifyHelp =
    "usage: korvel verify [--format text|json] AUDIT\n"
    "\n"
    "Verifies an audit export (JSON Lines, as korvel_export_events or korvel export writes it)\n"
    "offline: every event digest is recomputed from its fields and its parents' digests, and\n"
    "every decision seal in order. Prints\n"
    "  AUDIT: verified N events (ids FIRST to LAST), D decisions; last integrity HEX, last seal HEX\n"
    "or, for the first line that fails,\n"
    "  AUDIT:LINE: error: REASON (event ID): DETAIL\n"
    "\n"
    "  --format json   the verifier's report as it stands (docs/audit.md)\n"
    "\n"
    "Exit status: 0 the export verifies; 1 it does not, or cannot be read; 2 a usage error.\n";

namespace {

// Returns a report member as text: empty when it is missing or null, the string itself when it is
// a string, and otherwise its compact JSON, so a count of 42 prints as 42.
std::string member_text(simdjson::dom::element report, const char* name) {
  simdjson::dom::element value;
  if (report[name].get(value) != simdjson::SUCCESS || value.is_null()) return "";
  std::string_view text;
  if (value.get_string().get(text) == simdjson::SUCCESS) return std::string(text);
  return simdjson::minify(value);
}

void print_text(const std::string& path, const std::string& report, bool verified) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  // A report that cannot be parsed throws here rather than printing part of a line, and run_verify
  // does not catch it.
  if (parser.parse(report).get(root) != simdjson::SUCCESS) throw std::runtime_error("unreadable report");
  if (verified) {
    std::cout << path << ": verified " << member_text(root, "events") << " events (ids " << member_text(root, "first_id")
              << " to " << member_text(root, "last_id") << "), " << member_text(root, "decisions")
              << " decisions; last integrity " << member_text(root, "last_integrity") << ", last seal "
              << member_text(root, "last_seal") << "\n";
    return;
  }
  const std::string line = member_text(root, "line");
  const std::string event = member_text(root, "event_id");
  std::cout << path;
  // A line of "0", or none at all, means the failure belongs to no particular line, so only the
  // path is printed before ": error:".
  if (!line.empty() && line != "0") std::cout << ":" << line;
  std::cout << ": error: " << member_text(root, "reason");
  if (!event.empty()) std::cout << " (event " << event << ")";
  std::cout << ": " << member_text(root, "detail") << "\n";
}

}  // namespace

int run_verify(const Args& args) {
  if (args.operands.size() != 1) throw UsageError("verify takes one AUDIT file");
  const std::string& path = args.operands.front();
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  // If the size cannot be read, this check is skipped and read_file below reports the problem; an
  // oversized file is refused before it is read into memory.
  if (!error && size > KORVEL_MAX_EXPORT_BYTES) {
    std::cerr << "korvel verify: " << path << " holds more than " << KORVEL_MAX_EXPORT_BYTES
              << " bytes, the most one export may hold: export a long session in slices\n";
    return kExitFailed;
  }
  std::string text;
  try {
    text = read_file(path);
  } catch (const std::runtime_error& failure) {
    std::cerr << "korvel verify: " << failure.what() << "\n";
    return kExitFailed;
  }
  char* report = nullptr;
  std::uint64_t length = 0;
  const std::int32_t status = korvel_verify_export(text.data(), text.size(), &report, &length);
  take_last_error();  // "export does not verify": the report says more
  if (report == nullptr) throw std::runtime_error("korvel_verify_export wrote no report");
  const std::string json = take_buffer(report, length);
  if (args.format == Format::Json)
    std::cout << json << "\n";
  else
    print_text(path, json, status == KORVEL_OK);
  // Only KORVEL_OK counts as verified; any other status, including one that still produced a
  // report, exits with kExitFailed.
  return status == KORVEL_OK ? kExitOk : kExitFailed;
}

}  // namespace korvel::cli
