/*
 * Builds the ordered list of places searched for skills: the workspace's own folders, then the
 * user's harness homes with their plugin caches, then the configured extras. discover_skill_roots
 * runs these stages, and push_skill_root drops a path already in the list it is given, so the
 * earliest entry keeps its label and source. The order matters to discovery, which keeps the first
 * root that reaches a skill. Plain roots are listed even when missing, with a flag saying so;
 * plugin roots appear only where a walk finds a skills folder.
 */
#include "bridge/skills/roots.h"

#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "bridge/paths.h"
#include "bridge/skills/resources.h"
#include "bridge/staging.h"
#include "core/util/fs.h"
#include "core/util/text.h"
#include "core/util/utf8.h"

namespace morvane::bridge {
namespace fs = std::filesystem;

namespace {

// One harness home under the user's home folder.
struct HarnessHome {
  // Names a variable holding a further home for the harness. That home is searched before the
  // default folder and does not replace it.
  const char* override_var;
  const char* folder;
  SkillSource source;
  // Variables whose mere presence says the harness is set up. Only
  // presence is tested: these are credentials, never read or kept.
  std::array<const char*, 3> signals;
};

// Row order is search order. Null signals are padding that harness_active has to skip, since
// getenv needs a real name.
constexpr std::array<HarnessHome, 4> HARNESS_HOMES = {{
    {"MORVANE_HOME", ".morvane", SkillSource::Morvane, {"MORVANE_MODEL", nullptr, nullptr}},
    {"CODEX_HOME", ".codex", SkillSource::Codex, {"OPENAI_API_KEY", "CODEX_HOME", nullptr}},
    {"CLAUDE_HOME", ".claude", SkillSource::ClaudeCode,
     {"CLAUDE_CODE_OAUTH_TOKEN", "ANTHROPIC_API_KEY", "CLAUDE_HOME"}},
    {"AGENTS_HOME", ".agents", SkillSource::Agents, {"AGENTS_HOME", nullptr, nullptr}},
}};

// Files whose presence in a harness home says it has been configured.
constexpr std::array<const char*, 5> CONFIG_FILES = {"auth.json", "credentials.json", "config.json", "config.toml",
                                                     "settings.json"};

// The two plugin caches inside a harness home, walked in this order.
constexpr std::array<const char*, 2> PLUGIN_CACHES = {"plugins/cache", "marketplaces/cache"};

// An environment value that is set, non-empty and valid UTF-8.
std::optional<std::string> env_value(const char* name) {
  // Copied before returning, because a later change to the environment can invalidate this
  // pointer.
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0' || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Follows links and accepts a file as well as a folder, which lets a configured root point at a
// single skill file. A dangling link counts as missing.
bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}


// A set variable makes a harness active even when its folder is missing. One set to an empty value
// does not count, as env_value turns it away.
bool harness_active(const HarnessHome& harness, const fs::path& base) {
  for (const char* signal : harness.signals) {
    if (signal != nullptr && env_value(signal)) return true;
  }
  for (const char* file : CONFIG_FILES) {
    if (util::is_regular_file_at(base / file)) return true;
  }
  return metadata_readable(base);
}

std::optional<fs::path> user_home() {
  // USERPROFILE wins when both are set. With neither, discover_skill_roots skips the whole user
  // stage, override variables included.
  if (auto profile = env_value("USERPROFILE")) return fs::path(*profile);
  if (auto home = env_value("HOME")) return fs::path(*home);
  return std::nullopt;
}

void add_user_roots(std::vector<SkillRoot>& user, const fs::path& home) {
  for (const HarnessHome& harness : HARNESS_HOMES) {
    std::vector<fs::path> bases;
    auto add_base = [&bases](const fs::path& candidate) {
      // Compared after normalizing, so CODEX_HOME set to the default folder itself gives one base
      // and its caches are walked once.
      const fs::path base = normalize_path(candidate);
      for (const fs::path& earlier : bases) {
        if (earlier == base) return;
      }
      bases.push_back(base);
    };
    if (auto override_dir = env_value(harness.override_var)) add_base(fs::path(*override_dir));
    add_base(home / harness.folder);

    for (const fs::path& base : bases) {
      const bool active = harness_active(harness, base);
      const fs::path skills = base / "skills";
      push_skill_root(user, SkillRoot{skills, std::nullopt, active, metadata_readable(skills), SkillRootKind::User,
                                      harness.source});
      for (const char* cache : PLUGIN_CACHES) {
        const fs::path start = base / cache;
        if (util::is_directory_at(start)) collect_marketplace_skill_roots_rec(user, harness.source, start, start, 0, active);
      }
    }
  }
}

bool is_skills_folder_name(const fs::path& name) {
  return util::is_valid_utf8(name.native()) && util::ascii_iequals(name.native(), "skills");
}

// "a/b" from the first two plugin folder names between `start` and a
// skills folder at `path`; none when there are none.
std::optional<std::string> plugin_label(const fs::path& path, const fs::path& start) {
  // Steps past the components shared with `start`, then collects names. With "cache" as start,
  // "cache/hub/pdf/1.0/skills" gives "hub/pdf" and "cache/skills" gives none.
  auto p = path.begin();
  for (auto s = start.begin(); s != start.end(); ++s, ++p) {
    if (s->empty()) continue;
    if (p == path.end() || *p != *s) return std::nullopt;
  }
  std::string label;
  int taken = 0;
  for (; p != path.end() && taken < 2; ++p) {
    const fs::path& part = *p;
    if (part.empty() || part == "." || part == ".." || part == "/") continue;
    if (!util::is_valid_utf8(part.native()) || is_skills_folder_name(part)) continue;
    if (taken++ > 0) label += '/';
    label += part.native();
  }
  if (taken == 0) return std::nullopt;
  return label;
}

}  // namespace

void push_skill_root(std::vector<SkillRoot>& roots, SkillRoot root) {
  root.path = normalize_path(root.path);
  for (const SkillRoot& existing : roots) {
    // Canonicalised afresh: a root listed earlier may have appeared since.
    if (normalize_path(existing.path) == root.path) return;
  }
  roots.push_back(std::move(root));
}

void collect_marketplace_skill_roots_rec(std::vector<SkillRoot>& roots, SkillSource source, const fs::path& start,
                                         const fs::path& dir, std::uint8_t depth, bool active, PluginWalk& walk) {
  if (depth >= MAX_PLUGIN_WALK_DEPTH || roots.size() >= MAX_SKILL_ROOTS) return;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return;
  // stat follows links, so a folder reached again through a link shows the same device and inode
  // and is not listed twice. The set is shared by the whole recursion; without it only the depth
  // limit would end a cycle of links.
  if (!walk.listed.emplace(st.st_dev, st.st_ino).second) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // An unreadable folder just adds no roots, unlike the resource walk, which throws.
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    if (!util::is_directory_at(path)) continue;
    const fs::path name = path.filename();
    if (is_staging_name(name.native())) continue;
    if (is_skills_folder_name(name)) {
      push_skill_root(roots, SkillRoot{path, plugin_label(path, start), active, true, SkillRootKind::Plugin, source});
      // The walk does not go below a skills folder; looking for skills inside it is left to
      // discovery.
      continue;
    }
    const std::string& raw = name.native();
    if (should_skip_resource_dir(util::is_valid_utf8(raw) ? std::string_view(raw) : std::string_view())) continue;
    collect_marketplace_skill_roots_rec(roots, source, start, path, static_cast<std::uint8_t>(depth + 1), active,
                                        walk);
  }
}

