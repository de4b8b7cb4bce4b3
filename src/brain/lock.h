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
// lock file, but only while it is still the file this handle created. The
// handle keeps that file open, so releasing needs no new descriptor and
// works when the process has none left.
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

  // Removes the lock file if it is still ours; never fails, opens nothing;
  // idempotent.
  void release() noexcept;

  const std::filesystem::path& path() const { return path_; }
  bool armed() const { return fd_ >= 0; }

 private:
  ProjectLock(std::filesystem::path path, int fd, dev_t dev, ino_t ino)
      : path_(std::move(path)), fd_(fd), dev_(dev), ino_(ino) {}
  std::filesystem::path path_;
  int fd_ = -1;  // our lock file, open while armed: its identity stays unique
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// Whether an existing lock file may be removed: it is unreadable, not UTF-8
// or not a lock payload; its pid is 0, above INT_MAX or names no process; or
// it records a holder instance that differs from the running process of
// that pid (a restarted server reusing its predecessor's pid). A live holder
// never expires, however old the file.
bool lock_is_stale(const std::filesystem::path& lock_path);

// Whether the process recorded as `pid` has ended: no process has that pid
// (0 and pids above INT_MAX never name one), or `instance`, when not empty,
// differs from the start time of the process that has it now. For files
// that name their writer (lock files, temporaries).
bool recorded_process_gone(std::uint64_t pid, const std::string& instance);

// This process's holder instance: its start time in clock ticks after boot
// (from /proc/self/stat), as text; "" when unknown.
std::string current_lock_instance();

}  // namespace morvane::brain
