// Path helpers shared by the bridge: canonical forms that never fail, and
// the guard that keeps every write of the bridge inside the folder it
// belongs to.
#pragma once

#include <filesystem>
#include <string_view>

namespace morvane::bridge {

// The canonical absolute form of `path` (links resolved), or `path` itself
// when it cannot be resolved (for instance it does not exist).
std::filesystem::path normalize_path(const std::filesystem::path& path);

// True when `path` equals `base` or lies below it, compared component by
// component (no resolution is done here).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

// Where `path` really lies: absolute, "." and ".." applied, and every
// symbolic link on the way resolved, also one whose target does not exist
// (a dangling link to a folder elsewhere must not count as a folder here).
// Only a dangling link in the last component is kept as it is: the bridge
// replaces a last component by rename, which never writes through a link.
// Components that do not exist are kept as written. Throws
// std::filesystem::filesystem_error for a link loop (more than 40 links) or
// a component that cannot be inspected.
std::filesystem::path resolve_path(const std::filesystem::path& path);

// Whether the guard follows a symbolic link in the last component of a path.
enum class LastLink {
  Follow,  // the write goes to what the link names (a file replaced by rename through a link kept inside)
  Keep,    // the write replaces or refuses the link itself, never what it names
};

// The guard of every bridge write. Resolves `path` with resolve_path (with
// `last` Keep, only its parent folder, the last name kept as written) and
// returns the result when it lies at or below the resolved `base`; throws
// morvane::Error "<action> <path>: resolves to <resolved>, outside <base>"
// otherwise, or "<action> <path>: <cause>" when it cannot be resolved.
// Callers create, replace or delete only the returned path, so a link such
// as `.claude -> ~/.ssh` in a repository someone else wrote never steers a
// write out of the workspace; links that stay inside are followed.
std::filesystem::path resolve_within_base(const std::filesystem::path& base, const std::filesystem::path& path,
                                          std::string_view action, LastLink last = LastLink::Follow);

}  // namespace morvane::bridge
