// Types the server hands to the tool layer.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace morvane::mcp {

// Where skills are searched. Built by the server; read only by the skills
// catalogue.
struct SkillConfig {
  std::vector<std::filesystem::path> extra_roots;  // searched last
  bool enabled = true;                             // false: no skill roots at all
  bool workspace_roots = true;                     // the workspace's skill folders
  bool user_roots = true;                          // the user's harness homes
};

// An ordered set of tool names. Its presence puts the tool layer into remote
// mode.
struct ToolAllowlist {
  std::vector<std::string> names;  // in order, distinct

  bool contains(std::string_view name) const {
    for (const auto& n : names) {
      if (n == name) return true;
    }
    return false;
  }
};

}  // namespace morvane::mcp
