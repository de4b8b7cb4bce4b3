// Recording one Terminal-Bench attempt: an episodic memory of the attempt
// (user-wide scope) and, when the agent offers a reusable lesson, a pending
// proposal in the project brain for a human to accept or reject.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/memory.h"
#include "retrieval/benchmark.h"

namespace morvane::brain {

// The lock label and the admin run's task label of the proposal write.
inline constexpr const char* BENCHMARK_PROPOSAL_LABEL = "benchmark memory proposal";
inline constexpr const char* BENCHMARK_PROPOSAL_DEFAULT_RATIONALE = "generalized from benchmark outcome";

struct RecordedBenchmarkOutcome {
  std::string memory_id;                 // new memory, or the existing duplicate
  std::optional<std::string> task_slug;  // explicit, else derived from the task
  core::MemoryKind kind = core::MemoryKind::Fact;
  std::string text;                      // the outcome text before redaction
  std::optional<std::string> proposal_id;
  std::optional<std::string> proposal_text;  // redacted, as stored
};

// The kind of the outcome memory: failure_pattern for a non-blank error,
// else command / failure_pattern / fact for passed true / false / absent.
core::MemoryKind benchmark_outcome_kind(const retrieval::BenchmarkOutcome& outcome);

// Stores the attempt through add_memory (scope global_user: the per-user
// brain when enabled, else the project brain; a repeated outcome yields the
// same memory id). With a proposal whose role is not episodic, then records
// it in the project brain as an admin run ("benchmark memory proposal")
// under the writer lock: memory.proposed with scope global_user, kind
// failure_pattern (anti_pattern) or command (semantic_operator), the
// redacted proposal text (a replacement prints "morvane-brain (benchmark
// proposal): <summary>" on standard error), the trimmed and redacted
// rationale (default "generalized from benchmark outcome") and the
// confidence clamped to [0, 1]. Each call records a new proposal.
// Throws the errors of add_memory, opening, the lock and the event batch;
// the outcome memory stays stored when the proposal step fails.
// `workspace` starts project discovery. Blocking; thread-safe.
RecordedBenchmarkOutcome record_benchmark_outcome(const std::filesystem::path& workspace,
                                                  retrieval::BenchmarkOutcome outcome);

}  // namespace morvane::brain
