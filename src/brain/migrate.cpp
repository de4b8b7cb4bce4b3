#include "brain/migrate.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <string_view>
#include <system_error>

#include "brain/lock.h"
#include "brain/schema.h"
#include "core/util/fs.h"
#include "core/util/log.h"
#include "core/util/numbers.h"
#include "core/util/utf8.h"

namespace morvane::brain {
namespace {

constexpr const char* LOG_TARGET = "morvane_brain::migrate";
constexpr int MAX_BACKUP_SUFFIX = 999;
constexpr const char* BACKUP_TEMP_SUFFIX = ".tmp";
constexpr const char* BACKUP_JOURNAL_SUFFIX = "-journal";
// What SQLite may leave beside a copy cut off while being written.
constexpr const char* BACKUP_COMPANION_SUFFIXES[] = {"-journal", "-wal", "-shm"};

struct Step {
  std::int64_t reaches;
  void (*apply)(Connection&);
  const char* description;
};

constexpr Step STEPS[] = {
    {2, migrate_v1_to_v2, "fold additive columns, citations/conflicts tables, and FTS reshapes"},
    {3, migrate_v2_to_v3, "add superseded_by column + index for near-duplicate merge (Story 3.1)"},
};

std::string message_of(std::int64_t from, std::int64_t to) {
  return "brain.db schema version " + std::to_string(from) + " is older than this binary's " + std::to_string(to) +
         "; open it read-write once to migrate";
}

bool exists_following_links(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::status(p, ec);
  return !ec;
}

std::uint64_t nanos_since_epoch() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::string backup_file_base(const std::filesystem::path& db) {
  std::string name = db.filename().string();
  if (name.empty() || !util::is_valid_utf8(name)) return "brain.db";
  return name;
}

bool has_memories(Connection& conn) {
  try {
    Statement s = conn.prepare("SELECT COUNT(*) FROM memories");
    return s.step() && s.int64(0) > 0;
  } catch (const SqliteError&) {
    return false;
  }
}

// Copies the main database of `source` into a new file at `target` with the
// online backup interface; busy or locked steps are simply repeated. The
// caller holds a transaction on `source`: one snapshot for the whole copy,
// so a writer on another connection cannot make the copy restart again and
// again.
void copy_database(Connection& source, const std::filesystem::path& target) {
  Connection dest = Connection::open(target, OpenMode::ReadWriteCreate);
  sqlite3_backup* backup = sqlite3_backup_init(dest.raw(), "main", source.raw(), "main");
  if (!backup) {
    throw SqliteError(sqlite3_extended_errcode(dest.raw()), sqlite3_errmsg(dest.raw()));
  }
  int rc;
  do {
    rc = sqlite3_backup_step(backup, BACKUP_PAGES_PER_STEP);
  } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
  sqlite3_backup_finish(backup);
  if (rc != SQLITE_DONE) {
    int code = sqlite3_extended_errcode(dest.raw());
    std::string msg = sqlite3_errmsg(dest.raw());
    if (code == SQLITE_OK) {
      code = rc;
      msg = sqlite3_errstr(rc);
    }
    throw SqliteError(code, msg);
  }
  // The copy carries the source's write-ahead-log mode in its header; as a
  // plain rollback-journal file it is one self-contained file, and reading
  // it later (with any tool) leaves no -wal or -shm file beside it.
  dest.exec("PRAGMA journal_mode = DELETE;");
}

// Ordering key of a backup name: the text after the prefix must read
// "<from>-<to>-<nanos>" or "<from>-<to>-<nanos>-<counter>", all decimal.
// Anything else (notably the "-journal" file of a backup being written right
// now by another opener) is not a backup and gets no key.
std::optional<std::pair<std::uint64_t, std::uint64_t>> backup_key(std::string_view rest) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dash = rest.find('-', start);
    parts.push_back(rest.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (parts.size() < 3 || parts.size() > 4) return std::nullopt;
  for (std::string_view part : parts) {
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  }
  auto nanos = util::parse_u64(parts[2]);
  if (!nanos) return std::nullopt;
  std::uint64_t counter = 0;
  if (parts.size() == 4) {
    auto c = util::parse_u64(parts[3]);
    if (!c) return std::nullopt;
    counter = *c;
  }
  return std::make_pair(*nanos, counter);
}

// fsync of a directory, so that a rename in it survives a power loss.
void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // a file system that cannot sync a directory keeps the rename all the same
  ::close(fd);
}

// The name a backup is written under until it is whole:
// ".<backup name>.<pid>.<start ticks>.tmp". It does not begin with the
// backup prefix, so pruning never counts it, and it names its writer, so a
// later run can tell when that writer is gone.
std::string temporary_backup_name(const std::string& final_name) {
  const std::string instance = current_lock_instance();
  return "." + final_name + "." + std::to_string(::getpid()) + "." + (instance.empty() ? "0" : instance) +
         BACKUP_TEMP_SUFFIX;
}

// Removes the temporary backups of `db` (and their journals) whose writer
// is gone: a run killed while copying leaves them. Best effort.
void reclaim_stale_backups(const std::filesystem::path& db) {
  const std::string prefix = "." + backup_file_base(db) + ".bak-";
  std::error_code ec;
  std::filesystem::directory_iterator it(db.parent_path(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::string_view rest(name);
    for (std::string_view companion : BACKUP_COMPANION_SUFFIXES) {
      if (rest.ends_with(companion)) {
        rest.remove_suffix(companion.size());
        break;
      }
    }
    if (!rest.ends_with(BACKUP_TEMP_SUFFIX)) continue;
    rest.remove_suffix(std::string_view(BACKUP_TEMP_SUFFIX).size());
    // "<...>.<pid>.<ticks>": the last two dot-separated fields.
    const std::size_t dot2 = rest.rfind('.');
    if (dot2 == std::string_view::npos) continue;
    const std::size_t dot1 = rest.rfind('.', dot2 - 1);
    if (dot1 == std::string_view::npos || dot1 < prefix.size()) continue;
    auto pid = util::parse_u64(rest.substr(dot1 + 1, dot2 - dot1 - 1));
    const std::string_view ticks = rest.substr(dot2 + 1);
    if (!pid || ticks.empty() || ticks.find_first_not_of("0123456789") != std::string_view::npos) continue;
    if (recorded_process_gone(*pid, ticks == "0" ? std::string() : std::string(ticks))) {
      std::filesystem::remove(it->path(), ec);
      ec.clear();
    }
  }
}

// What identifies the state of a brain for its safety copy: the version and
// the extent of the memories and of the event log. A copy made by the
// online backup answers exactly as its source did; any write through the
// event log or to the memories changes the answer. nullopt when it cannot
// be read.
std::optional<std::string> state_fingerprint(Connection& conn) {
  try {
    Statement s = conn.prepare(
        "SELECT (SELECT value FROM schema_info WHERE key = 'morvane_schema_version'),"
        " (SELECT COUNT(*) FROM memories), (SELECT MAX(rowid) FROM memories),"
        " (SELECT TOTAL(LENGTH(text)) FROM memories),"
        " (SELECT COUNT(*) FROM events), (SELECT MAX(rowid) FROM events)");
    if (!s.step()) return std::nullopt;
    std::string out;
    for (int i = 0; i < 6; ++i) {
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(s.raw(), i));
      out += text ? text : "null";
      out += '|';
    }
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A backup of `db` taken at version `from` for this target whose content
// is the current state of `conn`, newest first; none when there is none.
std::optional<std::filesystem::path> reusable_backup(Connection& conn, const std::filesystem::path& db,
                                                     std::int64_t from) {
  const std::string prefix = backup_file_base(db) + ".bak-";
  const std::string version_prefix = std::to_string(from) + "-" + std::to_string(SCHEMA_VERSION) + "-";
  std::vector<std::pair<std::pair<std::uint64_t, std::uint64_t>, std::filesystem::path>> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(db.parent_path(), ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix + version_prefix, 0) != 0) continue;
    auto key = backup_key(std::string_view(name).substr(prefix.size()));
    if (!key || exists_following_links(it->path().string() + BACKUP_JOURNAL_SUFFIX)) continue;
    found.emplace_back(*key, it->path());
  }
  if (found.empty()) return std::nullopt;
  const std::optional<std::string> current = state_fingerprint(conn);
  if (!current) return std::nullopt;
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [key, path] : found) {
    try {
      Connection copy = Connection::open_immutable(path);
      if (state_fingerprint(copy) == current) return path;
    } catch (const std::exception&) {
      // Not a readable database: no copy to rely on.
    }
  }
  return std::nullopt;
}

