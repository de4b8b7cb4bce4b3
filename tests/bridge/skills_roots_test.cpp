/*
 * Checks how the list of folders to search for skills is put together: workspace folders first,
 * then harness homes with their plugin caches, then configured extras. Most tests arrange folders,
 * links and environment variables, call discover_skill_roots through the fixture and compare
 * paths, flags and labels; the order matters because an earlier root wins when a skill can be
 * reached twice. Others call push_skill_root and collect_marketplace_skill_roots_rec directly to
 * pin duplicate removal, the root cap and the depth limit. Finding a root reads no skill, so just
 * one test goes on to SkillRegistry::discover.
 */
#include "bridge/skills/roots.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "bridge/skills/registry.h"
#include "bridge/bridge_test_support.h"
#include "support/temp_dir.h"

namespace morvane::bridge {
namespace {

using testing::SkillEnv;
using testing::write_file;
using testing::write_skill;
namespace fs = std::filesystem;

class SkillRootsTest : public testing::WorkspaceAndHomeTest {
 protected:
  std::vector<SkillRoot> roots(const SkillConfig& config = {}) { return discover_skill_roots(workspace_, config); }
};

// One expected row. The fields are not in the order SkillRoot takes them, which is path, label,
// active, exists, kind, source, so rows can't be copied between the two.
struct Expected {
  fs::path path;
  SkillRootKind kind;
  SkillSource source;
  bool active;
  bool exists;
  std::optional<std::string> label;
};

// Compares by position, so a root in the wrong place fails even if the set is right. The size
// check guards the indexing; being an ASSERT in a helper, it leaves this function but not the
// calling test.
void expect_roots(const std::vector<SkillRoot>& got, const std::vector<Expected>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].path);
    EXPECT_EQ(got[i].path, want[i].path);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].source, want[i].source);
    EXPECT_EQ(got[i].active, want[i].active);
    EXPECT_EQ(got[i].exists, want[i].exists);
    EXPECT_EQ(got[i].label, want[i].label);
  }
}

TEST_F(SkillRootsTest, ListsWorkspaceThenHarnessHomesThenConfiguredRoots) {
  fs::create_directories(workspace_ / ".codex" / "skills");
  fs::create_directories(home_ / ".morvane" / "skills");
  // This brings the .codex home into being without a skills folder, which gives a root that is
  // active but does not exist.
  write_file(home_ / ".codex" / "auth.json", "{}");
  const fs::path extra = tmp_.path() / "extra";
  fs::create_directories(extra);

  SkillConfig config;
  // A configured folder that is missing stays in the list with exists set to false.
  config.extra_roots = {extra, tmp_.path() / "missing-extra"};
  using K = SkillRootKind;
  using S = SkillSource;
  // Workspace and configured roots are active even when missing. User roots here follow the
  // harness home: .morvane and .codex were created above, .claude and .agents were not. The extra
  // folders have no known marker in their path, so their source is Unknown.
  expect_roots(roots(config), {
                                  {workspace_ / ".morvane/skills", K::Workspace, S::Morvane, true, false, {}},
                                  {workspace_ / ".codex/skills", K::Workspace, S::Codex, true, true, {}},
                                  {workspace_ / ".claude/skills", K::Workspace, S::ClaudeCode, true, false, {}},
                                  {home_ / ".morvane/skills", K::User, S::Morvane, true, true, {}},
                                  {home_ / ".codex/skills", K::User, S::Codex, true, false, {}},
                                  {home_ / ".claude/skills", K::User, S::ClaudeCode, false, false, {}},
                                  {home_ / ".agents/skills", K::User, S::Agents, false, false, {}},
                                  {extra, K::Configured, S::Unknown, true, true, {}},
                                  {tmp_.path() / "missing-extra", K::Configured, S::Unknown, true, false, {}},
                              });
}

TEST_F(SkillRootsTest, SwitchesLeaveOutGroups) {
  SkillConfig off;
  off.enabled = false;
  // An extra root that exists shows that enabled = false overrides configured folders too.
  off.extra_roots = {tmp_.path()};
  EXPECT_TRUE(roots(off).empty());

  SkillConfig user_only;
  user_only.workspace_roots = false;
  for (const SkillRoot& root : roots(user_only)) EXPECT_EQ(root.kind, SkillRootKind::User);
  // The loop above would also pass on an empty list, so the count is needed: one root for each of
  // the four harness homes.
  EXPECT_EQ(roots(user_only).size(), 4u);

  SkillConfig workspace_only;
  workspace_only.user_roots = false;
  for (const SkillRoot& root : roots(workspace_only)) EXPECT_EQ(root.kind, SkillRootKind::Workspace);
  // Three, not four: there is no .agents folder among the workspace roots.
  EXPECT_EQ(roots(workspace_only).size(), 3u);
}

