/*
 * Checks the method router: the initialize answer, the tool and prompt lists, the checks on a
 * tool's name, the gate before write tools and the text envelope around results. Refusals are
 * thrown as morvane::Error, and error_of turns them into strings to compare. The allow-list
 * pointer has two meanings: null is a local caller with the full catalogue, non-null a remote
 * caller limited to the names listed. The write gate depends on the environment and the project
 * setting, so the tests that reach it fix the variable first.
 */
#include "mcp/dispatch.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/config.h"
#include "core/config_file.h"
#include "core/paths.h"
#include "core/util/error.h"
#include "mcp/catalogue.h"
#include "support/temp_dir.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

// Gives a marker string when nothing is thrown, so a call that should have been refused fails the
// comparison. Exceptions of other types aren't caught and make the test fail.
std::string error_of(std::string_view method, json params, const std::filesystem::path& root,
                     const ToolAllowlist* allowlist = nullptr) {
  try {
    dispatch(method, std::move(params), root, SkillConfig{}, allowlist);
  } catch (const morvane::Error& e) {
    return e.what();
  }
  return "<no error>";
}

// A project whose configuration sets mcp_write_tools, or none at all.
void write_project(const std::filesystem::path& root, std::optional<bool> write_tools) {
  if (!write_tools) return;
  core::ProjectConfig cfg = core::ProjectConfig::default_for_project("p1");
  cfg.morvane.mcp_write_tools = *write_tools;
  std::filesystem::create_directories(root / ".morvane");
  core::save_project_config(root / ".morvane" / "project.toml", cfg);
}

TEST(Dispatch, InitializeAnswerIsFixed) {
  TempDir dir;
  json a = dispatch("initialize", json(), dir.path(), SkillConfig{}, nullptr);
  json b = dispatch("initialize", json{{"x", 1}}, dir.path(), SkillConfig{}, nullptr);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.at("protocolVersion"), "2024-11-05");
  EXPECT_EQ(a.at("serverInfo"), (json{{"name", "morvane"}, {"version", "1.5.1"}}));
  EXPECT_EQ(a.at("capabilities"), (json{{"prompts", json::object()}, {"tools", json::object()}}));
  // Three of the four keys are checked by name; the count keeps further ones from slipping in.
  EXPECT_EQ(a.size(), 4u);
}

TEST(Dispatch, MethodNamesAreExact) {
  TempDir dir;
  EXPECT_EQ(error_of("Initialize", json(), dir.path()), "unsupported MCP method `Initialize`");
  EXPECT_EQ(error_of("", json(), dir.path()), "unsupported MCP method ``");
}

TEST(Dispatch, ToolsListFiltersByAllowlistInCatalogueOrder) {
  TempDir dir;
  EXPECT_EQ(dispatch("tools/list", json(), dir.path(), SkillConfig{}, nullptr).at("tools").size(), TOOL_COUNT);

  // The names stand in reverse catalogue order, beside one that doesn't exist and one in the wrong
  // case. Two survive, and come back in catalogue order.
  ToolAllowlist allow{{"morvane_brain_memory_search", "morvane_brain_status", "no_such_tool", "MORVANE_BRAIN_CITE"}};
  json tools = dispatch("tools/list", json(), dir.path(), SkillConfig{}, &allow).at("tools");
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].at("name"), "morvane_brain_status");
  EXPECT_EQ(tools[1].at("name"), "morvane_brain_memory_search");

  // An empty list allows nothing, unlike the null pointer above, which allows the full catalogue.
  ToolAllowlist empty;
  EXPECT_TRUE(dispatch("tools/list", json(), dir.path(), SkillConfig{}, &empty).at("tools").empty());
}

TEST(Dispatch, ToolsCallNameChecks) {
  TempDir dir;
  ScopedEnv env("MORVANE_MCP_ENABLE_WRITE_TOOLS", nullptr);
  EXPECT_EQ(error_of("tools/call", json{{"name", 5}}, dir.path()), "tools/call missing name");
  // Parameters that aren't an object read the same as a missing or non-string name.
  EXPECT_EQ(error_of("tools/call", json::array(), dir.path()), "tools/call missing name");
  EXPECT_EQ(error_of("tools/call", json{{"arguments", json::object()}}, dir.path()), "tools/call missing name");
  // An empty string is still a string, so it passes the missing check and fails as unknown.
  EXPECT_EQ(error_of("tools/call", json{{"name", ""}}, dir.path()), "unknown Morvane MCP tool ``");
  EXPECT_EQ(error_of("tools/call", json{{"name", "morvane_brain_cite "}}, dir.path()),
            "unknown Morvane MCP tool `morvane_brain_cite `");
  ToolAllowlist allow{{"morvane_brain_status"}};
  EXPECT_EQ(error_of("tools/call", json{{"name", "morvane_brain_memory_list"}}, dir.path(), &allow),
            "tool `morvane_brain_memory_list` is not available in remote mode");
}

