/*
 * Records memory proposals and decides them, each write being one event applied through an
 * AdminRun. The two deciding functions check the proposal once without the lock, take the lock by
 * constructing the AdminRun, and check again before building their event. Proposing and rejecting
 * leave all table changes to the event's projection, while accepting also updates the proposal row
 * in a callback inside the same transaction.
 */
#include "brain/proposals.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "brain/project.h"
#include "brain/projector.h"
#include "brain/redact.h"
#include "core/event.h"
#include "core/ids.h"
#include "core/util/error.h"
#include "core/util/json.h"
#include "core/util/text.h"
#include "embed/diag.h"

namespace morvane::brain {
namespace {

using Json = nlohmann::json;
using util::float_json;

// Redacts `text`, reporting a replacement on standard error.
std::string redact_reporting(std::string_view text) {
  // redact_memory_event also redacts these texts when the event is applied, but it drops the list
  // of what was replaced; the report on standard error comes from doing it here first.
  RedactionResult r = redact_secrets(text);
  if (!r.redactions.empty()) embed::print_brain_line("morvane-brain: " + r.summary());
  return std::move(r.text);
}

}  // namespace

std::string propose_memory(const std::filesystem::path& workspace, core::MemoryScope scope, core::MemoryKind kind,
                           std::string_view text, std::string_view rationale, float confidence) {
  const std::string body = redact_reporting(text);
  const std::string why = redact_reporting(rationale);
  ProjectHandle project = load_project(workspace);
  // The run holds a reference to `project`, so it must be declared after it: locals are destroyed
  // in reverse order, and the run ends while the project is still open.
  AdminRun run(project, PROPOSE_LOCK_LABEL, PROPOSE_TASK);
  const std::string proposal_id = core::new_id().to_string();
  Json payload = Json::object();
  payload["proposal_id"] = proposal_id;
  payload["scope"] = std::string(core::to_string(scope));
  payload["kind"] = std::string(core::to_string(kind));
  payload["text"] = body;
  payload["rationale"] = why;
  // A confidence of 1.7 is recorded as 1.0 and -0.2 as 0.0.
  payload["proposed_confidence"] = float_json(std::clamp(confidence, 0.0f, 1.0f));
  payload["source_event_ids"] = Json::array();
  std::vector<core::Event> events;
  events.push_back(core::Event::make(run.run_id(), "memory.proposed", std::move(payload)));
  run.apply(std::move(events));
  return proposal_id;
}

// The indexes follow the order of PROPOSAL_ROW_COLUMNS, so the two must change together. A query
// may select further columns of its own from index 8 on.
ProposalRow map_proposal_row(const Statement& row) {
  ProposalRow r;
  r.proposal_id = row.text(0);
  r.run_id = row.text(1);
  r.scope = row.text(2);
  r.kind = row.text(3);
  r.text = row.text(4);
  r.rationale = row.text(5);
  r.proposed_confidence = static_cast<float>(row.real(6));
  r.status = row.text(7);
  return r;
}

ProposalRow load_pending_proposal(Connection& conn, std::string_view proposal_id) {
  Statement s = conn.prepare(
      std::string("SELECT ") + PROPOSAL_ROW_COLUMNS + " FROM memory_proposals WHERE proposal_id = ?1");
  s.bind(1, proposal_id);
  if (!s.step()) throw Error("memory proposal not found: " + std::string(proposal_id));
  ProposalRow row = map_proposal_row(s);
  if (row.status != PROPOSAL_STATUS_PENDING) {
    throw Error("memory proposal " + std::string(proposal_id) + " is " + row.status + ", not pending");
  }
  return row;
}

std::string accept_proposal(const std::filesystem::path& workspace, std::string_view proposal_id,
                            const AcceptOverrides& overrides_in) {
  // A confidence that is not a finite number is no override: it would be
  // stored as null and read back as a default nobody chose.
  AcceptOverrides overrides = overrides_in;
  // Infinity is dropped as well, not clamped to 1.0, and the provenance then shows no confidence
  // override.
  if (overrides.confidence && !std::isfinite(*overrides.confidence)) overrides.confidence.reset();
  // An override that names no scope is refused before anything is opened;
  // a known one is stored in its canonical text ("user" -> "global_user").
  std::optional<std::string> scope_override;
  if (overrides.scope && !util::is_blank(*overrides.scope)) {
    scope_override = std::string(core::to_string(core::parse_memory_scope(util::trim(*overrides.scope))));
  }

  // The first check runs before the lock is taken, so an unknown or already decided id fails
  // without waiting for another writer.
  ProjectHandle project = load_project(workspace);
  (void)load_pending_proposal(project.conn, proposal_id);
  AdminRun run(project, ACCEPT_LOCK_LABEL, ACCEPT_TASK);
  // Checked again under the lock: another writer may have decided it since.
  const ProposalRow proposal = load_pending_proposal(project.conn, proposal_id);

  const std::string memory_id = core::new_id().to_string();
  Json provenance = Json::object();
  provenance["source"] = "memory_proposal";
  provenance["proposal_id"] = proposal.proposal_id;
  provenance["source_run_id"] = proposal.run_id;
  // The provenance keeps the overrides as passed, the payload their effective values. A scope of "
  // user " stays so here while the memory gets "global_user"; a confidence of 1.4 stays 1.4 here
  // while the memory gets 1.0.
  provenance["scope_override"] = overrides.scope ? Json(*overrides.scope) : Json(nullptr);
  provenance["confidence_override"] = overrides.confidence ? float_json(*overrides.confidence) : Json(nullptr);

  Json payload = Json::object();
  payload["proposal_id"] = proposal.proposal_id;
  payload["memory_id"] = memory_id;
  payload["scope"] = scope_override ? *scope_override : proposal.scope;
  payload["kind"] = proposal.kind;
  payload["text"] = proposal.text;
  // Sent explicitly because the projection would otherwise store the plain text as the normalized
  // one.
  payload["normalized_text"] = core::normalize_memory_text(proposal.text);
  payload["confidence"] = overrides.confidence ? float_json(std::clamp(*overrides.confidence, 0.0f, 1.0f))
                                               : float_json(proposal.proposed_confidence);
  payload["provenance_snapshot"] = std::move(provenance);

  core::Event accepted = core::Event::make(run.run_id(), "memory.accepted", std::move(payload));
  // Taken from the event before it is moved away, so the proposal's decided_at equals the
  // created_at of the memory.
  const std::string decided_at = ts_text(accepted);
  std::vector<core::Event> events;
  events.push_back(std::move(accepted));
  const std::string id(proposal_id);
  // The status changes in the same transaction as the memory appears, and
  // only from pending: the memory and the decision commit together or not
  // at all.
  run.apply(std::move(events), [&](Connection& conn) {
    Statement s = conn.prepare(
        "UPDATE memory_proposals SET status = 'accepted', decided_at = ?2, decided_by = 'cli' "
        "WHERE proposal_id = ?1 AND status = 'pending'");
    s.bind(1, id).bind(2, decided_at);
    // run() gives the number of rows changed. Zero means the pending row is gone, and the throw
    // makes apply_events roll back the memory inserted just before.
    if (s.run() == 0) throw Error("memory proposal " + id + " is no longer pending");
  });
  return memory_id;
}

void reject_proposal(const std::filesystem::path& workspace, std::string_view proposal_id,
                     const std::optional<std::string>& reason) {
  ProjectHandle project = load_project(workspace);
  (void)load_pending_proposal(project.conn, proposal_id);
  // The rejecting update in the projection has no pending condition, unlike the one in
  // accept_proposal, so the check repeated under this lock is what keeps a decided proposal from
  // being overwritten.
  AdminRun run(project, REJECT_LOCK_LABEL, REJECT_TASK);
  (void)load_pending_proposal(project.conn, proposal_id);
  Json payload = Json::object();
  payload["proposal_id"] = std::string(proposal_id);
  // "  duplicate " is stored as "duplicate" and "   " as the default reason. The text is redacted
  // when the batch is applied, since memory.rejected is among the redacted kinds.
  payload["reason"] = reason && !util::is_blank(*reason) ? std::string(util::trim(*reason))
                                                         : std::string(DEFAULT_REJECT_REASON);
  std::vector<core::Event> events;
  events.push_back(core::Event::make(run.run_id(), "memory.rejected", std::move(payload)));
  run.apply(std::move(events));
}

}  // namespace morvane::brain
