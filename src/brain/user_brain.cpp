/*
 * Opens the one per-user database, adds memories to it and lists them. Both openers check the
 * switch and the path first and give nullopt before they touch the database; the writing one then
 * creates and initialises it, while the reading one only validates what is there. An added text is
 * redacted first, and every later step works on the redacted form. The rows are committed before
 * embedding and conflict detection start. The duplicate test and the listing agree on what is
 * active: invalidated_at and superseded_by are both NULL.
 */
#include "brain/user_brain.h"

#include <sys/stat.h>

#include <utility>

#include "brain/migrate.h"
#include "brain/redact.h"
#include "brain/schema.h"
#include "core/ids.h"
#include "core/paths.h"
#include "core/util/fs.h"
#include "core/util/json.h"
#include "core/util/time_text.h"
#include "embed/conflict.h"
#include "embed/diag.h"
#include "embed/persist.h"
#include "embed/providers.h"

namespace morvane::brain {
namespace {

// The per-user directory holds every memory of the user: private to its
// owner, like a project's state directory.
constexpr mode_t USER_DIR_MODE = 0700;

constexpr const char* USER_LINE_PREFIX = "morvane-brain (user): ";

}  // namespace

std::optional<Connection> open_user_brain_for_config(bool default_enabled) {
  if (!core::user_brain_enabled_with(default_enabled)) return std::nullopt;
  auto dir = core::user_morvane_dir();
  if (!dir) return std::nullopt;
  // The directory has to exist before the open, because SQLite creates a missing database file but
  // not its parent directories.
  util::create_dirs(*dir, USER_DIR_MODE);
  return open_initialized(*dir / core::BRAIN_DB_FILE_NAME, OpenMode::ReadWriteCreate);
}

std::optional<Connection> open_user_brain() { return open_user_brain_for_config(true); }

std::optional<Connection> open_user_brain_readonly_for_config(bool default_enabled, ConnectionUse use) {
  if (!core::user_brain_enabled_with(default_enabled)) return std::nullopt;
  auto path = core::user_brain_db_path();
  if (!path) return std::nullopt;
  struct stat st {};
  // An absent file is the normal state until a writer first opens the brain, so it is answered
  // here and never reaches open_validated.
  if (::stat(path->c_str(), &st) != 0) return std::nullopt;
  try {
    return open_validated(*path, use);
  } catch (const SchemaNeedsMigration&) {
    // An older file is left to the next writer to migrate; readers go on
    // without it meanwhile.
    return std::nullopt;
  }
}

std::string add_user_memory(Connection& conn, core::MemoryKind kind, std::string_view text, float confidence) {
  RedactionResult redacted = redact_secrets(text);
  if (!redacted.redactions.empty()) embed::print_brain_line(USER_LINE_PREFIX + redacted.summary());
  const std::string& body = redacted.text;
  // Used only to find duplicates: the stored text, the full-text row and the embedding all take
  // body. Since it derives from the redacted text, two inputs whose redacted forms normalise alike
  // count as one memory.
  const std::string normalized = core::normalize_memory_text(body);
  const std::string_view kind_text = core::to_string(kind);
  const std::string_view scope_text = core::to_string(core::MemoryScope::GlobalUser);

  std::string memory_id;
  {
    // The duplicate test and both inserts form one transaction, so two
    // concurrent writers of one text cannot both insert it and a reader never
    // sees a memory without its full-text row.
    Transaction tx(conn, TransactionKind::Immediate);
    {
      // Kind is part of the key, so one text under two kinds gives two rows. An invalidated or
      // superseded row does not count, so its text can be added again.
      Statement dup = conn.prepare(
          "SELECT memory_id FROM memories WHERE scope = 'global_user' AND kind = ?1 AND normalized_text = ?2 "
          "AND invalidated_at IS NULL AND superseded_by IS NULL LIMIT 1");
      dup.bind(1, kind_text).bind(2, normalized);
      // The existing row stays as it is: adding a text with confidence 0.9 when it is stored with
      // 0.5 leaves 0.5. Embedding and conflict detection are skipped too.
      if (dup.step()) return dup.text(0);  // the transaction rolls back: nothing was written
    }
    memory_id = core::new_id().to_string();
    const std::string created_at = util::now_rfc3339();
    util::Json provenance = util::Json::object();
    provenance["source"] = "user_brain";
    // Generated for each inserted memory, so two memories added by one process do not share a
    // run_id.
    provenance["run_id"] = core::RunId::generate().to_string();
    provenance["text"] = body;
    {
      Statement ins = conn.prepare(
          "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, source_event_id, "
          "provenance_snapshot_json, created_at, last_used_at, use_count, usefulness_score, invalidated_at, "
          "invalidated_reason) VALUES (?1, 'global_user', ?2, ?3, ?4, ?5, NULL, ?6, ?7, NULL, 0, 0.0, NULL, NULL)");
      ins.bind(1, memory_id).bind(2, kind_text).bind(3, body).bind(4, normalized);
      ins.bind(5, static_cast<double>(confidence)).bind(6, util::json_compact(provenance)).bind(7, created_at);
      ins.run();
    }
    {
      Statement fts = conn.prepare("INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES (?1, ?2, ?3, ?4)");
      fts.bind(1, memory_id).bind(2, body).bind(3, kind_text).bind(4, scope_text);
      fts.run();
    }
    // Committing here gives up SQLite's write lock before the embedder runs, so other writers need
    // not wait for it.
    tx.commit();
  }

  std::shared_ptr<embed::Embedder> embedder = embed::open_default_embedder();
  std::optional<std::vector<float>> vector = embed::embed_and_persist(conn, memory_id, body, *embedder);
  std::uint32_t n = embed::detect_and_record_with_vec(conn, memory_id, core::MemoryScope::GlobalUser, kind_text,
                                                      body, vector, *embedder);
  if (n > 0) {
    embed::print_brain_line(std::string(USER_LINE_PREFIX) + "memory " + memory_id + " conflicts with " +
                            std::to_string(n) + " existing memor" + (n == 1 ? "y" : "ies") +
                            " (run `morvane brain memory conflicts` to review)");
  }
  return memory_id;
}

std::vector<MemoryRow> list_user_memories(Connection& conn) {
  // map_memory_row gets nothing but the statement, so the selected columns must be the ones it
  // expects. created_at is written as RFC 3339 text, and sorting it as text follows time only
  // while all rows use the same offset and precision.
  Statement s = conn.prepare(std::string("SELECT ") + MEMORY_ROW_COLUMNS +
                             " FROM memories WHERE invalidated_at IS NULL AND superseded_by IS NULL "
                             "ORDER BY created_at DESC LIMIT ?1");
  s.bind(1, USER_MEMORY_LIST_LIMIT);
  std::vector<MemoryRow> rows;
  while (s.step()) rows.push_back(map_memory_row(s));
  return rows;
}

}  // namespace morvane::brain
