#include "core/util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/util/error.h"

extern char** environ;

namespace morvane::util {
namespace {

using Clock = std::chrono::steady_clock;

// How often the exit of a child that closed its pipes is checked for when
// the kernel offers no pidfd to wait on.
constexpr int EXIT_POLL_MS = 10;
constexpr std::size_t READ_CHUNK = 65536;

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Owns the spawn attributes, file actions and pipe ends for one run.
struct SpawnResources {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attr{};
  bool have_actions = false;
  bool have_attr = false;
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};

  SpawnResources() = default;
  SpawnResources(const SpawnResources&) = delete;
  SpawnResources& operator=(const SpawnResources&) = delete;
  ~SpawnResources() {
    if (have_actions) posix_spawn_file_actions_destroy(&actions);
    if (have_attr) posix_spawnattr_destroy(&attr);
    for (int* fd : {&out[0], &out[1], &err[0], &err[1]}) close_fd(*fd);
  }
};

std::string_view env_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

std::vector<std::string> child_environment(const ProcessOptions& options) {
  std::vector<std::string> env = options.env ? *options.env : environment_without(options.env_remove);
  for (const auto& assignment : options.env_set) {
    const std::string_view name = env_name(assignment);
    std::erase_if(env, [&](const std::string& e) { return env_name(e) == name; });
    env.push_back(assignment);
  }
  return env;
}

// Reads what is available on `fd` into `buf` (up to `limit` bytes kept).
// Closes `fd` at end of file or on a read error.
void drain(int& fd, std::string& buf, std::size_t limit) {
  char chunk[READ_CHUNK];
  const ssize_t n = ::read(fd, chunk, sizeof chunk);
  if (n < 0) {
    if (errno == EINTR || errno == EAGAIN) return;
    close_fd(fd);
    return;
  }
  if (n == 0) {
    close_fd(fd);
    return;
  }
  if (buf.size() < limit) buf.append(chunk, std::min(static_cast<std::size_t>(n), limit - buf.size()));
}

void record_status(ProcessResult& result, int status) {
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    result.signal = WTERMSIG(status);
  }
}

// waitpid without blocking; true when the child was reaped.
bool try_reap(pid_t pid, ProcessResult& result) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      record_status(result, status);
      return true;
    }
    if (r < 0 && errno == EINTR) continue;
    // r == 0: still running. r < 0 (ECHILD): someone else reaped it; treat
    // as gone so that we never wait forever.
    return r < 0;
  }
}

void reap_blocking(pid_t pid, ProcessResult& result) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) {
      record_status(result, status);
      return;
    }
    if (r < 0 && errno == EINTR) continue;
    return;
  }
}

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

}  // namespace

std::vector<std::string> environment_without(const std::vector<std::string>& names) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = env_name(entry);
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    env.emplace_back(entry);
  }
  return env;
}

ProcessResult run_process(const ProcessOptions& options) {
  if (options.argv.empty()) throw Error("spawn: empty argument vector");
  const std::string context = "spawn " + options.argv[0];

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> env_strings = child_environment(options);
  std::vector<char*> envp;
  for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  SpawnResources res;
  if (::pipe2(res.out, O_CLOEXEC) != 0 || ::pipe2(res.err, O_CLOEXEC) != 0) throw os_error(context, errno);

  int rc = posix_spawn_file_actions_init(&res.actions);
  if (rc != 0) throw os_error(context, rc);
  res.have_actions = true;
  // dup2 clears close-on-exec on the target; every other descriptor the
  // server holds (sockets, databases) is closed in the child.
  if ((rc = posix_spawn_file_actions_addopen(&res.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&res.actions, res.out[1], STDOUT_FILENO)) != 0 ||
      (rc = posix_spawn_file_actions_adddup2(&res.actions, res.err[1], STDERR_FILENO)) != 0 ||
      (rc = posix_spawn_file_actions_addclosefrom_np(&res.actions, 3)) != 0) {
    throw os_error(context, rc);
  }
  if (options.cwd) {
    rc = posix_spawn_file_actions_addchdir_np(&res.actions, options.cwd->c_str());
    if (rc != 0) throw os_error(context, rc);
  }

  rc = posix_spawnattr_init(&res.attr);
  if (rc != 0) throw os_error(context, rc);
  res.have_attr = true;
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);  // the server ignores it; children must not
  sigset_t no_signals;
  sigemptyset(&no_signals);
  if ((rc = posix_spawnattr_setflags(&res.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                                    POSIX_SPAWN_SETSIGMASK)) != 0 ||
      (rc = posix_spawnattr_setpgroup(&res.attr, 0)) != 0 ||
      (rc = posix_spawnattr_setsigdefault(&res.attr, &default_signals)) != 0 ||
      (rc = posix_spawnattr_setsigmask(&res.attr, &no_signals)) != 0) {
    throw os_error(context, rc);
  }

  pid_t pid = -1;
  rc = posix_spawnp(&pid, argv[0], &res.actions, &res.attr, argv.data(), envp.data());
  if (rc != 0) throw os_error(context, rc);
  close_fd(res.out[1]);
  close_fd(res.err[1]);

  ProcessResult result;
  const bool limited = options.timeout.count() > 0;
  const auto deadline = Clock::now() + options.timeout;
  int pidfd = -1;
  bool reaped = false;

  auto remaining_ms = [&]() -> int {
    if (!limited) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
  };

  for (;;) {
    const bool pipes_open = res.out[0] >= 0 || res.err[0] >= 0;
    if (!pipes_open) {
      // The child closed its output; wait for its exit.
      if (!reaped) reaped = try_reap(pid, result);
      if (reaped) break;
      if (!limited) {
        reap_blocking(pid, result);
        reaped = true;
        break;
      }
      if (pidfd < 0) pidfd = open_pidfd(pid);
    }
    if (limited && Clock::now() >= deadline) {
      result.timed_out = true;
      break;
    }

    pollfd fds[3];
    nfds_t n = 0;
    int out_index = -1;
    int err_index = -1;
    if (res.out[0] >= 0) {
      out_index = static_cast<int>(n);
      fds[n++] = {res.out[0], POLLIN, 0};
    }
    if (res.err[0] >= 0) {
      err_index = static_cast<int>(n);
      fds[n++] = {res.err[0], POLLIN, 0};
    }
    int timeout_ms = remaining_ms();
    if (!pipes_open) {
      if (pidfd >= 0) {
        fds[n++] = {pidfd, POLLIN, 0};
      } else if (timeout_ms < 0 || timeout_ms > EXIT_POLL_MS) {
        timeout_ms = EXIT_POLL_MS;
      }
    }
    const int ready = ::poll(fds, n, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Cannot wait any more: stop the child rather than leak it.
      result.timed_out = limited;
      break;
    }
    if (out_index >= 0 && fds[out_index].revents != 0) drain(res.out[0], result.out, options.max_output_bytes);
    if (err_index >= 0 && fds[err_index].revents != 0) drain(res.err[0], result.err, options.max_output_bytes);
  }

  if (!reaped) {
    // Time limit (or a failed poll): kill the whole group, then reap, so
    // neither the child nor what it started lives on, and no zombie stays.
    // The group id cannot be reused before the child is reaped.
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    reap_blocking(pid, result);
  }
  if (pidfd >= 0) ::close(pidfd);
  return result;
}

}  // namespace morvane::util
