// The MCP method router: "initialize", "tools/list", "tools/call",
// "prompts/list" and "prompts/get" for one workspace brain, with the tool
// allow-list (remote mode) and the write-tool gate in front of every call.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "mcp/tool_types.h"

namespace morvane::mcp {

// Answers one MCP method. Returns the method's answer object; throws
// morvane::Error whose message is the error text (an unknown method, a
// refused or failing tool call, an unknown prompt). Keeps no state; safe to
// call from many threads at once.
nlohmann::json dispatch(std::string_view method, nlohmann::json params, const std::filesystem::path& root,
                        const SkillConfig& skills, const ToolAllowlist* allowlist);

// True exactly for the sixteen tools that change state.
bool is_privileged_write_tool(std::string_view name);

// Whether privileged tools may run: MORVANE_MCP_ENABLE_WRITE_TOOLS decides
// when set; otherwise remote mode refuses and local mode follows the
// project's [morvane] mcp_write_tools (true when it cannot be read).
bool mcp_write_tools_enabled(const std::filesystem::path& root, bool remote);

// The answer of a successful tool call: {"content": [{"text": <result
// pretty-printed>, "type": "text"}]}.
nlohmann::json tool_result_envelope(const nlohmann::json& result);

}  // namespace morvane::mcp
