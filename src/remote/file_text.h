// Reading the operator's configuration files (tokens file, repositories file).
#pragma once

#include <filesystem>
#include <string>

namespace morvane::remote {

// The whole file as UTF-8 text. Throws morvane::Error whose message is only
// the cause (the caller adds "read tokens file <path>: " and the like): the
// operating system's error text, or "stream did not contain valid UTF-8".
std::string read_utf8_file(const std::filesystem::path& path);

}  // namespace morvane::remote
