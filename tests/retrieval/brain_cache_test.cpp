#include "retrieval/brain_cache.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include "retrieval/retrieval_test_support.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::retrieval::brain_cache_test {
namespace {

using testing::descriptors_on;
using testing::make_brain_file;
using testing::write_as_another_program;

struct CountingEntry : BrainCacheEntry {
  explicit CountingEntry(const std::string& path) : BrainCacheEntry(path, "PRAGMA cache_size = -64") {}
  int drops = 0;
  void drop_state() override { ++drops; }
};

using Cache = BrainCache<CountingEntry>;

// Builds are not held back after a change of the file (a separate case
// checks that rule).
constexpr BrainCacheLimits LIMITS{2, std::chrono::seconds(60), std::chrono::seconds(3600), SIZE_MAX, 0};

// One use of the brain at `db` through a connection of the caller's own,
// as a search would make it: the entry, with its connection opened.
std::shared_ptr<CountingEntry> use(Cache& cache, const std::filesystem::path& db, BrainFreshness* seen = nullptr) {
  brain::Connection reader = brain::Connection::open(db, brain::OpenMode::ReadOnly);
  struct stat st {};
  std::shared_ptr<CountingEntry> entry = cache.entry_for(reader, st);
  if (!entry) return nullptr;
  std::lock_guard guard(entry->lock);
  FileWitness now;
  const BrainFreshness f = entry->freshen(st, now, cache.limits().recent_change_ns);
  if (seen) *seen = f;
  if (f == BrainFreshness::Build) {  // as a builder installs its state
    entry->version = now;
    entry->pending.reset();
  }
  return entry;
}

// A clock the test moves by hand.
struct ManualClock {
  explicit ManualClock(BrainCacheRegistry& r) : registry(r) {
    registry.set_clock([this] { return now; });
  }
  ~ManualClock() { registry.set_clock({}); }
  BrainCacheRegistry& registry;
  BrainCacheTime now{std::chrono::hours(1)};
};

// Caches are never destroyed, as in the code that uses them: a sweeper may
// still run. They stay reachable from here, so a leak check sees they are
// kept on purpose.
Cache& keep_forever(Cache* cache) {
  static auto* kept = new std::vector<Cache*>;
  kept->push_back(cache);
  return *cache;
}

class BrainCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"a.db", "b.db", "c.db", "d.db"}) {
      paths.push_back(dir / name);
      make_brain_file(paths.back());
    }
  }
  Cache& cache = keep_forever(new Cache(LIMITS));
  morvane::testing::TempDir dir;
  std::vector<std::filesystem::path> paths;
};

TEST_F(BrainCacheTest, AUseDeclinesTheFirstSightOfAVersionAndBuildsAtTheSecond) {
  const std::filesystem::path& db = paths[0];
  struct Step {
    const char* what;
    std::function<void(CountingEntry&)> before;
    BrainFreshness expected;
  };
  brain::Connection writer = brain::Connection::open(db, brain::OpenMode::ReadWrite);
  const std::filesystem::path spare = dir / "spare.db";
  std::shared_ptr<CountingEntry> entry;
  {
    brain::Connection reader = brain::Connection::open(db, brain::OpenMode::ReadOnly);
    struct stat st {};
    entry = cache.entry_for(reader, st);
  }
  ASSERT_TRUE(entry);
  const Step steps[] = {
      {"first use", {}, BrainFreshness::Declined},
      {"same version", {}, BrainFreshness::Build},
      {"built", {}, BrainFreshness::Current},
      {"a commit of another connection", [&](CountingEntry&) { writer.exec("DELETE FROM memories"); },
       BrainFreshness::Declined},
      {"a build elsewhere in progress", [](CountingEntry& e) { e.building = true; }, BrainFreshness::Declined},
      {"the build given up", [](CountingEntry& e) { e.building = false; }, BrainFreshness::Build},
      {"replaced by a rename",
       [&](CountingEntry&) {
         make_brain_file(spare);
         std::filesystem::rename(spare, db);
       },
       BrainFreshness::Declined},
      {"the new file at the same version", {}, BrainFreshness::Build},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.before) {
      std::lock_guard guard(entry->lock);
      step.before(*entry);
    }
    BrainFreshness seen{};
    EXPECT_EQ(entry, use(cache, db, &seen));
    EXPECT_EQ(step.expected, seen);
  }
}

