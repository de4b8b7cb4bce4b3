// The bridge and skills tools, through the tool router.
#include "mcp/tools/bridge_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/util/fs.h"
#include "mcp/tool_test_support.h"
#include "support/temp_dir.h"

namespace morvane::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScopedEnv;

// Creates the parent folders first, since an ofstream does not. Binary mode keeps the bytes as
// given, which the test with the invalid UTF-8 manifest relies on.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Skills only in the workspace: the harness homes point nowhere real.
class BridgeTools : public ToolTest {
 protected:
  // `harness` is the dot folder in the workspace, such as ".codex". The folder and the name in the
  // front matter are separate, so a test can have them differ in case, as in "deploy" and
  // "Deploy".
  void add_skill(const std::string& harness, const std::string& folder, const std::string& name,
                 const std::string& description) {
    write(root() / harness / "skills" / folder / "SKILL.md",
          "---\nname: " + name + "\ndescription: " + description + "\n---\nBody\n");
  }

  ScopedEnv profile_{"USERPROFILE", nullptr};
  ScopedEnv morvane_home_{"MORVANE_HOME", nullptr};
  ScopedEnv codex_home_{"CODEX_HOME", nullptr};
  ScopedEnv claude_home_{"CLAUDE_HOME", nullptr};
  ScopedEnv agents_home_{"AGENTS_HOME", nullptr};
};

TEST_F(BridgeTools, StatusListsSkillRowsExtensionRowsAndUsage) {
  add_skill(".codex", "review", "Review", "Reviews code");
  add_skill(".claude", "review", "review", "Reviews code too");
  add_skill(".claude", "lint", "Lint", "Lints");
  // Must come before the status call, which would otherwise have no extension to list.
  call("morvane_bridge_import", {{"selection", "lint"}});

  const json out = call("morvane_bridge_status", json::object());
  EXPECT_EQ(out["workspace"], root().string());
  // Three skill files give two rows: "Review" and "review" differ only in case and are merged into
  // one row that has both harness flags set.
  ASSERT_EQ(out["skills"].size(), 2u);
  // The extra parentheses are needed: braces do not shield commas from the preprocessor, which
  // would split the object into several macro arguments. An imported skill counts as an extension,
  // not as a product skill, hence the one true flag and the one false.
  EXPECT_EQ(out["skills"][0], (json{{"name", "Lint"},
                                    {"description", "Lints"},
                                    {"origin", "claude-code"},
                                    {"morvane_extension", true},
                                    {"morvane_skill", false},
                                    {"claude_skill", true},
                                    {"codex_skill", false}}));
  EXPECT_EQ(out["skills"][1]["name"], "review");
  EXPECT_EQ(out["skills"][1]["claude_skill"], true);
  EXPECT_EQ(out["skills"][1]["codex_skill"], true);
  EXPECT_FALSE(out["skills"][1].contains("root"));
  EXPECT_EQ(out["extensions"], (json::array({json{{"id", "lint"},
                                                  {"name", "Lint"},
                                                  {"kind", "skill"},
                                                  {"source", "claude-code"},
                                                  {"root", (root() / ".morvane/extensions/lint").string()}}})));
  EXPECT_EQ(out["usage"]["recommended_workflow"].size(), 5u);
  EXPECT_EQ(out["usage"]["summary"].get<std::string>().rfind("Morvane bridge is available", 0), 0u);
}

