// Terminal-Bench support: the vocabulary of benchmark runs (warm policies,
// memory roles, task slugs), the texts under which attempts and reusable
// lessons are stored as memories, the retrieval query of a benchmark task,
// and the playbook that orders a retrieval bundle for the agent.
// Pure functions: no state, no locks, no input or output; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "retrieval/records.h"

namespace morvane::retrieval {

// How much brain memory a benchmark run may use.
enum class BenchmarkWarmPolicy : std::uint8_t { ColdBrain, ReactiveWarm, FullWarm };

// The role of a benchmark memory: the record of one attempt, a reusable
// tactic, or a reusable warning. The last two are "generalizable".
enum class BenchmarkMemoryRole : std::uint8_t { Episodic, SemanticOperator, AntiPattern };

// "cold_brain", "reactive_warm", "full_warm".
std::string_view to_string(BenchmarkWarmPolicy policy);
// "episodic", "semantic_operator", "anti_pattern".
std::string_view to_string(BenchmarkMemoryRole role);

// The line the playbook prints for the policy.
std::string_view warm_policy_description(BenchmarkWarmPolicy policy);

bool is_generalizable(BenchmarkMemoryRole role);

// The word is trimmed (Unicode white space), ASCII-lower-cased and "-"
// becomes "_"; then looked up among the policy's words (an empty word is
// full_warm). nullopt for an unknown word; callers choose their default.
std::optional<BenchmarkWarmPolicy> parse_benchmark_warm_policy(std::string_view text);
// As above for roles (an empty word is episodic).
std::optional<BenchmarkMemoryRole> parse_benchmark_memory_role(std::string_view text);

// One recorded Terminal-Bench attempt.
struct BenchmarkMemoryProposal {
  std::string rule;
  std::vector<std::string> applies_to;
  std::vector<std::string> does_not_apply_to;
  std::vector<std::string> evidence_for;
  std::vector<std::string> evidence_against;
  std::string review_rationale;
  std::optional<std::string> task_family;
  float confidence = 0.0f;  // not clamped here; the brain store clamps it
  BenchmarkMemoryRole memory_role = BenchmarkMemoryRole::SemanticOperator;
};

struct BenchmarkOutcome {
  std::string task;
  std::string dataset;
  std::string mode;
  std::string summary;
  std::vector<std::string> commands;
  std::vector<std::string> pitfalls;
  std::vector<std::string> verification;
  std::optional<std::string> task_slug;
  std::optional<std::string> error;
  std::optional<BenchmarkMemoryProposal> proposal;
  std::optional<float> score;
  std::optional<float> cost_usd;
  std::optional<float> duration_seconds;
  BenchmarkWarmPolicy warm_policy = BenchmarkWarmPolicy::FullWarm;
  std::optional<bool> passed;
};

// The task slug named in a text: the first known Terminal-Bench task name it
// contains (ASCII case-insensitive substring), else the first token (split at
// anything but ASCII letters, digits, "-" and "_"; cut at "__"; "-" trimmed;
// "_" turned into "-") of at least 6 bytes that holds a "-" and a letter and
// is not a word of the benchmark tooling itself. nullopt when none.
std::optional<std::string> normalize_task_slug(std::string_view text);

// White-space runs collapsed to one blank, ends dropped. When the result is
// longer than `max_chars` BYTES it is cut to its first `max_chars`
// CHARACTERS and "..." is appended (so a short non-ASCII text may get "..."
// without losing anything).
std::string compact_text(std::string_view text, std::size_t max_chars);

// The retrieval query of a benchmark task.
std::string benchmark_query(std::string_view task, std::string_view dataset, const std::optional<std::string>& slug,
                            BenchmarkWarmPolicy warm_policy);

// "error" (non-blank error), else "fail", "observed" or "pass" for passed
// false, absent or true.
std::string_view outcome_status_word(const BenchmarkOutcome& outcome);

// The explicit slug, else the one found in the task, else "unknown".
std::string outcome_slug_or_unknown(const BenchmarkOutcome& outcome);

// The episodic memory text of an attempt; parts joined with ". ". When
// neither an explicit nor a derived slug names the task, a "Task: ..." part
// with the task's first words and a digest of its whole text follows the
// header, so attempts at different tasks never share a text.
std::string outcome_memory_text(const BenchmarkOutcome& outcome);

// The text of a generalized lesson drawn from an attempt.
std::string proposal_memory_text(const BenchmarkOutcome& outcome, const BenchmarkMemoryProposal& proposal);

// The ASCII-lower-cased text the capsule tests search: summary, expansion
// handle, then each provenance reference's source, id and (non-empty)
// excerpt, separated by blanks.
std::string capsule_text(const ContextCapsule& capsule);

// Whether `text` contains "role=" followed by the role's text.
bool has_role_marker(std::string_view capsule_text, BenchmarkMemoryRole role);

// The role a memory capsule carries (semantic_operator before anti_pattern
// before episodic; an unmarked "[terminal-bench:" attempt with "status=" is
// episodic); nullopt for other kinds or unmarked memories.
std::optional<BenchmarkMemoryRole> benchmark_memory_role(const ContextCapsule& capsule);

// Whether a memory capsule names the slug (lower-cased); false without one.
bool benchmark_memory_matches(const ContextCapsule& capsule, const std::optional<std::string>& slug);

// The playbook of one benchmark task.
struct BenchmarkBrainContext {
  std::string dataset;
  std::string task;
  std::optional<std::string> task_slug;
  BenchmarkWarmPolicy warm_policy = BenchmarkWarmPolicy::FullWarm;
  std::string query;
  std::string stage;
  std::uint32_t budget_tokens = 0;
  std::uint32_t used_tokens = 0;
  std::size_t capsule_count = 0;
  std::size_t memory_capsule_count = 0;
  std::size_t benchmark_memory_count = 0;
  std::size_t generalizable_memory_count = 0;
  std::size_t episodic_memory_count = 0;
  bool required_ok = true;
  std::string playbook_markdown;
  std::vector<ContextCapsule> capsules;  // selected, in playbook order
  std::vector<ContextCapsule> excluded;  // the bundle's, unchanged
};

// Most capsules a playbook shows.
inline constexpr std::uint32_t MAX_PLAYBOOK_CAPSULES = 20;

// Orders the bundle's capsules (generalizable memories naming the slug,
// other generalizable ones, episodic or unmarked memories naming it,
// unmarked memories, non-memory capsules, episodic memories of other tasks;
// bundle order within a class), takes up to `max_capsules` (clamped to
// [1, 20]) of them, skipping every memory under cold_brain, counts them and
// writes the markdown playbook. Capsules not taken are dropped.
// `required_ok` is false only when `require_benchmark_memory` is set and no
// selected memory names the slug or is generalizable.
BenchmarkBrainContext build_benchmark_context(ContextBundle bundle, std::string_view task, std::string_view dataset,
                                              std::string_view query, const std::optional<std::string>& slug,
                                              BenchmarkWarmPolicy warm_policy, bool require_benchmark_memory,
                                              std::uint32_t max_capsules);

// What the benchmark context tool asks of the brain for one task.
struct BenchmarkContextInputs {
  std::string task;
  std::string dataset;
  std::optional<std::string> task_id;  // slug hint; normalised before use
  BenchmarkWarmPolicy warm_policy = BenchmarkWarmPolicy::FullWarm;
  bool require_benchmark_memory = false;
  std::uint32_t max_capsules = 8;
};

}  // namespace morvane::retrieval
