// The korvel command: policy tooling for Korvel through its C interface, one subcommand per
// file pair (check, test, replay, verify, export; version here). Exit status 0 success, 1 a failed check or test, 2 a usage error.
#include <array>
#include <exception>
#include <iostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "command.h"
#include "export.h"
#include "korvel.h"
#include "replay.h"
#include "test.h"
#include "verify.h"

namespace korvel::cli {
namespace {

const char* const kVersionHelp =
    "usage: korvel version\n"
    "\n"
    "Prints the version of this command and of the Korvel library it runs with.\n";

// Splits the packed integer into three dot-separated fields: the value divided by 10000, the next
// two digits and the last two digits. For example, 10203 gives "1.2.3".
std::string version_text(std::int32_t number) {
  return std::to_string(number / 10000) + "." + std::to_string(number / 100 % 100) + "." +
         std::to_string(number % 100);
}

int run_version(const Args& args) {
  if (!args.operands.empty()) throw UsageError("version takes no operand");
  std::cout << "korvel " << KORVEL_VERSION_STRING << " (library " << version_text(korvel_version()) << ")\n";
  return kExitOk;
}

// One row of the dispatch table. `accepts` is handed to parse_args for this command, and `run`
// receives the parsed Args and returns the exit status.
struct Command {
  std::string_view name;
  std::string_view summary;
  const char* help;
  Accepts accepts;
  int (*run)(const Args&);
};

// The usage listing prints the commands in this order.
const std::array kCommands = {
    Command{"check", "check policy documents for errors and likely mistakes", kCheckHelp, {true, true}, run_check},
    Command{"test", "play session scripts and check their expectations", kTestHelp, {}, run_test},
    Command{"replay", "play a session script and print its decisions", kReplayHelp, {false, true}, run_replay},
    Command{"verify", "verify an audit export offline", kVerifyHelp, {false, true}, run_verify},
    Command{"export", "play a session script and write its audit export", kExportHelp, {}, run_export},
    Command{"version", "print the versions of this command and the library", kVersionHelp, {}, run_version},
};

void print_usage(std::ostream& out) {
  out << "usage: korvel COMMAND [OPTION...] [OPERAND...]\n\nCommands:\n";
  for (const Command& command : kCommands) {
    // Pads each name to ten columns so the summaries line up. All six names here are shorter than
    // that.
    out << "  " << command.name << std::string(10 - command.name.size(), ' ') << command.summary << "\n";
  }
  out << "\n'korvel COMMAND --help' describes a command.\n";
}

// `words` excludes the program name. The help forms print to stdout and return 0. No words, or an
// unknown command, prints the usage to stderr and returns the usage status.
int run(std::span<const std::string_view> words) {
  if (words.empty()) {
    print_usage(std::cerr);
    return kExitUsage;
  }
  const std::string_view name = words.front();
  if (name == "--help" || name == "-h" || name == "help") {
    print_usage(std::cout);
    return kExitOk;
  }
  // Calls run_version with empty Args directly, so parse_args never sees the remaining words.
  if (name == "--version") return run_version(Args{});
  for (const Command& command : kCommands) {
    if (command.name != name) continue;
    try {
      const Args args = parse_args(words.subspan(1), command.accepts);
      // The help check comes before the command runs, so "korvel replay --help" succeeds without a
      // SCRIPT operand.
      if (args.help) {
        std::cout << command.help;
        return kExitOk;
      }
      return command.run(args);
    } catch (const UsageError& error) {
      std::cerr << "korvel " << name << ": " << error.what() << "\n"
                << "'korvel " << name << " --help' describes its use.\n";
      return kExitUsage;
    }
  }
  std::cerr << "korvel: unknown command '" << name << "'\n";
  print_usage(std::cerr);
  return kExitUsage;
}

}  // namespace
}  // namespace korvel::cli

int main(int argc, char** argv) {
  try {
    // Skips argv[0]. The views point into argv, which stays alive for the whole run.
    const std::vector<std::string_view> words(argv + 1, argv + argc);
    const int status = korvel::cli::run(words);
    // Flushing makes a failed write show in the stream state, which turns any status into
    // kExitFailed.
    std::cout.flush();
    return std::cout ? status : korvel::cli::kExitFailed;
  } catch (const std::exception& error) {
    std::cerr << "korvel: " << error.what() << "\n";
    return korvel::cli::kExitFailed;
  }
}
