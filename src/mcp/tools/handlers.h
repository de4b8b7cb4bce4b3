// The signature every tool handler has, and the handlers the router calls.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "mcp/tool_types.h"

namespace morvane::mcp {

// A tool handler: reads its arguments, runs one brain operation against the
// workspace root and returns the tool's JSON result. Throws morvane::Error
// (usually ToolError) with the failure text.
using ToolHandler = nlohmann::json (*)(const std::filesystem::path& root, const nlohmann::json& args,
                                       const SkillConfig& skills);

}  // namespace morvane::mcp
