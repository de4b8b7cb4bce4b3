// The dropped-capsule state: "dropped-recent.json" in a project's private
// cache directory, the list of memories recently left out of a context
// answer with the time each was dropped. Other programs of the family append
// to it; this system reads it, prunes it and consumes entries when a dropped
// memory is cited (the brain store then records a "retrieval.regret").
//
// Nothing is held in memory between calls and no lock is taken; each call is
// one read and at most one rewrite. The rewrite goes through a temporary file
// and rename, so a concurrent reader (or a writer of another program) never
// sees a torn file. All functions are thread-safe in the sense that they
// share no state; two concurrent consumers of one file may both see an entry.
#pragma once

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

// Looks for `memory_id` among the entries of dir/"dropped-recent.json" that
// are inside the window (dropped_at >= now - 7200, or every entry when now is
// below 7200; future entries stay) and, of those, the last 200 in file
// order. On a match the first matching entry is removed, the remaining pruned
// entries are saved back and the removed entry is returned (even if the save
// failed). Without a match nothing is written and nullopt is returned; a
// missing directory or file is never created. Never fails.
std::optional<DroppedEntry> take_if_dropped(const std::filesystem::path& dir, const std::string& memory_id,
                                            std::uint64_t now);

}  // namespace morvane::retrieval
