// Resolution of a user's skill selection (a path or a name) to one skill.
#include <sys/stat.h>

#include <string>

#include "bridge/paths.h"
#include "bridge/skills/registry.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/text.h"
#include "core/util/utf8.h"

namespace morvane::bridge {
namespace fs = std::filesystem;

namespace {

// The ambiguity message names at most this many candidates.
constexpr std::size_t MAX_AMBIGUOUS_NAMES = 8;

bool names_entry(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

struct Candidate {
  const SkillManifest* skill;
  bool exact;
};

// True when the folder holding the entry file is named `selection` (ASCII
// case ignored).
bool entry_folder_is(const SkillManifest& skill, std::string_view selection) {
  const fs::path folder = skill.entrypoint.parent_path().filename();
  const std::string& name = folder.native();
  return !name.empty() && util::is_valid_utf8(name) && util::ascii_iequals(name, selection);
}

const SkillManifest* only_morvane(const std::vector<const SkillManifest*>& skills) {
  const SkillManifest* chosen = nullptr;
  for (const SkillManifest* skill : skills) {
    if (skill->source != SkillSource::Morvane) continue;
    if (chosen != nullptr) return nullptr;
    chosen = skill;
  }
  return chosen;
}

}  // namespace

SkillManifest SkillRegistry::resolve_or_manifest(std::string_view selection) const {
  const std::string_view wanted = util::trim(selection);
  if (wanted.empty()) throw Error("empty skill selection");

  // A selection with a NUL byte names no path: the system calls would see
  // only the text before it, a different path than the one given.
  if (wanted.find('\0') == std::string_view::npos) {
    const fs::path as_path{std::string(wanted)};
    if (names_entry(as_path)) return manifest_from_path_with_origin(as_path, std::nullopt, std::nullopt);
    const fs::path in_workspace = workspace / as_path;
    if (names_entry(in_workspace)) return manifest_from_path_with_origin(in_workspace, std::nullopt, std::nullopt);
  }

  const std::string lowered = util::ascii_lower(wanted);
  std::vector<const SkillManifest*> candidates;
  std::vector<const SkillManifest*> exact;
  for (const SkillManifest& skill : skills) {
    const bool is_exact = util::ascii_iequals(skill.name, wanted) || entry_folder_is(skill, wanted);
    if (is_exact) exact.push_back(&skill);
    if (is_exact || util::ascii_lower(skill.name).find(lowered) != std::string::npos) candidates.push_back(&skill);
  }

  if (exact.size() == 1) return *exact.front();
  if (exact.size() > 1) {
    if (const SkillManifest* preferred = only_morvane(exact)) return *preferred;
  }
  if (const SkillManifest* preferred = only_morvane(candidates)) return *preferred;
  if (candidates.empty()) throw Error("skill `" + std::string(wanted) + "` not found; use `/skills list`");
  if (candidates.size() == 1) return *candidates.front();

  std::string names;
  for (std::size_t i = 0; i < candidates.size() && i < MAX_AMBIGUOUS_NAMES; ++i) {
    if (i > 0) names += ", ";
    names += candidates[i]->name;
  }
  throw Error("skill `" + std::string(wanted) + "` is ambiguous: " + names);
}

SkillManifest SkillRegistry::resolve_or_manifest_contained(std::string_view selection) const {
  SkillManifest manifest = resolve_or_manifest(selection);
  // Canonicalised afresh: the folder may be reached through a link that
  // leads out of every place the caller may copy from.
  const fs::path folder = normalize_path(manifest.root);
  bool inside = !workspace.empty() && path_within(folder, workspace);
  for (const SkillRoot& root : roots) {
    if (inside) break;
    if (root.exists) inside = path_within(folder, normalize_path(root.path));
  }
  if (!inside) {
    throw Error("skill `" + std::string(selection) + "` resolves to `" + util::path_text(manifest.root) +
                "`, which is outside the workspace and configured skill roots");
  }
  return manifest;
}

}  // namespace morvane::bridge
