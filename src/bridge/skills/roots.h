// The places where skills are searched: the workspace's harness folders, the
// harness homes under the user's home folder with their plugin caches, and
// configured extra folders, as an ordered, de-duplicated list of roots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "bridge/skills/skill_config.h"
#include "bridge/skills/source.h"

namespace morvane::bridge {

enum class SkillRootKind : std::uint8_t { Workspace, User, Plugin, Configured };

struct SkillRoot {
  std::filesystem::path path;        // canonical when it resolved
  std::optional<std::string> label;  // plugin roots only: a short plugin name
  bool active = true;                // harness home looks configured (always true for workspace/configured)
  bool exists = false;               // metadata readable when listed (always true for plugin roots)
  SkillRootKind kind = SkillRootKind::Workspace;
  SkillSource source = SkillSource::Unknown;  // given to every skill found under the root
};

// The plugin-cache walk stops descending once this many roots are listed.
inline constexpr std::size_t MAX_SKILL_ROOTS = 512;
// The plugin-cache walk lists folders less than this many levels below its start.
inline constexpr std::uint8_t MAX_PLUGIN_WALK_DEPTH = 7;

// Lists the roots for `workspace` in search order: workspace folders
// (.morvane/skills, .codex/skills, .claude/skills), then the user's harness
// homes (MORVANE_HOME / ~/.morvane, CODEX_HOME / ~/.codex, CLAUDE_HOME /
// ~/.claude, AGENTS_HOME / ~/.agents; home from USERPROFILE, else HOME) with
// their plugin caches, then `config.extra_roots`. Reads the environment and
// the file system; never fails (missing places give fewer roots).
std::vector<SkillRoot> discover_skill_roots(const std::filesystem::path& workspace, const SkillConfig& config);

// Appends `root` with its path canonicalised, unless a root of `roots`
// (canonicalised afresh) has the same path.
void push_skill_root(std::vector<SkillRoot>& roots, SkillRoot root);

// The real folders (device and inode) one plugin-cache walk has listed.
// Caches are full of links (plugin managers link versions and shared
// folders around), and a link back up the tree would otherwise have the
// walk list the same folders again on every level, exponentially often.
struct PluginWalk {
  std::set<std::pair<dev_t, ino_t>> listed;
};

// The plugin-cache walk: lists `dir` (below `start`) and its sub-folders,
// links followed but each real folder at most once per `walk`, adding every
// folder named "skills" (ASCII case ignored) as a Plugin root labelled by
// the first two plugin folder names on its way from `start`, and not
// descending into it. Unlistable folders are skipped silently. The form
// without `walk` starts a walk of its own.
void collect_marketplace_skill_roots_rec(std::vector<SkillRoot>& roots, SkillSource source,
                                         const std::filesystem::path& start, const std::filesystem::path& dir,
                                         std::uint8_t depth, bool active, PluginWalk& walk);
void collect_marketplace_skill_roots_rec(std::vector<SkillRoot>& roots, SkillSource source,
                                         const std::filesystem::path& start, const std::filesystem::path& dir,
                                         std::uint8_t depth, bool active);

}  // namespace morvane::bridge
