// Tools of the brain's feedback loop: citing a memory that helped, blaming a
// run (cited memories and silent passengers), and the brain's effectiveness
// report.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "mcp/tool_types.h"
#include "retrieval/insights.h"

namespace morvane::mcp {

// morvane_brain_cite: "memory_id" (trimmed; missing or blank is answered in
// band), "note" (any string, untrimmed). Answers {"memory_id", "ok": true,
// "recorded": "memory.cited", "usage"}; a brain failure is answered in band
// as {"error", "ok": false}. Never throws ToolError.
nlohmann::json brain_cite(const std::filesystem::path& root, const nlohmann::json& args, const SkillConfig& skills);

// morvane_brain_memory_blame: required "run_id" (trimmed). Answers {"ok":
// true, "report", "usage": {"how_to_use", "next_steps"}}. Throws ToolError
// "missing `run_id`" or "morvane brain memory blame: <cause>".
nlohmann::json brain_memory_blame(const std::filesystem::path& root, const nlohmann::json& args,
                                  const SkillConfig& skills);

// The one-sentence reading of a report: citation rate and counts, proposal
// acceptance and counts, and the average injected tokens. Rates are
// percentages with one decimal, tokens whole numbers, both rounded from the
// exact value with ties to even; absent values read "n/a".
std::string insights_interpretation(const retrieval::InsightsReport& report);

// morvane_brain_insights: "last_n_runs" (default 50) and "top" (default 10),
// each at least 1; "since" (trimmed, absent when blank). Answers
// {"interpretation", "ok": true, "report"}; an analytics failure is answered
// in band by brain_unavailable_json ("morvane_brain_insights: <cause>").
nlohmann::json brain_insights(const std::filesystem::path& root, const nlohmann::json& args, const SkillConfig& skills);

}  // namespace morvane::mcp
