// Taking memories out of active use: invalidating one on request, settling
// a recorded conflict (project brain first, then the per-user brain), and
// pruning the memories whose usefulness record is poor. Rows are never
// deleted: an invalidated memory keeps its row with invalidated_at set.
// Each call opens what it needs and closes it before returning; blocking.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::brain {

inline constexpr const char* INVALIDATE_LOCK_LABEL = "brain memory invalidate";
inline constexpr const char* INVALIDATE_TASK = "memory invalidate";
inline constexpr const char* DEFAULT_INVALIDATE_REASON = "invalidated_by_cli";
inline constexpr const char* RESOLVE_CONFLICT_LOCK_LABEL = "brain memory conflict resolve";

// Invalidates memory `memory_id` (bound exactly as passed) of the project
// brain with the trimmed reason, or "invalidated_by_cli" when none or a
// blank one is given, as an admin run ("memory invalidate") under the writer
// lock; an invalidated memory may be invalidated again (its time and reason
// are replaced). The memory leaves the loaded vector index after the commit.
// Throws "memory not found: <id>" (nothing written) and the errors of
// opening, the lock and the event batch.
void invalidate_memory(const std::filesystem::path& workspace, std::string_view memory_id,
                       const std::optional<std::string>& reason);

// Settles the unresolved conflict `conflict_id` with "kept_new",
// "kept_existing" or "kept_both" (trimmed; case-sensitive). The resolution
// is checked before anything is opened (invalid conflict resolution "<text>";
// expected kept_new | kept_existing | kept_both). Under the writer lock
// ("brain memory conflict resolve", no run id) the project brain is tried
// first, then, when it holds no such open conflict, the per-user brain (when
// enabled for the project). Each brain's statements run in one transaction.
// Returns true when a conflict was settled, false when none was open under
// that id. Throws the errors of opening (project or per-user brain), the
// lock and the database.
bool resolve_conflict(const std::filesystem::path& workspace, std::string_view conflict_id,
                      std::string_view resolution);

struct PruneOptions {
  std::optional<std::string> scope;  // compared ASCII case-insensitively
  std::uint32_t min_uses = 0;        // 0 means 1
  float max_ratio = 0.0f;            // highest usefulness_score / use_count pruned
  bool apply = false;                // false: a dry run
};

struct PruneCandidate {
  std::string memory_id;
  std::string scope;
  std::string kind;
  std::string text;
  std::uint32_t use_count = 0;
  float usefulness_score = 0.0f;

  friend bool operator==(const PruneCandidate&, const PruneCandidate&) = default;
};

struct PruneSummary {
  std::vector<PruneCandidate> candidates;  // lowest ratio first; larger use_count first at a tie
  std::uint32_t invalidated = 0;
  std::uint32_t failed = 0;
};

// The reason recorded for a pruned memory: "pruned_by_usefulness ratio=",
// the ratio (float) with a sign and two decimals, " use_count=", the count.
std::string prune_reason(float usefulness_score, std::uint32_t use_count);

// Lists the active project memories used at least min_uses times whose
// usefulness ratio is at most max_ratio (of `scope` when given), lowest
// ratio first; with `apply`, invalidates each in turn through
// invalidate_memory with prune_reason, counting successes and failures
// (a failure is only counted). The per-user brain is never pruned. Throws
// the errors of opening and of the listing query.
PruneSummary prune_low_usefulness(const std::filesystem::path& workspace, const PruneOptions& options);

}  // namespace morvane::brain
