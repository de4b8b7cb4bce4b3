// The brain database schema (version 3): tables, indexes and full-text
// tables, the connection settings applied on every open, and the two schema
// steps that raise an older database. Other programs of the same family open
// and write the same files, so every name, type and constraint is part of a
// shared format.
//
// All functions use the caller's connection on the caller's thread and throw
// SqliteError (a morvane::Error) or the errors named below.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "brain/sqlite.h"

namespace morvane::brain {

inline constexpr std::int64_t SCHEMA_VERSION = 3;
inline constexpr const char* SCHEMA_VERSION_KEY = "morvane_schema_version";
inline constexpr int READ_WRITE_BUSY_TIMEOUT_MS = 15000;

// How long a connection lives, which decides its page cache. `Kept`: the
// store's settings (a 64 MiB page cache), made for connections that serve
// many statements. `OneRequest`: opened for one request and closed right
// after; such a connection gets SQLite's default page cache: for one
// request the big cache only means fresh allocations. No connection of
// either kind maps its file into memory (sqlite.h, Connection::open).
enum class ConnectionUse { Kept, OneRequest };

// The connection settings: cache_size -65536 (-2000 for `OneRequest`) and
// temp_store MEMORY (a failure throws), then synchronous NORMAL (a failure
// is ignored). The memory map stays off, as every open leaves it.
void apply_pragmas(Connection& conn, ConnectionUse use = ConnectionUse::Kept);

// Prepares a read-write connection and brings its database to version 3:
// pragmas, journal_mode WAL, a 15-second busy timeout, the base definitions
// (idempotent: IF NOT EXISTS / INSERT OR IGNORE), run_migrations (migrate.h),
// then creates MEMORIES_FTS_ID_INDEX and drops a leftover `memory_vec` table
// (failures of these two ignored). Throws the
// database error, a migration error, or the newer-version message.
//
// A file this process has brought to version 3 before, and whose schema has
// not changed since (same file, same schema cookie, version row 3), skips
// the definitions, the migrations and the two clean-ups: on such a file
// they change nothing, and parsing them was most of the cost of every
// read-write open. Thread-safe.
void initialize(Connection& conn, ConnectionUse use = ConnectionUse::Kept);

// Opens the brain database at `path` read-write (`mode` ReadWrite, or
// ReadWriteCreate to create a missing file) and initializes it; the
// read-only counterpart opens it read-only and validates it. Both keep
// reading on a full disk, where SQLite cannot give its shared-memory WAL
// index (brain.db-shm) the room it needs: the brain is then opened again
// read-only without writing that file (Connection::open_without_room),
// whatever the failed writes left in the -wal file, and a write through
// it fails with "database or disk is full". Throws what initialize() and
// validate() throw, and the open's error.
Connection open_initialized(const std::filesystem::path& path, OpenMode mode,
                            ConnectionUse use = ConnectionUse::Kept);
Connection open_validated(const std::filesystem::path& path, ConnectionUse use = ConnectionUse::Kept);

// Checks, without writing, that a read-only connection's database is at
// version 3. Throws SchemaNeedsMigration (migrate.h) for an older version,
// morvane::Error with the newer-version message for a newer one, and the
// database error when the version cannot be read.
void validate(Connection& conn, ConnectionUse use = ConnectionUse::Kept);

// The two schema steps, idempotent; run by run_migrations inside its
// per-step transaction.
void migrate_v1_to_v2(Connection& conn);
void migrate_v2_to_v3(Connection& conn);

// Whether `table` has a column named exactly `column` (false for a missing
// table). `table` must be one of this schema's fixed names, never outside
// input: it is written into the statement text.
bool table_has_column(Connection& conn, std::string_view table, std::string_view column);

// Adds the column described by `definition` (e.g. "embedding BLOB") unless a
// column of its first word's name exists. Throws morvane::Error("empty column
// definition") for a blank definition, before touching the database. Fixed
// names only, as above.
void add_column_if_missing(Connection& conn, std::string_view table, std::string_view definition);

// Deletes every full-text row of memory `memory_id`, whether or not the
// memory's own row exists. `memory_id` is an unindexed full-text column, so
// "DELETE FROM memories_fts WHERE memory_id = ?" reads the whole table; the
// rows are found instead through MEMORIES_FTS_ID_INDEX on the full-text
// table's content table and deleted by rowid (a database without that index
// is still served correctly, by a scan). Throws the database error.
void delete_memory_fts_rows(Connection& conn, const std::string& memory_id);

// The index on the memory id column of memories_fts's content table
// (memories_fts_content.c0). initialize() creates it after the migrations
// (the full-text table may have been rebuilt by them); SQLite keeps it
// current whichever program writes the full-text table.
inline constexpr const char* MEMORIES_FTS_ID_INDEX = "idx_memories_fts_memory_id";

// Rebuild a full-text table of an older shape (missing `memory_id`, resp.
// `parsed_summary_json`), refilled from every row of its base table.
void ensure_memories_fts_shape(Connection& conn);
void ensure_repo_manifests_fts_shape(Connection& conn);

// "brain.db schema version {found} was written by a newer Morvane (this
// binary expects 3); upgrade Morvane"
std::string newer_version_message(std::int64_t found);

}  // namespace morvane::brain
