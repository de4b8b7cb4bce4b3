// The vector index: the index itself over synthetic vectors, its files and
// manifest, building, loading, catch-up and the process-wide registry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <thread>

#include "core/util/fs.h"
#include "embed/ann.h"
#include "embed/ann_engine.h"
#include "embed/brain_fixture.h"
#include "support/kill_and_reap.h"
#include "support/wait_until.h"

namespace morvane::embed {
namespace {

using testing::capture_stderr;
using testing::error_of;
using testing::MemorySpec;
using testing::random_unit_vector;
using testing::ScopedEnv;
using testing::TestBrain;

constexpr const char* MODEL = "bge-small-en-v1.5";

// ---------------------------------------------------------------------------
// The index over synthetic vectors

TEST(AnnIndexTest, UpsertReplacesTheVectorAndKeepsTheSize) {
  AnnIndex idx = AnnIndex::create(8, MODEL);
  auto a = random_unit_vector(8, 1);
  auto b = random_unit_vector(8, 2);
  idx.add(7, a);
  idx.add(9, random_unit_vector(8, 3));
  idx.add(7, b);
  EXPECT_EQ(idx.size(), 2u);
  EXPECT_EQ(idx.max_rowid_indexed(), 9);
  auto hits = idx.search(b, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rowid, 7);
  EXPECT_NEAR(hits[0].distance, 0.0f, 1e-3f);
}

TEST(AnnIndexTest, WrongLengthsAreErrorsNotCrashes) {
  AnnIndex idx = AnnIndex::create(384, MODEL);
  EXPECT_EQ(error_of([&] { idx.add(1, std::vector<float>(3, 1.0f)); }), "ann add: dim 3 != index dim 384");
  EXPECT_EQ(idx.size(), 0u);
  // An empty index answers without asking the engine, whatever the query.
  EXPECT_TRUE(idx.search(std::vector<float>(3, 1.0f), 5).empty());
  idx.add(1, random_unit_vector(384, 1));
  for (std::size_t len : {0u, 3u, 383u, 385u}) {
    EXPECT_EQ(error_of([&] { idx.search(std::vector<float>(len, 0.5f), 5); }),
              "usearch search: Vector length must match index dimensionality")
        << len;
  }
  EXPECT_TRUE(idx.search(std::vector<float>(3, 1.0f), 0).empty());  // k = 0
}

TEST(AnnIndexTest, RemoveOfAnAbsentKeyIsNoError) {
  AnnIndex idx = AnnIndex::create(4, MODEL);
  idx.add(1, random_unit_vector(4, 1));
  idx.remove(2);
  idx.remove(1);
  idx.remove(1);
  EXPECT_EQ(idx.size(), 0u);
  EXPECT_FALSE(idx.contains(1));
  EXPECT_EQ(idx.max_rowid_indexed(), 1);  // removals never lower the mark
}

TEST(AnnIndexTest, SingleAddsGrowTheCapacityInSteps) {
  AnnIndex idx = AnnIndex::create(4, MODEL);
  EXPECT_EQ(idx.capacity(), 0u);
  idx.add(1, random_unit_vector(4, 1));
  EXPECT_GE(idx.capacity(), 128u);  // 2 * max(0 + 1, 64), rounded up by the engine
  std::size_t cap = idx.capacity();
  std::int64_t key = 2;
  for (; idx.size() < cap; ++key) idx.add(key, random_unit_vector(4, static_cast<std::uint32_t>(key)));
  EXPECT_EQ(idx.capacity(), cap);  // no reserve while there was room
  idx.add(key, random_unit_vector(4, 99999));
  EXPECT_GE(idx.capacity(), 2 * (cap + 1));
  EXPECT_EQ(idx.size(), cap + 1);
}

TEST(AnnIndexTest, ParallelAddFillsReservedCapacityAndReportsDuplicates) {
  AnnIndex idx = AnnIndex::create(16, MODEL);
  std::vector<std::pair<std::int64_t, std::vector<float>>> entries;
  for (int i = 1; i <= 5000; ++i) entries.emplace_back(i, random_unit_vector(16, static_cast<std::uint32_t>(i)));
  ASSERT_TRUE(idx.engine().index.try_reserve(unum::usearch::index_limits_t(5000, idx.engine().contexts)));
  parallel_add(idx, entries);
  EXPECT_EQ(idx.size(), 5000u);
  // The graph depends on the order the workers happened to insert in, and
  // its search is approximate: one stored vector may be missed, so recall
  // over many of them is what shows every entry went in whole.
  std::size_t found = 0;
  for (std::size_t i = 0; i < entries.size(); i += 25) {
    auto hits = idx.search(entries[i].second, 1);
    if (!hits.empty() && hits[0].rowid == entries[i].first) ++found;
  }
  EXPECT_GE(found, 190u) << "of 200 stored vectors found as their own nearest";
  // Bulk adds do not replace keys: a duplicate is the first error.
  std::vector<std::pair<std::int64_t, std::vector<float>>> dup = {{1, entries[0].second}};
  EXPECT_EQ(error_of([&] { parallel_add(idx, dup); }).rfind("usearch add: ", 0), 0u);
}

TEST(AnnIndexTest, BulkWorkersFollowTheProcessorsThisThreadMayUse) {
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  std::size_t allowed = static_cast<std::size_t>(CPU_COUNT(&all));
  EXPECT_EQ(ann_bulk_workers(), std::min<std::size_t>(allowed, ANN_MAX_WORKERS));
  // One processor allowed (as under a one-CPU container): one worker.
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  std::size_t workers = ann_bulk_workers();
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(workers, 1u);
}

TEST(AnnIndexTest, SixtyFourThreadsSearchOneIndexWithoutFailure) {
  AnnIndex idx = AnnIndex::create(32, MODEL);
  for (int i = 1; i <= 2000; ++i) idx.add(i, random_unit_vector(32, static_cast<std::uint32_t>(i)));
  AnnSlot slot(std::move(idx));
  std::atomic<int> failures{0};
  std::atomic<int> wrong{0};
  std::barrier start(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int q = 0; q < 40; ++q) {
        int target = 1 + (t * 40 + q) % 2000;
        try {
          std::shared_lock read(slot.lock);
          auto hits = slot.index.search(random_unit_vector(32, static_cast<std::uint32_t>(target)), 10);
          if (hits.size() != 10 || hits[0].rowid != target) ++wrong;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
}

TEST(AnnScalarKindTest, EnvironmentTable) {
  struct Case {
    std::optional<std::string> value;
    const char* text;
    const char* warning;
  } cases[] = {
      {std::nullopt, "f16", ""},
      {"f32", "f32", ""},
      {"f16", "f16", ""},
      {"i8", "i8", ""},
      {"F16", "f16", "morvane-brain: unknown MORVANE_ANN_QUANTIZATION 'F16', using f16\n"},
      {" f32", "f16", "morvane-brain: unknown MORVANE_ANN_QUANTIZATION ' f32', using f16\n"},
      {std::string("\xff", 1), "f16", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env(ANN_QUANTIZATION_ENV, c.value);
    std::string_view text;
    std::string err = capture_stderr([&] { text = scalar_kind_text(ann_scalar_kind()); });
    EXPECT_EQ(text, c.text) << c.value.value_or("<unset>");
    EXPECT_EQ(err, c.warning);
  }
}

TEST(AnnScalarKindTest, EveryKindSearches) {
  for (const char* kind : {"f32", "f16", "i8"}) {
    ScopedEnv env(ANN_QUANTIZATION_ENV, std::string(kind));
    AnnIndex idx = AnnIndex::create(16, MODEL);
    for (int i = 1; i <= 50; ++i) idx.add(i, random_unit_vector(16, static_cast<std::uint32_t>(i)));
    auto hits = idx.search(random_unit_vector(16, 17), 1);
    ASSERT_EQ(hits.size(), 1u) << kind;
    EXPECT_EQ(hits[0].rowid, 17) << kind;
  }
}

// ---------------------------------------------------------------------------
// Building from the database

std::vector<float> vec4(std::uint32_t seed) { return random_unit_vector(4, seed); }

TEST(AnnBuildTest, EmptyBrain) {
  TestBrain brain;
  AnnHandle h = handle_for_query(brain.conn(), 4, MODEL);
  std::shared_lock read(h->lock);
  EXPECT_EQ(h->index.size(), 0u);
  EXPECT_EQ(h->index.max_rowid_indexed(), 0);
  EXPECT_FALSE(h->index.is_stale(brain.conn()));
  EXPECT_TRUE(h->index.search(vec4(1), 5).empty());
}

TEST(AnnBuildTest, OnlyIndexableRowsAndWrongSizeBlobsAdvanceTheMark) {
  TestBrain brain;
  std::int64_t ok = brain.add({.id = "A", .text = "a", .vector = vec4(1)});
  std::int64_t short_blob = brain.add({.id = "B", .text = "b", .vector = std::vector<float>(3, 0.5f)});
  std::int64_t other_model = brain.add({.id = "C", .text = "c", .vector = vec4(3), .model = "bge-m3"});
  std::int64_t invalid = brain.add({.id = "D", .text = "d", .vector = vec4(4), .invalidated = true});
  std::int64_t superseded = brain.add({.id = "E", .text = "e", .vector = vec4(5), .superseded = true});
  std::int64_t bare = brain.add({.id = "F", .text = "f"});

  AnnIndex idx = AnnIndex::build_from_conn(brain.conn(), 4, MODEL);
  EXPECT_EQ(idx.size(), 1u);
  EXPECT_TRUE(idx.contains(ok));
  for (auto r : {short_blob, other_model, invalid, superseded, bare}) EXPECT_FALSE(idx.contains(r)) << r;
  EXPECT_EQ(idx.max_rowid_indexed(), short_blob);
  EXPECT_FALSE(idx.sidecar().has_value());
  // The newest row has no vector: the index stays stale, and a catch-up
  // finds nothing to add and changes nothing.
  EXPECT_TRUE(idx.is_stale(brain.conn()));
  idx.reconcile(brain.conn());
  EXPECT_EQ(idx.size(), 1u);
  EXPECT_EQ(idx.max_rowid_indexed(), short_blob);
  EXPECT_TRUE(idx.is_stale(brain.conn()));
}

TEST(AnnBuildTest, CatchUpAddsNewRowsAndRemovesInvalidatedOnes) {
  TestBrain brain;
  std::int64_t a = brain.add({.id = "A", .text = "a", .vector = vec4(1)});
  std::int64_t b = brain.add({.id = "B", .text = "b", .vector = vec4(2)});
  AnnHandle h = handle_for_query(brain.conn(), 4, MODEL);
  std::int64_t c = brain.add({.id = "C", .text = "c", .vector = vec4(3)});
  brain.exec("UPDATE memories SET invalidated_at = '2021-01-01T00:00:00Z' WHERE memory_id = 'A'");
  brain.exec("UPDATE memories SET superseded_by = 'C' WHERE memory_id = 'B'");
  AnnHandle again = handle_for_query(brain.conn(), 4, MODEL);
  EXPECT_EQ(again, h);
  std::shared_lock read(h->lock);
  EXPECT_FALSE(h->index.contains(a));
  EXPECT_FALSE(h->index.contains(b));
  EXPECT_TRUE(h->index.contains(c));
  EXPECT_EQ(h->index.max_rowid_indexed(), c);
}

TEST(AnnBuildTest, ARowEmbeddedLateBelowTheMarkStaysOutUntilARebuild) {
  TestBrain brain;
  std::int64_t late = brain.add({.id = "LATE", .text = "late"});
  brain.add({.id = "B", .text = "b", .vector = vec4(2)});
  AnnIndex idx = AnnIndex::build_from_conn(brain.conn(), 4, MODEL);
  auto blob = encode_embedding(vec4(1));
  auto s = brain.conn().prepare("UPDATE memories SET embedding = ?1, embedding_model = ?2 WHERE memory_id = 'LATE'");
  s.bind_blob(1, blob.data(), blob.size());
  s.bind(2, MODEL);
  s.run();
  idx.reconcile(brain.conn());
  EXPECT_FALSE(idx.contains(late));
  EXPECT_TRUE(AnnIndex::build_from_conn(brain.conn(), 4, MODEL).contains(late));
}

// Clustered unit vectors (sentence embeddings are far from uniform) and
// recall@10 of an index against exact cosine over the finite ones.
struct ClusteredRows {
  static constexpr std::size_t DIM = 24;
  std::vector<std::vector<float>> vectors;
  std::vector<std::vector<float>> queries;

  explicit ClusteredRows(std::size_t count) {
    std::mt19937 gen(11);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    for (std::size_t i = 0; i < count; ++i) {
      auto v = random_unit_vector(DIM, static_cast<std::uint32_t>(1 + i % 40));
      for (float& x : v) x += 0.15f * noise(gen);
      vectors.push_back(normalised(v));
    }
    for (std::size_t q = 0; q < 60; ++q) {
      auto v = vectors[(q * 37) % count];
      for (float& x : v) x += 0.05f * noise(gen);
      queries.push_back(normalised(v));
    }
  }

  static std::vector<float> normalised(std::vector<float> v) {
    float n = 0.0f;
    for (float x : v) n += x * x;
    for (float& x : v) x /= std::sqrt(n);
    return v;
  }

  // `rowid_of[i]` is the rowid vector i was stored under.
  double recall(const AnnIndex& idx, const std::vector<std::int64_t>& rowid_of) const {
    std::size_t found = 0;
    for (const auto& q : queries) {
      std::vector<std::pair<float, std::int64_t>> exact;
      for (std::size_t i = 0; i < vectors.size(); ++i) exact.emplace_back(cosine_similarity(q, vectors[i]), rowid_of[i]);
      std::partial_sort(exact.begin(), exact.begin() + 10, exact.end(), [](auto& a, auto& b) { return a.first > b.first; });
      std::set<std::int64_t> truth;
      for (std::size_t i = 0; i < 10; ++i) truth.insert(exact[i].second);
      for (const auto& hit : idx.search(q, 10)) found += truth.count(hit.rowid);
    }
    return static_cast<double>(found) / static_cast<double>(queries.size() * 10);
  }
};

TEST(AnnBuildTest, NonFiniteBlobsFromOtherProgramsStayOutAndRecallHolds) {
  // Another program sharing the file wrote vectors holding NaN or infinity,
  // the first of them before any finite row (the graph's entry point).
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  auto poisoned = [&](std::size_t i) {
    std::vector<float> v(ClusteredRows::DIM, 0.2f);
    v[i % v.size()] = i % 3 == 0 ? inf : (i % 3 == 1 ? -inf : nan);
    if (i % 2 == 0) std::fill(v.begin(), v.end(), nan);
    return v;
  };
  ClusteredRows data(1500);
  TestBrain brain;
  std::vector<std::int64_t> rowid_of;
  std::vector<std::int64_t> bad;
  auto add_rows = [&](std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
      if (i % 100 == 0) {
        bad.push_back(brain.add({.id = "bad" + std::to_string(i), .text = "x", .vector = poisoned(i)}));
      }
      rowid_of.push_back(brain.add({.id = "m" + std::to_string(i), .text = "x", .vector = data.vectors[i]}));
    }
  };

  add_rows(0, 1000);
  AnnIndex built = AnnIndex::build_from_conn(brain.conn(), ClusteredRows::DIM, MODEL);
  EXPECT_EQ(built.size(), 1000u);
  EXPECT_EQ(built.max_rowid_indexed(), rowid_of.back());

  // The catch-up meets them as well.
  add_rows(1000, 1500);
  built.reconcile(brain.conn());
  EXPECT_EQ(built.size(), 1500u);
  for (auto r : bad) EXPECT_FALSE(built.contains(r)) << r;
  EXPECT_GE(data.recall(built, rowid_of), 0.95);

  // A single add of such a vector is refused and changes nothing.
  EXPECT_EQ(error_of([&] { built.add(rowid_of[7], poisoned(7)); }), "ann add: vector holds a non-finite value");
  EXPECT_TRUE(built.contains(rowid_of[7]));
  EXPECT_EQ(built.size(), 1500u);
}

TEST(AnnBuildTest, InMemoryDatabaseBuildsEveryTimeAndRegistersNothing) {
  auto conn = brain::Connection::open_memory();
  brain::initialize(conn);
  testing::TestBrain::add_memory_row(conn, {.id = "A", .text = "a", .vector = vec4(1)});
  EXPECT_FALSE(AnnIndex::sidecar_for(conn).has_value());
  AnnHandle h1 = handle_for_query(conn, 4, MODEL);
  AnnHandle h2 = handle_for_query(conn, 4, MODEL);
  EXPECT_NE(h1, h2);
  EXPECT_EQ(h1->index.size(), 1u);
  EXPECT_EQ(cached_handle(conn), nullptr);
  on_invalidate(conn, "A");
  invalidate_sidecar(conn);
  h1->index.save();  // no sidecar: nothing to do
}

TEST(AnnBuildTest, SidecarPaths) {
  TestBrain brain;
  auto file = AnnIndex::sidecar_for(brain.conn());
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(*file, std::filesystem::canonical(brain.dir()) / "brain.usearch");
  EXPECT_EQ(AnnIndex::manifest_path(*file).filename(), "brain.usearch.json");
  TestBrain bare("brain");
  EXPECT_EQ(AnnIndex::sidecar_for(bare.conn())->filename(), "brain.usearch");
}

// ---------------------------------------------------------------------------
// Files: save, load, and every manifest problem that forces a rebuild

// A brain with three embedded rows whose index files were saved; then row A
// loses its vector, so a loaded index still holds A and a rebuilt one not.
struct SavedBrain {
  TestBrain brain;
  std::int64_t a = 0;

  SavedBrain() {
    a = brain.add({.id = "A", .text = "a", .vector = vec4(1)});
    brain.add({.id = "B", .text = "b", .vector = vec4(2)});
    brain.add({.id = "C", .text = "c", .vector = vec4(3)});
    AnnIndex idx = AnnIndex::open_or_build(brain.conn(), 4, MODEL);
    idx.save();
    brain.exec("UPDATE memories SET embedding = NULL, embedding_model = NULL WHERE memory_id = 'A'");
  }
  std::string manifest() { return util::read_file(brain.manifest_file()); }
  void write_manifest(const std::string& text) { util::write_file_atomic(brain.manifest_file(), text); }
  bool loads(std::size_t dim = 4, const char* model = MODEL) {
    AnnIndex idx = AnnIndex::open_or_build(brain.conn(), dim, model);
    EXPECT_EQ(idx.sidecar(), AnnIndex::sidecar_for(brain.conn()));
    return idx.contains(a);
  }
};

TEST(AnnFilesTest, SaveWritesTheCompactManifest) {
  SavedBrain s;
  EXPECT_EQ(s.manifest(),
            "{\"schema_version\":2,\"dim\":4,\"model_id\":\"bge-small-en-v1.5\",\"max_rowid_indexed\":3,"
            "\"count\":3,\"quant\":\"f16\"}");
  EXPECT_TRUE(s.loads());
  // A freshly loaded index searches (its thread contexts survive the load).
  AnnIndex loaded = AnnIndex::open_or_build(s.brain.conn(), 4, MODEL);
  auto hits = loaded.search(vec4(2), 3);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].rowid, 2);
  // No temporary files are left beside the brain.
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(s.brain.dir())) {
    std::string name = e.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    ++files;
  }
  EXPECT_GE(files, 3u);
}

// The temporary files in `dir`; with a pid, only those that process names.
std::vector<std::string> save_temporaries(const std::filesystem::path& dir, pid_t writer = 0) {
  std::string mark = writer > 0 ? ".tmp-" + std::to_string(writer) + "-" : ".tmp";
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.find(mark) != std::string::npos) out.push_back(name);
  }
  return out;
}

