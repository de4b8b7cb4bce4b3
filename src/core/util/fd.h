// An owned file descriptor: closed on every way out of its scope.
#pragma once

#include <unistd.h>

namespace morvane::util {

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
