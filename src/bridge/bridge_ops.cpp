/*
 * Copies skills out to a harness, pulls foreign ones into the extension registry, and reports
 * which harness holds what. The export, sync and scan functions each normalize the workspace path
 * first and use that root for all later lookups. Export and sync both end in
 * copy_dir_with_replace, which sync reaches through import_skill_manifest. The scan copies
 * nothing: it joins discovered skills with registry entries on their ASCII-lowercased names.
 */
#include "bridge/bridge_ops.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "bridge/copy_dir.h"
#include "bridge/paths.h"
#include "bridge/skills/registry.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/text.h"
#include "core/util/utf8.h"

namespace morvane::bridge {

namespace fs = std::filesystem;

fs::path target_skills_dir(BridgeTarget target) {
  switch (target) {
    case BridgeTarget::ClaudeCode:
      return fs::path(".claude") / "skills";
    case BridgeTarget::Codex:
      return fs::path(".codex") / "skills";
    case BridgeTarget::Morvane:
      return fs::path(".morvane") / "skills";
    case BridgeTarget::Cursor:
      return fs::path(".cursor") / "skills";
    case BridgeTarget::Gemini:
      return fs::path(".gemini") / "skills";
  }
  // Reached only when the target holds a value that is none of the enumerators above; the
  // product's own folder is the fallback.
  return fs::path(".morvane") / "skills";
}

fs::path bridge_export_skill(const fs::path& workspace, const SkillConfig& config, std::string_view selection,
                             BridgeTarget target, bool force) {
  const fs::path root = normalize_path(workspace);
  const std::vector<BridgeExtension> extensions = load_bridge_extensions(root);
  const std::string needle = util::ascii_lower(util::trim(selection));

  std::optional<fs::path> source;
  for (const BridgeExtension& ext : extensions) {
    // The three tests run together for each entry, so an earlier partial match beats a later exact
    // one: with entries "my-pdf" and "pdf", selecting "pdf" takes "my-pdf".
    if (util::ascii_iequals(ext.manifest.name, selection) || util::ascii_iequals(ext.manifest.id, selection) ||
        util::ascii_lower(ext.manifest.name).find(needle) != std::string::npos) {
      source = ext.root;
      break;
    }
  }
  // Discovery runs only when no registry entry matched, so its errors cannot stop the export of a
  // registry entry.
  if (!source) {
    const SkillRegistry registry = SkillRegistry::discover(root, config);
    source = registry.resolve_or_manifest_contained(selection).root;
  }

  const fs::path folder = source->filename();
  // The folder name is reused at the destination; an empty one would make the destination the
  // whole skills folder instead of one folder in it.
  if (folder.empty() || !util::is_valid_utf8(folder.native())) {
    throw Error("invalid skill root " + util::path_text(*source));
  }
  const fs::path destination = root / target_skills_dir(target) / folder;
  copy_dir_with_replace(*source, destination, root, destination.parent_path(), force);
  return normalize_path(destination);
}

std::uint64_t bridge_sync(const fs::path& workspace, const SkillConfig& config, bool force) {
  const fs::path root = normalize_path(workspace);
  const SkillRegistry registry = SkillRegistry::discover(root, config);
  std::uint64_t imported = 0;
  for (const SkillManifest& skill : registry.skills) {
    if (skill.source == SkillSource::Morvane) continue;
    try {
      // Two names can share an id, such as "My Skill" and "my-skill". Without force the second
      // import fails and is not counted; with force it replaces the first and both count.
      import_skill_manifest(root, skill, force);
      ++imported;
    } catch (const std::exception&) {
      // An entry that exists without force, or a skill that cannot be
      // copied, only lowers the count.
    }
  }
  return imported;
}

BridgeScan bridge_scan(const fs::path& workspace, const SkillConfig& config) {
  const fs::path root = normalize_path(workspace);
  const SkillRegistry registry = SkillRegistry::discover(root, config);
  BridgeScan scan;
  scan.extensions = load_bridge_extensions(root);

  std::set<std::string> registry_names;
  for (const BridgeExtension& ext : scan.extensions) registry_names.insert(util::ascii_lower(ext.manifest.name));

  // Rows in first-seen order, found again by their lowercased name.
  std::map<std::string, std::size_t> row_of;
  std::vector<std::string> keys;
  for (const SkillManifest& skill : registry.skills) {
    const std::string key = util::ascii_lower(skill.name);
    // The size before the push is the new row's index; for a name already seen, emplace keeps the
    // old index.
    auto [it, inserted] = row_of.emplace(key, scan.skills.size());
    if (inserted) {
      BridgeSkillStatus row;
      row.name = skill.name;
      row.description = skill.description;
      row.origin = skill_origin_label(skill);
      row.root = skill.root;
      scan.skills.push_back(std::move(row));
      keys.push_back(key);
    }
    // Taken only after the push_back above, which may move the rows in memory.
    BridgeSkillStatus& row = scan.skills[it->second];
    if (skill.source == SkillSource::Morvane) {
      row.morvane_skill = true;
      continue;
    }
    if (skill.source == SkillSource::Codex) row.codex_skill = true;
    if (skill.source == SkillSource::ClaudeCode) row.claude_skill = true;
    // Every skill from outside the product's folders is where the row's
    // copy lives now; the last one wins.
    row.origin = skill_origin_label(skill);
    row.root = skill.root;
  }
  // Only existing rows are marked: a registry entry with no discovered skill gets no row and shows
  // up in scan.extensions alone.
  for (std::size_t i = 0; i < scan.skills.size(); ++i) {
    if (registry_names.count(keys[i]) != 0) scan.skills[i].morvane_extension = true;
  }

  // Pair each row with its key so the sort moves them together.
  std::vector<std::size_t> order(scan.skills.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indices, so that keys and rows stay aligned while comparing: keys b, a, c give the order
  // 1, 0, 2.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<BridgeSkillStatus> sorted;
  sorted.reserve(order.size());
  for (std::size_t i : order) sorted.push_back(std::move(scan.skills[i]));
  scan.skills = std::move(sorted);
  return scan;
}

}  // namespace morvane::bridge
