// The retrieval pipeline: from a task query to a ranked, diversified,
// token-budgeted ContextBundle drawn from the memories of the main brain and
// the extra brains, the repository's indexed files and its manifests.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "brain/sqlite.h"
#include "core/config.h"
#include "core/util/time_text.h"
#include "embed/embedder.h"
#include "retrieval/records.h"

namespace morvane::retrieval {

inline constexpr float TAG_BOOST = 1.4f;
inline constexpr float PREFERRED_KIND_BOOST = 1.3f;

// Runs one retrieval:
//  1. embeds the query (unless the embedder is the no-op one; a failing
//     embedder or a vector of the wrong length silently means lexical only);
//  2. gathers the pool: memories of `main_conn`, then of each extra brain in
//     order, the repository files of `repo_root` (30) and its manifests;
//  3. the lexical coverage gate; 4-6. normalised relevance per capsule kind
//     and the stage's weighted score; 7. tag and preferred-kind boosts;
//  8. the semantic gate; 9. a stable sort (score, freshness descending,
//     expansion handle ascending); 10. diversification by vectors;
//  11-12. the skip gate (`min_score` above the top score); 13.
//     diversification by summary words; 14. packing against half the budget.
// Reads only; the connections stay open and owned by the caller. Throws the
// first database or vector-index error met (no partial bundle). Safe to call
// from several threads with distinct connections.
ContextBundle retrieve_context_with_embedder(brain::Connection& main_conn, std::string_view repo_root,
                                             const core::BrokerWeights& weights, ContextRequest request,
                                             const std::vector<brain::Connection*>& extra_conns,
                                             const embed::Embedder& embedder);

// The same with the clock given: `now` is the instant freshness and decay
// are measured from.
ContextBundle retrieve_context_with_embedder_at(brain::Connection& main_conn, std::string_view repo_root,
                                                const core::BrokerWeights& weights, ContextRequest request,
                                                const std::vector<brain::Connection*>& extra_conns,
                                                const embed::Embedder& embedder, util::SystemTime now);

// The steps of the pipeline after the pool, exposed for tests.

// Step 5-6: normalised relevance by kind, then the weighted score.
void score_candidates(std::vector<Candidate>& candidates, const core::StageWeights& weights);

// Step 7: x1.4 when a tag occurs in the summary (both ASCII-lower-cased),
// then x1.3 when a preferred role matches. No-op for empty lists.
void apply_boosts(std::vector<Candidate>& candidates, const std::vector<std::string>& tags,
                  const std::vector<std::string>& prefer_roles);

// Step 9: stable; NaN scores and freshnesses compare equal.
void sort_candidates(std::vector<Candidate>& candidates);

// Step 14: packs into the bundle within budget_tokens / 2 (rounded down),
// at most `max_capsules` (0 = no cap); the rest goes to `excluded`.
void pack_capsules(std::vector<ContextCapsule> capsules, std::uint32_t budget_tokens, std::uint64_t max_capsules,
                   ContextBundle& bundle);

}  // namespace morvane::retrieval
