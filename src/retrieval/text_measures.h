// Small lexical measures shared by the candidate sources, the ranking
// pipeline and the post-processing of capsules: token estimates, lexical
// relevance, excerpts, the word set of a summary and the kind test of a
// capsule. Pure functions of their inputs; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/records.h"

namespace morvane::retrieval {

inline constexpr float TOKENS_PER_WORD = 1.33f;
inline constexpr std::size_t EXCERPT_CHARS = 256;
inline constexpr std::size_t SUMMARY_WORD_MIN_LENGTH = 3;

// Words separated by Unicode White_Space, times 1.33 in 32-bit floats,
// rounded up, saturating to the unsigned 32-bit range (100 words -> 133,
// 3000 words -> 3991).
std::uint32_t estimate_tokens(std::string_view text);

// The share of `tokens` (a repeated token counts each time) that occur as
// substrings of the ASCII-lower-cased `text`; 0 for no tokens.
float lexical_relevance(const std::vector<std::string>& tokens, std::string_view text);

// The first 256 characters (scalar values) of `text` with its White_Space
// runs collapsed to single blanks and both ends trimmed. `text` must be
// valid UTF-8.
std::string excerpt(std::string_view text);

// The distinct ASCII words (letters, digits, "_") of at least 3 bytes of a
// summary, lower-cased, sorted by bytes: the set compared by Jaccard
// similarity.
std::vector<std::string> summary_token_set(std::string_view summary);

// Whether the capsule is of `kind`: its kind equals it, or, for a memory
// capsule, the memory kind of its "<scope>:<kind> - " label equals it.
bool capsule_matches_kind(const ContextCapsule& capsule, std::string_view kind);

}  // namespace morvane::retrieval
