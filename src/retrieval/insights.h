// Brain insights: how well one brain serves its agents, computed from its
// database over a window of recent runs: retrieval hits, citations of
// injected memories, proposal decisions, usefulness, corpus growth by
// source, corpus health and the token economy of injected context.
//
// Several statistics read events ("context.served", "context.injected",
// "run.failed") that only other programs of the family write; without them
// those statistics are zero or absent. Everything is recomputed per call;
// nothing is cached, written or locked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane::retrieval {

inline constexpr std::uint32_t INSIGHTS_DEFAULT_LAST_N_RUNS = 50;
inline constexpr std::uint32_t INSIGHTS_DEFAULT_TOP = 10;
// A memory is a prune candidate at this many uses or more ...
inline constexpr std::int64_t INSIGHTS_PRUNE_MIN_USES = 3;
// ... with a usefulness ratio (score / uses) at or below this.
inline constexpr double INSIGHTS_PRUNE_MAX_RATIO = -0.2;

struct InsightsOptions {
  // Window start, compared as text with the stored RFC 3339 times; overrides
  // last_n_runs. Used unchanged.
  std::optional<std::string> since;
  std::uint32_t last_n_runs = 0;  // the window starts at the N-th most recent run; 0 means 50
  std::uint32_t top = 0;          // length of the ranked memory lists; 0 means 10
};

// A name and how many rows carry it.
using NamedCount = std::pair<std::string, std::uint64_t>;

struct RetrievalStats {
  std::uint64_t served = 0;
  std::uint64_t with_hit = 0;
  std::optional<double> hit_rate;
  std::optional<double> avg_top_score;
};

struct CitationStats {
  std::uint32_t runs_considered = 0;
  std::uint64_t retrieved_total = 0;
  std::uint64_t cited_total = 0;
  std::optional<double> citation_rate;  // may exceed 1: cited ids need not have been injected
};

struct ProposalStats {
  std::uint64_t accepted = 0;
  std::uint64_t rejected = 0;
  std::uint64_t pending = 0;
  std::optional<double> acceptance_rate;
};

struct UsefulnessTrend {
  double sum_usefulness = 0.0;
  std::optional<double> avg_ratio;
  std::uint64_t window_finished = 0;
  std::uint64_t window_failed_nongate = 0;
  std::int64_t window_net = 0;
};

struct HarvestStats {
  std::uint64_t created_in_window = 0;
  std::vector<NamedCount> by_source;
  std::optional<double> yield_per_run;
};

struct MemoryRef {
  std::string memory_id;
  std::string text_preview;  // trimmed, at most 120 characters then "…"
  double usefulness_score = 0.0;
  std::uint32_t use_count = 0;

  friend bool operator==(const MemoryRef&, const MemoryRef&) = default;
};

struct CorpusHealth {
  std::uint64_t active = 0;
  std::uint64_t invalidated = 0;
  std::vector<NamedCount> by_scope;
  std::vector<NamedCount> by_kind;
  std::vector<MemoryRef> top_useful;
  std::vector<MemoryRef> prune_candidates;
  std::uint64_t open_conflicts = 0;
  std::uint64_t pending_proposals = 0;
};

struct TokenEconomy {
  std::optional<double> avg_injected_tokens;
  std::optional<double> avg_capsules;
  std::optional<double> skip_rate;
  std::optional<double> overhead_ratio;  // not measured: always absent
};

struct InsightsReport {
  RetrievalStats retrieval;
  CitationStats citation;
  ProposalStats proposals;
  UsefulnessTrend usefulness;
  HarvestStats harvest;
  CorpusHealth corpus;
  TokenEconomy token_economy;

  // One object per record, every key present, keys in byte order; absent
  // values and non-finite floats are null; named counts are [name, count].
  nlohmann::json to_json_value() const;
};

// Computes the report for the project discovered from `workspace`, opened
// with load_project (read-write road, schema initialised); only queries run,
// without a transaction. Throws morvane::Error: the open error unchanged, the
// first failing statement's database error (strict reads included: a
// non-text provenance source, a use_count outside 32 bits), or a
// "context.injected" payload that is not valid JSON.
InsightsReport compute_insights(const std::filesystem::path& workspace, const InsightsOptions& options);

}  // namespace morvane::retrieval
