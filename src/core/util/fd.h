// An owned file descriptor: closed on every way out of its scope.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <limits>
#include <string>
#include <string_view>

namespace morvane::util {

// Writes all of `data` to `fd`, retrying short and interrupted writes.
// Returns 0, or the errno value of the write that failed (what was written
// before it stays written).
inline int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Appends what `fd` gives to `out` until its end, or until `out` holds
// `limit` bytes, retrying interrupted reads. Returns 0, or the errno value
// of the read that failed (what was read before it stays in `out`).
inline int read_all(int fd, std::string& out, std::size_t limit = std::numeric_limits<std::size_t>::max()) {
  char buf[65536];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return 0;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

  // Gives the descriptor up without closing it.
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

  // Closes now and reports the result: close can report a failed write-back
  // that a destructor would have to drop.
  int close() { return ::close(release()); }

 private:
  int fd_;
};

}  // namespace morvane::util
