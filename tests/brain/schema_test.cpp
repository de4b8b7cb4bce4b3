/*
 * Checks how a brain database is created, migrated from version 1 to 3, validated read-only and
 * backed up, using real SQLite files in temporary directories and a few in-memory ones. The
 * written schema lives in two maps, and expect_current_schema compares a live connection with
 * them, so most tests end there whatever road led to the final state. Migration tests start from
 * the make_v1_database fixture, let initialize or run_migrations work on it, then look at the
 * version row, the columns and the backup files left beside the database. Two tests fork, because
 * they need a second process or one that dies half-way. The last group feeds one-byte files to the
 * naming and pruning functions, where only names matter.
 */
#include "brain/schema.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process_maps.h"
#include "support/temp_dir.h"
#include "brain/migrate.h"
#include "brain/user_brain.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::brain::schema_test {
namespace {

using morvane::testing::TempDir;

std::vector<std::string> column_rows(Connection& c, const std::string& table) {
  std::vector<std::string> rows;
  Statement s = c.prepare("PRAGMA table_info(" + table + ")");
  while (s.step()) {
    // A missing default is written "-" to keep it apart from a default of 0, as in "use_count
    // INTEGER 1 0 0". FTS5 columns have no declared type, which leaves two spaces after the name:
    // "path  0 - 0".
    std::string row = s.text(1) + " " + s.text(2) + " " + std::to_string(s.int64(3)) + " " +
                      (s.is_null(4) ? std::string("-") : s.text(4)) + " " + std::to_string(s.int64(5));
    rows.push_back(row);
  }
  return rows;
}

// Names come back in column order, and ALTER TABLE ADD COLUMN appends, so callers can tell added
// columns from original ones by their position at the end. A table that does not exist yields an
// empty list, not an error.
std::vector<std::string> column_names(Connection& c, const std::string& table) {
  std::vector<std::string> names;
  Statement s = c.prepare("PRAGMA table_info(" + table + ")");
  while (s.step()) names.push_back(s.text(1));
  return names;
}

// Returns the first column of the first row. It uses EXPECT_TRUE because gtest's fatal ASSERT
// macros work only in functions that return void.
std::int64_t count(Connection& c, const std::string& sql) {
  Statement s = c.prepare(sql);
  EXPECT_TRUE(s.step());
  return s.int64(0);
}

// The schema as written down for version 3: table -> "name type notnull
// default pk" per column, in column order.
const std::map<std::string, std::vector<std::string>>& expected_tables() {
  // Any deliberate schema change has to be made here as well, in column order, since the
  // comparison is exact. TEXT primary keys of a single column show notnull 0 because SQLite does
  // not imply NOT NULL for them; composite keys here declare it themselves.
  static const std::map<std::string, std::vector<std::string>> tables = {
      {"schema_info", {"key TEXT 0 - 1", "value INTEGER 1 - 0"}},
      {"runs",
       {"run_id TEXT 0 - 1", "project_id TEXT 1 - 0", "task TEXT 1 - 0", "started_at TEXT 1 - 0",
        "ended_at TEXT 0 - 0", "terminal_kind TEXT 0 - 0", "model TEXT 0 - 0", "total_cost_usd REAL 1 0 0"}},
      {"events",
       {"event_id TEXT 0 - 1", "run_id TEXT 1 - 0", "ts TEXT 1 - 0", "kind TEXT 1 - 0",
        "schema_version INTEGER 1 - 0", "payload_json TEXT 1 - 0"}},
      {"sources",
       {"source_id TEXT 0 - 1", "kind TEXT 1 - 0", "ref TEXT 1 - 0", "hash TEXT 0 - 0", "added_at TEXT 1 - 0"}},
      {"memories",
       {"memory_id TEXT 0 - 1", "scope TEXT 1 - 0", "kind TEXT 1 - 0", "text TEXT 1 - 0",
        "normalized_text TEXT 1 - 0", "confidence REAL 1 - 0", "source_event_id TEXT 0 - 0",
        "provenance_snapshot_json TEXT 1 - 0", "created_at TEXT 1 - 0", "last_used_at TEXT 0 - 0",
        "use_count INTEGER 1 0 0", "usefulness_score REAL 1 0.0 0", "invalidated_at TEXT 0 - 0",
        "invalidated_reason TEXT 0 - 0", "embedding BLOB 0 - 0", "embedding_model TEXT 0 - 0",
        "last_useful_at TEXT 0 - 0", "superseded_by TEXT 0 - 0"}},
      {"memory_proposals",
       {"proposal_id TEXT 0 - 1", "run_id TEXT 1 - 0", "scope TEXT 1 - 0", "kind TEXT 1 - 0", "text TEXT 1 - 0",
        "rationale TEXT 1 - 0", "proposed_confidence REAL 1 - 0", "source_event_ids_json TEXT 1 - 0",
        "status TEXT 1 - 0", "decided_at TEXT 0 - 0", "decided_by TEXT 0 - 0", "decided_reason TEXT 0 - 0"}},
      {"repo_files",
       {"repo_root TEXT 1 - 1", "path TEXT 1 - 2", "hash TEXT 1 - 0", "size INTEGER 1 - 0", "mtime TEXT 1 - 0",
        "language_guess TEXT 1 - 0", "snippet TEXT 1 - 0"}},
      {"repo_manifests",
       {"repo_root TEXT 1 - 1", "manifest_path TEXT 1 - 2", "manifest_kind TEXT 1 - 0",
        "parsed_summary_json TEXT 1 - 0", "hash TEXT 1 - 0", "mtime TEXT 1 - 0"}},
      {"repo_files_fts", {"repo_root  0 - 0", "path  0 - 0", "snippet  0 - 0", "language_guess  0 - 0"}},
      {"repo_manifests_fts",
       {"repo_root  0 - 0", "manifest_path  0 - 0", "manifest_kind  0 - 0", "parsed_summary_json  0 - 0"}},
      {"memories_fts", {"memory_id  0 - 0", "text  0 - 0", "kind  0 - 0", "scope  0 - 0"}},
      {"memory_citations",
       {"run_id TEXT 1 - 1", "memory_id TEXT 1 - 2", "turn INTEGER 1 - 3", "cited_at TEXT 1 - 0",
        "rationale TEXT 0 - 0"}},
      {"memory_conflicts",
       {"conflict_id TEXT 0 - 1", "new_memory_id TEXT 1 - 0", "existing_memory_id TEXT 1 - 0", "scope TEXT 1 - 0",
        "kind TEXT 1 - 0", "similarity REAL 1 - 0", "detected_at TEXT 1 - 0", "resolved_at TEXT 0 - 0",
        "resolution TEXT 0 - 0"}},
  };
  return tables;
}

// index -> "table(columns)"; sqlite_autoindex_* come from PRIMARY KEY and
// UNIQUE constraints.
const std::map<std::string, std::string>& expected_indexes() {
  // Columns are listed in key order, which decides the queries an index can serve. FTS5 calls the
  // columns of its content table c0, c1 and so on, so memories_fts_content(c0) is the first
  // declared column, memory_id. memory_conflicts has two automatic indexes: one for its primary
  // key and one for the unique pair of memory ids.
  static const std::map<std::string, std::string> indexes = {
      {"idx_events_run_ts", "events(run_id,ts)"},
      {"idx_events_kind_ts", "events(kind,ts)"},
      {"idx_memories_scope_kind_norm", "memories(scope,kind,normalized_text)"},
      {"idx_memories_active_created", "memories(invalidated_at,created_at)"},
      {"idx_memories_scope_model_active", "memories(scope,embedding_model,invalidated_at)"},
      {"idx_memories_superseded", "memories(superseded_by)"},
      {"idx_memory_proposals_status_run", "memory_proposals(status,run_id)"},
      {"idx_repo_files_language", "repo_files(repo_root,language_guess)"},
      {"idx_citations_run", "memory_citations(run_id)"},
      {"idx_citations_memory", "memory_citations(memory_id)"},
      {"idx_conflicts_unresolved", "memory_conflicts(resolved_at,detected_at)"},
      {"idx_conflicts_new_memory", "memory_conflicts(new_memory_id)"},
      // The memory id of each full-text row, so that one memory's rows are
      // found without reading the whole full-text table.
      {"idx_memories_fts_memory_id", "memories_fts_content(c0)"},
      {"sqlite_autoindex_schema_info_1", "schema_info(key)"},
      {"sqlite_autoindex_runs_1", "runs(run_id)"},
      {"sqlite_autoindex_events_1", "events(event_id)"},
      {"sqlite_autoindex_sources_1", "sources(source_id)"},
      {"sqlite_autoindex_memories_1", "memories(memory_id)"},
      {"sqlite_autoindex_memory_proposals_1", "memory_proposals(proposal_id)"},
      {"sqlite_autoindex_repo_files_1", "repo_files(repo_root,path)"},
      {"sqlite_autoindex_repo_manifests_1", "repo_manifests(repo_root,manifest_path)"},
      {"sqlite_autoindex_memory_citations_1", "memory_citations(run_id,memory_id,turn)"},
      {"sqlite_autoindex_memory_conflicts_1", "memory_conflicts(conflict_id)"},
      {"sqlite_autoindex_memory_conflicts_2", "memory_conflicts(new_memory_id,existing_memory_id)"},
  };
  return indexes;
}

// The trailing underscore in each prefix separates FTS5's internal tables from the virtual table
// itself: "memories_fts_content" matches, "memories_fts" does not and is compared column by
// column.
bool is_fts_shadow(const std::string& name) {
  for (const char* fts : {"repo_files_fts_", "repo_manifests_fts_", "memories_fts_"}) {
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (name.rfind(fts, 0) == 0) return true;
  }
  return false;
}

// Walks sqlite_master, sorts what it finds into tables, FTS5 shadow tables and indexes, and
// compares whole maps, so an extra object fails just as a missing one does. A leftover memory_vec
// or a test's own helper table would therefore fail here.
void expect_current_schema(Connection& c) {
  std::map<std::string, std::vector<std::string>> tables;
  std::map<std::string, std::string> indexes;
  std::vector<std::string> shadows;
  Statement s = c.prepare("SELECT type, name, tbl_name FROM sqlite_master ORDER BY name");
  while (s.step()) {
    std::string type = s.text(0), name = s.text(1), table = s.text(2);
    // The shadow test applies to tables only. An index on a shadow table, such as
    // idx_memories_fts_memory_id, still reaches the index branch and is compared by name and
    // columns.
    if (type == "table" && is_fts_shadow(name)) {
      shadows.push_back(name);
    } else if (type == "table") {
      tables[name] = column_rows(c, name);
    } else if (type == "index") {
      std::string cols;
      // Result column 2 of index_info is the column name, and rows come in key order, so an index
      // over kind then ts on events becomes "events(kind,ts)".
      Statement ii = c.prepare("PRAGMA index_info(" + name + ")");
      while (ii.step()) cols += (cols.empty() ? "" : ",") + ii.text(2);
      indexes[name] = table + "(" + cols + ")";
    } else {
      // Views and triggers end up here: the written schema has neither, so one appearing is a
      // failure.
      ADD_FAILURE() << "unexpected " << type << " " << name;
    }
  }
  EXPECT_EQ(tables, expected_tables());
  EXPECT_EQ(indexes, expected_indexes());
  // Each full-text table has FTS5's five shadow tables.
  EXPECT_EQ(shadows.size(), 15u);
  // table_info cannot tell a virtual table from an ordinary one with untyped columns, so the
  // stored CREATE text is searched for the FTS5 module name.
  for (const char* fts : {"memories_fts", "repo_files_fts", "repo_manifests_fts"}) {
    Statement v = c.prepare("SELECT sql FROM sqlite_master WHERE name = ?1");
    v.bind(1, fts);
    ASSERT_TRUE(v.step());
    EXPECT_NE(v.text(0).find("USING fts5"), std::string::npos) << fts;
  }
  // The objects can be right while the version row is not, for instance when a step commits its
  // changes without recording them, so the row is checked separately.
  EXPECT_EQ(current_version(c), 3);
}

// A database as version 1 wrote it: no version-2 columns or tables, the
// full-text tables in their older shapes.
void make_v1_database(const std::filesystem::path& path, int memories) {
  // The fixture is written with plain SQL and never passes through initialize, so it stays at
  // version 1 until a test opens it. It carries a memory_vec table, which a successful open drops,
  // and one manifest row with a JSON summary that the old repo_manifests_fts has no column for, so
  // a rebuilt index can be recognised by finding it. Its memories_fts is left empty.
  Connection c = Connection::open(path, OpenMode::ReadWriteCreate);
  c.exec(R"sql(
    CREATE TABLE schema_info (key TEXT PRIMARY KEY, value INTEGER NOT NULL);
    INSERT INTO schema_info VALUES ('morvane_schema_version', 1);
    CREATE TABLE memories (
      memory_id TEXT PRIMARY KEY, scope TEXT NOT NULL, kind TEXT NOT NULL, text TEXT NOT NULL,
      normalized_text TEXT NOT NULL, confidence REAL NOT NULL, source_event_id TEXT,
      provenance_snapshot_json TEXT NOT NULL, created_at TEXT NOT NULL, last_used_at TEXT,
      use_count INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE memory_proposals (
      proposal_id TEXT PRIMARY KEY, run_id TEXT NOT NULL, scope TEXT NOT NULL, kind TEXT NOT NULL,
      text TEXT NOT NULL, rationale TEXT NOT NULL, proposed_confidence REAL NOT NULL,
      source_event_ids_json TEXT NOT NULL, status TEXT NOT NULL, decided_at TEXT, decided_by TEXT);
    CREATE TABLE repo_manifests (
      repo_root TEXT NOT NULL, manifest_path TEXT NOT NULL, manifest_kind TEXT NOT NULL,
      parsed_summary_json TEXT NOT NULL, hash TEXT NOT NULL, mtime TEXT NOT NULL,
      PRIMARY KEY (repo_root, manifest_path));
    CREATE VIRTUAL TABLE memories_fts USING fts5(text, kind, scope);
    CREATE VIRTUAL TABLE repo_manifests_fts USING fts5(repo_root UNINDEXED, manifest_path, manifest_kind);
    CREATE TABLE memory_vec (rowid INTEGER PRIMARY KEY, v BLOB);
    INSERT INTO repo_manifests VALUES ('/r', 'Cargo.toml', 'cargo', '{"name":"x"}', 'h', 't');
  )sql");
  // With memories = 2 this gives m0 "text number 0" and m1 "text number 1". Passing 0 leaves the
  // table empty, which matters because a migration with no memories to lose makes no backup.
  for (int i = 0; i < memories; ++i) {
    Statement ins = c.prepare(
        "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence,"
        " provenance_snapshot_json, created_at) VALUES (?1, 'project', 'fact', ?2, ?2, 1.0, '{}', 't')");
    // ?2 occurs twice in the SQL, so one bind fills both text and normalized_text.
    ins.bind(1, "m" + std::to_string(i)).bind(2, "text number " + std::to_string(i));
    ins.run();
  }
}

// Matches ".bak-" anywhere in the name, which is wider than backup_names below. Paths are gathered
// before returning, so a caller can delete them without disturbing a directory iteration, and
// their order is unspecified.
std::vector<std::filesystem::path> backups_in(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().find(".bak-") != std::string::npos) found.push_back(e.path());
  }
  return found;
}

