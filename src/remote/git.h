// Running git for server-side checkouts: an argument vector (never a shell),
// an environment without the server's token variables and without terminal
// prompts, a time limit after which git and its process group are killed, and
// URL credentials hidden in every message.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::remote::git {

// Long enough for a shallow clone of a large repository over a slow link;
// a command still running then is treated as hung.
inline constexpr std::chrono::seconds GIT_TIMEOUT{600};

// Hides the user information of every "scheme://user:pass@host" in `text`:
// after each "://", the run up to the next White_Space, '"', '\'', '<' or '>'
// has everything up to its first '@' replaced by "[redacted]@". Text without
// "://" (scp-like "git@host:path") is left alone. Pure; thread-safe.
std::string redact_url_credentials(std::string_view text);

// Runs `git <args>` (found on PATH) with stdin from /dev/null, output
// captured, GIT_TERMINAL_PROMPT=0, ssh in batch mode (GIT_SSH_COMMAND="ssh -o
// BatchMode=yes" unless GIT_SSH_COMMAND or GIT_SSH is set) and
// MORVANE_REMOTE_TOKEN removed, so nothing ever waits for a human. Blocking.
// Throws morvane::Error:
//   "spawn git: <cause>"                   git cannot be started
//   "git <args> failed: <stderr>"          non-zero exit or killed by a signal
//   "git <args> timed out after <N>s"      still running at `timeout` (killed)
// with the arguments joined by spaces and both they and the trimmed standard
// error passed through redact_url_credentials.
void run_git(const std::vector<std::string>& args,
             std::chrono::milliseconds timeout = GIT_TIMEOUT);

// Brings the shallow checkout `checkout_dir`/`repo_id` up to date and returns
// its path. With an existing `.git` directory: fetch --depth 1 (the branch or
// HEAD), reset --hard FETCH_HEAD, clean -fdq; otherwise create
// `checkout_dir` (0700) and clone --depth 1 [--branch B]. `repo_id` must be
// canonical. Each git command gets `timeout`. A failed clone leaves no
// destination directory behind unless one existed before (a refresh failure
// leaves the checkout as git left it). Blocking; hold the ingest lock.
// Throws morvane::Error:
//   "checkout path is not valid UTF-8"
//   "repo url may not begin with '-'"        (would be read as an option)
//   "branch may not begin with '-'"
//   "invalid branch name <name>: <cause>"    (git check-ref-format --branch)
//   "create checkout dir <dir>: <cause>"
//   or a run_git message.
std::filesystem::path ensure_checkout(const std::filesystem::path& checkout_dir,
                                      std::string_view repo_id, std::string_view url,
                                      const std::optional<std::string>& branch,
                                      std::chrono::milliseconds timeout = GIT_TIMEOUT);

}  // namespace morvane::remote::git
