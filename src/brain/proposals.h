// Memory proposals: candidate memories waiting for review. Recording one,
// reading a pending one, accepting it (it becomes a memory of the project
// brain) and rejecting it. The writes are admin runs under the project
// writer lock; only the project brain is involved, whatever the scope.
// Each call opens what it needs and closes it before returning; blocking.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "brain/sqlite.h"
#include "core/memory.h"

namespace morvane::brain {

inline constexpr const char* PROPOSE_LOCK_LABEL = "memory propose";
inline constexpr const char* PROPOSE_TASK = "memory propose";
inline constexpr const char* ACCEPT_LOCK_LABEL = "brain memory accept";
inline constexpr const char* ACCEPT_TASK = "memory accept";
inline constexpr const char* REJECT_LOCK_LABEL = "brain memory reject";
inline constexpr const char* REJECT_TASK = "memory reject";
inline constexpr const char* DEFAULT_REJECT_REASON = "rejected_by_cli";
inline constexpr const char* PROPOSAL_STATUS_PENDING = "pending";

// One memory_proposals row, as listed and as loaded for a decision.
struct ProposalRow {
  std::string proposal_id;
  std::string run_id;
  std::string scope;
  std::string kind;
  std::string text;
  std::string rationale;
  float proposed_confidence = 0.0f;
  std::string status;
  std::optional<std::string> decided_reason;

  friend bool operator==(const ProposalRow&, const ProposalRow&) = default;
};

// The select list every ProposalRow query starts with, in this order;
// decided_reason is not part of it.
inline constexpr const char* PROPOSAL_ROW_COLUMNS =
    "proposal_id, run_id, scope, kind, text, rationale, proposed_confidence, status";

// Maps the first columns of the current row of a statement selecting
// PROPOSAL_ROW_COLUMNS first; decided_reason is left absent. The texts must
// be TEXT (valid UTF-8) and proposed_confidence REAL or INTEGER (narrowed to
// float); any other value, NULL included, throws the SqliteError of the
// strict read.
ProposalRow map_proposal_row(const Statement& row);

// Values that replace the proposal's own when accepting it.
struct AcceptOverrides {
  std::optional<std::string> scope;
  std::optional<float> confidence;
};

// Records a pending proposal as an admin run ("memory propose") of
// run.started, memory.proposed, run.finished. Text and rationale are
// redacted first (one "morvane-brain: <summary>" line on standard error for
// each that changed); the confidence is clamped to [0, 1] (NaN is recorded
// as null, which the store keeps as 0.5). Returns the proposal id. Throws
// the errors of opening, the lock and the event batch.
std::string propose_memory(const std::filesystem::path& workspace, core::MemoryScope scope, core::MemoryKind kind,
                           std::string_view text, std::string_view rationale, float confidence);

// Reads proposal `proposal_id` (bound exactly as passed) and checks it is
// pending (status "pending", byte for byte). decided_reason is left absent.
// Throws "memory proposal not found: <id>", "memory proposal <id> is
// <status>, not pending", or the strict column read error. Takes no lock.
ProposalRow load_pending_proposal(Connection& conn, std::string_view proposal_id);

// Turns a pending proposal into a memory of the project brain and returns
// the new memory id. The scope is the trimmed override when it is not blank,
// parsed as a memory scope and stored in its canonical text (an unknown
// scope throws "unknown memory scope: <text>" before anything is written);
// else the proposal's. The confidence is the override clamped to [0, 1],
// else the proposal's; an override that is not finite counts as none. Under the writer lock ("brain memory accept") the
// proposal is checked pending again, and the admin run ("memory accept",
// with memory.accepted) and the proposal's status 'accepted' (decided_at,
// decided_by 'cli') commit in one transaction, so a proposal is accepted at
// most once. No duplicate test, no embedding, no conflict scan; a
// global_user proposal stays in the project brain. Throws the messages of
// load_pending_proposal and the errors of opening, the lock and the batch.
std::string accept_proposal(const std::filesystem::path& workspace, std::string_view proposal_id,
                            const AcceptOverrides& overrides);

// Closes a pending proposal as rejected with the trimmed reason, or
// "rejected_by_cli" when none or a blank one is given, as an admin run
// ("memory reject") under the writer lock, where the proposal is checked
// pending again. Throws as accept_proposal.
void reject_proposal(const std::filesystem::path& workspace, std::string_view proposal_id,
                     const std::optional<std::string>& reason);

}  // namespace morvane::brain
