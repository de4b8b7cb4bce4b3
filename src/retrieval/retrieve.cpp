/*
 * Runs a retrieval as one pass over a single pool of candidates. Memories, repository files and
 * manifests are gathered, gated, scored, boosted and sorted; the capsules are then taken out of
 * their candidates, checked against the skip threshold and packed into the bundle. The order of
 * the steps is part of the result: scores are relative to the candidates present when
 * score_candidates runs, and packing spends the budget in the order it is given. When the query
 * has no embedding, the semantic gate and the vector diversification are left out.
 */
#include "retrieval/retrieve.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "core/util/text.h"
#include "retrieval/candidates.h"
#include "retrieval/coverage.h"
#include "retrieval/diversify.h"
#include "retrieval/text_measures.h"

namespace morvane::retrieval {
namespace {

// An empty result stands for "no usable vector", whether the embedder is a no-op, throws a
// standard exception or returns a vector of the wrong length. Callers need only one test for all
// three.
std::optional<QueryEmbedding> embed_query(const embed::Embedder& embedder, std::string_view query) {
  if (embedder.is_noop()) return std::nullopt;
  std::vector<float> vector;
  try {
    vector = embedder.embed(query);
  } catch (const std::exception&) {
    return std::nullopt;  // retrieval degrades to lexical without a message
  }
  if (vector.size() != embedder.dim()) return std::nullopt;
  return QueryEmbedding{std::move(vector), embedder.model_id()};
}

// Moves the elements out of `from`, which should be a temporary or a list that is not read again.
template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Reorders items by the index order that mmr_order returns. The accessors let the same code serve
// candidates with vectors and bare capsules without them.
template <class Item, class CapsuleOf, class EmbeddingOf>
std::vector<Item> diversify(std::vector<Item> items, bool use_vectors, CapsuleOf capsule_of,
                            EmbeddingOf embedding_of) {
  std::vector<MmrItem> mmr;
  mmr.reserve(items.size());
  for (const Item& item : items) {
    const ContextCapsule& c = capsule_of(item);
    // Holds pointers into `items`, so nothing may be moved out of `items` until the order is
    // known.
    mmr.push_back(MmrItem{c.score, &c.kind, embedding_of(item), &c.summary});
  }
  std::vector<std::size_t> order = mmr_order(mmr, use_vectors);
  std::vector<Item> out;
  out.reserve(items.size());
  // Relies on `order` naming each index once: a repeated index would yield a moved-from item, and
  // a missing one would lose its item.
  for (std::size_t i : order) out.push_back(std::move(items[i]));
  return out;
}

}  // namespace

// Works in two passes, because the largest raw relevance of a kind must be known before any
// candidate is divided by it. Memories with raw values 0.2 and 0.4 get 0.5 and 1, whatever the
// files or manifests scored.
void score_candidates(std::vector<Candidate>& candidates, const core::StageWeights& w) {
  const char* kinds[] = {KIND_MEMORY, KIND_REPO_FILE, KIND_REPO_MANIFEST};
  float largest[3] = {0.0f, 0.0f, 0.0f};
  auto kind_slot = [&](const std::string& kind) -> int {
    for (int k = 0; k < 3; ++k) {
      if (kind == kinds[k]) return k;
    }
    return -1;
  };
  for (const Candidate& c : candidates) {
    const int k = kind_slot(c.capsule.kind);
    // fmax ignores a NaN operand, and the start value 0 keeps negative values from becoming the
    // maximum.
    if (k >= 0) largest[k] = std::fmax(largest[k], c.raw_relevance);
  }
  for (Candidate& c : candidates) {
    const int k = kind_slot(c.capsule.kind);
    const float top = k >= 0 ? largest[k] : 0.0f;
    float relevance;
    // Avoids dividing by zero or nearly zero. Kinds outside the three known ones also land here,
    // with a top of 0, so any positive raw value counts as 1.
    if (top <= WEIGHT_EPSILON) {
      relevance = c.raw_relevance > 0.0f ? 1.0f : 0.0f;
    } else {
      relevance = c.raw_relevance / top;
      if (relevance < 0.0f) relevance = 0.0f;
      if (relevance > 1.0f) relevance = 1.0f;
    }
    ContextCapsule& cap = c.capsule;
    cap.relevance = relevance;
    cap.score = relevance * w.relevance + cap.confidence * w.confidence + cap.freshness * w.freshness +
                cap.scope_weight * w.scope;
  }
}

// Each boost applies at most once per capsule, however many tags or roles match, but the two
// multiply: a score of 0.5 becomes 0.7 with a tag and 0.91 with a role as well. Must follow
// score_candidates, which overwrites the score.
void apply_boosts(std::vector<Candidate>& candidates, const std::vector<std::string>& tags,
                  const std::vector<std::string>& prefer_roles) {
  if (tags.empty() && prefer_roles.empty()) return;
  std::vector<std::string> lowered_tags;
  lowered_tags.reserve(tags.size());
  for (const std::string& tag : tags) lowered_tags.push_back(util::ascii_lower(tag));
  for (Candidate& c : candidates) {
    ContextCapsule& cap = c.capsule;
    if (!lowered_tags.empty()) {
      const std::string summary = util::ascii_lower(cap.summary);
      for (const std::string& tag : lowered_tags) {
        if (summary.find(tag) != std::string::npos) {
          cap.score = cap.score * TAG_BOOST;
          break;
        }
      }
    }
    for (const std::string& role : prefer_roles) {
      // A memory needs an exact match on its kind or label, while other capsules match on a
      // substring, so the role "repo" boosts both files and manifests.
      const bool matches = cap.kind == KIND_MEMORY ? capsule_matches_kind(cap, role)
                                                   : cap.kind.find(role) != std::string::npos;
      if (matches) {
        cap.score = cap.score * PREFERRED_KIND_BOOST;
        break;
      }
    }
  }
}

void sort_candidates(std::vector<Candidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    const ContextCapsule& x = a.capsule;
    const ContextCapsule& y = b.capsule;
    if (x.score > y.score) return true;
    if (x.score < y.score) return false;
    if (x.freshness > y.freshness) return true;
    if (x.freshness < y.freshness) return false;
    // The handle settles ties by content instead of pool order. Equal handles, possible across
    // brains, keep the order in which they were gathered.
    return x.expansion_handle < y.expansion_handle;
  });
}

