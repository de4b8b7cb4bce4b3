/*
 * Greedily reorders scored items so that near-duplicates move back in the ranking. Summaries are
 * first turned into sorted word ids, which the pairwise similarity falls back on when embeddings
 * can't be used. The ordering loop then picks one item at a time, keeping two parallel arrays: the
 * indices still to place and each one's largest similarity to the items already placed.
 */
#include "retrieval/diversify.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

#include "embed/blob.h"
#include "retrieval/text_measures.h"

namespace morvane::retrieval {
namespace {

// Word sets as sorted ids, so that a Jaccard index is one merge walk.
using WordIds = std::vector<std::uint32_t>;

std::vector<WordIds> word_ids_of(const std::vector<MmrItem>& items) {
  std::unordered_map<std::string, std::uint32_t> ids;
  std::vector<WordIds> out;
  out.reserve(items.size());
  for (const MmrItem& item : items) {
    WordIds set;
    for (std::string& word : summary_token_set(item.summary ? *item.summary : std::string())) {
      // The size is read before the insertion, so new words get 0, 1, 2 and so on. Ids are
      // comparable only within one call, because the map is local to it.
      auto [it, inserted] = ids.try_emplace(std::move(word), static_cast<std::uint32_t>(ids.size()));
      set.push_back(it->second);
    }
    std::sort(set.begin(), set.end());
    out.push_back(std::move(set));
  }
  return out;
}

float jaccard(const WordIds& a, const WordIds& b) {
  // Two empty sets would otherwise divide 0 by 0 and give NaN.
  if (a.empty() && b.empty()) return 0.0f;
  std::size_t common = 0;
  auto i = a.begin();
  auto j = b.begin();
  while (i != a.end() && j != b.end()) {
    if (*i < *j) {
      ++i;
    } else if (*j < *i) {
      ++j;
    } else {
      ++common;
      ++i;
      ++j;
    }
  }
  // Assumes no id repeats within a set. For {0,1,2} and {1,2,3}, common is 2 and the union is 3 +
  // 3 - 2 = 4, giving 0.5.
  const std::size_t all = a.size() + b.size() - common;
  return static_cast<float>(common) / static_cast<float>(all);
}

float similarity(const MmrItem& a, const MmrItem& b, const WordIds& wa, const WordIds& wb, bool use_vectors) {
  float sim;
  if (use_vectors && a.embedding != nullptr && b.embedding != nullptr) {
    // fmax also turns a NaN cosine into 0, since it returns the operand that is a number.
    sim = std::fmax(embed::cosine_similarity(*a.embedding, *b.embedding), 0.0f);
  } else {
    sim = jaccard(wa, wb);
  }
  // A null kind equals an empty one, so two items without kinds are not halved.
  const bool same_kind = (a.kind == nullptr ? std::string_view() : std::string_view(*a.kind)) ==
                         (b.kind == nullptr ? std::string_view() : std::string_view(*b.kind));
  if (!same_kind) sim = sim * MMR_CROSS_KIND_FACTOR;
  return sim;
}

}  // namespace

float mmr_similarity(const MmrItem& a, const MmrItem& b, bool use_vectors) {
  std::vector<MmrItem> pair = {a, b};
  std::vector<WordIds> words = word_ids_of(pair);
  return similarity(a, b, words[0], words[1], use_vectors);
}

std::vector<std::size_t> mmr_order(const std::vector<MmrItem>& items, bool use_vectors) {
  const std::size_t n = items.size();
  std::vector<std::size_t> order;
  order.reserve(n);
  if (n == 0) return order;
  const std::vector<WordIds> words = word_ids_of(items);

  order.push_back(0);
  std::vector<std::size_t> remaining;
  std::vector<float> max_sim;  // per remaining slot: largest similarity to a chosen item
  remaining.reserve(n - 1);
  max_sim.reserve(n - 1);
  for (std::size_t i = 1; i < n; ++i) {
    remaining.push_back(i);
    max_sim.push_back(std::fmax(0.0f, similarity(items[i], items[0], words[i], words[0], use_vectors)));
  }

  while (!remaining.empty()) {
    float best = std::numeric_limits<float>::lowest();
    std::size_t best_slot = 0;
    for (std::size_t slot = 0; slot < remaining.size(); ++slot) {
      const float penalty = MMR_SIMILARITY_WEIGHT * max_sim[slot];
      // A score of 0.9 with similarity 0.8 gives 0.63 - 0.24 = 0.39, and loses to a score of 0.7
      // with similarity 0, which gives 0.49.
      const float value = MMR_SCORE_WEIGHT * items[remaining[slot]].score - penalty;
      if (value > best) {
        best = value;
        best_slot = slot;
      }
    }
    const std::size_t chosen = remaining[best_slot];
    order.push_back(chosen);
    // Both arrays must lose the same slot to stay aligned; erasing rather than swapping keeps
    // input order, which the tie rule depends on.
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(best_slot));
    max_sim.erase(max_sim.begin() + static_cast<std::ptrdiff_t>(best_slot));
    for (std::size_t slot = 0; slot < remaining.size(); ++slot) {
      const std::size_t i = remaining[slot];
      max_sim[slot] = std::fmax(max_sim[slot], similarity(items[i], items[chosen], words[i], words[chosen], use_vectors));
    }
  }
  return order;
}

}  // namespace morvane::retrieval
