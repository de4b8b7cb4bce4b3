/*
 * Checks how the files that come with a skill are listed, classified, limited and summed up. Some
 * tests build a skill folder on disk and read it through manifest_from_path_with_origin, which
 * fills the manifest's resources; others call collect_skill_resources, resource_kind_of and
 * should_skip_resource_dir directly. resource_summary is computed from the collected list, so it
 * reflects what was kept after filtering and capping, not what is on disk.
 */
#include "bridge/skills/resources.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/skills/manifest.h"
#include "bridge/bridge_test_support.h"
#include "core/util/error.h"
#include "support/temp_dir.h"

namespace morvane::bridge {
namespace {

using testing::write_file;
using testing::write_skill;
namespace fs = std::filesystem;

// Keeps the order of m.resources, so the comparisons below also pin the sort order.
std::vector<std::string> paths_of(const SkillManifest& m) {
  std::vector<std::string> out;
  for (const SkillResource& r : m.resources) out.push_back(r.path);
  return out;
}

TEST(SkillResources, ListsFilesByKindSkippingBookkeepingAndBuildFolders) {
  morvane::testing::TempDir tmp;
  const fs::path skill = write_skill(tmp.path() / "deploy", "deploy");
  write_file(skill / "scripts" / "run.sh", "#!/bin/sh\n");
  write_file(skill / "references" / "cli.md", "cli");
  write_file(skill / "references" / "api.md", "api");
  write_file(skill / "LICENSE", "MIT");
  write_file(skill / "node_modules" / "dep" / "index.js", "x");
  write_file(skill / ".git" / "config", "x");
  // The capital T shows that build folders are skipped whatever their case. The origin file
  // written below is left out in the same way despite its capitals.
  write_file(skill / "Target" / "out.o", "x");
  // A SKILL.md in a subfolder is not a resource, just as the skill's own SKILL.md is missing from
  // the list.
  write_file(skill / "nested" / "SKILL.md", "---\nname: inner\n---\n");
  write_file(skill / ".Morvane-Skill-Origin.json", "{}");

  const SkillManifest m = manifest_from_path_with_origin(skill, std::nullopt, std::nullopt);
  // Paths are sorted bytewise: "L" (0x4C) comes before "r" (0x72), and api.md before cli.md
  // although it was written later.
  EXPECT_EQ(paths_of(m),
            (std::vector<std::string>{"LICENSE", "references/api.md", "references/cli.md", "scripts/run.sh"}));
  // LICENSE lies in no known folder, so its kind is Other, which the summary also words as
  // "resource". The last "1 resource" is that file, while the first number is the total.
  EXPECT_EQ(m.resource_summary(), "4 resources: 1 script, 2 references, 1 resource");
  EXPECT_EQ(m.resources[0].kind, SkillResourceKind::Other);
  EXPECT_EQ(m.resources[1].kind, SkillResourceKind::Reference);
  EXPECT_EQ(m.resources[3].kind, SkillResourceKind::Script);
  EXPECT_EQ(m.resources[0].size, 3u);
}

TEST(SkillResources, LinkedFileCountsWithTheLinksOwnLength) {
  morvane::testing::TempDir tmp;
  const fs::path skill = write_skill(tmp.path() / "s", "s");
  write_file(skill / "assets" / "big.bin", std::string(1000, 'x'));
  // The target is relative to the link's folder, so alias leads to the 1000-byte file beside it.
  fs::create_symlink("big.bin", skill / "assets" / "alias");
  // A link has to lead to a file to be listed, so this one is dropped without an error.
  fs::create_symlink("nowhere", skill / "assets" / "dangling");
  // Linked folders are not walked: neither a loop back up nor a tree outside.
  fs::create_directory_symlink(skill, skill / "assets" / "loop");
  write_file(tmp.path() / "outside" / "secret.txt", "x");
  fs::create_directory_symlink(tmp.path() / "outside", skill / "outside");

  const SkillManifest m = manifest_from_path_with_origin(skill, std::nullopt, std::nullopt);
  // ASSERT, because the next lines index both entries.
  ASSERT_EQ(paths_of(m), (std::vector<std::string>{"assets/alias", "assets/big.bin"}));
  // The size is the length of the target text stored in the link, 7 bytes for "big.bin", not the
  // 1000 bytes it leads to.
  EXPECT_EQ(m.resources[0].size, std::string("big.bin").size());
  EXPECT_EQ(m.resources[1].size, 1000u);
  EXPECT_EQ(m.resource_summary(), "2 resources: 2 assets");
}

TEST(SkillResources, DepthAndCountLimits) {
  morvane::testing::TempDir tmp;
  const fs::path skill = write_skill(tmp.path() / "deep", "deep");
  // Six folders above the file is the deepest that is still listed; the seventh, g, is not
  // entered.
  write_file(skill / "a/b/c/d/e/f/six.txt", "x");
  write_file(skill / "a/b/c/d/e/f/g/seven.txt", "x");
  EXPECT_EQ(paths_of(manifest_from_path_with_origin(skill, std::nullopt, std::nullopt)),
            (std::vector<std::string>{"a/b/c/d/e/f/six.txt"}));

  const fs::path many = write_skill(tmp.path() / "many", "many");
  // 200 files against a cap of 160: collection stops quietly, and the summary below counts the 160
  // kept, with no hint that more exist.
  for (int i = 0; i < 200; ++i) write_file(many / "templates" / ("t" + std::to_string(i)), "x");
  const SkillManifest m = manifest_from_path_with_origin(many, std::nullopt, std::nullopt);
  EXPECT_EQ(m.resources.size(), MAX_SKILL_RESOURCES);
  EXPECT_EQ(m.resource_summary(), "160 resources: 160 templates");
}

TEST(SkillResources, CollectFromAFolderThatIsNotADirectoryAddsNothing) {
  morvane::testing::TempDir tmp;
  const fs::path file = write_file(tmp.path() / "file", "x");
  std::vector<SkillResource> out;
  // A regular file and a missing path are both ignored without a throw. The skill scan differs:
  // discover_dir reports a folder it can't list as an error.
  collect_skill_resources(tmp.path(), file, out, 0);
  collect_skill_resources(tmp.path(), tmp.path() / "missing", out, 0);
  EXPECT_TRUE(out.empty());
}

TEST(SkillResources, SummaryCountsPerKindInKindOrder) {
  struct Case {
    std::vector<SkillResourceKind> kinds;
    std::string summary;
  };
  using K = SkillResourceKind;
  // The last case mixes the kinds to show that the output order is fixed: script, reference,
  // asset, template, other. Kinds with a count of zero are left out, and each word takes its
  // plural from its own count, so the two Asset entries give "2 assets" beside "1 script".
  const Case cases[] = {
      {{}, "no resources"},
      {{K::Template}, "1 resource: 1 template"},
      {{K::Other, K::Other}, "2 resources: 2 resources"},
      {{K::Other, K::Template, K::Asset, K::Reference, K::Script, K::Asset},
       "6 resources: 1 script, 1 reference, 2 assets, 1 template, 1 resource"},
  };
  for (const Case& c : cases) {
    SkillManifest m;
    // The summary needs the kind alone, so the same path and an absent size will do for each
    // entry.
    for (K kind : c.kinds) m.resources.push_back(SkillResource{"f", kind, std::nullopt});
    EXPECT_EQ(m.resource_summary(), c.summary);
  }
}

TEST(SkillResources, KindFromFirstComponent) {
  // The first usable component decides, ignoring case. docs/scripts/x is Other because docs comes
  // first, and script/x because the name must match in full. A leading slash is passed over, and
  // so is a component that is not valid UTF-8, which is why the last two rows reach scripts.
  const std::pair<fs::path, SkillResourceKind> cases[] = {
      {"scripts/run.sh", SkillResourceKind::Script},     {"SCRIPTS/x/y", SkillResourceKind::Script},
      {"References/a.md", SkillResourceKind::Reference}, {"assets/logo.png", SkillResourceKind::Asset},
      {"templates/t.txt", SkillResourceKind::Template},  {"templates", SkillResourceKind::Template},
      {"docs/scripts/x", SkillResourceKind::Other},      {"script/x", SkillResourceKind::Other},
      {"/scripts/x", SkillResourceKind::Script},         {"\xff/scripts/x", SkillResourceKind::Script},
  };
  for (const auto& [path, kind] : cases) EXPECT_EQ(resource_kind_of(path), kind) << path;
}

TEST(SkillResources, SkippedFolderNames) {
  // The whole name is compared without regard to case: .HG and Venv match, while targets, git and
  // .github show that neither a longer name nor a missing dot will do.
  const std::pair<std::string, bool> cases[] = {
      {".git", true},         {".HG", true},          {".svn", true},          {".venv", true},
      {"Venv", true},         {"target", true},       {"node_modules", true},  {"__pycache__", true},
      {".mypy_cache", true},  {".pytest_cache", true}, {"", false},            {"git", false},
      {"targets", false},     {"scripts", false},     {".github", false},
  };
  for (const auto& [name, skip] : cases) EXPECT_EQ(should_skip_resource_dir(name), skip) << name;
}

}  // namespace
}  // namespace morvane::bridge
