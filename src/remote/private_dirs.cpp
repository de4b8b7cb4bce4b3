/*
 * Creates a directory path from the top down, one mkdir per component, so a parent is in place
 * before its child is tried.
 */
#include "remote/private_dirs.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "core/util/error.h"

namespace morvane::remote {

void create_private_dirs(const std::filesystem::path& path) {
  if (path.empty()) throw Error("empty path");
  std::filesystem::path prefix;
  for (const auto& part : path.lexically_normal()) {
    prefix /= part;
    if (part.empty() || part == "/" || part == "." || part == "..") continue;
    if (::mkdir(prefix.c_str(), 0700) == 0) {
      // The umask may have cleared owner bits in mkdir: under 0200, mode 0700 becomes 0500.
      if (::chmod(prefix.c_str(), 0700) != 0) throw Error(std::strerror(errno));
      continue;
    }
    const int err = errno;
    if (err != EEXIST) throw Error(std::strerror(err));
    struct stat st {};
    // stat follows links, so a link to a directory is accepted.
    if (::stat(prefix.c_str(), &st) != 0) throw Error(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) throw Error(std::strerror(ENOTDIR));
  }
}

}  // namespace morvane::remote
