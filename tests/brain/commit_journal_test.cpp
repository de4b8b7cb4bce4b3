// What this process's commits changed, as readers of the journal get it.
#include "brain/commit_journal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "brain/schema.h"
#include "brain/sqlite.h"
#include "support/temp_dir.h"

namespace morvane::brain {
namespace {

std::int64_t add_memory(Connection& conn, const std::string& id) {
  auto s = conn.prepare(
      "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, provenance_snapshot_json,"
      " created_at) VALUES (?1, 'repo', 'fact', 'some words', '', 1, '{}', '2025-01-01T00:00:00Z')");
  s.bind(1, id).run();
  auto r = conn.prepare("SELECT rowid FROM memories WHERE memory_id = ?1");
  r.bind(1, id);
  r.step();
  return r.int64(0);
}

// The wal-index header as it is now, through `conn`'s mapping.
WalIndexHeader header_of(Connection& conn, const std::string& path) {
  conn.exec("SELECT 1 FROM memories LIMIT 1");  // maps the wal-index
  const std::optional<WalIndexHeader> h = read_wal_index(conn.raw(), path);
  EXPECT_TRUE(h);
  return h.value_or(WalIndexHeader{});
}

TEST(CommitJournal, CommitsJoinEndToEndAndACountStartedOverNamesNoEarlierCommit) {
  morvane::testing::TempDir dir;
  const std::string path = (dir.path() / "brain.db").string();
  WalIndexHeader first, second;
  {
    Connection conn = Connection::open(path, OpenMode::ReadWriteCreate);
    initialize(conn);
    first = header_of(conn, path);
    const std::int64_t a = add_memory(conn, "a");
    second = header_of(conn, path);
    const auto one = commits_between(path, first, second);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ((*one)[0].memories, std::vector<std::int64_t>{a});
    const auto none = commits_between(path, second, second);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(commits_between(path, second, first));  // backwards
    add_memory(conn, "b");
  }
  // The last connection gone, SQLite starts the wal-index, and its count,
  // anew: the next commits carry the numbers of earlier ones.
  Connection conn = Connection::open(path, OpenMode::ReadWrite);
  const WalIndexHeader restarted = header_of(conn, path);
  const std::int64_t c = add_memory(conn, "c");
  const WalIndexHeader after_c = header_of(conn, path);
  const std::int64_t d = add_memory(conn, "d");
  const WalIndexHeader after_d = header_of(conn, path);
  ASSERT_LT(after_d.commits(), second.commits()) << "the count did not start over";
  // More commits, until the new count passes the numbers of the old one.
  WalIndexHeader latest = after_d;
  for (int i = 0; latest.commits() <= second.commits() + 1; ++i) {
    add_memory(conn, "e" + std::to_string(i));
    latest = header_of(conn, path);
  }
  // A state of the earlier count is joined to no state of the new one,
  // whatever the numbers say.
  EXPECT_FALSE(commits_between(path, first, after_c));
  EXPECT_FALSE(commits_between(path, first, latest));
  EXPECT_FALSE(commits_between(path, second, latest));
  const auto both = commits_between(path, restarted, after_d);
  ASSERT_TRUE(both);
  ASSERT_EQ(both->size(), 2u);
  EXPECT_EQ((*both)[0].memories, std::vector<std::int64_t>{c});
  EXPECT_EQ((*both)[1].memories, std::vector<std::int64_t>{d});
  // A state no commit of this process made (another program's) is no end.
  WalIndexHeader foreign = after_d;
  foreign.bytes[40] ^= 1;  // a checksum byte
  EXPECT_FALSE(commits_between(path, after_c, foreign));
  EXPECT_FALSE(commits_between(path, foreign, after_d));
}

// What the journal keeps is bounded: a commit changing more rows than one
// may keep is kept as untold, and commits of other files push the oldest
// out.
TEST(CommitJournal, KeepsWithinItsBoundsWhateverTheCommits) {
  morvane::testing::TempDir dir;
  const std::string path = (dir.path() / "brain.db").string();
  Connection conn = Connection::open(path, OpenMode::ReadWriteCreate);
  initialize(conn);
  const WalIndexHeader start = header_of(conn, path);
  conn.exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(COMMIT_JOURNAL_ROWS_PER_COMMIT + 1) +
      ") INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, "
      "provenance_snapshot_json, created_at) SELECT 'bulk' || i, 'repo', 'fact', 'x', '', 1, '{}', '2025' FROM n");
  const WalIndexHeader bulk = header_of(conn, path);
  const auto untold = commits_between(path, start, bulk);
  ASSERT_TRUE(untold);
  ASSERT_EQ(untold->size(), 1u);
  EXPECT_TRUE((*untold)[0].untold);
  EXPECT_TRUE((*untold)[0].memories.empty());

  add_memory(conn, "kept");
  const WalIndexHeader kept = header_of(conn, path);
  ASSERT_TRUE(commits_between(path, bulk, kept));
  // Commits to another file, as many as all files together may keep.
  const std::string other_path = (dir.path() / "other.db").string();
  Connection other = Connection::open(other_path, OpenMode::ReadWriteCreate);
  initialize(other);
  other.exec("CREATE TABLE IF NOT EXISTS filler (x)");
  auto fill = other.prepare("INSERT INTO filler VALUES (1)");
  for (std::size_t i = 0; i < COMMIT_JOURNAL_KEPT_IN_ALL; ++i) {
    fill.reset();
    fill.run();
  }
  EXPECT_FALSE(commits_between(path, bulk, kept)) << "the oldest commit of all was not forgotten";
}

}  // namespace
}  // namespace morvane::brain
