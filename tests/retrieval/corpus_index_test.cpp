#include "retrieval/corpus_index.h"

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "retrieval/coverage.h"
#include "retrieval/fts_query.h"
#include "retrieval/fulltext_cache.h"
#include "retrieval/retrieval_test_support.h"
#include "support/process_maps.h"
#include "support/wait_until.h"

namespace morvane::retrieval {
namespace {

using testing::descriptors_on;
using testing::FixtureBrain;
using testing::make_brain_file;
using testing::write_as_another_program;

const std::vector<std::string> WORDS = {"alpha", "lph", "old_string", "string", "caf", "x1", "nul", "tail",
                                        "zz",    "a",   "_",          "1"};

std::vector<std::int64_t> like_counts(brain::Connection& conn, const std::vector<std::string>& words) {
  std::vector<std::int64_t> out;
  for (const std::string& w : words) {
    auto s = conn.prepare(
        "SELECT COUNT(*) FROM memories WHERE invalidated_at IS NULL AND lower(text) LIKE ?1 ESCAPE '\\'");
    std::string escaped;
    for (char ch : w) {
      if (ch == '\\' || ch == '%' || ch == '_') escaped += '\\';
      escaped += ch;
    }
    s.bind(1, "%" + escaped + "%");
    s.step();
    out.push_back(s.int64(0));
  }
  return out;
}

// The first use after a change declines; the next one, at the same file
// version, builds the index and answers.
// Counts from the index, once it is built (the uses before decline: the
// first sight of the content, and any within moments of a change of the
// file).
std::optional<CorpusCounts> settled_counts(brain::Connection& conn, const std::vector<std::string>& words) {
  std::optional<CorpusCounts> counts;
  morvane::testing::wait_until([&] { return (counts = indexed_document_frequencies(conn, words)).has_value(); });
  return counts;
}

// What a second use gets, for a connection the index never serves.
std::optional<CorpusCounts> second_use(brain::Connection& conn, const std::vector<std::string>& words) {
  if (auto counts = indexed_document_frequencies(conn, words)) return counts;
  return indexed_document_frequencies(conn, words);
}

class CorpusIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_corpus_indexes();
    const char* texts[] = {"ALPHA and Alphabet", "old_string vs oldXstring", "café au lait",
                           "x1y2 x1", "tab\there_nul", "nothing", "Strings everywhere: STRING"};
    int i = 0;
    for (const char* t : texts) brain.add_memory({.id = "m" + std::to_string(i++), .text = t});
    brain.add_memory({.id = "gone", .text = "alpha zz", .invalidated = true});
    // Text after a NUL byte is invisible to lower() and LIKE.
    auto s = brain.conn().prepare(
        "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, provenance_snapshot_json,"
        " created_at) VALUES ('nul', 'repo', 'fact', CAST(?1 AS TEXT), '', 0.5, '{}', '2025-01-01T00:00:00Z')");
    const std::string with_nul("head\0tail zz", 12);
    s.bind_blob(1, with_nul.data(), with_nul.size());
    s.run();
  }
  FixtureBrain brain;
};

TEST_F(CorpusIndex, CountsEqualTheLikeCounts) {
  EXPECT_FALSE(indexed_document_frequencies(brain.conn(), WORDS));  // first sight of this version
  auto counts = settled_counts(brain.conn(), WORDS);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->active, 8);
  EXPECT_EQ(counts->df, like_counts(brain.conn(), WORDS));
  EXPECT_EQ(corpus_token_idf(brain.conn(), WORDS), corpus_token_idf_by_scan(brain.conn(), WORDS));
}

