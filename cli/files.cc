/*
 * Reads whole files as bytes and expands a path into the script files it names, for subcommands
 * that take files or directories.
 */
#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace korvel::cli {

std::string read_file(const std::filesystem::path& path) {
  std::error_code error;
  // This form of is_directory does not throw; a path that cannot be queried falls through to the
  // open below, which reports the reason.
  if (std::filesystem::is_directory(path, error))
    throw std::runtime_error("cannot read " + path.string() + ": it is a directory");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("cannot read " + path.string() + ": " + std::strerror(errno));
  return bytes;
}

std::vector<std::filesystem::path> scripts_under(const std::filesystem::path& path) {
  // Anything that is not a directory, even a missing path, is returned as itself.
  if (!std::filesystem::is_directory(path)) return {path};
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
    if (entry.is_regular_file() && entry.path().extension() == ".jsonl") found.push_back(entry.path());
  }
  std::sort(found.begin(), found.end());
  return found;
}

}  // namespace korvel::cli
