#include "bridge/skills/registry.h"

#include <algorithm>
#include <system_error>

#include "bridge/paths.h"
#include "bridge/staging.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/text.h"
#include "core/util/utf8.h"

namespace morvane::bridge {
namespace fs = std::filesystem;

namespace {

void add_skill(SkillManifest manifest, std::set<fs::path>& seen, std::vector<SkillManifest>& skills) {
  // The first root that reaches an entry file wins; later roots reaching it
  // (through a link, or a root listed twice) are dropped.
  const fs::path key = normalize_path(manifest.entrypoint);
  if (!seen.insert(key).second) return;
  skills.push_back(std::move(manifest));
}

SkillManifest read_under_root(const fs::path& path, const SkillRoot& root) {
  return manifest_from_path_with_origin(path, root.source, root.label);
}

}  // namespace

void discover_dir(const fs::path& dir, const SkillRoot& root, std::set<fs::path>& seen,
                  std::vector<SkillManifest>& skills, std::uint8_t depth) {
  if (depth > MAX_SKILL_SCAN_DEPTH || skills.size() >= MAX_SKILLS) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw Error("failed to scan skill dir " + util::path_text(dir) + ": " + ec.message());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    // A copy still being made, or left by a killed run, beside the skill it
    // replaces would list that skill twice.
    if (is_staging_name(path.filename().native())) continue;
    std::error_code type_ec;
    const bool is_link = it->is_symlink(type_ec);
    if (type_ec) throw Error("failed to read skill dir entry: " + type_ec.message());
    const bool is_dir = it->is_directory(type_ec);  // links followed; a dangling link is not a directory

    if (is_dir && util::is_regular_file_at(path / "SKILL.md")) {
      add_skill(read_under_root(path, root), seen, skills);
    } else if (is_dir) {
      // Never walk through a link below a root: a link back up the tree
      // would multiply the scan, and one out of the tree would read folders
      // nobody configured as skill roots.
      if (!is_link) discover_dir(path, root, seen, skills, static_cast<std::uint8_t>(depth + 1));
    } else {
      const std::string name = path.filename().native();
      if (util::is_valid_utf8(name) && util::ascii_iequals(name, "SKILL.md")) {
        add_skill(read_under_root(path, root), seen, skills);
      }
    }
    if (skills.size() >= MAX_SKILLS) return;
  }
  if (ec) throw Error("failed to read skill dir entry: " + ec.message());
}

SkillRegistry SkillRegistry::discover(const fs::path& workspace, const SkillConfig& config) {
  SkillRegistry registry;
  registry.workspace = normalize_path(workspace);
  if (!config.enabled) return registry;

  registry.roots = discover_skill_roots(workspace, config);
  std::set<fs::path> seen;
  for (const SkillRoot& root : registry.roots) {
    if (root.exists) {
      const fs::path path = normalize_path(root.path);
      if (util::is_regular_file_at(path)) {
        add_skill(read_under_root(path, root), seen, registry.skills);
      } else if (util::is_regular_file_at(path / "SKILL.md")) {
        add_skill(read_under_root(path, root), seen, registry.skills);
      } else {
        discover_dir(path, root, seen, registry.skills, 0);
      }
    }
    if (registry.skills.size() >= MAX_SKILLS) break;
  }

  std::stable_sort(registry.skills.begin(), registry.skills.end(),
                   [](const SkillManifest& a, const SkillManifest& b) {
                     const std::string la = util::ascii_lower(a.name);
                     const std::string lb = util::ascii_lower(b.name);
                     if (la != lb) return la < lb;
                     return a.entrypoint.compare(b.entrypoint) < 0;
                   });
  return registry;
}

std::vector<SkillManifest> SkillRegistry::search(std::string_view query) const {
  const std::string_view trimmed = util::trim(query);
  if (trimmed.empty()) return skills;
  const std::string needle = util::ascii_lower(trimmed);
  auto has = [&needle](std::string_view text) { return util::ascii_lower(text).find(needle) != std::string::npos; };

  std::vector<SkillManifest> found;
  for (const SkillManifest& skill : skills) {
    const bool matches =
        has(skill.name) || has(skill.description) || has(skill_origin_label(skill)) ||
        has(util::path_text(skill.root)) ||
        std::any_of(skill.resources.begin(), skill.resources.end(), [&has](const SkillResource& r) {
          return has(r.path);
        });
    if (matches) found.push_back(skill);
  }
  return found;
}

}  // namespace morvane::bridge
