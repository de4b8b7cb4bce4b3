// Path helpers shared by the bridge: canonical forms that never fail.
#pragma once

#include <filesystem>

namespace morvane::bridge {

// The canonical absolute form of `path` (links resolved), or `path` itself
// when it cannot be resolved (for instance it does not exist).
std::filesystem::path normalize_path(const std::filesystem::path& path);

// True when `path` equals `base` or lies below it, compared component by
// component (no resolution is done here).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace morvane::bridge
