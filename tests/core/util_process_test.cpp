/*
 * Runs real programs, mostly small shell scripts, through run_process and compares the collected
 * output, exit state and timing. The options under test cover the timeout, the output limit, the
 * environment and the working directory, and a program that cannot be started has to surface as an
 * Error. Several tests end by asking whether the test process still has children, since a finished
 * run must have reaped its own. That question concerns the whole process, so it is put only after
 * the runs have returned and their threads are joined. Signal handlers, variables and descriptors
 * changed for a test are process-wide too and are restored within it.
 */
#include "core/util/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/util/error.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace morvane::util {
namespace {

using namespace std::chrono_literals;
using morvane::testing::HANG_GUARD;
using morvane::testing::TempDir;
using morvane::testing::wait_until;

ProcessOptions sh(const std::string& script) {
  ProcessOptions o;
  o.argv = {"/bin/sh", "-c", script};
  return o;
}

// True when the test process has no child left, reaped or not.
bool no_children_left() {
  int status = 0;
  // With WNOHANG the call returns 0 while a child still runs and a pid when it has just reaped
  // one. Both count as a child left behind; only -1 with ECHILD means none.
  const pid_t r = ::waitpid(-1, &status, WNOHANG);
  return r == -1 && errno == ECHILD;
}

// True when `pid` no longer runs (gone, or a zombie of some other parent).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  // The kernel removes the entry once the process has been reaped.
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  // The program name stands in parentheses and may itself contain blanks or a ')', so the search
  // starts from the end. In "12 (sh) Z 1" the last ')' is at 6 and the state letter at 8.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(UtilProcess, ExitCodesAndOutputTable) {
  struct Case {
    std::string script;
    int exit_code;
    bool signaled;
    int signal;
    std::string out;
    std::string err;
  };
  // A run ended by a signal has exit_code -1 and the signal number beside it. The last row gives
  // an explicit length, because a plain literal would end at the NUL byte and hide whether output
  // is binary-clean.
  const std::vector<Case> cases = {
      {"exit 0", 0, false, 0, "", ""},
      {"exit 3", 3, false, 0, "", ""},
      {"exit 255", 255, false, 0, "", ""},
      {"printf out; printf err >&2", 0, false, 0, "out", "err"},
      {"echo a; echo b >&2; echo c; exit 7", 7, false, 0, "a\nc\n", "b\n"},
      {"kill -TERM $$", -1, true, SIGTERM, "", ""},
      {"kill -KILL $$", -1, true, SIGKILL, "", ""},
      {"cat", 0, false, 0, "", ""},  // stdin is /dev/null: EOF at once
      {"printf 'a\\0b'", 0, false, 0, std::string("a\0b", 3), ""},
  };
  for (const auto& c : cases) {
    const ProcessResult r = run_process(sh(c.script));
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.signaled, c.signaled) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
    EXPECT_EQ(r.success(), c.exit_code == 0 && !c.signaled) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
  }
  EXPECT_TRUE(no_children_left());
}

TEST(UtilProcess, LargeOutputOnBothStreams) {
  // Each stream gets far more than a pipe buffer, interleaved, so a runner
  // that read one stream to the end before the other would deadlock.
  const ProcessResult r = run_process(
      sh("i=0; while [ $i -lt 6 ]; do head -c 400000 /dev/zero | tr '\\0' o; "
         "head -c 400000 /dev/zero | tr '\\0' e >&2; i=$((i+1)); done"));
  // Only the start of the error text is printed, since that stream can hold millions of bytes
  // here.
  ASSERT_TRUE(r.success()) << r.err.substr(0, 200);
  // Six rounds of 400000 bytes make 2400000 per stream; the searches below then show that neither
  // stream received bytes of the other.
  EXPECT_EQ(r.out.size(), 2400000u);
  EXPECT_EQ(r.err.size(), 2400000u);
  EXPECT_EQ(r.out.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r.err.find_first_not_of('e'), std::string::npos);
}

