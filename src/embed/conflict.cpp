/*
 * Finds stored memories whose vectors lie close to a new memory's but whose text differs, records
 * each such pair, and later settles it. A scan asks the vector index for near rows, reads them
 * from SQLite, and scores them again from their stored blobs, so the index only proposes
 * candidates. detect_and_record_with_vec runs that scan and writes one row per hit;
 * resolve_conflict closes a row and may invalidate one of its two memories, in the table first and
 * in the index afterwards. The memory_conflicts table is the state these steps share, with a null
 * resolved_at marking an open conflict.
 */
#include "embed/conflict.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/ids.h"
#include "core/util/text.h"
#include "core/util/time_text.h"
#include "embed/ann.h"
#include "embed/blob.h"
#include "embed/diag.h"
#include "embed/env.h"

namespace morvane::embed {
namespace {

// Row ids bound per statement; SQLite allows 32766 variables.
constexpr std::size_t MAX_ROWIDS_PER_STATEMENT = 32000;

// Compared exactly after trimming, so "Kept_New" is refused. The first two name a losing memory in
// resolve_conflict; the third has none.
constexpr std::string_view RESOLUTIONS[] = {"kept_new", "kept_existing", "kept_both"};

struct CandidateRow {
  std::string memory_id;
  std::string kind;
  std::string text;
  std::string normalized_text;
  std::optional<std::vector<unsigned char>> embedding;
};

// Reads by position, so the column order in CANDIDATE_COLUMNS and the field order of CandidateRow
// must change together.
CandidateRow read_candidate(const brain::Statement& s) {
  return {s.text(0), s.text(1), s.text(2), s.text(3), s.optional_blob(4)};
}

constexpr const char* CANDIDATE_COLUMNS = "SELECT memory_id, kind, text, normalized_text, embedding FROM memories";

// Loads the candidates the index proposed. The scope, model and validity tests are repeated in SQL
// because a hit carries only a row id, and such rows drop out here. Rows come back in the
// database's order, not by nearness; the caller sorts them later.
std::vector<CandidateRow> rows_for_hits(brain::Connection& conn, std::string_view scope, std::string_view model,
                                        const std::vector<std::int64_t>& rowids) {
  std::vector<CandidateRow> rows;
  for (std::size_t start = 0; start < rowids.size(); start += MAX_ROWIDS_PER_STATEMENT) {
    std::size_t end = std::min(rowids.size(), start + MAX_ROWIDS_PER_STATEMENT);
    std::string sql = std::string(CANDIDATE_COLUMNS) +
                      " WHERE invalidated_at IS NULL AND scope = ?1 AND embedding_model = ?2 AND rowid IN (";
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) sql += ", ";
      // Variables 1 and 2 hold the scope and model, so the ids start at ?3. A full batch uses
      // 32002 variables, still under SQLite's limit.
      sql += "?" + std::to_string(i - start + 3);
    }
    sql += ")";
    auto stmt = conn.prepare(sql);
    stmt.bind(1, scope);
    stmt.bind(2, model);
    for (std::size_t i = start; i < end; ++i) stmt.bind(static_cast<int>(i - start + 3), rowids[i]);
    while (stmt.step()) rows.push_back(read_candidate(stmt));
  }
  return rows;
}

// The exhaustive alternative to rows_for_hits: it reads each live row of the scope and model that
// has a vector, so its cost grows with the scope.
std::vector<CandidateRow> rows_of_scope(brain::Connection& conn, std::string_view scope, std::string_view model) {
  auto stmt = conn.prepare(std::string(CANDIDATE_COLUMNS) +
                           " WHERE scope = ?1 AND invalidated_at IS NULL AND embedding IS NOT NULL"
                           " AND embedding_model = ?2");
  stmt.bind(1, scope);
  stmt.bind(2, model);
  std::vector<CandidateRow> rows;
  while (stmt.step()) rows.push_back(read_candidate(stmt));
  return rows;
}

