#include "retrieval/brain_cache.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "retrieval/retrieval_test_support.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::retrieval::brain_cache_test {
namespace {

using testing::descriptors_on;
using testing::make_brain_file;

struct CountingEntry : BrainCacheEntry {
  explicit CountingEntry(const std::string& path) : BrainCacheEntry(path, "PRAGMA cache_size = -64") {}
  int drops = 0;
  void drop_state() override { ++drops; }
};

using Cache = BrainCache<CountingEntry>;

constexpr BrainCacheLimits LIMITS{2, std::chrono::seconds(60), std::chrono::seconds(3600)};

// One use of the brain at `db` through a connection of the caller's own,
// as a search would make it: the entry, with its connection opened.
std::shared_ptr<CountingEntry> use(Cache& cache, const std::filesystem::path& db, BrainFreshness* seen = nullptr) {
  brain::Connection reader = brain::Connection::open(db, brain::OpenMode::ReadOnly);
  struct stat st {};
  std::shared_ptr<CountingEntry> entry = cache.entry_for(reader, st);
  if (!entry) return nullptr;
  std::lock_guard guard(entry->lock);
  std::int64_t now = 0;
  const BrainFreshness f = entry->freshen(st, now);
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

// The sweeper thread runs until the process ends; a process that leaves
// while it sweeps exits cleanly.
TEST_F(BrainCacheTest, AProcessExitsCleanlyWhileItsSweeperRuns) {
  const pid_t child = fork();
  if (child == 0) {
    Cache& busy = keep_forever(new Cache({2, std::chrono::seconds(0), std::chrono::seconds(0)}));  // sweeps back to back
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