// Neither cache maps the brain into memory, through the connections it
// keeps open or those its builds read through: another program may
// truncate the file or copy over it in place, and a read through a map past
// the file's new end would end the process with SIGBUS.
TEST_F(CorpusIndex, NeitherCacheMapsTheBrain) {
  clear_fulltext_indexes();
  const std::string expression = *fts_query("alpha string");
  std::atomic<int> mapped_while_building{0};
  set_fulltext_build_observer([&](FullTextBuildStage stage) {
    if (stage == FullTextBuildStage::AfterSnapshot && morvane::testing::process_maps(brain.path())) {
      ++mapped_while_building;
    }
  });
  auto settle = [&] {
    EXPECT_TRUE(settled_counts(brain.conn(), WORDS));
    EXPECT_TRUE(morvane::testing::wait_until([&] {
      return indexed_fulltext_search(brain.conn(), FullTextTable::Memories, expression, 5, {}).has_value();
    }));
  };
  settle();
  EXPECT_FALSE(morvane::testing::process_maps(brain.path()));
  // A commit of this process: both caches read the memory it added through
  // the connections they keep.
  brain.add_memory({.id = "later", .text = "alpha string later"});
  settle();
  EXPECT_FALSE(morvane::testing::process_maps(brain.path()));
  set_fulltext_build_observer({});
  EXPECT_EQ(mapped_while_building.load(), 0);
  clear_fulltext_indexes();
}

std::int64_t active_count(brain::Connection& conn) {
  auto s = conn.prepare("SELECT COUNT(*) FROM memories WHERE invalidated_at IS NULL");
  s.step();
  return s.int64(0);
}