// Copies the database under a temporary name beside it and renames the
// copy into place once it is whole, so a backup name only ever holds a
// complete database. Returns the backup's path.
std::filesystem::path make_backup(Connection& conn, const std::filesystem::path& db, std::int64_t from) {
  std::string name = backup_file_base(db) + ".bak-" + std::to_string(from) + "-" + std::to_string(SCHEMA_VERSION) +
                     "-" + std::to_string(nanos_since_epoch());
  const std::filesystem::path temp = db.parent_path() / temporary_backup_name(name);
  std::error_code ec;
  try {
    std::filesystem::remove(temp, ec);  // our own leftover, should a pid have come round again
    copy_database(conn, temp);          // closes the copy, and with it its journal
    const std::filesystem::path target = unique_default_backup_path(db.parent_path() / name);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
      throw Error("rename backup " + util::path_text(temp) + ": " + os_error_text(errno));
    }
    sync_directory(db.parent_path());
    return target;
  } catch (...) {
    // A half-written copy is no safety copy: leave nothing of it.
    std::filesystem::remove(temp, ec);
    for (const char* companion : BACKUP_COMPANION_SUFFIXES) std::filesystem::remove(temp.string() + companion, ec);
    throw;
  }
}

// The safety copy of the current state of `db` for this migration: one
// already taken of the same file at the same version with the same content,
// else a new one. Decided and made while a second connection holds the
// database's write lock (BEGIN IMMEDIATE), so concurrent openers of one old
// brain, in any process, make one copy between them. (The copy itself reads
// through `conn` in a read transaction: SQLite refuses to back up from a
// connection that holds the write lock itself.) None when another opener
// has moved the version on meanwhile: its run holds the copy of the state
// it started from.
std::optional<std::filesystem::path> backup_for(Connection& conn, const std::filesystem::path& db,
                                                std::int64_t from) {
  Connection writer = Connection::open(db, OpenMode::ReadWrite);
  writer.set_busy_timeout_ms(READ_WRITE_BUSY_TIMEOUT_MS);
  Transaction exclusive(writer, TransactionKind::Immediate);
  Transaction snapshot(conn);
  if (current_version(conn) != from) return std::nullopt;
  reclaim_stale_backups(db);
  std::optional<std::filesystem::path> backup = reusable_backup(conn, db, from);
  if (!backup) backup = make_backup(conn, db, from);
  return backup;
}

}  // namespace

