// Tools that review and correct what the brain has learnt (proposals,
// accept, invalidate, conflict resolution) and that query and prune it (top,
// search, prune).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "mcp/tool_types.h"

namespace morvane::mcp {

nlohmann::json brain_memory_proposals(const std::filesystem::path& root, const nlohmann::json& args,
                                      const SkillConfig& skills);
nlohmann::json brain_memory_accept(const std::filesystem::path& root, const nlohmann::json& args,
                                   const SkillConfig& skills);
nlohmann::json brain_memory_invalidate(const std::filesystem::path& root, const nlohmann::json& args,
                                       const SkillConfig& skills);
nlohmann::json brain_conflict_resolve(const std::filesystem::path& root, const nlohmann::json& args,
                                      const SkillConfig& skills);
nlohmann::json brain_memory_top(const std::filesystem::path& root, const nlohmann::json& args,
                                const SkillConfig& skills);
nlohmann::json brain_memory_search(const std::filesystem::path& root, const nlohmann::json& args,
                                   const SkillConfig& skills);
nlohmann::json brain_prune(const std::filesystem::path& root, const nlohmann::json& args, const SkillConfig& skills);

}  // namespace morvane::mcp
