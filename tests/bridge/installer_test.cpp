/*
 * Runs the plugin installer on throwaway directories and compares the files on disk, and the
 * report it returns, with the expected paths and contents. A test builds a workspace, and
 * sometimes a home, inside a TempDir, calls plugin_install_inner, then reads back the result.
 * Whether a home path is passed decides the base that the layout hangs from, while the scope
 * argument is merely echoed in the report. Two helpers turn disk state and report into comparable
 * values: one snapshots a folder by content, the other makes the reported paths relative while
 * keeping their order.
 */
#include "bridge/installer.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/installer_texts.h"
#include "core/util/error.h"
#include "core/util/json.h"
#include "bridge/bridge_test_support.h"
#include "support/temp_dir.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::bridge::installer_test {
namespace {

using testing::read_file;
using testing::write_file;

namespace fs = std::filesystem;
using util::Json;

// Every regular file below `dir`, relative path -> contents.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  // A missing folder yields an empty map instead of the exception the iterator would throw, so a
  // caller can't tell "absent" from "has no files".
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Folders are skipped, so a created but empty folder does not show up in the snapshot. The map
    // keeps its keys sorted, which the layout test relies on.
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).string()] = read_file(e.path());
  }
  return out;
}

// Keeps the order of the report, so comparing the result with a list also checks the order in
// which files were reported.
std::vector<std::string> relative_files(const PluginInstallReport& report, const fs::path& dir) {
  std::vector<std::string> out;
  for (const fs::path& p : report.files) {
    // Checked before fs::relative, which would resolve a relative path against the working folder
    // and so hide that the report was not absolute. The check is non-fatal, so the remaining paths
    // are still converted.
    EXPECT_TRUE(p.is_absolute()) << p;
    out.push_back(fs::relative(p, dir).string());
  }
  return out;
}

// The server entry that the JSON configurations share. The Cursor test extends a copy of it, and
// the Codex test spells out the same command and arguments as TOML.
const Json MCP_ENTRY = {{"args", {"mcp", "serve", "--workspace", "."}}, {"command", "morvane"}};

// One expected installation. with_home picks both the argument passed to the installer and the
// base that `files` is relative to; `files` is in report order, not sorted.
struct Layout {
  BridgeTarget target;
  bool with_home;
  std::vector<std::string> files;  // relative to the base (home or workspace)
};

TEST(PluginInstall, WritesEachHarnessFilesInOrderUnderTheRightBase) {
  // The two rows of a harness show what a home changes: Claude Code swaps .mcp.json for
  // .claude.json, Cursor drops its rule file, Gemini moves GEMINI.md into .gemini, and Codex keeps
  // the same layout.
  const Layout layouts[] = {
      {BridgeTarget::ClaudeCode, false,
       {".mcp.json", ".claude/commands/morvane/bridge.md", ".claude/commands/morvane/delegate.md",
        ".claude/agents/morvane-memory-harvester.md", ".claude/CLAUDE.md", ".claude/settings.json"}},
      {BridgeTarget::ClaudeCode, true,
       {".claude.json", ".claude/commands/morvane/bridge.md", ".claude/commands/morvane/delegate.md",
        ".claude/agents/morvane-memory-harvester.md", ".claude/CLAUDE.md", ".claude/settings.json"}},
      {BridgeTarget::Codex, false,
       {".codex/config.toml", ".codex/skills/morvane-bridge/SKILL.md", ".codex/agents/morvane-memory-harvester.toml",
        ".codex/hooks.json"}},
      {BridgeTarget::Codex, true,
       {".codex/config.toml", ".codex/skills/morvane-bridge/SKILL.md", ".codex/agents/morvane-memory-harvester.toml",
        ".codex/hooks.json"}},
      {BridgeTarget::Cursor, false, {".cursor/mcp.json", ".cursor/rules/morvane-brain/rule.md"}},
      {BridgeTarget::Cursor, true, {".cursor/mcp.json"}},
      {BridgeTarget::Gemini, false, {".gemini/settings.json", "GEMINI.md"}},
      {BridgeTarget::Gemini, true, {".gemini/settings.json", ".gemini/GEMINI.md"}},
  };
  for (const Layout& l : layouts) {
    // A new directory per row, since files left by the previous harness would otherwise turn up in
    // the snapshot of this one.
    morvane::testing::TempDir dir;
    const fs::path ws = dir.path() / "ws";
    const fs::path home = dir.path() / "home";
    fs::create_directories(ws);
    fs::create_directories(home);
    // The arms of the conditional need a common type, which a path and std::nullopt do not have,
    // hence the spelled-out optional.
    const std::optional<fs::path> home_arg = l.with_home ? std::optional<fs::path>(home) : std::nullopt;
    // The scope stays Workspace even in the rows with a home, so the change of base comes from
    // home_arg alone.
    const PluginInstallReport report =
        plugin_install_inner(ws, l.target, InstallScope::Workspace, PluginMode::Optional, true, home_arg);
    const fs::path& base = l.with_home ? home : ws;
    const std::string label = std::string(target_name(l.target)) + (l.with_home ? " (home)" : " (workspace)");
    EXPECT_EQ(relative_files(report, base), l.files) << label;
    // Nothing is written outside the base.
    std::vector<std::string> written;
    for (const auto& [name, text] : tree(base)) written.push_back(name);
    std::vector<std::string> expected = l.files;
    // The snapshot names come out sorted, so the expected list is sorted too. For Gemini,
    // ".gemini/settings.json" precedes "GEMINI.md" because '.' sorts before 'G'. Equality then
    // catches files written but not reported as well as the reverse.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected) << label;
    if (l.with_home) {
      EXPECT_TRUE(tree(ws).empty()) << label;
    }
    EXPECT_EQ(report.target, l.target);
  }
}