std::string optional_text_or_empty(const brain::Statement& s, int col) {
  auto t = s.optional_text(col);
  return t ? *t : std::string();
}

}  // namespace

util::Json conflict_report_json(const ConflictReport& r) {
  util::Json j = util::Json::object();
  j["conflict_id"] = r.conflict_id;
  j["new_memory_id"] = r.new_memory_id;
  j["new_text"] = r.new_text;
  j["existing_memory_id"] = r.existing_memory_id;
  j["existing_text"] = r.existing_text;
  j["scope"] = r.scope;
  j["kind"] = r.kind;
  // JSON has no NaN or infinity, so such a similarity becomes null.
  if (std::isfinite(r.similarity)) j["similarity"] = static_cast<double>(r.similarity);
  else j["similarity"] = nullptr;
  j["detected_at"] = r.detected_at;
  j["resolved_at"] = r.resolved_at ? util::Json(*r.resolved_at) : util::Json(nullptr);
  j["resolution"] = r.resolution ? util::Json(*r.resolution) : util::Json(nullptr);
  return j;
}

// An unset or blank variable leaves the decision to `default_on`. Otherwise only these four words
// turn detection off: " OFF " does after trimming and lower-casing, while "none" counts as on,
// unlike in is_disable_value.
bool conflict_detection_enabled(bool default_on) {
  auto v = env_text(DETECT_CONFLICTS_ENV);
  if (!v) return default_on;
  std::string_view t = util::trim(*v);
  if (t.empty()) return default_on;
  std::string lowered = util::ascii_lower(t);
  return !(lowered == "0" || lowered == "no" || lowered == "off" || lowered == "false");
}

// A given `vector` spares a second embedding of the same text, and its length is then used as the
// expected dimension throughout. Failures to embed leave as morvane::Error, which
// detect_and_record_with_vec turns into a skipped scan.
std::vector<ConflictHit> find_potential_conflicts_with_vec(brain::Connection& conn, core::MemoryScope scope,
                                                           std::string_view text,
                                                           const std::optional<std::vector<float>>& vector,
                                                           float threshold, const Embedder& embedder,
                                                           std::optional<std::string_view> exclude_memory_id,
                                                           std::uint32_t limit) {
  if (embedder.is_noop()) return {};
  const std::string model = embedder.model_id();
  std::vector<float> query;
  if (vector) {
    query = *vector;
  } else {
    try {
      query = embedder.embed(text);
    } catch (const EmbedderError& e) {
      throw morvane::Error(std::string("embedder failed during conflict scan: ").append(error_text(e)));
    }
    if (query.size() != embedder.dim()) {
      throw morvane::Error("embedder " + model + " returned " + std::to_string(query.size()) + " dims, expected " +
                           std::to_string(embedder.dim()));
    }
  }
  const std::string key = core::normalize_memory_text(text);
  const std::string_view scope_text = core::to_string(scope);

  std::vector<std::int64_t> hit_rowids;
  {
    AnnHandle handle = handle_for_query(conn, query.size(), model);
    // The index is picked by dimension and model, not by scope, so some hits may be filtered out
    // afterwards. Asking for more than `limit` leaves room for that: a limit of 5 asks for 64, a
    // limit of 20 for 160.
    std::size_t k = std::max<std::size_t>(8 * static_cast<std::size_t>(limit), 64);
    // Held for the search alone; the block ends before the SQL below, so reading rows does not
    // keep writers of the index waiting.
    std::shared_lock read(handle->lock);
    for (const auto& hit : handle->index.search(query, k)) hit_rowids.push_back(hit.rowid);
  }

  std::vector<CandidateRow> rows =
      hit_rowids.empty() ? rows_of_scope(conn, scope_text, model) : rows_for_hits(conn, scope_text, model, hit_rowids);

  std::vector<ConflictHit> kept;
  for (auto& row : rows) {
    // The same normalized text is a repeat of the memory, not a contradiction of it.
    if (row.normalized_text == key) continue;
    if (exclude_memory_id && row.memory_id == *exclude_memory_id) continue;
    // rows_for_hits does not exclude null embeddings in its SQL, so they are dropped here.
    if (!row.embedding) continue;
    std::vector<float> stored;
    try {
      // A blob of the wrong length throws and costs only its own row, not the whole scan.
      stored = decode_embedding(*row.embedding, query.size());
    } catch (const morvane::Error&) {
      continue;
    }
    float similarity = cosine_similarity(query, stored);
    // A NaN similarity fails this comparison, which also keeps NaN out of the sort below, where it
    // would break the ordering std::stable_sort requires.
    if (similarity >= threshold) {
      kept.push_back({std::move(row.memory_id), std::move(row.kind), std::move(row.text), similarity});
    }
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const ConflictHit& a, const ConflictHit& b) { return a.similarity > b.similarity; });
  // Cut only after sorting, so the closest matches are the ones kept. A limit of 0 leaves nothing.
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

