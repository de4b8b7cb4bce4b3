/*
 * Measures text in ways that rankings can compare: word counts turned into token estimates, the
 * share of tokens found, short excerpts, word sets and kind labels. The functions do not call one
 * another and keep no state. Letter case is folded for ASCII alone, whereas white space is split
 * by the shared UTF-8 aware helper.
 */
#include "retrieval/text_measures.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/util/text.h"
#include "core/util/utf8.h"
#include "retrieval/query_tokens.h"

namespace morvane::retrieval {

std::uint32_t estimate_tokens(std::string_view text) {
  const float words = static_cast<float>(util::split_whitespace(text).size());
  const float estimate = std::ceil(words * TOKENS_PER_WORD);
  // Saturating float-to-unsigned conversion: NaN and negatives give 0.
  if (!(estimate > 0.0f)) return 0;
  // The bound is 2^32, as a float cannot hold 2^32 - 1 exactly; converting a value outside the
  // target range is undefined behaviour.
  if (estimate >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(estimate);
}

// Only `text` is lowered, so tokens must already be lower case. Three hits among four tokens give
// 0.75, and "cat" also hits inside "concatenate".
float lexical_relevance(const std::vector<std::string>& tokens, std::string_view text) {
  if (tokens.empty()) return 0.0f;
  const std::string lowered = util::ascii_lower(text);
  std::size_t hits = 0;
  for (const std::string& token : tokens) {
    if (lowered.find(token) != std::string::npos) ++hits;
  }
  return static_cast<float>(hits) / static_cast<float>(tokens.size());
}

std::string excerpt(std::string_view text) {
  std::string joined;
  // A UTF-8 scalar takes at most four bytes, so 1024 bytes are enough to reserve even for a very
  // long text.
  joined.reserve(std::min(text.size(), EXCERPT_CHARS * 4));
  for (std::string_view piece : util::split_whitespace(text)) {
    if (!joined.empty()) joined += ' ';
    joined += piece;
    // Enough bytes for 256 scalars are already there; the rest is cut anyway.
    if (joined.size() > EXCERPT_CHARS * 4) break;
  }
  return std::string(util::take_scalars(joined, EXCERPT_CHARS));
}

std::vector<std::string> summary_token_set(std::string_view summary) {
  std::vector<std::string> words;
  for (std::string_view word : ascii_words(summary)) {
    if (word.size() >= SUMMARY_WORD_MIN_LENGTH) words.push_back(util::ascii_lower(word));
  }
  std::sort(words.begin(), words.end());
  // unique removes neighbouring duplicates only, so the sort has to come first.
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

bool capsule_matches_kind(const ContextCapsule& capsule, std::string_view kind) {
  if (capsule.kind == kind) return true;
  if (capsule.kind != KIND_MEMORY) return false;
  const std::string_view summary = capsule.summary;
  const std::size_t dash = summary.find(" - ");
  if (dash == std::string_view::npos) return false;
  const std::string_view label = summary.substr(0, dash);
  const std::size_t colon = label.find(':');
  if (colon == std::string_view::npos) return false;
  // Splits at the first colon: "repo:rule - Use tabs" is of kind "rule", and a label "a:b:c" is of
  // kind "b:c".
  return label.substr(colon + 1) == kind;
}

}  // namespace morvane::retrieval