TEST_F(SkillRootsTest, NoHomeMeansNoUserRoots) {
  // An empty value counts as unset, so the lookup moves on to HOME, which gives nothing either.
  // The three workspace roots remain.
  env_.set("USERPROFILE", "");
  env_.set("HOME", nullptr);
  EXPECT_EQ(roots().size(), 3u);

  // USERPROFILE wins over HOME when both are set.
  const fs::path profile = tmp_.path() / "profile";
  env_.set("USERPROFILE", profile.c_str());
  env_.set("HOME", home_.c_str());
  const auto listed = roots();
  ASSERT_EQ(listed.size(), 7u);
  // Index 3 is the first user root, right after the three workspace ones.
  EXPECT_EQ(listed[3].path, profile / ".morvane/skills");
}

TEST_F(SkillRootsTest, HarnessHomeOverridesAndActivity) {
  // CODEX_HOME naming the home's own .codex folder gives one base, and the
  // variable itself marks the harness as set up.
  fs::create_directories(home_ / ".codex");
  // The trailing "." makes the text differ from the default home while the folder is the same, so
  // the two must be compared by canonical path to give one row.
  const fs::path same = home_ / ".codex" / ".";
  env_.set("CODEX_HOME", same.c_str());
  // A credential variable marks Claude Code active although its home is missing.
  env_.set("ANTHROPIC_API_KEY", "x");
  // An empty override is ignored.
  env_.set("AGENTS_HOME", "");
  // An override is put before the default home and does not replace it, so Morvane gets two rows.
  // Neither folder is created, and both rows stay inactive although the variable is set.
  const fs::path other_morvane = tmp_.path() / "mv";
  env_.set("MORVANE_HOME", other_morvane.c_str());

  const auto listed = roots(SkillConfig{{}, true, false, true});
  using K = SkillRootKind;
  using S = SkillSource;
  expect_roots(listed, {
                           {other_morvane / "skills", K::User, S::Morvane, false, false, {}},
                           {home_ / ".morvane/skills", K::User, S::Morvane, false, false, {}},
                           {home_ / ".codex/skills", K::User, S::Codex, true, false, {}},
                           {home_ / ".claude/skills", K::User, S::ClaudeCode, true, false, {}},
                           {home_ / ".agents/skills", K::User, S::Agents, false, false, {}},
                       });
}

TEST_F(SkillRootsTest, WorkspaceThatIsTheHomeListsTheFolderTwiceButItsSkillsOnce) {
  write_skill(home_ / ".codex" / "skills" / "fmt", "fmt");
  const auto listed = discover_skill_roots(home_, SkillConfig{});
  std::size_t codex_roots = 0;
  // Both copies have the same path, one as a workspace root and one as a user root. The list keeps
  // them both.
  for (const SkillRoot& root : listed) codex_roots += root.path == home_ / ".codex/skills" ? 1 : 0;
  EXPECT_EQ(codex_roots, 2u);

  const SkillRegistry registry = SkillRegistry::discover(home_, SkillConfig{});
  // Since the root list can name a folder twice, it is discovery that has to keep each skill
  // single.
  ASSERT_EQ(registry.skills.size(), 1u);
  EXPECT_EQ(registry.skills[0].name, "fmt");
}

TEST_F(SkillRootsTest, ConfiguredRootsTakeSourceFromPathAndDropRepeats) {
  // The .claude component in the middle of the path is what gives this configured root its
  // ClaudeCode source.
  const fs::path claude_extra = tmp_.path() / "team" / ".claude" / "shared";
  fs::create_directories(claude_extra);
  fs::create_directories(workspace_ / ".codex" / "skills");
  fs::create_directory_symlink(workspace_ / ".codex" / "skills", tmp_.path() / "codex-link");

  // Just the first of the four is new. codex-link resolves to the workspace's .codex/skills, the
  // third is the first with a trailing ".", and the last is already a workspace root. That last
  // folder was not created, so repeats are also caught for paths that don't exist.
  SkillConfig config{{claude_extra, tmp_.path() / "codex-link", claude_extra / ".", workspace_ / ".morvane/skills"},
                     true, true, false};
  const auto listed = roots(config);
  // Three workspace roots plus the one configured root that was kept.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[3].path, claude_extra);
  EXPECT_EQ(listed[3].kind, SkillRootKind::Configured);
  EXPECT_EQ(listed[3].source, SkillSource::ClaudeCode);
}

