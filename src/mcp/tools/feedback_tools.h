// Tools of the brain's feedback loop: citing a memory that helped, blaming a
// run (cited memories and silent passengers), and the brain's effectiveness
// report.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "mcp/tool_types.h"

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

}  // namespace morvane::mcp
