// The tool call router: runs the handler of one named tool.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "mcp/tool_types.h"

namespace morvane::mcp {

// Runs the tool `name` (matched exactly) with `args`. Returns the handler's
// JSON result; throws morvane::Error with the failure text, e.g.
// "unknown Morvane MCP tool `<name>`". Synchronous; keeps nothing between
// calls.
nlohmann::json call_tool(std::string_view name, nlohmann::json args, const std::filesystem::path& root,
                         const SkillConfig& skills);

}  // namespace morvane::mcp
