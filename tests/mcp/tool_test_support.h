// A fixture for tool handlers: a fresh project brain in a temporary
// workspace, no per-user brain, no embedder and no model engine, and helpers
// that call a tool through the router.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "brain/project.h"
#include "core/paths.h"
#include "core/util/error.h"
#include "embed/engine_factory.h"
#include "mcp/call_tool.h"
#include "support/temp_dir.h"

namespace morvane::mcp {

// The failure text of a tool call through the router on `root`, or
// "<no error>" when it succeeds.
inline std::string tool_error(std::string_view tool, nlohmann::json args, const std::filesystem::path& root) {
  try {
    call_tool(tool, std::move(args), root, SkillConfig{});
  } catch (const morvane::Error& e) {
    return e.what();
  }
  return "<no error>";
}

class ToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core::pin_discover_to_root();
    embed::set_engine_factory(embed::EngineFactory{});
    brain::init_project_at_root(root(), false);
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  nlohmann::json call(std::string_view tool, nlohmann::json args) {
    return call_tool(tool, std::move(args), root(), SkillConfig{});
  }
  // The failure text of a call, or "<no error>".
  std::string error_of(std::string_view tool, nlohmann::json args) { return tool_error(tool, std::move(args), root()); }

  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().c_str()};
  testing::ScopedEnv user_brain_{"MORVANE_USER_BRAIN", "0"};
  testing::ScopedEnv embedder_{"MORVANE_BRAIN_EMBEDDER", "none"};
  testing::TempDir dir_;
};

}  // namespace morvane::mcp
