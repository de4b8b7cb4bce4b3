// The benchmark context tool's workspace hints: collected, reported under
// "ambient" and appended to the benchmark query, unless the argument, the
// project setting or the environment turns them off.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "mcp/ambient_test_support.h"

namespace morvane::mcp {
namespace {

using morvane::testing::git;
using morvane::testing::ScopedEnv;
using nlohmann::json;

constexpr const char* TASK = "build-pov-ray: render the scene";

// Each test starts from the same small workspace holding one file, notes.md, so the hints that a
// test expects can be written out exactly.
class BenchmarkAmbient : public AmbientToolTest {
 protected:
  void SetUp() override {
    ToolTest::SetUp();
    morvane::testing::write_file(root() / "notes.md", "render notes\n");
  }
  json context(json args) {
    // Set after the caller's arguments, so the shared task replaces a `task` they may hold.
    args["task"] = TASK;
    json out = call("morvane_benchmark_context", std::move(args));
    // EXPECT and not ASSERT: the fatal form returns without a value, which a method that returns
    // json cannot do.
    EXPECT_TRUE(out.contains("playbook_markdown")) << out.dump();
    return out;
  }
};

TEST_F(BenchmarkAmbient, OnByDefaultReportedAndAppendedToTheQuery) {
  const json on = context(json::object());
  ASSERT_TRUE(on.at("ambient").is_object()) << on.dump();
  // The workspace is no git repository here: the branch is null, but the status is still an array,
  // only empty.
  EXPECT_TRUE(on.at("ambient").at("branch").is_null());
  EXPECT_EQ(on.at("ambient").at("recent_files"), json::array({"notes.md"}));
  EXPECT_EQ(on.at("ambient").at("git_status"), json::array());
  EXPECT_GT(on.at("ambient").at("collected_at_unix").get<std::uint64_t>(), 0u);

  // The same call without hints gives the bare query. The next check then pins just the suffix,
  // whatever the rest of the query holds.
  const json off = context(json{{"include_ambient", false}});
  EXPECT_TRUE(off.at("ambient").is_null());
  EXPECT_EQ(on.at("query"), off.at("query").get<std::string>() + "\n[workspace: recent: notes.md]");
  EXPECT_EQ(on.at("task"), off.at("task"));
}

TEST_F(BenchmarkAmbient, BranchAndChangedFilesOfAGitWorkspace) {
  morvane::testing::write_file(root() / "scene.pov", "camera {}\n");
  git(root(), {"init", "-q"});
  git(root(), {"add", "scene.pov"});
  git(root(), {"commit", "-q", "-m", "scene"});
  git(root(), {"checkout", "-q", "-b", "render-fix"});
  // Changed after the commit and not staged, which git's short status shows as " M": the first
  // column is the index, the second the working tree.
  morvane::testing::write_file(root() / "scene.pov", "camera { location <0, 1, -3> }\n");

  const json out = context(json::object());
  ASSERT_TRUE(out.at("ambient").is_object()) << out.dump();
  EXPECT_EQ(out.at("ambient").at("branch"), "render-fix");
  // Searched for instead of comparing the whole list, since notes.md is never added to git and may
  // be listed too.
  EXPECT_NE(std::find(out.at("ambient").at("git_status").begin(), out.at("ambient").at("git_status").end(),
                      json{{"flag", " M"}, {"path", "scene.pov"}}),
            out.at("ambient").at("git_status").end())
      << out.at("ambient").dump();
  const std::string query = out.at("query");
  EXPECT_NE(query.find("\n[workspace: branch=render-fix | recent: "), std::string::npos) << query;
  EXPECT_NE(query.find(" M scene.pov"), std::string::npos) << query;
}

TEST_F(BenchmarkAmbient, SwitchedOffByTheArgumentTheProjectOrTheEnvironment) {
  for (const AmbientSwitchCase& c : switch_cases()) {
    // Set anew for each case, so that the project setting of the case before does not carry over.
    set_project_ambient(c.project_on);
    ScopedEnv env("MORVANE_BRAIN_AMBIENT", c.env);
    const json out = context(c.args);
    EXPECT_EQ(!out.at("ambient").is_null(), c.expect_ambient) << c.args;
    // The report and the query suffix must agree: hints that are switched off may not reach the
    // query either.
    const bool suffixed = out.at("query").get<std::string>().find("\n[workspace: ") != std::string::npos;
    EXPECT_EQ(suffixed, c.expect_ambient) << c.args;
  }
}

}  // namespace
}  // namespace morvane::mcp