TEST_F(SkillRootsTest, PluginCachesGiveLabelledRoots) {
  const fs::path cache = home_ / ".claude" / "plugins" / "cache";
  // "SKILLS" matches whatever its case. It becomes a root and is not searched further, so
  // inner/skills must not appear.
  fs::create_directories(cache / "m" / "p" / "SKILLS" / "inner" / "skills");
  // A label has at most two components: a/b/c/skills gives "a/b". The skills folder directly in
  // the cache, created next, has none to use and gets no label.
  fs::create_directories(cache / "a" / "b" / "c" / "skills");
  fs::create_directories(cache / "skills");
  // Folders such as node_modules are skipped here as well.
  fs::create_directories(cache / "node_modules" / "x" / "skills");
  // With six folders between the cache and "skills" the root is found; with seven, as on the next
  // line, it is too deep.
  fs::create_directories(cache / "1/2/3/4/5/6/skills");
  fs::create_directories(cache / "1/2/3/4/5/6/7/skills");
  fs::create_directories(home_ / ".codex" / "marketplaces" / "cache" / "mk" / "skills");

  std::map<fs::path, SkillRoot> plugins;
  for (const SkillRoot& root : roots(SkillConfig{{}, true, false, true})) {
    if (root.kind == SkillRootKind::Plugin) plugins.emplace(root.path, root);
  }
  const std::pair<fs::path, std::optional<std::string>> expected[] = {
      {cache / "m/p/SKILLS", "m/p"},
      {cache / "a/b/c/skills", "a/b"},
      {cache / "skills", std::nullopt},
      {cache / "1/2/3/4/5/6/skills", "1/2"},
      {home_ / ".codex/marketplaces/cache/mk/skills", "mk"},
  };
  // The folders that must not be found are caught by this count, since the loop looks up just the
  // expected ones.
  ASSERT_EQ(plugins.size(), std::size(expected));
  for (const auto& [path, label] : expected) {
    // ASSERT, because at() below would throw for a missing path.
    ASSERT_TRUE(plugins.count(path)) << path;
    const SkillRoot& root = plugins.at(path);
    EXPECT_EQ(root.label, label) << path;
    EXPECT_TRUE(root.exists);
    // A plugin root takes its source from the harness whose home holds the cache.
    EXPECT_EQ(root.source, path.string().find(".codex") != std::string::npos ? SkillSource::Codex
                                                                               : SkillSource::ClaudeCode);
    EXPECT_TRUE(root.active);  // both homes exist
  }
}

TEST_F(SkillRootsTest, PushDropsARootWithTheSameCanonicalPath) {
  fs::create_directories(tmp_.path() / "a");
  fs::create_directory_symlink(tmp_.path() / "a", tmp_.path() / "b");
  std::vector<SkillRoot> list;
  // The path is stored in canonical form, so "a/." is listed as "a".
  push_skill_root(list, SkillRoot{tmp_.path() / "a" / ".", std::nullopt, true, true, SkillRootKind::User,
                                  SkillSource::Codex});
  // b resolves to a, so it is dropped, and the earlier entry keeps its own kind and source instead
  // of taking these.
  push_skill_root(list, SkillRoot{tmp_.path() / "b", std::nullopt, true, true, SkillRootKind::Configured,
                                  SkillSource::Unknown});
  push_skill_root(list, SkillRoot{tmp_.path() / "nope", std::nullopt, true, false, SkillRootKind::Configured,
                                  SkillSource::Unknown});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].path, tmp_.path() / "a");
  EXPECT_EQ(list[0].source, SkillSource::Codex);
  EXPECT_EQ(list[1].path, tmp_.path() / "nope");
}

TEST_F(SkillRootsTest, PluginWalkAddsNothingOnceTheRootListIsFull) {
  const fs::path cache = tmp_.path() / "cache";
  fs::create_directories(cache / "p" / "skills");
  for (const std::size_t prefilled : {MAX_SKILL_ROOTS - 1, MAX_SKILL_ROOTS}) {
    // Default entries fill the list up to the wanted size without passing through duplicate
    // removal, which would merge their equal empty paths.
    std::vector<SkillRoot> list(prefilled);
    collect_marketplace_skill_roots_rec(list, SkillSource::Codex, cache, cache, 0, true);
    // One short of the cap: the walk still runs and finds its one root; at the cap it adds nothing.
    EXPECT_EQ(list.size(), MAX_SKILL_ROOTS) << prefilled;
  }
  // At the depth limit the folder is not even listed.
  std::vector<SkillRoot> list;
  // The fifth argument is the depth of the folder being entered. At the limit the call returns
  // with nothing; one less and it lists cache/p and finds its skills folder.
  collect_marketplace_skill_roots_rec(list, SkillSource::Codex, cache, cache / "p", MAX_PLUGIN_WALK_DEPTH, true);
  EXPECT_TRUE(list.empty());
  collect_marketplace_skill_roots_rec(list, SkillSource::Codex, cache, cache / "p", MAX_PLUGIN_WALK_DEPTH - 1, true);
  ASSERT_EQ(list.size(), 1u);
  // The label is worked out from the path relative to the cache argument, not from the folder the
  // walk started in.
  EXPECT_EQ(list[0].label, "p");
}