TEST(Schema, FreshDatabaseMatchesTheWrittenSchema) {
  TempDir dir;
  auto path = dir / "brain.db";
  Connection c = Connection::open(path, OpenMode::ReadWriteCreate);
  initialize(c);
  expect_current_schema(c);
  for (const char* fts : {"memories_fts", "repo_files_fts", "repo_manifests_fts"}) {
    EXPECT_EQ(count(c, std::string("SELECT count(*) FROM ") + fts), 0);
  }
  // Creating a database from nothing has no earlier state to preserve, so no backup may appear.
  EXPECT_TRUE(backups_in(dir.path()).empty());
  {
    // The block destroys both statements before the schema is changed through the same connection
    // below.
    Statement jm = c.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(jm.step());
    EXPECT_EQ(jm.text(0), "wal");
    Statement cs = c.prepare("PRAGMA cache_size");
    ASSERT_TRUE(cs.step());
    // A negative cache_size is in KiB: 65536 KiB is a 64 MiB page cache.
    EXPECT_EQ(cs.int64(0), -65536);
  }
  // A second open changes nothing but dropping a leftover memory_vec.
  c.exec("CREATE TABLE memory_vec (x)");
  Connection again = Connection::open(path, OpenMode::ReadWrite);
  // Here the first connection is still open and the database is already current, yet the extra
  // table must go; otherwise expect_current_schema would report memory_vec.
  initialize(again);
  expect_current_schema(again);
}

