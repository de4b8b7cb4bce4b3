#include <gtest/gtest.h>

#include <string>

#include "bridge/skills/registry.h"
#include "bridge/bridge_test_support.h"
#include "core/util/error.h"
#include "support/temp_dir.h"

namespace morvane::bridge {
namespace {

using testing::write_file;
using testing::write_skill;
namespace fs = std::filesystem;

SkillManifest skill(std::string name, SkillSource source, std::string folder = "") {
  SkillManifest m;
  if (folder.empty()) folder = name;
  m.name = std::move(name);
  m.description = "about " + m.name;
  m.root = fs::path("/skills") / folder;
  m.entrypoint = m.root / "SKILL.md";
  m.source = source;
  return m;
}

std::string resolve_error(const SkillRegistry& registry, std::string_view selection, bool contained = false) {
  try {
    if (contained) {
      registry.resolve_or_manifest_contained(selection);
    } else {
      registry.resolve_or_manifest(selection);
    }
  } catch (const morvane::Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(SkillResolve, PicksByNameFolderAndSourcePreference) {
  using S = SkillSource;
  struct Case {
    std::vector<SkillManifest> skills;
    std::string selection;
    std::string picked_folder;  // the chosen skill's folder, or the expected error
  };
  const Case cases[] = {
      // Two exact matches: the product's own wins.
      {{skill("deploy", S::Codex, "c-deploy"), skill("deploy", S::Morvane, "m-deploy")}, "deploy", "m-deploy"},
      // Two exact non-Morvane matches, one Morvane substring candidate.
      {{skill("deploy", S::Codex, "c"), skill("deploy", S::ClaudeCode, "cc"), skill("deploy-tools", S::Morvane)},
       "deploy",
       "deploy-tools"},
      // One exact match beats substring candidates, whatever their source.
      {{skill("Deploy", S::Codex), skill("deploy-tools", S::Codex), skill("deploy-x", S::Agents)}, " DEPLOY\t",
       "Deploy"},
      // The entry's folder name counts as exact.
      {{skill("Fancy", S::Codex, "fancy-dir"), skill("fancy-dir-helper", S::Codex)}, "FANCY-DIR", "fancy-dir"},
      // A single substring candidate.
      {{skill("release-notes", S::Codex), skill("deploy", S::Codex)}, "notes", "release-notes"},
      {{skill("deploy", S::Codex)}, "  ", "empty skill selection"},
      {{skill("deploy", S::Codex)}, " lint ", "skill `lint` not found; use `/skills list`"},
      {{skill("deploy", S::Codex, "a"), skill("deploy", S::Agents, "b")}, "deploy",
       "skill `deploy` is ambiguous: deploy, deploy"},
      // Two Morvane exact matches: no preference applies.
      {{skill("x", S::Morvane, "a"), skill("x", S::Morvane, "b")}, "x", "skill `x` is ambiguous: x, x"},
  };
  for (const Case& c : cases) {
    SkillRegistry registry;
    registry.workspace = "/nonexistent-workspace";
    registry.skills = c.skills;
    SCOPED_TRACE(c.selection);
    try {
      const SkillManifest m = registry.resolve_or_manifest(c.selection);
      EXPECT_EQ(m.root.filename(), c.picked_folder);
    } catch (const morvane::Error& e) {
      EXPECT_EQ(e.what(), c.picked_folder);
    }
  }
}

TEST(SkillResolve, AmbiguityListsTheFirstEightCandidates) {
  SkillRegistry registry;
  for (int i = 0; i < 10; ++i) registry.skills.push_back(skill("dep" + std::to_string(i), SkillSource::Codex));
  EXPECT_EQ(resolve_error(registry, "dep"),
            "skill `dep` is ambiguous: dep0, dep1, dep2, dep3, dep4, dep5, dep6, dep7");
}

TEST(SkillResolve, PathSelectionsAndContainment) {
  morvane::testing::TempDir tmp;
  testing::SkillEnv env(tmp.path() / "home");
  const fs::path workspace = tmp.path() / "ws";
  write_skill(workspace / ".morvane" / "skills" / "inside", "inside");
  const fs::path outside = write_skill(tmp.path() / "elsewhere" / "stray", "stray");
  const fs::path extra = tmp.path() / "extra";
  write_skill(extra / "shared", "shared");

  const SkillRegistry registry = SkillRegistry::discover(workspace, SkillConfig{{extra}, true, true, false});
  ASSERT_EQ(registry.skills.size(), 2u);

  // A path outside every known place reads fine, but the contained form refuses it.
  const std::string sel = " " + outside.string() + " ";
  EXPECT_EQ(registry.resolve_or_manifest(sel).name, "stray");
  EXPECT_EQ(resolve_error(registry, sel, true),
            "skill `" + sel + "` resolves to `" + outside.string() +
                "`, which is outside the workspace and configured skill roots");

  // A link inside the workspace that leads out is judged by where it leads.
  fs::create_directory_symlink(outside, workspace / "stray-link");
  EXPECT_EQ(resolve_error(registry, "stray-link", true).rfind("skill `stray-link` resolves to `", 0), 0u);

  // Relative to the workspace, by name, and inside a configured root.
  EXPECT_EQ(registry.resolve_or_manifest_contained(".morvane/skills/inside").name, "inside");
  EXPECT_EQ(registry.resolve_or_manifest_contained(".morvane/skills/inside").source, SkillSource::Morvane);
  EXPECT_EQ(registry.resolve_or_manifest_contained("inside").root, workspace / ".morvane/skills/inside");
  EXPECT_EQ(registry.resolve_or_manifest_contained("shared").root, extra / "shared");

  // A NUL byte cuts no path short: the text is matched as a name instead.
  // (what() is a C string, so the not-found message reads up to the NUL.)
  EXPECT_EQ(resolve_error(registry, std::string(".morvane/skills/inside\0x", 24)), "skill `.morvane/skills/inside");

  // A selected path that is not a skill reports the reading error.
  fs::create_directories(workspace / "plain");
  EXPECT_EQ(resolve_error(registry, "plain"),
            (workspace / "plain" / "SKILL.md").string() + " is not a skill file or directory containing SKILL.md");
}

TEST(SkillSearch, MatchesNameDescriptionOriginRootAndResources) {
  SkillRegistry registry;
  registry.skills.push_back(skill("Deploy", SkillSource::Morvane));
  registry.skills.push_back(skill("fmt", SkillSource::Codex));
  registry.skills.push_back(skill("lint", SkillSource::ClaudeCode));
  registry.skills.back().origin = "Acme/tools";
  registry.skills.push_back(skill("charts", SkillSource::Agents, "viz"));
  registry.skills.back().resources.push_back(SkillResource{"scripts/Plot.py", SkillResourceKind::Script, 4});

  struct Case {
    std::string query;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"", {"Deploy", "fmt", "lint", "charts"}},
      {" \t ", {"Deploy", "fmt", "lint", "charts"}},
      {"DEPLOY", {"Deploy"}},
      {"about f", {"fmt"}},                    // description
      {"codex", {"fmt"}},                      // origin label of a Codex skill
      {"marketplace acme", {"lint"}},          // origin label with the plugin name
      {"/skills/viz", {"charts"}},             // root path
      {"plot.py", {"charts"}},                 // resource path
      {"about", {"Deploy", "fmt", "lint", "charts"}},
      {"nothing-like-this", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> names;
    for (const SkillManifest& m : registry.search(c.query)) names.push_back(m.name);
    EXPECT_EQ(names, c.names) << c.query;
  }
}

}  // namespace
}  // namespace morvane::bridge
