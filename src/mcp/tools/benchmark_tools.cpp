/*
 * Translates loosely typed tool arguments into the benchmark structures of the retrieval and brain
 * layers, and their results back into JSON. Many arguments may come under several names; the
 * helpers try the names in a fixed order and fall back to defaults. Both tools read the dataset,
 * slug and warm policy in the same way, so an outcome and a later lookup with the same arguments
 * carry the same values. They differ on failure: recording throws a ToolError, while the context
 * tool answers a missing task or a failed retrieval in-band.
 */
#include "mcp/tools/benchmark_tools.h"

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brain/benchmark_outcome.h"
#include "brain/session.h"
#include "core/util/text.h"
#include "mcp/args.h"
#include "retrieval/ambient.h"
#include "retrieval/benchmark.h"
#include "retrieval/records.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;
using retrieval::BenchmarkMemoryRole;
using retrieval::BenchmarkWarmPolicy;

// Used by both tools, so an outcome recorded without a dataset and a context request without one
// name the same dataset. Changing it in one place only would separate them.
constexpr const char* DEFAULT_DATASET = "terminal-bench/terminal-bench-2";
constexpr const char* DEFAULT_MODE = "unknown";
constexpr const char* DEFAULT_SUMMARY = "benchmark outcome recorded";
constexpr float DEFAULT_LESSON_CONFIDENCE = 0.7f;
constexpr const char* DEFAULT_LESSON_RATIONALE =
    "Candidate reusable benchmark lesson; keep pending for human review.";
// These two are handed to the shared argument parser as its defaults, for calls that give no
// budget or capsule cap of their own.
constexpr std::uint32_t CONTEXT_DEFAULT_BUDGET = 2500;
constexpr std::uint32_t CONTEXT_DEFAULT_MAX_CAPSULES = 8;

// The first of `keys` holding a string that is not blank, trimmed.
std::optional<std::string> first_text_arg(const json& args, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys) {
    // The order of the keys is their priority, and a blank value counts as absent: with keys
    // task_slug and slug, {"task_slug": " ", "slug": "abc"} gives "abc".
    if (auto v = optional_string_arg(args, key)) return v;
  }
  return std::nullopt;
}

BenchmarkWarmPolicy warm_policy_arg(const json& args) {
  const std::optional<std::string> word = first_text_arg(args, {"warm_policy", "brain_warm_policy"});
  if (!word) return BenchmarkWarmPolicy::FullWarm;
  // An unrecognised word falls back to FullWarm just as a missing one does, so a misspelt policy
  // changes the result without an error. Memory roles are stricter and are refused.
  return retrieval::parse_benchmark_warm_policy(*word).value_or(BenchmarkWarmPolicy::FullWarm);
}

json optional_json(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// The lesson, when the arguments offer one. The role is checked here so a
// bad role is refused before anything is stored.
std::optional<retrieval::BenchmarkMemoryProposal> lesson_arg(const json& args) {
  struct Source {
    std::string_view key;
    BenchmarkMemoryRole role;
  };
  // The order is the priority: the loop stops at the first key with text, so a call offering both
  // anti_pattern_memory and semantic_memory yields one lesson, the anti-pattern. The key also
  // supplies the role used when no explicit role is given.
  constexpr Source SOURCES[] = {
      {"anti_pattern_memory", BenchmarkMemoryRole::AntiPattern},
      {"semantic_memory", BenchmarkMemoryRole::SemanticOperator},
      {"operator_memory", BenchmarkMemoryRole::SemanticOperator},
      {"generalized_memory", BenchmarkMemoryRole::SemanticOperator},
      {"generalization", BenchmarkMemoryRole::SemanticOperator},
  };
  std::optional<retrieval::BenchmarkMemoryProposal> lesson;
  for (const Source& s : SOURCES) {
    if (auto text = optional_string_arg(args, s.key)) {
      lesson.emplace();
      lesson->rule = std::move(*text);
      lesson->memory_role = s.role;
      break;
    }
  }
  // Without lesson text the role, confidence and evidence arguments are not looked at, so a bad
  // memory_role on its own is no error.
  if (!lesson) return std::nullopt;

  // An explicit role replaces the one implied by the key: semantic_memory together with
  // memory_role "anti_pattern" is stored as an anti-pattern.
  if (auto word = first_text_arg(args, {"memory_role", "generalized_memory_role", "generalization_role"})) {
    std::optional<BenchmarkMemoryRole> role = retrieval::parse_benchmark_memory_role(*word);
    if (!role) throw ToolError("invalid benchmark memory role `" + *word + "`");
    lesson->memory_role = *role;
  }
  // No entry in SOURCES is episodic, so only an explicit role word can lead here. The attempt
  // itself is recorded as the outcome; a lesson has to be reusable beyond it.
  if (lesson->memory_role == BenchmarkMemoryRole::Episodic) {
    throw ToolError("`generalized_memory` requires memory_role=semantic_operator or anti_pattern");
  }
  lesson->confidence = DEFAULT_LESSON_CONFIDENCE;
  // The more specific names come first: {"confidence": 0.4, "memory_confidence": 0.9} gives 0.9.
  // The default set above remains when no key yields a number, and no range is checked at this
  // point.
  for (std::string_view key : {"generalization_confidence", "memory_confidence", "confidence"}) {
    if (auto c = optional_stored_f32_arg(args, key)) {
      lesson->confidence = *c;
      break;
    }
  }
  lesson->review_rationale =
      first_text_arg(args, {"generalization_rationale", "rationale"}).value_or(DEFAULT_LESSON_RATIONALE);
  lesson->task_family = optional_string_arg(args, "task_family");
  lesson->applies_to = first_string_list_arg(args, {"applies_to", "applies"});
  lesson->does_not_apply_to = first_string_list_arg(args, {"does_not_apply_to", "not_applies_to", "non_examples"});
  lesson->evidence_for = first_string_list_arg(args, {"evidence_for", "supporting_evidence"});
  lesson->evidence_against = first_string_list_arg(args, {"evidence_against", "counter_evidence"});
  return lesson;
}

}  // namespace

