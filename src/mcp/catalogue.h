// The catalogue of the thirty MCP tools: name, description for the calling
// agent, and the JSON Schema of the arguments object.
#pragma once

#include <nlohmann/json.hpp>

namespace morvane::mcp {

// Number of tools in the catalogue.
inline constexpr std::size_t TOOL_COUNT = 30;

// Returns the catalogue as a JSON array of thirty tool objects
// {"description", "inputSchema", "name"} in catalogue order. Builds a new,
// equal value on every call; safe from any number of threads.
nlohmann::json tool_definitions();

}  // namespace morvane::mcp
