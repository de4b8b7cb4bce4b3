/*
 * Answers the tool calls that review, correct, search and prune stored memories. Each handler
 * takes its arguments out of the JSON, makes one call into the brain library inside with_prefix,
 * and shapes the outcome as a JSON object. Arguments are read before that call and outside the
 * wrapper, so an error thrown there ends the handler before the brain is touched and carries no
 * operation prefix. The handlers keep no state between calls; what links them is ids, such as the
 * memory_id returned by accept or search that invalidate takes.
 */
#include "mcp/tools/review_tools.h"

#include <string>
#include <vector>

#include "brain/invalidate.h"
#include "brain/listing.h"
#include "brain/proposals.h"
#include "brain/review_listing.h"
#include "mcp/args.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;

// Runs one brain operation; its failure becomes "<prefix><cause>".
template <typename F>
auto with_prefix(const char* prefix, F&& op) -> decltype(op()) {
  try {
    // This also works for an operation that returns nothing, since C++ lets a void function return
    // a void expression; brain_memory_invalidate relies on that.
    return op();
  } catch (const std::exception& e) {
    // Whatever std::exception type came in, a ToolError goes out, so callers see one type and the
    // original type is lost. Something thrown that does not derive from std::exception passes
    // through unchanged.
    throw ToolError(std::string(prefix) + std::string(error_text(e)));
  }
}

// Widening is exact, so the reply shows the float's real value: 0.1f comes out as
// 0.10000000149011612, not as 0.1.
json float_json(float v) { return json(static_cast<double>(v)); }

}  // namespace

json brain_memory_proposals(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  brain::ProposalFilter filter;
  filter.scope = optional_string_arg(args, "scope");
  filter.kind = optional_string_arg(args, "kind");
  filter.run_id = optional_string_arg(args, "from_run");
  filter.min_confidence = optional_f32_arg(args, "min_confidence");
  // A call without a status lists the proposals still waiting for a decision; to see others the
  // caller has to name their status.
  filter.status = optional_string_arg(args, "status").value_or("pending");
  filter.limit = u32_arg(args, "limit", 50, 1, 200);
  filter.offset = page_offset_arg(args, "offset");
  auto rows = with_prefix("morvane brain memory proposals: ", [&] { return brain::list_proposals(root, filter); });
  json proposals = json::array();
  for (const auto& r : rows) proposals.push_back(json_proposal_row(r));
  return json{{"proposals", std::move(proposals)},
              {"usage",
               "Accept only reusable preferences, conventions, commands, failure patterns, or facts. Reject "
               "task-specific or uncertain proposals."}};
}

json brain_memory_accept(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  const std::string proposal_id = string_arg(args, "proposal_id");
  // Either override may be left out of the arguments, and accept_proposal then gets it empty.
  brain::AcceptOverrides overrides;
  overrides.scope = optional_string_arg(args, "scope");
  overrides.confidence = optional_stored_f32_arg(args, "confidence");
  std::string memory_id = with_prefix("morvane brain memory accept: ",
                                      [&] { return brain::accept_proposal(root, proposal_id, overrides); });
  // The reply pairs the new memory's id with the proposal it came from, so the caller can follow
  // up on the memory without another lookup.
  return json{{"memory_id", memory_id}, {"proposal_id", proposal_id}, {"status", "accepted"}};
}

json brain_memory_invalidate(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  const std::string memory_id = string_arg(args, "memory_id");
  std::optional<std::string> reason = optional_string_arg(args, "reason");
  // A failure leaves through with_prefix as a ToolError, so the "invalidated" reply below is built
  // only once the brain call has returned.
  with_prefix("morvane brain memory invalidate: ", [&] { brain::invalidate_memory(root, memory_id, reason); });
  return json{{"memory_id", memory_id},
              {"reason", reason ? json(*reason) : json(nullptr)},
              {"status", "invalidated"}};
}

