#include "mcp/tools/feedback_tools.h"

#include <string>

#include "brain/blame.h"
#include "brain/citations.h"
#include "core/util/text.h"
#include "mcp/args.h"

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

}  // namespace

json brain_cite(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  std::optional<std::string> memory_id = optional_string_arg(args, "memory_id");  // trimmed
  if (!memory_id) return json{{"error", CITE_ARGUMENT_ERROR}, {"ok", false}};
  std::optional<std::string> note;
  if (const json* n = arg(args, "note"); n != nullptr && n->is_string()) note = n->get<std::string>();
  try {
    brain::record_mcp_citation(root, *memory_id, note);
  } catch (const std::exception& e) {
    return json{{"error", e.what()}, {"ok", false}};
  }
  return json{{"memory_id", *memory_id}, {"ok", true}, {"recorded", brain::MEMORY_CITED_KIND}, {"usage", CITE_USAGE}};
}

json brain_memory_blame(const std::filesystem::path& root, const json& args, const SkillConfig&) {
  const std::string run_id(util::trim(string_arg(args, "run_id")));
  brain::BlameReport report;
  try {
    report = brain::blame_run(root, run_id);
  } catch (const std::exception& e) {
    throw ToolError(std::string("morvane brain memory blame: ") + e.what());
  }
  json next_steps = json::array();
  for (const char* step : BLAME_NEXT_STEPS) next_steps.push_back(step);
  return json{{"ok", true},
              {"report", report.to_json_value()},
              {"usage", json{{"how_to_use", BLAME_HOW_TO_USE}, {"next_steps", std::move(next_steps)}}}};
}

}  // namespace morvane::mcp
