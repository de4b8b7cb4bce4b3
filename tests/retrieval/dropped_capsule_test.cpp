/*
 * Checks a small JSON file of dropped memory ids from which each entry may be taken once, within
 * 7200 seconds of its drop. save and load move the whole state to and from the file, while
 * take_if_dropped looks an id up and, on a match, rewrites the file without it. DroppedStateLock
 * keeps one writer's load, change and save from mixing with another's, across threads and
 * processes. Most cases seed the file, take from it and then compare the remaining bytes or
 * entries.
 */
#include "retrieval/dropped_capsule.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/util/fs.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::retrieval::dropped_capsule_test {
namespace {

namespace fs = std::filesystem;
using morvane::testing::give_to_nobody;
using morvane::testing::run_as_nobody;
using morvane::testing::TempDir;

// A fixed time in seconds, passed to each take, so that entry ages are exact and do not depend on
// the system clock.
constexpr std::uint64_t NOW = 1'800'000'000;

class DroppedCapsule : public ::testing::Test {
 protected:
  // take_if_dropped receives the directory, while load, save and the lock receive this full path;
  // both must lead to the same file.
  fs::path file() const { return dir_.path() / DROPPED_CAPSULE_FILE_NAME; }
  // Puts raw text in place, for content that save would not produce itself.
  void write(const std::string& text) { util::write_file_atomic(file(), text); }
  std::string contents() const { return util::read_file(file()); }

  TempDir dir_;
};

TEST_F(DroppedCapsule, MissingFileCreatesNothing) {
  const fs::path dir = dir_.path() / "cache" / "project";
  EXPECT_EQ(take_if_dropped(dir, "M1", NOW), std::nullopt);
  // Looking for an entry must not leave a directory behind, neither the project's nor its parents.
  EXPECT_FALSE(fs::exists(dir));
}

TEST_F(DroppedCapsule, WindowEdges) {
  struct Case {
    const char* name;
    std::uint64_t dropped_at;
    std::uint64_t now;
    bool taken;
  };
  // The window includes its far edge. Times are unsigned, so two cases guard against wrap-around:
  // with now at 7199, now - 7200 would become a huge number and expire everything, and an entry 50
  // seconds ahead would get a huge age.
  const Case cases[] = {
      {"exactly 7200 s old", NOW - 7200, NOW, true},
      {"7201 s old", NOW - 7201, NOW, false},
      {"30 minutes old", NOW - 1800, NOW, true},
      {"dated after now", NOW + 50, NOW, true},
      {"now below the window keeps everything", 0, 7199, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case replaces the whole file, so an entry left by an expired case cannot reach the next
    // one.
    save(file(), DroppedCapsuleState{{{"M1", c.dropped_at}}});
    auto got = take_if_dropped(dir_.path(), "M1", c.now);
    if (c.taken) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, (DroppedEntry{"M1", c.dropped_at}));
      // Taking the last entry leaves a file with an empty list; the file is not removed.
      EXPECT_EQ(contents(), R"({"entries":[]})");
    } else {
      EXPECT_EQ(got, std::nullopt);
    }
  }
}

TEST_F(DroppedCapsule, CapDiscardsOldestBeforeSearch) {
  DroppedCapsuleState state;
  state.entries.push_back({"OLDEST", NOW - 100});
  // Together with OLDEST this makes 201 entries, one above the cap of 200. OLDEST is only 100
  // seconds old, so the cap and not the window makes it unavailable.
  for (int i = 0; i < 200; ++i) state.entries.push_back({"M" + std::to_string(i), NOW - 50});
  save(file(), state);
  const std::string before = contents();

  EXPECT_EQ(take_if_dropped(dir_.path(), "OLDEST", NOW), std::nullopt);
  EXPECT_EQ(contents(), before) << "a miss writes nothing";

  ASSERT_TRUE(take_if_dropped(dir_.path(), "M7", NOW).has_value());
  DroppedCapsuleState after = load(file());
  // The 200 entries within the cap minus M7 leave 199. M0 in front shows that the rewrite dropped
  // OLDEST as well, and M8 at index 7 shows that the order is kept.
  ASSERT_EQ(after.entries.size(), 199u);
  EXPECT_EQ(after.entries.front().memory_id, "M0");
  EXPECT_EQ(after.entries[7].memory_id, "M8");
}

