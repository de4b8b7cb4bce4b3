// The records of one context retrieval: the request, the answer (bundle), its
// capsules with their provenance, and the two internal records that travel
// between the candidate sources and the ranking pipeline. Plain values;
// copyable; nothing here touches a database or a clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/util/json.h"

namespace morvane::retrieval {

// Capsule kinds and provenance sources, as written into answers.
inline constexpr const char* KIND_MEMORY = "memory";
inline constexpr const char* KIND_REPO_FILE = "repo_file";
inline constexpr const char* KIND_REPO_MANIFEST = "repo_manifest";
inline constexpr const char* SOURCE_MEMORY = "Memory";
inline constexpr const char* SOURCE_REPO_FILE = "RepoFile";
inline constexpr const char* SOURCE_MANIFEST = "Manifest";

// One retrieval request; the pipeline consumes it.
struct ContextRequest {
  std::string stage{};                   // selects a weight table; copied into the bundle
  std::string query{};                   // the task query
  std::vector<std::string> tags{};       // a summary containing one is boosted
  std::vector<std::string> prefer_roles{};  // capsule or memory kinds that are boosted
  std::vector<std::string> kinds{};      // carried for callers; retrieval reads it nowhere
  std::uint64_t max_capsules = 0;        // most capsules packed; 0 = no cap
  std::uint32_t budget_tokens = 0;       // token budget of the answer
  float min_score = 0.0f;                // skip threshold on the best score; <= 0 disables
  float min_semantic_score = 0.0f;       // least cosine of a comparable memory; <= 0 disables
  float min_lexical_coverage = 0.0f;     // least weighted coverage; <= 0 disables
  std::uint8_t intent = 0;               // 0 = none; carried for callers
};

// Where a capsule's content comes from.
struct ProvenanceRef {
  std::string source;   // "Memory", "RepoFile" or "Manifest"
  std::string id;       // memory id, or file / manifest path
  std::string excerpt;  // first 256 characters of the whitespace-normalised content

  friend bool operator==(const ProvenanceRef&, const ProvenanceRef&) = default;
};

// One unit of context.
struct ContextCapsule {
  std::string id;                 // a fresh ULID text, new on every retrieval
  std::string kind;               // "memory", "repo_file" or "repo_manifest"
  std::string summary;            // text shown to the agent
  std::uint32_t token_estimate = 0;
  std::string expansion_handle;   // "memory:<id>" or "file:<path>"
  std::vector<ProvenanceRef> provenance;
  float confidence = 0.0f;
  float freshness = 0.0f;         // in [0, 1]
  float relevance = 0.0f;         // normalised relevance once scored
  float scope_weight = 0.0f;
  float score = 0.0f;             // ranking score (or the reranker's)

  friend bool operator==(const ContextCapsule&, const ContextCapsule&) = default;
};

// The answer of one retrieval.
struct ContextBundle {
  std::string stage;
  std::vector<ContextCapsule> capsules;  // packed, in final order
  std::vector<ContextCapsule> excluded;  // every other surviving capsule, in final order
  std::uint32_t budget_tokens = 0;       // the request's full budget
  std::uint32_t used_tokens = 0;         // sum of the packed token estimates
  float top_score = 0.0f;                // score of the first ranked capsule; 0 when none
  bool skipped = false;                  // the skip gate fired; `capsules` is empty
};

// The query's vector and the model that made it (internal to a retrieval).
struct QueryEmbedding {
  std::vector<float> vector;
  std::string model_id;
};

// One candidate of a retrieval's pool (internal).
struct Candidate {
  ContextCapsule capsule;
  std::optional<std::vector<float>> embedding;  // the stored vector, when decoded for this query
  std::optional<float> cosine;                  // cosine to the query, when comparable
  float raw_relevance = 0.0f;                   // source relevance before normalisation
};

// The JSON form of a capsule: keys in byte order, every key present,
// floats widened to double (non-finite as null), "token_estimate" an
// integer, "provenance" an array of {"excerpt","id","source"} objects.
// Pure; never fails.
util::Json capsule_to_json(const ContextCapsule& capsule);
// A JSON array of capsule_to_json of each, in order.
util::Json capsules_to_json(const std::vector<ContextCapsule>& capsules);
util::Json provenance_to_json(const ProvenanceRef& provenance);

}  // namespace morvane::retrieval
