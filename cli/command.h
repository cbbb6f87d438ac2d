// What every subcommand of the korvel command shares: its exit statuses, its parsed arguments
// and the usage error that ends it with status 2.
#pragma once

#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a failed check, test or verification
inline constexpr int kExitUsage = 2;

enum class Format { Text, Json };

// The options a subcommand accepts.
struct Accepts {
  bool strict = false;  // --strict
  bool format = false;  // --format text|json
};

struct Args {
  std::vector<std::string> operands;
  bool help = false;
  bool strict = false;
  Format format = Format::Text;
};

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The arguments after the subcommand's name; a UsageError for an option it does not accept,
// a missing option value or an unknown format. "--" ends the options.
Args parse_args(std::span<const std::string_view> words, Accepts accepts);

}  // namespace korvel::cli
