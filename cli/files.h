// Files for the korvel command: whole-file reads and the scripts under a directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvel::cli {

// The file's bytes; a std::runtime_error saying "cannot read <path>: <reason>" otherwise.
std::string read_file(const std::filesystem::path& path);

// The path itself when it is a file, else every "*.jsonl" file under the directory, sorted.
std::vector<std::filesystem::path> scripts_under(const std::filesystem::path& path);

}  // namespace korvel::cli
