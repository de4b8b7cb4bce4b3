// The lexical coverage gate: memory candidates that share too little of the
// query's rarer vocabulary, and have no strong semantic support, leave the
// pool. Coverage is weighted by the inverse document frequency of each
// query word over the active memories of the main brain.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "brain/sqlite.h"
#include "retrieval/records.h"

namespace morvane::retrieval {

// A memory whose cosine to the query reaches this always passes the gate.
inline constexpr float COVERAGE_SEMANTIC_PASS = 0.2f;
// Below this a divisor or a weight sum counts as zero (the 32-bit epsilon).
inline constexpr float WEIGHT_EPSILON = 1.1920929e-7f;

using IdfMap = std::unordered_map<std::string, float>;

// Whether a lower-cased word is one of the 87 stop words.
bool is_stop_word(std::string_view lowered);

// The distinct query words (ASCII runs of at least 2 bytes, lower-cased),
// stop words dropped before stemming, stemmed as query tokens are, in order
// of first appearance. No tool words.
std::vector<std::string> coverage_tokens(std::string_view query);

// The weight of each token over the active memories of the brain on `conn`:
// ln((N + 1) / (df + 1)) in 32-bit floats, where N counts the active
// memories and df those whose ASCII-lower-cased text contains the token
// literally (no wildcard), 0 when df is 0. Empty when N is 0 or cannot be
// counted. The counts come from the process-wide word index of the brain
// file (corpus_index.h) when it can serve the connection, else from
// corpus_token_idf_by_scan. Not thread-safe per connection.
IdfMap corpus_token_idf(brain::Connection& conn, const std::vector<std::string>& tokens);

// The same weights counted on `conn` itself, reading the memory texts once
// for all tokens. Throws the database error when the text scan cannot be
// prepared (unless the active memories cannot be counted either: then the
// map is empty); a scan failing midway gives every token the weight 0.
IdfMap corpus_token_idf_by_scan(brain::Connection& conn, const std::vector<std::string>& tokens);

// The IDF-weighted share of `tokens` found in the ASCII-lower-cased summary,
// in [0, 1]; 0 for no tokens, an empty map or a weight total at most
// WEIGHT_EPSILON.
float weighted_coverage(const std::vector<std::string>& tokens, const IdfMap& idf, std::string_view summary);

// Removes, keeping the order of the others, every memory candidate whose
// cosine is absent or below COVERAGE_SEMANTIC_PASS and whose weighted
// coverage is below `min_lexical_coverage`. Does nothing when the minimum is
// not positive, the query has no coverage token or their weights sum to at
// most WEIGHT_EPSILON. Files and manifests always pass. Throws as
// corpus_token_idf.
void apply_coverage_gate(std::vector<Candidate>& candidates, std::string_view query, float min_lexical_coverage,
                         brain::Connection& main_conn);

}  // namespace morvane::retrieval
