// The read side of the memories table: a newest-first page, a ranking by
// usefulness, and full-text search. The page and the search append the
// per-user brain's rows on their first page (offset 0). Nothing here writes,
// records events or takes the writer lock; each call opens the project
// itself (and the per-user brain read-only) and closes both before
// returning. Blocking; safe from several threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/memory_rows.h"
#include "brain/sqlite.h"

namespace morvane::brain {

inline constexpr std::uint32_t DEFAULT_MEMORY_LIST_LIMIT = 100;
inline constexpr std::uint32_t DEFAULT_MEMORY_TOP_LIMIT = 20;
inline constexpr std::uint32_t DEFAULT_MEMORY_SEARCH_LIMIT = 20;

struct MemoryListQuery {
  std::optional<std::string> scope;  // project rows only; ASCII case-insensitive
  std::uint32_t limit = 0;           // 0 means 100
  std::uint32_t offset = 0;          // project rows skipped
};

struct MemoryTopQuery {
  std::optional<std::string> scope;  // ASCII case-insensitive
  std::uint32_t min_uses = 0;        // 0 means 1
  std::uint32_t limit = 0;           // 0 means 20
};

// One full-text match. `rank` is max(0, -bm25()) as a float: larger is better.
struct MemorySearchHit {
  std::string memory_id;
  std::string scope;
  std::string kind;
  std::string text;
  float rank = 0.0f;

  friend bool operator==(const MemorySearchHit&, const MemorySearchHit&) = default;
};

// A page of the project's memories, newest first, invalidated and
// superseded ones included; when the offset is 0, followed by the per-user
// brain's 100 newest active memories (neither the scope filter nor the limit
// applies to those). Throws the errors of opening the project, of opening a
// per-user brain that exists but fails (a brain that is switched off, has no
// file or needs migration is left out) and of the queries.
std::vector<MemoryRow> list_memories_with(const std::filesystem::path& workspace, const MemoryListQuery& query);

// list_memories_with with no scope, limit 100, offset 0.
std::vector<MemoryRow> list_memories(const std::filesystem::path& workspace);

// Active project memories with use_count >= max(min_uses, 1), best
// usefulness ratio (usefulness_score / use_count) first, larger use_count
// first at a tie, at most `limit` (0: 20). The per-user brain takes no part.
std::vector<MemoryRow> list_memories_top(const std::filesystem::path& workspace, const MemoryTopQuery& query);

// Full-text search of the active memories: the project's hits (best first,
// `offset` skipped, at most `limit`, 0 meaning 20), then on the first page
// the per-user brain's hits for the same expression and filters. A query
// without tokens gives an empty list without opening anything. `kind` is
// compared exactly, `scope` ASCII case-insensitively. Throws as
// list_memories_with.
std::vector<MemorySearchHit> search_memories(const std::filesystem::path& workspace, std::string_view query,
                                             std::uint32_t limit, std::uint32_t offset,
                                             const std::optional<std::string>& kind,
                                             const std::optional<std::string>& scope);

// The search in one brain with a ready FTS5 match expression (every value
// bound). Ranked by the brain's cached full-text index when it can answer
// (the same hits, ranks and order), else by the statement. Throws the
// database error (a malformed expression included).
std::vector<MemorySearchHit> search_memories_in_conn(Connection& conn, std::string_view match_expression,
                                                     std::uint32_t limit, std::uint32_t offset,
                                                     const std::optional<std::string>& kind,
                                                     const std::optional<std::string>& scope);

// The same search always run as one SQL statement.
std::vector<MemorySearchHit> search_memories_in_conn_by_sql(Connection& conn, std::string_view match_expression,
                                                            std::uint32_t limit, std::uint32_t offset,
                                                            const std::optional<std::string>& kind,
                                                            const std::optional<std::string>& scope);

}  // namespace morvane::brain
