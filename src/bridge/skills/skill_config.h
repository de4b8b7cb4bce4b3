// Where the skills catalogue searches for skills. Built by the server (or any
// caller of the tool layer) and only read by the catalogue.
#pragma once

#include <filesystem>
#include <vector>

namespace morvane::bridge {

struct SkillConfig {
  std::vector<std::filesystem::path> extra_roots;  // searched last, in order
  bool enabled = true;                             // false: no skill roots at all
  bool workspace_roots = true;                     // the workspace's skill folders
  bool user_roots = true;                          // the user's harness homes and plugin caches
};

}  // namespace morvane::bridge
