/*
 * Runs skill discovery on real folders, links and broken files in a temp tree, then checks which
 * skills come back, in what order, with which source and origin, or which error stops it. Most
 * tests go through the fixture: discover passes workspace_ and a config to
 * SkillRegistry::discover, and discover_error turns a thrown morvane::Error into text. names_of
 * reduces the result to names in registry order, so comparing with a literal list checks sorting
 * and duplicates as well as membership. The depth and listing failures of the recursive scan are
 * reached by calling discover_dir itself.
 */
#include "bridge/skills/registry.h"

#include <gtest/gtest.h>

#include <string>

#include "bridge/bridge_test_support.h"
#include "core/util/error.h"
#include "support/temp_dir.h"

namespace morvane::bridge {
namespace {

using testing::SkillEnv;
using testing::write_file;
using testing::write_skill;
namespace fs = std::filesystem;

class SkillRegistryTest : public testing::WorkspaceAndHomeTest {
 protected:
  // An omitted config leaves discovery enabled with both workspace and user roots on, so skills
  // placed under home_ would be found too.
  SkillRegistry discover(const SkillConfig& config = {}) { return SkillRegistry::discover(workspace_, config); }
  // The "no error" result makes a missing throw show up as a text mismatch in the caller. Other
  // exception types are not caught here and fail the test by themselves.
  std::string discover_error(const SkillConfig& config = {}) {
    try {
      discover(config);
    } catch (const morvane::Error& e) {
      return e.what();
    }
    return "no error";
  }
};

std::vector<std::string> names_of(const SkillRegistry& registry) {
  std::vector<std::string> out;
  for (const SkillManifest& m : registry.skills) out.push_back(m.name);
  return out;
}

TEST_F(SkillRegistryTest, DisabledReadsNothingAndKeepsTheCanonicalWorkspace) {
  // A broken skill would fail discovery if anything were read.
  write_file(workspace_ / ".morvane" / "skills" / "bad" / "SKILL.md", "\xff");
  // Discovery is started through this link, so the expected workspace_ can only come from
  // resolving it. That comparison relies on workspace_ being canonical already.
  fs::create_directory_symlink(workspace_, tmp_.path() / "ws-link");
  SkillConfig off;
  off.enabled = false;
  const SkillRegistry registry = SkillRegistry::discover(tmp_.path() / "ws-link", off);
  EXPECT_EQ(registry.workspace, workspace_);
  EXPECT_TRUE(registry.roots.empty());
  EXPECT_TRUE(registry.skills.empty());
}

TEST_F(SkillRegistryTest, FindsSkillFoldersAndLowerCaseSkillFilesButNotNestedSkills) {
  const fs::path root = workspace_ / ".codex" / "skills";
  write_skill(root / "outer", "outer");
  // Once outer is recognised as a skill the scan goes no deeper into it, so inner must be absent
  // from the result.
  write_skill(root / "outer" / "inner", "inner");
  write_file(root / "group" / "lower" / "skill.md", "---\nname: lower\n---\n");
  write_file(root / "group" / "notes.md", "not a skill");
  // The depth limit falls between these two: nine has eight folders between it and the root and is
  // found, ten has nine and is not.
  write_skill(root / "a/b/c/d/e/f/g/h/nine", "nine");
  write_skill(root / "a/b/c/d/e/f/g/h/i/ten", "ten");

  const SkillRegistry registry = discover();
  EXPECT_EQ(names_of(registry), (std::vector<std::string>{"lower", "nine", "outer"}));
  for (const SkillManifest& m : registry.skills) EXPECT_EQ(m.source, SkillSource::Codex) << m.name;
  // Index 0 is "lower" because the list is sorted by name. The entrypoint keeps the file name as
  // it is on disk, not a normalised SKILL.md.
  EXPECT_EQ(registry.skills[0].entrypoint, root / "group" / "lower" / "skill.md");
}

TEST_F(SkillRegistryTest, SortsByLowercasedNameThenEntrypoint) {
  const fs::path root = workspace_ / ".morvane" / "skills";
  // "Alpha" and "alpha" are equal once lowered, so the entrypoint breaks the tie and a-dir comes
  // before b-dir. Beta sits in 0-dir to show that the path does not outrank the name.
  write_skill(root / "b-dir", "Alpha");
  write_skill(root / "a-dir", "alpha");
  write_skill(root / "0-dir", "Beta");
  // The underscore is 0x5F, between "Z" (0x5A) and "a" (0x61). Sorting the names as written would
  // put it after Alpha and Beta but still before alpha.
  write_skill(root / "z-dir", "_under");

  const SkillRegistry registry = discover();
  // Bytewise on lowered names: "_" sorts before letters only once they are lowered.
  EXPECT_EQ(names_of(registry), (std::vector<std::string>{"_under", "alpha", "Alpha", "Beta"}));
  EXPECT_EQ(registry.skills[1].entrypoint, root / "a-dir" / "SKILL.md");
}

TEST_F(SkillRegistryTest, RootsThatAreSkillsOrFilesAreReadAsOneSkill) {
  // Here the root itself is the skill, rather than a folder that contains skills.
  const fs::path folder = write_skill(tmp_.path() / "one-skill", "folder-root");
  const fs::path file = write_file(tmp_.path() / "loose" / "guide.md", "Guide text.\n");
  // The fields are extra_roots, enabled, workspace_roots and user_roots, so this config reads the
  // three configured paths and nothing else.
  SkillConfig config{{folder, file, tmp_.path() / "missing"}, true, false, false};

  const SkillRegistry registry = discover(config);
  ASSERT_EQ(names_of(registry), (std::vector<std::string>{"folder-root", "loose"}));
  // guide.md has no front matter: its name is taken from the parent folder "loose" and its
  // description from the body text.
  EXPECT_EQ(registry.skills[1].description, "Guide text.");
  // A missing root stays in the list but gives no skill and no error, hence three roots and two
  // skills.
  EXPECT_EQ(registry.roots.size(), 3u);
}

TEST_F(SkillRegistryTest, FirstRootReachingASkillWinsWithItsSourceAndOrigin) {
  const fs::path plugin_skill =
      write_skill(home_ / ".claude" / "plugins" / "cache" / "m" / "p" / "skills" / "deploy", "deploy");
  // A configured folder that links to the same skill: listed after the plugin root.
  const fs::path extra = tmp_.path() / "extra";
  fs::create_directories(extra);
  fs::create_directory_symlink(plugin_skill, extra / "deploy");

  // user_roots has to be on here, because the plugin cache is searched as part of the harness
  // homes.
  const SkillRegistry registry = discover(SkillConfig{{extra}, true, true, true});
  ASSERT_EQ(names_of(registry), (std::vector<std::string>{"deploy"}));
  EXPECT_EQ(registry.skills[0].source, SkillSource::ClaudeCode);
  // The origin is the path between the cache folder and "skills", here m/p. If the configured link
  // had won, the source would not be ClaudeCode.
  EXPECT_EQ(registry.skills[0].origin, "m/p");
  EXPECT_EQ(skill_origin_label(registry.skills[0]), "claude-code marketplace m/p");
}

TEST_F(SkillRegistryTest, LinkedFoldersBelowARootAreNotScanned) {
  const fs::path root = workspace_ / ".morvane" / "skills";
  write_skill(root / "real", "real");
  // A link back to the root itself, and one to a tree outside every root.
  fs::create_directory_symlink(root, root / "loop");
  write_skill(tmp_.path() / "outside" / "deep" / "hidden", "hidden");
  // The linked folder has no SKILL.md of its own, so it is no skill, and as a link it is not
  // descended into. The skill two levels below stays hidden.
  fs::create_directory_symlink(tmp_.path() / "outside", root / "elsewhere");
  // A linked skill folder is still a skill (shared dotfiles link them in).
  write_skill(tmp_.path() / "shared" / "linked", "linked");
  fs::create_directory_symlink(tmp_.path() / "shared" / "linked", root / "linked");

  const SkillRegistry registry = discover(SkillConfig{{}, true, true, false});
  EXPECT_EQ(names_of(registry), (std::vector<std::string>{"linked", "real"}));
}

TEST_F(SkillRegistryTest, UnreadableSkillFailsTheWholeDiscovery) {
  write_skill(workspace_ / ".morvane" / "skills" / "good", "good");
  // 0xC3 opens a two-byte UTF-8 sequence and the file ends there, so the text is invalid. The
  // readable skill in the earlier root does not rescue the run: one bad file throws instead of
  // being skipped.
  const fs::path bad = write_file(workspace_ / ".claude" / "skills" / "x" / "y" / "SKILL.md", "\xC3");
  EXPECT_EQ(discover_error(), "failed to read skill " + bad.string() + ": stream did not contain valid UTF-8");
}

TEST_F(SkillRegistryTest, ScanOfAFolderThatCannotBeListedFails) {
  // The fields after the path are label, active, exists, kind and source. discover_dir is called
  // directly because full discovery passes over a missing root without an error.
  const SkillRoot root{workspace_, std::nullopt, true, true, SkillRootKind::Configured, SkillSource::Unknown};
  std::set<fs::path> seen;
  std::vector<SkillManifest> skills;
  const fs::path missing = workspace_ / "gone";
  try {
    discover_dir(missing, root, seen, skills, 0);
    // Without this, a call that returned normally would let the test pass.
    ADD_FAILURE() << "no error";
  } catch (const morvane::Error& e) {
    // rfind with position 0 is a starts-with test. The text after the colon is left open and
    // printed if the prefix differs.
    EXPECT_EQ(std::string(e.what()).rfind("failed to scan skill dir " + missing.string() + ": ", 0), 0u) << e.what();
  }
  // Below the depth limit nothing is listed, so nothing can fail.
  EXPECT_NO_THROW(discover_dir(missing, root, seen, skills, MAX_SKILL_SCAN_DEPTH + 1));
}

TEST_F(SkillRegistryTest, UnlistableFolderFailsTheScan) {
  const fs::path locked = workspace_ / ".codex" / "skills" / "locked";
  fs::create_directories(locked);
  testing::give_to_nobody(tmp_.path());
  // Unlike the missing folder above, this one exists and is found by the scan, but its entries
  // can't be read.
  fs::permissions(locked, fs::perms::none);
  // Root can list any folder: the scan runs as an unprivileged user.
  const std::string error = testing::error_as_nobody([&] { discover(); });
  // Restored before the check so that whatever walks the temp tree afterwards can list the folder
  // again.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(error.rfind("failed to scan skill dir " + locked.string() + ": ", 0), 0u) << error;
}

TEST_F(SkillRegistryTest, StopsAtFiveHundredTwelveSkills) {
  const fs::path first = workspace_ / ".morvane" / "skills";
  // s0 to s511 fill the cap exactly from the first root.
  for (int i = 0; i < 512; ++i) write_skill(first / ("s" + std::to_string(i)), "s" + std::to_string(i));
  // A later root is never read once the cap is reached, not even its broken skill.
  write_file(workspace_ / ".codex" / "skills" / "bad" / "SKILL.md", "\xff");
  EXPECT_EQ(discover().skills.size(), MAX_SKILLS);

  // More than the cap inside one root: the scan stops at the cap.
  for (int i = 512; i < 530; ++i) write_skill(first / ("s" + std::to_string(i)), "s" + std::to_string(i));
  EXPECT_EQ(discover(SkillConfig{{}, true, true, false}).skills.size(), MAX_SKILLS);
}

}  // namespace
}  // namespace morvane::bridge