void collect_marketplace_skill_roots_rec(std::vector<SkillRoot>& roots, SkillSource source, const fs::path& start,
                                         const fs::path& dir, std::uint8_t depth, bool active) {
  // Each cache walk starts with an empty set. A folder reachable from both caches is walked twice,
  // and push_skill_root then drops the repeated roots.
  PluginWalk walk;
  collect_marketplace_skill_roots_rec(roots, source, start, dir, depth, active, walk);
}

std::vector<SkillRoot> discover_skill_roots(const fs::path& workspace, const SkillConfig& config) {
  std::vector<SkillRoot> roots;
  if (!config.enabled) return roots;

  if (config.workspace_roots) {
    const std::array<std::pair<const char*, SkillSource>, 3> folders = {{
        {".morvane/skills", SkillSource::Morvane},
        {".codex/skills", SkillSource::Codex},
        {".claude/skills", SkillSource::ClaudeCode},
    }};
    for (const auto& [folder, source] : folders) {
      const fs::path path = workspace / folder;
      push_skill_root(roots,
                      SkillRoot{path, std::nullopt, true, metadata_readable(path), SkillRootKind::Workspace, source});
    }
  }

  if (config.user_roots) {
    if (std::optional<fs::path> home = user_home()) {
      // User roots are de-duplicated among themselves only: a workspace that
      // is the home folder lists its .codex/skills twice, and the seen-set of
      // discovery keeps its skills single.
      std::vector<SkillRoot> user;
      add_user_roots(user, *home);
      for (SkillRoot& root : user) roots.push_back(std::move(root));
    }
  }

  // Checked against all roots so far, so an extra that repeats a workspace or user root is dropped
  // and the earlier kind and source stand. The existence test takes a relative extra from the
  // process's working directory, not from the workspace.
  for (const fs::path& extra : config.extra_roots) {
    push_skill_root(roots, SkillRoot{extra, std::nullopt, true, metadata_readable(extra), SkillRootKind::Configured,
                                     source_from_path(extra)});
  }
  return roots;
}

}  // namespace morvane::bridge
