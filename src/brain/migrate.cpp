#include "brain/migrate.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>

#include "brain/schema.h"
#include "core/util/log.h"
#include "core/util/numbers.h"
#include "core/util/utf8.h"

namespace morvane::brain {
namespace {

constexpr const char* LOG_TARGET = "morvane_brain::migrate";
constexpr int MAX_BACKUP_SUFFIX = 999;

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
// online backup interface; busy or locked steps are simply repeated.
void copy_database(Connection& source, const std::filesystem::path& target) {
  Connection dest = Connection::open(target, OpenMode::ReadWriteCreate);
  sqlite3_backup* backup = sqlite3_backup_init(dest.raw(), "main", source.raw(), "main");
  if (!backup) {
    throw SqliteError(sqlite3_extended_errcode(dest.raw()), sqlite3_errmsg(dest.raw()));
  }
  int rc;
  {
    // One read snapshot of the source for the whole copy, so a writer on
    // another connection cannot make the copy restart again and again.
    Transaction snapshot(source);
    (void)current_version(source);
    do {
      rc = sqlite3_backup_step(backup, BACKUP_PAGES_PER_STEP);
    } while (rc == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED);
    sqlite3_backup_finish(backup);
  }
  if (rc != SQLITE_DONE) {
    int code = sqlite3_extended_errcode(dest.raw());
    std::string msg = sqlite3_errmsg(dest.raw());
    if (code == SQLITE_OK) {
      code = rc;
      msg = sqlite3_errstr(rc);
    }
    throw SqliteError(code, msg);
  }
}

std::filesystem::path make_backup(Connection& conn, const std::filesystem::path& db, std::int64_t from) {
  std::string name = backup_file_base(db) + ".bak-" + std::to_string(from) + "-" + std::to_string(SCHEMA_VERSION) +
                     "-" + std::to_string(nanos_since_epoch());
  std::filesystem::path target = unique_default_backup_path(db.parent_path() / name);
  try {
    copy_database(conn, target);
  } catch (...) {
    // A half-written copy is no safety copy; do not leave it to be pruned
    // in place of a good one.
    std::error_code ec;
    std::filesystem::remove(target, ec);
    throw;
  }
  return target;
}

void rollback_quietly(Connection& conn) {
  if (conn.in_transaction()) sqlite3_exec(conn.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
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
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string entry = it->path().filename().string();
    if (!util::is_valid_utf8(entry) || entry.rfind(prefix, 0) != 0) continue;
    auto key = backup_key(std::string_view(entry).substr(prefix.size()));
    if (key) backups.push_back({it->path(), *key});
  }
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
  if (db && has_memories(conn)) report.backup = make_backup(conn, *db, report.from);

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
      rollback_quietly(conn);
      throw;
    }
    try {
      conn.exec("COMMIT");
    } catch (...) {
      rollback_quietly(conn);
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
