// The context tool's workspace hints: collected and appended to the query
// unless the argument, the project setting or the environment turns them
// off.
#include <gtest/gtest.h>

#include <fstream>

#include "brain/memory_add.h"
#include "mcp/ambient_test_support.h"
#include "mcp/tools/context_tool.h"
#include "support/temp_dir.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;
using testing::ScopedEnv;

// SetUp leaves one memory that matches the query and one freshly written file, so a run has
// something to retrieve and something to hint at. The run helper sets the query last, so a case's
// own arguments can't replace it.
class ContextAmbient : public AmbientToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    brain::add_memory(dir_.path(), core::MemoryScope::Project, core::MemoryKind::Fact,
                      "cmake builds go into the build directory.");
    std::ofstream(dir_.path() / "notes.md") << "cmake notes\n";
  }
  json run(json args) {
    args["query"] = "cmake build";
    // A null reranker keeps the test on plain retrieval.
    return brain_context_tool(dir_.path(), args, nullptr);
  }
};

TEST_F(ContextAmbient, OnByDefaultTheQueryCarriesTheWorkspaceSuffix) {
  json out = run(json::object());
  ASSERT_EQ(out.at("ok"), true) << out.dump();
  EXPECT_EQ(out.at("query"), "cmake build");
  // The hint goes on a line of its own after the query; the branch is null here, so the suffix
  // names just the recent file.
  EXPECT_EQ(out.at("augmented_query"), "cmake build\n[workspace: recent: notes.md]");
  ASSERT_TRUE(out.at("ambient").is_object());
  EXPECT_EQ(out.at("ambient").at("recent_files"), json::array({"notes.md"}));
  EXPECT_TRUE(out.at("ambient").at("branch").is_null());
}

TEST_F(ContextAmbient, SwitchedOffByTheArgumentTheProjectOrTheEnvironment) {
  for (const AmbientSwitchCase& c : switch_cases()) {
    set_project_ambient(c.project_on);
    // Scoped to one pass of the loop, so each case runs under its own environment value.
    ScopedEnv env("MORVANE_BRAIN_AMBIENT", c.env);
    json out = run(c.args);
    ASSERT_EQ(out.at("ok"), true) << out.dump();
    EXPECT_EQ(!out.at("ambient").is_null(), c.expect_ambient) << c.args;
    EXPECT_EQ(out.at("augmented_query") != out.at("query"), c.expect_ambient) << c.args;
  }
}

}  // namespace
}  // namespace morvane::mcp