// Installs several harnesses one after another into the same workspace. They can share it because
// the files read back for one harness are not written by the next.
TEST(PluginInstall, ContentsFollowTheModeAndTheHarness) {
  morvane::testing::TempDir dir;
  const fs::path ws = dir.path();
  plugin_install_inner(ws, BridgeTarget::ClaudeCode, InstallScope::Workspace, PluginMode::Required, true,
                       std::nullopt);
  EXPECT_EQ(read_file(ws / ".claude/commands/morvane/bridge.md"), CLAUDE_BRIDGE_COMMAND_REQUIRED);
  // 548 here and 469 below are the byte lengths of the required and optional delegate texts, so
  // the size tells which of the two was written. The texts themselves are compared in
  // installer_texts_test.cpp.
  EXPECT_EQ(read_file(ws / ".claude/commands/morvane/delegate.md").size(), 548u);
  EXPECT_EQ(read_file(ws / ".claude/agents/morvane-memory-harvester.md"), CLAUDE_MEMORY_HARVESTER_AGENT);
  const Json mcp = Json::parse(read_file(ws / ".mcp.json"));
  // The workspace file carries the same entry under two keys, `mcpServers` and `servers`.
  // Comparing parsed values leaves the indentation of the file free.
  EXPECT_EQ(mcp, (Json{{"mcpServers", {{"morvane", MCP_ENTRY}}}, {"servers", {{"morvane", MCP_ENTRY}}}}));

  // Same workspace, other mode: the command files of the first run must be replaced, not kept
  // because they already exist.
  plugin_install_inner(ws, BridgeTarget::ClaudeCode, InstallScope::Workspace, PluginMode::Optional, true,
                       std::nullopt);
  EXPECT_EQ(read_file(ws / ".claude/commands/morvane/bridge.md"), CLAUDE_BRIDGE_COMMAND_OPTIONAL);
  EXPECT_EQ(read_file(ws / ".claude/commands/morvane/delegate.md").size(), 469u);

  plugin_install_inner(ws, BridgeTarget::Codex, InstallScope::Workspace, PluginMode::Required, true, std::nullopt);
  EXPECT_EQ(read_file(ws / ".codex/skills/morvane-bridge/SKILL.md"), CODEX_BRIDGE_SKILL_REQUIRED);
  EXPECT_EQ(read_file(ws / ".codex/agents/morvane-memory-harvester.toml"), CODEX_MEMORY_HARVESTER_AGENT);
  const toml::table config = toml::parse(read_file(ws / ".codex/config.toml"));
  const toml::table* morvane = config["mcp_servers"]["morvane"].as_table();
  // as_table gives null when the key is missing or holds something other than a table, so this has
  // to stop the test before the dereference.
  ASSERT_NE(morvane, nullptr);
  EXPECT_EQ(*morvane,
            (toml::table{{"args", toml::array{"mcp", "serve", "--workspace", "."}}, {"command", "morvane"}}));

  plugin_install_inner(ws, BridgeTarget::Cursor, InstallScope::Workspace, PluginMode::Optional, true, std::nullopt);
  // Cursor's entry differs from the shared one by its `type` key. A copy is changed because
  // MCP_ENTRY is const and the Gemini check below still needs the plain form.
  Json cursor_entry = MCP_ENTRY;
  cursor_entry["type"] = "stdio";
  EXPECT_EQ(Json::parse(read_file(ws / ".cursor/mcp.json")), (Json{{"mcpServers", {{"morvane", cursor_entry}}}}));
  EXPECT_EQ(read_file(ws / ".cursor/rules/morvane-brain/rule.md"), CURSOR_BRAIN_RULE);

  plugin_install_inner(ws, BridgeTarget::Gemini, InstallScope::Workspace, PluginMode::Optional, true, std::nullopt);
  EXPECT_EQ(Json::parse(read_file(ws / ".gemini/settings.json")), (Json{{"mcpServers", {{"morvane", MCP_ENTRY}}}}));
  // No file existed before, so the marked block is the whole content. The body ends with its own
  // line feed, which is why none is added before the end marker.
  EXPECT_EQ(read_file(ws / "GEMINI.md"), std::string(INSTRUCTIONS_BEGIN_MARKER) + "\n" +
                                         std::string(GEMINI_INSTRUCTIONS_BODY) +
                                         std::string(INSTRUCTIONS_END_MARKER) + "\n");
}