// Between uses an entry holds no read transaction on the brain: one left
// open would keep a checkpoint from emptying the -wal file, which would then
// grow with every write, and would pin the version the entry sees.
TEST_F(BrainCacheTest, AnEntryHoldsNoReadBetweenUses) {
  const std::filesystem::path& db = paths[0];
  brain::Connection writer = brain::Connection::open(db, brain::OpenMode::ReadWrite);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(use(cache, db));
    writer.exec("INSERT INTO runs (run_id, project_id, task, started_at) VALUES ('r" + std::to_string(i) +
                "', 'p', 't', '2025-01-01T00:00:00Z')");
    brain::Statement checkpoint = writer.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(checkpoint.step());
    EXPECT_EQ(checkpoint.int64(0), 0) << "the checkpoint was blocked";
  }
  BrainFreshness seen{};
  ASSERT_TRUE(use(cache, db, &seen));
  EXPECT_EQ(seen, BrainFreshness::Declined);  // the last insert is seen
}

TEST_F(BrainCacheTest, AReplacedFileDropsTheStateHeldOfTheOldOne) {
  auto entry = use(cache, paths[0]);
  const std::uint64_t generation = entry->generation;
  const int drops = entry->drops;
  const std::filesystem::path spare = dir / "spare.db";
  make_brain_file(spare);
  std::filesystem::rename(spare, paths[0]);
  EXPECT_EQ(entry, use(cache, paths[0]));
  EXPECT_EQ(drops + 1, entry->drops);
  EXPECT_EQ(generation + 1, entry->generation);
  struct stat st {};
  ASSERT_EQ(::stat(paths[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, entry->inode);
}

TEST_F(BrainCacheTest, TheLeastRecentlyUsedBeyondTheBoundIsDroppedAndClosed) {
  use(cache, paths[0]);
  use(cache, paths[1]);
  use(cache, paths[0]);
  use(cache, paths[2]);  // beyond the bound of two: b, used longest ago, goes
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_GT(descriptors_on(paths[0]), 0);
  EXPECT_EQ(descriptors_on(paths[1]), 0);
  EXPECT_GT(descriptors_on(paths[2]), 0);
  // A user still holding a dropped entry finishes with its copy.
  auto held = use(cache, paths[1]);  // c and b
  use(cache, paths[3]);              // b and d
  use(cache, paths[0]);              // d and a
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_GT(descriptors_on(paths[1]), 0);
  held.reset();
  EXPECT_EQ(descriptors_on(paths[1]), 0);
  cache.clear();
  for (const auto& p : paths) EXPECT_EQ(descriptors_on(p), 0) << p;
}

TEST_F(BrainCacheTest, TheSweepKeepsAnEntryInUseOrBuilding) {
  ManualClock clock(cache);
  auto in_use = use(cache, paths[0]);
  auto building = use(cache, paths[1]);
  clock.now += LIMITS.idle_close;
  {
    std::unique_lock held(in_use->lock);
    {
      std::lock_guard guard(building->lock);
      building->building = true;
    }
    cache.sweep();
    EXPECT_EQ(cache.size(), 2u);
  }
  cache.sweep();
  EXPECT_EQ(cache.size(), 1u);
  {
    std::lock_guard guard(building->lock);
    building->building = false;
  }
  cache.sweep();
  EXPECT_EQ(cache.size(), 0u);
}

TEST_F(BrainCacheTest, AUseOfAFileThatIsGoneDropsItsEntry) {
  brain::Connection reader = brain::Connection::open(paths[0], brain::OpenMode::ReadOnly);
  use(cache, paths[0]);
  ASSERT_EQ(cache.size(), 1u);
  std::filesystem::remove(paths[0]);
  struct stat st {};
  EXPECT_EQ(cache.entry_for(reader, st), nullptr);
  EXPECT_EQ(cache.size(), 0u);
  // Nor is an in-memory database or a connection inside a transaction served.
  brain::Connection memory = brain::Connection::open_memory();
  EXPECT_EQ(cache.entry_for(memory, st), nullptr);
  brain::Connection writer = brain::Connection::open(paths[1], brain::OpenMode::ReadWrite);
  brain::Transaction tx(writer);
  EXPECT_EQ(cache.entry_for(writer, st), nullptr);
}

// Users of more brains than the bound, a sweep and a clear all at once:
// every use gets the entry of its own file, and nothing stays open after.
TEST_F(BrainCacheTest, ConcurrentUsesSweepsAndClears) {
  constexpr int THREADS = 16;
  constexpr int USES = 40;
  std::atomic<int> wrong{0};
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done) {
      cache.sweep();
      cache.clear();
    }
  });
  std::vector<std::thread> users;
  for (int t = 0; t < THREADS; ++t) {
    users.emplace_back([&, t] {
      for (int i = 0; i < USES; ++i) {
        const auto& db = paths[static_cast<std::size_t>(t + i) % paths.size()];
        auto entry = use(cache, db);
        if (!entry || entry->path != db.string()) {
          ++wrong;
          continue;
        }
        std::lock_guard guard(entry->lock);
        if (!entry->watch) ++wrong;
      }
    });
  }
  for (auto& u : users) u.join();
  done = true;
  sweeper.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_LE(cache.size(), LIMITS.max_brains);
  cache.clear();
  for (const auto& p : paths) EXPECT_EQ(descriptors_on(p), 0) << p;
}

