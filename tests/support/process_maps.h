// Whether this process has a file mapped into memory, from /proc/self/maps.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace morvane::testing {

// Whether any mapping of this process is of the file at `path` (as SQLite's
// memory map of a database would be).
inline bool process_maps(const std::filesystem::path& path) {
  std::ifstream maps("/proc/self/maps");
  const std::string name = std::filesystem::canonical(path).string();
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= name.size() && line.compare(line.size() - name.size(), name.size(), name) == 0) return true;
  }
  return false;
}

}  // namespace morvane::testing
