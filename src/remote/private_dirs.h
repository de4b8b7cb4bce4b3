// Directories the server owns (brains, checkouts) are private to its account.
#pragma once

#include <filesystem>

namespace morvane::remote {

// Creates `path` and its missing parents; the directories it creates get mode
// 0700 (the umask cannot widen or narrow it). An existing directory is no
// error. Throws morvane::Error whose message is only the operating system's
// cause, so callers can word the context ("create brain dir: <cause>").
void create_private_dirs(const std::filesystem::path& path);

}  // namespace morvane::remote