// Reports failures on the diagnostic line instead of throwing them: a failed scan gives 0, and a
// failed insert loses only that pair. The new memory's id is passed as the exclusion so that it
// cannot conflict with itself.
std::uint32_t detect_and_record_with_vec(brain::Connection& conn, std::string_view new_memory_id,
                                         core::MemoryScope scope, std::string_view kind, std::string_view text,
                                         const std::optional<std::vector<float>>& vector,
                                         const Embedder& embedder) {
  std::vector<ConflictHit> hits;
  try {
    hits = find_potential_conflicts_with_vec(conn, scope, text, vector, CONFLICT_THRESHOLD, embedder, new_memory_id,
                                             CONFLICT_DETECT_LIMIT);
  } catch (const std::exception& e) {
    print_brain_line(std::string("morvane-brain: conflict scan skipped: ").append(error_text(e)));
    return 0;
  }
  std::uint32_t recorded = 0;
  for (const auto& hit : hits) {
    try {
      record_conflict(conn, new_memory_id, scope, kind, hit);
      // Also counts a pair that was already in the table, since record_conflict returns normally
      // for it.
      ++recorded;
    } catch (const std::exception& e) {
      print_brain_line("morvane-brain: failed to record conflict " + std::string(new_memory_id) + " <-> " +
                       hit.memory_id + ": " + std::string(error_text(e)));
    }
  }
  return recorded;
}

