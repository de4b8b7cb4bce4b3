// Small helpers for the bridge tests: files made and read by code, skill
// folders, and an environment with no harness homes or credentials set.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"

namespace morvane::bridge::testing {

namespace fs = std::filesystem;

// Writes `text` to `path`, creating the parent folders.
inline fs::path write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
  return path;
}

// The whole contents of `path` ("" when it cannot be read).
inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A skill folder `dir` with a SKILL.md naming it `name`.
inline fs::path write_skill(const fs::path& dir, std::string_view name, std::string_view description = "does it") {
  write_file(dir / "SKILL.md",
             "---\nname: " + std::string(name) + "\ndescription: " + std::string(description) + "\n---\nBody\n");
  return dir;
}

// Clears every variable the catalogue reads and points HOME at `home`
// (nothing set when `home` is empty), for the lifetime of the object.
class SkillEnv {
 public:
  explicit SkillEnv(const fs::path& home) {
    static constexpr const char* VARS[] = {"USERPROFILE",    "MORVANE_HOME",  "CODEX_HOME",
                                           "CLAUDE_HOME",    "AGENTS_HOME",   "MORVANE_MODEL",
                                           "OPENAI_API_KEY", "ANTHROPIC_API_KEY", "CLAUDE_CODE_OAUTH_TOKEN"};
    for (const char* name : VARS) set(name, nullptr);
    set("HOME", home.empty() ? nullptr : home.c_str());
  }
  SkillEnv(const SkillEnv&) = delete;
  SkillEnv& operator=(const SkillEnv&) = delete;
  // Restores in reverse order, so a variable set twice gets its first value back.
  ~SkillEnv() {
    while (!vars_.empty()) vars_.pop_back();
  }
  void set(const char* name, const char* value) {
    vars_.push_back(std::make_unique<morvane::testing::ScopedEnv>(name, value));
  }

 private:
  std::vector<std::unique_ptr<morvane::testing::ScopedEnv>> vars_;
};

// A workspace and a home folder side by side in one temporary folder, with
// the catalogue's environment cleared and HOME pointing at that home.
class WorkspaceAndHomeTest : public ::testing::Test {
 protected:
  WorkspaceAndHomeTest() : workspace_(tmp_.path() / "ws"), home_(tmp_.path() / "home"), env_(home_) {
    fs::create_directories(workspace_);
    fs::create_directories(home_);
  }

  morvane::testing::TempDir tmp_;
  fs::path workspace_;
  fs::path home_;
  SkillEnv env_;
};

}  // namespace morvane::bridge::testing