// Opening a current database writes nothing, so it needs no write lock: it
// goes through while another connection holds that lock (searches open the
// brain read-write and must not queue behind writers or each other).
TEST(Schema, OpeningACurrentDatabaseTakesNoWriteLock) {
  TempDir dir;
  auto path = dir / "brain.db";
  {
    // The database is brought to the current version and closed before the lock is taken, so the
    // later open really has nothing left to do.
    Connection c = Connection::open(path, OpenMode::ReadWriteCreate);
    initialize(c);
  }
  Connection writer = Connection::open(path, OpenMode::ReadWrite);
  // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write. In WAL mode
  // readers still proceed beside it, so only an attempt to write would be held up.
  writer.exec("BEGIN IMMEDIATE");
  // Were a write attempted, initialize would wait out its busy timeout and
  // fail with "database is locked".
  Connection opener = Connection::open(path, OpenMode::ReadWrite);
  EXPECT_NO_THROW(initialize(opener));
  expect_current_schema(opener);
  writer.exec("ROLLBACK");
}

std::int64_t schema_cookie(Connection& c) {
  Statement s = c.prepare("PRAGMA schema_version");
  if (!s.step()) return -1;
  return s.int64(0);
}

// Opening a brain this process has already found current skips the
// definitions; whatever changed the schema since must still be put back,
// and a version row moved back must still be migrated from.
TEST(Schema, ReopeningRedefinesWhatChangedSinceTheLastOpen) {
  struct Case {
    const char* name;
    const char* change;
  };
  // None of these changes touches the version row, which stays at 3, so the version alone cannot
  // reveal them. The last case is repaired by removing an object, the others by defining one
  // again.
  const Case cases[] = {
      {"index dropped", "DROP INDEX idx_events_kind_ts"},
      {"table dropped", "DROP TABLE repo_manifests"},
      {"full-text table dropped", "DROP TABLE repo_manifests_fts"},
      {"id index dropped", "DROP INDEX idx_memories_fts_memory_id"},
      {"stale table added", "CREATE TABLE memory_vec (x)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto path = dir / "brain.db";
    for (int i = 0; i < 2; ++i) {  // the second open finds nothing to do
      Connection conn = Connection::open(path, OpenMode::ReadWriteCreate);
      initialize(conn);
    }
    {
      // The change goes through a connection that never calls initialize, so nothing but the
      // database itself records it.
      Connection other = Connection::open(path, OpenMode::ReadWrite);
      other.exec(c.change);
    }
    // The path is one this process has already found current twice, so a shortcut based on the
    // path alone would leave the change in place.
    Connection again = Connection::open(path, OpenMode::ReadWrite);
    initialize(again);
    expect_current_schema(again);
  }
}

// Another file put in place of a known brain, with the same schema cookie
// and a current version row but missing definitions, is defined in full.
TEST(Schema, ReopeningDefinesAFileReplacedUnderTheSamePath) {
  TempDir dir;
  auto path = dir / "brain.db";
  std::int64_t cookie = 0;
  for (int i = 0; i < 2; ++i) {
    Connection conn = Connection::open(path, OpenMode::ReadWriteCreate);
    initialize(conn);
    // After the loop this holds the cookie seen at the second open, the one the replacement file
    // has to show.
    cookie = schema_cookie(conn);
  }
  auto stranger = dir / "stranger.db";
  {
    Connection s = Connection::open(stranger, OpenMode::ReadWriteCreate);
    initialize(s);
    // The drops come before the cookie is set, because each schema change moves the cookie and
    // would undo a value written earlier.
    s.exec("DROP INDEX idx_events_kind_ts; DROP TABLE repo_manifests;");
    s.exec("PRAGMA schema_version = " + std::to_string(cookie));
    // If the cookies differed, the test could pass merely because the mismatch was noticed,
    // without showing that a replaced file is recognised by other means.
    ASSERT_EQ(schema_cookie(s), cookie);
  }
  // Every connection is closed: both files hold all their pages.
  ASSERT_FALSE(std::filesystem::exists(dir / "stranger.db-wal"));
  // A log left from the old file could be applied to the one moved into its place. remove returns
  // false for a file that is not there, so it does not matter whether closing already deleted
  // these.
  std::filesystem::remove(dir / "brain.db-wal");
  std::filesystem::remove(dir / "brain.db-shm");
  // From here the path, the cookie and the version row agree with what was seen before; what
  // differs is the file itself and its missing index and table.
  std::filesystem::rename(stranger, path);
  Connection again = Connection::open(path, OpenMode::ReadWrite);
  initialize(again);
  expect_current_schema(again);
}

using morvane::testing::process_maps;

std::int64_t pragma_value(Connection& c, const char* pragma) {
  Statement s = c.prepare(std::string("PRAGMA ") + pragma);
  if (!s.step()) return -1;
  return s.int64(0);
}

// No connection maps its file, whichever road opened it and whatever it is
// asked: another program may truncate a brain or copy over it in place, and
// a read through a map past the file's new end ends the process with
// SIGBUS. The map is off before the first read (the open checks and
// migrates), and stays off when a connection asks for one.
TEST(Schema, NoConnectionMapsItsFile) {
  TempDir dir;
  const auto path = dir / "brain.db";
  const auto user_dir = dir / "user";
  {
    Connection c = Connection::open(path, OpenMode::ReadWriteCreate);
    initialize(c);
    // The extra table gives the cases a query that has to read the file, and the blob makes the
    // file larger.
    c.exec("CREATE TABLE filler (x); INSERT INTO filler VALUES (zeroblob(100000))");
  }
  morvane::testing::ScopedEnv user_brain;
  // Both variables must be set before the first open_user_brain, which is expected to use brain.db
  // inside user_dir.
  user_brain.set("MORVANE_USER_BRAIN", "1");
  user_brain.set("MORVANE_USER_BRAIN_DIR", user_dir.c_str());
  {
    std::optional<Connection> c = open_user_brain();
    ASSERT_TRUE(c.has_value());
    c->exec("CREATE TABLE filler (x); INSERT INTO filler VALUES (zeroblob(100000))");
  }
  // Committed pages left in the -wal file, as a connection that could not
  // move them into the file leaves them.
  auto leave_pages_in_log = [&] {
    // The order of declaration does the work. Locals are destroyed in reverse, so writer closes
    // first, and since holder is still attached that is not the last close and triggers no
    // checkpoint. Then holder closes last, with checkpoint-on-close turned off, and the inserted
    // pages stay in the -wal file.
    Connection holder = Connection::open(path, OpenMode::ReadOnly);
    ASSERT_EQ(sqlite3_db_config(holder.raw(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
    // SQLite attaches to the log at the first read, not at open, so this read is what makes holder
    // count as a connection to the log before writer arrives.
    validate(holder);
    Connection writer = open_initialized(path, OpenMode::ReadWrite);
    writer.exec("INSERT INTO filler VALUES (zeroblob(100000))");
  };
  // file is the database that open is expected to use; the test looks for a map of exactly that
  // path, before and during the connection.
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::function<Connection()> open;
  };
  // The cases share their files, so order matters: the one that leaves pages in the log comes
  // last, after the case that needs an empty log.
  const Case cases[] = {
      {"plain, read-only", path, [&] { return Connection::open(path, OpenMode::ReadOnly); }},
      {"plain, read-write", path, [&] { return Connection::open(path, OpenMode::ReadWrite); }},
      {"read-write, one request", path,
       [&] { return open_initialized(path, OpenMode::ReadWrite, ConnectionUse::OneRequest); }},
      {"read-only, one request", path, [&] { return open_validated(path, ConnectionUse::OneRequest); }},
      {"read-write, kept", path, [&] { return open_initialized(path, OpenMode::ReadWrite); }},
      {"read-only, kept", path, [&] { return open_validated(path); }},
      {"kept, then asked for a 256 MiB map", path,
       [&] {
         // 268435456 is 256 * 1024 * 1024. The request itself may not fail, but mmap_size must
         // still read 0 afterwards.
         Connection c = open_initialized(path, OpenMode::ReadWrite);
         c.exec("PRAGMA mmap_size = 268435456");
         return c;
       }},
      {"per-user brain, read-write", user_dir / "brain.db", [&] { return *open_user_brain(); }},
      {"per-user brain, read-only", user_dir / "brain.db",
       [&] { return *open_user_brain_readonly_for_config(true, ConnectionUse::OneRequest); }},
      {"immutable", path, [&] { return Connection::open_immutable(path); }},
      {"without room, empty log", path, [&] { return Connection::open_without_room(path); }},
      {"without room, pages in the log", path,
       [&] {
         leave_pages_in_log();
         return Connection::open_without_room(path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Checked before opening, so that a map left over from an earlier case is not blamed on this
    // one.
    ASSERT_FALSE(process_maps(c.file));
    {
      Connection conn = c.open();
      // The query runs first because SQLite would set up a map only when it reads the file. The
      // count is a lower bound since the last case inserts a second filler row.
      EXPECT_GE(count(conn, "SELECT count(*) FROM filler"), 1);
      EXPECT_EQ(pragma_value(conn, "mmap_size"), 0);
      EXPECT_FALSE(process_maps(c.file));
    }
  }
}

// The two uses keep their page caches and the store's other settings.
TEST(Schema, ConnectionSettingsByUse) {
  TempDir dir;
  const auto path = dir / "brain.db";
  { Connection c = open_initialized(path, OpenMode::ReadWriteCreate); }
  struct Case {
    const char* name;
    std::function<Connection()> open;
    std::int64_t cache_size;
  };
  // -2000 is a page cache of 2000 KiB for a connection serving one request; -65536 is 64 MiB for
  // one that is kept.
  const Case cases[] = {
      {"read-write, one request",
       [&] { return open_initialized(path, OpenMode::ReadWrite, ConnectionUse::OneRequest); }, -2000},
      {"read-only, one request", [&] { return open_validated(path, ConnectionUse::OneRequest); }, -2000},
      {"read-write, kept", [&] { return open_initialized(path, OpenMode::ReadWrite); }, -65536},
      {"read-only, kept", [&] { return open_validated(path); }, -65536},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection conn = c.open();
    EXPECT_EQ(pragma_value(conn, "cache_size"), c.cache_size);
    // temp_store 2 is MEMORY, and synchronous 1 is NORMAL; both hold whichever use is asked for.
    EXPECT_EQ(pragma_value(conn, "temp_store"), 2);
    EXPECT_EQ(pragma_value(conn, "synchronous"), 1);
  }
}

TEST(Schema, InMemoryDatabaseInitialises) {
  // There is no file to back up or keep a log beside, so initialize has to reach the same schema
  // without either.
  Connection c = Connection::open_memory();
  initialize(c);
  expect_current_schema(c);
}

TEST(Migrate, Version1FixtureReachesVersion3WithReadableBackup) {
  TempDir dir;
  auto path = dir / "brain.db";
  make_v1_database(path, 2);
  Connection probe = Connection::open(path, OpenMode::ReadWrite);
  initialize(probe);
  expect_current_schema(probe);

  auto backups = backups_in(dir.path());
  ASSERT_EQ(backups.size(), 1u);
  std::string name = backups[0].filename().string();
  // The numbers after ".bak-" are the version found and the version aimed at, here 1 and 3, even
  // though the migration passes through 2.
  EXPECT_EQ(name.rfind("brain.db.bak-1-3-", 0), 0u) << name;
  Connection b = Connection::open(backups[0], OpenMode::ReadOnly);
  // The backup is opened read-only and never initialised, since initialize would migrate it and
  // hide what was copied. Version 1, two memories and no embedding column show it was taken before
  // the first step.
  EXPECT_EQ(current_version(b), 1);
  EXPECT_EQ(count(b, "SELECT count(*) FROM memories"), 2);
  EXPECT_FALSE(table_has_column(b, "memories", "embedding"));

  // The old full-text shape was rebuilt from every memory; memory_vec is gone.
  EXPECT_EQ(count(probe, "SELECT count(*) FROM memories_fts WHERE memory_id IN ('m0', 'm1')"), 2);
  // MATCH goes through the full-text index, not the stored rows, and "number" occurs in both
  // texts.
  EXPECT_EQ(count(probe, "SELECT count(*) FROM memories_fts WHERE memories_fts MATCH 'number'"), 2);
  EXPECT_EQ(count(probe, "SELECT count(*) FROM repo_manifests_fts WHERE parsed_summary_json = '{\"name\":\"x\"}'"),
            1);
  EXPECT_EQ(count(probe, "SELECT count(*) FROM sqlite_master WHERE name = 'memory_vec'"), 0);
}

TEST(Migrate, ReportsStepsBackupAndFrom) {
  // start_version is where run_migrations finds the database, and applied lists the versions it
  // steps to. A backup is expected only when at least one step is due and there are memories to
  // protect, which the second and fourth cases show from either side.
  struct Case {
    const char* name;
    int memories;
    std::int64_t start_version;
    std::vector<std::int64_t> applied;
    bool backup;
  };
  const std::vector<Case> cases = {
      {"v1 with memories", 1, 1, {2, 3}, true},
      {"v1 without memories", 0, 1, {2, 3}, false},
      {"v2 with memories", 1, 2, {3}, true},
      {"v3", 1, 3, {}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    TempDir dir;
    auto path = dir / "brain.db";
    make_v1_database(path, k.memories);
    Connection c = Connection::open(path, OpenMode::ReadWrite);
    // Starting points above 1 are made by migrating the fixture fully and then winding it back.
    // The backup of that preparation is deleted, or it would be counted as one made by the run
    // under test.
    if (k.start_version >= 2) {
      initialize(c);
      for (auto& b : backups_in(dir.path())) std::filesystem::remove(b);
      if (k.start_version == 2) {
        // The index goes first because SQLite refuses to drop a column that an index still uses.
        c.exec("DROP INDEX idx_memories_superseded; ALTER TABLE memories DROP COLUMN superseded_by;");
        c.exec("UPDATE schema_info SET value = 2");
      }
    }
    // run_migrations is called directly, since its report is what the test compares. For the
    // version 2 case that is from 2, to 3, applied {3} and a name starting "brain.db.bak-2-3-".
    MigrationReport r = run_migrations(c);
    EXPECT_EQ(r.from, k.start_version);
    EXPECT_EQ(r.to, 3);
    EXPECT_EQ(r.applied, k.applied);
    EXPECT_EQ(r.backup.has_value(), k.backup);
    EXPECT_EQ(backups_in(dir.path()).size(), k.backup ? 1u : 0u);
    if (r.backup) {
      EXPECT_EQ(r.backup->filename().string().rfind("brain.db.bak-" + std::to_string(k.start_version) + "-3-", 0),
                0u);
    }
    EXPECT_EQ(current_version(c), 3);
  }
}

TEST(Migrate, LogsOneLineOnlyWhenStepsRan) {
  TempDir dir;
  auto path = dir / "brain.db";
  make_v1_database(path, 1);
  Connection c = Connection::open(path, OpenMode::ReadWrite);
  ::testing::internal::CaptureStdout();
  MigrationReport r = run_migrations(c);
  // The second run stays inside the capture, so a line printed for a database that is already
  // current would show up in the count below.
  MigrationReport again = run_migrations(c);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r.backup.has_value());
  EXPECT_TRUE(again.applied.empty());
  EXPECT_FALSE(again.backup.has_value());
  EXPECT_EQ(again.from, 3);
  const std::string line = "INFO morvane_brain::migrate: migrated brain.db schema from=1 to=3 backup=\"" +
                           r.backup->string() + "\"\n";
  // Without this guard a short output would make the subtraction below wrap round, as size() is
  // unsigned.
  ASSERT_GE(out.size(), line.size()) << out;
  // Only the end of the output is compared, so whatever precedes the level on the line is left
  // open. The newline count then shows that nothing else was printed.
  EXPECT_EQ(out.substr(out.size() - line.size()), line) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
}

TEST(Migrate, Version2StepKeepsExistingColumnsAndAppendsMissingOnes) {
  // This fixture is half-way to version 2: memories already has usefulness_score and the two
  // invalidated columns, and memories_fts already has its current columns. The row 'keep' exists
  // only in the full-text table, so a needless rebuild from memories would lose it.
  Connection c = Connection::open_memory();
  c.exec(R"sql(
    CREATE TABLE memories (memory_id TEXT PRIMARY KEY, scope TEXT, kind TEXT, text TEXT NOT NULL,
      created_at TEXT, usefulness_score REAL NOT NULL DEFAULT 0.0, invalidated_at TEXT, invalidated_reason TEXT);
    CREATE TABLE memory_proposals (proposal_id TEXT PRIMARY KEY, status TEXT NOT NULL);
    CREATE TABLE repo_manifests (repo_root TEXT, manifest_path TEXT, manifest_kind TEXT, parsed_summary_json TEXT);
    CREATE VIRTUAL TABLE memories_fts USING fts5(memory_id UNINDEXED, text, kind, scope);
    INSERT INTO memories_fts VALUES ('keep', 'kept row', 'fact', 'project');
  )sql");
  // The step adds just the three columns memories lacks, and they land at the end; those already
  // present keep their places and definitions.
  migrate_v1_to_v2(c);
  EXPECT_EQ(column_names(c, "memories"),
            (std::vector<std::string>{"memory_id", "scope", "kind", "text", "created_at", "usefulness_score", "invalidated_at", "invalidated_reason",
                                      "embedding", "embedding_model", "last_useful_at"}));
  EXPECT_EQ(column_names(c, "memory_proposals"),
            (std::vector<std::string>{"proposal_id", "status", "decided_reason"}));
  // A full-text table of the current shape keeps its rows.
  EXPECT_EQ(count(c, "SELECT count(*) FROM memories_fts WHERE memory_id = 'keep'"), 1);
  // Idempotent.
  migrate_v1_to_v2(c);
  // Run twice like the step before it: adding superseded_by again would be an SQL error if the
  // step did not check first.
  migrate_v2_to_v3(c);
  migrate_v2_to_v3(c);
  EXPECT_EQ(column_names(c, "memories").back(), "superseded_by");
}

TEST(Migrate, OldFtsShapeIsRebuiltWithInvalidatedMemories) {
  Connection c = Connection::open_memory();
  // 'stale' is in the old index but not in memories, and 'b' is invalidated. A result of exactly
  // two rows including 'b' shows that the rebuild reads the memories table, takes invalidated rows
  // too and carries nothing over from the old index.
  c.exec(R"sql(
    CREATE TABLE memories (memory_id TEXT PRIMARY KEY, scope TEXT, kind TEXT, text TEXT,
      invalidated_at TEXT);
    INSERT INTO memories VALUES ('a', 'project', 'fact', 'alpha', NULL), ('b', 'repo', 'command', 'beta', 't');
    CREATE VIRTUAL TABLE memories_fts USING fts5(text, kind, scope);
    INSERT INTO memories_fts VALUES ('stale', 'fact', 'project');
  )sql");
  ensure_memories_fts_shape(c);
  EXPECT_EQ(column_names(c, "memories_fts"), (std::vector<std::string>{"memory_id", "text", "kind", "scope"}));
  EXPECT_EQ(count(c, "SELECT count(*) FROM memories_fts"), 2);
  EXPECT_EQ(count(c, "SELECT count(*) FROM memories_fts WHERE memory_id = 'b' AND kind = 'command'"), 1);
}

TEST(Migrate, FailingStepLeavesVersionAndKeepsBackup) {
  // A table squatting on the name of an index a step creates makes that step
  // fail after it has already added columns.
  struct Case {
    const char* squatter;
    std::int64_t version_after;  // the version of the last step that committed
    bool has_embedding;
  };
  // In the first case the step to version 2 fails and is undone, leaving version 1 without
  // embedding. In the second that step has committed and the step to version 3 fails, leaving
  // version 2 with embedding but without superseded_by.
  for (const Case& k : {Case{"idx_memories_active_created", 1, false}, Case{"idx_memories_superseded", 2, true}}) {
    SCOPED_TRACE(k.squatter);
    TempDir dir;
    auto path = dir / "brain.db";
    make_v1_database(path, 1);
    {
      Connection c = Connection::open(path, OpenMode::ReadWrite);
      // SQLite keeps tables and indexes in one namespace, so a table of this name makes CREATE
      // INDEX fail.
      c.exec(std::string("CREATE TABLE ") + k.squatter + " (x)");
    }
    Connection c = Connection::open(path, OpenMode::ReadWrite);
    EXPECT_THROW(initialize(c), SqliteError);
    // The failed step has to be rolled back before the exception reaches the caller, or this
    // connection would stay inside a transaction and keep its lock.
    EXPECT_FALSE(c.in_transaction());
    EXPECT_EQ(current_version(c), k.version_after);
    EXPECT_EQ(table_has_column(c, "memories", "embedding"), k.has_embedding);
    EXPECT_FALSE(table_has_column(c, "memories", "superseded_by"));
    // One backup is made before the first step runs, not one per step, so the second case also has
    // just one although a step had committed.
    EXPECT_EQ(backups_in(dir.path()).size(), 1u);
    // The retired memory_vec table is dropped only after a successful open.
    EXPECT_EQ(count(c, "SELECT count(*) FROM memory_vec"), 0);

    // The next open resumes once the obstacle is gone.
    c.exec(std::string("DROP TABLE ") + k.squatter);
    Connection again = Connection::open(path, OpenMode::ReadWrite);
    // Steps already committed are not repeated: the second case continues from version 2.
    initialize(again);
    expect_current_schema(again);
  }
}

TEST(Migrate, NewerVersionIsRefusedWithoutBackup) {
  TempDir dir;
  auto path = dir / "brain.db";
  make_v1_database(path, 1);
  {
    Connection c = Connection::open(path, OpenMode::ReadWrite);
    c.exec("UPDATE schema_info SET value = 7");
  }
  Connection c = Connection::open(path, OpenMode::ReadWrite);
  // FAIL() returns from the test and does not throw, so the handler below sees only what
  // initialize raises.
  try {
    initialize(c);
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(),
                 "brain.db schema version 7 was written by a newer Morvane (this binary expects 3); upgrade Morvane");
  }
  // The version is refused before any copy is made, so a file that cannot be used here gains
  // nothing beside it.
  EXPECT_TRUE(backups_in(dir.path()).empty());
}

TEST(Migrate, ConcurrentOpenersOfAnOldDatabaseBothSucceed) {
  // Thread interleaving differs from run to run, so the race is tried five times, each on a new
  // database.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    auto path = dir / "brain.db";
    make_v1_database(path, 3);
    std::atomic<int> ready{0};
    // Sized before the threads start and indexed by thread number, so each thread writes only its
    // own slot and no lock is needed.
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        try {
          Connection c = Connection::open(path, OpenMode::ReadWrite);
          // A start gate: the threads spin until four connections are open, so that their
          // initialize calls overlap instead of running one after another.
          ready.fetch_add(1);
          while (ready.load() < 4) std::this_thread::yield();
          initialize(c);
        } catch (const SqliteError& e) {
          // The result code is recorded too, because it tells a busy database from a real schema
          // error.
          errors[t] = std::string(e.what()) + " code " + std::to_string(e.code());
        } catch (const std::exception& e) {
          errors[t] = e.what();
        }
      });
    }
    for (auto& th : threads) th.join();
    for (const auto& e : errors) EXPECT_EQ(e, "");
    Connection c = Connection::open(path, OpenMode::ReadOnly);
    // validate throws unless the version is current, so this read-only open also confirms that the
    // migration was committed to the file.
    validate(c);
    expect_current_schema(c);
  }
}

// Names in `dir` that begin with "brain.db.bak-": what pruning counts.
std::vector<std::string> backup_names(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind("brain.db.bak-", 0) == 0) names.push_back(name);
  }
  // Directory order is unspecified. Sorting puts names with from-version 1 ahead of those with 2,
  // which the tests below rely on when they index the list.
  std::sort(names.begin(), names.end());
  return names;
}

