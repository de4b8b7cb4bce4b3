/*
 * Joins the leading query tokens into one expression in which a prefix match on any term suffices:
 * tokens fix and parser give fix* OR parser*.
 */
#include "retrieval/fts_query.h"

#include <algorithm>

#include "retrieval/query_tokens.h"

namespace morvane::retrieval {

std::optional<std::string> fts_query(std::string_view query) {
  std::vector<std::string> tokens = query_tokens(query);
  if (tokens.empty()) return std::nullopt;
  const std::size_t n = std::min(tokens.size(), FTS_QUERY_MAX_TERMS);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += " OR ";
    out += tokens[i];
    out += '*';
  }
  return out;
}

}  // namespace morvane::retrieval