TEST_F(DroppedCapsule, DuplicateIdsAreConsumedOneAtATime) {
  save(file(), DroppedCapsuleState{{{"A", NOW - 30}, {"B", NOW - 20}, {"A", NOW - 10}}});
  // With equal ids the first in the file goes first and the other stays for a later take.
  EXPECT_EQ(take_if_dropped(dir_.path(), "A", NOW), (DroppedEntry{"A", NOW - 30}));
  // Compares the exact bytes: memory_id before dropped_at, and no white space.
  EXPECT_EQ(contents(), R"({"entries":[{"memory_id":"B","dropped_at":)" + std::to_string(NOW - 20) +
                            R"(},{"memory_id":"A","dropped_at":)" + std::to_string(NOW - 10) + "}]}");
  EXPECT_EQ(take_if_dropped(dir_.path(), "A", NOW), (DroppedEntry{"A", NOW - 10}));
  EXPECT_EQ(take_if_dropped(dir_.path(), "A", NOW), std::nullopt);
  EXPECT_EQ(take_if_dropped(dir_.path(), "a", NOW), std::nullopt) << "ids compare case-sensitively";
}

TEST_F(DroppedCapsule, MatchRewritesWithoutExpiredEntries) {
  // OLD is 9000 seconds old and past the window. It was not asked for, but the rewrite after
  // taking X clears it too.
  save(file(), DroppedCapsuleState{{{"OLD", NOW - 9000}, {"X", NOW - 10}, {"Y", NOW - 5}}});
  ASSERT_TRUE(take_if_dropped(dir_.path(), "X", NOW).has_value());
  EXPECT_EQ(load(file()), (DroppedCapsuleState{{{"Y", NOW - 5}}}));
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The rewritten file must be readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DroppedCapsule, MissOnExpiredFileLeavesBytesUnchanged) {
  // The odd spacing and the final newline would be lost in any rewrite by save, so equal bytes
  // prove that the miss wrote nothing.
  const std::string text = "{ \"entries\" : [ {\"memory_id\": \"A\", \"dropped_at\": 5} ] }\n";
  write(text);
  EXPECT_EQ(take_if_dropped(dir_.path(), "A", NOW), std::nullopt);
  EXPECT_EQ(contents(), text);
}

