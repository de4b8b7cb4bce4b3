#include "brain/schema.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "brain/migrate.h"
#include "core/util/error.h"
#include "core/util/text.h"

namespace morvane::brain {
namespace {

// The version-1 definitions. Every statement can run on every open of any
// version: nothing here changes an existing table or the version row.
constexpr const char* BASE_DEFINITIONS = R"sql(
CREATE TABLE IF NOT EXISTS schema_info (
  key TEXT PRIMARY KEY,
  value INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS runs (
  run_id TEXT PRIMARY KEY,
  project_id TEXT NOT NULL,
  task TEXT NOT NULL,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  terminal_kind TEXT,
  model TEXT,
  total_cost_usd REAL NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS events (
  event_id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  ts TEXT NOT NULL,
  kind TEXT NOT NULL,
  schema_version INTEGER NOT NULL,
  payload_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_events_run_ts ON events(run_id, ts);
CREATE INDEX IF NOT EXISTS idx_events_kind_ts ON events(kind, ts);

CREATE TABLE IF NOT EXISTS sources (
  source_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  ref TEXT NOT NULL,
  hash TEXT,
  added_at TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS memories (
  memory_id TEXT PRIMARY KEY,
  scope TEXT NOT NULL,
  kind TEXT NOT NULL,
  text TEXT NOT NULL,
  normalized_text TEXT NOT NULL,
  confidence REAL NOT NULL,
  source_event_id TEXT,
  provenance_snapshot_json TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_used_at TEXT,
  use_count INTEGER NOT NULL DEFAULT 0,
  usefulness_score REAL NOT NULL DEFAULT 0.0,
  invalidated_at TEXT,
  invalidated_reason TEXT
);
CREATE INDEX IF NOT EXISTS idx_memories_scope_kind_norm ON memories(scope, kind, normalized_text);

CREATE TABLE IF NOT EXISTS memory_proposals (
  proposal_id TEXT PRIMARY KEY,
  run_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  kind TEXT NOT NULL,
  text TEXT NOT NULL,
  rationale TEXT NOT NULL,
  proposed_confidence REAL NOT NULL,
  source_event_ids_json TEXT NOT NULL,
  status TEXT NOT NULL,
  decided_at TEXT,
  decided_by TEXT,
  decided_reason TEXT
);
CREATE INDEX IF NOT EXISTS idx_memory_proposals_status_run ON memory_proposals(status, run_id);

CREATE TABLE IF NOT EXISTS repo_files (
  repo_root TEXT NOT NULL,
  path TEXT NOT NULL,
  hash TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime TEXT NOT NULL,
  language_guess TEXT NOT NULL,
  snippet TEXT NOT NULL,
  PRIMARY KEY (repo_root, path)
);
CREATE INDEX IF NOT EXISTS idx_repo_files_language ON repo_files(repo_root, language_guess);

CREATE TABLE IF NOT EXISTS repo_manifests (
  repo_root TEXT NOT NULL,
  manifest_path TEXT NOT NULL,
  manifest_kind TEXT NOT NULL,
  parsed_summary_json TEXT NOT NULL,
  hash TEXT NOT NULL,
  mtime TEXT NOT NULL,
  PRIMARY KEY (repo_root, manifest_path)
);

CREATE VIRTUAL TABLE IF NOT EXISTS repo_files_fts USING fts5(
  repo_root, path, snippet, language_guess
);
CREATE VIRTUAL TABLE IF NOT EXISTS repo_manifests_fts USING fts5(
  repo_root UNINDEXED, manifest_path, manifest_kind, parsed_summary_json
);
CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(
  memory_id UNINDEXED, text, kind, scope
);
)sql";

constexpr const char* V2_MEMORY_COLUMNS[] = {
    "usefulness_score REAL NOT NULL DEFAULT 0.0",
    "invalidated_at TEXT",
    "invalidated_reason TEXT",
    "embedding BLOB",
    "embedding_model TEXT",
    "last_useful_at TEXT",
};

constexpr const char* V2_CITATIONS = R"sql(
CREATE TABLE IF NOT EXISTS memory_citations (
  run_id TEXT NOT NULL,
  memory_id TEXT NOT NULL,
  turn INTEGER NOT NULL,
  cited_at TEXT NOT NULL,
  rationale TEXT,
  PRIMARY KEY (run_id, memory_id, turn)
);
CREATE INDEX IF NOT EXISTS idx_citations_run ON memory_citations(run_id);
CREATE INDEX IF NOT EXISTS idx_citations_memory ON memory_citations(memory_id);
)sql";

constexpr const char* V2_CONFLICTS = R"sql(
CREATE TABLE IF NOT EXISTS memory_conflicts (
  conflict_id TEXT PRIMARY KEY,
  new_memory_id TEXT NOT NULL,
  existing_memory_id TEXT NOT NULL,
  scope TEXT NOT NULL,
  kind TEXT NOT NULL,
  similarity REAL NOT NULL,
  detected_at TEXT NOT NULL,
  resolved_at TEXT,
  resolution TEXT,
  UNIQUE (new_memory_id, existing_memory_id)
);
CREATE INDEX IF NOT EXISTS idx_conflicts_unresolved ON memory_conflicts(resolved_at, detected_at);
CREATE INDEX IF NOT EXISTS idx_conflicts_new_memory ON memory_conflicts(new_memory_id);
)sql";

constexpr const char* REBUILD_MEMORIES_FTS = R"sql(
DROP TABLE IF EXISTS memories_fts;
CREATE VIRTUAL TABLE memories_fts USING fts5(
  memory_id UNINDEXED, text, kind, scope
);
INSERT INTO memories_fts (memory_id, text, kind, scope)
  SELECT memory_id, text, kind, scope FROM memories;
)sql";

constexpr const char* REBUILD_REPO_MANIFESTS_FTS = R"sql(
DROP TABLE IF EXISTS repo_manifests_fts;
CREATE VIRTUAL TABLE repo_manifests_fts USING fts5(
  repo_root UNINDEXED, manifest_path, manifest_kind, parsed_summary_json
);
INSERT INTO repo_manifests_fts (repo_root, manifest_path, manifest_kind, parsed_summary_json)
  SELECT repo_root, manifest_path, manifest_kind, parsed_summary_json FROM repo_manifests;
)sql";

void try_exec(Connection& conn, const char* sql) {
  try {
    conn.exec(sql);
  } catch (const SqliteError&) {
    // Optional tuning: some builds or file systems refuse it, and the
    // database works the same without it.
  }
}

// Switches to write-ahead logging. journal_mode answers with a row (the mode
// now in force; an in-memory database stays "memory"). Switching needs the
// database to itself for a moment: when several first openers of one file
// race, SQLite reports "database is locked" or a vanished rollback journal
// without consulting the busy handler, so those two are retried for as long
// as the busy timeout would have waited. Any other error fails the open.
void set_wal_journal_mode(Connection& conn) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(READ_WRITE_BUSY_TIMEOUT_MS);
  while (true) {
    try {
      Statement s = conn.prepare("PRAGMA journal_mode = WAL;");
      while (s.step()) {
      }
      return;
    } catch (const SqliteError& e) {
      int primary = e.code() & 0xff;
      bool transient = primary == SQLITE_BUSY || primary == SQLITE_LOCKED || e.code() == SQLITE_IOERR_DELETE_NOENT;
      if (!transient || Clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The version-1 row of a new database. Looked up before it is written: an
// INSERT takes the database's write lock even when it ignores its row, so
// every read-write open (each memory search opens one) would queue behind
// the others and behind every writer.
void write_version_row_if_missing(Connection& conn) {
  Statement present = conn.prepare("SELECT 1 FROM schema_info WHERE key = 'morvane_schema_version'");
  if (present.step()) return;
  conn.exec("INSERT OR IGNORE INTO schema_info (key, value) VALUES ('morvane_schema_version', 1);");
}


// The definitions, the version row, the migrations and the two clean-ups:
// what initialize() runs on a file it does not know to be current.
void define_current_schema(Connection& conn) {
  conn.exec(BASE_DEFINITIONS);
  write_version_row_if_missing(conn);
  run_migrations(conn);
  // Only the current full-text shape has the memory id in column c0. Looking
  // at the table connects it: inside one read transaction, so that another
  // process's migration step rebuilding it cannot fall between the schema
  // this statement was prepared with and the table it connects. A current
  // brain still takes no write lock here.
  conn.exec("BEGIN");
  try {
    if (table_has_column(conn, "memories_fts", "memory_id")) {
      const std::string create_index =
          std::string("CREATE INDEX IF NOT EXISTS ") + MEMORIES_FTS_ID_INDEX + " ON memories_fts_content(c0);";
      try_exec(conn, create_index.c_str());
    }
    conn.exec("COMMIT");
  } catch (...) {
    conn.rollback_quietly();
    throw;
  }
  try_exec(conn, "DROP TABLE IF EXISTS memory_vec;");
}

// A database file and its schema cookie ("PRAGMA schema_version", which
// every change of the schema raises). The birth time tells a file from a
// later one that was given the same inode; it is 0 where the file system
// does not keep it.
struct SchemaMark {
  std::string path;
  std::uint32_t device_major = 0;
  std::uint32_t device_minor = 0;
  std::uint64_t inode = 0;
  std::int64_t birth_sec = 0;
  std::uint32_t birth_nsec = 0;
  std::int64_t cookie = 0;

  bool operator==(const SchemaMark&) const = default;
};

// The mark of the file behind `conn`, or nullopt for an in-memory or
// nameless database or a file that cannot be looked at.
std::optional<SchemaMark> schema_mark(Connection& conn) {
  std::optional<std::filesystem::path> path = db_file_path(conn);
  if (!path) return std::nullopt;
  struct statx st {};
  if (::statx(AT_FDCWD, path->c_str(), 0, STATX_INO | STATX_BTIME, &st) != 0) return std::nullopt;
  SchemaMark mark;
  mark.path = path->string();
  mark.device_major = st.stx_dev_major;
  mark.device_minor = st.stx_dev_minor;
  mark.inode = st.stx_ino;
  if (st.stx_mask & STATX_BTIME) {
    mark.birth_sec = st.stx_btime.tv_sec;
    mark.birth_nsec = st.stx_btime.tv_nsec;
  }
  Statement cookie = conn.prepare("PRAGMA schema_version");
  if (!cookie.step()) return std::nullopt;
  mark.cookie = cookie.int64(0);
  return mark;
}

// The files this process found holding the whole current schema, by path.
// Never destroyed: request threads may open brains while the process exits.
struct KnownCurrent {
  std::mutex lock;
  std::map<std::string, SchemaMark> marks;
};

KnownCurrent& known_current() {
  static KnownCurrent* known = new KnownCurrent();
  return *known;
}

// Whether the version row says 3; false when it is missing.
bool holds_current_version(Connection& conn) {
  Statement s = conn.prepare("SELECT value FROM schema_info WHERE key = 'morvane_schema_version'");
  return s.step() && s.int64(0) == SCHEMA_VERSION;
}

bool is_known_current(const SchemaMark& mark) {
  KnownCurrent& k = known_current();
  std::lock_guard guard(k.lock);
  auto it = k.marks.find(mark.path);
  return it != k.marks.end() && it->second == mark;
}

void remember_current(const SchemaMark& mark) {
  KnownCurrent& k = known_current();
  std::lock_guard guard(k.lock);
  k.marks.insert_or_assign(mark.path, mark);
}

}  // namespace

std::string newer_version_message(std::int64_t found) {
  return "brain.db schema version " + std::to_string(found) +
         " was written by a newer Morvane (this binary expects " + std::to_string(SCHEMA_VERSION) +
         "); upgrade Morvane";
}

void apply_pragmas(Connection& conn, ConnectionUse use) {
  conn.exec(use == ConnectionUse::OneRequest ? "PRAGMA cache_size = -2000;" : "PRAGMA cache_size = -65536;");
  conn.exec("PRAGMA temp_store = MEMORY;");
  try_exec(conn, "PRAGMA synchronous = NORMAL;");
}

void initialize(Connection& conn, ConnectionUse use) {
  apply_pragmas(conn, use);
  set_wal_journal_mode(conn);
  conn.set_busy_timeout_ms(READ_WRITE_BUSY_TIMEOUT_MS);
  const std::optional<SchemaMark> before = schema_mark(conn);
  if (before && is_known_current(*before) && holds_current_version(conn)) return;
  define_current_schema(conn);
  // Remembered only when this whole run found nothing to do: then the
  // schema at this cookie is known to hold every definition.
  if (before && schema_mark(conn) == before) remember_current(*before);
}

void delete_memory_fts_rows(Connection& conn, const std::string& memory_id) {
  std::vector<std::int64_t> rowids;
  try {
    // FTS5 keeps the column values of a row in "<table>_content" (id, c0,
    // c1, ...); memory_id is the first column.
    Statement find = conn.prepare("SELECT id FROM memories_fts_content WHERE c0 = ?1");
    find.bind(1, memory_id);
    while (find.step()) rowids.push_back(find.int64(0));
  } catch (const SqliteError&) {
    // No content table of that shape (another program's variant): by value.
    Statement s = conn.prepare("DELETE FROM memories_fts WHERE memory_id = ?1");
    s.bind(1, memory_id);
    s.run();
    return;
  }
  for (std::int64_t rowid : rowids) {
    Statement s = conn.prepare("DELETE FROM memories_fts WHERE rowid = ?1");
    s.bind(1, rowid);
    s.run();
  }
}

namespace {

// Whether a failed open ran out of room for the shared-memory WAL index (or
// for anything else) on a full file system.
bool out_of_room(const SqliteError& e, const Connection& conn) {
  const int sys = sqlite3_system_errno(conn.raw());
  if (sys == ENOSPC || sys == EDQUOT) return true;
  switch (e.code()) {
    case SQLITE_FULL:
    case SQLITE_IOERR_SHMOPEN:
    case SQLITE_IOERR_SHMSIZE:
    case SQLITE_IOERR_SHMMAP:
      return true;
    default:
      return false;
  }
}

// The brain at `path` opened again after `cause`, the lack of room for its
// shared-memory index, and checked to be current: read-only, seeing what is
// committed whether or not the -wal file holds pages, and writing nothing
// (Connection::open_without_room). A brain that would need migrating needs
// room: `cause` is the answer to a read-write open of one.
Connection reopen_without_room(const std::filesystem::path& path, const SqliteError& cause, bool read_write,
                               ConnectionUse use) {
  Connection conn = Connection::open_without_room(path);
  try {
    validate(conn, use);
  } catch (const SchemaNeedsMigration&) {
    if (read_write) throw cause;
    throw;
  }
  return conn;
}

// The brain at `path` opened with `mode` and made ready by `prepare`; on a
// file system without room for its WAL index, reopened without room. So is
// a brain that this process reads without room right now: an ordinary open
// would share the read-only index those reads use (WalIndexBusy).
template <class Prepare>
Connection open_or_reopen_without_room(const std::filesystem::path& path, OpenMode mode, Prepare prepare,
                                       bool read_write, ConnectionUse use) {
  std::optional<SqliteError> cause;
  try {
    Connection conn = Connection::open(path, mode);
    try {
      prepare(conn);
      return conn;
    } catch (const SqliteError& e) {
      if (!out_of_room(e, conn)) throw;
      cause.emplace(e);
    }
  } catch (const WalIndexBusy& e) {
    cause.emplace(e);
  }
  return reopen_without_room(path, *cause, read_write, use);
}

}  // namespace

Connection open_initialized(const std::filesystem::path& path, OpenMode mode, ConnectionUse use) {
  return open_or_reopen_without_room(
      path, mode, [use](Connection& conn) { initialize(conn, use); }, /*read_write=*/true, use);
}

Connection open_validated(const std::filesystem::path& path, ConnectionUse use) {
  return open_or_reopen_without_room(
      path, OpenMode::ReadOnly, [use](Connection& conn) { validate(conn, use); }, /*read_write=*/false, use);
}

void validate(Connection& conn, ConnectionUse use) {
  apply_pragmas(conn, use);
  std::int64_t found = current_version(conn);
  if (found == SCHEMA_VERSION) return;
  if (found < SCHEMA_VERSION) throw SchemaNeedsMigration(found, SCHEMA_VERSION);
  throw Error(newer_version_message(found));
}

bool table_has_column(Connection& conn, std::string_view table, std::string_view column) {
  std::string sql = "PRAGMA table_info(";
  sql += table;
  sql += ")";
  Statement s = conn.prepare(sql);
  while (s.step()) {
    if (s.text(1) == column) return true;
  }
  return false;
}

void add_column_if_missing(Connection& conn, std::string_view table, std::string_view definition) {
  auto words = util::split_whitespace(definition);
  if (words.empty()) throw Error("empty column definition");
  if (table_has_column(conn, table, words.front())) return;
  std::string sql = "ALTER TABLE ";
  sql += table;
  sql += " ADD COLUMN ";
  sql += definition;
  sql += ";";
  conn.exec(sql);
}

void ensure_memories_fts_shape(Connection& conn) {
  if (table_has_column(conn, "memories_fts", "memory_id")) return;
  conn.exec(REBUILD_MEMORIES_FTS);
}

void ensure_repo_manifests_fts_shape(Connection& conn) {
  if (table_has_column(conn, "repo_manifests_fts", "parsed_summary_json")) return;
  conn.exec(REBUILD_REPO_MANIFESTS_FTS);
}

void migrate_v1_to_v2(Connection& conn) {
  add_column_if_missing(conn, "memory_proposals", "decided_reason TEXT");
  for (const char* column : V2_MEMORY_COLUMNS) add_column_if_missing(conn, "memories", column);
  conn.exec("CREATE INDEX IF NOT EXISTS idx_memories_active_created ON memories(invalidated_at, created_at);");
  conn.exec(V2_CITATIONS);
  conn.exec(V2_CONFLICTS);
  ensure_memories_fts_shape(conn);
  ensure_repo_manifests_fts_shape(conn);
  conn.exec(
      "CREATE INDEX IF NOT EXISTS idx_memories_scope_model_active "
      "ON memories(scope, embedding_model, invalidated_at);");
}

void migrate_v2_to_v3(Connection& conn) {
  add_column_if_missing(conn, "memories", "superseded_by TEXT");
  conn.exec("CREATE INDEX IF NOT EXISTS idx_memories_superseded ON memories(superseded_by);");
}

}  // namespace morvane::brain
