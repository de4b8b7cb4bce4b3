/*
 * Decides which memory candidates stay in the pool by how much of the query's rarer wording their
 * summaries contain. The query is cut into distinct stems, each stem is weighted by how few active
 * memories contain it, and each candidate is scored by the share of that weight its summary holds.
 * The document counts come from the word index or, when that declines, from one pass over the
 * table; both feed the same formula. Any outcome that leaves the stems without weight ends with
 * the candidates untouched.
 */
#include "retrieval/coverage.h"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "core/util/text.h"
#include "retrieval/corpus_index.h"
#include "retrieval/query_tokens.h"

namespace morvane::retrieval {
namespace {

// Compared with whole lower-cased words before stemming, so list the unstemmed forms. The extent
// is explicit: an extra entry won't compile until it is raised, and a removed one leaves an empty
// view at the end until it is lowered.
constexpr std::array<std::string_view, 87> STOP_WORDS = {
    "the",   "and",   "for",    "are",   "but",   "not",    "you",   "your",  "with",   "this",  "that",
    "these", "those", "from",   "into",  "about", "what",   "whats", "which", "who",    "whom",  "how",
    "why",   "when",  "where",  "can",   "could", "would",  "should", "will", "shall",  "does",  "did",
    "was",   "were",  "been",   "being", "have",  "has",    "had",   "its",   "it",     "is",    "as",
    "at",    "by",    "of",     "to",    "in",    "on",     "or",    "an",    "be",     "do",    "me",
    "my",    "we",    "us",     "our",   "im",    "ive",    "let",   "lets",  "please", "tell",  "give",
    "show",  "want",  "need",   "get",   "got",   "use",    "using", "there", "their",  "they",  "them",
    "then",  "than",  "some",   "any",   "all",   "more",   "most",  "such",  "via",    "per",
};

constexpr const char* ACTIVE_COUNT_SQL = "SELECT COUNT(*) FROM memories WHERE invalidated_at IS NULL";
// One pass over the texts serves every token: the weights need only, per
// token, how many active texts contain it, and reading the table once per
// token would make the gate cost grow with the query's length.
constexpr const char* ACTIVE_TEXT_SQL = "SELECT text FROM memories WHERE invalidated_at IS NULL";

// Turns a database error into nullopt, which both callers treat like a count of 0.
std::optional<std::int64_t> count_active(brain::Connection& conn) {
  try {
    brain::Statement stmt = conn.prepare(ACTIVE_COUNT_SQL);
    if (!stmt.step()) return std::nullopt;
    return stmt.int64(0);
  } catch (const morvane::Error&) {
    return std::nullopt;
  }
}

// Changes only A-Z, so the length and all non-ASCII bytes stay as they were. The caller passes the
// same `out` for each row to reuse its storage.
void lower_ascii_into(const char* text, std::size_t n, std::string& out) {
  out.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const char ch = text[i];
    out[i] = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + ('a' - 'A')) : ch;
  }
}

}  // namespace

bool is_stop_word(std::string_view lowered) {
  return std::find(STOP_WORDS.begin(), STOP_WORDS.end(), lowered) != STOP_WORDS.end();
}

std::vector<std::string> coverage_tokens(std::string_view query) {
  std::vector<std::string> out;
  for (std::string_view word : ascii_words(query)) {
    if (word.size() < MIN_QUERY_TOKEN_LENGTH) continue;
    const std::string lowered = util::ascii_lower(word);
    if (is_stop_word(lowered)) continue;
    std::string stem = stem_word(lowered);
    // Compares stems, not words: two query words with one stem give one token, which would
    // otherwise weigh twice in the coverage.
    if (std::find(out.begin(), out.end(), stem) == out.end()) out.push_back(std::move(stem));
  }
  return out;
}

namespace {

// `df` runs parallel to `tokens`. With 9 active memories, a token in 1 of them weighs ln(10/2) =
// 1.61, one in 4 weighs ln(10/5) = 0.69, and one in all 9 weighs 0.
IdfMap weights_of(const std::vector<std::string>& tokens, std::int64_t active, const std::vector<std::int64_t>& df) {
  IdfMap idf;
  if (active == 0) return idf;
  const float total = static_cast<float>(active);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    float weight = 0.0f;
    // Without this case a token found in no memory would get the highest weight, ln(N + 1), and
    // pull down the coverage of every candidate.
    if (df[i] > 0) {
      weight = std::log((total + 1.0f) / (static_cast<float>(df[i]) + 1.0f));
      if (weight < 0.0f) weight = 0.0f;
    }
    idf.insert_or_assign(tokens[i], weight);
  }
  return idf;
}

}  // namespace

