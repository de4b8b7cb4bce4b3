// The skills catalogue of one workspace: every skill found under the skill
// roots, de-duplicated by entry file, capped and sorted by name; with the
// search filter and the resolution of a selection (a path or a name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#include "bridge/skills/manifest.h"
#include "bridge/skills/roots.h"
#include "bridge/skills/skill_config.h"

namespace morvane::bridge {

// At most this many skills per registry.
inline constexpr std::size_t MAX_SKILLS = 512;
// A root is scanned down to folders this many levels below it.
inline constexpr std::uint8_t MAX_SKILL_SCAN_DEPTH = 8;

struct SkillRegistry {
  std::filesystem::path workspace;   // canonical when it resolves
  std::vector<SkillRoot> roots;      // search order
  std::vector<SkillManifest> skills; // sorted by ASCII-lowercased name, then entrypoint

  // Lists the roots and scans every existing one. Nothing is cached: each
  // call reads the environment and the file system afresh. With
  // `config.enabled` false nothing is read. Throws morvane::Error with the
  // first scan or skill-reading failure; no partial registry is returned.
  static SkillRegistry discover(const std::filesystem::path& workspace, const SkillConfig& config);

  // Copies of the skills matching `query` (trimmed, ASCII case ignored) in
  // name, description, origin label, root path or a resource path, in
  // registry order. A blank query keeps every skill.
  std::vector<SkillManifest> search(std::string_view query) const;

  // Resolves a selection: an existing path (as given, else relative to the
  // workspace) is read as a skill; otherwise the selection is matched against
  // the skills' names and entry folder names, preferring exact matches and
  // the Morvane source. Throws morvane::Error "empty skill selection",
  // "skill `<sel>` not found; use `/skills list`", "skill `<sel>` is
  // ambiguous: <names>" or the skill-reading errors of a selected path.
  SkillManifest resolve_or_manifest(std::string_view selection) const;

  // As resolve_or_manifest, and the skill's folder must lie inside the
  // workspace or inside an existing root; otherwise throws morvane::Error
  // "skill `<sel>` resolves to `<root>`, which is outside the workspace and
  // configured skill roots".
  SkillManifest resolve_or_manifest_contained(std::string_view selection) const;
};

// Scans `dir` of `root` for skill folders and skill files, adding each
// entrypoint not yet in `seen` to `skills`. Symbolic links below the root are
// never scanned into (a linked folder is only read when it is a skill
// folder itself). Throws morvane::Error "failed to scan skill dir <dir>:
// <cause>", "failed to read skill dir entry: <cause>" or a skill-reading error.
void discover_dir(const std::filesystem::path& dir, const SkillRoot& root, std::set<std::filesystem::path>& seen,
                  std::vector<SkillManifest>& skills, std::uint8_t depth);

}  // namespace morvane::bridge
