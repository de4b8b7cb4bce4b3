// The files a process still holds open after they were removed from a
// folder (renamed over or deleted), from /proc/<pid>/fd.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>

namespace morvane::testing {

// The files under `dir` removed from it that the process whose descriptors
// are listed in `fd_dir` holds open, told apart by device and inode.
inline std::set<std::pair<dev_t, ino_t>> removed_files_held_in(const std::filesystem::path& fd_dir,
                                                               const std::filesystem::path& dir) {
  static const std::string REMOVED = " (deleted)";
  std::set<std::pair<dev_t, ino_t>> files;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fd_dir, ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    if (link_ec || target.rfind(dir.string(), 0) != 0 || target.size() < REMOVED.size() ||
        target.compare(target.size() - REMOVED.size(), REMOVED.size(), REMOVED) != 0) {
      continue;
    }
    struct stat st {};
    if (::stat(fd.path().c_str(), &st) == 0) files.emplace(st.st_dev, st.st_ino);
  }
  return files;
}

// The files under `dir` removed from it that process `pid` holds open.
inline std::set<std::pair<dev_t, ino_t>> removed_files_held(pid_t pid, const std::filesystem::path& dir) {
  return removed_files_held_in("/proc/" + std::to_string(pid) + "/fd", dir);
}

// The files under `dir` removed from it that this process holds open.
inline std::set<std::pair<dev_t, ino_t>> removed_files_held(const std::filesystem::path& dir) {
  return removed_files_held_in("/proc/self/fd", dir);
}

}  // namespace morvane::testing