IdfMap corpus_token_idf(brain::Connection& conn, const std::vector<std::string>& tokens) {
  if (auto counts = indexed_document_frequencies(conn, tokens)) return weights_of(tokens, counts->active, counts->df);
  return corpus_token_idf_by_scan(conn, tokens);
}

IdfMap corpus_token_idf_by_scan(brain::Connection& conn, const std::vector<std::string>& tokens) {
  IdfMap idf;
  std::optional<brain::Statement> scan;
  std::string prepare_error;
  try {
    scan.emplace(conn.prepare(ACTIVE_TEXT_SQL));
  } catch (const brain::SqliteError&) {
    // Without countable memories there is no gate, whatever the scan says.
    auto n = count_active(conn);
    if (!n || *n == 0) return idf;
    // Rethrows the prepare error; an error inside count_active was already handled there.
    throw;
  }

  std::vector<std::int64_t> df(tokens.size(), 0);
  std::int64_t n = 0;
  bool scan_failed = false;
  std::string lowered;
  try {
    while (scan->step()) {
      // Counted before the null check, so a memory without text still raises N.
      ++n;
      // The text as SQL's lower() and LIKE see it: coerced to text and ending
      // at the first NUL byte.
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(scan->raw(), 0));
      if (text == nullptr) continue;
      lower_ascii_into(text, std::strlen(text), lowered);
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (lowered.find(tokens[i]) != std::string::npos) ++df[i];
      }
    }
  } catch (const morvane::Error&) {
    scan_failed = true;
  }
  // The partial counts are discarded. Zero weights, like an empty map, make the gate's weight sum
  // 0, so it removes nothing.
  if (scan_failed) {
    auto counted = count_active(conn);
    if (!counted || *counted == 0) return idf;
    for (const std::string& token : tokens) idf[token] = 0.0f;
    return idf;
  }
  return weights_of(tokens, n, df);
}

float weighted_coverage(const std::vector<std::string>& tokens, const IdfMap& idf, std::string_view summary) {
  if (tokens.empty() || idf.empty()) return 0.0f;
  const std::string lowered = util::ascii_lower(summary);
  float total = 0.0f;
  float hit = 0.0f;
  for (const std::string& token : tokens) {
    auto it = idf.find(token);
    const float w = it == idf.end() ? 0.0f : it->second;
    total += w;
    if (w > 0.0f && lowered.find(token) != std::string::npos) hit += w;
  }
  // Avoids dividing by zero. Otherwise, with weights 1.61 and 0.69 and only the first token in the
  // summary, the share is 1.61 / 2.30 = 0.70.
  if (total <= WEIGHT_EPSILON) return 0.0f;
  float share = hit / total;
  if (share < 0.0f) share = 0.0f;
  if (share > 1.0f) share = 1.0f;
  return share;
}

void apply_coverage_gate(std::vector<Candidate>& candidates, std::string_view query, float min_lexical_coverage,
                         brain::Connection& main_conn) {
  // Written as a negation so that a NaN minimum also turns the gate off.
  if (!(min_lexical_coverage > 0.0f)) return;
  const std::vector<std::string> tokens = coverage_tokens(query);
  if (tokens.empty()) return;
  const IdfMap idf = corpus_token_idf(main_conn, tokens);
  float sum = 0.0f;
  for (const std::string& token : tokens) {
    auto it = idf.find(token);
    sum += it == idf.end() ? 0.0f : it->second;
  }
  // Needed because weighted_coverage returns 0 for such weights, which would remove every memory
  // lacking a sufficient cosine.
  if (!(sum > WEIGHT_EPSILON)) return;
  std::erase_if(candidates, [&](const Candidate& c) {
    if (c.capsule.kind != KIND_MEMORY) return false;
    if (c.cosine && *c.cosine >= COVERAGE_SEMANTIC_PASS) return false;
    const float coverage = weighted_coverage(tokens, idf, c.capsule.summary);
    // Coverage never exceeds 1, so a minimum above 1 removes every memory that gets this far.
    return !(coverage >= min_lexical_coverage);
  });
}

}  // namespace morvane::retrieval
