/*
 * Stores a single memory or lesson in a brain, with secrets taken out of the text before anything
 * else sees it. A plain add picks the per-user or the project brain, and the project road repeats
 * the duplicate check inside its admin run before it writes. A lesson first goes through a
 * read-only look at the project brain, which may end in a duplicate or name a merge target;
 * otherwise confidence chooses between adding and proposing. That look holds no writer lock, so
 * the writing steps check again whatever they depend on.
 */
#include "brain/memory_add.h"

#include <cmath>
#include <optional>
#include <utility>

#include "brain/project.h"
#include "brain/proposals.h"
#include "brain/redact.h"
#include "brain/schema.h"
#include "brain/user_brain.h"
#include "core/event.h"
#include "core/ids.h"
#include "embed/conflict.h"
#include "embed/diag.h"
#include "embed/persist.h"
#include "embed/providers.h"

namespace morvane::brain {
namespace {

using Json = nlohmann::json;

// Prints the summary as soon as something was replaced, so the line appears even if the later
// store fails. Both public functions call this once at their start, and the helpers below take its
// result as it is.
std::string redact_reporting(std::string_view text) {
  RedactionResult r = redact_secrets(text);
  if (!r.redactions.empty()) embed::print_brain_line("morvane-brain: " + r.summary());
  return std::move(r.text);
}

// The id of an active memory with this scope, kind and normalised text.
std::optional<std::string> find_duplicate(Connection& conn, std::string_view scope, std::string_view kind,
                                          std::string_view normalized) {
  Statement s = conn.prepare(
      "SELECT memory_id FROM memories WHERE scope = ?1 AND kind = ?2 AND normalized_text = ?3 "
      "AND invalidated_at IS NULL AND superseded_by IS NULL LIMIT 1");
  s.bind(1, scope).bind(2, kind).bind(3, normalized);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

// The project's use_user_brain switch; true when the project cannot be read
// (a global_user memory needs no project when the per-user brain takes it).
bool project_uses_user_brain(const std::filesystem::path& workspace) {
  try {
    return load_config(core::ProjectPaths::discover(workspace)).morvane.use_user_brain;
  } catch (const std::exception&) {
    return true;
  }
}

std::string add_to_project(const std::filesystem::path& workspace, core::MemoryScope scope, core::MemoryKind kind,
                           const std::string& body) {
  ProjectHandle project = load_project(workspace);
  AdminRun run(project, MEMORY_ADD_LOCK_LABEL, MEMORY_ADD_TASK);
  const std::string memory_id = core::new_id().to_string();
  const std::string normalized = core::normalize_memory_text(body);
  const std::string scope_text(core::to_string(scope));
  const std::string kind_text(core::to_string(kind));
  // Looked up only after the run has been opened, so that two adds of the same text cannot both
  // miss each other's row. The normalised text compared here is the one stored in the event, which
  // lets later lookups match it.
  if (auto existing = find_duplicate(project.conn, scope_text, kind_text, normalized)) return *existing;

  Json provenance = Json::object();
  provenance["source"] = "manual_cli";
  provenance["run_id"] = run.run_id().to_string();
  provenance["text"] = body;
  Json payload = Json::object();
  payload["proposal_id"] = nullptr;
  payload["memory_id"] = memory_id;
  payload["scope"] = scope_text;
  payload["kind"] = kind_text;
  payload["text"] = body;
  payload["normalized_text"] = normalized;
  payload["confidence"] = 1.0;
  payload["provenance_snapshot"] = std::move(provenance);
  std::vector<core::Event> events;
  events.push_back(core::Event::make(run.run_id(), "memory.accepted", std::move(payload)));
  run.apply(std::move(events));

  // Still under the lock: the vector and the conflict rows belong to the
  // write they follow.
  std::shared_ptr<embed::Embedder> embedder = embed::open_embedder_for(project.config.embedder.enabled);
  // The vector is kept and handed to the conflict scan below, together with the id of the memory
  // it belongs to.
  std::optional<std::vector<float>> vector = embed::embed_and_persist(project.conn, memory_id, body, *embedder);
  if (embed::conflict_detection_enabled(project.config.ingestion.detect_conflicts)) {
    std::uint32_t n =
        embed::detect_and_record_with_vec(project.conn, memory_id, scope, kind_text, body, vector, *embedder);
    if (n > 0) {
      embed::print_brain_line("morvane-brain: memory " + memory_id + " conflicts with " + std::to_string(n) +
                              " existing memor" + (n == 1 ? "y" : "ies") +
                              " (run `morvane brain memory conflicts` to review)");
    }
  }
  return memory_id;
}

// Expects redacted text. Lessons come straight here rather than through add_memory, which would
// run the redaction a second time.
std::string add_redacted(const std::filesystem::path& workspace, core::MemoryScope scope, core::MemoryKind kind,
                         const std::string& body) {
  if (scope == core::MemoryScope::GlobalUser) {
    if (std::optional<Connection> user = open_user_brain_for_config(project_uses_user_brain(workspace))) {
      return add_user_memory(*user, kind, body, 1.0f);
    }
  }
  return add_to_project(workspace, scope, kind, body);
}

// Adds (confidence >= 0.7) or proposes (below, or NaN) an already redacted
// lesson.
ProposeOrMergeOutcome add_or_propose(const std::filesystem::path& workspace, core::MemoryScope scope,
                                     core::MemoryKind kind, const std::string& body, float confidence,
                                     std::string_view rationale) {
  // The form of this test matters: a comparison with NaN is false, so NaN falls through to a
  // proposal. Written as an early exit for values below the threshold, it would let NaN be added.
  // 0.7f itself is added, 0.69f is proposed.
  if (confidence >= ADD_CONFIDENCE_THRESHOLD) {
    return {ProposeOrMergeKind::Added, add_redacted(workspace, scope, kind, body)};
  }
  return {ProposeOrMergeKind::Proposed, propose_memory(workspace, scope, kind, body, rationale, confidence)};
}

// Folds `body` into memory `target_id`. Returns false, writing nothing, when
// the target is no longer active once the lock is held.
bool merge_into(const std::filesystem::path& workspace, const std::string& target_id, const std::string& body,
                const embed::Embedder& embedder) {
  ProjectHandle project = load_project(workspace);
  // The generated run id serves only to fill the lock file; a merge records no run or event of its
  // own here. The lock lasts until the function returns, past the commit and the embedding.
  ProjectLock lock = ProjectLock::acquire(project.paths, MEMORY_MERGE_LOCK_LABEL, core::RunId::generate());
  std::string merged;
  {
    // The target was chosen before the lock was taken, so its row is read again here and the new
    // text is built from what it holds now. Leaving before the commit, by the return or an
    // exception, keeps the row and its full-text entry in step.
    Transaction tx(project.conn, TransactionKind::Immediate);
    std::string current;
    std::string kind;
    std::string scope;
    {
      Statement s = project.conn.prepare(
          "SELECT text, kind, scope FROM memories WHERE memory_id = ?1 "
          "AND invalidated_at IS NULL AND superseded_by IS NULL");
      s.bind(1, target_id);
      if (!s.step()) return false;
      current = s.text(0);
      kind = s.text(1);
      scope = s.text(2);
    }
    merged = current + "\n\nAlso: " + body;
    {
      Statement s = project.conn.prepare(
          "UPDATE memories SET text = ?2, normalized_text = ?3, use_count = use_count + 1 WHERE memory_id = ?1");
      // The normalised text is rebuilt from the whole merged text: "A" merged with "B" is stored
      // under the key of "A\n\nAlso: B", not under that of either part.
      s.bind(1, target_id).bind(2, merged).bind(3, core::normalize_memory_text(merged));
      s.run();
    }
    // The full-text row follows the text, so the merged words are searchable.
    delete_memory_fts_rows(project.conn, target_id);
    {
      Statement s =
          project.conn.prepare("INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES (?1, ?2, ?3, ?4)");
      s.bind(1, target_id).bind(2, merged).bind(3, kind).bind(4, scope);
      s.run();
    }
    tx.commit();
  }
  // Runs after the commit, so a failure here reaches the caller with the merged text already
  // stored. The lock is still held, which keeps another merge from changing the text before its
  // vector is written.
  embed::embed_and_persist(project.conn, target_id, merged, embedder);
  return true;
}

}  // namespace

std::string add_memory(const std::filesystem::path& workspace, core::MemoryScope scope, core::MemoryKind kind,
                       std::string_view text) {
  return add_redacted(workspace, scope, kind, redact_reporting(text));
}

ProposeOrMergeOutcome propose_or_merge_memory(const std::filesystem::path& workspace, core::MemoryScope scope,
                                              core::MemoryKind kind, std::string_view text, float confidence,
                                              std::string_view rationale) {
  const std::string body = redact_reporting(text);
  std::optional<embed::ConflictHit> near;
  // Declared outside the block because the merge uses it after the read-only project handle has
  // been closed.
  std::shared_ptr<embed::Embedder> embedder;
  {
    ProjectHandle project = load_project_readonly(workspace);
    if (auto existing = find_duplicate(project.conn, core::to_string(scope), core::to_string(kind),
                                       core::normalize_memory_text(body))) {
      return {ProposeOrMergeKind::Duplicate, *existing};
    }
    embedder = embed::open_embedder_for(project.config.embedder.enabled);
    if (embed::conflict_detection_enabled(project.config.ingestion.detect_conflicts)) {
      std::vector<embed::ConflictHit> hits = embed::find_potential_conflicts_with_vec(
          project.conn, scope, body, std::nullopt, MERGE_SIMILARITY_THRESHOLD, *embedder, std::nullopt, 1);
      if (!hits.empty()) near = std::move(hits.front());
    }
  }
  // A false result means the target went inactive in between, and the lesson carries on as if
  // nothing near had been found. By then merge_into has released its lock; the add road needs
  // that, since the lock is not re-entrant.
  if (near && merge_into(workspace, near->memory_id, body, *embedder)) {
    return {ProposeOrMergeKind::Merged, near->memory_id};
  }
  return add_or_propose(workspace, scope, kind, body, confidence, rationale);
}

}  // namespace morvane::brain
