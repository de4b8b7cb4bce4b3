// Terminal-Bench tools: the task-aware playbook before an attempt, and the
// record of an attempt (with an optional reusable lesson) after it.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "mcp/tool_types.h"

namespace morvane::mcp {

// morvane_benchmark_context: reads the task (or "query"), dataset, slug,
// warm policy, stage, budget, capsule cap and require flag, collects the
// workspace hints unless they are switched off (reported as "ambient" and
// appended to the benchmark query), retrieves the playbook read-only and
// answers it as one JSON object. Never throws for bad input: a missing task
// and retrieval failures are answered in-band.
nlohmann::json benchmark_context(const std::filesystem::path& root, const nlohmann::json& args,
                                 const SkillConfig& skills);

// morvane_benchmark_record_outcome: builds a BenchmarkOutcome (and lesson)
// from the arguments and records it. Throws ToolError "missing `task`",
// "invalid benchmark memory role `<word>`", the episodic-role message, or
// "morvane benchmark record outcome: <cause>" when the brain store fails
// (nothing is stored for the first three).
nlohmann::json benchmark_record_outcome(const std::filesystem::path& root, const nlohmann::json& args,
                                        const SkillConfig& skills);

}  // namespace morvane::mcp
