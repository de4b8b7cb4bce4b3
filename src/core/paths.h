// Project paths, project discovery, state-directory checks and the per-user
// locations (per-user directory, per-user brain, per-project cache).
//
// Environment variables that are unset or not valid UTF-8 count as unset;
// every variable is read afresh on each call.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace morvane::core {

inline constexpr const char* STATE_DIR_NAME = ".morvane";
inline constexpr const char* CONFIG_FILE_NAME = "project.toml";
inline constexpr const char* BRAIN_DB_FILE_NAME = "brain.db";
inline constexpr const char* LOG_FILE_NAME = "morvane.log";
inline constexpr const char* RUNS_DIR_NAME = "runs";
inline constexpr const char* LOCK_FILE_NAME = "project.lock";
inline constexpr const char* FALLBACK_PROJECT_ID = "morvane-project";

// The seven paths of a project. The six derived paths are always built from
// `root` (by at_root); nothing is created on disk.
struct ProjectPaths {
  std::filesystem::path root;
  std::filesystem::path state_dir;      // root/.morvane
  std::filesystem::path config_path;    // state_dir/project.toml
  std::filesystem::path brain_db_path;  // state_dir/brain.db
  std::filesystem::path log_path;       // state_dir/morvane.log
  std::filesystem::path runs_dir;       // state_dir/runs
  std::filesystem::path lock_path;      // state_dir/project.lock

  // The paths of `root`, taken unchanged: no canonicalisation, no file-system
  // access. Never fails.
  static ProjectPaths at_root(std::filesystem::path root);

  // The paths of the project containing `start`. When discovery is pinned
  // (pin_discover_to_root) this is at_root(start) unchanged, and git never
  // runs; otherwise the root is discover_repo_root(start), whose error is
  // thrown unchanged.
  static ProjectPaths discover(const std::filesystem::path& start);

  // Safety checks before anything in the state directory is opened; creates
  // nothing. Throws morvane::Error with one of:
  //   "refusing to use symlinked Morvane state dir: <state_dir>"
  //   "Morvane state path exists but is not a directory: <state_dir>"
  //   "Morvane state dir escaped the project root: <state_dir>"
  //   "refusing to use symlinked Morvane state path: <path>"
  // (paths as held here, not canonical), or with the I/O error of a failed
  // canonicalisation. A missing state directory or missing state files pass.
  void validate_state_dir() const;

  friend bool operator==(const ProjectPaths&, const ProjectPaths&) = default;
};

// Pins discovery to the start directory for the rest of the process (set
// once, never cleared). Thread-safe.
void pin_discover_to_root();
// Whether discovery is pinned. Thread-safe, lock-free.
bool discover_pins_to_root();

// The canonical top level of the git work tree containing `start` (from
// `git rev-parse --show-toplevel`, run in `start`); otherwise the canonical
// `start` itself, or its parent directory when it is a regular file. git
// failures never surface. Throws morvane::Error with the I/O error text when
// `start` cannot be canonicalised, or "file path has no parent".
std::filesystem::path discover_repo_root(const std::filesystem::path& start);

// Display text of a path: lossy UTF-8, with the Windows extended-length
// prefixes "\\?\UNC\" (becomes "\\") and "\\?\" (removed) taken off.
std::string display_path(const std::filesystem::path& path);

// The per-user directory: trimmed MORVANE_USER_BRAIN_DIR when set and not
// blank, else HOME (untrimmed) joined with ".morvane" when HOME is not blank,
// else none.
std::optional<std::filesystem::path> user_morvane_dir();

// user_morvane_dir() joined with "brain.db", or none.
std::optional<std::filesystem::path> user_brain_db_path();

// MORVANE_USER_BRAIN: unset gives `default_value`; blank (after trimming)
// means on; "0", "no", "off", "false" (trimmed, ASCII case-insensitive) mean
// off; anything else means on.
bool user_brain_enabled_with(bool default_value);
bool user_brain_enabled();  // default true

// The per-project cache directory of `root`: user_morvane_dir()/cache/<id>;
// without a per-user directory, <temp dir>/morvane-cache-<uid>/<id>, a
// directory private to the effective user (never one shared path for every
// user). <id> is default_project_id(root). Only computed; see
// ensure_user_cache_dir_for to create it.
std::filesystem::path user_cache_dir_for(const std::filesystem::path& root);

// Creates user_cache_dir_for(root) if needed and returns it. Every directory
// it creates gets mode 0700. The cache directory, and in the temp-dir
// fallback the per-user base directory too, must be a real directory (not a
// symbolic link) owned by the effective user; a base directory of ours with
// group/other access is narrowed to 0700. Throws morvane::Error
// ("unsafe cache dir <path>: <why>" or the creation failure) otherwise.
std::filesystem::path ensure_user_cache_dir_for(const std::filesystem::path& root);

// The default project id of a root: its last component, ASCII letters
// lower-cased, ASCII letters and digits kept, every other character a dash,
// dash runs collapsed, no leading/trailing dash; "morvane-project" when the
// component is missing, not UTF-8, or nothing remains.
std::string default_project_id(const std::filesystem::path& root);

}  // namespace morvane::core
