/*
 * Checks the project lock, a file in the state directory whose JSON payload names the holder's
 * process. The tests cover when such a file counts as stale, what acquiring writes, how a live
 * holder makes others time out, and how release and the next acquisition clean up. Several tests
 * fork children that hold or wait for the lock and then end without running destructors, because a
 * lock file left behind matters only once its process is gone. Pipes, polling and waitpid fix the
 * order of events between parent and child.
 */
#include "brain/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "core/util/error.h"
#include "core/util/json.h"
#include "core/util/time_text.h"

namespace morvane::brain {
namespace {

using namespace std::chrono_literals;
using morvane::testing::TempDir;

// Replaces the whole content, so a short payload leaves no tail of a longer one behind.
void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A pid that named a process a moment ago and names none now.
pid_t dead_pid() {
  // Waiting for the child matters: until it is reaped, an ended process keeps its pid and would
  // still look alive. The system may hand the pid out again later, so callers should use it soon.
  pid_t child = fork();
  // _exit skips the exit handlers and buffered output that the child inherited from the test
  // program.
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

// The pid is pasted in as raw text, so callers can write values no pid type could hold, such as
// "-5" or "5000000000". The extra text must bring its own leading comma.
std::string payload(const std::string& pid, const std::string& extra = "") {
  return "{\"pid\": " + pid + ", \"command\": \"brain memory add\", \"run_id\": null, \"started_at\": "
         "\"2024-01-01T00:00:00Z\"" + extra + "}";
}

TEST(LockStaleness, Table) {
  const std::string me = std::to_string(getpid());
  const std::string instance = current_lock_instance();
  // An empty instance would turn the "same instance" row into a different case, so the test stops
  // here.
  ASSERT_FALSE(instance.empty());
  struct Case {
    std::string label;
    std::optional<std::string> content;  // nullopt: no file
    bool stale;
  };
  // A file is live only if it parses completely and names a running process; whatever cannot be
  // read that way is stale. 3000000000 exceeds INT_MAX but fits 32 unsigned bits, 5000000000 fits
  // neither. A live pid with another instance is stale, since pids get reused. The object form may
  // leave out run_id, but the array form goes by position and needs all four values.
  const std::vector<Case> cases = {
      {"missing file", std::nullopt, true},
      {"empty file", "", true},
      {"junk", "not json at all", true},
      {"not UTF-8", std::string("{\"pid\": ") + me + ", \"command\": \"\xff\", \"started_at\": \"x\"}", true},
      {"dead pid", payload(std::to_string(dead_pid())), true},
      {"pid 0", payload("0"), true},
      {"pid above INT_MAX", payload("3000000000"), true},
      {"pid above u32", payload("5000000000"), true},
      {"negative pid", payload("-5"), true},
      {"fractional pid", payload(me + ".0"), true},
      {"live pid (ourselves)", payload(me), false},
      {"live pid, run id text", "{\"pid\": " + me +
                                    ", \"command\": \"c\", \"run_id\": \"01HZZZZZZZZZZZZZZZZZZZZZZZ\", "
                                    "\"started_at\": \"2024-01-01T00:00:00.5+02:00\"}",
       false},
      {"live pid, extra key", payload(me, ", \"host\": \"box\""), false},
      {"live pid, same instance", payload(me, ", \"instance\": \"" + instance + "\""), false},
      {"live pid, other instance", payload(me, ", \"instance\": \"1\""), true},
      {"without run_id", "{\"pid\": " + me + ", \"command\": \"c\", \"started_at\": \"2024-01-01T00:00:00Z\"}",
       false},
      {"without command", "{\"pid\": " + me + ", \"started_at\": \"2024-01-01T00:00:00Z\"}", true},
      {"without started_at", "{\"pid\": " + me + ", \"command\": \"c\"}", true},
      {"without pid", "{\"command\": \"c\", \"started_at\": \"2024-01-01T00:00:00Z\"}", true},
      {"bad started_at", "{\"pid\": " + me + ", \"command\": \"c\", \"started_at\": \"yesterday\"}", true},
      {"command not text", "{\"pid\": " + me + ", \"command\": 3, \"started_at\": \"2024-01-01T00:00:00Z\"}", true},
      {"duplicate key", payload(me, ", \"pid\": " + me), true},
      {"trailing text", payload(me) + " x", true},
      {"trailing white space", payload(me) + "\n\n", false},
      {"array form", "[" + me + ", \"c\", null, \"2024-01-01T00:00:00Z\"]", false},
      {"short array", "[" + me + ", \"c\", \"2024-01-01T00:00:00Z\"]", true},
  };
  TempDir dir;
  auto path = dir / "project.lock";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    // Clearing the path first keeps one row's file from leaking into the next, and gives the
    // "missing file" row its missing file.
    std::filesystem::remove(path);
    if (k.content) write_file(path, *k.content);
    EXPECT_EQ(lock_is_stale(path), k.stale);
  }
}

TEST(ProjectLockTest, CreatesStateDirAndWritesPayload) {
  TempDir dir;
  auto paths = core::ProjectPaths::at_root(dir.path() / "repo");
  // The root alone is created; making the state directory is left to acquire.
  std::filesystem::create_directories(paths.root);
  core::RunId run = core::RunId::generate();
  {
    ProjectLock lock = ProjectLock::acquire(paths, "brain memory add", run);
    EXPECT_TRUE(lock.armed());
    EXPECT_EQ(lock.path(), paths.lock_path);
    struct stat st {};
    ASSERT_EQ(stat(paths.lock_path.c_str(), &st), 0);
    // The mask keeps the permission bits: the lock file is for its owner alone, and so is the
    // directory checked next.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(paths.state_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string text = read_file(paths.lock_path);
    auto doc = util::parse_json(text);
    ASSERT_TRUE(doc.has_value()) << text;
    EXPECT_EQ((*doc)["pid"], getpid());
    EXPECT_EQ((*doc)["command"], "brain memory add");
    EXPECT_EQ((*doc)["run_id"], run.to_string());
    EXPECT_TRUE(util::parse_rfc3339((*doc)["started_at"].get<std::string>()).has_value());
    // Written in key order, two-space indent, no trailing newline.
    EXPECT_EQ(text.rfind("{\n  \"pid\": ", 0), 0u) << text;
    // Compares positions in the raw text, since the parsed document need not keep the order in
    // which keys were written.
    EXPECT_LT(text.find("\"command\""), text.find("\"run_id\""));
    EXPECT_LT(text.find("\"run_id\""), text.find("\"started_at\""));
    EXPECT_EQ(text.back(), '}');
    // No temporary file is left beside it.
    int entries = 0;
    // Each comparison adds 1 for an entry that is not the lock file, so the sum must stay zero.
    for (auto& e : std::filesystem::directory_iterator(paths.state_dir)) entries += e.path() != paths.lock_path;
    EXPECT_EQ(entries, 0);
    EXPECT_FALSE(lock_is_stale(paths.lock_path));
  }
  // Leaving the block ran the destructor, which must have removed the file without an explicit
  // release.
  EXPECT_FALSE(std::filesystem::exists(paths.lock_path));
  {
    ProjectLock lock = ProjectLock::acquire(paths, "x", std::nullopt);
    // A missing run id is written as null; the key itself does not disappear from the payload.
    EXPECT_EQ((*util::parse_json(read_file(paths.lock_path)))["run_id"], nullptr);
  }
}

TEST(ProjectLockTest, StaleFilesAreReplacedWithoutWaiting) {
  TempDir dir;
  auto paths = core::ProjectPaths::at_root(dir.path());
  std::filesystem::create_directories(paths.state_dir);
  // Three kinds of stale holder: a valid payload of an ended process, an empty file, and JSON
  // without the required keys.
  for (const std::string& content : {payload(std::to_string(dead_pid())), std::string(""), std::string("{}")}) {
    write_file(paths.lock_path, content);
    // A zero time limit still succeeds: a stale holder is never waited for.
    ProjectLock lock = ProjectLock::acquire(paths, "cmd", std::nullopt, 0ms);
    // Different content shows that acquire wrote its own payload and did not just accept the old
    // file.
    EXPECT_NE(read_file(paths.lock_path), content);
  }
}

TEST(ProjectLockTest, LiveHolderTimesOutWithItsFileQuoted) {
  TempDir dir;
  auto paths = core::ProjectPaths::at_root(dir.path());
  ProjectLock held = ProjectLock::acquire(paths, "first holder", std::nullopt);
  const std::string content = read_file(paths.lock_path);
  try {
    // The holder is this very process, so its pid is alive and the second attempt has to wait out
    // its 300 ms and throw.
    ProjectLock::acquire(paths, "second", std::nullopt, 300ms);
    FAIL() << "not re-entrant";
  } catch (const Error& e) {
    std::string msg = e.what();
    EXPECT_EQ(msg.rfind(LOCK_TIMEOUT_PREFIX, 0), 0u) << msg;
    EXPECT_NE(msg.find("s); if the holder crashed, run `morvane lock clear`.\n"), std::string::npos);
    // The message must end with the holder's file, byte for byte, so the user can see who has the
    // lock.
    EXPECT_EQ(msg.substr(msg.size() - content.size()), content);
  }
  EXPECT_EQ(read_file(paths.lock_path), content);  // the holder's file is untouched

  // A huge holder file is quoted only in part.
  held.release();
  // The payload is written by hand with our own live pid, so it counts as held although no lock
  // object owns it. The padding makes it more than 10000 bytes long.
  write_file(paths.lock_path, payload(std::to_string(getpid()), ", \"pad\": \"" + std::string(10000, 'p') + "\""));
  try {
    ProjectLock::acquire(paths, "third", std::nullopt, 10ms);
    FAIL();
  } catch (const Error& e) {
    std::string msg = e.what();
    // The quote starts after the first newline, so this difference is the number of bytes quoted.
    EXPECT_LE(msg.size() - msg.find('\n') - 1, LOCK_MESSAGE_MAX_QUOTE);
  }
}

TEST(ProjectLockTest, ReleaseRemovesOnlyItsOwnFile) {
  TempDir dir;
  auto paths = core::ProjectPaths::at_root(dir.path());
  ProjectLock lock = ProjectLock::acquire(paths, "cmd", std::nullopt);
  // Cleared by hand and taken by someone else meanwhile.
  std::filesystem::remove(paths.lock_path);
  // The new file also names our own pid, so release cannot tell the two files apart by pid.
  write_file(paths.lock_path, payload(std::to_string(getpid())));
  lock.release();
  EXPECT_TRUE(std::filesystem::exists(paths.lock_path));
  lock.release();  // idempotent
  std::filesystem::remove(paths.lock_path);

  ProjectLock a = ProjectLock::acquire(paths, "cmd", std::nullopt);
  // Moving hands over the duty to remove the file. The source is disarmed, so releasing it must
  // leave the file to the new owner.
  ProjectLock b = std::move(a);
  EXPECT_FALSE(a.armed());
  a.release();
  EXPECT_TRUE(std::filesystem::exists(paths.lock_path));
  b.release();
  EXPECT_FALSE(std::filesystem::exists(paths.lock_path));
}

// Another process holds the lock and dies without releasing it: while it
// lives the lock is refused, once it is gone the lock is taken at once.
TEST(ProjectLockTest, CrashedHolderProcessIsDetected) {
  TempDir dir;
  auto paths = core::ProjectPaths::at_root(dir.path());
  // The child writes to "ready" once it holds the lock, and the parent writes to "go" to let it
  // end. This keeps the parent's checks inside the child's lifetime without any sleeping.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  pid_t child = fork();
  if (child == 0) {
    int code = 0;
    try {
      ProjectLock lock = ProjectLock::acquire(paths, "child", std::nullopt);
      char c = 'r';
      if (write(ready[1], &c, 1) != 1) code = 2;
      if (read(go[0], &c, 1) != 1) code = 3;
      _exit(code);  // "crash": no destructor, the file stays behind
    } catch (...) {
      _exit(1);
    }
  }
  char c = 0;
  // Blocks until the child has the lock; checking earlier could find no lock file at all.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_FALSE(lock_is_stale(paths.lock_path));
  EXPECT_THROW(ProjectLock::acquire(paths, "parent", std::nullopt, 200ms), Error);
  ASSERT_EQ(write(go[1], &c, 1), 1);
  int status = 0;
  // The child must be reaped before the stale check below, because an ended but unreaped process
  // still occupies its pid.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The file outlived its process, so the acquisition below really takes over a leftover and not a
  // free path.
  EXPECT_TRUE(std::filesystem::exists(paths.lock_path));
  EXPECT_TRUE(lock_is_stale(paths.lock_path));
  ProjectLock lock = ProjectLock::acquire(paths, "parent", std::nullopt, 0ms);
  EXPECT_TRUE(lock.armed());
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

TEST(ProjectLockTest, StateDirThatCannotBeCreatedIsAnError) {
  TempDir dir;
  // With a regular file as the project root, no directory can be created beneath it. This does not
  // depend on permissions, so it fails for root as well.
  write_file(dir / "file", "x");
  auto paths = core::ProjectPaths::at_root(dir / "file");
  EXPECT_THROW(ProjectLock::acquire(paths, "cmd", std::nullopt), Error);
}

// Many threads doing read-increment-write of one counter under the lock lose
// no update.
TEST(ProjectLockTest, ContentionLosesNoUpdate) {
  TempDir dir;
  auto paths = core::ProjectPaths::at_root(dir.path());
  auto counter = dir / "counter";
  write_file(counter, "0");
  constexpr int THREADS = 6;
  constexpr int ROUNDS = 4;
  // Each thread writes to its own slot, so the errors need no mutex. They are collected because an
  // exception leaving a thread function would end the whole program.
  std::vector<std::string> errors(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      try {
        for (int i = 0; i < ROUNDS; ++i) {
          // The lock lives for one round: it is taken before the read and released after the
          // write. Taking it later or dropping it sooner would let two threads read the same
          // value.
          ProjectLock lock = ProjectLock::acquire(paths, "counter", std::nullopt);
          int value = std::stoi(read_file(counter));
          std::this_thread::sleep_for(1ms);  // widen the window a lost update needs
          write_file(counter, std::to_string(value + 1));
        }
      } catch (const std::exception& e) {
        errors[t] = e.what();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  // Six threads of four rounds each make 24; a lost update would leave a smaller number.
  EXPECT_EQ(read_file(counter), std::to_string(THREADS * ROUNDS));
  EXPECT_FALSE(std::filesystem::exists(paths.lock_path));
}

// Releasing needs no new descriptor: with the descriptor table full, the
// lock file still goes (a file left behind would name a live process and
// lock the brain until that process ends).
TEST(ProjectLockTest, ReleaseWorksWithNoDescriptorLeft) {
  TempDir dir;
  auto paths = core::ProjectPaths::at_root(dir.path());
  // The test runs in a child because the lowered limit and the full descriptor table would disturb
  // the tests that follow.
  pid_t child = fork();
  if (child == 0) {
    try {
      ProjectLock lock = ProjectLock::acquire(paths, "child", std::nullopt);
      // Opened while descriptors can still be had, to give dup something to copy.
      const int spare = ::open("/dev/null", O_RDONLY);
      rlimit limit{};
      if (spare < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(2);
      // Lowering the soft limit to 64 lets the loop below fill the table after a few calls.
      limit.rlim_cur = 64;
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(3);
      while (dup(spare) >= 0) {
      }
      // Confirms the cause of the failed dup and that a plain open fails too; otherwise release
      // would be tested under easier conditions. The separate exit codes tell the parent which
      // step of the setup went wrong.
      if (errno != EMFILE || ::open("/dev/null", O_RDONLY) >= 0) _exit(4);  // the table is full
      lock.release();
      // No destructor runs on this way out, so if the file is gone, the explicit release removed
      // it.
      _exit(0);
    } catch (...) {
      _exit(1);
    }
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(paths.lock_path));
}

// Names in the state directory other than the lock file itself.
std::vector<std::string> strays(const core::ProjectPaths& paths) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(paths.state_dir)) {
    if (e.path() != paths.lock_path) out.push_back(e.path().filename().string());
  }
  return out;
}

// Whether process `pid` has a descriptor open on something in `dir`.
bool has_descriptor_in(pid_t pid, const std::filesystem::path& dir) {
  std::error_code ec;
  // If the process has ended or its directory cannot be read, the error code leaves the loop
  // without entries and the answer is false.
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // A descriptor may be closed between listing it and reading its link, so a failed read just
    // skips that entry.
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    // The added slash keeps a sibling whose name merely starts the same from matching: "/tmp/ab/"
    // is no prefix of "/tmp/abc/x".
    if (!link_ec && target.rfind(dir.string() + "/", 0) == 0) return true;
  }
  return false;
}

// A writer killed while it waits for the lock leaves nothing behind that
// outlives the next acquisition.
TEST(ProjectLockTest, WriterKilledWhileWaitingLeavesNoTemporary) {
  TempDir dir;
  auto paths = core::ProjectPaths::at_root(dir.path());
  // Held in an optional so that the test can release it at a chosen moment, after the waiter is
  // dead.
  std::optional<ProjectLock> held = ProjectLock::acquire(paths, "holder", std::nullopt);
  pid_t child = fork();
  if (child == 0) {
    try {
      // The limit is far longer than the parent's two minutes of polling, so the waiter is still
      // waiting when it is killed.
      ProjectLock::acquire(paths, "waiter", std::nullopt, std::chrono::minutes(10));
    } catch (...) {
    }
    _exit(1);
  }
  // The waiter has made its file once the directory holds more than the
  // lock or the waiter holds a file in it open.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  // Both signs are checked because a temporary file need not have a name in the directory; then
  // only the open descriptor gives it away.
  while (strays(paths).empty() && !has_descriptor_in(child, paths.state_dir)) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the waiter never started waiting";
    std::this_thread::yield();
  }
  // SIGKILL cannot be caught, so the waiter gets no chance to clean up after itself.
  ASSERT_EQ(kill(child, SIGKILL), 0);
  int status = 0;
  // Reaping frees the pid, so the next acquisition sees the writer as gone.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  held.reset();
  { ProjectLock again = ProjectLock::acquire(paths, "next", std::nullopt, 0ms); }
  EXPECT_EQ(strays(paths), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(paths.lock_path));
}

// Temporary lock files of writers that are gone are removed by the next
// acquisition; those of live writers, and names this code never makes, stay.
TEST(ProjectLockTest, ReclaimsTemporariesOfGoneWriters) {
  TempDir dir;
  auto paths = core::ProjectPaths::at_root(dir.path());
  std::filesystem::create_directories(paths.state_dir);
  const std::string dead = std::to_string(dead_pid());
  const std::string me = std::to_string(getpid());
  const std::string instance = current_lock_instance();
  struct Case {
    std::string name;
    bool removed;
  };
  // The names carry a pid, an optional instance and a further part before ".tmp". A file goes if
  // its pid is dead or 0, or if the pid lives but the instance differs. Our own pid without an
  // instance stays, since nothing shows that its writer is gone. The last four rows each break the
  // pattern in one place, so they stay despite the dead pid.
  const std::vector<Case> cases = {
      {".project.lock." + dead + ".3f2a.tmp", true},
      {".project.lock." + dead + "." + instance + ".3f2a.tmp", true},
      {".project.lock." + dead + ".0.3f2a.tmp", true},
      {".project.lock.0.3f2a.tmp", true},
      {".project.lock." + me + ".1.3f2a.tmp", true},  // our pid, but another process's start
      {".project.lock." + me + "." + instance + ".3f2a.tmp", false},
      {".project.lock." + me + ".3f2a.tmp", false},
      {".project.lock.x" + dead + ".3f2a.tmp", false},
      {".project.lock." + dead + ".tmp", false},
      {".project.lock." + dead + ".3f2a.tmp.bak", false},
      {"project.lock." + dead + ".3f2a.tmp", false},
  };
  // The files must exist before the lock is taken, because the clean-up is part of acquiring it.
  for (const Case& c : cases) write_file(paths.state_dir / c.name, "x");
  { ProjectLock lock = ProjectLock::acquire(paths, "cmd", std::nullopt, 0ms); }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked after the lock was released, so the outcome covers a full round of acquire and
    // release.
    EXPECT_EQ(std::filesystem::exists(paths.state_dir / c.name), !c.removed);
  }
}

}  // namespace
}  // namespace morvane::brain
