// Small helpers for the bridge tests: files made and read by code, skill
// folders, and an environment with no harness homes or credentials set.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/util/error.h"
#include "support/kill_and_reap.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace morvane::bridge::testing {

// The shared helpers (temporary folders, environment, error text) are found
// through this namespace too: `testing::TempDir` means the same thing here
// as in a file that sees only the shared namespace.
using namespace morvane::testing;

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

namespace detail {

// The first report of a child: one byte when it paused, or its whole
// message when it ended.
inline std::string read_all_from_first(int fd) {
  char c;
  ssize_t n;
  while ((n = ::read(fd, &c, 1)) < 0 && errno == EINTR) {
  }
  if (n <= 0) return "";
  if (c == 'p') return "p";
  return std::string(1, c) + morvane::testing::detail::read_all_from(fd);
}

}  // namespace detail

// A forked child that runs some work up to a point where it pauses, so the
// test can look at what it left half-done and then kill it there, the way
// a crash or an operator's kill -9 would. No timing is involved: the
// child reports over a pipe when it has paused and then blocks until it
// is killed.
class PausedChild {
 public:
  // Runs `work(pause)` in the child; calling `pause()` there stops it.
  // Returns once the child has paused; fails the test when the work ends
  // without pausing.
  explicit PausedChild(const std::function<void(const std::function<void()>& pause)>& work) {
    int ready[2];
    int hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) {
      ADD_FAILURE() << "pipe";
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      const auto pause = [&] {
        morvane::testing::detail::write_all_to(ready[1], "p");
        char c;
        // Returns only when the test has gone without killing us.
        while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
        }
        ::_exit(3);
      };
      std::string message = "work ended without pausing";
      try {
        work(pause);
      } catch (const std::exception& e) {
        message += std::string(": ") + e.what();
      }
      morvane::testing::detail::write_all_to(ready[1], message);
      ::_exit(1);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    const std::string report = detail::read_all_from_first(ready[0]);
    ::close(ready[0]);
    EXPECT_EQ(report, "p");
  }
  PausedChild(const PausedChild&) = delete;
  PausedChild& operator=(const PausedChild&) = delete;
  ~PausedChild() { kill(); }

  // Kills the child with SIGKILL and reaps it.
  void kill() {
    if (pid_ <= 0) return;
    morvane::testing::kill_and_reap(pid_);
    ::close(hold_);
  }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
};

}  // namespace morvane::bridge::testing
