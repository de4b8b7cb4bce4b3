// The caches of a brain (the full-text index, the coverage gate's word
// counts) against SQLite itself after what other programs do to the file
// between two requests: a backup copied over it in place, a copy renamed
// over it, checkpoints, the sqlite3 shell opening it, writing to it and
// restoring a backup into it. Each sequence runs on brains of its own; at
// every request, and for a while after the last step, every answer the
// caches give must be the one SQL gives on a fresh connection, row for row
// and bm25 for bm25, and the caches must come back to answering.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "brain/commit_journal.h"
#include "brain/sqlite.h"
#include "brain/wal_index.h"
#include "core/util/process.h"
#include "retrieval/corpus_index.h"
#include "retrieval/fts_query.h"
#include "retrieval/fulltext_cache.h"
#include "retrieval/retrieval_test_support.h"
#include "support/sqlite_shell.h"
#include "support/wait_until.h"

namespace morvane::retrieval {
namespace {

using testing::FixtureBrain;
using testing::MemoryRow;

namespace fs = std::filesystem;

const std::vector<std::string> WORDS = {"zebra", "walrus", "unicorn", "narwhal", "tests"};
const char* const QUERY = "zebra unicorn stripes walrus narwhal tests";

struct Answer {
  std::vector<std::pair<std::int64_t, double>> rows;  // rowid, bm25
  std::int64_t active = 0;
  std::vector<std::int64_t> df;
};

bool same(const Answer& a, const Answer& b) {
  if (a.active != b.active || a.df != b.df || a.rows.size() != b.rows.size()) return false;
  for (std::size_t i = 0; i < a.rows.size(); ++i) {
    if (a.rows[i].first != b.rows[i].first) return false;
    if (std::memcmp(&a.rows[i].second, &b.rows[i].second, sizeof(double)) != 0) return false;
  }
  return true;
}

std::string show(const Answer& a) {
  std::string s = "active " + std::to_string(a.active) + ", df";
  for (std::int64_t d : a.df) s += " " + std::to_string(d);
  s += ", rows";
  for (const auto& [rowid, bm25] : a.rows) {
    char buf[64];
    std::snprintf(buf, sizeof buf, " %lld:%.17g", static_cast<long long>(rowid), bm25);
    s += buf;
  }
  return s;
}

// What SQLite says for the file as it is, on a connection opened now;
// nullopt when it cannot read it (a file it takes for damaged).
std::optional<Answer> by_sql(const fs::path& db) try {
  brain::Connection conn = brain::Connection::open(db, brain::OpenMode::ReadOnly);
  Answer a;
  brain::Transaction read(conn);
  auto s = conn.prepare(
      "SELECT m.rowid, bm25(memories_fts) AS rank FROM memories_fts JOIN memories m ON m.memory_id = "
      "memories_fts.memory_id WHERE m.invalidated_at IS NULL AND m.superseded_by IS NULL AND memories_fts MATCH "
      "?1 ORDER BY rank ASC LIMIT 40");
  s.bind(1, *fts_query(QUERY));
  while (s.step()) a.rows.emplace_back(s.int64(0), s.real(1));
  auto active = conn.prepare("SELECT COUNT(*) FROM memories WHERE invalidated_at IS NULL");
  active.step();
  a.active = active.int64(0);
  for (const std::string& w : WORDS) {
    auto c = conn.prepare("SELECT COUNT(*) FROM memories WHERE invalidated_at IS NULL AND lower(text) LIKE ?1");
    c.bind(1, "%" + w + "%");
    c.step();
    a.df.push_back(c.int64(0));
  }
  read.commit();
  return a;
} catch (const morvane::Error&) {
  return std::nullopt;
}

// What the caches answer to a request on its own connection, as the server
// opens one per request; nullopt where either answered by SQL.
std::optional<Answer> by_caches(const fs::path& db) {
  brain::Connection conn = brain::Connection::open(db, brain::OpenMode::ReadWrite);
  auto rows = indexed_fulltext_search(conn, FullTextTable::Memories, *fts_query(QUERY), 40, {});
  auto counts = indexed_document_frequencies(conn, WORDS);
  if (!rows || !counts) return std::nullopt;
  Answer a;
  for (const RankedRow& r : *rows) a.rows.emplace_back(r.rowid, r.bm25);
  a.active = counts->active;
  a.df = counts->df;
  return a;
}

void settle() {
  wait_for_fulltext_builds();
  wait_for_corpus_index_builds();
}

// Another program: the sqlite3 shell, in a process of its own.
void shell(const fs::path& db, const std::string& sql) { morvane::testing::run_sqlite_shell(db, sql); }

void copy(const fs::path& from, const fs::path& to, bool keep_times) {
  util::ProcessOptions o;
  o.argv = keep_times ? std::vector<std::string>{"cp", "-p", from.string(), to.string()}
                      : std::vector<std::string>{"cp", from.string(), to.string()};
  o.timeout = std::chrono::seconds(60);
  ASSERT_TRUE(util::run_process(o).success());
}

void add_memories(brain::Connection& conn, const std::string& prefix, const std::string& text, int n) {
  conn.exec("BEGIN");
  for (int i = 0; i < n; ++i) {
    FixtureBrain::add_memory_to(conn, {.id = prefix + std::to_string(i), .text = text + " " + std::to_string(i)});
  }
  conn.exec("COMMIT");
}

// A closed brain file at `db` with `n` memories of `text`, its log
// checkpointed into it, and common filler.
void make_brain(const fs::path& db, const std::string& prefix, const std::string& text, int n) {
  brain::Connection conn = brain::Connection::open(db, brain::OpenMode::ReadWriteCreate);
  brain::initialize(conn);
  add_memories(conn, prefix + "-filler", "tests of the parser and the tests runner", 60);
  add_memories(conn, prefix, text, n);
  conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

// One commit of more pages than the automatic checkpoint waits for: the
// committing connection checkpoints the log into the file.
void write_past_the_checkpoint(brain::Connection& conn) {
  conn.exec("BEGIN");
  conn.exec(
      "INSERT INTO events (event_id, run_id, ts, kind, schema_version, payload_json) VALUES "
      "('big', 'r', 't', 'k', 1, hex(randomblob(2500000)))");
  FixtureBrain::add_memory_to(conn, {.id = "server-big", .text = "walrus stripes"});
  conn.exec("COMMIT");
}

// Cuts the file at `db` to half its length in place, from another process
// (closing a descriptor of it here would drop this process's locks on it).
void cut_to_half(const fs::path& db) {
  util::ProcessOptions o;
  o.argv = {"truncate", "-s", std::to_string(fs::file_size(db) / 2), db.string()};
  o.timeout = std::chrono::seconds(60);
  ASSERT_TRUE(util::run_process(o).success());
}

// Writes a byte no b-tree page starts with over the last leaf page of
// `table` in the file at `db` (its log checkpointed), from another
// process: what the table keeps there reads as damaged, the rest of the
// file as it was.
void damage_last_leaf(const fs::path& db, const std::string& table) {
  std::int64_t offset = 0;
  {
    brain::Connection conn = brain::Connection::open(db, brain::OpenMode::ReadWrite);
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    // The last leaf: rows of the index's segments, not its structure
    // record (a small rowid), which every query of the table reads.
    auto s = conn.prepare(
        "SELECT pageno, (SELECT page_size FROM pragma_page_size) FROM dbstat WHERE name = ?1 AND pagetype = 'leaf' "
        "ORDER BY path DESC LIMIT 1");
    s.bind(1, table);
    ASSERT_TRUE(s.step()) << table;
    offset = (s.int64(0) - 1) * s.int64(1) + (s.int64(0) == 1 ? 100 : 0);
  }
  const fs::path byte = db.parent_path() / "byte";
  {
    std::FILE* f = std::fopen(byte.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputc(0xff, f);
    std::fclose(f);
  }
  util::ProcessOptions o;
  o.argv = {"dd", "if=" + byte.string(), "of=" + db.string(), "bs=1", "seek=" + std::to_string(offset),
            "conv=notrunc", "status=none"};
  o.timeout = std::chrono::seconds(60);
  ASSERT_TRUE(util::run_process(o).success());
}

class ReplacedContent : public ::testing::Test {
 public:
  void SetUp() override {
    clear_fulltext_indexes();
    clear_corpus_indexes();
    db = dir.path() / "brain.db";
    backup = dir.path() / "backup.db";
    other = dir.path() / "other.db";
    make_brain(db, "live", "walrus narwhal tusk", 40);
    make_brain(backup, "backup", "zebra unicorn stripes", 40);
    make_brain(other, "other", "zebra walrus stripes tusk", 25);
  }
  void TearDown() override {
    settle();
    clear_fulltext_indexes();
    clear_corpus_indexes();
  }

  // Requests until the caches answer one (they are built meanwhile).
  void until_served(const std::string& what) {
    EXPECT_TRUE(morvane::testing::wait_until([&] {
      const bool answered = request(what);
      settle();
      return answered;
    })) << what << ": never answered from the caches";
  }

  // One request: whatever the caches answer must be SQLite's answer.
  // Returns whether they answered.
  bool request(const std::string& what) {
    const std::optional<Answer> got = by_caches(db);
    if (!got) return false;
    const std::optional<Answer> want = by_sql(db);
    if ((!want || !same(*want, *got)) && ++mismatches == 1) {
      ADD_FAILURE() << what << "\n want " << (want ? show(*want) : "SQLite's failure") << "\n  got " << show(*got);
    }
    return true;
  }

  // The server checkpoints with `checkpoint` while `foreign` (another
  // program's write to the file) lands at `stage` of the checkpoint.
  void checkpoint_racing(brain::CheckpointStage stage, const std::function<void(brain::Connection&)>& checkpoint,
                         const std::function<void()>& foreign) {
    bool written = false;
    brain::set_checkpoint_observer([&](brain::CheckpointStage at, const std::string& path) {
      if (at != stage || written || fs::path(path) != db) return;
      written = true;
      foreign();
    });
    brain::Connection conn = server();
    checkpoint(conn);
    brain::set_checkpoint_observer({});
    EXPECT_TRUE(written) << "no checkpoint of the server wrote the file";
  }

  morvane::testing::TempDir dir;
  int writes = 0;
  int mismatches = 0;  // of the sequence under way; the first is reported
  fs::path db, backup, other;
  // The server's writes, each on a connection of its own, as its requests'.
  brain::Connection server() { return brain::Connection::open(db, brain::OpenMode::ReadWrite); }
};

struct Step {
  const char* name;
  std::function<void(ReplacedContent&)> run;
};

const std::map<std::string, std::function<void(ReplacedContent&)>>& steps() {
  static const std::map<std::string, std::function<void(ReplacedContent&)>> s = {
      {"request", [](ReplacedContent& t) { t.request("a request between"); }},
      {"requests until served", [](ReplacedContent& t) { t.until_served("a request between"); }},
      {"server write",
       [](ReplacedContent& t) {
         brain::Connection conn = t.server();
         add_memories(conn, "server" + std::to_string(t.writes++) + "-", "zebra narwhal", 3);
       }},
      // One commit of more pages than the automatic checkpoint waits for:
      // the server's own connection checkpoints the log into the file.
      {"server writes past its checkpoint",
       [](ReplacedContent& t) {
         brain::Connection conn = t.server();
         write_past_the_checkpoint(conn);
       }},
      // The server's checkpoints, each while a copy of the backup (as many
      // pages long as the brain) lands over the file in place, or the file
      // is cut to half its length: before the checkpoint copies anything,
      // or after, before it looks at the file it left.
      {"server checkpoints (TRUNCATE) as a copy lands",
       [](ReplacedContent& t) {
         t.checkpoint_racing(brain::CheckpointStage::Copied,
                             [](brain::Connection& c) { c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); },
                             [&t] { copy(t.backup, t.db, false); });
       }},
      {"server checkpoints (PASSIVE) as a copy lands",
       [](ReplacedContent& t) {
         t.checkpoint_racing(brain::CheckpointStage::Copied,
                             [](brain::Connection& c) { c.exec("PRAGMA wal_checkpoint(PASSIVE)"); },
                             [&t] { copy(t.backup, t.db, true); });
       }},
      {"server checkpoints (RESTART) as a copy lands before it copies",
       [](ReplacedContent& t) {
         t.checkpoint_racing(brain::CheckpointStage::Found,
                             [](brain::Connection& c) { c.exec("PRAGMA wal_checkpoint(RESTART)"); },
                             [&t] { copy(t.backup, t.db, false); });
       }},
      {"server writes past its checkpoint as a copy lands",
       [](ReplacedContent& t) {
         t.checkpoint_racing(brain::CheckpointStage::Copied, write_past_the_checkpoint,
                             [&t] { copy(t.backup, t.db, false); });
       }},
      {"server writes past its checkpoint as a copy lands before it copies",
       [](ReplacedContent& t) {
         t.checkpoint_racing(brain::CheckpointStage::Found, write_past_the_checkpoint,
                             [&t] { copy(t.backup, t.db, false); });
       }},
      {"server checkpoints (TRUNCATE) as the file is cut to half",
       [](ReplacedContent& t) {
         t.checkpoint_racing(brain::CheckpointStage::Copied,
                             [](brain::Connection& c) { c.exec("PRAGMA wal_checkpoint(TRUNCATE)"); },
                             [&t] { cut_to_half(t.db); });
       }},
      {"the memories' full-text index damaged in place",
       [](ReplacedContent& t) { damage_last_leaf(t.db, "memories_fts_data"); }},
      {"another program deletes full-text rows under the index",
       [](ReplacedContent& t) {
         shell(t.db,
               "CREATE TEMP TABLE gone AS SELECT id FROM memories_fts_content WHERE c1 LIKE '%walrus%' LIMIT 5; "
               "DELETE FROM memories_fts_docsize WHERE id IN gone; DELETE FROM memories_fts_content WHERE id IN gone;");
       }},
      // Longer than a change of the file holds builds back.
      {"a moment passes", [](ReplacedContent&) { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }},
      {"copy in place", [](ReplacedContent& t) { copy(t.backup, t.db, false); }},
      {"copy in place keeping times", [](ReplacedContent& t) { copy(t.backup, t.db, true); }},
      {"copy renamed over",
       [](ReplacedContent& t) {
         const fs::path tmp = t.dir.path() / "brain.db.new";
         copy(t.backup, tmp, false);
         fs::rename(tmp, t.db);
       }},
      {"truncating checkpoint", [](ReplacedContent& t) { shell(t.db, "PRAGMA wal_checkpoint(TRUNCATE);"); }},
      {"passive checkpoint", [](ReplacedContent& t) { shell(t.db, "PRAGMA wal_checkpoint(PASSIVE);"); }},
      {"another program reads", [](ReplacedContent& t) { shell(t.db, "SELECT count(*) FROM memories;"); }},
      {"another program inserts",
       [](ReplacedContent& t) {
         shell(t.db,
               "BEGIN; INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, "
               "provenance_snapshot_json, created_at) VALUES ('outside' || (SELECT count(*) FROM memories), "
               "'project', 'fact', 'unicorn unicorn narwhal', 'unicorn unicorn narwhal', 0.8, '{}', "
               "'2100-01-01T00:00:00Z'); INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES "
               "('outside' || (SELECT count(*) FROM memories), 'unicorn unicorn narwhal', 'fact', 'project'); "
               "COMMIT;");
       }},
      {"another program restores", [](ReplacedContent& t) { shell(t.db, ".restore " + t.other.string()); }},
  };
  return s;
}

// Each sequence runs between two requests answered from the caches; the
// requests after it must each get SQLite's answer, and the caches must
// answer again once rebuilt.
TEST_F(ReplacedContent, EveryAnswerAfterASequenceIsSqlitesForTheFileAsItIs) {
  const std::vector<std::vector<std::string>> sequences = {
      // A copy in place, then a checkpoint of an empty log by another program.
      {"copy in place", "truncating checkpoint"},
      {"copy in place keeping times", "truncating checkpoint"},
      {"copy in place", "passive checkpoint", "truncating checkpoint"},
      // A copy in place, then the server's own automatic checkpoint.
      {"copy in place", "server writes past its checkpoint"},
      {"copy in place keeping times", "server writes past its checkpoint"},
      {"server write", "truncating checkpoint", "requests until served", "copy in place keeping times",
       "server writes past its checkpoint"},
      // A copy renamed over the file, another program opening it, then
      // outside writes.
      {"copy renamed over", "request", "another program reads", "another program inserts"},
      {"copy renamed over", "request", "another program reads", "another program restores"},
      {"copy renamed over", "request", "another program reads", "another program inserts", "request",
       "another program inserts", "request", "another program inserts"},
      {"copy renamed over", "request", "another program reads", "server write", "another program inserts"},
      {"copy renamed over", "requests until served", "server write", "requests until served",
       "another program reads", "another program inserts"},
      {"copy renamed over", "requests until served", "server write", "requests until served",
       "another program reads", "another program restores"},
      {"copy renamed over", "requests until served", "server write", "server write", "requests until served",
       "another program reads", "another program inserts", "request", "another program inserts", "request",
       "another program inserts", "request", "another program inserts"},
      // The same with the count of commits already moved on: another
      // program that takes the server for gone starts it over.
      {"server write", "truncating checkpoint", "copy renamed over", "requests until served", "another program reads",
       "another program inserts"},
      {"server write", "truncating checkpoint", "copy renamed over", "requests until served", "another program reads",
       "another program restores"},
      {"server write", "server write", "truncating checkpoint", "copy renamed over", "requests until served",
       "another program reads", "another program inserts", "request", "another program inserts", "request",
       "another program inserts", "request", "another program inserts"},
      // Any checkpoint that writes the file has the caches rebuilt, the
      // server's own too; the server's writes are followed at once.
      {"server write", "truncating checkpoint"},
      {"server write", "server writes past its checkpoint", "server write"},
      {"server write", "server write"},
      // Another program writes over the file while one of the server's
      // checkpoints runs.
      {"server write", "requests until served", "server checkpoints (TRUNCATE) as a copy lands"},
      {"server write", "server checkpoints (PASSIVE) as a copy lands"},
      {"server write", "server checkpoints (RESTART) as a copy lands before it copies"},
      {"server writes past its checkpoint as a copy lands"},
      {"server writes past its checkpoint as a copy lands before it copies"},
      {"server write", "requests until served", "server checkpoints (TRUNCATE) as the file is cut to half"},
      // A file whose full-text index SQLite takes for damaged, or holds
      // rows that are gone, the rows whole: searches fail, and the caches
      // must not answer them.
      {"the memories' full-text index damaged in place", "a moment passes", "request", "a moment passes",
       "request"},
      {"another program deletes full-text rows under the index", "a moment passes", "request", "a moment passes",
       "request"},
  };
  const std::set<std::string> followed = {"server write, server write"};
  for (const auto& sequence : sequences) {
    std::string name;
    for (const std::string& s : sequence) name += (name.empty() ? "" : ", ") + s;
    SCOPED_TRACE(name);
    TearDown();
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    SetUp();
    until_served("before");
    mismatches = 0;
    for (const std::string& s : sequence) steps().at(s)(*this);
    for (int i = 0; i < 6; ++i) {
      const bool answered = request("after, request " + std::to_string(i));
      if (i == 0 && followed.count(name) > 0) {
        EXPECT_TRUE(answered) << "not followed at once";
      }
      settle();
    }
    // And they answer again, once built of the file as it is, when SQLite
    // can read it.
    if (by_sql(db)) until_served("once built");
  }
}

// The count of commits in the brain's wal-index, as a new connection reads it.
std::uint32_t commit_count(const fs::path& db) {
  brain::Connection conn = brain::Connection::open(db, brain::OpenMode::ReadOnly);
  conn.exec("SELECT count(*) FROM memories");  // maps the wal-index
  const auto header = brain::read_wal_index(conn.raw(), db.string());
  return header ? header->commits() : 0;
}

// A copy renamed over the brain: this process's connections to the old
// file closing leave it visible to other programs, which then keep the
// wal-index (and the caches their states) instead of rebuilding it, and the
// old file is let go with the last connection to the name.
TEST_F(ReplacedContent, AFileRenamedOverLeavesTheServerVisibleToOtherPrograms) {
  until_served("before");
  steps().at("copy renamed over")(*this);
  until_served("after the rename");
  steps().at("server write")(*this);
  steps().at("server write")(*this);
  until_served("after the writes");
  const std::uint32_t commits = commit_count(db);
  ASSERT_GT(commits, 0u);
  steps().at("another program reads")(*this);
  EXPECT_EQ(commit_count(db), commits) << "another program rebuilt the wal-index";
  EXPECT_TRUE(request("after another program read")) << "not answered from the caches at once";
  EXPECT_EQ(mismatches, 0);
  settle();
  clear_fulltext_indexes();
  clear_corpus_indexes();
  EXPECT_EQ(testing::descriptors_on(db), 0);
}

}  // namespace
}  // namespace morvane::retrieval
