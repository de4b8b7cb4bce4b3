/*
 * Saves the attempt as a memory first, then, when it carries a proposal that is not episodic,
 * writes that proposal as one event of an admin run. The outcome's kind is worked out once and
 * used for both the stored memory and the returned result. The proposal's kind comes from its role
 * alone, so the two can differ for the same attempt.
 */
#include "brain/benchmark_outcome.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "brain/memory_add.h"
#include "brain/project.h"
#include "brain/redact.h"
#include "core/event.h"
#include "core/ids.h"
#include "core/util/json.h"
#include "core/util/text.h"
#include "embed/diag.h"

namespace morvane::brain {
namespace {

using Json = nlohmann::json;
using util::float_json;

// A blank error counts as none, so an error of two spaces with passed true still yields Command.
bool has_error(const retrieval::BenchmarkOutcome& outcome) {
  return outcome.error && !util::is_blank(*outcome.error);
}

}  // namespace

core::MemoryKind benchmark_outcome_kind(const retrieval::BenchmarkOutcome& outcome) {
  // The error is tested before the pass flag: passed true with the error "timeout" gives
  // FailurePattern.
  if (has_error(outcome)) return core::MemoryKind::FailurePattern;
  // Must come before the dereference below, which needs a value.
  if (!outcome.passed) return core::MemoryKind::Fact;
  return *outcome.passed ? core::MemoryKind::Command : core::MemoryKind::FailurePattern;
}

RecordedBenchmarkOutcome record_benchmark_outcome(const std::filesystem::path& workspace,
                                                  retrieval::BenchmarkOutcome outcome) {
  RecordedBenchmarkOutcome result;
  result.task_slug = outcome.task_slug ? outcome.task_slug : retrieval::normalize_task_slug(outcome.task);
  result.kind = benchmark_outcome_kind(outcome);
  result.text = retrieval::outcome_memory_text(outcome);
  result.memory_id = add_memory(workspace, core::MemoryScope::GlobalUser, result.kind, result.text);

  // On this return proposal_id and proposal_text stay empty, which tells the caller that no
  // proposal was recorded.
  if (!outcome.proposal || outcome.proposal->memory_role == retrieval::BenchmarkMemoryRole::Episodic) {
    return result;
  }
  const retrieval::BenchmarkMemoryProposal& proposal = *outcome.proposal;

  ProjectHandle project = load_project(workspace);
  AdminRun run(project, BENCHMARK_PROPOSAL_LABEL, BENCHMARK_PROPOSAL_LABEL);
  const std::string proposal_id = core::new_id().to_string();

  RedactionResult text = redact_secrets(retrieval::proposal_memory_text(outcome, proposal));
  if (!text.redactions.empty()) {
    embed::print_brain_line("morvane-brain (benchmark proposal): " + text.summary());
  }
  // Episodic has already returned, so each role other than AntiPattern becomes Command.
  const core::MemoryKind kind = proposal.memory_role == retrieval::BenchmarkMemoryRole::AntiPattern
                                    ? core::MemoryKind::FailurePattern
                                    : core::MemoryKind::Command;
  // A view into the proposal inside `outcome`, which lives until the function returns; a rationale
  // of only whitespace falls back to the default.
  const std::string_view trimmed = util::trim(proposal.review_rationale);
  const std::string rationale =
      redact_secrets(trimmed.empty() ? std::string_view(BENCHMARK_PROPOSAL_DEFAULT_RATIONALE) : trimmed).text;

  Json payload = Json::object();
  payload["proposal_id"] = proposal_id;
  payload["scope"] = std::string(core::to_string(core::MemoryScope::GlobalUser));
  payload["kind"] = std::string(core::to_string(kind));
  payload["text"] = text.text;
  payload["rationale"] = rationale;
  payload["proposed_confidence"] = float_json(std::clamp(proposal.confidence, 0.0f, 1.0f));
  payload["source_event_ids"] = Json::array();
  std::vector<core::Event> events;
  events.push_back(core::Event::make(run.run_id(), "memory.proposed", std::move(payload)));
  run.apply(std::move(events));
  run.release();

  result.proposal_id = proposal_id;
  // Moved only now, because the payload above needed its own copy of the text.
  result.proposal_text = std::move(text.text);
  return result;
}

}  // namespace morvane::brain
