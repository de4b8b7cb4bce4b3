// Runs a child process with an argument vector (never a shell): stdin from
// /dev/null, stdout and stderr drained while waiting, a timeout after which
// the child (and its process group) is killed and reaped, inherited
// descriptors closed, SIGPIPE restored to default, and an explicit
// environment.
//
// The child runs in a process group of its own (so the timeout also kills
// what it started, and a terminal's signals do not reach it) with an empty
// signal mask. The run ends when the child has exited and both pipes are
// closed; a grandchild that keeps the pipes open keeps it going until the
// timeout. run_process is thread-safe (it changes no process-wide state), but
// must not race setenv/unsetenv, and nothing else in the process may reap
// children it did not start (waitpid(-1), SIGCHLD set to SIG_IGN).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvane::util {

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH
  std::optional<std::filesystem::path> cwd;
  // The child's environment ("NAME=value" entries); when unset, the parent's
  // environment minus the variables in `env_remove`. `env_set` is applied
  // on top of either.
  std::optional<std::vector<std::string>> env;
  std::vector<std::string> env_remove = {"MORVANE_REMOTE_TOKEN"};
  std::vector<std::string> env_set;  // "NAME=value" added or replaced
  std::chrono::milliseconds timeout{0};  // 0: no limit
  std::size_t max_output_bytes = 16 * 1024 * 1024;  // per stream; extra is dropped
};

struct ProcessResult {
  int exit_code = -1;       // valid when !signaled && !timed_out
  int signal = 0;           // the terminating signal, when signaled
  bool signaled = false;
  bool timed_out = false;   // killed at the time limit (signaled/signal then
                            // tell how the child ended, usually SIGKILL)
  std::string out;          // what the child wrote, up to max_output_bytes
  std::string err;
  bool success() const { return !signaled && !timed_out && exit_code == 0; }
};

// Throws morvane::Error when the program cannot be started; its message
// begins "spawn <argv0>: " and, for a program not on PATH, the cause is
// "No such file or directory".
ProcessResult run_process(const ProcessOptions& options);

// The current environment without the given variables, as "NAME=value".
std::vector<std::string> environment_without(const std::vector<std::string>& names);

}  // namespace morvane::util
