// Post-processing of a bundle's capsules before they are shown: reordering
// by a cross-encoder reranker, and shortening summaries to their label and
// first sentences. Both are synchronous, keep no state and never fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "embed/embedder.h"
#include "retrieval/records.h"

namespace morvane::retrieval {

// Scores the capsules' summaries against `query` with `reranker`. When it
// answers one score per capsule: each capsule's score becomes its reranker
// score, the list is sorted stably by it (highest first, NaN equal to
// everything), capsules below `min_score` (and NaN ones) are dropped. When
// it fails or answers another count, the list keeps its order and scores.
// Either way the list is then cut to `keep` capsules when `keep` is not 0.
// An empty list is returned without calling the reranker. Thread-safe when
// the reranker is.
std::vector<ContextCapsule> rerank_capsules(const embed::Reranker& reranker, std::string_view query,
                                            std::vector<ContextCapsule> capsules, float min_score, std::size_t keep);

// The summary shortened for display: a leading "[tag]" and a trailing group
// "(...:...)" removed, a "<scope>:<kind> - " label kept verbatim, and the
// body cut after its `sentences`-th sentence end ("." followed by a blank or
// a line break), trailing white space removed. 0 sentences, or a result
// that would be blank, returns the summary unchanged.
std::string compress_for_render(std::string_view summary, std::size_t sentences);

}  // namespace morvane::retrieval
