// The context tool's workspace hints: collected and appended to the query
// unless the argument, the project setting or the environment turns them
// off.
#include <gtest/gtest.h>

#include <fstream>

#include "brain/memory_add.h"
#include "brain/project.h"
#include "core/config_file.h"
#include "core/paths.h"
#include "embed/engine_factory.h"
#include "mcp/tools/context_tool.h"
#include "mcp/tool_test_support.h"
#include "support/git_env.h"
#include "support/temp_dir.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

class ContextAmbient : public ToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    brain::add_memory(dir_.path(), core::MemoryScope::Project, core::MemoryKind::Fact,
                      "cmake builds go into the build directory.");
    std::ofstream(dir_.path() / "notes.md") << "cmake notes\n";
  }
  void set_project_ambient(bool on) {
    const auto path = dir_.path() / ".morvane" / "project.toml";
    core::ProjectConfig config = core::load_project_config(path);
    config.broker.ambient = on;
    core::save_project_config(path, config);
  }
  json run(json args) {
    args["query"] = "cmake build";
    return brain_context_tool(dir_.path(), args, nullptr);
  }

  morvane::testing::IsolatedGit git_env_;
  ScopedEnv ambient_{"MORVANE_BRAIN_AMBIENT", nullptr};
};

TEST_F(ContextAmbient, OnByDefaultTheQueryCarriesTheWorkspaceSuffix) {
  json out = run(json::object());
  ASSERT_EQ(out.at("ok"), true) << out.dump();
  EXPECT_EQ(out.at("query"), "cmake build");
  EXPECT_EQ(out.at("augmented_query"), "cmake build\n[workspace: recent: notes.md]");
  ASSERT_TRUE(out.at("ambient").is_object());
  EXPECT_EQ(out.at("ambient").at("recent_files"), json::array({"notes.md"}));
  EXPECT_TRUE(out.at("ambient").at("branch").is_null());
}

TEST_F(ContextAmbient, SwitchedOffByTheArgumentTheProjectOrTheEnvironment) {
  const struct {
    json args;
    bool project_on;
    const char* env;  // nullptr: unset
    bool expect_ambient;
  } cases[] = {
      {json{{"include_ambient", false}}, true, nullptr, false},
      {json{{"include_ambient", "false"}}, true, nullptr, false},
      {json{{"include_ambient", true}}, false, nullptr, false},  // true cannot force it on
      {json{{"include_ambient", true}}, true, " OFF ", false},
      {json::object(), false, "yes", true},                      // the environment overrides the setting
      {json{{"include_ambient", "maybe"}}, true, nullptr, true},
  };
  for (const auto& c : cases) {
    set_project_ambient(c.project_on);
    ScopedEnv env("MORVANE_BRAIN_AMBIENT", c.env);
    json out = run(c.args);
    ASSERT_EQ(out.at("ok"), true) << out.dump();
    EXPECT_EQ(!out.at("ambient").is_null(), c.expect_ambient) << c.args;
    EXPECT_EQ(out.at("augmented_query") != out.at("query"), c.expect_ambient) << c.args;
  }
}

}  // namespace
}  // namespace morvane::mcp
