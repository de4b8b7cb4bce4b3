// The bridge and skills tools: report, search, import, export and sync
// portable skills across harness folders, and install the bridge's wiring
// for one harness into the workspace. Import, export, sync and install are
// privileged write tools (admitted by the write gate). Each fails with the
// error text of the bridge operation unchanged (ToolError), never in-band.
// Boolean switches count only as the JSON values true and false.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "mcp/tool_types.h"

namespace morvane::mcp {

// morvane_bridge_status: {"extensions": [{"id", "kind", "name", "root",
// "source"}], "skills": [{"claude_skill", "codex_skill", "description",
// "morvane_extension", "morvane_skill", "name", "origin"}], "usage",
// "workspace"}.
nlohmann::json bridge_status(const std::filesystem::path& root, const nlohmann::json& args,
                             const SkillConfig& skills);

// morvane_skills_search: "query" (string, default ""). Answers {"query" (as
// sent), "skills": [{"description", "entrypoint", "installed", "name",
// "origin", "resources", "root"}], "usage"}. A skill counts as installed
// when it, or any discovered skill of the same name (ASCII case ignored),
// comes from the product's own folders.
nlohmann::json skills_search(const std::filesystem::path& root, const nlohmann::json& args,
                             const SkillConfig& skills);

// morvane_bridge_import: "selection" (required), "force". Answers
// {"id", "imported" (the entry's name), "root"}.
nlohmann::json bridge_import(const std::filesystem::path& root, const nlohmann::json& args,
                             const SkillConfig& skills);

// morvane_bridge_export: "selection" (required, passed untrimmed), "target"
// (required), "force". Answers {"exported" (the selection as sent),
// "root", "target" (canonical name)}.
nlohmann::json bridge_export(const std::filesystem::path& root, const nlohmann::json& args,
                             const SkillConfig& skills);

// morvane_bridge_sync: "force". Answers {"imported": count}.
nlohmann::json bridge_sync_tool(const std::filesystem::path& root, const nlohmann::json& args,
                                const SkillConfig& skills);

// morvane_plugin_install: "target" (required), "scope" (workspace only; a
// word meaning global is refused before anything is written), "mode"
// (default optional), "proactive" (default true). Answers {"files", "mode",
// "scope", "target"}.
nlohmann::json plugin_install(const std::filesystem::path& root, const nlohmann::json& args,
                              const SkillConfig& skills);

}  // namespace morvane::mcp
