// Temporary files that show whether their writer is still alive.
//
// A writer holds an exclusive flock(2) on its temporary file from the moment
// it exists until it is renamed into place or removed. The kernel drops the
// lock when the writer's process ends, however it ends (SIGKILL included),
// so a later run can tell a file still being written from one left behind
// by a writer that is gone. Process ids in file names cannot tell that:
// they are reused. The lock belongs to the open file, so it also tells two
// threads of one process apart.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/fd.h"

namespace morvane::util {

// One locked temporary file. Move-only. When it ends without rename_to() or
// keep(), the file is removed (only while the path still names this file).
class LockedFile {
 public:
  // Creates a new file `dir/<prefix><pid>-<n><suffix>` (never an existing
  // one, never through a symbolic link) with `mode`, locked. Throws
  // morvane::Error("create <path>: <cause>").
  static LockedFile create_unique(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix,
                                  mode_t mode = 0600);

  // Opens `path`, creating it when missing (never through a symbolic link),
  // and locks it without waiting. nullopt when a live writer holds it.
  // Throws morvane::Error("open <path>: <cause>") on other failures.
  static std::optional<LockedFile> try_open(const std::filesystem::path& path, mode_t mode = 0600);

  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&&) = delete;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

  // Renames the file over `target` while still holding the lock; the file is
  // no longer a temporary afterwards. Throws morvane::Error("rename <path>:
  // <cause>"); the temporary is then still owned.
  void rename_to(const std::filesystem::path& target);
  // Leaves the file in place when this object ends (a partial download kept
  // for the next attempt). The lock is released at the end all the same.
  void keep() noexcept { owned_ = false; }
  // Removes the file now, if the path still names it. Never fails.
  void remove() noexcept;

 private:
  LockedFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}

  Fd fd_;
  std::filesystem::path path_;
  bool owned_ = true;
};

// Removes every regular file directly in `dir` whose name passes
// `is_temporary` and that no live writer holds locked (see above). Symbolic
// links and files that cannot be opened are left alone. Returns the number
// removed. Never throws.
std::size_t reclaim_stale_files(const std::filesystem::path& dir,
                                const std::function<bool(std::string_view name)>& is_temporary);

}  // namespace morvane::util