// Greedy and in order, but a capsule that does not fit does not end the packing. With a budget of
// 100 the limit is 50: estimates 30, 25 and 20 pack the first and third, for 50 used tokens.
// `bundle` should arrive with empty lists, since the cap counts what it already holds.
void pack_capsules(std::vector<ContextCapsule> capsules, std::uint32_t budget_tokens, std::uint64_t max_capsules,
                   ContextBundle& bundle) {
  const std::uint32_t limit = budget_tokens >> 1;
  std::uint32_t total = 0;
  for (ContextCapsule& capsule : capsules) {
    if (max_capsules != 0 && bundle.capsules.size() >= max_capsules) {
      bundle.excluded.push_back(std::move(capsule));
      continue;
    }
    // The sum saturates instead of wrapping round to a small number that would seem to fit. The
    // limit is at most half the 32-bit range, so a saturated sum is always refused.
    const std::uint32_t next =
        capsule.token_estimate > UINT32_MAX - total ? UINT32_MAX : total + capsule.token_estimate;
    if (next <= limit) {
      total = next;
      bundle.capsules.push_back(std::move(capsule));
    } else {
      bundle.excluded.push_back(std::move(capsule));
    }
  }
  bundle.used_tokens = total;
}

ContextBundle retrieve_context_with_embedder(brain::Connection& main_conn, std::string_view repo_root,
                                             const core::BrokerWeights& weights, ContextRequest request,
                                             const std::vector<brain::Connection*>& extra_conns,
                                             const embed::Embedder& embedder) {
  // The clock is read once, so memories of all brains are aged against the same instant.
  return retrieve_context_with_embedder_at(main_conn, repo_root, weights, std::move(request), extra_conns, embedder,
                                           std::chrono::system_clock::now());
}