// Writes of every kind between counts: those of this process's connections
// are followed at once, those of another program after a build, and every
// answer equals SQL's count for the file as it is.
TEST_F(CorpusIndex, WritesBetweenCountsAreFollowedExactly) {
  brain::Connection& writer = brain.conn();
  brain::Connection other = brain::Connection::open(brain.path(), brain::OpenMode::ReadWrite);
  brain::Connection reader = brain::Connection::open(brain.path(), brain::OpenMode::ReadOnly);
  std::mt19937 gen(7);
  const char* pieces[] = {"alpha", "ALPHA", "old_string", "Strings", "x1", "zz", "caf\xC3\xA9", "tail", "a_b", "12"};
  auto text = [&] {
    std::string t;
    for (int i = 0, n = 1 + static_cast<int>(gen() % 6); i < n; ++i) t += std::string(pieces[gen() % 10]) + " ";
    return t;
  };
  int next_id = 0;
  auto some_rowid = [&] {
    auto c = reader.prepare("SELECT rowid FROM memories WHERE memory_id NOT LIKE 'big%' ORDER BY random() LIMIT 1");
    return c.step() ? c.int64(0) : std::int64_t{0};
  };
  auto on_some = [&](brain::Connection& conn, const std::string& set) {
    conn.exec("UPDATE memories SET " + set + " WHERE rowid = " + std::to_string(some_rowid()));
  };
  struct Write {
    const char* what;
    std::function<void()> run;
    bool answered_at_once;
  };
  const std::vector<Write> writes = {
      {"a memory added", [&] { brain.add_memory({.id = "w" + std::to_string(next_id++), .text = text()}); }, true},
      {"an invalidated memory added",
       [&] { brain.add_memory({.id = "w" + std::to_string(next_id++), .text = text(), .invalidated = true}); }, true},
      {"a memory invalidated", [&] { on_some(writer, "invalidated_at = '2025-01-01T00:00:00Z'"); }, true},
      {"invalidations undone by another connection",
       [&] { other.exec("UPDATE memories SET invalidated_at = NULL WHERE rowid % 2 = 0 AND memory_id NOT LIKE 'big%'"); }, true},
      {"a text changed", [&] { on_some(other, "text = '" + text() + "'"); }, true},
      {"a rowid changed", [&] { on_some(writer, "rowid = (SELECT max(rowid) + 7 FROM memories)"); }, true},
      {"a memory deleted", [&] { writer.exec("DELETE FROM memories WHERE rowid = " + std::to_string(some_rowid())); },
       true},
      {"a memory replaced under its id",
       [&] {
         writer.exec("INSERT OR REPLACE INTO memories SELECT * FROM memories WHERE rowid = " +
                     std::to_string(some_rowid()));
       },
       true},
      {"writes in one transaction",
       [&] {
         brain::Transaction tx(writer);
         brain.add_memory({.id = "w" + std::to_string(next_id++), .text = text()});
         on_some(writer, "text = '" + text() + "'");
         tx.commit();
       },
       true},
      {"a transaction rolled back",
       [&] {
         brain::Transaction tx(writer);
         brain.add_memory({.id = "w" + std::to_string(next_id++), .text = "rolled back alpha"});
         on_some(writer, "invalidated_at = 'x'");
       },
       true},
      {"every memory deleted", [&] { writer.exec("DELETE FROM memories"); }, true},
      // A checkpoint that copies into the main file, even this process's
      // own, cannot show that nothing else wrote the file meanwhile: the
      // index is built anew. One with nothing to copy keeps it.
      {"a write and a checkpoint",
       [&] {
         writer.exec("INSERT INTO runs (run_id, project_id, task, started_at) VALUES ('r" +
                     std::to_string(next_id++) + "', 'p', 't', '2025-01-01T00:00:00Z')");
         writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
       },
       false},
      {"a checkpoint with nothing to copy",
       [&] {
         writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
         ASSERT_TRUE(settled_counts(reader, WORDS));
         writer.exec("PRAGMA wal_checkpoint(TRUNCATE)");
       },
       true},
      {"a memory large enough for the automatic checkpoint",
       [&] {
         // Invalidated, so the counts below need not read it.
         writer.exec(
             "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, "
             "provenance_snapshot_json, created_at, invalidated_at) VALUES ('big" + std::to_string(next_id++) +
             "', 'repo', 'fact', printf('%.5000000c', 'a'), '', 1, '{}', '2025-01-01', '2025-01-02')");
       },
       false},
      {"a memory added by another program",
       [&] {
         write_as_another_program(brain.path(),
                                  "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, "
                                  "provenance_snapshot_json, created_at) VALUES ('foreign" +
                                      std::to_string(next_id++) +
                                      "', 'repo', 'fact', 'alpha from afar', '', 1, '{}', '2025-01-01')");
       },
       false},
      {"a schema change",
       [&] { writer.exec("CREATE INDEX test_by_text" + std::to_string(next_id++) + " ON memories(created_at)"); },
       false},
  };
  ASSERT_TRUE(settled_counts(reader, WORDS));
  int at_once = 0;
  for (int step = 0; step < 80; ++step) {
    const Write& w = gen() % 3 == 0 ? writes[0] : writes[gen() % writes.size()];
    SCOPED_TRACE(std::string("step ") + std::to_string(step) + ": " + w.what);
    w.run();
    std::optional<CorpusCounts> counts = indexed_document_frequencies(reader, WORDS);
    if (w.answered_at_once) {
      ASSERT_TRUE(counts) << "not counted from the index at once";
      ++at_once;
    } else {
      EXPECT_FALSE(counts) << "a change this process cannot follow was taken as known";
      counts = settled_counts(reader, WORDS);
      ASSERT_TRUE(counts);
    }
    EXPECT_EQ(counts->active, active_count(reader));
    EXPECT_EQ(counts->df, like_counts(reader, WORDS));
  }
  EXPECT_GT(at_once, 40);
}

// A commit under way writes frames to the log before its header: nobody
// reads them yet, so the index answers on as it was.
TEST_F(CorpusIndex, FramesOfACommitUnderWayKeepTheIndex) {
  brain::Connection reader = brain::Connection::open(brain.path(), brain::OpenMode::ReadOnly);
  const auto before = like_counts(reader, WORDS);
  ASSERT_TRUE(settled_counts(reader, WORDS));
  const std::filesystem::path log = brain.path().string() + "-wal";
  const auto log_size = std::filesystem::file_size(log);
  brain::Connection writer = brain::Connection::open(brain.path(), brain::OpenMode::ReadWrite);
  writer.exec("PRAGMA cache_size = 2");  // spills the transaction's pages to the log before it commits
  {
    brain::Transaction tx(writer);
    FixtureBrain::add_memory_to(writer, {.id = "pending", .text = std::string(1 << 20, 'a') + " alpha zz"});
    ASSERT_GT(std::filesystem::file_size(log), log_size) << "nothing was written to the log yet";
    const auto counts = indexed_document_frequencies(reader, WORDS);
    ASSERT_TRUE(counts) << "declined while a commit was under way";
    EXPECT_EQ(counts->df, before);
  }  // rolled back
  const auto counts = indexed_document_frequencies(reader, WORDS);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->df, before);
}