SchemaNeedsMigration::SchemaNeedsMigration(std::int64_t from, std::int64_t to)
    : morvane::Error(message_of(from, to)), from_(from), to_(to) {}

std::string SchemaNeedsMigration::debug_string() const {
  return "SchemaNeedsMigration { from: " + std::to_string(from_) + ", to: " + std::to_string(to_) + " }";
}

std::int64_t current_version(Connection& conn) {
  Statement s = conn.prepare("SELECT value FROM schema_info WHERE key = 'morvane_schema_version'");
  if (!s.step()) throw SqliteError(SQLITE_NOTFOUND, "Query returned no rows");
  return s.int64(0);
}

std::optional<std::filesystem::path> db_file_path(const Connection& conn) {
  const char* name = sqlite3_db_filename(conn.raw(), "main");
  if (!name) return std::nullopt;
  std::string_view text(name);
  if (text.empty() || text == ":memory:" || !util::is_valid_utf8(text)) return std::nullopt;
  return std::filesystem::path(std::string(text));
}

std::filesystem::path unique_default_backup_path(const std::filesystem::path& candidate) {
  if (!exists_following_links(candidate)) return candidate;
  std::string name = candidate.filename().string();
  if (!candidate.has_parent_path() || name.empty() || !util::is_valid_utf8(name)) return candidate;
  for (int n = 1; n <= MAX_BACKUP_SUFFIX; ++n) {
    std::filesystem::path p = candidate.parent_path() / (name + "-" + std::to_string(n));
    if (!exists_following_links(p)) return p;
  }
  return candidate;
}

