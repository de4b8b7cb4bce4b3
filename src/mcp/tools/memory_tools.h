// Tools that write lessons and memories, list memories, reject proposals and
// read open conflicts.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "mcp/tool_types.h"

namespace morvane::mcp {

// These five share the parameter list and return type of the handlers in review_tools.h, so one
// function pointer type fits them all. The root and the arguments come in by const reference and
// the reply is returned by value, so a caller keeps what it passes and owns what it gets back.
nlohmann::json morvane_brain_record(const std::filesystem::path& root, const nlohmann::json& args,
                                    const SkillConfig& skills);
nlohmann::json morvane_brain_memory_add(const std::filesystem::path& root, const nlohmann::json& args,
                                        const SkillConfig& skills);
nlohmann::json morvane_brain_memory_list(const std::filesystem::path& root, const nlohmann::json& args,
                                         const SkillConfig& skills);
nlohmann::json morvane_brain_memory_reject(const std::filesystem::path& root, const nlohmann::json& args,
                                           const SkillConfig& skills);
nlohmann::json morvane_brain_memory_conflicts(const std::filesystem::path& root, const nlohmann::json& args,
                                              const SkillConfig& skills);

}  // namespace morvane::mcp
