/*
 * Implements the test subcommand. It plays each script in its own Session with an expectation hook
 * that tallies passes and failures, printing each failure with its file and line. A missing
 * operand, each script error, and finding no script at all each count as one failure. The closing
 * line and the exit status come from the tally.
 */
#include "test.h"

#include <filesystem>
#include <iostream>

#include "files.h"
#include "session.h"

namespace korvel::cli {

const char* const kTestHelp =
    "usage: korvel test FILE-or-DIR...\n"
    "\n"
    "Plays each session script given, and every *.jsonl file under each directory given, each\n"
    "against a fresh engine, and checks its expectations: \"expect\" (and \"rule\") of a\n"
    "proposal, \"expect_error\" of a policy. Prints one line per failed expectation or script\n"
    "error, with its file and line, then the closing line\n"
    "  N passed, M failed\n"
    "A script error stops its script and counts as one failure.\n"
    "\n"
    "Exit status: 0 every expectation was met; 1 one was not, a script could not be played or\n"
    "no script was found; 2 a usage error.\n";

namespace {

struct Tally {
  std::size_t passed = 0;
  std::size_t failed = 0;
};

void test_script(const std::filesystem::path& path, Tally& tally) {
  Observer observer;
  // Called once per expectation. An empty failure string counts as a pass.
  observer.expectation = [&](const Op& op, const std::string& failure) {
    if (failure.empty()) {
      ++tally.passed;
      return;
    }
    ++tally.failed;
    std::cout << path.string() << ":" << op.line << ": " << failure << "\n";
  };
  try {
    // A fresh Session per script keeps engines and event names from carrying over between scripts.
    Session session;
    // A ScriptError stops only this script. Expectations it already reported stay counted.
    session.play(read_script(path), observer);
  } catch (const ScriptError& error) {
    ++tally.failed;
    std::cout << error_line(path, error) << "\n";
  }
}

}  // namespace

int run_test(const Args& args) {
  if (args.operands.empty()) throw UsageError("test needs at least one FILE or DIR");
  Tally tally;
  std::size_t scripts = 0;
  for (const std::string& operand : args.operands) {
    // The error_code overload makes an unreadable path report as missing instead of throwing.
    std::error_code error;
    if (!std::filesystem::exists(operand, error)) {
      ++tally.failed;
      std::cout << operand << ": error: no such file or directory\n";
      continue;
    }
    for (const std::filesystem::path& path : scripts_under(operand)) {
      ++scripts;
      test_script(path, tally);
    }
  }
  // Added only when nothing else failed, so a missing operand does not also produce this line.
  if (scripts == 0 && tally.failed == 0) {
    ++tally.failed;
    std::cout << "error: no *.jsonl script found\n";
  }
  std::cout << tally.passed << " passed, " << tally.failed << " failed\n";
  return tally.failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace korvel::cli
