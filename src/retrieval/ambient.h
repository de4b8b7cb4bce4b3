// Workspace hints: a cheap snapshot of the current git branch, the files git
// reports as changed and the most recently modified files, rendered as a
// one-line suffix for a retrieval query. Collection never fails and never
// waits long: each source is bounded in time and count, and a source that
// does not answer contributes nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace morvane::retrieval {

struct StatusEntry {
  std::string flag;  // the two status characters, e.g. " M" or "??"
  std::string path;  // the rest of the line, trimmed; quoted paths as git prints them
};

struct AmbientContext {
  std::optional<std::string> branch;
  std::vector<StatusEntry> git_status;    // git's order
  std::vector<std::string> recent_files;  // relative paths (raw bytes), newest first
  std::uint64_t collected_at_unix = 0;
};

struct AmbientOptions {
  std::size_t recent_files_limit = 5;  // 0 skips the file walk
  std::size_t status_limit = 8;
  std::chrono::milliseconds git_timeout{2000};
  std::chrono::milliseconds walk_budget{150};
};

inline constexpr const char* AMBIENT_ENV = "MORVANE_BRAIN_AMBIENT";

// The MORVANE_BRAIN_AMBIENT switch: unset or not UTF-8 -> `default_on`;
// blank -> on; "0", "no", "off", "none", "false" (trimmed, ASCII case
// folded) -> off; anything else -> on. Reads the environment.
bool ambient_enabled_with(bool default_on);

// collect_with_opts with the default options.
AmbientContext collect(const std::filesystem::path& root);

// Branch (rev-parse --abbrev-ref HEAD; a detached HEAD gives none), status
// (status --short --no-renames, first `status_limit` usable lines) and the
// most recently modified files of an ignore-aware walk (hidden entries
// skipped, at most 6 levels, stopped after `walk_budget`; ".morvane" left
// out). Never fails. Blocks for at most about three git time-outs (one
// lists the configured filter drivers first) plus the walk budget.
AmbientContext collect_with_opts(const std::filesystem::path& root, const AmbientOptions& options);

// Runs `git <a1> <a2> <a3>` in `root` with repository features that could
// start programs or take locks switched off: no program the workspace's git
// configuration names is ever started (every configured filter driver's
// clean, smudge and process commands emptied, hooks, the file-system
// monitor and submodule inspection off, all through git's environment,
// which beats every configuration file), --no-optional-locks, no terminal
// prompts, discovery confined to `root`
// (GIT_CEILING_DIRECTORIES = its parent, so a directory inside another
// repository never reports that repository), and without the server's token
// variables. Output is drained while waiting; at `timeout` git is killed and
// reaped. Returns standard output when git exited 0 and it is valid UTF-8.
std::optional<std::string> run_git(const std::filesystem::path& root, std::string_view a1, std::string_view a2,
                                   std::string_view a3, std::chrono::milliseconds timeout);

// Usable lines of `git status --short` output: at least 4 bytes with a blank
// as the third; the flag is the first two bytes, the path the rest trimmed
// (empty paths skipped). Stops at `limit` entries. Pure.
std::vector<StatusEntry> parse_status(std::string_view output, std::size_t limit);

// "\n[workspace: branch=B | recent: a, b | dirty: M a, ?? b]" with the
// parts that have something to say; "" when none has.
std::string render_as_query_suffix(const AmbientContext& context);

// The query followed by the suffix (unchanged when the suffix is empty).
std::string augment_query(std::string_view query, const AmbientContext& context);

// {"branch": string|null, "collected_at_unix", "git_status": [{"flag",
// "path"}], "recent_files": [..]}. Throws morvane::Error("path contains
// invalid UTF-8 characters") for a recent path that is not UTF-8.
nlohmann::json ambient_to_json(const AmbientContext& context);

}  // namespace morvane::retrieval
