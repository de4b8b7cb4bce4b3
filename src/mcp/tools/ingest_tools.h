// The reindex and repository-ingest tools. Both are privileged write tools
// (admitted by the write gate); each fails with an error text (ToolError),
// never in-band.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "mcp/tool_types.h"

namespace morvane::mcp {

// morvane_brain_reindex: re-embeds the memories of the workspace's brains.
// Arguments: "scope" (non-blank string, trimmed; default "all"), "dry_run"
// and "force" (only the JSON boolean true counts), "limit" (a non-negative
// JSON integer, 0 included). Answers {"candidates", "embedder_noop",
// "model", "ok": true, "updated"} with the counts of both brains summed.
// Throws ToolError with the scope parser's message, or
// "morvane brain reindex: <cause>".
nlohmann::json brain_reindex(const std::filesystem::path& root, const nlohmann::json& args,
                             const SkillConfig& skills);

// morvane_brain_ingest_repo: indexes a repository's files and manifests into
// the brain of the project discovered from the "path" argument (trimmed;
// relative to `root` unless absolute; `root` itself when absent). Answers
// {"indexed_files", "manifests", "repo_root", "skipped_files", "usage"}.
// Throws ToolError("morvane brain ingest repo: <cause>").
nlohmann::json brain_ingest_repo(const std::filesystem::path& root, const nlohmann::json& args,
                                 const SkillConfig& skills);

}  // namespace morvane::mcp