TEST(UtilProcess, OutputBeyondTheLimitIsDropped) {
  ProcessOptions o = sh("head -c 100000 /dev/zero | tr '\\0' x; printf 12345678 >&2");
  // The limit counts for each stream alone: standard output keeps 10 of its 100000 bytes, and the
  // 8 on standard error stay whole. The runner has to go on reading past the limit, or the child
  // would block on a full pipe.
  o.max_output_bytes = 10;
  const ProcessResult r = run_process(o);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "xxxxxxxxxx");
  EXPECT_EQ(r.err, "12345678");
}

TEST(UtilProcess, TimeoutKillsTheGroupAndReaps) {
  // The child starts a grandchild in its group, reports its pid, and waits
  // for it. The grandchild leaves a mark if it lives out its sleep, which
  // shows a run that waited for it instead of killing it. The timeout leaves
  // the shell ample time to report before it fires.
  TempDir dir;
  const std::string mark = (dir.path() / "outlived").string();
  // $! is the pid of the background subshell. That process also inherits the output pipe, so
  // killing just the shell would leave the pipe open for the rest of the sleep.
  ProcessOptions o = sh("(sleep 30; echo x > '" + mark + "') & echo $!; wait");
  o.timeout = 1s;
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = run_process(o);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.success());
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGKILL);
  // Only the lower bound is checked, because a busy machine may stretch the run; the missing mark
  // file shows that it did not last the full sleep.
  EXPECT_GE(elapsed, o.timeout);
  EXPECT_TRUE(no_children_left());

  ASSERT_FALSE(r.out.empty()) << "killed before the shell reported its grandchild";
  // stol stops at the newline that echo adds.
  const pid_t grandchild = static_cast<pid_t>(std::stol(r.out));
  // The grandchild is not ours to wait for: once the shell is dead, some other process reaps it at
  // a time of its own. Hence the polling, and hence process_gone accepts a zombie.
  EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }))
      << "grandchild " << grandchild << " survived the timeout";
  EXPECT_FALSE(std::filesystem::exists(mark)) << "the run waited for the grandchild";
}

TEST(UtilProcess, TimeoutAfterTheChildClosedItsPipes) {
  // The exec closes both output streams while the shell lives on. The runner sees end of file at
  // once and must still apply the deadline while it waits for the exit.
  ProcessOptions o = sh("exec >&- 2>&-; sleep 30");
  o.timeout = 200ms;
  const ProcessResult r = run_process(o);
  EXPECT_TRUE(r.timed_out);
  // Killed by the timeout, not ended by its own sleep running out.
  EXPECT_TRUE(r.signaled);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_TRUE(no_children_left());
}

TEST(UtilProcess, ChildThatClosedItsPipesIsWaitedFor) {
  // End of file on both pipes comes about 0.2 seconds before the exit, so code 4 is seen only if
  // the runner waits for the process itself.
  const ProcessResult r = run_process(sh("echo early; exec >&- 2>&-; sleep 0.2; exit 4"));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "early\n");
  EXPECT_TRUE(no_children_left());
}

TEST(UtilProcess, FinishesWellBeforeTheTimeout) {
  // The run ends with the child, long before a timer that would have fired.
  ProcessOptions o = sh("echo fast");
  o.timeout = HANG_GUARD;
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult r = run_process(o);
  EXPECT_TRUE(r.success());
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "fast\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, o.timeout);
}

