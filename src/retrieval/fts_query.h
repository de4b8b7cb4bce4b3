// The FTS5 match expression of a free-text query.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace morvane::retrieval {

// Most query tokens that enter a match expression; later tokens (often the
// appended tool words) take part only in lexical ranking.
inline constexpr std::size_t FTS_QUERY_MAX_TERMS = 12;

// The first FTS_QUERY_MAX_TERMS tokens of query_tokens(query), each written
// as a prefix term ("token*"), joined with " OR "; nullopt when the query has
// no token. Tokens hold only [a-z0-9_], so no FTS5 operator, quote or column
// filter can arise from the query. Pure; never fails; thread-safe.
std::optional<std::string> fts_query(std::string_view query);

}  // namespace morvane::retrieval