TEST_F(CorpusIndex, DeclinesWhatItCannotServe) {
  EXPECT_FALSE(indexed_document_frequencies(brain.conn(), {"0%"}));
  EXPECT_FALSE(indexed_document_frequencies(brain.conn(), {""}));
  EXPECT_FALSE(indexed_document_frequencies(brain.conn(), {"Alpha"}));
  brain::Connection memory = brain::Connection::open_memory();
  brain::initialize(memory);
  EXPECT_FALSE(second_use(memory, {"alpha"}));
  // Inside a transaction the connection's own uncommitted rows count: the
  // weights are then taken on that connection.
  ASSERT_TRUE(settled_counts(brain.conn(), {"alpha"}));
  brain::Transaction tx(brain.conn());
  brain.add_memory({.id = "pending", .text = "alpha pending"});
  EXPECT_FALSE(second_use(brain.conn(), {"alpha"}));
  EXPECT_EQ(corpus_token_idf(brain.conn(), {"pending"}).at("pending"), std::log(10.0f / 2.0f));
}

// Readers count in parallel on whichever index they took while commits of
// another connection make others rebuild it: every answer is the exact
// count of one of the two states the brain went through.
TEST_F(CorpusIndex, CountsStayExactWhileAnotherConnectionWrites) {
  const char* toggle[] = {"UPDATE memories SET text = 'zz alpha Strings' WHERE memory_id = 'm5'",
                          "UPDATE memories SET text = 'nothing' WHERE memory_id = 'm5'"};
  brain::Connection writer = brain::Connection::open(brain.path(), brain::OpenMode::ReadWrite);
  // Word lists of different lengths, so marks are reused across lists.
  std::vector<std::vector<std::string>> lists;
  for (std::size_t n = 1; n <= WORDS.size(); ++n) {
    lists.emplace_back(WORDS.begin() + static_cast<std::ptrdiff_t>(n - 1), WORDS.end());
  }
  std::vector<std::vector<std::int64_t>> before, after;
  for (const auto& words : lists) before.push_back(like_counts(brain.conn(), words));
  writer.exec(toggle[0]);
  for (const auto& words : lists) after.push_back(like_counts(brain.conn(), words));
  writer.exec(toggle[1]);

  constexpr int THREADS = 16;
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      brain::Connection mine = brain::Connection::open(brain.path(), brain::OpenMode::ReadOnly);
      for (std::size_t i = static_cast<std::size_t>(t); !done.load() || i < static_cast<std::size_t>(t) + 40; ++i) {
        const std::size_t which = i % lists.size();
        auto counts = indexed_document_frequencies(mine, lists[which]);
        if (!counts) continue;
        ++answered;
        if (counts->df != before[which] && counts->df != after[which]) ++wrong;
      }
    });
  }
  for (int i = 0; i < 200; ++i) writer.exec(toggle[i % 2]);
  done = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong, 0);
  // Settled on the last state (the second toggle), every list is exact.
  for (std::size_t which = 0; which < lists.size(); ++which) {
    auto counts = settled_counts(brain.conn(), lists[which]);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->df, before[which]);
  }
  // Once the writes stop, each reader is answered on all but its first
  // tries at most.
  EXPECT_GE(answered, THREADS);
}

