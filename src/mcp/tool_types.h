// Types the server hands to the tool layer.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/skills/skill_config.h"

namespace morvane::mcp {

// Where skills are searched; the skills catalogue owns the type.
using SkillConfig = bridge::SkillConfig;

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