TEST(UtilProcess, EnvironmentTable) {
  ASSERT_EQ(::setenv("MORVANE_REMOTE_TOKEN", "secret", 1), 0);
  ASSERT_EQ(::setenv("MORVANE_UTIL_TEST_KEEP", "kept", 1), 0);
  ASSERT_EQ(::setenv("MORVANE_UTIL_TEST_DROP", "dropped", 1), 0);
  // ${NAME-unset} prints the word only when the variable does not exist, so an empty value would
  // not pass for a removed one.
  const std::string script =
      R"(printf '%s|%s|%s|%s' "${MORVANE_REMOTE_TOKEN-unset}" "${MORVANE_UTIL_TEST_KEEP-unset}" )"
      R"("${MORVANE_UTIL_TEST_DROP-unset}" "${EXTRA-unset}")";
  struct Case {
    const char* name;
    // Without a value the child starts from this process's environment; a vector, even a short
    // one, replaces it completely.
    std::optional<std::vector<std::string>> env;
    std::vector<std::string> remove;
    std::vector<std::string> set;
    const char* expected;
  };
  // Removal applies to the inherited variables and env_set comes on top, replacing an entry of the
  // same name: EXTRA=a followed by EXTRA=b yields b. Only the first '=' separates name and value,
  // so EXTRA=x=y sets "x=y".
  const std::vector<Case> cases = {
      {"default removes the token", std::nullopt, {"MORVANE_REMOTE_TOKEN"}, {}, "unset|kept|dropped|unset"},
      {"remove more", std::nullopt, {"MORVANE_REMOTE_TOKEN", "MORVANE_UTIL_TEST_DROP"}, {},
       "unset|kept|unset|unset"},
      {"remove nothing", std::nullopt, {}, {}, "secret|kept|dropped|unset"},
      {"set adds and replaces", std::nullopt, {"MORVANE_REMOTE_TOKEN"},
       {"EXTRA=x=y", "MORVANE_UTIL_TEST_KEEP=replaced"}, "unset|replaced|dropped|x=y"},
      {"explicit environment", std::vector<std::string>{"EXTRA=only"}, {}, {}, "unset|unset|unset|only"},
      {"explicit plus set", std::vector<std::string>{"EXTRA=a"}, {}, {"EXTRA=b"}, "unset|unset|unset|b"},
  };
  for (const auto& c : cases) {
    ProcessOptions o = sh(script);
    o.env = c.env;
    // Assigning an empty list also clears the default removal, which is why the "remove nothing"
    // row lets the token through.
    o.env_remove = c.remove;
    o.env_set = c.set;
    const ProcessResult r = run_process(o);
    EXPECT_TRUE(r.success()) << c.name << ": " << r.err;
    EXPECT_EQ(r.out, c.expected) << c.name;
  }
  // The default options drop the token.
  EXPECT_EQ(run_process(sh(script)).out, "unset|kept|dropped|unset");

  const auto env = environment_without({"MORVANE_UTIL_TEST_DROP"});
  EXPECT_NE(std::find(env.begin(), env.end(), "MORVANE_UTIL_TEST_KEEP=kept"), env.end());
  EXPECT_EQ(std::find(env.begin(), env.end(), "MORVANE_UTIL_TEST_DROP=dropped"), env.end());
  ::unsetenv("MORVANE_REMOTE_TOKEN");
  ::unsetenv("MORVANE_UTIL_TEST_KEEP");
  ::unsetenv("MORVANE_UTIL_TEST_DROP");
}

TEST(UtilProcess, InheritedDescriptorsAreClosed) {
  // A descriptor without close-on-exec, as a careless library would leave.
  const int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  // A fixed number lets the script name the descriptor, and dup2 leaves close-on-exec unset on the
  // copy.
  const int high = ::dup2(fd, 57);
  ASSERT_EQ(high, 57);
  ::close(fd);
  // If the flag were set, exec itself would close the descriptor and the test would prove nothing
  // about the runner.
  ASSERT_EQ(::fcntl(high, F_GETFD) & FD_CLOEXEC, 0);
  const ProcessResult r =
      run_process(sh("if [ -e /proc/$$/fd/57 ]; then echo open; else echo closed; fi; ls /proc/self/fd | sort -n | tr '\\n' ' '"));
  ::close(high);
  EXPECT_TRUE(r.success()) << r.err;
  // "closed" and its newline take 7 characters; what follows is the list printed by ls.
  EXPECT_EQ(r.out.substr(0, 7), "closed\n") << r.out;
  // ls lists its own descriptors (the shell's would race with the pipes it
  // is setting up): the three standard ones and the directory it reads.
  EXPECT_EQ(r.out.substr(7), "0 1 2 3 ") << r.out;
}

