// The candidate sources of a retrieval: the memories of a brain (full-text
// search, nearest-neighbour search in the brain's vector index, or the
// recency listing), the repository's indexed files and its manifests. Each
// source reads only; every candidate leaves it complete except `relevance`
// and `score` (0), with a fresh capsule id.
//
// All functions run on the caller's thread with the caller's connection and
// throw the first database or vector-index error met (SqliteError or
// morvane::Error); no partial list is returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brain/sqlite.h"
#include "core/util/time_text.h"
#include "retrieval/records.h"

namespace morvane::retrieval {

inline constexpr std::uint32_t MEMORY_FTS_LIMIT = 80;
inline constexpr std::size_t MEMORY_ANN_LIMIT = 80;
inline constexpr std::uint32_t MEMORY_RECENCY_LIMIT = 200;
inline constexpr std::uint32_t REPO_FILE_LIMIT = 30;
inline constexpr std::uint32_t MANIFEST_LIMIT = 30;
inline constexpr float REPO_FILE_CONFIDENCE = 0.9f;
inline constexpr float MANIFEST_CONFIDENCE = 0.95f;
inline constexpr float REPO_SOURCE_FRESHNESS = 1.0f;
inline constexpr float REPO_SOURCE_SCOPE_WEIGHT = 0.9f;
inline constexpr std::uint32_t CAPSULE_TOKEN_OVERHEAD = 8;
inline constexpr float FRESHNESS_UNPARSABLE = 0.5f;
inline constexpr float FRESHNESS_DAYS = 30.0f;
inline constexpr float SECONDS_PER_DAY = 86400.0f;
inline constexpr float LN_2 = 0.6931472f;

// One memory row as the memory statements read it.
struct MemoryRowFields {
  std::string memory_id;
  std::string scope;
  std::string kind;
  std::string text;
  float confidence = 0.0f;
  std::string created_at;
  std::uint32_t use_count = 0;     // the low 32 bits of the stored integer
  double usefulness_score = 0.0;
  std::optional<std::string> last_useful_at;
};

// Weight of a memory scope text as the scope parser reads it (exact,
// case-sensitive, with its aliases): user 0.5, project 0.7, repo 0.9,
// run 1.0, anything else 0.3.
float scope_weight_for(std::string_view scope);

// min(1, e^(-age_days / 30)) from an RFC 3339 creation time; whole seconds of
// age floored at 0 (a future time gives 1); 0.5 when the text does not parse.
float memory_freshness(std::string_view created_at, util::SystemTime now);

// The usefulness factor J in [-0.5, 0.5]: 0 for an unused memory, else
// L * (C + 0.5) + (1 - L) - 1 with C = clamp((u / n + 1) / 2) and
// L = min(n / 3, 1).
float usefulness_factor(std::uint32_t use_count, float usefulness_score);

// The decay factor S: 1 when half_life_days <= 0; else min(1, e^(age_days *
// -ln2 / h)) measured from the last-useful time when present, else from the
// creation time; 1 when that time does not parse.
float decay_factor(const std::optional<std::string>& last_useful_at, std::string_view created_at,
                   float half_life_days, util::SystemTime now);

// Cosine to the query and the decoded stored vector, both present only when
// the query embedding, the stored bytes and a stored model id equal to the
// query's are all there and the bytes decode to the query's length.
std::pair<std::optional<float>, std::optional<std::vector<float>>> compute_cosine_and_vec(
    const QueryEmbedding* query, const std::optional<std::vector<unsigned char>>& stored,
    const std::optional<std::string>& stored_model);

// The candidate of one memory row, or nullopt when the query has tokens and
// its relevance is not positive. See the formula in the implementation.
std::optional<Candidate> memory_row_to_candidate(const std::vector<std::string>& tokens,
                                                 const MemoryRowFields& row, float half_life_days,
                                                 std::optional<float> fts_score, std::optional<float> cosine,
                                                 std::optional<std::vector<float>> vector, util::SystemTime now);

// The full-text memory search (80 rows, best match first), ranked by the
// brain's cached full-text index when it can answer, else by SQL.
std::vector<Candidate> memory_fts_candidates(brain::Connection& conn, const std::vector<std::string>& tokens,
                                             const std::string& fts, float half_life_days,
                                             const QueryEmbedding* query, util::SystemTime now);

// The same search always run as one SQL statement (bm25 over every match).
std::vector<Candidate> memory_fts_candidates_by_sql(brain::Connection& conn, const std::vector<std::string>& tokens,
                                                    const std::string& fts, float half_life_days,
                                                    const QueryEmbedding* query, util::SystemTime now);

// The 200 newest active memories, scored with `tokens`.
std::vector<Candidate> memory_recency_candidates(brain::Connection& conn, const std::vector<std::string>& tokens,
                                                 float half_life_days, util::SystemTime now);

// The memories of one brain for a query: full-text hits (falling back to the
// recency listing) without a query embedding; full-text and vector-index
// hits merged by memory id with one.
std::vector<Candidate> memory_candidates(brain::Connection& conn, std::string_view query,
                                         const QueryEmbedding* query_embedding, float half_life_days,
                                         util::SystemTime now);

// The indexed files of `repo_root` matching the query, best match first, at
// most `limit`; empty without touching the database for a query without
// tokens.
std::vector<Candidate> repo_file_candidates(brain::Connection& conn, std::string_view repo_root,
                                            std::string_view query, std::uint32_t limit);

// The file search for the match expression `fts`, always run in SQL.
std::vector<Candidate> repo_file_candidates_by_sql(brain::Connection& conn, std::string_view repo_root,
                                                   const std::string& fts, std::uint32_t limit);

// The manifests of `repo_root`: the full-text matches (30), else all
// manifests in path order that share a query token (all of them for a query
// without tokens).
std::vector<Candidate> manifest_candidates(brain::Connection& conn, std::string_view repo_root,
                                           std::string_view query);

}  // namespace morvane::retrieval