// A server opens the brain read-write on every request: a migration that
// keeps failing must not leave a new full copy each time. One backup per
// state of the database; a changed state gets its own.
TEST(Migrate, RepeatedFailingOpensKeepOneBackupPerState) {
  struct Case {
    const char* squatter;
    std::vector<std::string> versions_backed_up;  // "<from>-3" of each backup
  };
  // In the second case the first request copies version 1, commits the step to version 2 and fails
  // on the next; the second request finds version 2 and copies that. The other five requests meet
  // a state that already has its copy.
  for (const Case& k : {Case{"idx_memories_active_created", {"1-3"}},
                        Case{"idx_memories_superseded", {"1-3", "2-3"}}}) {
    SCOPED_TRACE(k.squatter);
    TempDir dir;
    auto path = dir / "brain.db";
    make_v1_database(path, 2);
    {
      Connection c = Connection::open(path, OpenMode::ReadWrite);
      c.exec(std::string("CREATE TABLE ") + k.squatter + " (x)");
    }
    for (int request = 0; request < 7; ++request) {
      Connection c = Connection::open(path, OpenMode::ReadWrite);
      EXPECT_THROW(initialize(c), SqliteError) << "the failure is reported every time";
    }
    std::vector<std::string> names = backup_names(dir.path());
    ASSERT_EQ(names.size(), k.versions_backed_up.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      // names is sorted and the expected versions are listed in ascending order, so the two can be
      // compared index by index.
      EXPECT_EQ(names[i].rfind("brain.db.bak-" + k.versions_backed_up[i] + "-", 0), 0u) << names[i];
    }
    // The first backup is the untouched original.
    Connection original = Connection::open(dir / names[0], OpenMode::ReadOnly);
    EXPECT_EQ(current_version(original), 1);
    EXPECT_EQ(count(original, "SELECT count(*) FROM memories"), 2);

    // Another program adds a memory: a new state, so a new backup.
    {
      Connection c = Connection::open(path, OpenMode::ReadWrite);
      // The columns named here exist in versions 1 and 2 alike, and those added by version 2 are
      // nullable or have a default, so the same insert works in both cases.
      c.exec("INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence,"
             " provenance_snapshot_json, created_at) VALUES ('late', 'project', 'fact', 'late', 'late', 1.0, '{}', 't')");
    }
    for (int request = 0; request < 3; ++request) {
      Connection c = Connection::open(path, OpenMode::ReadWrite);
      EXPECT_THROW(initialize(c), SqliteError);
    }
    // Three more failures add one backup, not three: the totals become 2 and 3. Neither exceeds
    // the three that pruning keeps, so no deletion hides an extra copy.
    EXPECT_EQ(backup_names(dir.path()).size(), k.versions_backed_up.size() + 1);

    // Once the obstacle is gone the migration completes on the kept copy.
    {
      Connection c = Connection::open(path, OpenMode::ReadWrite);
      c.exec(std::string("DROP TABLE ") + k.squatter);
    }
    Connection again = Connection::open(path, OpenMode::ReadWrite);
    initialize(again);
    expect_current_schema(again);
    // The successful open starts from a state that was already copied, so it reuses that backup
    // and the total stays put.
    EXPECT_EQ(backup_names(dir.path()).size(), k.versions_backed_up.size() + 1);
  }
}

