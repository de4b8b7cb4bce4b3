// The project writer lock: a small JSON file (`.morvane/project.lock`) that
// serialises the writers of one project brain across threads and processes.
// It is not re-entrant: a second acquisition in the same process waits for
// the first to be released.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/ids.h"
#include "core/paths.h"

namespace morvane::brain {

inline constexpr std::chrono::seconds LOCK_TIMEOUT{15};
inline constexpr std::chrono::milliseconds LOCK_POLL_INTERVAL{150};
// The time-out message quotes at most this much of the holder's file.
inline constexpr std::size_t LOCK_MESSAGE_MAX_QUOTE = 4096;
inline constexpr const char* LOCK_TIMEOUT_PREFIX = "project writer lock held (timed out after ";

// A held lock. Move-only; releasing (destruction or release()) removes the
// lock file, but only while it is still the file this handle created.
class ProjectLock {
 public:
  // Takes the lock of `paths` for the operation labelled `command`, waiting
  // while a live holder has it. Creates the state directory (0700) when
  // missing. The file (0600) is written complete under a temporary name and
  // then linked into place, so no other acquirer ever sees it half-written:
  //   {"pid": N, "command": "...", "run_id": "..." | null,
  //    "started_at": "<RFC 3339>", "instance": "<holder instance>"}
  // A stale file (see lock_is_stale) is removed and the attempt repeated.
  // Throws morvane::Error: the I/O error of the state directory or the file,
  // or on time-out "project writer lock held (timed out after 15s); if the
  // holder crashed, run `morvane lock clear`.\n" followed by (at most 4 KiB
  // of) the holder's file. Blocks the calling thread for at most `timeout`
  // plus one attempt; every retry is bounded by that deadline.
  static ProjectLock acquire(const core::ProjectPaths& paths, std::string_view command,
                             const std::optional<core::RunId>& run_id);
  static ProjectLock acquire(const core::ProjectPaths& paths, std::string_view command,
                             const std::optional<core::RunId>& run_id, std::chrono::milliseconds timeout);

  ProjectLock(ProjectLock&& other) noexcept;
  ProjectLock& operator=(ProjectLock&& other) noexcept;
  ProjectLock(const ProjectLock&) = delete;
  ProjectLock& operator=(const ProjectLock&) = delete;
  ~ProjectLock();

  // Removes the lock file if it is still ours; never fails; idempotent.
  void release() noexcept;

  const std::filesystem::path& path() const { return path_; }
  bool armed() const { return armed_; }

 private:
  ProjectLock(std::filesystem::path path, dev_t dev, ino_t ino, std::string content)
      : path_(std::move(path)), content_(std::move(content)), dev_(dev), ino_(ino), armed_(true) {}
  std::filesystem::path path_;
  std::string content_;  // what this handle wrote: identifies its file
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  bool armed_ = false;
};

// Whether an existing lock file may be removed: it is unreadable, not UTF-8
// or not a lock payload; its pid is 0, above INT_MAX or names no process; or
// it records a holder instance that differs from the running process of
// that pid (a restarted server reusing its predecessor's pid). A live holder
// never expires, however old the file.
bool lock_is_stale(const std::filesystem::path& lock_path);

// This process's holder instance: its start time in clock ticks after boot
// (from /proc/self/stat), as text; "" when unknown.
std::string current_lock_instance();

}  // namespace morvane::brain
