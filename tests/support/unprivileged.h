// Running a piece of a test as the unprivileged account. Root passes every
// permission check, so a read-only or unreadable folder only shows its
// effect to others; the tests run as root (here and in CI), and the part
// that needs the permissions to bind runs in a forked child that has given
// its rights up, reporting back over a pipe.
#pragma once

#include <errno.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/util/error.h"
#include "support/error_text.h"

namespace morvane::testing {

// The account the permission cases run as ("nobody").
inline constexpr uid_t NOBODY_ID = 65534;

// Gives `path` and everything below it to the unprivileged account (links
// themselves, never what they point at). Needs root; a no-op otherwise,
// as the tests then already run unprivileged.
inline void give_to_nobody(const std::filesystem::path& path) {
  if (::geteuid() != 0) return;
  ASSERT_EQ(::lchown(path.c_str(), NOBODY_ID, NOBODY_ID), 0) << path;
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      ASSERT_EQ(::lchown(entry.path().c_str(), NOBODY_ID, NOBODY_ID), 0) << entry.path();
    }
  }
}

namespace detail {

inline void write_all_to(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

inline std::string read_all_from(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace detail

// Runs `fn` in a forked child as the unprivileged account (already so when
// the test is not root) and returns the text it returned. The child shares
// nothing with the test afterwards but the files it changed, so `fn` must
// not use gtest assertions: whatever it found goes into the returned text.
// A child that cannot drop its rights, throws, or dies fails the test; the
// text then says why.
inline std::string run_as_nobody(const std::function<std::string()>& fn) {
  int out[2];
  if (::pipe(out) != 0) {
    ADD_FAILURE() << "pipe";
    return "";
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(out[0]);
    ::close(out[1]);
    ADD_FAILURE() << "fork";
    return "";
  }
  if (pid == 0) {
    ::close(out[0]);
    int status = 0;
    std::string report;
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY_ID) != 0 || ::setuid(NOBODY_ID) != 0)) {
      report = "cannot drop privileges";
      status = 2;
    } else if (::geteuid() == 0) {
      report = "still root after dropping privileges";
      status = 2;
    } else {
      try {
        report = fn();
      } catch (const std::exception& e) {
        report = std::string("unexpected exception: ") + e.what();
        status = 3;
      } catch (...) {
        report = "unexpected exception";
        status = 3;
      }
    }
    detail::write_all_to(out[1], report);
    ::_exit(status);
  }
  ::close(out[1]);
  std::string report = detail::read_all_from(out[0]);
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << report;
  return report;
}

// Runs `fn` as the unprivileged account (see run_as_nobody) and returns the
// message of the morvane::Error it threw, "<no error>" when it returned.
inline std::string error_as_nobody(const std::function<void()>& fn) {
  return run_as_nobody([&] { return error_of(fn); });
}

}  // namespace morvane::testing
