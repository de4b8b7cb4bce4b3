#include "core/util/locked_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "core/util/error.h"
#include "core/util/fs.h"

namespace morvane::util {
namespace fs = std::filesystem;
namespace {

// Attempts at opening a file that another process keeps renaming or
// reclaiming under us; each lost race means that process made progress.
constexpr int MAX_OPEN_ATTEMPTS = 64;

std::string cause(int err) { return std::strerror(err); }

// True when `path` still names the file open on `fd`: a reclaimer may have
// removed it, or a writer renamed it into place, between our open and lock.
bool path_names(int fd, const fs::path& path) {
  struct stat open_file {};
  struct stat at_path {};
  if (::fstat(fd, &open_file) != 0 || ::lstat(path.c_str(), &at_path) != 0) return false;
  return open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

int lock_retrying(int fd, int operation) {
  int rc;
  do {
    rc = ::flock(fd, operation);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

LockedFile LockedFile::create_unique(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                                     mode_t mode) {
  static std::atomic<unsigned long> counter{0};
  for (int attempt = 0;; ++attempt) {
    std::string name(prefix);
    name += std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1, std::memory_order_relaxed));
    name += suffix;
    fs::path path = dir / name;
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.ok()) {
      // A name left by a dead process with our pid: take the next one.
      if (errno == EEXIST && attempt < MAX_OPEN_ATTEMPTS) continue;
      throw Error("create " + path_text(path) + ": " + cause(errno));
    }
    // Blocks only while a reclaimer that found the file unlocked looks at it.
    if (lock_retrying(fd.get(), LOCK_EX) != 0) {
      int err = errno;
      ::unlink(path.c_str());
      throw Error("create " + path_text(path) + ": " + cause(err));
    }
    if (!path_names(fd.get(), path)) {
      if (attempt < MAX_OPEN_ATTEMPTS) continue;
      throw Error("create " + path_text(path) + ": removed while being created");
    }
    // open() applied the umask; the caller's mode is what the file must have.
    if (::fchmod(fd.get(), mode) != 0) {
      int err = errno;
      ::unlink(path.c_str());
      throw Error("create " + path_text(path) + ": " + cause(err));
    }
    return LockedFile(fd.release(), std::move(path));
  }
}

std::optional<LockedFile> LockedFile::try_open(const fs::path& path, mode_t mode) {
  for (int attempt = 0; attempt < MAX_OPEN_ATTEMPTS; ++attempt) {
    Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd.ok()) throw Error("open " + path_text(path) + ": " + cause(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw Error("open " + path_text(path) + ": " + cause(errno));
    if (!S_ISREG(st.st_mode)) throw Error("open " + path_text(path) + ": not a regular file");
    if (lock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return std::nullopt;
      throw Error("open " + path_text(path) + ": " + cause(errno));
    }
    if (path_names(fd.get(), path)) return LockedFile(fd.release(), path);
  }
  throw Error("open " + path_text(path) + ": replaced while being opened");
}

LockedFile::LockedFile(LockedFile&& other) noexcept
    : fd_(other.fd_.release()), path_(std::move(other.path_)), owned_(other.owned_) {
  other.owned_ = false;
}

LockedFile::~LockedFile() {
  if (owned_) remove();
}

void LockedFile::rename_to(const fs::path& target) {
  if (::rename(path_.c_str(), target.c_str()) != 0) throw Error("rename " + path_text(path_) + ": " + cause(errno));
  path_ = target;
  owned_ = false;
}

void LockedFile::remove() noexcept {
  if (fd_.ok() && path_names(fd_.get(), path_)) ::unlink(path_.c_str());
  owned_ = false;
}

std::size_t reclaim_stale_files(const fs::path& dir, const std::function<bool(std::string_view name)>& is_temporary) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), ::closedir);
  if (!listing) return 0;
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    bool wanted = false;
    try {
      wanted = is_temporary(name);
    } catch (...) {
    }
    if (!wanted) continue;
    fs::path path = dir / std::string(name);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.ok()) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A live writer holds the lock: its file is no leftover.
    if (lock_retrying(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (path_names(fd.get(), path) && ::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace morvane::util
