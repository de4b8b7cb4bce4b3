// Memory conflicts: existing memories of the same scope that are close by
// meaning (cosine similarity of their vectors >= a threshold) but differ in
// wording (their normalised texts differ). Pairs are recorded in the brain's
// `memory_conflicts` table for an operator to resolve. Everything runs on the
// caller's thread and connection; no locks or state of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "brain/sqlite.h"
#include "core/memory.h"
#include "core/util/json.h"
#include "embed/embedder.h"

namespace morvane::embed {

inline constexpr const char* DETECT_CONFLICTS_ENV = "MORVANE_DETECT_CONFLICTS";
inline constexpr float CONFLICT_THRESHOLD = 0.8f;
inline constexpr std::uint32_t CONFLICT_DETECT_LIMIT = 3;

struct ConflictHit {
  std::string memory_id;
  std::string kind;
  std::string text;
  float similarity = 0.0f;
};

struct ConflictReport {
  std::string conflict_id;
  std::string new_memory_id;
  std::string new_text;
  std::string existing_memory_id;
  std::string existing_text;
  std::string scope;
  std::string kind;
  float similarity = 0.0f;
  std::string detected_at;
  std::optional<std::string> resolved_at;
  std::optional<std::string> resolution;
};

// The report as a JSON object (keys come out in byte order); similarity is
// widened to double, null when not finite; absent options are null.
util::Json conflict_report_json(const ConflictReport& report);

// MORVANE_DETECT_CONFLICTS: unset, not valid UTF-8 or blank -> `default_on`;
// trimmed and lower-cased "0", "no", "off", "false" -> false; else true.
bool conflict_detection_enabled(bool default_on);

// Near neighbours of `text` in `scope`, highest similarity first (stable), at
// most `limit`. The no-op embedder gives an empty list. Without `vector` the
// text is embedded. Rows whose normalised text equals the text's, the
// excluded id, rows of other scopes or models and invalidated rows are never
// returned. Throws "embedder failed during conflict scan: <error>",
// "embedder <model> returned <n> dims, expected <dim>", the vector index's
// errors and database errors.
std::vector<ConflictHit> find_potential_conflicts_with_vec(
    brain::Connection& conn, core::MemoryScope scope, std::string_view text,
    const std::optional<std::vector<float>>& vector, float threshold, const Embedder& embedder,
    std::optional<std::string_view> exclude_memory_id, std::uint32_t limit);

// Finds the new memory's conflicts (threshold 0.8, limit 3, itself excluded)
// and records each; returns how many were recorded (a pair recorded before
// counts). Never fails: a failed scan prints "morvane-brain: conflict scan
// skipped: <error>" and gives 0; a failed recording prints
// "morvane-brain: failed to record conflict <new> <-> <existing>: <error>".
std::uint32_t detect_and_record_with_vec(brain::Connection& conn, std::string_view new_memory_id,
                                         core::MemoryScope scope, std::string_view kind,
                                         std::string_view text,
                                         const std::optional<std::vector<float>>& vector,
                                         const Embedder& embedder);

// Records the ordered pair (new memory, hit) once; returns the conflict id
// (the existing one when the pair was recorded before). Throws database
// errors.
std::string record_conflict(brain::Connection& conn, std::string_view new_memory_id,
                            core::MemoryScope scope, std::string_view kind, const ConflictHit& hit);

// Resolves an unresolved conflict with "kept_new" (invalidates the existing
// memory), "kept_existing" (the new one) or "kept_both" (none); the text is
// trimmed first. Returns false when no unresolved conflict has that id.
// An invalid resolution throws, before any database work,
//   invalid conflict resolution "<text>"; expected kept_new | kept_existing | kept_both
// An earlier invalidation keeps its time and reason. The statements run in
// one IMMEDIATE transaction (must not be called inside an open one) and the
// loser leaves the loaded vector index after the commit. Throws database
// errors (nothing then changes).
bool resolve_conflict(brain::Connection& conn, std::string_view conflict_id, std::string_view resolution);

// The unresolved conflicts, newest first, at most `limit` (0 gives none); a
// memory row that no longer exists gives an empty text. Only reads. Throws
// database errors.
std::vector<ConflictReport> list_unresolved_conflicts(brain::Connection& conn, std::uint32_t limit);

}  // namespace morvane::embed
