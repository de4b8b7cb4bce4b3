// The context tool: a task query in, the most helpful capsules of the
// workspace brain out, within a token budget.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "embed/embedder.h"
#include "mcp/tool_types.h"

namespace morvane::mcp {

// Retrieves read-only from the workspace brain, optionally reranks (with
// `reranker`, when given) and compresses, and answers one JSON object.
// Missing input and retrieval failures are answered in-band; the only
// exceptions are allocation failures. Thread-safe when the reranker is.
nlohmann::json brain_context_tool(const std::filesystem::path& root, const nlohmann::json& args,
                                  const embed::Reranker* reranker);

// The router's entry: brain_context_tool without a reranker.
nlohmann::json brain_context(const std::filesystem::path& root, const nlohmann::json& args,
                             const SkillConfig& skills);

}  // namespace morvane::mcp
