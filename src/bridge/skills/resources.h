// The files that come with a skill (scripts, references, assets, templates).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::bridge {

enum class SkillResourceKind : std::uint8_t { Script, Reference, Asset, Template, Other };

struct SkillResource {
  // Relative to the folder of the skill's entry file: the plain, valid UTF-8
  // components joined by "/".
  std::string path;
  SkillResourceKind kind = SkillResourceKind::Other;
  // The directory entry's own length (a symbolic link reports its own);
  // absent when its metadata cannot be read.
  std::optional<std::uint64_t> size;
};

// At most this many resources are listed per skill ...
inline constexpr std::size_t MAX_SKILL_RESOURCES = 160;
// ... from folders less than this many levels below the skill folder.
inline constexpr std::uint8_t MAX_SKILL_RESOURCE_DEPTH = 7;

// The kind decided by the first plain, valid UTF-8 component of a relative
// resource path, ASCII-lowercased ("scripts", "references", "assets",
// "templates"; anything else is Other).
SkillResourceKind resource_kind_of(const std::filesystem::path& relative);

// "script", "reference", "asset", "template", "resource".
std::string_view resource_kind_word(SkillResourceKind kind);

// True for version-control, virtual-environment, build and cache folders
// (".git", ".hg", ".svn", ".venv", "venv", "target", "node_modules",
// "__pycache__", ".mypy_cache", ".pytest_cache"; ASCII case ignored). An
// empty name is never skipped. Also steers the plugin-cache walk.
bool should_skip_resource_dir(std::string_view name);

// Appends the regular files (links to files included) found in `dir` and
// below it to `out`, with paths relative to `base`, skipping SKILL.md and the
// origin record at every level, the folders named by should_skip_resource_dir
// and linked folders (never walked).
// Returns at once at depth MAX_SKILL_RESOURCE_DEPTH, when `out` already holds
// MAX_SKILL_RESOURCES entries, or when `dir` is not a directory. Throws
// morvane::Error "failed to scan skill resources <dir>: <cause>" or "failed
// to read skill resource entry: <cause>"; entries added before the failure
// stay in `out`. The order is the file system's listing order.
void collect_skill_resources(const std::filesystem::path& base, const std::filesystem::path& dir,
                             std::vector<SkillResource>& out, std::uint8_t depth);

}  // namespace morvane::bridge
