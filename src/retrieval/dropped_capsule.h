// The dropped-capsule state: "dropped-recent.json" in a project's private
// cache directory, the list of memories recently left out of a context
// answer with the time each was dropped. Other programs of the family append
// to it; this system reads it, prunes it and consumes entries when a dropped
// memory is cited (the brain store then records a "retrieval.regret").
//
// Nothing is held in memory between calls. Every read-modify-write of the
// file happens under an exclusive flock() of the sibling file
// "dropped-recent.json.lock" (DroppedStateLock), which serialises threads
// and processes alike: an entry is handed out at most once, and entries
// that another writer appends under the same lock are never lost. The
// rewrite goes through a temporary file and rename, so a reader that takes
// no lock never sees a torn file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace morvane::retrieval {

inline constexpr const char* DROPPED_CAPSULE_FILE_NAME = "dropped-recent.json";
// Entries older than this many seconds before `now` are forgotten.
inline constexpr std::uint64_t DROPPED_WINDOW_SECONDS = 7200;
// At most this many entries (the newest in file order) are considered.
inline constexpr std::size_t DROPPED_MAX_ENTRIES = 200;
// The lock file beside the state file: the state file's name plus this.
inline constexpr const char* DROPPED_LOCK_SUFFIX = ".lock";
// Longest wait for another writer's lock; past it a consumer gives up (and
// consumes nothing) rather than hold its thread without bound.
inline constexpr std::chrono::seconds DROPPED_LOCK_TIMEOUT{5};

struct DroppedEntry {
  std::string memory_id;
  std::uint64_t dropped_at = 0;  // Unix seconds (UTC)

  friend bool operator==(const DroppedEntry&, const DroppedEntry&) = default;
};

// The file's contents; `entries` in file order, oldest first.
struct DroppedCapsuleState {
  std::vector<DroppedEntry> entries;

  friend bool operator==(const DroppedCapsuleState&, const DroppedCapsuleState&) = default;
};

// Reads the state from `path`. The file must be UTF-8 JSON holding one
// object; "entries" (optional) an array of objects each with a string
// "memory_id" and a non-negative 64-bit integer "dropped_at"; other keys are
// ignored. A missing, unreadable or malformed file (including a key repeated
// in one object or any entry breaking these rules) reads as an empty state
// as a whole. Never fails; a symbolic link at `path` is not followed.
DroppedCapsuleState load(const std::filesystem::path& path);

// Writes `state` compactly ({"entries":[{"memory_id":..,"dropped_at":..}]},
// keys in that order) to `path`, creating missing parent directories with
// mode 0700 and replacing the file (mode 0600) through a temporary file and
// rename. Failures are ignored.
void save(const std::filesystem::path& path, const DroppedCapsuleState& state);

// An exclusive lock on the state file at `state_path`: an flock() of
// `state_path` + DROPPED_LOCK_SUFFIX, created (0600, never through a
// symbolic link) when missing. Every writer of the file, of this program or
// another, reads, changes and rewrites it only while holding this lock.
// Move-only; released on destruction.
class DroppedStateLock {
 public:
  // Waits up to `timeout` for the lock; nullopt when the wait times out.
  // When the lock file cannot be opened (typically a read-only directory,
  // where nobody can rewrite the state either) the lock returned holds
  // nothing: held() is false. Thread-safe.
  static std::optional<DroppedStateLock> acquire(const std::filesystem::path& state_path,
                                                 std::chrono::milliseconds timeout = DROPPED_LOCK_TIMEOUT);

  DroppedStateLock(DroppedStateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DroppedStateLock& operator=(DroppedStateLock&&) = delete;
  DroppedStateLock(const DroppedStateLock&) = delete;
  DroppedStateLock& operator=(const DroppedStateLock&) = delete;
  ~DroppedStateLock();

  bool held() const { return fd_ >= 0; }

 private:
  explicit DroppedStateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Looks for `memory_id` among the entries of dir/"dropped-recent.json" that
// are inside the window (dropped_at >= now - 7200, or every entry when now is
// below 7200; future entries stay) and, of those, the last 200 in file
// order. On a match the first matching entry is removed, the remaining pruned
// entries are saved back and the removed entry is returned (even if the save
// failed). Without a match nothing is written and nullopt is returned; a
// missing directory or file is never created. A match is confirmed and
// consumed under DroppedStateLock; when another writer keeps that lock past
// DROPPED_LOCK_TIMEOUT, nothing is consumed and nullopt is returned. Never fails. Thread-safe, also against
// other processes that follow the lock.
std::optional<DroppedEntry> take_if_dropped(const std::filesystem::path& dir, const std::string& memory_id,
                                            std::uint64_t now);

}  // namespace morvane::retrieval
