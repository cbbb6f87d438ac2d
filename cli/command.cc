/*
 * Parses a subcommand's words into Args, throwing UsageError for any option that the subcommand's
 * Accepts does not switch on.
 */
#include "command.h"

namespace korvel::cli {
namespace {

Format format_named(std::string_view name) {
  if (name == "text") return Format::Text;
  if (name == "json") return Format::Json;
  throw UsageError("unknown format '" + std::string(name) + "' (text or json)");
}

}  // namespace

Args parse_args(std::span<const std::string_view> words, Accepts accepts) {
  Args args;
  bool options_ended = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string_view word = words[i];
    // A lone "-" and every word after "--" are operands, so "-- -x" passes a file named -x.
    if (options_ended || word == "-" || !word.starts_with("-")) {
      args.operands.emplace_back(word);
    } else if (word == "--") {
      options_ended = true;
    } else if (word == "--help" || word == "-h") {
      args.help = true;
    } else if (word == "--strict" && accepts.strict) {
      args.strict = true;
    } else if (word == "--format" && accepts.format) {
      if (i + 1 == words.size()) throw UsageError("--format needs a value (text or json)");
      // Takes the next word as the value, so "--format json a.yaml" sets Json and leaves a.yaml as
      // an operand.
      args.format = format_named(words[++i]);
    } else if (word.starts_with("--format=") && accepts.format) {
      // Skips the 9 characters of "--format="; an empty value fails in format_named.
      args.format = format_named(word.substr(9));
    } else {
      throw UsageError("unknown option '" + std::string(word) + "'");
    }
  }
  return args;
}

}  // namespace korvel::cli