TEST(Dispatch, WriteGateMatrix) {
  struct Case {
    const char* env;  // nullptr: unset
    bool remote;
    std::optional<bool> config;  // nullopt: no project on disk
    bool enabled;
  };
  // A set variable decides alone: 1, on, yes, YES and TRUE open the gate, while 0, True, Yes and
  // the empty string close it. So "True" closes it even for a local project with the setting at
  // true. Unset, a remote caller is refused, and a local one follows the project, with no project
  // counting as enabled.
  const Case cases[] = {
      {nullptr, false, std::nullopt, true}, {nullptr, false, true, true},   {nullptr, false, false, false},
      {nullptr, true, std::nullopt, false}, {nullptr, true, true, false},   {"TRUE", true, false, true},
      {" TRUE ", true, std::nullopt, true}, {"True", true, true, false},    {"True", false, true, false},
      {"0", false, true, false},            {"0", true, std::nullopt, false}, {"1", false, false, true},
      {"yes", true, std::nullopt, true},    {"YES", false, false, true},    {"Yes", false, std::nullopt, false},
      {"on", true, false, true},            {"", false, true, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_project(dir.path(), c.config);
    core::pin_discover_to_root();
    // A null value leaves the variable unset, which the gate treats differently from an empty one.
    ScopedEnv env("MORVANE_MCP_ENABLE_WRITE_TOOLS", c.env);
    EXPECT_EQ(mcp_write_tools_enabled(dir.path(), c.remote), c.enabled)
        << (c.env ? c.env : "<unset>") << " remote=" << c.remote
        << " config=" << (c.config ? (*c.config ? "true" : "false") : "missing");
  }
}

TEST(Dispatch, GatedToolIsRefusedBeforeItRuns) {
  TempDir dir;
  // "True" isn't an accepted spelling, so the gate stays shut although the tool is on the
  // allow-list.
  ScopedEnv env("MORVANE_MCP_ENABLE_WRITE_TOOLS", "True");
  ToolAllowlist allow{{"morvane_brain_memory_add"}};
  EXPECT_EQ(error_of("tools/call", json{{"name", "morvane_brain_memory_add"}}, dir.path(), &allow),
            "tool `morvane_brain_memory_add` requires explicit approval; enable with `morvane config set "
            "morvane.mcp_write_tools true` (local) or MORVANE_MCP_ENABLE_WRITE_TOOLS=1 (env override, required for "
            "remote)");
}

TEST(Dispatch, PrivilegedToolSet) {
  int privileged = 0;
  for (const json& t : tool_definitions()) privileged += is_privileged_write_tool(t.at("name").get<std::string>());
  EXPECT_EQ(privileged, 16);
  EXPECT_TRUE(is_privileged_write_tool("morvane_plugin_install"));
  EXPECT_FALSE(is_privileged_write_tool("morvane_brain_memory_list"));
  EXPECT_FALSE(is_privileged_write_tool("MORVANE_BRAIN_CITE"));
}

TEST(Dispatch, EnvelopeTextIsPrettySorted) {
  // Keys go in as b, a and come out sorted; the text is indented by two spaces, and an empty array
  // stays on one line.
  json result = json::object();
  result["b"] = 1;
  result["a"] = json::array();
  json env = tool_result_envelope(result);
  EXPECT_EQ(env, (json{{"content", json::array({json{{"text", "{\n  \"a\": [],\n  \"b\": 1\n}"}, {"type", "text"}}})}}));
}

TEST(Dispatch, Prompts) {
  TempDir dir;
  json list = dispatch("prompts/list", json(), dir.path(), SkillConfig{}, nullptr).at("prompts");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[3].at("name"), "morvane_delegate");
  EXPECT_EQ(list[0].size(), 2u);

  json got = dispatch("prompts/get", json{{"name", "morvane_delegate"}}, dir.path(), SkillConfig{}, nullptr);
  EXPECT_EQ(got.at("description"), "morvane_delegate");
  ASSERT_EQ(got.at("messages").size(), 1u);
  EXPECT_EQ(got.at("messages")[0].at("role"), "user");
  EXPECT_EQ(got.at("messages")[0].at("content").at("type"), "text");
  // rfind from position 0 returns 0 just when the text starts with this phrase.
  EXPECT_EQ(got.at("messages")[0].at("content").at("text").get<std::string>().rfind("Use Morvane as a sidecar", 0),
            0u);

  EXPECT_EQ(error_of("prompts/get", json{{"name", "delegate"}}, dir.path()), "unknown prompt `delegate`");
  // Without parameters the name is taken as empty, where tools/call would report it missing.
  EXPECT_EQ(error_of("prompts/get", json(), dir.path()), "unknown prompt ``");
}

}  // namespace
}  // namespace morvane::mcp