TEST_F(BridgeTools, SearchListsAllForABlankQueryAndMarksInstalledNames) {
  add_skill(".codex", "deploy", "Deploy", "Ships the service with kubectl");
  add_skill(".morvane", "deploy", "deploy", "Our own deploy");
  add_skill(".claude", "notes", "Notes", "Writes release notes");

  // A missing query, a blank one and one that is not a string all mean no filter. The search keeps
  // "Deploy" and "deploy" as separate rows, so three are expected, where the status would merge
  // them.
  for (const json& args : {json::object(), json{{"query", "   "}}, json{{"query", 7}}}) {
    EXPECT_EQ(call("morvane_skills_search", args)["skills"].size(), 3u) << args;
  }
  // Only the Codex skill matches, but a product skill of the same name
  // elsewhere in the catalogue marks it installed.
  const json out = call("morvane_skills_search", {{"query", " KUBECTL "}});
  // The query comes back exactly as sent, though it is trimmed and its case ignored for the match
  // with "kubectl" in the description.
  EXPECT_EQ(out["query"], " KUBECTL ");
  ASSERT_EQ(out["skills"].size(), 1u);
  const json& row = out["skills"][0];
  EXPECT_EQ(row["name"], "Deploy");
  EXPECT_EQ(row["installed"], true);
  EXPECT_EQ(row["origin"], "codex");
  EXPECT_EQ(row["resources"], "no resources");
  EXPECT_EQ(row["entrypoint"], (root() / ".codex/skills/deploy/SKILL.md").string());
  EXPECT_EQ(row["root"], (root() / ".codex/skills/deploy").string());
  // No product skill is named like "Notes", so this row is not marked.
  EXPECT_EQ(call("morvane_skills_search", {{"query", "release"}})["skills"][0]["installed"], false);
  EXPECT_EQ(out["usage"]["recommended_next_steps"].size(), 3u);
}

TEST_F(BridgeTools, ImportExportAndSyncTakeOnlyJsonBooleansAsForce) {
  add_skill(".codex", "deploy", "Deploy", "Ships");

  EXPECT_EQ(error_of("morvane_bridge_import", {{"selection", "  "}}), "missing `selection`");
  const json imported = call("morvane_bridge_import", {{"selection", "deploy"}});
  EXPECT_EQ(imported, (json{{"imported", "Deploy"},
                            {"id", "deploy"},
                            {"root", (root() / ".morvane/extensions/deploy").string()}}));
  const std::string exists = (root() / ".morvane/extensions/deploy").string() + " exists; pass --force to replace";
  // The string "true" is not taken as consent to replace, so the call fails just as it would
  // without `force`.
  EXPECT_EQ(error_of("morvane_bridge_import", {{"selection", "deploy"}, {"force", "true"}}), exists);
  EXPECT_EQ(call("morvane_bridge_import", {{"selection", "deploy"}, {"force", true}})["id"], "deploy");

  // Where import fails on an existing extension, sync passes over it and counts nothing. With a
  // real true it replaces the one there is and counts it.
  EXPECT_EQ(call("morvane_bridge_sync", {{"force", "true"}})["imported"], 0u);
  EXPECT_EQ(call("morvane_bridge_sync", {{"force", true}})["imported"], 1u);

  EXPECT_EQ(error_of("morvane_bridge_export", {{"selection", "deploy"}}), "missing `target`");
  EXPECT_EQ(error_of("morvane_bridge_export", {{"selection", "deploy"}, {"target", "vim"}}),
            "unknown bridge target `vim`");
  // A bad target is refused before anything is written, so not even the harness folder appears.
  EXPECT_FALSE(fs::exists(root() / ".claude"));

  // Selection and target are both trimmed to find their match. The answer repeats the selection as
  // sent but gives the target's full name, claude-code.
  const json exported = call("morvane_bridge_export", {{"selection", " deploy "}, {"target", " CLAUDE "}});
  EXPECT_EQ(exported, (json{{"exported", " deploy "},
                            {"target", "claude-code"},
                            {"root", (root() / ".claude/skills/deploy").string()}}));
  EXPECT_TRUE(fs::is_regular_file(root() / ".claude/skills/deploy/SKILL.md"));
  EXPECT_EQ(error_of("morvane_bridge_export", {{"selection", "deploy"}, {"target", "claude"}, {"force", "true"}}),
            (root() / ".claude/skills/deploy").string() + " exists; pass --force to replace");
}