TEST(PluginInstall, ProactiveFlagOnlyAddsTheToolHooks) {
  // Both harnesses go into one directory, as their hook files lie in different folders. Comparing
  // contains() with the flag checks both directions: the tool hooks are present with true and
  // absent with false, while the other two hooks stay in either case.
  for (const bool proactive : {false, true}) {
    morvane::testing::TempDir dir;
    plugin_install_inner(dir.path(), BridgeTarget::Codex, InstallScope::Workspace, PluginMode::Optional, proactive,
                         std::nullopt);
    plugin_install_inner(dir.path(), BridgeTarget::ClaudeCode, InstallScope::Workspace, PluginMode::Optional,
                         proactive, std::nullopt);
    for (const char* file : {".codex/hooks.json", ".claude/settings.json"}) {
      const Json hooks = Json::parse(read_file(dir.path() / file))["hooks"];
      EXPECT_EQ(hooks.contains("PreToolUse"), proactive) << file;
      EXPECT_EQ(hooks.contains("PostToolUse"), proactive) << file;
      EXPECT_TRUE(hooks.contains("UserPromptSubmit")) << file;
      EXPECT_TRUE(hooks.contains("Stop")) << file;
    }
  }
}

TEST(PluginInstall, RunningTwiceLeavesEveryFileAsTheFirstRunDid) {
  for (const BridgeTarget target :
       {BridgeTarget::ClaudeCode, BridgeTarget::Codex, BridgeTarget::Cursor, BridgeTarget::Gemini}) {
    morvane::testing::TempDir dir;
    // Existing content makes the installer merge rather than create: GEMINI.md has text without a
    // final line feed, and .mcp.json already lists another server. For harnesses that use neither
    // file, both are just part of the snapshot.
    write_file(dir.path() / "GEMINI.md", "project notes");
    write_file(dir.path() / ".mcp.json", "{\"mcpServers\": {\"other\": {\"command\": \"x\"}}}");
    plugin_install_inner(dir.path(), target, InstallScope::Workspace, PluginMode::Required, true, std::nullopt);
    // Taken after the first run, so the comparison shows whether a second run adds anything, such
    // as a repeated instruction block or server entry.
    const auto first = tree(dir.path());
    plugin_install_inner(dir.path(), target, InstallScope::Workspace, PluginMode::Required, true, std::nullopt);
    EXPECT_EQ(tree(dir.path()), first) << target_name(target);
  }
}