// Openers of one old brain, 16 threads in each of two processes, make one
// backup between them and all succeed.
TEST(Migrate, ConcurrentOpenersInTwoProcessesMakeOneBackup) {
  constexpr int THREADS = 16;
  TempDir dir;
  auto path = dir / "brain.db";
  make_v1_database(path, 50);
  // Runs this process's openers; returns how many failed.
  auto open_all = [&] {
    std::atomic<int> ready{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
      threads.emplace_back([&] {
        try {
          Connection c = Connection::open(path, OpenMode::ReadWrite);
          ready.fetch_add(1);
          while (ready.load() < THREADS) std::this_thread::yield();
          initialize(c);
        } catch (const std::exception& e) {
          // In the child this merely prints, since its gtest state is a separate copy; the failed
          // count, passed on through the exit status, is what reaches the parent.
          ADD_FAILURE() << e.what();
          ++failed;
        }
      });
    }
    for (auto& th : threads) th.join();
    return failed.load();
  };
  // The pipe is the gate between the processes: the child blocks in read until the parent writes
  // one byte, just before the parent starts its own openers.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  // Forked while no thread is running and after the fixture's connection has closed; an SQLite
  // connection must not be carried across a fork.
  pid_t child = fork();
  if (child == 0) {
    char c;
    if (read(go[0], &c, 1) != 1) _exit(2);
    // _exit skips destructors and exit handlers, so the child neither deletes the shared temporary
    // directory nor goes on to run the remaining tests. Status 2 means the gate failed, 1 that an
    // opener failed.
    _exit(open_all() == 0 ? 0 : 1);
  }
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(open_all(), 0);
  int status = 0;
  // The child is waited for before the backups are counted, as it might still be making or pruning
  // some.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  close(go[0]);
  close(go[1]);

  // One backup of the state they all found. Each schema step commits on its
  // own, so an opener may also find the brain between another's two steps:
  // a version-2 brain holding memories is a state of its own, and gets at
  // most one backup too.
  std::map<std::int64_t, int> backups_of_version;
  for (const std::string& name : backup_names(dir.path())) {
    Connection b = Connection::open(dir / name, OpenMode::ReadOnly);
    // Grouped by the version stored inside the copy, not by its name, which also shows that each
    // backup can be opened. The row count then shows that it is complete.
    ++backups_of_version[current_version(b)];
    EXPECT_EQ(count(b, "SELECT count(*) FROM memories"), 50) << name;
  }
  EXPECT_EQ(backups_of_version[1], 1);
  EXPECT_LE(backups_of_version[2], 1);
  // operator[] inserts a zero for a missing key, so after the two lines above the map has at least
  // the keys 1 and 2. A size over 2 would mean a copy of some other version.
  EXPECT_LE(backups_of_version.size(), 2u);
  Connection c = Connection::open(path, OpenMode::ReadOnly);
  validate(c);
}

