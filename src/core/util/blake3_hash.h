// BLAKE3 hashing (the official C implementation).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::util {

// Lower-case hex of the 32-byte BLAKE3 hash of `data` (as `b3sum` prints).
std::string blake3_hex(std::string_view data);

// BLAKE3 hex of a file's content, read in chunks. Throws
// morvane::Error("read <path>: <cause>") on failure. Both are thread-safe.
std::string blake3_file_hex(const std::filesystem::path& path);

}  // namespace morvane::util