void prune_backups(const std::filesystem::path& db_path) {
  std::string name = db_path.filename().string();
  if (!db_path.has_parent_path() || name.empty() || !util::is_valid_utf8(name)) return;
  const std::string prefix = name + ".bak-";
  std::error_code ec;
  std::filesystem::directory_iterator it(db_path.parent_path(), ec);
  if (ec) return;
  struct Entry {
    std::filesystem::path path;
    std::pair<std::uint64_t, std::uint64_t> key;
  };
  std::vector<Entry> backups;
  std::set<std::string> names;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string entry = it->path().filename().string();
    if (!util::is_valid_utf8(entry) || entry.rfind(prefix, 0) != 0) continue;
    names.insert(entry);
    auto key = backup_key(std::string_view(entry).substr(prefix.size()));
    if (key) backups.push_back({it->path(), *key});
  }
  // A backup with a rollback journal beside it was cut off while being
  // written (by a release that wrote backups in place): it is no backup and
  // must not take the place of a whole one.
  std::erase_if(backups, [&](const Entry& b) {
    const std::string journal = b.path.filename().string() + BACKUP_JOURNAL_SUFFIX;
    if (names.count(journal) == 0) return false;
    std::error_code remove_ec;
    std::filesystem::remove(b.path, remove_ec);
    std::filesystem::remove(b.path.parent_path() / journal, remove_ec);
    return true;
  });
  if (backups.size() <= BACKUPS_KEPT) return;
  // The nanosecond time orders backups; a counter suffix only orders backups
  // made within one nanosecond, so "-1" never outranks a newer backup.
  std::stable_sort(backups.begin(), backups.end(), [](const Entry& a, const Entry& b) { return a.key > b.key; });
  for (std::size_t i = BACKUPS_KEPT; i < backups.size(); ++i) {
    std::filesystem::remove(backups[i].path, ec);
  }
}

MigrationReport run_migrations(Connection& conn) {
  MigrationReport report;
  report.from = current_version(conn);
  report.to = SCHEMA_VERSION;
  if (report.from == SCHEMA_VERSION) return report;
  if (report.from > SCHEMA_VERSION) throw Error(newer_version_message(report.from));

  std::optional<std::filesystem::path> db = db_file_path(conn);
  if (db && has_memories(conn)) report.backup = backup_for(conn, *db, report.from);

  for (const Step& step : STEPS) {
    if (report.from >= step.reaches || step.reaches > SCHEMA_VERSION) continue;
    // IMMEDIATE: the version is read and then written in one transaction;
    // a deferred one would fail at once when another opener committed
    // meanwhile, instead of waiting for the busy timeout.
    conn.exec("BEGIN IMMEDIATE");
    try {
      std::int64_t now = current_version(conn);
      if (now > SCHEMA_VERSION) throw Error(newer_version_message(now));
      if (now >= step.reaches) {
        conn.exec("COMMIT");
        continue;
      }
      step.apply(conn);
      Statement update = conn.prepare("UPDATE schema_info SET value = ?1 WHERE key = 'morvane_schema_version'");
      update.bind(1, step.reaches);
      update.run();
    } catch (...) {
      conn.rollback_quietly();
      throw;
    }
    try {
      conn.exec("COMMIT");
    } catch (...) {
      conn.rollback_quietly();
      throw;
    }
    report.applied.push_back(step.reaches);
  }

  if (report.backup) {
    prune_backups(db ? *db : report.backup->parent_path() / "brain.db");
  }
  if (!report.applied.empty()) {
    util::log_info(LOG_TARGET, "migrated brain.db schema",
                   {{"from", static_cast<long long>(report.from)},
                    {"to", static_cast<long long>(report.to)},
                    {"backup", report.backup ? util::to_utf8_lossy(report.backup->string()) : std::string("none")}});
  }
  return report;
}

}  // namespace morvane::brain