// Recording the same pair twice gives back the first id and leaves its row untouched, even when
// that conflict has been resolved. The pair is ordered: the same two memories with their roles
// swapped make a separate row.
std::string record_conflict(brain::Connection& conn, std::string_view new_memory_id, core::MemoryScope scope,
                            std::string_view kind, const ConflictHit& hit) {
  {
    auto find = conn.prepare(
        "SELECT conflict_id FROM memory_conflicts WHERE new_memory_id = ?1 AND existing_memory_id = ?2");
    find.bind(1, new_memory_id);
    find.bind(2, hit.memory_id);
    if (find.step()) return find.text(0);
  }
  std::string id = core::new_id().to_string();
  std::string now = util::now_rfc3339();
  auto insert = conn.prepare(
      "INSERT INTO memory_conflicts (conflict_id, new_memory_id, existing_memory_id, scope, kind, similarity,"
      " detected_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  insert.bind(1, id);
  insert.bind(2, new_memory_id);
  insert.bind(3, hit.memory_id);
  insert.bind(4, core::to_string(scope));
  insert.bind(5, kind);
  insert.bind(6, static_cast<double>(hit.similarity));
  insert.bind(7, now);
  insert.run();
  return id;
}

// Returns false for an unknown or already resolved conflict, and throws for an unlisted resolution
// before touching the database.
bool resolve_conflict(brain::Connection& conn, std::string_view conflict_id, std::string_view resolution) {
  const std::string_view trimmed = util::trim(resolution);
  if (std::find(std::begin(RESOLUTIONS), std::end(RESOLUTIONS), trimmed) == std::end(RESOLUTIONS)) {
    throw morvane::Error("invalid conflict resolution " + util::debug_quote(trimmed) +
                         "; expected kept_new | kept_existing | kept_both");
  }
  std::optional<brain::Transaction> tx;
  // SQLite does not nest transactions, so inside a caller's transaction the work joins it and the
  // commit stays with the caller. Otherwise an immediate one takes the write lock up front, so no
  // other writer can resolve the conflict between the lookup and the updates.
  if (!conn.in_transaction()) tx.emplace(conn, brain::TransactionKind::Immediate);

  std::string new_id;
  std::string existing_id;
  {
    auto find = conn.prepare(
        "SELECT new_memory_id, existing_memory_id FROM memory_conflicts"
        " WHERE conflict_id = ?1 AND resolved_at IS NULL");
    find.bind(1, conflict_id);
    if (!find.step()) return false;
    new_id = find.text(0);
    existing_id = find.text(1);
  }
  const std::string now = util::now_rfc3339();
  const std::string reason = "v0.5.2 conflict " + std::string(conflict_id) + " resolved as " + std::string(trimmed);

  // Stays empty for "kept_both", in which case neither memory changes and only the conflict row is
  // closed.
  std::optional<std::string> loser;
  if (trimmed == "kept_new") loser = existing_id;
  else if (trimmed == "kept_existing") loser = new_id;
  if (loser) {
    // COALESCE keeps the time and reason of an earlier invalidation; only fields still null are
    // filled.
    auto inv = conn.prepare(
        "UPDATE memories SET invalidated_at = COALESCE(invalidated_at, ?1),"
        " invalidated_reason = COALESCE(invalidated_reason, ?2) WHERE memory_id = ?3");
    inv.bind(1, now);
    inv.bind(2, reason);
    inv.bind(3, *loser);
    inv.run();
  }
  auto mark = conn.prepare(
      "UPDATE memory_conflicts SET resolved_at = ?1, resolution = ?2 WHERE conflict_id = ?3 AND resolved_at IS NULL");
  mark.bind(1, now);
  mark.bind(2, trimmed);
  mark.bind(3, conflict_id);
  bool changed = mark.run() > 0;
  if (tx) tx->commit();
  // After the commit, so a rolled-back resolution leaves the index as it was.
  if (loser) on_invalidate(conn, *loser);
  return changed;
}

// The newest detections come first. Left joins keep a conflict in the list even when one of its
// memories has no row any more; its text is then reported as empty.
std::vector<ConflictReport> list_unresolved_conflicts(brain::Connection& conn, std::uint32_t limit) {
  auto stmt = conn.prepare(
      "SELECT c.conflict_id, c.new_memory_id, mn.text, c.existing_memory_id, me.text, c.scope, c.kind,"
      " c.similarity, c.detected_at, c.resolved_at, c.resolution FROM memory_conflicts c"
      " LEFT JOIN memories mn ON mn.memory_id = c.new_memory_id"
      " LEFT JOIN memories me ON me.memory_id = c.existing_memory_id"
      " WHERE c.resolved_at IS NULL ORDER BY c.detected_at DESC LIMIT ?1");
  stmt.bind(1, limit);
  std::vector<ConflictReport> out;
  while (stmt.step()) {
    ConflictReport r;
    r.conflict_id = stmt.text(0);
    r.new_memory_id = stmt.text(1);
    r.new_text = optional_text_or_empty(stmt, 2);
    r.existing_memory_id = stmt.text(3);
    r.existing_text = optional_text_or_empty(stmt, 4);
    r.scope = stmt.text(5);
    r.kind = stmt.text(6);
    r.similarity = static_cast<float>(stmt.real(7));
    r.detected_at = stmt.text(8);
    r.resolved_at = stmt.optional_text(9);
    r.resolution = stmt.optional_text(10);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace morvane::embed