// Reads and checks the arguments first and calls the store once at the end, so an argument error
// cannot leave a half-recorded outcome. Only the task is required; the other fields take a default
// or stay empty.
json benchmark_record_outcome(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  retrieval::BenchmarkOutcome outcome;
  outcome.task = string_arg(args, "task");
  outcome.dataset = optional_string_arg(args, "dataset").value_or(DEFAULT_DATASET);
  outcome.mode = optional_string_arg(args, "mode").value_or(DEFAULT_MODE);
  outcome.summary = optional_string_arg(args, "summary").value_or(DEFAULT_SUMMARY);
  outcome.proposal = lesson_arg(args);
  outcome.task_slug = first_text_arg(args, {"task_slug", "slug"});
  outcome.warm_policy = warm_policy_arg(args);
  // Kept optional so that an attempt without a stated verdict stays distinct from one that failed.
  outcome.passed = optional_bool_arg(args, "passed");
  outcome.score = optional_stored_f32_arg(args, "score");
  outcome.error = optional_string_arg(args, "error");
  outcome.commands = first_string_list_arg(args, {"commands"});
  outcome.pitfalls = first_string_list_arg(args, {"pitfalls"});
  outcome.verification = first_string_list_arg(args, {"verify"});
  outcome.cost_usd = optional_stored_f32_arg(args, "cost_usd");
  outcome.duration_seconds = optional_stored_f32_arg(args, "duration_seconds");

  brain::RecordedBenchmarkOutcome recorded;
  try {
    // `outcome` is moved from here and must not be read afterwards; the answer below is built from
    // what the store returned.
    recorded = brain::record_benchmark_outcome(root, std::move(outcome));
  } catch (const std::exception& e) {
    throw ToolError(std::string("morvane benchmark record outcome: ").append(error_text(e)));
  }
  // The status is derived, not read from the store: a returned proposal id means "pending", and no
  // id means null.
  const bool proposed = recorded.proposal_id.has_value();
  return json{{"kind", std::string(core::to_string(recorded.kind))},
              {"memory_id", recorded.memory_id},
              {"ok", true},
              {"proposal_id", optional_json(recorded.proposal_id)},
              {"proposal_status", proposed ? json("pending") : json(nullptr)},
              {"proposal_text", optional_json(recorded.proposal_text)},
              {"task_slug", optional_json(recorded.task_slug)},
              {"text", recorded.text},
              {"usage",
               "Future morvane_benchmark_context calls can retrieve the episodic outcome memory. Generalized memory "
               "proposals remain pending until reviewed with morvane_brain_memory_accept or "
               "morvane_brain_memory_reject."}};
}

