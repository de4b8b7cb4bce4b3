/*
 * Turns a task query into a JSON answer holding ranked capsules from the workspace brain.
 * Arguments and ambient hints are folded into one retrieval request, whose bundle is optionally
 * reranked and compressed before it is rendered. A missing query, a failed retrieval and a skipped
 * retrieval each leave early with their own answer. The router's entry runs the same path without
 * a reranker and turns exceptions that escape it into the brain-unavailable answer.
 */
#include "mcp/tools/context_tool.h"

#include <algorithm>
#include <string>
#include <vector>

#include "brain/project.h"
#include "brain/session.h"
#include "core/paths.h"
#include "mcp/args.h"
#include "retrieval/ambient.h"
#include "retrieval/records.h"
#include "retrieval/rerank.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;

constexpr std::uint32_t DEFAULT_BUDGET_TOKENS = 6000;
constexpr std::uint32_t DEFAULT_MAX_CAPSULES = 3;
constexpr float DEFAULT_MIN_SCORE = 0.15f;
// With a reranker, retrieval is asked for more than the caller keeps, so the
// reranker has candidates to choose from.
constexpr std::uint32_t RERANK_MIN_CAPSULES = 6;
constexpr std::uint32_t RERANK_MIN_BUDGET = 6000;
// Handed to the reranker as its own threshold; the caller's min_score goes to retrieval and does
// not replace it.
constexpr float RERANK_MIN_SCORE = 0.3f;
constexpr std::size_t COMPRESS_SENTENCES = 3;

// A missing key or a non-array gives an empty list. Non-string elements are dropped, while strings
// keep their order, blanks and duplicates: ["a", 3, "a"] gives "a", "a".
std::vector<std::string> exact_strings(const json& args, std::string_view key) {
  std::vector<std::string> out;
  const json* v = arg(args, key);
  if (v == nullptr || !v->is_array()) return out;
  for (const json& e : *v) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// Failing to find the project or load its configuration reads as compression off, so a retrieval
// that already succeeded still gets its answer.
bool compression_enabled(const std::filesystem::path& root) {
  try {
    core::ProjectPaths paths = core::ProjectPaths::discover(root);
    return brain::load_config(paths).broker.compress_capsules;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

json brain_context_tool(const std::filesystem::path& root, const json& args, const embed::Reranker* reranker) {
  std::optional<std::string> query = optional_string_arg(args, "query");
  if (!query) {
    return json{{"error", "missing `query`"},
                {"ok", false},
                {"usage",
                 "Pass a concise task description, e.g. {\"query\":\"terminal-bench mips interpreter create "
                 "frame.bmp\",\"stage\":\"implementation\"}."}};
  }
  SharedRetrievalArgs shared = parse_shared_retrieval_args(args, DEFAULT_BUDGET_TOKENS, DEFAULT_MAX_CAPSULES);
  float min_score = DEFAULT_MIN_SCORE;
  if (const json* m = arg(args, "min_score"); m != nullptr && m->is_number()) {
    // Out-of-range numbers are pulled to the nearest end, so 1.7 becomes 1.0 and -2 becomes 0.0. A
    // non-number leaves the default of 0.15.
    min_score = static_cast<float>(std::clamp(m->get<double>(), 0.0, 1.0));
  }

  const std::optional<retrieval::AmbientContext> hints = ambient_hints(root, args);
  // Retrieval and reranking both use the augmented text, so they judge capsules against the same
  // query. The answer returns it beside the caller's own query.
  const std::string augmented_query = hints ? retrieval::augment_query(*query, *hints) : *query;
  json ambient = ambient_hints_json(hints);

  retrieval::ContextRequest request;
  request.stage = shared.stage;
  request.query = augmented_query;
  request.tags = exact_strings(args, "tags");
  request.prefer_roles = exact_strings(args, "prefer_roles");
  request.max_capsules = shared.max_capsules;
  request.budget_tokens = shared.budget_tokens;
  request.min_score = min_score;
  if (reranker != nullptr) {
    // Raises the request to a floor and leaves larger values alone: 3 becomes 6, 10 stays 10. The
    // caller's own limit stays in shared.max_capsules and is applied by the reranking step.
    request.max_capsules = std::max<std::uint64_t>(request.max_capsules, RERANK_MIN_CAPSULES);
    request.budget_tokens = std::max(request.budget_tokens, RERANK_MIN_BUDGET);
  }

  retrieval::ContextBundle bundle;
  try {
    bundle = brain::retrieve_context_readonly_with_request(root, request);
  } catch (const std::exception& e) {
    return brain_unavailable_json(root, error_text(e));
  }

  // Finding nothing relevant counts as success, so ok stays true and the capsule list is empty.
  // The threshold and top score are reported to show how the query fared.
  if (bundle.skipped) {
    return json{{"capsule_count", 0},
                {"capsules", json::array()},
                {"min_score", static_cast<double>(min_score)},
                {"ok", true},
                {"skipped", true},
                {"top_score", static_cast<double>(bundle.top_score)},
                {"usage",
                 {{"how_to_use",
                   "Brain has no capsules above the relevance threshold for this query. Proceed without brain "
                   "context \u2014 this call cost nothing."}}}};
  }

  // Takes the capsules out of the bundle, so bundle.capsules must not be read from here on. The
  // bundle's other fields still feed the answer.
  std::vector<retrieval::ContextCapsule> capsules = std::move(bundle.capsules);
  if (reranker != nullptr) {
    capsules = retrieval::rerank_capsules(*reranker, augmented_query, std::move(capsules), RERANK_MIN_SCORE,
                                          shared.max_capsules);
  }
  // Compression comes after reranking so that the reranker scores the full summaries. With no
  // capsules left, the configuration is not read at all.
  if (!capsules.empty() && compression_enabled(root)) {
    for (auto& c : capsules) c.summary = retrieval::compress_for_render(c.summary, COMPRESS_SENTENCES);
  }

  // Counted after reranking, so it matches the capsules actually returned. The excluded list comes
  // from retrieval alone.
  const std::size_t capsule_count = capsules.size();
  const std::size_t excluded_count = bundle.excluded.size();
  return json{
      {"ambient", std::move(ambient)},
      {"augmented_query", augmented_query},
      {"budget_tokens", bundle.budget_tokens},
      {"capsule_count", capsule_count},
      {"capsules", retrieval::capsules_to_json(capsules)},
      {"excluded", retrieval::capsules_to_json(bundle.excluded)},
      {"excluded_count", excluded_count},
      {"ok", true},
      {"query", *query},
      {"skipped", false},
      {"stage", bundle.stage},
      {"top_score", static_cast<double>(bundle.top_score)},
      {"usage",
       {{"how_to_use",
         "Read capsule summaries before planning. Memory capsules are durable Morvane brain state; repo_file and "
         "repo_manifest capsules point to likely relevant files/manifests."},
        {"next_steps",
         json::array({"Use returned expansion_handle values as provenance when deciding what files or memories "
                      "matter.",
                      "If capsule_count is 0 or repo capsules are missing, call morvane_brain_status and then "
                      "morvane_brain_ingest_repo if repo_indexed_files_for_current_root is 0.",
                      "Continue with the host harness's normal file/shell/edit tools.",
                      "If a memory is stale or harmful, call morvane_brain_memory_invalidate with its memory id."})}}},
      {"used_tokens", bundle.used_tokens},
  };
}

json brain_context(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  try {
    return brain_context_tool(root, args, nullptr);
  } catch (const std::exception& e) {
    return brain_unavailable_json(root, error_text(e));
  }
}

}  // namespace morvane::mcp
