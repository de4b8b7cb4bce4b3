// Version bookkeeping of the brain schema: reading the version, refusing a
// database written by a newer release, a safety backup of a database that
// holds memories, one transaction per schema step, pruning of old backups.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brain/sqlite.h"
#include "core/util/error.h"

namespace morvane::brain {

// A read-only open of a database older than this binary: only a read-write
// open (which migrates) clears it. Callers branch on this type.
class SchemaNeedsMigration : public morvane::Error {
 public:
  SchemaNeedsMigration(std::int64_t from, std::int64_t to);
  std::int64_t from() const { return from_; }
  std::int64_t to() const { return to_; }
  // "SchemaNeedsMigration { from: 2, to: 3 }"
  std::string debug_string() const;

 private:
  std::int64_t from_;
  std::int64_t to_;
};

struct MigrationReport {
  std::vector<std::int64_t> applied;            // versions reached by this run, in order
  std::optional<std::filesystem::path> backup;  // the safety copy made by this run
  std::int64_t from = 0;                        // the version found
  std::int64_t to = 0;                          // the target version (3)
};

inline constexpr int BACKUP_PAGES_PER_STEP = 64;
inline constexpr std::size_t BACKUPS_KEPT = 3;

// Raises the connection's database to version 3. A database holding
// memories is first copied next to its file ("<name>.bak-<from>-<to>-<ns>")
// through SQLite's online backup. Each step runs in its own BEGIN IMMEDIATE
// transaction that re-reads the version and skips a step another connection
// has applied meanwhile, so concurrent openers of one old database both
// succeed. Old backups beyond the newest three are pruned; a run that applied
// a step logs one INFO line. Throws the database error, the backup's error,
// or morvane::Error with the newer-version message; a failing step leaves
// the version of the previous step and none of its own changes. The
// connection must not be inside a transaction.
MigrationReport run_migrations(Connection& conn);

// The version row's value. Throws the database error (no table, no row,
// a value that is not an integer).
std::int64_t current_version(Connection& conn);

// The file of the connection's main database; none for an in-memory or
// temporary database, or a name that is not valid UTF-8.
std::optional<std::filesystem::path> db_file_path(const Connection& conn);

// `candidate` when it does not exist, else the first free "<candidate>-<n>"
// for n in 1..999, else `candidate` itself.
std::filesystem::path unique_default_backup_path(const std::filesystem::path& candidate);

// Deletes all but the three newest backups of the database file `db_path`
// (newest by the nanosecond time in the name, then by the counter suffix).
// Reports nothing; failures are ignored.
void prune_backups(const std::filesystem::path& db_path);

}  // namespace morvane::brain