// An opener killed (SIGKILL) in the middle of copying leaves nothing that
// passes for a backup; the next opener removes what it left and makes one
// whole backup.
TEST(Migrate, KillDuringTheBackupLeavesNoPartialBackup) {
  TempDir dir;
  auto path = dir / "brain.db";
  // The fixture is created empty and filled in one transaction, which avoids a commit for each of
  // the 2000 rows.
  make_v1_database(path, 0);
  {
    Connection c = Connection::open(path, OpenMode::ReadWrite);
    Transaction tx(c);
    Statement ins = c.prepare(
        "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence,"
        " provenance_snapshot_json, created_at) VALUES (?1, 'project', 'fact', ?2, ?1, 1.0, '{}', 't')");
    // Long texts, short keys: opening indexes the keys, the copy takes the texts.
    for (int i = 0; i < 2000; ++i) {
      ins.bind(1, "m" + std::to_string(i)).bind(2, std::string(1000, static_cast<char>('a' + i % 26)));
      ins.run();
      // SQLite refuses new bindings on a statement that has been stepped until it is reset.
      ins.reset();
    }
    tx.commit();
  }
  // 2000 texts of 1000 bytes are about 2,000,000 bytes, well above the limit of 1,048,576. A
  // source under the limit could be copied whole, and the child would not be killed.
  ASSERT_GT(std::filesystem::file_size(path), 1u << 20);
  pid_t child = fork();
  if (child == 0) {
    // The copy is cut off exactly where it first grows a file past 1 MiB:
    // the kernel's SIGXFSZ, turned into a SIGKILL, stops it mid-way.
    struct sigaction kill_now {};
    // SIGKILL cannot be caught, so no destructor or error path gets to tidy up the half-written
    // copy. raise may be called from a signal handler.
    kill_now.sa_handler = [](int) { ::raise(SIGKILL); };
    sigaction(SIGXFSZ, &kill_now, nullptr);
    rlimit limit{1u << 20, 1u << 20};
    // The limit is set after the fork and so applies to the child alone; the parent needs to write
    // a full backup later.
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
    try {
      Connection c = Connection::open(path, OpenMode::ReadWrite);
      initialize(c);
    } catch (...) {
      _exit(3);
    }
    _exit(4);  // not reached: the backup is larger than the limit
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // If the child exited by itself, the status says how: 2 when the limit could not be set, 3 when
  // opening threw, 4 when initialize finished.
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  ASSERT_EQ(WTERMSIG(status), SIGKILL);

  // Nothing the killed opener left counts as a backup.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    // This looser match also finds names that do not begin with "brain.db.bak-", so it sees an
    // unfinished copy that backup_names passes over.
    if (name.find(".bak-") != std::string::npos) left.push_back(name);
  }
  EXPECT_FALSE(left.empty()) << "the copy had begun";
  EXPECT_EQ(backup_names(dir.path()), std::vector<std::string>{});
  // Pruning must not turn the leftover into something that counts as a backup either.
  prune_backups(path);
  EXPECT_EQ(backup_names(dir.path()), std::vector<std::string>{});

  Connection c = Connection::open(path, OpenMode::ReadWrite);
  initialize(c);
  std::vector<std::string> after;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.find(".bak-") != std::string::npos) after.push_back(name);
  }
  ASSERT_EQ(after.size(), 1u) << "the killed opener's leftovers are gone";
  // Equal lists mean the one remaining file has a proper backup name, so it is the new copy and
  // not the old leftover.
  ASSERT_EQ(backup_names(dir.path()), after);
  Connection b = Connection::open(dir / after[0], OpenMode::ReadOnly);
  EXPECT_EQ(current_version(b), 1);
  EXPECT_EQ(count(b, "SELECT count(*) FROM memories"), 2000);
}