// The bytes of a brain file whose log has been folded in.
std::string settled_bytes(const std::filesystem::path& db) {
  {
    brain::Connection conn = brain::Connection::open(db, brain::OpenMode::ReadWrite);
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  }
  std::ifstream in(db, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `bytes` over the file at `db` in place (same inode), as a copy of a
// backup onto it does, from another process: closing a descriptor of the
// file here would drop the locks this process's connections hold on it.
void write_in_place(const std::filesystem::path& db, const std::string& bytes) {
  const pid_t child = fork();
  if (child == 0) {
    const int fd = ::open(db.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    const bool written = fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    _exit(written ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(BrainCacheTest, OnlyACheckpointThatWritesNothingToTheFileKeepsTheState) {
  const std::filesystem::path& db = paths[0];
  // Another brain of the same size, holding another memory text.
  const std::filesystem::path other = dir / "other.db";
  make_brain_file(other);
  {
    brain::Connection conn = brain::Connection::open(other, brain::OpenMode::ReadWrite);
    conn.exec("UPDATE memories SET text = 'gamma delt' WHERE memory_id = 'm1'");
  }
  const std::string other_bytes = settled_bytes(other);
  struct stat before {};
  brain::Connection writer = brain::Connection::open(db, brain::OpenMode::ReadWrite);
  auto commit = [&] {
    static int n = 0;
    writer.exec("INSERT INTO runs (run_id, project_id, task, started_at) VALUES ('r" + std::to_string(n++) +
                "', 'p', 't', '2025-01-01T00:00:00Z')");
  };
  // A checkpoint on a connection of this process (recorded, as its
  // automatic checkpoints are), and one by another program (not).
  auto checkpoint = [&](const char* mode) {
    return [&writer, mode] {
      brain::Connection own = brain::Connection::open(writer.filename(), brain::OpenMode::ReadWrite);
      own.exec(std::string("PRAGMA wal_checkpoint(") + mode + ")");
    };
  };
  auto outside_checkpoint = [&](const char* mode) {
    return [&db, mode] { write_as_another_program(db, std::string("PRAGMA wal_checkpoint(") + mode + ")"); };
  };
  struct Step {
    const char* what;
    std::function<void()> before;
    BrainFreshness expected;
  };
  const Step steps[] = {
      {"first use", {}, BrainFreshness::Declined},
      {"second use", {}, BrainFreshness::Build},
      {"built", {}, BrainFreshness::Current},
      {"a commit", commit, BrainFreshness::Declined},
      {"the same content again", {}, BrainFreshness::Build},
      // A checkpoint of this process that copies the log into the main
      // file cannot show that nothing else wrote the file meanwhile: the
      // state is built anew, at once. One that writes nothing keeps it.
      {"a truncating checkpoint", checkpoint("TRUNCATE"), BrainFreshness::Build},
      {"still", {}, BrainFreshness::Current},
      {"a truncating checkpoint with nothing to copy", checkpoint("TRUNCATE"), BrainFreshness::Current},
      {"a passive one with nothing to copy", checkpoint("PASSIVE"), BrainFreshness::Current},
      {"a commit", commit, BrainFreshness::Declined},
      {"the same content again", {}, BrainFreshness::Build},
      {"a passive checkpoint that copies", checkpoint("PASSIVE"), BrainFreshness::Build},
      {"a truncating checkpoint with nothing left to copy", checkpoint("TRUNCATE"), BrainFreshness::Current},
      // Another program's checkpoint that writes the main file cannot be
      // told from a copy written over it just before: the state is rebuilt,
      // at the second use, as for any change of another program. One that
      // writes nothing to it keeps the state.
      {"a commit", commit, BrainFreshness::Declined},
      {"the same content again", {}, BrainFreshness::Build},
      {"another program's truncating checkpoint that copies", outside_checkpoint("TRUNCATE"),
       BrainFreshness::Declined},
      {"the same content again", {}, BrainFreshness::Build},
      {"another program's truncating checkpoint of an empty log", outside_checkpoint("TRUNCATE"),
       BrainFreshness::Current},
      {"a commit", commit, BrainFreshness::Declined},
      {"the same content again", {}, BrainFreshness::Build},
      {"another program's passive checkpoint that copies", outside_checkpoint("PASSIVE"), BrainFreshness::Declined},
      {"the same content again", {}, BrainFreshness::Build},
      {"another program's truncating checkpoint with nothing left to copy", outside_checkpoint("TRUNCATE"),
       BrainFreshness::Current},
      {"another brain copied over the file in place",
       [&] {
         ASSERT_EQ(::stat(db.c_str(), &before), 0);
         ASSERT_EQ(static_cast<std::size_t>(before.st_size), other_bytes.size()) << "the copy should keep the size";
         write_in_place(db, other_bytes);
       },
       BrainFreshness::Declined},
      {"the copied content seen again", {}, BrainFreshness::Build},
      {"built of the copy", {}, BrainFreshness::Current},
      {"the first brain written back, its size and modification time kept",
       [&] {
         struct stat now {};
         ASSERT_EQ(::stat(db.c_str(), &now), 0);
         write_in_place(db, settled_bytes(paths[1]));
         const struct timespec times[2] = {now.st_atim, now.st_mtim};
         ASSERT_EQ(::utimensat(AT_FDCWD, db.c_str(), times, 0), 0);
         struct stat after {};
         ASSERT_EQ(::stat(db.c_str(), &after), 0);
         ASSERT_EQ(now.st_size, after.st_size);
       },
       BrainFreshness::Declined},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.before) step.before();
    BrainFreshness seen{};
    ASSERT_TRUE(use(cache, db, &seen));
    EXPECT_EQ(step.expected, seen);
  }
}

TEST_F(BrainCacheTest, NoStateIsBuiltMomentsAfterTheMainFileChanged) {
  struct Case {
    const char* what;
    std::int64_t margin_ns;
    BrainFreshness second_use;
  };
  const Case cases[] = {
      {"a file written within the margin", std::int64_t{3600} * 1'000'000'000, BrainFreshness::Declined},
      {"no margin", 0, BrainFreshness::Build},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Cache& held_back = keep_forever(
        new Cache({4, std::chrono::seconds(60), std::chrono::seconds(3600), SIZE_MAX, c.margin_ns}));
    use(held_back, paths[0]);
    BrainFreshness seen{};
    use(held_back, paths[0], &seen);
    EXPECT_EQ(c.second_use, seen);
  }
}

// Four brains in turn, room for the states of two: the states built first
// stay, and every later use of their brains finds them current, instead of
// each state being dropped before its brain's next use.
TEST_F(BrainCacheTest, BrainsInSteadyUseKeepTheirStatesWhenMoreTakeTurnsThanFit) {
  constexpr std::size_t STATE = 1 << 20;
  constexpr std::size_t ROOM = 2 * STATE + 4 * BRAIN_CACHE_ENTRY_BYTES;
  Cache& small = keep_forever(new Cache({8, std::chrono::seconds(60), std::chrono::seconds(3600), ROOM, 0}));
  // One use, building (within the bound) as a builder does when asked.
  auto use_with_bound = [&](const std::filesystem::path& db) {
    brain::Connection reader = brain::Connection::open(db, brain::OpenMode::ReadOnly);
    struct stat st {};
    std::shared_ptr<CountingEntry> entry = small.entry_for(reader, st);
    std::unique_lock guard(entry->lock);
    FileWitness now;
    const BrainFreshness f = entry->freshen(st, now, 0);
    if (f != BrainFreshness::Build) return f;
    guard.unlock();
    if (!small.admit(*entry, STATE)) return BrainFreshness::Declined;
    guard.lock();
    entry->version = now;
    entry->pending.reset();
    guard.unlock();
    small.account(*entry, STATE);
    return f;
  };
  std::vector<std::vector<BrainFreshness>> rounds;
  for (int round = 0; round < 5; ++round) {
    rounds.emplace_back();
    for (const auto& db : paths) rounds.back().push_back(use_with_bound(db));
    EXPECT_LE(small.bytes(), ROOM);
  }
  using F = BrainFreshness;
  const std::vector<F> steady = {F::Current, F::Current, F::Declined, F::Declined};
  EXPECT_EQ((std::vector<F>{F::Declined, F::Declined, F::Declined, F::Declined}), rounds[0]);
  EXPECT_EQ((std::vector<F>{F::Build, F::Build, F::Declined, F::Declined}), rounds[1]);
  for (int round = 2; round < 5; ++round) EXPECT_EQ(steady, rounds[static_cast<std::size_t>(round)]) << round;

  // A brain used more often than a cached one takes its room.
  for (int i = 0; i < 2; ++i) {
    use_with_bound(paths[0]);
    use_with_bound(paths[2]);
  }
  EXPECT_EQ(F::Current, use_with_bound(paths[2]));
  EXPECT_EQ(F::Current, use_with_bound(paths[0]));
  EXPECT_LE(small.bytes(), ROOM);
}

// The sweeper thread runs until the process ends; a process that leaves
// while it sweeps exits cleanly.
TEST_F(BrainCacheTest, AProcessExitsCleanlyWhileItsSweeperRuns) {
  const pid_t child = fork();
  if (child == 0) {
    Cache& busy = keep_forever(
        new Cache({2, std::chrono::seconds(0), std::chrono::seconds(0), SIZE_MAX, 0}));  // sweeps back to back
    for (int i = 0; i < 50; ++i) use(busy, paths[static_cast<std::size_t>(i) % paths.size()]);
    std::exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace morvane::retrieval::brain_cache_test
