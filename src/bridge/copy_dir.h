// Copying skill folders between harness folders and the workspace extension
// registry, and replacing an existing copy only when the caller forces it.
//
// The copy never follows a symbolic link inside the source tree (links are
// skipped, so a skill cannot pull in files from elsewhere on the machine),
// leaves out version-control, build and cache folders, gives copied files
// their permission bits masked to 0777 (no set-id or sticky bits), and stops
// at the limits of `CopyLimits`. The top-level source and destination paths
// themselves are resolved normally.
//
// All functions run synchronously in the calling thread, take no locks and
// throw morvane::Error with the message texts given below on failure. They
// are safe to call from several threads on unrelated trees; concurrent
// changes to the same trees are not coordinated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

namespace morvane::bridge {

// Bounds on one copy, so a hostile or runaway tree cannot fill the disk or
// recurse without end. Exceeding one fails the copy.
struct CopyLimits {
  // Folder levels below the source root.
  std::size_t max_depth = 32;
  // Files and folders copied, in total.
  std::size_t max_entries = 20000;
  // File bytes copied, in total.
  std::uint64_t max_bytes = 256ull * 1024 * 1024;
};

// True for the entry names a copy leaves out (".git", ".hg", ".svn",
// "target", "__pycache__", "node_modules"), compared with ASCII letters
// lowercased.
bool is_excluded_copy_name(std::string_view name);

// Copies the tree below `source` into `destination`, creating the
// destination and its missing ancestors (0777 less the umask). Files already
// in the destination are replaced when the source has them and left in place
// otherwise; a symbolic link met in the destination is never written
// through. Refuses ("refusing to copy {} into {}") when the two paths are the
// same folder or one lies inside the other. Other failures: "create {}: {}",
// "scan {}: {}", "read dir entry: {}", "invalid path {}" (an entry name that
// is not UTF-8), "copy {}: {}", and "copy {}: ..." naming the limit that was
// exceeded. A failure part-way leaves what was copied so far.
void copy_dir(const std::filesystem::path& source, const std::filesystem::path& destination,
              const CopyLimits& limits = {});

// What copy_dir_with_replace does besides the copy itself.
struct ReplaceOptions {
  CopyLimits limits;
  // Runs on the finished copy under its temporary name, before it is put in
  // place (to add files that belong with it); an exception from it abandons
  // the copy and passes through.
  std::function<void(const std::filesystem::path& staged)> complete;
};

// Copies `source` to `destination`, never creating, replacing or removing
// anything that resolves outside `base` (links on the way are resolved
// first; see resolve_within_base). When the destination exists it is
// replaced only with `force`, only when it is not itself a symbolic link and
// only when its canonical path lies at or below the canonical `guard`.
//
// The copy is made in a staging folder beside the destination (see
// staging.h) and renamed into place only when whole, for a new destination
// as well as a replacement; stale staging folders left there by killed runs
// are removed first. So the destination ends either as it was (the call
// throws) or wholly the new copy (the call returns), also when the old tree
// cannot be removed afterwards: it then stays under a staging name for a
// later run to reclaim.
//
// Failures, checked in this order: "{} is not a directory" (source),
// "refusing to copy {} into {}", "create {}: resolves to {}, outside {}" or
// "replace {}: resolves to ..." (the destination outside `base`),
// "{} exists; pass --force to replace", "inspect {}: {}", "refusing to
// remove symlink {}", "resolve {}: {}" (destination, then guard), "refusing
// to remove {}", "create {}: {}" (a folder on the way or the staging
// folder), the copy's messages, what `complete` throws, and "create {}: {}"
// or "replace {}: {}" when the finished copy cannot be renamed into place.
void copy_dir_with_replace(const std::filesystem::path& source, const std::filesystem::path& destination,
                           const std::filesystem::path& base, const std::filesystem::path& guard, bool force,
                           const ReplaceOptions& options = {});

// Removes the folder `path` recursively, but only when it is not a symbolic
// link and its canonical path lies at or below the canonical `guard`.
// Links inside the tree are removed, never followed. Failures:
// "inspect {}: {}", "refusing to remove symlink {}", "resolve {}: {}",
// "refusing to remove {}", "remove {}: {}".
void remove_dir_checked(const std::filesystem::path& path, const std::filesystem::path& guard);

}  // namespace morvane::bridge