TEST(Validate, ReadOnlyOpenNamesTheProblemAndWritesNothing) {
  TempDir dir;
  auto path = dir / "brain.db";
  make_v1_database(path, 1);
  {
    Connection c = Connection::open(path, OpenMode::ReadWrite);
    initialize(c);
    for (auto& b : backups_in(dir.path())) std::filesystem::remove(b);
    // Only the version row is wound back; the columns and indexes stay at version 3. validate
    // still has to refuse the file, so it goes by the row.
    c.exec("UPDATE schema_info SET value = 2");
  }
  {
    Connection ro = Connection::open(path, OpenMode::ReadOnly);
    try {
      validate(ro);
      FAIL();
    } catch (const SchemaNeedsMigration& e) {
      EXPECT_EQ(e.from(), 2);
      EXPECT_EQ(e.to(), 3);
      EXPECT_STREQ(e.what(),
                   "brain.db schema version 2 is older than this binary's 3; open it read-write once to migrate");
      EXPECT_EQ(e.debug_string(), "SchemaNeedsMigration { from: 2, to: 3 }");
    }
  }
  {
    Connection c = Connection::open(path, OpenMode::ReadWrite);
    // Still 2 after the refused open, so validate changed nothing.
    EXPECT_EQ(current_version(c), 2);
    c.exec("UPDATE schema_info SET value = 4");
  }
  {
    Connection ro = Connection::open(path, OpenMode::ReadOnly);
    try {
      validate(ro);
      FAIL();
    } catch (const SchemaNeedsMigration&) {
      // Handlers are tried in order, so this one has to come before the general Error to single
      // out a newer version reported as one that needs migrating.
      FAIL() << "newer is not older";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(),
                   "brain.db schema version 4 was written by a newer Morvane (this binary expects 3); upgrade Morvane");
    }
  }
  auto bare = dir / "bare.db";
  { Connection::open(bare, OpenMode::ReadWriteCreate).exec("CREATE TABLE t (x)"); }
  // A database without a schema_info table gives SQLite's own error, not a version message, and
  // the read-only open must not create the table.
  Connection ro = Connection::open(bare, OpenMode::ReadOnly);
  try {
    validate(ro);
    FAIL();
  } catch (const SqliteError& e) {
    EXPECT_STREQ(e.what(), "no such table: schema_info");
  }
}