ContextBundle retrieve_context_with_embedder_at(brain::Connection& main_conn, std::string_view repo_root,
                                                const core::BrokerWeights& weights, ContextRequest request,
                                                const std::vector<brain::Connection*>& extra_conns,
                                                const embed::Embedder& embedder, util::SystemTime now) {
  const std::optional<QueryEmbedding> query_embedding = embed_query(embedder, request.query);
  // Points into the local optional, which lives until the function returns; null means lexical
  // matching only.
  const QueryEmbedding* qe = query_embedding ? &*query_embedding : nullptr;
  const float half_life = weights.decay_half_life_days;

  std::vector<Candidate> pool = memory_candidates(main_conn, request.query, qe, half_life, now);
  for (brain::Connection* extra : extra_conns) {
    append(pool, memory_candidates(*extra, request.query, qe, half_life, now));
  }
  append(pool, repo_file_candidates(main_conn, repo_root, request.query, REPO_FILE_LIMIT));
  append(pool, manifest_candidates(main_conn, repo_root, request.query));

  // Comes before scoring so that a candidate removed here cannot set the maximum its kind is
  // normalised by.
  if (request.min_lexical_coverage > 0.0f) {
    apply_coverage_gate(pool, request.query, request.min_lexical_coverage, main_conn);
  }

  score_candidates(pool, weights.for_stage(request.stage));
  apply_boosts(pool, request.tags, request.prefer_roles);

  if (qe != nullptr && request.min_semantic_score > 0.0f) {
    const float floor = request.min_semantic_score;
    // Candidates without a cosine, such as those with no comparable vector, pass; a NaN cosine is
    // dropped. Scores are already fixed here, so removals do not change the others' relevance.
    std::erase_if(pool, [floor](const Candidate& c) { return c.cosine && !(*c.cosine >= floor); });
  }

  sort_candidates(pool);
  if (qe != nullptr && pool.size() >= 2) {
    pool = diversify(
        std::move(pool), true, [](const Candidate& c) -> const ContextCapsule& { return c.capsule; },
        [](const Candidate& c) { return c.embedding ? &*c.embedding : nullptr; });
  }

  std::vector<ContextCapsule> capsules;
  capsules.reserve(pool.size());
  // Embeddings and cosines are left behind at this point, which is why the later diversification
  // compares summaries.
  for (Candidate& c : pool) capsules.push_back(std::move(c.capsule));
  pool.clear();

  ContextBundle bundle;
  // The stage can be moved out now because the weight lookup above was its last reader.
  bundle.stage = std::move(request.stage);
  bundle.budget_tokens = request.budget_tokens;
  // Taken before the second diversification, so a new order there does not alter the score the
  // skip gate tests.
  bundle.top_score = capsules.empty() ? 0.0f : capsules.front().score;

  // An empty pool has a top score of 0, so any positive threshold reports it as skipped.
  if (request.min_score > 0.0f && request.min_score > bundle.top_score) {
    bundle.excluded = std::move(capsules);
    bundle.used_tokens = 0;
    bundle.skipped = true;
    return bundle;
  }

  // This second pass decides which capsules reach the budget first.
  if (capsules.size() >= 2) {
    capsules = diversify(
        std::move(capsules), false, [](const ContextCapsule& c) -> const ContextCapsule& { return c; },
        [](const ContextCapsule&) -> const std::vector<float>* { return nullptr; });
  }
  pack_capsules(std::move(capsules), request.budget_tokens, request.max_capsules, bundle);
  bundle.skipped = false;
  return bundle;
}

}  // namespace morvane::retrieval