TEST(PluginInstall, MorvaneTargetCreatesOnlyTheWorkspaceRegistry) {
  morvane::testing::TempDir dir;
  const fs::path ws = dir.path() / "ws";
  const fs::path home = dir.path() / "home";
  fs::create_directories(ws);
  fs::create_directories(home);
  // Global scope and a home are both passed, yet the registry must land in the workspace and the
  // home must stay empty.
  const PluginInstallReport report =
      plugin_install_inner(ws, BridgeTarget::Morvane, InstallScope::Global, PluginMode::Required, true, home);
  EXPECT_EQ(report.files, std::vector<fs::path>{ws / ".morvane" / "extensions"});
  EXPECT_TRUE(fs::is_directory(ws / ".morvane" / "extensions"));
  EXPECT_TRUE(fs::is_empty(home));
  EXPECT_EQ(report.scope, InstallScope::Global);
  EXPECT_EQ(report.mode, PluginMode::Required);
}

TEST(PluginInstall, ReportEchoesTheScopeEvenWhenItContradictsTheHome) {
  morvane::testing::TempDir dir;
  // Cursor suits this check because its layouts differ in length: two files in a workspace, one in
  // a home. A count of two therefore shows that the missing home, not the Global scope, chose the
  // layout.
  const PluginInstallReport report = plugin_install_inner(dir.path(), BridgeTarget::Cursor, InstallScope::Global,
                                                          PluginMode::Optional, false, std::nullopt);
  EXPECT_EQ(report.scope, InstallScope::Global);
  EXPECT_EQ(report.files.size(), 2u) << "workspace layout, since no home was given";
}

TEST(PluginInstall, NonObjectServersFailsBeforeAnythingIsWritten) {
  morvane::testing::TempDir dir;
  write_file(dir.path() / ".mcp.json", "{\"servers\": [1]}");
  // Stays empty if nothing is thrown, so the message comparison fails in that case instead of
  // passing unnoticed.
  std::string msg;
  try {
    plugin_install_inner(dir.path(), BridgeTarget::ClaudeCode, InstallScope::Workspace, PluginMode::Optional, true,
                         std::nullopt);
  } catch (const morvane::Error& e) {
    msg = e.what();
  }
  EXPECT_EQ(msg, (dir.path() / ".mcp.json").string() + " `servers` must be a JSON object");
  EXPECT_EQ(read_file(dir.path() / ".mcp.json"), "{\"servers\": [1]}");
  // The configuration comes first in Claude Code's layout, so a missing .claude folder shows that
  // the error stopped the run before commands, agents or settings were created.
  EXPECT_FALSE(fs::exists(dir.path() / ".claude"));
}

TEST(PluginInstall, WorkspaceRootWithDotDotIsNormalised) {
  morvane::testing::TempDir dir;
  // `sub` has to exist for "ws/sub/.." to resolve on disk.
  fs::create_directories(dir.path() / "ws" / "sub");
  const PluginInstallReport report = plugin_install_inner(dir.path() / "ws" / "sub" / "..", BridgeTarget::Gemini,
                                                          InstallScope::Workspace, PluginMode::Optional, true,
                                                          std::nullopt);
  ASSERT_EQ(report.files.size(), 2u);
  // Path equality compares the components, not the files they lead to, so a reported
  // "ws/sub/../GEMINI.md" would fail here. Index 1 is GEMINI.md because the configuration is
  // reported first.
  EXPECT_EQ(report.files[1], dir.path() / "ws" / "GEMINI.md");
}

TEST(PluginInstall, HarnessFolderLinkedOutsideTheWorkspaceIsRefused) {
  morvane::testing::TempDir dir;
  const fs::path ws = dir.path() / "ws";
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(ws);
  fs::create_directories(elsewhere);
  // The link sits inside the workspace but leads to a sibling of it, so a plain check of the
  // path's prefix would not notice.
  fs::create_directory_symlink(elsewhere, ws / ".codex");
  EXPECT_THROW(plugin_install_inner(ws, BridgeTarget::Codex, InstallScope::Workspace, PluginMode::Optional, true,
                                    std::nullopt),
               morvane::Error);
  // Throwing is not enough: nothing may have been written through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace morvane::bridge::installer_test