TEST(Schema, AddColumnChecks) {
  Connection c = Connection::open_memory();
  c.exec("CREATE TABLE t (a TEXT)");
  // The blank strings include U+3000, the ideographic space, so whitespace beyond ASCII counts as
  // blank. The table does not exist, which shows that the definition is checked before the table
  // is looked at.
  for (const char* blank : {"", "   ", "\t\u3000"}) {
    try {
      add_column_if_missing(c, "no_such_table", blank);
      FAIL();
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "empty column definition");
    }
  }
  // The column is matched by name only, so a differing type neither changes it nor raises an
  // error: a stays TEXT.
  add_column_if_missing(c, "t", "a INTEGER");  // present: untouched
  // The name has to be found past the leading space and tab, giving b.
  add_column_if_missing(c, "t", " \tb  TEXT");
  EXPECT_EQ(column_rows(c, "t"), (std::vector<std::string>{"a TEXT 0 - 0", "b TEXT 0 - 0"}));
  EXPECT_FALSE(table_has_column(c, "t", "A"));  // case-sensitive
  // A missing table answers false instead of throwing, so the caller cannot tell it from a missing
  // column.
  EXPECT_FALSE(table_has_column(c, "missing", "a"));
}

TEST(Backups, UniqueNameAndPruning) {
  TempDir dir;
  auto cand = dir / "brain.db.bak-1-3-100";
  // A name that is free comes back unchanged. Once taken it gets a counter, -1 and then -2, so an
  // existing backup is never overwritten. Each temporary ofstream closes at the end of its
  // statement, leaving a one-byte file.
  EXPECT_EQ(unique_default_backup_path(cand), cand);
  std::ofstream(cand).put('x');
  EXPECT_EQ(unique_default_backup_path(cand), dir / "brain.db.bak-1-3-100-1");
  std::ofstream(dir / "brain.db.bak-1-3-100-1").put('x');
  EXPECT_EQ(unique_default_backup_path(cand), dir / "brain.db.bak-1-3-100-2");

  // Five backups (one with a counter suffix that must not count as newest),
  // an unrelated WAL file and another database's backup.
  for (const char* name : {"brain.db.bak-1-3-200", "brain.db.bak-1-3-500", "brain.db.bak-2-3-400",
                           "brain.db.bak-1-3-300", "brain.db-wal", "other.db.bak-1-3-1"}) {
    std::ofstream(dir / name).put('x');
  }
  // The three newest by the number after the two versions survive: 500, 400 and 300. That 2-3-400
  // ranks between 1-3-300 and 1-3-500 shows that the versions in the name do not decide. brain.db
  // itself need not exist.
  prune_backups(dir / "brain.db");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"brain.db-wal", "brain.db.bak-1-3-300", "brain.db.bak-1-3-500",
                                            "brain.db.bak-2-3-400", "other.db.bak-1-3-1"}));
}

TEST(Backups, SameNanosecondNamesAreKeptInCounterOrder) {
  TempDir dir;
  for (const char* name : {"brain.db.bak-1-3-900", "brain.db.bak-1-3-900-1", "brain.db.bak-1-3-900-2",
                           "brain.db.bak-1-3-100", "brain.db.bak-junk", "brain.db.bak-1-3-50-journal"}) {
    std::ofstream(dir / name).put('x');
  }
  // Four names count as backups and three are kept, so 100 goes. The three that share 900 all
  // outrank it, with or without a counter.
  prune_backups(dir / "brain.db");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // Names that are not backups (a backup's journal being written by another
  // opener, junk) are neither counted nor deleted.
  EXPECT_EQ(left, (std::vector<std::string>{"brain.db.bak-1-3-50-journal", "brain.db.bak-1-3-900",
                                            "brain.db.bak-1-3-900-1", "brain.db.bak-1-3-900-2",
                                            "brain.db.bak-junk"}));
}

// A backup with a rollback journal beside it was cut off while being
// written in place (by an older release): it is removed, and does not take
// the place of a whole backup among the three kept.
TEST(Backups, PartialBackupsWithAJournalAreNotCounted) {
  TempDir dir;
  for (const char* name : {"brain.db.bak-1-3-100", "brain.db.bak-1-3-200", "brain.db.bak-1-3-300",
                           "brain.db.bak-1-3-400", "brain.db.bak-1-3-400-journal", "brain.db.bak-1-3-500",
                           "brain.db.bak-1-3-500-journal"}) {
    std::ofstream(dir / name).put('x');
  }
  // 400 and 500 have journals and are deleted together with them. Had they been counted, the
  // newest three would be 300, 400 and 500, and the whole backups 100 and 200 would have been
  // lost.
  prune_backups(dir / "brain.db");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"brain.db.bak-1-3-100", "brain.db.bak-1-3-200", "brain.db.bak-1-3-300"}));
}

TEST(Backups, DbFilePath) {
  // An in-memory database has no file, and the empty result is how callers learn that there is
  // nothing to back up.
  EXPECT_EQ(db_file_path(Connection::open_memory()), std::nullopt);
  TempDir dir;
  Connection c = Connection::open(dir / "x.db", OpenMode::ReadWriteCreate);
  EXPECT_EQ(db_file_path(c), dir / "x.db");
}

}  // namespace
}  // namespace morvane::brain::schema_test
