/*
 * Turns rows of a SQLite brain into scored candidates for a query. The query text is cut into
 * tokens and a match expression; memories then come from full-text search, from the vector index
 * when a query embedding is given, or from the newest rows when there is no embedding and the text
 * search yields nothing. Memory rows from all of these searches pass through read_memory and
 * memory_row_to_candidate, so they are filtered and scored by one formula. Files and manifests
 * have builders of their own. Where the cached full-text index ranks the rows, they are read again
 * by rowid, and one missing row sends the whole search to its SQL version.
 */
#include "retrieval/candidates.h"

#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "core/ids.h"
#include "core/memory.h"
#include "embed/ann.h"
#include "embed/blob.h"
#include "retrieval/fts_query.h"
#include "retrieval/fulltext_cache.h"
#include "retrieval/query_tokens.h"
#include "retrieval/text_measures.h"

namespace morvane::retrieval {
namespace {

// clamp as the scoring formulas use it: NaN passes through.
float clamp_f(float x, float lo, float hi) {
  // Both comparisons are false for NaN, so it reaches the return unchanged.
  if (x < lo) x = lo;
  if (x > hi) x = hi;
  return x;
}

// Saturates instead of wrapping round to a tiny cost: 100 gives 108, and an estimate within 8 of
// UINT32_MAX gives UINT32_MAX.
std::uint32_t plus_overhead(std::uint32_t estimate) {
  return estimate > UINT32_MAX - CAPSULE_TOKEN_OVERHEAD ? UINT32_MAX : estimate + CAPSULE_TOKEN_OVERHEAD;
}

// bm25 is negative for matches, more negative for better ones.
float fts_score_of(double rank) { return std::fmax(static_cast<float>(-rank), 0.0f); }

// Whole seconds from `then` to `now`, floored at 0.
std::optional<float> age_seconds(std::string_view when, util::SystemTime now) {
  auto t = util::parse_rfc3339(when);
  // Each caller picks its own neutral value for an unreadable time: memory_freshness takes 0.5,
  // decay_factor takes 1.
  if (!t) return std::nullopt;
  // The cast truncates, so 1.9 s counts as 1; a time in the future gives a negative count, which
  // the next line turns into 0.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - *t).count();
  return static_cast<float>(secs > 0 ? secs : 0);
}

// The stored vector's column must hold a BLOB or NULL; the bytes are copied
// only when a query vector could use them.
void check_blob_or_null(const brain::Statement& stmt, int col) {
  // Looks at the type alone, so a number or text in this column is reported even when the vector
  // itself is not wanted.
  const int type = sqlite3_column_type(stmt.raw(), col);
  if (type != SQLITE_NULL && type != SQLITE_BLOB) (void)stmt.blob(col);  // throws the mismatch
}

// Reads the eleven (or, with rank, twelve) columns shared by the memory
// statements: memory_id, scope, kind, text, confidence, created_at,
// use_count, usefulness_score, [rank,] embedding, embedding_model,
// last_useful_at.
struct MemoryRead {
  MemoryRowFields row;
  // Raw bm25, lower being better. Set by read_memory when the statement selects it, or afterwards
  // by read_ranked_memories; absent for the recency and vector reads.
  std::optional<double> rank;
  // Also empty when the row does have a vector but there is no query embedding or the model
  // differs.
  std::optional<std::vector<unsigned char>> blob;
  std::optional<std::string> model;
};

// Reads by position, so the SELECT lists must keep this order. Without rank the embedding, model
// and last-useful time are columns 8, 9 and 10; with rank they move to 9, 10 and 11.
MemoryRead read_memory(const brain::Statement& stmt, bool with_rank, const QueryEmbedding* query) {
  MemoryRead r;
  r.row.memory_id = stmt.text(0);
  r.row.scope = stmt.text(1);
  r.row.kind = stmt.text(2);
  r.row.text = stmt.text(3);
  r.row.confidence = static_cast<float>(stmt.real(4));
  r.row.created_at = stmt.text(5);
  // The narrowing drops the high bits: a stored 4294967296 becomes 0 and usefulness_factor then
  // treats the memory as unused.
  r.row.use_count = static_cast<std::uint32_t>(stmt.int64(6));
  r.row.usefulness_score = stmt.real(7);
  int col = 8;
  if (with_rank) r.rank = stmt.real(col++);
  // Only the index is kept here, because the model in the next column decides whether the bytes
  // are worth copying.
  const int blob_col = col++;
  r.model = stmt.optional_text(col++);
  r.row.last_useful_at = stmt.optional_text(col++);
  if (query != nullptr && r.model && *r.model == query->model_id) {
    r.blob = stmt.optional_blob(blob_col);
  } else {
    check_blob_or_null(stmt, blob_col);
  }
  return r;
}

// The order read_memory expects without rank. The recency and by-rowid statements spell out the
// same list, so a new column has to be added to them and, around rank, to MEMORY_FTS_SQL as well.
constexpr const char* MEMORY_COLUMNS =
    "memory_id, scope, kind, text, confidence, created_at, use_count, usefulness_score, embedding, "
    "embedding_model, last_useful_at";

// rank stands between usefulness_score and embedding, which is where read_memory looks for it when
// with_rank is true. Ascending order puts the best match first, since better bm25 values are more
// negative.
constexpr const char* MEMORY_FTS_SQL =
    "SELECT m.memory_id, m.scope, m.kind, m.text, m.confidence, m.created_at, m.use_count, "
    "m.usefulness_score, bm25(memories_fts) AS rank, m.embedding, m.embedding_model, m.last_useful_at "
    "FROM memories_fts JOIN memories m ON m.memory_id = memories_fts.memory_id "
    "WHERE m.invalidated_at IS NULL AND m.superseded_by IS NULL AND memories_fts MATCH ?1 "
    "ORDER BY rank ASC LIMIT ?2";

// One memory by rowid, as long as it is still active.
constexpr const char* MEMORY_BY_ROWID_SQL =
    "SELECT memory_id, scope, kind, text, confidence, created_at, use_count, usefulness_score, embedding, "
    "embedding_model, last_useful_at FROM memories WHERE rowid = ?1 AND invalidated_at IS NULL "
    "AND superseded_by IS NULL";

// Has no repo_root condition: the root went into the filter of the index search that supplied the
// rowid.
constexpr const char* REPO_FILE_BY_ROWID_SQL = "SELECT path, snippet, language_guess FROM repo_files_fts WHERE rowid = ?1";

// Reads the vector columns too, although recency candidates use no cosine, so that read_memory can
// serve this statement unchanged.
constexpr const char* MEMORY_RECENCY_SQL =
    "SELECT memory_id, scope, kind, text, confidence, created_at, use_count, usefulness_score, embedding, "
    "embedding_model, last_useful_at FROM memories WHERE invalidated_at IS NULL AND superseded_by IS NULL "
    "ORDER BY created_at DESC LIMIT ?1";

// The root is ?1 and the match expression ?2, unlike MEMORY_FTS_SQL, where the expression comes
// first.
constexpr const char* REPO_FILE_SQL =
    "SELECT path, snippet, language_guess, bm25(repo_files_fts) AS rank FROM repo_files_fts "
    "WHERE repo_root = ?1 AND repo_files_fts MATCH ?2 ORDER BY rank ASC LIMIT ?3";

constexpr const char* MANIFEST_FTS_SQL =
    "SELECT manifest_path, manifest_kind, parsed_summary_json, bm25(repo_manifests_fts) AS rank "
    "FROM repo_manifests_fts WHERE repo_root = ?1 AND repo_manifests_fts MATCH ?2 ORDER BY rank ASC LIMIT ?3";

// No LIMIT: manifest_candidates reads all manifests of the root and does the filtering itself.
constexpr const char* MANIFEST_LIST_SQL =
    "SELECT manifest_path, manifest_kind, parsed_summary_json FROM repo_manifests WHERE repo_root = ?1 "
    "ORDER BY manifest_path ASC";

// The hit lookup of a vector search: the n keys as ?1..?n, the model as ?(n+1).
std::string hit_lookup_sql(std::size_t n) {
  // For n = 2 the conditions end in "embedding_model = ?3 AND rowid IN (?1, ?2)". Numbered
  // parameters let the model stand first in the text and still be bound last.
  std::string sql = "SELECT ";
  sql += MEMORY_COLUMNS;
  sql += " FROM memories WHERE invalidated_at IS NULL AND superseded_by IS NULL AND embedding_model = ?";
  sql += std::to_string(n + 1);
  sql += " AND rowid IN (";
  for (std::size_t i = 1; i <= n; ++i) {
    if (i > 1) sql += ", ";
    sql += '?';
    sql += std::to_string(i);
  }
  sql += ")";
  return sql;
}

// Takes only rowids from the index and reads the rows afresh, so a memory that has since been
// invalidated, superseded or given another model's embedding drops out in the lookup. The lookup
// has no ORDER BY, so nearest-first order is not kept; callers must go by relevance.
std::vector<Candidate> vector_candidates(brain::Connection& conn, const std::vector<std::string>& tokens,
                                         const QueryEmbedding& query, float half_life_days,
                                         util::SystemTime now) {
  embed::AnnHandle handle = embed::handle_for_query(conn, query.vector.size(), query.model_id);
  std::vector<embed::AnnHit> hits;
  {
    // A shared lock lets several searches run side by side, and the block releases it before the
    // SQL work starts.
    std::shared_lock lock(handle->lock);
    hits = handle->index.search(query.vector, MEMORY_ANN_LIMIT);
  }
  std::vector<Candidate> out;
  // Nothing to look up, and hit_lookup_sql would otherwise build an empty IN list.
  if (hits.empty()) return out;
  brain::Statement stmt = conn.prepare(hit_lookup_sql(hits.size()));
  int param = 1;
  for (const embed::AnnHit& hit : hits) stmt.bind(param++, hit.rowid);
  // After the loop param is n + 1, the number hit_lookup_sql gave the model placeholder.
  stmt.bind(param, query.model_id);
  while (stmt.step()) {
    MemoryRead r = read_memory(stmt, false, &query);
    // The cosine is computed from the stored vector rather than taken from the index hit, so both
    // memory searches score a row alike.
    auto [cosine, vec] = compute_cosine_and_vec(&query, r.blob, r.model);
    auto c = memory_row_to_candidate(tokens, r.row, half_life_days, std::nullopt, cosine, std::move(vec), now);
    if (c) out.push_back(std::move(*c));
  }
  return out;
}

// Turns "memory:abc" into "abc", undoing the prefix memory_row_to_candidate adds. The view points
// into the candidate's own string, so it must be copied before the candidate is moved.
std::string_view memory_key(const Candidate& c) {
  std::string_view handle = c.capsule.expansion_handle;
  constexpr std::string_view prefix = "memory:";
  if (handle.substr(0, prefix.size()) == prefix) handle.remove_prefix(prefix.size());
  return handle;
}

Candidate repo_file_candidate(std::string path, const std::string& snippet, const std::string& language,
                              double rank) {
  Candidate c;
  ContextCapsule& cap = c.capsule;
  cap.id = core::new_id().to_string();
  cap.kind = KIND_REPO_FILE;
  std::string snippet_excerpt = excerpt(snippet);
  cap.summary = path + " (" + language + ") - " + snippet_excerpt;
  cap.token_estimate = plus_overhead(estimate_tokens(cap.summary));
  cap.expansion_handle = "file:" + path;
  // path is moved only here, after the summary and the handle have used it.
  cap.provenance.push_back(ProvenanceRef{SOURCE_REPO_FILE, std::move(path), std::move(snippet_excerpt)});
  cap.confidence = REPO_FILE_CONFIDENCE;
  cap.freshness = REPO_SOURCE_FRESHNESS;
  cap.scope_weight = REPO_SOURCE_SCOPE_WEIGHT;
  c.raw_relevance = fts_score_of(rank);
  return c;
}

// The capsule's summary names just the path and kind; the parsed JSON appears only as an excerpt
// in the provenance and is not part of the token estimate. raw_relevance is ready-made, because
// the two searches for manifests measure it differently.
Candidate manifest_candidate(std::string path, const std::string& kind, std::string_view summary_json,
                             float raw_relevance) {
  Candidate c;
  ContextCapsule& cap = c.capsule;
  cap.id = core::new_id().to_string();
  cap.kind = KIND_REPO_MANIFEST;
  cap.summary = path + " manifest (" + kind + ")";
  cap.token_estimate = plus_overhead(estimate_tokens(cap.summary));
  cap.expansion_handle = "file:" + path;
  cap.provenance.push_back(ProvenanceRef{SOURCE_MANIFEST, std::move(path), excerpt(summary_json)});
  cap.confidence = MANIFEST_CONFIDENCE;
  cap.freshness = REPO_SOURCE_FRESHNESS;
  cap.scope_weight = REPO_SOURCE_SCOPE_WEIGHT;
  c.raw_relevance = raw_relevance;
  return c;
}

}  // namespace

float scope_weight_for(std::string_view scope) {
  auto parsed = core::try_parse_memory_scope(scope);
  if (!parsed) return 0.3f;
  switch (*parsed) {
    case core::MemoryScope::GlobalUser: return 0.5f;
    case core::MemoryScope::Project: return 0.7f;
    case core::MemoryScope::Repo: return 0.9f;
    case core::MemoryScope::Run: return 1.0f;
  }
  // Reached only by an enumerator without a case above; it then weighs as much as an unknown
  // scope.
  return 0.3f;
}

float memory_freshness(std::string_view created_at, util::SystemTime now) {
  auto age = age_seconds(created_at, now);
  if (!age) return FRESHNESS_UNPARSABLE;
  // An e-folding time, not a half-life: at 30 days the exponent is -1 and the result about 0.37.
  return std::fmin(1.0f, std::exp(*age / -SECONDS_PER_DAY / FRESHNESS_DAYS));
}

float usefulness_factor(std::uint32_t use_count, float usefulness_score) {
  if (use_count == 0) return 0.0f;
  const float n = static_cast<float>(use_count);
  // Maps the average score per use from [-1, 1] to [0, 1]; averages outside that range are
  // clamped.
  const float c = clamp_f((usefulness_score / n + 1.0f) * 0.5f, 0.0f, 1.0f);
  // Trust in the average grows over the first three uses: one use counts a third, three or more
  // count fully.
  const float l = std::fmin(n / 3.0f, 1.0f);
  // Equals l * (c - 0.5). One use with score 1 gives 1/3 * 0.5, about 0.17; three uses with a
  // total of -3 give -0.5.
  return l * (c + 0.5f) + (1.0f - l) - 1.0f;
}

float decay_factor(const std::optional<std::string>& last_useful_at, std::string_view created_at,
                   float half_life_days, util::SystemTime now) {
  // Zero or less switches decay off, which also keeps the half-life from being a zero divisor
  // below.
  if (half_life_days <= 0.0f) return 1.0f;
  // An unparsable last-useful time does not fall back to the creation time.
  auto age = age_seconds(last_useful_at ? std::string_view(*last_useful_at) : created_at, now);
  if (!age) return 1.0f;
  // With a half-life of 7 days, an age of 14 days gives e^(-2 ln 2) = 0.25.
  return std::fmin(1.0f, std::exp(*age / SECONDS_PER_DAY * -LN_2 / half_life_days));
}

std::pair<std::optional<float>, std::optional<std::vector<float>>> compute_cosine_and_vec(
    const QueryEmbedding* query, const std::optional<std::vector<unsigned char>>& stored,
    const std::optional<std::string>& stored_model) {
  if (query == nullptr || !stored || !stored_model) return {};
  // Vectors of different models lie in different spaces, so their cosine would mean nothing even
  // at equal length.
  if (*stored_model != query->model_id) return {};
  std::vector<float> vec;
  try {
    vec = embed::decode_embedding(*stored, query->vector.size());
  } catch (const morvane::Error&) {
    return {};  // an unusable stored vector is no error: the memory stays lexical
  }
  // A NaN or an infinity written by another program would make the
  // relevance NaN and the ranking meaningless: such a vector is unusable too.
  if (embed::first_non_finite(vec)) return {};
  // Must come before the return, which moves vec away.
  const float cosine = embed::cosine_similarity(query->vector, vec);
  return {cosine, std::move(vec)};
}

std::optional<Candidate> memory_row_to_candidate(const std::vector<std::string>& tokens,
                                                 const MemoryRowFields& row, float half_life_days,
                                                 std::optional<float> fts_score, std::optional<float> cosine,
                                                 std::optional<std::vector<float>> vector, util::SystemTime now) {
  float rel = lexical_relevance(tokens, row.kind + " " + row.text);
  // The bm25 score can only raise the lexical relevance, never lower it.
  if (fts_score) rel = std::fmax(rel, *fts_score);
  // The cosine is mapped from [-1, 1] to [0, 1] and averaged in: rel 0.4 with cosine 0.6 gives 0.2
  // + 0.4 = 0.6. A memory sharing no word with the query still gets 0.25 at cosine 0, so vector
  // hits survive the next test unless the cosine is about -1.
  if (cosine) rel = 0.5f * rel + 0.5f * clamp_f((*cosine + 1.0f) * 0.5f, 0.0f, 1.0f);
  // Written as a negation so that a NaN relevance is dropped too. A query without tokens keeps
  // every row, which is what makes the plain recency listing work.
  if (!tokens.empty() && !(rel > 0.0f)) return std::nullopt;

  const float freshness = memory_freshness(row.created_at, now);
  const float j = usefulness_factor(row.use_count, static_cast<float>(row.usefulness_score));
  const float s = decay_factor(row.last_useful_at, row.created_at, half_life_days, now);

  Candidate c;
  // Decay fades the usefulness bonus or penalty, not the relevance: j * s shrinks to 0 and the
  // factor returns to 1. As j is within [-0.5, 0.5] and s within [0, 1], the factor stays between
  // 0.5 and 1.5; rel 0.6, j 0.5 and s 0.5 give 0.75.
  c.raw_relevance = rel * (j * s + 1.0f);
  ContextCapsule& cap = c.capsule;
  cap.id = core::new_id().to_string();
  cap.kind = KIND_MEMORY;
  cap.summary = row.scope + ":" + row.kind + " - " + row.text;
  // Counts the memory text alone; the scope and kind prefix of the summary is not measured.
  cap.token_estimate = plus_overhead(estimate_tokens(row.text));
  cap.expansion_handle = "memory:" + row.memory_id;
  cap.provenance.push_back(ProvenanceRef{SOURCE_MEMORY, row.memory_id, excerpt(row.text)});
  cap.confidence = row.confidence;
  cap.freshness = freshness;
  cap.scope_weight = scope_weight_for(row.scope);
  c.embedding = std::move(vector);
  c.cosine = cosine;
  return c;
}

namespace {

// The rows the full-text index ranked, read as the SQL road reads them;
// nullopt when one of them is gone or no longer active (a write landed in
// between), and the caller runs the SQL road.
std::optional<std::vector<MemoryRead>> read_ranked_memories(brain::Connection& conn,
                                                            const std::vector<RankedRow>& ranked,
                                                            const QueryEmbedding* query) {
  std::vector<MemoryRead> out;
  out.reserve(ranked.size());
  // One read transaction for all the rows (ended by its destructor: there
  // is nothing to keep): outside one, every step opens and closes its own,
  // each taking the shared-memory lock that all connections of the process
  // to this brain queue on.
  std::optional<brain::Transaction> together;
  // SQLite cannot nest BEGIN, so a transaction the caller already holds is used as it is.
  if (!conn.in_transaction()) together.emplace(conn);
  // Declared after the transaction, so it is destroyed before the transaction ends.
  brain::Statement stmt = conn.prepare(MEMORY_BY_ROWID_SQL);
  for (const RankedRow& hit : ranked) {
    // SQLite refuses to bind to a statement that has been stepped and not reset.
    stmt.reset();
    stmt.bind(1, hit.rowid);
    // One missing row gives up the whole list, because the SQL search can fill the free place with
    // the next best match.
    if (!stmt.step()) return std::nullopt;
    MemoryRead r = read_memory(stmt, false, query);
    // The by-rowid statement selects no rank, and memory_fts_candidates dereferences it without a
    // check.
    r.rank = hit.bm25;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace

std::vector<Candidate> memory_fts_candidates(brain::Connection& conn, const std::vector<std::string>& tokens,
                                             const std::string& fts, float half_life_days,
                                             const QueryEmbedding* query, util::SystemTime now) {
  // An empty ranking is still an answer and returns an empty list; only nullopt, here or from the
  // row read, leads to the SQL search.
  if (auto ranked = indexed_fulltext_search(conn, FullTextTable::Memories, fts, MEMORY_FTS_LIMIT, {})) {
    if (auto rows = read_ranked_memories(conn, *ranked, query)) {
      std::vector<Candidate> out;
      for (MemoryRead& r : *rows) {
        auto [cosine, vec] = compute_cosine_and_vec(query, r.blob, r.model);
        auto c = memory_row_to_candidate(tokens, r.row, half_life_days, fts_score_of(*r.rank), cosine,
                                         std::move(vec), now);
        if (c) out.push_back(std::move(*c));
      }
      return out;
    }
  }
  return memory_fts_candidates_by_sql(conn, tokens, fts, half_life_days, query, now);
}

std::vector<Candidate> memory_fts_candidates_by_sql(brain::Connection& conn, const std::vector<std::string>& tokens,
                                                    const std::string& fts, float half_life_days,
                                                    const QueryEmbedding* query, util::SystemTime now) {
  brain::Statement stmt = conn.prepare(MEMORY_FTS_SQL);
  stmt.bind(1, fts);
  stmt.bind(2, MEMORY_FTS_LIMIT);
  std::vector<Candidate> out;
  // Rows arrive in bm25 order, but raw_relevance also mixes in token overlap, cosine and
  // usefulness, so the list need not be sorted by it.
  while (stmt.step()) {
    MemoryRead r = read_memory(stmt, true, query);
    auto [cosine, vec] = compute_cosine_and_vec(query, r.blob, r.model);
    auto c = memory_row_to_candidate(tokens, r.row, half_life_days, fts_score_of(*r.rank), cosine, std::move(vec),
                                     now);
    if (c) out.push_back(std::move(*c));
  }
  return out;
}

std::vector<Candidate> memory_recency_candidates(brain::Connection& conn, const std::vector<std::string>& tokens,
                                                 float half_life_days, util::SystemTime now) {
  // The limit applies before the token filter, so a matching memory older than the 200 newest is
  // not found, and a query with tokens may get far fewer than 200.
  brain::Statement stmt = conn.prepare(MEMORY_RECENCY_SQL);
  stmt.bind(1, MEMORY_RECENCY_LIMIT);
  std::vector<Candidate> out;
  while (stmt.step()) {
    MemoryRead r = read_memory(stmt, false, nullptr);
    auto c = memory_row_to_candidate(tokens, r.row, half_life_days, std::nullopt, std::nullopt, std::nullopt, now);
    if (c) out.push_back(std::move(*c));
  }
  return out;
}

std::vector<Candidate> memory_candidates(brain::Connection& conn, std::string_view query,
                                         const QueryEmbedding* query_embedding, float half_life_days,
                                         util::SystemTime now) {
  const std::vector<std::string> tokens = query_tokens(query);
  const std::optional<std::string> fts = fts_query(query);

  if (query_embedding == nullptr) {
    if (!fts) return memory_recency_candidates(conn, tokens, half_life_days, now);
    std::vector<Candidate> hits = memory_fts_candidates(conn, tokens, *fts, half_life_days, nullptr, now);
    // Full-text rows that all failed the relevance test count as no hits too, and the recency
    // listing takes over.
    if (!hits.empty()) return hits;
    return memory_recency_candidates(conn, tokens, half_life_days, now);
  }

  std::vector<Candidate> text_hits;
  // With an embedding there is no recency fallback: without a match expression the vector hits
  // stand alone, and both lists may be empty.
  if (fts) text_hits = memory_fts_candidates(conn, tokens, *fts, half_life_days, query_embedding, now);
  std::vector<Candidate> vector_hits = vector_candidates(conn, tokens, *query_embedding, half_life_days, now);

  // Merge by memory id in first-seen order; a strictly more relevant later
  // candidate replaces the earlier one in its place.
  std::vector<Candidate> merged;
  merged.reserve(text_hits.size() + vector_hits.size());
  std::unordered_map<std::string, std::size_t> position;
  auto take = [&](Candidate&& c) {
    std::string key(memory_key(c));
    // merged.size() is the index the candidate is about to get. Nothing is erased from merged, so
    // stored positions stay valid: text hits a, b and vector hits b, c give a, b, c.
    auto [it, inserted] = position.try_emplace(std::move(key), merged.size());
    if (inserted) {
      merged.push_back(std::move(c));
    } else if (c.raw_relevance > merged[it->second].raw_relevance) {
      merged[it->second] = std::move(c);
    }
  };
  // Text hits go first and therefore win ties. For an unchanged row found by both, the text hit
  // has the same cosine and at least the same lexical part, so it stays.
  for (Candidate& c : text_hits) take(std::move(c));
  for (Candidate& c : vector_hits) take(std::move(c));
  return merged;
}

std::vector<Candidate> repo_file_candidates(brain::Connection& conn, std::string_view repo_root,
                                            std::string_view query, std::uint32_t limit) {
  std::vector<Candidate> out;
  const std::optional<std::string> fts = fts_query(query);
  if (!fts) return out;
  RowFilter filter;
  filter.first = std::string(repo_root);
  if (auto ranked = indexed_fulltext_search(conn, FullTextTable::RepoFiles, *fts, limit, filter)) {
    std::optional<brain::Transaction> together;  // as in read_ranked_memories
    if (!conn.in_transaction()) together.emplace(conn);
    brain::Statement stmt = conn.prepare(REPO_FILE_BY_ROWID_SQL);
    bool complete = true;
    for (const RankedRow& hit : *ranked) {
      stmt.reset();
      stmt.bind(1, hit.rowid);
      if (!stmt.step()) {
        complete = false;  // a write landed in between: run the query instead
        break;
      }
      std::string path = stmt.text(0);
      const std::string snippet = stmt.text(1);
      const std::string language = stmt.text(2);
      out.push_back(repo_file_candidate(std::move(path), snippet, language, hit.bm25));
    }
    if (complete) return out;
    // The partial list is dropped whole; the SQL search builds its own.
    out.clear();
  }
  // A transaction opened above has ended with its block, so this search reads the current state of
  // the database.
  return repo_file_candidates_by_sql(conn, repo_root, *fts, limit);
}

// Takes the finished match expression, not the raw query; repo_file_candidates has already turned
// the query into one.
std::vector<Candidate> repo_file_candidates_by_sql(brain::Connection& conn, std::string_view repo_root,
                                                   const std::string& fts, std::uint32_t limit) {
  std::vector<Candidate> out;
  brain::Statement stmt = conn.prepare(REPO_FILE_SQL);
  stmt.bind(1, repo_root);
  stmt.bind(2, fts);
  stmt.bind(3, limit);
  while (stmt.step()) {
    std::string path = stmt.text(0);
    const std::string snippet = stmt.text(1);
    const std::string language = stmt.text(2);
    const double rank = stmt.real(3);
    out.push_back(repo_file_candidate(std::move(path), snippet, language, rank));
  }
  return out;
}

std::vector<Candidate> manifest_candidates(brain::Connection& conn, std::string_view repo_root,
                                           std::string_view query) {
  std::vector<Candidate> out;
  const std::optional<std::string> fts = fts_query(query);
  if (fts) {
    brain::Statement stmt = conn.prepare(MANIFEST_FTS_SQL);
    stmt.bind(1, repo_root);
    stmt.bind(2, *fts);
    stmt.bind(3, MANIFEST_LIMIT);
    while (stmt.step()) {
      std::string path = stmt.text(0);
      const std::string kind = stmt.text(1);
      const std::string summary = stmt.text(2);
      out.push_back(manifest_candidate(std::move(path), kind, summary, fts_score_of(stmt.real(3))));
    }
    // Full-text matches that exist are final; the listing below runs for a query without an
    // expression or without a match.
    if (!out.empty()) return out;
  }
  const std::vector<std::string> tokens = query_tokens(query);
  brain::Statement stmt = conn.prepare(MANIFEST_LIST_SQL);
  stmt.bind(1, repo_root);
  while (stmt.step()) {
    std::string path = stmt.text(0);
    const std::string kind = stmt.text(1);
    const std::string summary = stmt.text(2);
    // Path, kind and summary JSON are matched as one text, so a token found only in the path is
    // enough. This relevance is token overlap, not bm25 as in the search above.
    const float rel = lexical_relevance(tokens, path + " " + kind + " " + summary);
    // The same rule as for memories: with tokens, a manifest needs a positive relevance; without
    // tokens, all are kept.
    if (!tokens.empty() && !(rel > 0.0f)) continue;
    out.push_back(manifest_candidate(std::move(path), kind, summary, rel));
  }
  return out;
}

}  // namespace morvane::retrieval
