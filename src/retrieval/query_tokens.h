// Query tokenisation shared by full-text search and lexical ranking: the
// words of a query (ASCII letters, digits and "_"), lower-cased and lightly
// stemmed, followed by the tool words that the query's wording suggests.
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace morvane::retrieval {

// Shortest word kept as a query token (bytes; words are ASCII).
inline constexpr std::size_t MIN_QUERY_TOKEN_LENGTH = 2;

// The maximal runs of ASCII letters, ASCII digits and "_" in `text`, in
// order. Every other byte (every non-ASCII character included) separates
// words, so "café" yields "caf".
std::vector<std::string_view> ascii_words(std::string_view text);

// The stem of one lower-cased word, by the first rule that applies:
// length >= 7 ending "ing" drops 3; length >= 6 ending "ed" or "es" drops 2;
// length >= 5 ending "s" drops 1; otherwise the word itself.
std::string stem_word(std::string_view lowered);

// The query's tokens: every word of at least two bytes, ASCII lower-cased
// and stemmed, in order of appearance with duplicates; then, for each of
// the nine tool-word groups whose trigger occurs as a substring of the
// lower-cased query (in group order), that group's words, unstemmed, even
// when already present. An empty list when the query has no such word and
// fires no group.
std::vector<std::string> query_tokens(std::string_view query);

}  // namespace morvane::retrieval