TEST_F(SkillRootsTest, PluginWalkListsEachRealFolderOnceWhateverTheLinks) {
  const fs::path cache = home_ / ".claude" / "plugins" / "cache";
  fs::create_directories(cache / "m" / "p" / "skills");
  fs::create_directories(cache / "m" / "q");
  // Ten links back to the cache and ten up from a plugin folder: followed
  // blindly they would have the walk list 20^6 folders; a link loop, a
  // dangling link and a link out of the cache besides.
  for (int i = 0; i < 10; ++i) {
    // Both targets are relative to the link's own folder: "." in cache is cache itself, and ".."
    // in m leads back to it.
    fs::create_directory_symlink(".", cache / ("self" + std::to_string(i)));
    fs::create_directory_symlink("..", cache / "m" / ("up" + std::to_string(i)));
  }
  // This link names itself and can't be resolved; the walk has to pass over it without failing.
  fs::create_directory_symlink("loop", cache / "m" / "q" / "loop");
  fs::create_directory_symlink(tmp_.path() / "missing", cache / "m" / "q" / "dangling");
  fs::create_directories(tmp_.path() / "elsewhere" / "skills");
  // A link that leads out of the cache is followed, unlike a linked folder in the skill scan that
  // holds no skill itself.
  fs::create_directory_symlink(tmp_.path() / "elsewhere", cache / "m" / "q" / "out");

  std::vector<SkillRoot> list;
  // Passed in so the test can read afterwards which folders were listed.
  PluginWalk walk;
  collect_marketplace_skill_roots_rec(list, SkillSource::ClaudeCode, cache, cache, 0, true, walk);
  // cache, m, m/p, m/q and the folder the outward link leads to.
  EXPECT_EQ(walk.listed.size(), 5u);
  std::map<fs::path, std::optional<std::string>> labels;
  for (const SkillRoot& root : list) labels.emplace(root.path, root.label);
  // The outside folder is stored under its real path, but its label comes from where the link sits
  // in the cache: m/q/out is cut to "m/q".
  EXPECT_EQ(labels, (std::map<fs::path, std::optional<std::string>>{
                        {cache / "m" / "p" / "skills", "m/p"},
                        {tmp_.path() / "elsewhere" / "skills", "m/q"},
                    }));

  // Discovery through the harness home takes the same walk.
  const std::vector<SkillRoot> all = roots(SkillConfig{{}, true, false, true});
  // Counted on the vector, because a map like the one above would hide a root that was listed
  // twice.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const SkillRoot& r) { return r.kind == SkillRootKind::Plugin; }),
            2);
}

TEST(SkillSourceTest, FromPathAndText) {
  // The marker may stand anywhere in the path, in any case and inside a longer name, as
  // my.morvane.d shows, but it needs its dot: /w/codex/skills is Unknown. Codex is tested before
  // Claude Code, so .codex-cache wins although .claude comes earlier in the path.
  const std::pair<fs::path, SkillSource> cases[] = {
      {"/h/.codex/skills", SkillSource::Codex},
      {"/h/.CLAUDE/x", SkillSource::ClaudeCode},
      {"/h/.claude/plugins/.codex-cache", SkillSource::Codex},  // first test that holds wins
      {"/h/.agents/s", SkillSource::Agents},
      {"/w/.morvane/skills", SkillSource::Morvane},
      {"/w/my.morvane.d", SkillSource::Morvane},
      {"/w/codex/skills", SkillSource::Unknown},
  };
  for (const auto& [path, source] : cases) EXPECT_EQ(source_from_path(path), source) << path;

  // These texts are visible to users: skill_origin_label starts with them, as in "claude-code
  // marketplace m/p", and a search for "codex" matches through that label.
  EXPECT_EQ(skill_source_name(SkillSource::Codex), "codex");
  EXPECT_EQ(skill_source_name(SkillSource::ClaudeCode), "claude-code");
  EXPECT_EQ(skill_source_name(SkillSource::Agents), "agents");
  EXPECT_EQ(skill_source_name(SkillSource::Morvane), "morvane");
  EXPECT_EQ(skill_source_name(SkillSource::Unknown), "unknown");
}

}  // namespace
}  // namespace morvane::bridge
