// Repository ids and the brain roots they name below the data directory.
// A canonical id is 1 to 128 bytes of [a-z0-9._-], not starting with "." and
// not containing "..": one path component that can never climb out.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace morvane::remote::repo {

inline constexpr std::size_t MAX_REPO_ID_BYTES = 128;

// Trims Unicode White_Space, checks the id and lowers ASCII upper case.
// Canonical ids come back unchanged. Throws morvane::Error with, for the
// first rule broken:
//   "repo id is empty"
//   "repo id is too long (max 128)"        (bytes, counted before the charset)
//   "repo id may not start with '.'"
//   "repo id may not contain '..'"
//   "repo id may contain only letters, digits, '.', '_', '-'"
// Pure; thread-safe.
std::string sanitize_repo_id(std::string_view raw);

// `data_dir` / canonical id. Throws the sanitize_repo_id messages, or
// "resolved brain root escaped the data dir" when the result is not below
// `data_dir` (compared component by component, without touching the disk).
std::filesystem::path resolve_brain_root(const std::filesystem::path& data_dir, std::string_view id);

// True when `path` begins with every component of `base`, compared lexically
// component by component ("/a/bc" does not begin with "/a/b"; a trailing
// separator of `base` is ignored). Touches no file.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base);

// Makes sure the brain at `root` exists: returns at once when
// `<root>/.morvane/brain.db` is a regular file (links followed); otherwise
// creates `root` (mode 0700, missing parents too) and creates the project
// there without forcing (an existing project.toml is kept).
// Blocking: call it on the blocking pool, never on an I/O thread. Calls for
// the same root are serialised inside (a per-root mutex held by the process),
// so two first requests of a new repository create it once; different roots
// run in parallel. Throws morvane::Error "create brain dir: <cause>" or
// "init brain: <cause>"; nothing is rolled back, a later call completes it.
void ensure_initialized(const std::filesystem::path& root);

}  // namespace morvane::remote::repo
