// Files and git repositories for tests that run git: git never reads the
// configuration of the machine or of the user running the tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/util/process.h"
#include "support/temp_dir.h"

namespace morvane::testing {

// HOME, XDG_CONFIG_HOME and git's global configuration point into a private
// directory, and the system configuration is skipped, for the life of the
// object.
struct IsolatedGit {
  TempDir home;
  ScopedEnv h{"HOME", home.path().c_str()};
  ScopedEnv x{"XDG_CONFIG_HOME", (home.path() / "xdg").c_str()};
  ScopedEnv g{"GIT_CONFIG_GLOBAL", (home.path() / "gitconfig").c_str()};
  ScopedEnv s{"GIT_CONFIG_NOSYSTEM", "1"};
};

// A fixed author and committer, for tests that commit.
struct GitIdentity {
  ScopedEnv an{"GIT_AUTHOR_NAME", "T"};
  ScopedEnv ae{"GIT_AUTHOR_EMAIL", "t@example.com"};
  ScopedEnv cn{"GIT_COMMITTER_NAME", "T"};
  ScopedEnv ce{"GIT_COMMITTER_EMAIL", "t@example.com"};
};

// Writes `content` to `p` as it is, creating the parent directories.
inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// Runs `git -C dir args...`; a git that fails (or runs past 30 seconds)
// fails the test.
inline void git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  util::ProcessOptions o;
  o.argv = {"git", "-C", dir.string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.timeout = std::chrono::seconds(30);
  util::ProcessResult r = util::run_process(o);
  ASSERT_TRUE(r.success()) << r.err;
}

}  // namespace morvane::testing