TEST(UtilProcess, SigpipeIsDefaultInTheChild) {
  // The server ignores SIGPIPE; an ignored signal survives exec unless reset.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction old {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
  const ProcessResult r = run_process(sh("grep SigIgn /proc/$$/status"));
  ::sigaction(SIGPIPE, &old, nullptr);
  // The old handler is already back in place here, so a failing ASSERT cannot leave SIGPIPE
  // ignored for later tests.
  ASSERT_TRUE(r.success()) << r.err;
  const auto colon = r.out.find(':');
  ASSERT_NE(colon, std::string::npos) << r.out;
  // SigIgn is a hexadecimal mask in which signal n is bit n-1, so SIGPIPE, number 13 on Linux, is
  // 0x1000.
  const unsigned long long mask = std::stoull(r.out.substr(colon + 1), nullptr, 16);
  EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u) << r.out;

  // And a writer into a closed pipe dies quietly of it.
  ::sigaction(SIGPIPE, &ignore, &old);
  // yes never stops by itself. When head exits, SIGPIPE ends it silently; with the signal ignored
  // it would get a write error instead and complain on standard error, which must stay empty.
  const ProcessResult p = run_process(sh("yes | head -c 1 >/dev/null; echo done"));
  ::sigaction(SIGPIPE, &old, nullptr);
  EXPECT_EQ(p.out, "done\n");
  EXPECT_EQ(p.err, "");
}

TEST(UtilProcess, WorkingDirectory) {
  ProcessOptions o;
  // A name without a slash is looked up on the PATH.
  o.argv = {"pwd"};
  o.cwd = "/";
  const ProcessResult r = run_process(o);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "/\n");
}

TEST(UtilProcess, SpawnFailuresTable) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::filesystem::path> cwd;
    std::string message;
  };
  // Each message names the program, even when the working directory is what does not exist. An
  // empty vector has no program to name and is refused with a message of its own.
  const std::vector<Case> cases = {
      {{"/nonexistent/program"}, std::nullopt, "spawn /nonexistent/program: No such file or directory"},
      {{"morvane-no-such-program-on-path", "arg"}, std::nullopt,
       "spawn morvane-no-such-program-on-path: No such file or directory"},
      {{"/bin/sh", "-c", "true"}, "/nonexistent/dir", "spawn /bin/sh: No such file or directory"},
      {{}, std::nullopt, "spawn: empty argument vector"},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.argv = c.argv;
    o.cwd = c.cwd;
    try {
      run_process(o);
      ADD_FAILURE() << "no error for " << c.message;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A start that failed must not leave a zombie either.
  EXPECT_TRUE(no_children_left());
}

TEST(UtilProcess, ArgumentsAreNotShellParsed) {
  ProcessOptions o;
  // With a shell in between, the semicolon would start a second command and $HOME would be
  // expanded; here both arrive as plain text.
  o.argv = {"printf", "%s|%s", "a b; echo injected", "$HOME"};
  const ProcessResult r = run_process(o);
  EXPECT_TRUE(r.success());
  EXPECT_EQ(r.out, "a b; echo injected|$HOME");
}

TEST(UtilProcess, ConcurrentRuns) {
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread writes an element of its own
  // without a lock.
  std::vector<std::string> outs(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([i, &outs] { outs[i] = run_process(sh("echo " + std::to_string(i))).out; });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(outs[i], std::to_string(i) + "\n");
  // Meaningful only after the joins: waitpid for any child could otherwise take one that another
  // thread is still waiting for.
  EXPECT_TRUE(no_children_left());
}

}  // namespace
}  // namespace morvane::util