// Whether a temporary of `writer` in `dir` is locked by it: a writer holds
// the lock from just after it creates the file until it renames it.
bool holds_a_temporary(const std::filesystem::path& dir, pid_t writer) {
  for (const std::string& name : save_temporaries(dir, writer)) {
    int fd = ::open((dir / name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    if (locked) return true;
  }
  return false;
}

// A process that saves its index over and over, stopped (SIGSTOP) at a
// moment it holds its locked temporary file: it is frozen mid-save. (Stopped
// between creating the file and locking it, its file looks like a killed
// writer's, and a save may rightly remove it.)
class SaverInTheMiddle {
 public:
  explicit SaverInTheMiddle(TestBrain& brain) : dir_(brain.dir()) {
    pid_ = ::fork();
    if (pid_ == 0) {
      try {
        auto conn = brain::Connection::open(brain.path(), brain::OpenMode::ReadWrite);
        AnnIndex idx = AnnIndex::open_or_build(conn, 64, MODEL);
        for (;;) idx.save();
      } catch (...) {
      }
      ::_exit(1);
    }
    for (;;) {
      int status = 0;
      if (pid_ < 0 || ::waitpid(pid_, &status, WNOHANG) != 0) {
        ADD_FAILURE() << "the saver ended";
        return;
      }
      if (!save_temporaries(dir_, pid_).empty()) {
        ::kill(pid_, SIGSTOP);
        ::waitpid(pid_, &status, WUNTRACED);
        if (holds_a_temporary(dir_, pid_)) return;  // frozen with its locked temporary on disk
        ::kill(pid_, SIGCONT);
      }
      std::this_thread::yield();
    }
  }
  ~SaverInTheMiddle() { kill(); }

  void kill() { morvane::testing::kill_and_reap(pid_); }

 private:
  std::filesystem::path dir_;
  pid_t pid_ = -1;
};

TEST(AnnFilesTest, SavesKilledMidwayLeaveNothingAfterTheNextSave) {
  TestBrain brain;
  for (int i = 1; i <= 3000; ++i) {
    brain.add({.id = "m" + std::to_string(i), .text = "x", .vector = random_unit_vector(64, static_cast<std::uint32_t>(i))});
  }
  // Leftovers of killed savers; one of an earlier way of writing manifests.
  for (int round = 0; round < 3; ++round) SaverInTheMiddle(brain).kill();
  util::write_file_atomic(brain.dir() / ".brain.usearch.json.tmp.4242.0.1f", "{}");
  ASSERT_GE(save_temporaries(brain.dir()).size(), 2u);

  // A saver that is alive keeps its temporary, whatever others do meanwhile.
  SaverInTheMiddle live(brain);
  AnnIndex idx = AnnIndex::open_or_build(brain.conn(), 64, MODEL);
  idx.save();
  EXPECT_EQ(save_temporaries(brain.dir()).size(), 1u);
  live.kill();
  idx.save();
  EXPECT_TRUE(save_temporaries(brain.dir()).empty());
  AnnIndex loaded = AnnIndex::open_or_build(brain.conn(), 64, MODEL);
  EXPECT_EQ(loaded.size(), 3000u);
  EXPECT_TRUE(loaded.contains(1234));
}

TEST(AnnFilesTest, ManifestTable) {
  const std::string good =
      R"({"schema_version":2,"dim":4,"model_id":"bge-small-en-v1.5","max_rowid_indexed":3,"count":3,"quant":"f16"})";
  struct Case {
    const char* name;
    std::string manifest;
    bool loads;
  } cases[] = {
      {"as saved", good, true},
      {"keys reordered, unknown key, blanks",
       R"( { "quant":"f16", "count":3, "extra":[1], "max_rowid_indexed":3, "model_id":"bge-small-en-v1.5", "dim":4, "schema_version":2 } )",
       true},
      {"array form", R"([2,4,"bge-small-en-v1.5",3,3,"f16"])", true},
      {"array form, five values", R"([2,4,"bge-small-en-v1.5",3,3])", false},
      {"array form, wrong order", R"([4,2,"bge-small-en-v1.5",3,3,"f16"])", false},
      {"other model", R"({"schema_version":2,"dim":4,"model_id":"bge-m3","max_rowid_indexed":3,"count":3,"quant":"f16"})", false},
      {"other dim", R"({"schema_version":2,"dim":8,"model_id":"bge-small-en-v1.5","max_rowid_indexed":3,"count":3,"quant":"f16"})", false},
      {"other quant", R"({"schema_version":2,"dim":4,"model_id":"bge-small-en-v1.5","max_rowid_indexed":3,"count":3,"quant":"f32"})", false},
      {"schema version 1", R"({"schema_version":1,"dim":4,"model_id":"bge-small-en-v1.5","max_rowid_indexed":3,"count":3,"quant":"f16"})", false},
      {"count one more", R"({"schema_version":2,"dim":4,"model_id":"bge-small-en-v1.5","max_rowid_indexed":3,"count":4,"quant":"f16"})", false},
      {"count one less", R"({"schema_version":2,"dim":4,"model_id":"bge-small-en-v1.5","max_rowid_indexed":3,"count":2,"quant":"f16"})", false},
      {"missing key", R"({"schema_version":2,"dim":4,"model_id":"bge-small-en-v1.5","max_rowid_indexed":3,"count":3})", false},
      {"dim as text", R"({"schema_version":2,"dim":"4","model_id":"bge-small-en-v1.5","max_rowid_indexed":3,"count":3,"quant":"f16"})", false},
      {"dim as float", R"({"schema_version":2,"dim":4.0,"model_id":"bge-small-en-v1.5","max_rowid_indexed":3,"count":3,"quant":"f16"})", false},
      {"negative count", R"({"schema_version":2,"dim":4,"model_id":"bge-small-en-v1.5","max_rowid_indexed":3,"count":-3,"quant":"f16"})", false},
      {"mark as float", R"({"schema_version":2,"dim":4,"model_id":"bge-small-en-v1.5","max_rowid_indexed":3.5,"count":3,"quant":"f16"})", false},
      {"model as number", R"({"schema_version":2,"dim":4,"model_id":7,"max_rowid_indexed":3,"count":3,"quant":"f16"})", false},
      {"null quant", R"({"schema_version":2,"dim":4,"model_id":"bge-small-en-v1.5","max_rowid_indexed":3,"count":3,"quant":null})", false},
      {"duplicate key", R"({"schema_version":2,"dim":4,"dim":4,"model_id":"bge-small-en-v1.5","max_rowid_indexed":3,"count":3,"quant":"f16"})", false},
      {"not JSON", "{\"schema_version\":2,", false},
      {"empty", "", false},
      {"a number", "2", false},
  };
  for (const auto& c : cases) {
    SavedBrain s;
    s.write_manifest(c.manifest);
    EXPECT_EQ(s.loads(), c.loads) << c.name;
  }
}

TEST(AnnFilesTest, MismatchesRequestedByTheCaller) {
  SavedBrain s;
  EXPECT_FALSE(s.loads(4, "bge-m3"));
  SavedBrain t;
  EXPECT_FALSE(t.loads(8, MODEL));
  SavedBrain u;
  EXPECT_TRUE(u.loads(4, MODEL));
}

TEST(AnnFilesTest, MissingFilesRebuild) {
  SavedBrain s;
  std::filesystem::remove(s.brain.manifest_file());
  EXPECT_FALSE(s.loads());
  SavedBrain t;
  std::filesystem::remove(t.brain.index_file());
  EXPECT_FALSE(t.loads());
}

TEST(AnnFilesTest, QuantisationChangeRebuilds) {
  SavedBrain s;
  {
    ScopedEnv env(ANN_QUANTIZATION_ENV, std::string("f32"));
    EXPECT_FALSE(s.loads());
  }
  SavedBrain t;
  ScopedEnv env(ANN_QUANTIZATION_ENV, std::string("F16"));  // unknown: f16 with a warning
  bool loaded = false;
  std::string err = capture_stderr([&] { loaded = t.loads(); });
  EXPECT_TRUE(loaded);
  EXPECT_NE(err.find("morvane-brain: unknown MORVANE_ANN_QUANTIZATION 'F16', using f16\n"), std::string::npos);
}

TEST(AnnFilesTest, AnIndexFileNewerThanItsManifestStillOpens) {
  // Replaced by an index of another dimension, by one of another size, and
  // by garbage: each opens, rebuilt from the database.
  {
    SavedBrain s;
    AnnIndex other = AnnIndex::create(8, MODEL);
    other.add(1, random_unit_vector(8, 1));
    other.add(2, random_unit_vector(8, 2));
    other.add(3, random_unit_vector(8, 3));
    ASSERT_TRUE(other.engine().index.save(s.brain.index_file().c_str()));
    EXPECT_FALSE(s.loads());
  }
  {
    SavedBrain s;
    AnnIndex other = AnnIndex::create(4, MODEL);
    other.add(1, vec4(1));
    ASSERT_TRUE(other.engine().index.save(s.brain.index_file().c_str()));
    EXPECT_FALSE(s.loads());
  }
  {
    SavedBrain s;
    util::write_file_atomic(s.brain.index_file(), "not an index");
    EXPECT_FALSE(s.loads());
  }
}

TEST(AnnFilesTest, LoadedIndexCatchesUpAndDropsInvalidatedRows) {
  SavedBrain s;
  std::int64_t d = s.brain.add({.id = "D", .text = "d", .vector = vec4(4)});
  s.brain.exec("UPDATE memories SET invalidated_at = '2021-01-01T00:00:00Z' WHERE memory_id = 'B'");
  AnnIndex idx = AnnIndex::open_or_build(s.brain.conn(), 4, MODEL);
  EXPECT_TRUE(idx.contains(s.a));  // loaded, not rebuilt
  EXPECT_TRUE(idx.contains(d));
  EXPECT_FALSE(idx.contains(2));
  EXPECT_EQ(idx.max_rowid_indexed(), d);
  EXPECT_EQ(idx.size(), 3u);
}

// ---------------------------------------------------------------------------
// The registry

TEST(AnnRegistryTest, OpenRegistersSavesOnceInTheBackgroundAndReusesTheHandle) {
  TestBrain brain;
  brain.add({.id = "A", .text = "a", .vector = vec4(1)});
  EXPECT_EQ(cached_handle(brain.conn()), nullptr);
  AnnHandle h = handle_for_query(brain.conn(), 4, MODEL);
  EXPECT_EQ(cached_handle(brain.conn()), h);
  // Another connection to the same file finds the same index, whatever it asks.
  auto other = brain.open_again();
  EXPECT_EQ(handle_for_query(other, 8, "bge-m3"), h);
  // The background save writes the manifest last, by renaming it into place.
  EXPECT_TRUE(morvane::testing::wait_until([&] { return std::filesystem::exists(brain.manifest_file()); }));
}

TEST(AnnRegistryTest, ConcurrentFirstOpensShareOneHandle) {
  TestBrain brain;
  for (int i = 1; i <= 200; ++i) {
    brain.add({.id = "M" + std::to_string(i), .text = "t" + std::to_string(i), .vector = vec4(static_cast<std::uint32_t>(i))});
  }
  std::barrier start(8);
  std::vector<AnnHandle> got(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto conn = brain.open_again();
      start.arrive_and_wait();
      got[i] = handle_for_query(conn, 4, MODEL);
    });
  }
  for (auto& t : threads) t.join();
  for (auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_EQ(got[0]->index.size(), 200u);
}

TEST(AnnRegistryTest, OnInvalidateRemovesFromTheLoadedIndexOnly) {
  TestBrain brain;
  std::int64_t a = brain.add({.id = "A", .text = "a", .vector = vec4(1)});
  on_invalidate(brain.conn(), "A");  // nothing loaded: nothing happens
  AnnHandle h = handle_for_query(brain.conn(), 4, MODEL);
  on_invalidate(brain.conn(), "NO-SUCH-MEMORY");
  EXPECT_TRUE(h->index.contains(a));
  on_invalidate(brain.conn(), "A");
  EXPECT_FALSE(h->index.contains(a));
}

TEST(AnnRegistryTest, InvalidateSidecarDropsTheEntryAndTheFiles) {
  TestBrain brain;
  brain.add({.id = "A", .text = "a", .vector = vec4(1)});
  AnnHandle h = handle_for_query(brain.conn(), 4, MODEL);
  save_all();
  ASSERT_TRUE(std::filesystem::exists(brain.index_file()));
  invalidate_sidecar(brain.conn());
  EXPECT_EQ(cached_handle(brain.conn()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(brain.index_file()));
  EXPECT_FALSE(std::filesystem::exists(brain.manifest_file()));
  // A holder of the dropped handle may still save: the files stay gone.
  {
    std::shared_lock read(h->lock);
    h->index.save();
  }
  EXPECT_FALSE(std::filesystem::exists(brain.index_file()));
  AnnHandle fresh = handle_for_query(brain.conn(), 4, MODEL);
  EXPECT_NE(fresh, h);
  EXPECT_EQ(fresh->index.size(), 1u);
}

TEST(AnnRegistryTest, SavesOverlappingSaveAllLeaveFilesThatLoad) {
  TestBrain brain;
  for (int i = 1; i <= 300; ++i) {
    brain.add({.id = "M" + std::to_string(i), .text = "t" + std::to_string(i), .vector = vec4(static_cast<std::uint32_t>(i))});
  }
  AnnHandle h = handle_for_query(brain.conn(), 4, MODEL);
  std::vector<std::thread> threads;
  std::barrier start(9);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      save_all();
    });
    threads.emplace_back([&] {
      start.arrive_and_wait();
      std::shared_lock read(h->lock);
      h->index.save();
    });
  }
  start.arrive_and_wait();
  for (int i = 0; i < 5; ++i) spawn_save(h);
  for (auto& t : threads) t.join();
  save_all();  // serialised behind any background save still running
  auto manifest = util::read_file(brain.manifest_file());
  EXPECT_NE(manifest.find("\"count\":300"), std::string::npos) << manifest;
  // The files load without a rebuild: the loaded index keeps a row whose
  // vector the database no longer has.
  brain.exec("UPDATE memories SET embedding = NULL WHERE memory_id = 'M1'");
  AnnIndex loaded = AnnIndex::open_or_build(brain.conn(), 4, MODEL);
  EXPECT_EQ(loaded.size(), 300u);
  EXPECT_TRUE(loaded.contains(1));
}