TEST_F(DroppedCapsule, ReadingRules) {
  struct Case {
    const char* text;
    std::size_t entries;  // entries read; 0 for an empty or unreadable file
  };
  // Unknown keys and any key order are accepted, and dropped_at may be as large as an unsigned
  // 64-bit number can hold; one more is refused. A single bad entry voids the whole file, even
  // when a good one stands before it. Numbers must be written as plain integers, so 1.0 and 1e3
  // fail although their values are whole. Repeated keys, trailing text, invalid UTF-8 and a byte
  // order mark also give an empty state and no exception.
  const Case cases[] = {
      {R"({})", 0},
      {R"({"other":1})", 0},
      {R"( {"entries":[{"memory_id":"A","dropped_at":1,"x":true}],"v":2} )", 1},
      {R"({"entries":[{"dropped_at":1,"memory_id":"A"},{"memory_id":"B","dropped_at":18446744073709551615}]})", 2},
      // Malformed as a whole:
      {R"({"entries":[{"memory_id":"A","dropped_at":1},{"memory_id":"B"}]})", 0},
      {R"({"entries":[{"memory_id":"A","dropped_at":1},{"memory_id":"B","dropped_at":-1}]})", 0},
      {R"({"entries":[{"memory_id":"A","dropped_at":1},{"memory_id":"B","dropped_at":1.0}]})", 0},
      {R"({"entries":[{"memory_id":"A","dropped_at":1},{"memory_id":"B","dropped_at":1e3}]})", 0},
      {R"({"entries":[{"memory_id":"B","dropped_at":18446744073709551616}]})", 0},
      {R"({"entries":[{"memory_id":7,"dropped_at":1}]})", 0},
      {R"({"entries":[{"memory_id":"A","memory_id":"B","dropped_at":1}]})", 0},
      {R"({"entries":[],"entries":[]})", 0},
      {R"({"entries":[{"memory_id":"A","dropped_at":1}]} x)", 0},
      {R"({"entries":{}})", 0},
      {R"([])", 0},
      {"{\"entries\":[{\"memory_id\":\"\xff\",\"dropped_at\":1}]}", 0},
      {"\xEF\xBB\xBF{\"entries\":[{\"memory_id\":\"A\",\"dropped_at\":1}]}", 0},
      {"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    EXPECT_EQ(load(file()).entries.size(), c.entries);
  }
}

TEST_F(DroppedCapsule, SymlinkedFileIsNotRead) {
  const fs::path real = dir_.path() / "real.json";
  util::write_file_atomic(real, R"({"entries":[{"memory_id":"A","dropped_at":1}]})");
  fs::create_symlink(real, file());
  EXPECT_TRUE(load(file()).entries.empty());
  // The same content loads through its real path, so the link alone is the reason for the empty
  // result above.
  EXPECT_EQ(load(real).entries.size(), 1u);
}

TEST_F(DroppedCapsule, SaveCreatesPrivateParents) {
  // Neither "a" nor "b" exists yet, so save has to create both.
  const fs::path nested = dir_.path() / "a" / "b" / DROPPED_CAPSULE_FILE_NAME;
  save(nested, DroppedCapsuleState{{{"A", 3}}});
  EXPECT_EQ(util::read_file(nested), R"({"entries":[{"memory_id":"A","dropped_at":3}]})");
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A regular file where the directory should be: the save fails silently.
  util::write_file_atomic(dir_.path() / "plain", "x");
  EXPECT_NO_THROW(save(dir_.path() / "plain" / DROPPED_CAPSULE_FILE_NAME, DroppedCapsuleState{{{"A", 3}}}));
  EXPECT_EQ(util::read_file(dir_.path() / "plain"), "x");
}

TEST_F(DroppedCapsule, FailedRewriteStillReturnsTheEntry) {
  // A read-only cache directory refuses the temporary file of the rewrite,
  // to an account the permissions bind.
  save(file(), DroppedCapsuleState{{{"A", NOW - 1}}});
  // Root is not bound by permission bits, so the take must run under an unprivileged account that
  // owns the directory.
  give_to_nobody(dir_.path());
  // Mode 0500 still allows the file to be found and read but no new name to be created beside it.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0500), 0);
  const std::string got = run_as_nobody([&] {
    const std::optional<DroppedEntry> entry = take_if_dropped(dir_.path(), "A", NOW);
    return entry ? entry->memory_id + " " + std::to_string(entry->dropped_at) : std::string("none");
  });
  ::chmod(dir_.path().c_str(), 0700);
  EXPECT_EQ(got, "A " + std::to_string(NOW - 1));
  // The caller gets the entry although it could not be removed, so a later take can find it again.
  EXPECT_EQ(load(file()).entries.size(), 1u) << "the entry stays in the file";
}

// Appends one entry as another writer of the family does: under the lock.
void append_entry(const fs::path& file, const std::string& id) {
  // The lock has to cover the load, the push and the save together. If a take ran between load and
  // save, this save would write the taken entry back. The limit of one minute leaves room to wait
  // behind the many other threads.
  auto lock = DroppedStateLock::acquire(file, std::chrono::minutes(1));
  ASSERT_TRUE(lock && lock->held());
  DroppedCapsuleState state = load(file);
  state.entries.push_back({id, NOW});
  save(file, state);
}

TEST_F(DroppedCapsule, ThreadsTakingOneEntryGetItOnce) {
  // B is never asked for; it shows at the end that the one successful take removed A and nothing
  // else.
  save(file(), DroppedCapsuleState{{{"A", NOW}, {"B", NOW}}});
  constexpr int THREADS = 16;
  std::atomic<int> got{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      if (take_if_dropped(dir_.path(), "A", NOW)) ++got;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, 1);
  EXPECT_EQ(load(file()).entries, (std::vector<DroppedEntry>{{"B", NOW}}));
}

// Two processes of 16 threads each: every thread tries to take every one
// of 64 entries while one thread per process appends entries of its own.
// Each entry is handed out exactly once, none comes back, and no appended
// entry is lost.
TEST_F(DroppedCapsule, ProcessesAndThreadsTakeEachEntryOnceAndLoseNoAppend) {
  // At most 64 + 2 * 40 = 144 entries are in the file at once. That stays below the cap of 200, so
  // an entry missing at the end was lost by a race and not by the cap.
  constexpr int ENTRIES = 64;
  constexpr int THREADS = 16;
  constexpr int APPENDS = 40;
  DroppedCapsuleState initial;
  for (int i = 0; i < ENTRIES; ++i) initial.entries.push_back({"E" + std::to_string(i), NOW});
  save(file(), initial);

  // Runs this process's share; returns the ids it took.
  auto run = [&](const std::string& who) {
    std::mutex mutex;
    std::vector<std::string> taken;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < ENTRIES; ++k) {
          // 7 and 64 share no factor, so each thread visits all 64 ids. The offset makes the
          // threads start apart: thread 1 asks for E13, E20, E27 and so on.
          const std::string id = "E" + std::to_string((k * 7 + t * 13) % ENTRIES);
          if (auto e = take_if_dropped(dir_.path(), id, NOW)) {
            // The mutex guards only this process's list; the file is protected by its own lock.
            std::lock_guard guard(mutex);
            taken.push_back(e->memory_id);
          }
        }
      });
    }
    // The prefix keeps the two processes' appended ids apart, so each can be looked for at the
    // end.
    threads.emplace_back([&] {
      for (int i = 0; i < APPENDS; ++i) append_entry(file(), who + std::to_string(i));
    });
    for (auto& t : threads) t.join();
    return taken;
  };

  // One pipe holds the child back until the parent is ready, so both compete at the same time. The
  // other carries the child's ids home, since memory is not shared after a fork.
  int start[2], report[2];
  ASSERT_EQ(pipe(start), 0);
  ASSERT_EQ(pipe(report), 0);
  // The fork comes before this test starts any thread, because a forked child keeps only the
  // thread that called fork.
  pid_t child = fork();
  if (child == 0) {
    char c;
    if (read(start[0], &c, 1) != 1) _exit(2);
    std::string out;
    for (const std::string& id : run("child-")) out += id + "\n";
    // _exit skips destructors and the test framework's shutdown, so the child does not tear down
    // the fixture the parent still uses. The ids take at most 246 bytes, which fit in the pipe
    // without a reader.
    _exit(::write(report[1], out.data(), out.size()) == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  // While the parent held this write end open, the read loop below would never see the end of the
  // data.
  close(report[1]);
  ASSERT_EQ(::write(start[1], "g", 1), 1);
  std::vector<std::string> taken = run("parent-");
  std::string child_out;
  char buf[4096];
  for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) child_out.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // Each id ends in a newline, so the child's list splits here and joins the parent's.
  for (std::size_t pos = 0, nl; (nl = child_out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    taken.push_back(child_out.substr(pos, nl - pos));
  }
  for (int fd : {start[0], start[1], report[0]}) close(fd);

  std::map<std::string, int> times;
  for (const std::string& id : taken) ++times[id];
  // 64 different ids show that none was missed; the counts on the next line show that none was
  // handed out twice.
  EXPECT_EQ(times.size(), static_cast<std::size_t>(ENTRIES));
  for (const auto& [id, n] : times) EXPECT_EQ(n, 1) << id << " handed out " << n << " times";

  std::set<std::string> left;
  for (const DroppedEntry& e : load(file()).entries) left.insert(e.memory_id);
  std::set<std::string> appended;
  for (int i = 0; i < APPENDS; ++i) {
    appended.insert("parent-" + std::to_string(i));
    appended.insert("child-" + std::to_string(i));
  }
  // Equality tests both directions: a taken entry written back would be an extra id, and an
  // overwritten append would be a missing one.
  EXPECT_EQ(left, appended);
}

TEST_F(DroppedCapsule, TheLockExcludesEveryOtherHolder) {
  save(file(), DroppedCapsuleState{{{"A", NOW}}});
  auto held = DroppedStateLock::acquire(file());
  ASSERT_TRUE(held && held->held());
  // Another open file description of the same lock file: refused, even in
  // this process.
  EXPECT_FALSE(DroppedStateLock::acquire(file(), std::chrono::milliseconds(0)));
  // Destroying the holder releases the lock, which the acquire below needs because it does not
  // wait.
  held.reset();
  // This lock is a temporary and ends with the statement, so the take that follows is not blocked
  // by it.
  EXPECT_TRUE(DroppedStateLock::acquire(file(), std::chrono::milliseconds(0)));
  EXPECT_TRUE(take_if_dropped(dir_.path(), "A", NOW));
}

}  // namespace
}  // namespace morvane::retrieval::dropped_capsule_test
