// A fixture for the tools that collect workspace hints (the context and the
// benchmark context tool): git kept away from the machine's configuration,
// the environment switch unset, and the cases of the switches both tools
// follow.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config_file.h"
#include "mcp/tool_test_support.h"
#include "support/git_env.h"

namespace morvane::mcp {

struct AmbientSwitchCase {
  nlohmann::json args;
  bool project_on;      // the project's [broker] ambient setting
  const char* env;      // MORVANE_BRAIN_AMBIENT; nullptr: unset
  bool expect_ambient;  // hints collected
};

class AmbientToolTest : public ToolTest {
 protected:
  void set_project_ambient(bool on) {
    const auto path = root() / ".morvane" / "project.toml";
    core::ProjectConfig config = core::load_project_config(path);
    config.broker.ambient = on;
    core::save_project_config(path, config);
  }

  // An explicit "include_ambient": false, the project's setting or the
  // environment switch turn the hints off; "include_ambient": true cannot
  // switch them on.
  static std::vector<AmbientSwitchCase> switch_cases() {
    using nlohmann::json;
    return {
        {json{{"include_ambient", false}}, true, nullptr, false},
        {json{{"include_ambient", "false"}}, true, nullptr, false},
        {json{{"include_ambient", "no"}}, true, nullptr, false},
        {json{{"include_ambient", true}}, false, nullptr, false},
        {json{{"include_ambient", true}}, true, " OFF ", false},
        {json::object(), false, "yes", true},  // the environment overrides the setting
        {json{{"include_ambient", "maybe"}}, true, nullptr, true},
    };
  }

  morvane::testing::IsolatedGit git_env_;
  morvane::testing::GitIdentity identity_;
  morvane::testing::ScopedEnv ambient_{"MORVANE_BRAIN_AMBIENT", nullptr};
};

}  // namespace morvane::mcp
