// Helpers shared by the server policy tests: file writing and error capture,
// besides the shared temporary directory and environment helpers.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "core/util/error.h"
#include "support/error_text.h"
#include "support/temp_dir.h"

namespace morvane::remote::testing {

// The shared helpers (temporary folders, environment, error text) are found
// through this namespace too: `testing::TempDir` means the same thing here
// as in a file that sees only the shared namespace.
using namespace morvane::testing;

using morvane::testing::error_of;
using morvane::testing::ScopedEnv;
using morvane::testing::TempDir;

inline void write_file(const std::filesystem::path& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
  }
  ::chmod(path.c_str(), mode);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

}  // namespace morvane::remote::testing
