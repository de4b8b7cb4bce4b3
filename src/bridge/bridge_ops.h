// Moving and comparing skills across harnesses for one workspace: export a
// skill into a harness's skills folder, sync every foreign skill into the
// extension registry, and scan which harness has which skill.
//
// Every call discovers the skills and reads the registry afresh; all run
// synchronously in the calling thread, take no locks and throw
// morvane::Error. Two exports or syncs into the same folders at the same
// time are not coordinated.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/extensions.h"
#include "bridge/skills/skill_config.h"
#include "bridge/target.h"

namespace morvane::bridge {

// One distinct skill name (ASCII case ignored) across the discovered skills.
struct BridgeSkillStatus {
  std::string name;         // of the first skill with this name, in registry order
  std::string description;  // of that same skill
  std::string origin;       // origin label of the last non-Morvane skill of the name, else of the first
  std::filesystem::path root;  // folder of that same skill
  bool morvane_extension = false;  // the extension registry holds an entry of this name
  bool morvane_skill = false;      // a skill of this name comes from the product's own folders
  bool claude_skill = false;       // ... from Claude Code folders
  bool codex_skill = false;        // ... from Codex folders
};

struct BridgeScan {
  std::vector<BridgeSkillStatus> skills;  // ascending by ASCII-lowercased name
  std::vector<BridgeExtension> extensions;  // as load_bridge_extensions returns them
};

// The skills folder of a harness inside the workspace: ".claude/skills",
// ".codex/skills", ".morvane/skills", ".cursor/skills" or ".gemini/skills".
std::filesystem::path target_skills_dir(BridgeTarget target);

// Copies a skill into `<workspace>/<harness>/skills/<folder name>` and
// returns that folder's canonical path. The selection is looked up first
// among the registry entries (by name, then id, ignoring ASCII case, then by
// name containing the trimmed, lowercased selection; the first entry in name
// order that passes any test wins), else resolved among the discovered
// skills (which must lie in the workspace or a known root). An existing
// folder is replaced only with `force`, and only inside the harness's skills
// folder; nothing is written outside the workspace, whatever links lie on
// the way. The folder ends either as it was (on failure) or wholly the new
// copy. Errors of the registry, discovery, resolution and copy pass
// through; "invalid skill root <dir>" when the source folder has no usable
// name.
std::filesystem::path bridge_export_skill(const std::filesystem::path& workspace, const SkillConfig& config,
                                          std::string_view selection, BridgeTarget target, bool force);

// Imports every discovered skill not from the product's own folders into the
// extension registry; returns how many imports succeeded. Failed imports
// (an existing entry without `force`, for one) are skipped silently; only a
// discovery failure is thrown.
std::uint64_t bridge_sync(const std::filesystem::path& workspace, const SkillConfig& config, bool force);

// One row per distinct skill name with the harnesses that have it, plus the
// registry entries. Discovery errors are thrown first, then registry errors.
BridgeScan bridge_scan(const std::filesystem::path& workspace, const SkillConfig& config);

}  // namespace morvane::bridge
