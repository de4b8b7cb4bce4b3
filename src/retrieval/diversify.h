// Diversification by maximal marginal relevance: reorders ranked items so
// that each next item balances its score against its similarity to the
// items already chosen. Nothing is dropped.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace morvane::retrieval {

inline constexpr float MMR_SCORE_WEIGHT = 0.7f;
inline constexpr float MMR_SIMILARITY_WEIGHT = 0.3f;
inline constexpr float MMR_CROSS_KIND_FACTOR = 0.5f;

// One item to diversify. The pointers must outlive the call.
struct MmrItem {
  float score = 0.0f;
  const std::string* kind = nullptr;
  const std::vector<float>* embedding = nullptr;  // used only when both items carry one
  const std::string* summary = nullptr;           // its word set is the fallback similarity
};

// Similarity of two items: the cosine of their embeddings floored at 0 when
// `use_vectors` and both carry one, else the Jaccard index of their summary
// word sets (0 when both are empty); halved when the kinds differ.
// Exposed for tests; mmr_order computes each word set once.
float mmr_similarity(const MmrItem& a, const MmrItem& b, bool use_vectors);

// The MMR order of `items` (indices into it). The first item stays first;
// then, repeatedly, the remaining item with the greatest
// 0.7 * score - 0.3 * (largest similarity to a chosen item) is chosen, the
// earlier item winning ties and the first remaining item taken when no
// value exceeds the lowest finite float. The largest similarity is kept per
// item and raised as items are chosen, so the cost is quadratic in the item
// count, with results identical to recomputing it at every step.
std::vector<std::size_t> mmr_order(const std::vector<MmrItem>& items, bool use_vectors);

}  // namespace morvane::retrieval