TEST(AnnRegistryTest, SaveFailuresArePrintedAndTheIndexStaysUsable) {
  TestBrain brain;
  brain.add({.id = "A", .text = "a", .vector = vec4(1)});
  AnnHandle h = handle_for_query(brain.conn(), 4, MODEL);
  save_all();
  // A directory where the manifest should go makes the manifest write fail.
  // The save the first query started on a thread of its own may put the
  // manifest back between the removal and the creation: then again. Once the
  // directory stands, no save can replace it.
  while (!std::filesystem::is_directory(brain.manifest_file())) {
    std::error_code ec;
    std::filesystem::remove(brain.manifest_file(), ec);
    std::filesystem::create_directory(brain.manifest_file(), ec);
  }
  std::string err = capture_stderr([] { save_all(); });
  // Other brains registered by earlier tests of this process may print too.
  bool found = false;
  std::size_t pos = 0;
  while (pos < err.size()) {
    std::size_t end = err.find('\n', pos);
    std::string line = err.substr(pos, end - pos);
    if (line.rfind("morvane-brain: ann save_all failed: manifest write: ", 0) == 0 &&
        line.find(brain.dir().filename().string()) != std::string::npos) {
      found = true;
    }
    pos = end == std::string::npos ? err.size() : end + 1;
  }
  EXPECT_TRUE(found) << err;
  std::shared_lock read(h->lock);
  EXPECT_EQ(h->index.search(vec4(1), 1).size(), 1u);
}

}  // namespace
}  // namespace morvane::embed
