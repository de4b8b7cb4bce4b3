// The write road of single memories: adding an accepted memory (project or
// per-user brain), and recording a lesson that is merged into a near
// duplicate, added, or left as a proposal depending on what the brain holds
// and on the caller's confidence.
//
// Both operations redact secrets first (printing "morvane-brain: <summary>"
// on standard error when something was replaced); everything stored,
// compared or embedded afterwards is the redacted text. Callers check that
// the text is present. Each call opens what it needs and closes it before
// returning; blocking; safe to call from several threads (writers of one
// project are serialised by its writer lock).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/memory.h"

namespace morvane::brain {

inline constexpr const char* MEMORY_ADD_LOCK_LABEL = "brain memory add";
inline constexpr const char* MEMORY_ADD_TASK = "memory add";
inline constexpr const char* MEMORY_MERGE_LOCK_LABEL = "memory merge";
// Cosine similarity (inclusive) at which a lesson is folded into a memory.
inline constexpr float MERGE_SIMILARITY_THRESHOLD = 0.85f;
// Confidence (inclusive) at which a lesson is added instead of proposed.
inline constexpr float ADD_CONFIDENCE_THRESHOLD = 0.7f;

// Adds one accepted memory and returns its id, or the id of the active
// memory with the same scope, kind and normalised text that the destination
// brain already holds (nothing is then written).
//
// A global_user memory goes to the per-user brain when
// open_user_brain_for_config (default: the project's [morvane]
// use_user_brain, true when the project cannot be read) gives one; it falls
// back to the project brain only when that brain is switched off or has no
// directory, never when it fails to open (the error is thrown).
//
// In the project brain, under the writer lock ("brain memory add"), the
// memory is written as an admin run ("memory add") of three events:
// run.started, memory.accepted (confidence 1.0, provenance source
// "manual_cli"), run.finished, in one transaction. Still under the lock it is
// embedded (open_embedder_for the [embedder] enabled switch) and, when
// conflict detection is on, scanned for conflicts (printing "morvane-brain:
// memory <id> conflicts with <n> existing memor{y|ies} ..." on standard
// error). Throws the errors of opening, the lock, the event batch (nothing
// stored) and of embedding (the memory stays stored, without a vector).
std::string add_memory(const std::filesystem::path& workspace, core::MemoryScope scope, core::MemoryKind kind,
                       std::string_view text);

enum class ProposeOrMergeKind { Added, Proposed, Merged, Duplicate };

// What propose_or_merge_memory did; `id` is the memory id (Added, Merged,
// Duplicate) or the proposal id (Proposed).
struct ProposeOrMergeOutcome {
  ProposeOrMergeKind kind;
  std::string id;

  friend bool operator==(const ProposeOrMergeOutcome&, const ProposeOrMergeOutcome&) = default;
};

// Records a lesson:
// - Duplicate: an active project memory with the same scope, kind and
//   normalised text exists (only the project brain is searched);
// - Merged: with conflict detection on and embeddings enabled, the nearest
//   active memory of the same scope (any kind) has cosine similarity >= 0.85:
//   under the writer lock ("memory merge") its text becomes
//   "<text>\n\nAlso: <lesson>" (full-text row too, in one transaction),
//   use_count grows by 1 and the memory is re-embedded. A target that is no
//   longer active by then is not merged: the lesson is added or proposed;
// - Added (confidence >= 0.7): through add_memory;
// - Proposed (confidence < 0.7 or NaN): through propose_memory with the
//   rationale.
// Throws the errors of opening, the near-duplicate search ("embedder failed
// during conflict scan: ..."), the lock, and of the road taken.
ProposeOrMergeOutcome propose_or_merge_memory(const std::filesystem::path& workspace, core::MemoryScope scope,
                                              core::MemoryKind kind, std::string_view text, float confidence,
                                              std::string_view rationale);

}  // namespace morvane::brain