json brain_conflict_resolve(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  const std::string conflict_id = string_arg(args, "conflict_id");
  const std::string resolution = string_arg(args, "resolution");
  // The spelling is checked before the brain is called, so a misspelt resolution gets this message
  // and leaves the conflict as it was. The match is exact, including case.
  if (resolution != "kept_new" && resolution != "kept_existing" && resolution != "kept_both") {
    throw ToolError("`resolution` must be one of: kept_new, kept_existing, kept_both");
  }
  // False is a normal answer here, not an error: no open conflict had that id. The reply then
  // carries false in both "ok" and "resolved" and a different usage text, while a real failure
  // throws.
  bool resolved = with_prefix("morvane brain conflict resolve: ",
                              [&] { return brain::resolve_conflict(root, conflict_id, resolution); });
  return json{{"conflict_id", conflict_id},
              {"ok", resolved},
              {"resolution", resolution},
              {"resolved", resolved},
              {"usage", resolved ? "Conflict settled. kept_new/kept_existing invalidates the losing memory; kept_both "
                                   "keeps both."
                                 : "No open conflict with that id (already resolved or unknown)."}};
}

json brain_memory_top(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  brain::MemoryTopQuery query;
  query.scope = optional_string_arg(args, "scope");
  query.min_uses = u32_arg(args, "min_uses", 3, 1, 100);
  query.limit = u32_arg(args, "limit", 20, 1, 100);
  auto rows = with_prefix("morvane brain memory top: ", [&] { return brain::list_memories_top(root, query); });
  json memories = json::array();
  for (const auto& r : rows) memories.push_back(json_memory_row(r));
  return json{{"memories", std::move(memories)},
              {"usage",
               "Higher ratio means this memory has correlated with successful past runs; low or negative memories "
               "are candidates for invalidation."}};
}

json brain_memory_search(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  const std::string query = string_arg(args, "query");
  const std::uint32_t limit = u32_arg(args, "limit", 20, 1, 100);
  const std::uint32_t offset = page_offset_arg(args, "offset");
  std::optional<std::string> kind = optional_string_arg(args, "kind");
  std::optional<std::string> scope = optional_string_arg(args, "scope");
  // The kind and scope filters have the same type, as do limit and offset, so swapping either pair
  // would compile and quietly search for the wrong thing.
  auto hits = with_prefix("morvane brain memory search: ",
                          [&] { return brain::search_memories(root, query, limit, offset, kind, scope); });
  json results = json::array();
  for (const auto& h : hits) {
    results.push_back(json{{"kind", h.kind},
                           {"memory_id", h.memory_id},
                           {"rank", float_json(h.rank)},
                           {"scope", h.scope},
                           {"text", h.text}});
  }
  // The count is the number of hits on this page, not of all matches. Limit and offset are echoed
  // so that the caller can work out the next page: limit 20 at offset 40 is followed by offset 60.
  return json{{"count", hits.size()},
              {"limit", limit},
              {"offset", offset},
              {"ok", true},
              {"query", query},
              {"results", std::move(results)},
              {"usage",
               "Page with limit+offset. Filter by kind (failure_pattern/command/convention/preference/fact) or scope "
               "(global_user/project/repo/run)."}};
}

json brain_prune(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  brain::PruneOptions options;
  options.apply = json_flag_arg(args, "apply");
  options.scope = optional_string_arg(args, "scope");
  options.min_uses = u32_arg(args, "min_uses", 3, 1, 1000);
  // With no max_ratio the bound is 0, so by the rule in the usage text a score of -1 over 4 uses
  // (-0.25) is a candidate and a score of 1 over 4 uses (0.25) is not.
  options.max_ratio = optional_f32_arg(args, "max_ratio").value_or(0.0f);
  brain::PruneSummary summary =
      with_prefix("morvane brain prune: ", [&] { return brain::prune_low_usefulness(root, options); });
  json candidates = json::array();
  for (const auto& c : summary.candidates) {
    candidates.push_back(json{{"kind", c.kind},
                              {"memory_id", c.memory_id},
                              {"scope", c.scope},
                              {"text", c.text},
                              {"use_count", c.use_count},
                              {"usefulness_score", float_json(c.usefulness_score)}});
  }
  return json{{"apply", options.apply},
              {"candidate_count", summary.candidates.size()},
              {"candidates", std::move(candidates)},
              {"failed", summary.failed},
              {"invalidated", summary.invalidated},
              {"ok", true},
              {"usage",
               "This is a dry run unless apply:true. Candidates are memories with usefulness_score/use_count <= "
               "max_ratio and use_count >= min_uses."}};
}

}  // namespace morvane::mcp