TEST_F(BridgeTools, WritingToolsNeverFollowALinkOutOfTheWorkspace) {
  add_skill(".codex", "deploy", "Deploy", "Ships");
  testing::TempDir outside;
  // Made beforehand so that the export finds an existing folder behind the link and takes the
  // replace road, while the import finds none and takes the create road. The two error texts below
  // differ for that reason.
  fs::create_directories(outside.path() / "skills" / "deploy");
  // With this link .claude/skills/deploy is really skills/deploy in the outside folder, and the
  // next link does the same for .morvane/extensions/deploy.
  fs::create_directory_symlink(outside.path(), root() / ".claude");
  fs::create_directory_symlink(outside.path(), root() / ".morvane" / "extensions");

  const std::string entry = (root() / ".morvane/extensions/deploy").string();
  EXPECT_EQ(error_of("morvane_bridge_import", {{"selection", "deploy"}}),
            "create " + entry + ": resolves to " + (outside.path() / "deploy").string() + ", outside " +
                root().string());
  // Sync reports the refused skill only through its count of zero, not as an error.
  EXPECT_EQ(call("morvane_bridge_sync", {{"force", true}})["imported"], 0u);
  const std::string exported = (root() / ".claude/skills/deploy").string();
  EXPECT_EQ(error_of("morvane_bridge_export", {{"selection", "deploy"}, {"target", "claude"}, {"force", true}}),
            "replace " + exported + ": resolves to " + (outside.path() / "skills/deploy").string() + ", outside " +
                root().string());
  // A forced replace could have removed or filled this folder. It must still be there and empty,
  // and the count below shows that nothing was added beside `skills`.
  EXPECT_TRUE(fs::is_empty(outside.path() / "skills" / "deploy"));
  EXPECT_EQ(std::distance(fs::directory_iterator(outside.path()), fs::directory_iterator()), 1);
}

TEST_F(BridgeTools, StatusNamesAManifestThatIsNotUtf8AsUnreadable) {
  const fs::path manifest = root() / ".morvane/extensions/odd/manifest.json";
  // The byte E9 opens a three-byte sequence in UTF-8, but a plain quote follows it, so the text
  // cannot be decoded. The status then fails as a whole and names the file, instead of leaving the
  // extension out.
  write(manifest, "{\"name\": \"caf\xe9\"}");
  EXPECT_EQ(error_of("morvane_bridge_status", json::object()),
            "read " + manifest.string() + ": stream did not contain valid UTF-8");
}

TEST_F(BridgeTools, PluginInstallStaysInTheWorkspace) {
  // Several spellings of the same scope, with outer spaces and case ignored, must all be refused.
  for (const char* scope : {"global", " HOME ", "g"}) {
    EXPECT_EQ(error_of("morvane_plugin_install", {{"target", "codex"}, {"scope", scope}}),
              "global plugin install is not available through MCP; run the explicit CLI command instead")
        << scope;
  }
  EXPECT_EQ(error_of("morvane_plugin_install", {{"target", "codex"}, {"scope", "moon"}}),
            "unknown install scope `moon`");
  EXPECT_EQ(error_of("morvane_plugin_install", {{"target", "codex"}, {"mode", "maybe"}}),
            "unknown plugin mode `maybe`");
  EXPECT_EQ(error_of("morvane_plugin_install", json::object()), "missing `target`");
  // Checked after all the refused calls: none of them may have written to the workspace or to the
  // home folder.
  EXPECT_FALSE(fs::exists(root() / ".codex"));
  EXPECT_FALSE(fs::exists(home_.path() / ".codex"));

  // Without the proactive hooks first: a later install merges into the
  // same file and keeps what is there.
  call("morvane_plugin_install", {{"target", "codex"}, {"proactive", false}});
  // Shows that the hook is missing at first, so that finding it at the end proves the second
  // install added it to the existing file.
  EXPECT_EQ(util::read_file(root() / ".codex/hooks.json").find("pretool-hook"), std::string::npos);

  // A scope that is not a string falls back to the workspace, and the mode `strict` is another
  // name for `required`.
  const json out = call("morvane_plugin_install", {{"target", "Codex"}, {"scope", 5}, {"mode", "strict"}});
  EXPECT_EQ(out["target"], "codex");
  EXPECT_EQ(out["scope"], "workspace");
  EXPECT_EQ(out["mode"], "required");
  ASSERT_FALSE(out["files"].empty());
  for (const json& f : out["files"]) {
    // The slash is part of the prefix, so a sibling folder whose name merely begins like the
    // root's does not pass.
    EXPECT_EQ(f.get<std::string>().rfind(root().string() + "/", 0), 0u) << f;
  }
  EXPECT_FALSE(fs::exists(home_.path() / ".codex"));
  EXPECT_NE(util::read_file(root() / ".codex/hooks.json").find("pretool-hook"), std::string::npos);
}

}  // namespace
}  // namespace morvane::mcp
