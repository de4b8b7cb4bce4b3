// Standard error captured around a piece of test code.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace morvane::testing {

// Runs `fn` with standard error captured and returns what was written. The
// capture ends even when `fn` throws, so a later capture still works.
inline std::string capture_stderr(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  try {
    fn();
  } catch (...) {
    ::testing::internal::GetCapturedStderr();
    throw;
  }
  return ::testing::internal::GetCapturedStderr();
}

}  // namespace morvane::testing
