/*
 * Reads memories as a newest-first page, a usefulness ranking or a full-text search. Search turns
 * the user's text into a match expression, asks the cached index for ranked row ids and reads
 * those rows from the table; when the index gives no answer, one SQL statement does the whole job.
 * Both routes must apply the same conditions and the same rank conversion, so a change to one
 * belongs in the other. Paging covers the project's rows alone, and per-user rows are appended to
 * the first page.
 */
#include "brain/listing.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include "brain/project.h"
#include "brain/schema.h"
#include "brain/user_brain.h"
#include "retrieval/fts_query.h"
#include "retrieval/fulltext_cache.h"

namespace morvane::brain {
namespace {

// A use count of 0 is treated as 1, so the division is defined for any row.
double row_ratio(const MemoryRow& r) {
  return static_cast<double>(r.usefulness_score) / static_cast<double>(std::max<std::uint32_t>(r.use_count, 1));
}

}  // namespace

std::vector<MemoryRow> list_memories_with(const std::filesystem::path& workspace, const MemoryListQuery& query) {
  ProjectHandle project = load_project(workspace, ConnectionUse::OneRequest);
  const std::uint32_t limit = query.limit == 0 ? DEFAULT_MEMORY_LIST_LIMIT : query.limit;
  std::vector<MemoryRow> rows;
  {
    std::string sql = std::string("SELECT ") + MEMORY_ROW_COLUMNS + " FROM memories";
    if (query.scope) {
      sql += " WHERE lower(scope) = lower(?1) ORDER BY created_at DESC LIMIT ?2 OFFSET ?3";
    } else {
      sql += " ORDER BY created_at DESC LIMIT ?1 OFFSET ?2";
    }
    Statement s = project.conn.prepare(sql);
    // Parameter numbers shift with the scope: with one, scope, limit and offset are 1, 2 and 3;
    // without one, limit and offset are 1 and 2.
    int next = 1;
    if (query.scope) s.bind(next++, *query.scope);
    s.bind(next++, limit);
    s.bind(next, query.offset);
    while (s.step()) rows.push_back(map_memory_row(s));
  }
  // Per-user rows come with the first page only, otherwise each later page would repeat them. They
  // are added on top of the limit, so a limit of 10 can return more than 10 rows.
  if (query.offset != 0) return rows;
  if (std::optional<Connection> user =
          open_user_brain_readonly_for_config(project.config.morvane.use_user_brain, ConnectionUse::OneRequest)) {
    for (MemoryRow& r : list_user_memories(*user)) rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<MemoryRow> list_memories(const std::filesystem::path& workspace) {
  return list_memories_with(workspace, MemoryListQuery{std::nullopt, DEFAULT_MEMORY_LIST_LIMIT, 0});
}

std::vector<MemoryRow> list_memories_top(const std::filesystem::path& workspace, const MemoryTopQuery& query) {
  ProjectHandle project = load_project(workspace, ConnectionUse::OneRequest);
  // Rows that were never used are left out, so the ratio in ORDER BY has no zero divisor.
  const std::uint32_t min_uses = std::max<std::uint32_t>(query.min_uses, 1);
  const std::uint32_t limit = query.limit == 0 ? DEFAULT_MEMORY_TOP_LIMIT : query.limit;
  std::string sql = std::string("SELECT ") + MEMORY_ROW_COLUMNS +
                    " FROM memories WHERE invalidated_at IS NULL AND superseded_by IS NULL AND use_count >= ?1";
  if (query.scope) sql += " AND lower(scope) = lower(?2)";
  sql += " ORDER BY (usefulness_score / CAST(use_count AS REAL)) DESC, use_count DESC LIMIT ";
  // The limit takes the next free parameter number, which the bind below has to match.
  sql += query.scope ? "?3" : "?2";
  Statement s = project.conn.prepare(sql);
  s.bind(1, min_uses);
  if (query.scope) s.bind(2, *query.scope);
  s.bind(query.scope ? 3 : 2, limit);
  std::vector<MemoryRow> rows;
  while (s.step()) rows.push_back(map_memory_row(s));
  // The query ranks by the stored double; the listing's order is that of the
  // float values it returns, ties keeping the query's use_count order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const MemoryRow& a, const MemoryRow& b) { return row_ratio(a) > row_ratio(b); });
  return rows;
}

namespace {

// FTS5's bm25 is lower for better matches, so the sign is flipped: -2.5 becomes 2.5, and a
// positive 0.3 becomes 0. fmax also turns NaN into 0, since it returns the operand that is a
// number.
float search_rank(double bm25) { return std::fmax(0.0f, -static_cast<float>(bm25)); }

// The page as the brain's cached full-text index ranks it, each row read
// with the statement's own conditions; nullopt when the index cannot answer
// or a ranked row no longer qualifies (a write landed in between), and the
// caller runs the statement instead.
std::optional<std::vector<MemorySearchHit>> indexed_search(Connection& conn, std::string_view match_expression,
                                                           std::uint32_t limit, std::uint32_t offset,
                                                           const std::optional<std::string>& kind,
                                                           const std::optional<std::string>& scope) {
  // Added in 64 bits because the sum can exceed 32: an offset of 4294967295 with a limit of 20
  // would wrap to 19 and slip under the row cap.
  const std::uint64_t count = static_cast<std::uint64_t>(limit) + offset;
  if (count > retrieval::FULLTEXT_INDEX_MAX_ROWS) return std::nullopt;
  retrieval::RowFilter filter;
  filter.first = kind;
  if (scope) {
    // lower() as the statement applies it, whatever this SQLite's lower() is.
    Statement lower = conn.prepare("SELECT lower(?1)");
    lower.bind(1, *scope);
    lower.step();
    filter.second = lower.text(0);
  }
  // The index is asked for the skipped rows as well, since the offset is applied in the loop
  // below. With limit 20 and offset 40 it is asked for 60 rows, and entries 40 to 59 form the
  // page.
  auto ranked = retrieval::indexed_fulltext_search(conn, retrieval::FullTextTable::Memories, match_expression,
                                                   static_cast<std::size_t>(count), filter);
  if (!ranked) return std::nullopt;
  // The placeholders are unnumbered, so values must be bound in the order the conditions are
  // appended: rowid, kind, scope.
  std::string sql =
      "SELECT memory_id, scope, kind, text FROM memories WHERE rowid = ? AND invalidated_at IS NULL "
      "AND superseded_by IS NULL";
  if (kind) sql += " AND kind = ?";
  if (scope) sql += " AND lower(scope) = lower(?)";
  // One read transaction for all the rows (ended by its destructor: there
  // is nothing to keep): outside one, every step opens and closes its own,
  // each taking the shared-memory lock that all connections of the process
  // to this brain queue on.
  std::optional<Transaction> together;
  // A caller's open transaction is used as it is, because SQLite does not nest BEGIN. Declared
  // ahead of the statement, this one is destroyed after it.
  if (!conn.in_transaction()) together.emplace(conn);
  Statement s = conn.prepare(sql);
  std::vector<MemorySearchHit> hits;
  // When fewer rows matched than the offset skips, the loop does not run and the page is empty;
  // that is an answer, not a reason to fall back.
  for (std::size_t i = offset; i < ranked->size(); ++i) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
    // comes before the binds.
    s.reset();
    int next = 1;
    s.bind(next++, (*ranked)[i].rowid);
    if (kind) s.bind(next++, *kind);
    if (scope) s.bind(next++, *scope);
    // One row that no longer qualifies discards the whole page. Skipping it would return a short
    // page, although a later match might belong in the gap.
    if (!s.step()) return std::nullopt;
    MemorySearchHit h{s.text(0), s.text(1), s.text(2), s.text(3), 0.0f};
    // The score comes from the index, as this statement does not touch the full-text table.
    h.rank = search_rank((*ranked)[i].bm25);
    hits.push_back(std::move(h));
  }
  return hits;
}

}  // namespace

std::vector<MemorySearchHit> search_memories_in_conn(Connection& conn, std::string_view match_expression,
                                                     std::uint32_t limit, std::uint32_t offset,
                                                     const std::optional<std::string>& kind,
                                                     const std::optional<std::string>& scope) {
  const std::uint32_t effective_limit = limit == 0 ? DEFAULT_MEMORY_SEARCH_LIMIT : limit;
  // An empty list still counts as an answer; only nullopt leads to the statement.
  if (auto hits = indexed_search(conn, match_expression, effective_limit, offset, kind, scope)) return *hits;
  // The caller's own limit is passed on, and the callee applies the same default for 0.
  return search_memories_in_conn_by_sql(conn, match_expression, limit, offset, kind, scope);
}

std::vector<MemorySearchHit> search_memories_in_conn_by_sql(Connection& conn, std::string_view match_expression,
                                                            std::uint32_t limit, std::uint32_t offset,
                                                            const std::optional<std::string>& kind,
                                                            const std::optional<std::string>& scope) {
  const std::uint32_t effective_limit = limit == 0 ? DEFAULT_MEMORY_SEARCH_LIMIT : limit;
  std::string sql =
      "SELECT m.memory_id, m.scope, m.kind, m.text, bm25(memories_fts) AS rank FROM memories_fts "
      "JOIN memories m ON m.memory_id = memories_fts.memory_id "
      "WHERE m.invalidated_at IS NULL AND m.superseded_by IS NULL AND memories_fts MATCH ?";
  if (kind) sql += " AND m.kind = ?";
  if (scope) sql += " AND lower(m.scope) = lower(?)";
  // Ascending order puts the best match first because this is the raw bm25 value; the sign changes
  // only when the hit is built.
  sql += " ORDER BY rank LIMIT ? OFFSET ?";
  Statement s = conn.prepare(sql);
  // Values are bound in the order their placeholders appear in the text: expression, optional
  // kind, optional scope, limit, offset.
  int next = 1;
  s.bind(next++, match_expression);
  if (kind) s.bind(next++, *kind);
  if (scope) s.bind(next++, *scope);
  s.bind(next++, effective_limit);
  s.bind(next, offset);
  std::vector<MemorySearchHit> hits;
  while (s.step()) {
    MemorySearchHit h{s.text(0), s.text(1), s.text(2), s.text(3), 0.0f};
    h.rank = search_rank(s.real(4));
    hits.push_back(std::move(h));
  }
  return hits;
}

std::vector<MemorySearchHit> search_memories(const std::filesystem::path& workspace, std::string_view query,
                                             std::uint32_t limit, std::uint32_t offset,
                                             const std::optional<std::string>& kind,
                                             const std::optional<std::string>& scope) {
  // Built before the project is opened, so a query without tokens costs no database work, and the
  // same expression then serves both brains.
  std::optional<std::string> expression = retrieval::fts_query(query);
  if (!expression) return {};
  ProjectHandle project = load_project(workspace, ConnectionUse::OneRequest);
  std::vector<MemorySearchHit> hits = search_memories_in_conn(project.conn, *expression, limit, offset, kind, scope);
  if (offset != 0) return hits;
  if (std::optional<Connection> user =
          open_user_brain_readonly_for_config(project.config.morvane.use_user_brain, ConnectionUse::OneRequest)) {
    // The per-user brain gets the full limit again, so a limit of 20 can give up to 40 hits. They
    // are appended without merging by rank, so a strong per-user hit still follows a weak project
    // hit.
    for (MemorySearchHit& h : search_memories_in_conn(*user, *expression, limit, 0, kind, scope)) {
      hits.push_back(std::move(h));
    }
  }
  return hits;
}

}  // namespace morvane::brain
