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
#include "support/temp_dir.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

class ContextAmbient : public ::testing::Test {
 protected:
  void SetUp() override {
    core::pin_discover_to_root();
    embed::set_engine_factory(embed::EngineFactory{});
    brain::init_project_at_root(dir_.path(), false);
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

  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
  ScopedEnv xdg_{"XDG_CONFIG_HOME", (home_.path() / "xdg").c_str()};
  ScopedEnv git_global_{"GIT_CONFIG_GLOBAL", (home_.path() / "gitconfig").c_str()};
  ScopedEnv git_system_{"GIT_CONFIG_NOSYSTEM", "1"};
  ScopedEnv user_brain_{"MORVANE_USER_BRAIN", "0"};
  ScopedEnv embedder_{"MORVANE_BRAIN_EMBEDDER", "none"};
  ScopedEnv ambient_{"MORVANE_BRAIN_AMBIENT", nullptr};
  TempDir dir_;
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
