/*
 * Runs korvel check. Each operand file is read, checked against KORVEL_MAX_BYTES and passed to
 * korvel_check_policies_yaml, whose JSON report read_findings parses with simdjson. Text format
 * prints each finding as a line. JSON format echoes the report in a wrapper line and parses it
 * quietly, only to decide pass or fail.
 */
#include "check.h"

#include <simdjson.h>

#include <iostream>

#include "api.h"
#include "files.h"
#include "json_text.h"

namespace korvel::cli {

const char* const kCheckHelp =
    "usage: korvel check [--strict] [--format text|json] FILE...\n"
    "\n"
    "Checks each YAML policy document without loading it anywhere: whether it loads, and what\n"
    "in it is likely a mistake. Prints one line per finding,\n"
    "  FILE:LINE:COLUMN: error: PATH: MESSAGE\n"
    "  FILE:LINE:COLUMN: warning: PATH: MESSAGE [CODE]\n"
    "and nothing for a clean document. docs/policies.md lists the warning codes.\n"
    "\n"
    "  --strict        warnings fail the check too\n"
    "  --format json   one line per file: {\"file\":FILE,\"report\":REPORT}, the report as\n"
    "                  korvel_check_policies_yaml gives it\n"
    "\n"
    "Exit status: 0 every document loads (and, with --strict, has no warning); 1 otherwise;\n"
    "2 a usage error.\n";

namespace {

// Whether the report held an error and whether it held at least one warning; --strict turns the
// second into a failure too.
struct Findings {
  bool error = false;
  bool warnings = false;
};

// "FILE:LINE:COLUMN: " or "FILE: " when the position is unknown.
std::string where(const std::string& file, simdjson::dom::element finding) {
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  // Without both an unsigned line and an unsigned column, the finding prints with the file name
  // alone, as "a.yaml: ".
  if (finding["line"].get_uint64().get(line) != simdjson::SUCCESS ||
      finding["column"].get_uint64().get(column) != simdjson::SUCCESS)
    return file + ": ";
  return file + ":" + std::to_string(line) + ":" + std::to_string(column) + ": ";
}

std::string text_of(simdjson::dom::element object, const char* member) {
  std::string_view text;
  // A missing or non-string member gives an empty string, so callers can concatenate without
  // checking.
  return object[member].get_string().get(text) == simdjson::SUCCESS ? std::string(text) : std::string();
}

std::string with_path(simdjson::dom::element finding) {
  const std::string path = text_of(finding, "path");
  const std::string message = text_of(finding, "message");
  return path.empty() ? message : path + ": " + message;
}

// What the report found; each finding printed as a line unless `quiet`.
Findings read_findings(const std::string& file, const std::string& report, bool quiet) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  if (parser.parse(report).get(root) != simdjson::SUCCESS) throw std::runtime_error("unreadable report");
  Findings findings;
  simdjson::dom::element error;
  // A report whose error member is absent or JSON null has no error; any other value counts as an
  // error and is printed.
  if (root["error"].get(error) == simdjson::SUCCESS && !error.is_null()) {
    findings.error = true;
    if (!quiet) std::cout << where(file, error) << "error: " << with_path(error) << "\n";
  }
  simdjson::dom::array warnings;
  if (root["warnings"].get_array().get(warnings) == simdjson::SUCCESS) {
    // Any warning element sets the flag, even one lacking a message or code; an empty array leaves
    // the flag false.
    for (const simdjson::dom::element warning : warnings) {
      findings.warnings = true;
      if (!quiet)
        std::cout << where(file, warning) << "warning: " << with_path(warning) << " [" << text_of(warning, "code")
                  << "]\n";
    }
  }
  return findings;
}

// Checks one file; true when it passes.
bool check_file(const std::string& file, const Args& args) {
  std::string text;
  try {
    text = read_file(file);
  } catch (const std::runtime_error& error) {
    std::cerr << "korvel check: " << error.what() << "\n";
    return false;
  }
  // An oversized file is turned down before the library call and counts as a failed file, and the
  // loop in run_check goes on to the next one.
  if (text.size() > KORVEL_MAX_BYTES) {
    std::cerr << "korvel check: " << file << " holds more than " << KORVEL_MAX_BYTES
              << " bytes, the most a policy document may hold\n";
    return false;
  }
  char* json = nullptr;
  std::uint64_t length = 0;
  if (korvel_check_policies_yaml(text.data(), text.size(), &json, &length) != KORVEL_OK)
    throw std::runtime_error("korvel_check_policies_yaml: " + last_error_message());
  const std::string report = take_buffer(json, length);
  const bool json_lines = args.format == Format::Json;
  // The report is embedded raw rather than quoted, because it is already a JSON value; only the
  // file name goes through quote.
  if (json_lines) std::cout << "{\"file\":" << quote(file) << ",\"report\":" << report << "}\n";
  const Findings findings = read_findings(file, report, json_lines);
  return !findings.error && !(args.strict && findings.warnings);
}

}  // namespace

int run_check(const Args& args) {
  if (args.operands.empty()) throw UsageError("check needs at least one FILE");
  bool passed = true;
  // check_file comes first in the && so that every file is checked and reported, even after one
  // has failed.
  for (const std::string& file : args.operands) passed = check_file(file, args) && passed;
  return passed ? kExitOk : kExitFailed;
}

}  // namespace korvel::cli
