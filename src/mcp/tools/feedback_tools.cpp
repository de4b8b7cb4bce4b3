/*
 * Gives the model three ways to feed back on the brain: cite a memory, ask which memories a run
 * used, and read an effectiveness report. Each handler reads its arguments, makes one brain or
 * retrieval call and wraps the result with guidance text. They differ in how they fail: citing and
 * insights answer in band, while blame throws ToolError.
 */
#include "mcp/tools/feedback_tools.h"

#include <cstdint>
#include <limits>
#include <string>

#include "brain/blame.h"
#include "brain/citations.h"
#include "core/util/numbers.h"
#include "core/util/text.h"
#include "mcp/args.h"
#include "retrieval/insights.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;

constexpr const char* CITE_USAGE =
    "Citation recorded. This closes the ground-truth loop and trains Morvane's self-tuning objective.";
constexpr const char* CITE_ARGUMENT_ERROR = "memory_id is required and must be non-empty";

constexpr const char* BLAME_HOW_TO_USE =
    "Read `cited` first \u2014 those are the memories the model consciously used during the run. "
    "`silent_passengers` were retrieved into context but the model never called cite_memory on them, so they only "
    "earned the weak \u00b10.1 usefulness signal.";
constexpr const char* BLAME_NEXT_STEPS[] = {
    "If a cited memory ended in a failed run, consider whether the memory is wrong \u2014 "
    "`morvane_brain_memory_invalidate` retires it.",
    "If a silent passenger consistently shows up and never gets cited, it's noise; consider invalidating or "
    "rewording it.",
    "Patterns across many runs are easier to see via `morvane_brain_memory_top` (usefulness ranking).",
};

// A rate as a percentage with one decimal ("45.7%"), or "n/a".
std::string percent_text(const std::optional<double>& rate) {
  // An absent rate stays distinct from a measured zero, which reads "0.0%".
  if (!rate) return "n/a";
  // The rate arrives as a fraction of one, so 0.457 becomes 45.7.
  return util::format_fixed(*rate * 100.0, 1) + "%";
}

}  // namespace

// Lives outside the unnamed namespace because the header declares it for other callers.
std::string insights_interpretation(const retrieval::InsightsReport& report) {
  // An average of 812.6 reads "813"; without an average the sentence says "n/a tokens/injection".
  const std::string tokens = report.token_economy.avg_injected_tokens
                                 ? util::format_fixed(*report.token_economy.avg_injected_tokens, 0)
                                 : std::string("n/a");
  // The proposal denominator is accepted plus rejected, so 3 accepted and 1 rejected read "3/4
  // decided". The closing hit-rate clause is fixed text and does not depend on the report.
  return "Citation rate " + percent_text(report.citation.citation_rate) + " (" +
         std::to_string(report.citation.cited_total) + "/" + std::to_string(report.citation.retrieved_total) +
         " memories cited), proposal acceptance " + percent_text(report.proposals.acceptance_rate) + " (" +
         std::to_string(report.proposals.accepted) + "/" +
         std::to_string(report.proposals.accepted + report.proposals.rejected) + " decided), token economy " + tokens +
         " tokens/injection. Retrieval hit-rate n/a until C7.";
}

json brain_cite(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  std::optional<std::string> memory_id = optional_string_arg(args, "memory_id");  // trimmed
  if (!memory_id) return json{{"error", CITE_ARGUMENT_ERROR}, {"ok", false}};
  std::optional<std::string> note;
  // A note of another JSON type is treated as absent, so it does not stop the citation from being
  // recorded.
  if (const json* n = arg(args, "note"); n != nullptr && n->is_string()) note = n->get<std::string>();
  try {
    brain::record_mcp_citation(root, *memory_id, note);
  } catch (const std::exception& e) {
    return json{{"error", std::string(error_text(e))}, {"ok", false}};
  }
  return json{{"memory_id", *memory_id}, {"ok", true}, {"recorded", brain::MEMORY_CITED_KIND}, {"usage", CITE_USAGE}};
}

json brain_memory_blame(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  // Read outside the try block, so an argument error keeps its own text and does not get the blame
  // prefix.
  const std::string run_id(util::trim(string_arg(args, "run_id")));
  brain::BlameReport report;
  try {
    report = brain::blame_run(root, run_id);
  } catch (const std::exception& e) {
    // Failures leave as an exception here, unlike in brain_cite, and the prefix tells the reader
    // which operation the cause belongs to.
    throw ToolError(std::string("morvane brain memory blame: ").append(error_text(e)));
  }
  json next_steps = json::array();
  for (const char* step : BLAME_NEXT_STEPS) next_steps.push_back(step);
  return json{{"ok", true},
              {"report", report.to_json_value()},
              {"usage", json{{"how_to_use", BLAME_HOW_TO_USE}, {"next_steps", std::move(next_steps)}}}};
}

json brain_insights(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  retrieval::InsightsOptions options;
  // The upper bound is the type's own maximum, so the effective limits are the default of 50 and
  // the minimum of 1. The same holds for top, with a default of 10.
  options.last_n_runs = u32_arg(args, "last_n_runs", 50, 1, std::numeric_limits<std::uint32_t>::max());
  options.since = optional_string_arg(args, "since");  // trimmed
  options.top = u32_arg(args, "top", 10, 1, std::numeric_limits<std::uint32_t>::max());
  retrieval::InsightsReport report;
  try {
    report = retrieval::compute_insights(root, options);
  } catch (const std::exception& e) {
    return brain_unavailable_json(root, std::string("morvane_brain_insights: ").append(error_text(e)));
  }
  // The sentence and the full report come from the same report object, so their figures agree.
  return json{{"interpretation", insights_interpretation(report)}, {"ok", true}, {"report", report.to_json_value()}};
}

}  // namespace morvane::mcp
