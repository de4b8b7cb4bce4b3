// Folders built under a temporary name beside their final place and renamed
// into it only when whole, so that a failed or killed copy never leaves a
// half-made folder under the real name.
//
// A staging folder is named ".<final name>.new-<16 hex digits>" (an old
// tree moved aside during a replacement: ".<final name>.old-<16 hex>"). Its
// writer holds an exclusive flock on the folder for as long as it works on
// it; the kernel drops the lock when the writer exits or is killed, which is
// how a later run tells a stale staging folder from one still being written,
// across processes and pid namespaces alike. Skill discovery and the
// extension registry never list these names.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/util/fd.h"

namespace morvane::bridge {

// True for names of the staging form above.
bool is_staging_name(std::string_view name);

// Removes the staging folders in `dir` whose writer is gone (their lock can
// be taken). Folders still locked by a live writer are left alone. Best
// effort: a folder that cannot be listed or removed is left for a later run.
void remove_stale_staging(const std::filesystem::path& dir);

// One staging folder for `destination`. Not copyable; the destructor
// removes the folder unless it was committed. Not thread-safe.
class StagedDir {
 public:
  // Creates the empty staging folder beside `destination` (0777 less the
  // umask) and locks it. `destination` must be a resolved path: no link in
  // it is followed from here on. Throws morvane::Error
  // "create <staging path>: <cause>".
  explicit StagedDir(const std::filesystem::path& destination);
  StagedDir(const StagedDir&) = delete;
  StagedDir& operator=(const StagedDir&) = delete;
  ~StagedDir();

  // The staging folder to fill.
  const std::filesystem::path& path() const { return path_; }

  // Renames the staging folder to the destination, which must not exist.
  // Throws morvane::Error "create <destination>: <cause>" (for instance
  // "File exists" when something appeared there meanwhile); the staging
  // folder is then removed by the destructor.
  void commit_new();

  // Puts the staging folder in place of the existing destination (a folder,
  // or a file in the way) in one step (an atomic exchange, or two renames
  // where the file system has no exchange) and then removes the old tree. Throws morvane::Error
  // "replace <destination>: <cause>" when the swap fails, leaving the
  // destination as it was. Once the swap is done the call succeeds: an old
  // tree that cannot be removed (entirely) stays under a staging name, no
  // longer locked, for a later run to reclaim.
  void commit_replace();

 private:
  std::filesystem::path destination_;
  std::filesystem::path path_;
  std::optional<util::Fd> lock_;  // held while the folder is ours to fill
  bool committed_ = false;
};

}  // namespace morvane::bridge
