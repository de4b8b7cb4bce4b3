#include "bridge/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>

#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/random_hex.h"

namespace morvane::bridge {
namespace {

namespace fs = std::filesystem;
using util::Fd;
using util::path_text;

constexpr std::string_view NEW_TAG = ".new-";
constexpr std::string_view OLD_TAG = ".old-";
constexpr std::size_t SUFFIX_DIGITS = 16;
constexpr int MAX_NAME_ATTEMPTS = 64;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

fs::path sibling_name(const fs::path& destination, std::string_view tag) {
  return destination.parent_path() / ("." + destination.filename().native() + std::string(tag) + util::random_hex(SUFFIX_DIGITS));
}

int open_dir_nofollow(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens whatever `path` names, but not through a link and without waiting
// on a FIFO, so it can be locked: a file left where a folder is to go is
// replaced like a folder.
int open_entry_nofollow(const fs::path& path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
}

// Whether the locked folder `fd` is still the one named `path`: a
// reclaimer may have taken the lock first and removed the folder.
bool still_named(int fd, const fs::path& path) {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || held.st_nlink == 0) return false;
  if (::lstat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

bool no_such_rename_flag(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP; }

}  // namespace

bool is_staging_name(std::string_view name) {
  if (name.size() < 2 + NEW_TAG.size() + SUFFIX_DIGITS || name.front() != '.') return false;
  const std::string_view digits = name.substr(name.size() - SUFFIX_DIGITS);
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  const std::string_view tag = name.substr(name.size() - SUFFIX_DIGITS - NEW_TAG.size(), NEW_TAG.size());
  return tag == NEW_TAG || tag == OLD_TAG;
}

void remove_stale_staging(const fs::path& dir) {
  const std::unique_ptr<DIR, DirCloser> listing(::opendir(dir.c_str()));
  if (!listing) return;
  for (;;) {
    const dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) break;
    if (!is_staging_name(entry->d_name)) continue;
    const fs::path path = dir / entry->d_name;
    const Fd fd(open_entry_nofollow(path));
    if (!fd.ok()) continue;
    // A live writer holds the lock; only a folder whose writer is gone can
    // be locked here. The lock is kept while removing, so a writer racing
    // to create the same name sees it taken and picks another.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (!still_named(fd.get(), path)) continue;
    std::error_code ec;
    fs::remove_all(path, ec);  // best effort; links inside are removed, never followed
  }
}

StagedDir::StagedDir(const fs::path& destination) : destination_(destination) {
  for (int attempt = 0; attempt < MAX_NAME_ATTEMPTS; ++attempt) {
    const fs::path candidate = sibling_name(destination, NEW_TAG);
    if (::mkdir(candidate.c_str(), 0777) != 0) {
      if (errno == EEXIST) continue;
      throw os_error("create " + path_text(candidate), errno);
    }
    Fd fd(open_dir_nofollow(candidate));
    if (!fd.ok()) {
      if (errno == ENOENT) continue;  // reclaimed before we could lock it
      throw os_error("create " + path_text(candidate), errno);
    }
    // Between mkdir and flock a reclaimer in another process may lock the
    // empty folder and remove it; then try another name.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) continue;
      const int err = errno;
      ::rmdir(candidate.c_str());
      throw os_error("create " + path_text(candidate), err);
    }
    if (!still_named(fd.get(), candidate)) continue;
    path_ = candidate;
    lock_.emplace(fd.release());
    return;
  }
  throw os_error("create " + path_text(sibling_name(destination, NEW_TAG)), EEXIST);
}

StagedDir::~StagedDir() {
  if (committed_ || path_.empty()) return;
  std::error_code ec;
  fs::remove_all(path_, ec);  // still locked: no reclaimer touches it meanwhile
}

void StagedDir::commit_new() {
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination_.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    if (no_such_rename_flag(err)) {
      // No RENAME_NOREPLACE on this file system: rename(2) would replace an
      // empty folder that appeared meanwhile, so look first.
      struct stat st {};
      if (::lstat(destination_.c_str(), &st) == 0) {
        err = EEXIST;
      } else {
        err = ::rename(path_.c_str(), destination_.c_str()) == 0 ? 0 : errno;
      }
    }
    if (err != 0) throw os_error("create " + path_text(destination_), err);
  }
  committed_ = true;
  lock_.reset();
}

void StagedDir::commit_replace() {
  const std::string context = "replace " + path_text(destination_);
  // The old tree is locked like a staging folder before it is moved to a
  // staging name, so no reclaimer removes it before we do.
  const Fd old_lock(open_entry_nofollow(destination_));
  if (!old_lock.ok()) throw os_error(context, errno);
  if (::flock(old_lock.get(), LOCK_EX | LOCK_NB) != 0) throw os_error(context, errno);
  if (!still_named(old_lock.get(), destination_)) throw Error(context + ": changed while being replaced");

  fs::path old_path = path_;
  if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, destination_.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    if (!no_such_rename_flag(err)) throw os_error(context, err);
    old_path = sibling_name(destination_, OLD_TAG);
    if (::rename(destination_.c_str(), old_path.c_str()) != 0) throw os_error(context, errno);
    if (::rename(path_.c_str(), destination_.c_str()) != 0) {
      const int rename_err = errno;
      ::rename(old_path.c_str(), destination_.c_str());
      throw os_error(context, rename_err);
    }
  }
  committed_ = true;
  lock_.reset();
  // The new tree is in place; the old one goes now, or, when something in
  // it cannot be removed, at a later run.
  std::error_code ec;
  fs::remove_all(old_path, ec);
}

}  // namespace morvane::bridge
