// The per-project cache directory. Without a per-user directory the cache
// lives under the system temporary directory, which every user can write:
// a fixed shared name there could be pre-created or symlinked by another
// user, so the fallback is a directory of the effective user's own, created
// 0700 and checked before use.
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/paths.h"
#include "core/util/error.h"
#include "core/util/fs.h"

namespace fs = std::filesystem;

namespace morvane::core {
namespace {

constexpr const char* CACHE_DIR_NAME = "cache";
constexpr const char* TEMP_CACHE_PREFIX = "morvane-cache-";
constexpr mode_t PRIVATE_DIR_MODE = 0700;

fs::path temp_base_dir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || tmp.empty()) tmp = "/tmp";
  return tmp / (TEMP_CACHE_PREFIX + std::to_string(::geteuid()));
}

[[noreturn]] void unsafe(const fs::path& dir, const std::string& why) {
  throw Error("unsafe cache dir " + display_path(dir) + ": " + why);
}

// Creates `dir` (its parent must exist) with mode 0700 unless it exists.
void make_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), PRIVATE_DIR_MODE) != 0 && errno != EEXIST) {
    throw Error("create cache dir " + display_path(dir) + ": " + std::strerror(errno));
  }
}

// Refuses anything but a real directory owned by the effective user; with
// `narrow`, group/other access is taken away.
void check_private_dir(const fs::path& dir, bool narrow) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) unsafe(dir, std::strerror(errno));
  if (S_ISLNK(st.st_mode)) unsafe(dir, "is a symbolic link");
  if (!S_ISDIR(st.st_mode)) unsafe(dir, "not a directory");
  if (st.st_uid != ::geteuid()) unsafe(dir, "owned by another user");
  if (narrow && (st.st_mode & 077) != 0 && ::chmod(dir.c_str(), PRIVATE_DIR_MODE) != 0) {
    unsafe(dir, std::string("cannot restrict permissions: ") + std::strerror(errno));
  }
}

}  // namespace

fs::path user_cache_dir_for(const fs::path& root) {
  std::string id = default_project_id(root);
  if (auto dir = user_morvane_dir()) return *dir / CACHE_DIR_NAME / id;
  return temp_base_dir() / id;
}

fs::path ensure_user_cache_dir_for(const fs::path& root) {
  std::string id = default_project_id(root);
  if (auto dir = user_morvane_dir()) {
    fs::path cache = *dir / CACHE_DIR_NAME / id;
    util::create_dirs(cache, PRIVATE_DIR_MODE);
    check_private_dir(cache, false);
    return cache;
  }
  fs::path base = temp_base_dir();
  make_dir(base);
  check_private_dir(base, true);
  fs::path cache = base / id;
  make_dir(cache);
  check_private_dir(cache, false);
  return cache;
}

}  // namespace morvane::core