TEST_F(CorpusIndex, ConcurrentReaders) {
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  const auto expected = like_counts(brain.conn(), WORDS);
  ASSERT_TRUE(settled_counts(brain.conn(), WORDS));
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      brain::Connection mine = brain::Connection::open(brain.path(), brain::OpenMode::ReadOnly);
      for (int i = 0; i < 20; ++i) {
        auto counts = indexed_document_frequencies(mine, WORDS);
        if (!counts || counts->df != expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

// A clock the test moves by hand.
struct ManualClock {
  ManualClock() {
    set_corpus_index_clock([this] { return now; });
  }
  ~ManualClock() { set_corpus_index_clock({}); }
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

class CorpusIndexLifetime : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_corpus_indexes();
    {
      brain::Connection conn = brain::Connection::open(path, brain::OpenMode::ReadWriteCreate);
      brain::initialize(conn);
      FixtureBrain::add_memory_to(conn, {.id = "m1", .text = "alpha beta"});
      FixtureBrain::add_memory_to(conn, {.id = "m2", .text = "beta gamma"});
    }
    brain::Connection reader = brain::Connection::open(path, brain::OpenMode::ReadOnly);
    ASSERT_TRUE(settled_counts(reader, {"alpha"}));
  }
  void TearDown() override { clear_corpus_indexes(); }

  morvane::testing::TempDir dir;
  std::filesystem::path path = dir / "brain.db";
  ManualClock clock;
};

TEST_F(CorpusIndexLifetime, ClosesTheConnectionAfterAMinuteUnused) {
  ASSERT_GT(descriptors_on(path), 0);  // the index's own connection
  clock.now += CORPUS_INDEX_IDLE_CLOSE - std::chrono::seconds(1);
  sweep_corpus_indexes();
  EXPECT_GT(descriptors_on(path), 0);
  {  // a use restarts the minute
    brain::Connection reader = brain::Connection::open(path, brain::OpenMode::ReadOnly);
    EXPECT_TRUE(indexed_document_frequencies(reader, {"alpha"}));
  }
  clock.now += std::chrono::seconds(2);
  sweep_corpus_indexes();
  EXPECT_GT(descriptors_on(path), 0);
  clock.now += CORPUS_INDEX_IDLE_CLOSE;
  sweep_corpus_indexes();
  EXPECT_EQ(descriptors_on(path), 0);
  // The next use opens it again, and counts stay exact.
  brain::Connection reader = brain::Connection::open(path, brain::OpenMode::ReadOnly);
  auto counts = settled_counts(reader, {"beta", "alpha"});
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->df, (std::vector<std::int64_t>{2, 1}));
}

void remove_brain(const std::filesystem::path& db) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
}

TEST_F(CorpusIndexLifetime, ClosesTheConnectionOfARemovedOrReplacedFile) {
  const std::filesystem::path spare = dir / "spare.db";
  struct Case {
    const char* name;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"removed", [&] { remove_brain(path); }},
      {"replaced by a rename", [&] {
         make_brain_file(spare);
         std::filesystem::rename(spare, path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GT(descriptors_on(path), 0);
    c.change();
    sweep_corpus_indexes();  // well within the idle minute
    EXPECT_EQ(descriptors_on(path), 0);
    // The next case starts from a fresh brain at the path, indexed.
    remove_brain(path);
    make_brain_file(path);
    brain::Connection reader = brain::Connection::open(path, brain::OpenMode::ReadOnly);
    ASSERT_TRUE(settled_counts(reader, {"alpha"}));
  }
}

TEST_F(CorpusIndexLifetime, AUseOfARemovedFileClosesItsConnection) {
  // The caller's own connection keeps the removed file readable.
  brain::Connection reader = brain::Connection::open(path, brain::OpenMode::ReadOnly);
  const int with_reader = descriptors_on(path);
  remove_brain(path);
  EXPECT_FALSE(indexed_document_frequencies(reader, {"alpha"}));
  EXPECT_LT(descriptors_on(path), with_reader);
}

}  // namespace
}  // namespace morvane::retrieval
