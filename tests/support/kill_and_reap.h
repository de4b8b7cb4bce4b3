// Ending a test's child process for good.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

namespace morvane::testing {

// Kills the child `pid` with SIGKILL and reaps it, so it leaves no zombie,
// then sets `pid` to -1; a second call does nothing. Nothing either for a
// `pid` that is not positive (never started).
inline void kill_and_reap(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  pid = -1;
}

}  // namespace morvane::testing