// Settles the task text first, then gathers the inputs and workspace hints, and only then runs the
// retrieval. A call without a task therefore returns before any hints are collected.
json benchmark_context(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  std::string task;
  // "query" is used only when "task" is missing or not a string. A blank string task still wins:
  // {"task": " ", "query": "x"} ends in the missing-task answer, because the trim comes after this
  // choice.
  if (const json* t = arg(args, "task"); t != nullptr && t->is_string()) {
    task = t->get<std::string>();
  } else if (const json* q = arg(args, "query"); q != nullptr && q->is_string()) {
    task = q->get<std::string>();
  }
  task = std::string(util::trim(task));
  if (task.empty()) {
    return json{{"error", "missing `task`"},
                {"ok", false},
                {"usage",
                 "Pass the Terminal-Bench instruction text, e.g. {\"task\":\"compile-compcert build "
                 "task\",\"dataset\":\"terminal-bench/terminal-bench-2\"}."}};
  }
  retrieval::BenchmarkContextInputs inputs;
  inputs.task = task;
  inputs.dataset = optional_string_arg(args, "dataset").value_or(DEFAULT_DATASET);
  inputs.task_id = first_text_arg(args, {"task_slug", "slug"});
  inputs.warm_policy = warm_policy_arg(args);
  inputs.require_benchmark_memory = optional_bool_arg(args, "require_benchmark_memory").value_or(false);
  const SharedRetrievalArgs shared =
      parse_shared_retrieval_args(args, CONTEXT_DEFAULT_BUDGET, CONTEXT_DEFAULT_MAX_CAPSULES);
  inputs.max_capsules = shared.max_capsules;

  // Hints that render to nothing add no suffix, but are still reported.
  const std::optional<retrieval::AmbientContext> hints = ambient_hints(root, args);
  // Left unset, not empty, when there is nothing to append, so the retrieval call can tell that no
  // suffix applies.
  std::optional<std::string> ambient_suffix;
  if (hints) {
    std::string suffix = retrieval::render_as_query_suffix(*hints);
    if (!suffix.empty()) ambient_suffix = std::move(suffix);
  }
  json ambient = ambient_hints_json(hints);

  retrieval::BenchmarkBrainContext ctx;
  try {
    ctx = brain::retrieve_benchmark_context_readonly_with_ambient(root, inputs, shared.stage, shared.budget_tokens,
                                                                  ambient_suffix);
  } catch (const std::exception& e) {
    // Nothing is thrown to the caller here; the failure text travels inside an ordinary answer
    // object built for an unavailable brain.
    return brain_unavailable_json(root, error_text(e));
  }
  const std::size_t excluded_count = ctx.excluded.size();
  // required_ok drives "ok", "required_ok" and "error" together, so they cannot disagree. When it
  // is false the capsules and playbook are still included, so the caller can see what was found.
  // The task, dataset, stage and budget are reported from the returned context, not copied from
  // the arguments.
  return json{
      {"ambient", std::move(ambient)},
      {"benchmark_memory_count", ctx.benchmark_memory_count},
      {"budget_tokens", ctx.budget_tokens},
      {"capsule_count", ctx.capsule_count},
      {"capsules", retrieval::capsules_to_json(ctx.capsules)},
      {"dataset", ctx.dataset},
      {"episodic_memory_count", ctx.episodic_memory_count},
      {"error", ctx.required_ok
                    ? json(nullptr)
                    : json("required exact-slug or generalized benchmark memory was not retrieved")},
      {"excluded", retrieval::capsules_to_json(ctx.excluded)},
      {"excluded_count", excluded_count},
      {"generalizable_memory_count", ctx.generalizable_memory_count},
      {"memory_capsule_count", ctx.memory_capsule_count},
      {"ok", ctx.required_ok},
      {"playbook_markdown", ctx.playbook_markdown},
      {"query", ctx.query},
      {"required_ok", ctx.required_ok},
      {"stage", ctx.stage},
      {"task", ctx.task},
      {"task_slug", optional_json(ctx.task_slug)},
      {"usage",
       {{"after_attempt",
         "Call morvane_benchmark_record_outcome with status, commands, pitfalls, verification, and optional "
         "generalized_memory so future benchmark runs retrieve a better playbook."},
        {"how_to_use",
         "Read playbook_markdown before broad exploration. The playbook prioritizes accepted semantic_operator and "
         "anti_pattern memories first, exact episodic run summaries as evidence, then repo snippets."},
        {"required_mode",
         "When require_benchmark_memory=true, ok=false means retrieval worked but no exact-slug or generalized "
         "benchmark memory was usable. Seed or record benchmark outcome memory before using strict required "
         "mode."}}},
      {"used_tokens", ctx.used_tokens},
      {"warm_policy", std::string(retrieval::to_string(ctx.warm_policy))},
  };
}

}  // namespace morvane::mcp
