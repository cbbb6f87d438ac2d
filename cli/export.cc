/*
 * Runs korvel export. It plays one script through Session with a default Observer, then fetches
 * the engine's audit export with korvel_export_events and writes it to standard output.
 */
#include "export.h"

#include <iostream>

#include "api.h"
#include "session.h"

namespace korvel::cli {

const char* const kExportHelp =
    "usage: korvel export SCRIPT\n"
    "\n"
    "Plays a session script (as korvel replay does, without printing its decisions) and writes\n"
    "the session's audit export to standard output: JSON Lines, one line per event with its\n"
    "digest, parents and labels and, for a proposal, its sealed decision (docs/audit.md).\n"
    "korvel verify checks such a file.\n"
    "\n"
    "Exit status: 0 the export was written; 1 a script error; 2 a usage error.\n";

int run_export(const Args& args) {
  if (args.operands.size() != 1) throw UsageError("export takes one SCRIPT");
  const std::string& path = args.operands.front();
  Session session;
  try {
    session.play(read_script(path), Observer{});
  } catch (const ScriptError& error) {
    std::cerr << error_line(path, error) << "\n";
    return kExitFailed;
  }
  if (session.engine() == nullptr) return kExitOk;  // no operation: no event to export
  char* text = nullptr;
  std::uint64_t length = 0;
  if (korvel_export_events(session.engine(), 0, 0, &text, &length) != KORVEL_OK)
    throw std::runtime_error("korvel_export_events: " + last_error_message());
  // take_buffer frees the library's buffer after copying it, so the export is printed from the
  // copy.
  std::cout << take_buffer(text, length);
  return kExitOk;
}

}  // namespace korvel::cli
