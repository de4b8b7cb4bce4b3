#include "brain/shm_anchor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace morvane::brain {
namespace {

// SQLite's wal-index lock bytes on unix (its documented wal format).
constexpr off_t SHM_LOCKS_AT = 120;
constexpr off_t SHM_LOCK_COUNT = 8;
constexpr off_t SHM_DEAD_MAN_SWITCH_AT = SHM_LOCKS_AT + SHM_LOCK_COUNT;

// An open file description lock of `type` on `count` bytes from `at`,
// without waiting.
bool ofd_lock(int fd, short type, off_t at, off_t count) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = at;
  lock.l_len = count;
  lock.l_pid = 0;  // must be 0 for open file description locks
  int rc;
  do {
    rc = ::fcntl(fd, F_OFD_SETLK, &lock);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

std::optional<ShmAnchor> ShmAnchor::open(const std::string& shm_path) {
  const int fd = ::open(shm_path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    // No file SQLite could use as a wal-index: it holds no lock on it.
    ::close(fd);
    return std::nullopt;
  }
  return ShmAnchor(fd, FileIdentity{st.st_dev, st.st_ino});
}

bool ShmAnchor::hold() {
  if (!held_) held_ = ofd_lock(fd_, F_RDLCK, SHM_DEAD_MAN_SWITCH_AT, 1);
  return held_;
}

ShmAnchor::ShmAnchor(ShmAnchor&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      file_(other.file_),
      held_(std::exchange(other.held_, false)),
      quiesced_(std::exchange(other.quiesced_, false)) {}

ShmAnchor& ShmAnchor::operator=(ShmAnchor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    file_ = other.file_;
    held_ = std::exchange(other.held_, false);
    quiesced_ = std::exchange(other.quiesced_, false);
  }
  return *this;
}

ShmAnchor::~ShmAnchor() {
  if (fd_ >= 0) ::close(fd_);
}

bool ShmAnchor::quiesce() {
  if (quiesced_) return true;
  quiesced_ = ofd_lock(fd_, F_WRLCK, SHM_LOCKS_AT, SHM_LOCK_COUNT);
  return quiesced_;
}

void ShmAnchor::release() {
  if (!quiesced_) return;
  ofd_lock(fd_, F_UNLCK, SHM_LOCKS_AT, SHM_LOCK_COUNT);
  quiesced_ = false;
}

}  // namespace morvane::brain
