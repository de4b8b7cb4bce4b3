// File helpers: atomic writes and private directories. All functions are
// thread-safe; error messages read "<action> <path>: <cause>" with the
// C library's text for the cause.
#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace morvane::util {

// Writes `data` to a temporary file in the same directory, fsyncs it, renames
// it over `path` and fsyncs the directory, so readers see the old or the new
// content, never a torn one. The file gets exactly `mode` (not reduced by the
// umask). Throws morvane::Error("write <path>: <cause>") on failure (the
// temporary file is removed).
void write_file_atomic(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// Creates `path` exclusively (O_CREAT|O_EXCL) with `data` and exactly `mode`,
// fsynced. Returns false when the file already exists; throws
// morvane::Error("write <path>: <cause>") on other failures (removing the
// file it created).
bool write_file_exclusive(const std::filesystem::path& path, std::string_view data, mode_t mode = 0644);

// Reads a whole file. Throws morvane::Error("read <path>: <cause>").
std::string read_file(const std::filesystem::path& path);

// What read_utf8_file says of a file that is not valid UTF-8.
inline constexpr const char* NOT_UTF8_TEXT = "stream did not contain valid UTF-8";

// Reads a whole file as UTF-8 text (configuration files). Throws
// morvane::Error whose message is only the cause, for the caller to put
// after its own context: the C library's text for a failed open or read, or
// NOT_UTF8_TEXT.
std::string read_utf8_file(const std::filesystem::path& path);

// Reads at most `limit` bytes of a file (all of it by default) without
// following a symbolic link in the last component; nullopt when the file
// cannot be opened (missing, a link, no permission) or read. For files the
// program writes itself by rename, where a link can only be planted.
std::optional<std::string> read_file_nofollow(const std::filesystem::path& path,
                                              std::size_t limit = std::numeric_limits<std::size_t>::max());

// Creates `path` and missing parents; directories it creates get exactly
// `mode`, existing ones are left as they are. Throws
// morvane::Error("create directory <path>: <cause>") on failure (a file in
// the way gives "Not a directory").
void create_dirs(const std::filesystem::path& path, mode_t mode = 0700);

// Text of a path for messages and JSON (lossy UTF-8).
std::string path_text(const std::filesystem::path& path);

// Whether `path` names a regular file / a directory, following links; false
// on any error (a dangling link, no permission).
bool is_regular_file_at(const std::filesystem::path& path);
bool is_directory_at(const std::filesystem::path& path);

}  // namespace morvane::util
