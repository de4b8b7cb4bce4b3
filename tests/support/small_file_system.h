// A small tmpfs mounted for one test, to run code against a full disk.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace morvane::testing {

// Mounts a tmpfs of `bytes` at `where` (created when missing). The mount is
// made in a private mount namespace of the calling thread when the process
// may make one, so it goes away with the process even if the test dies;
// it is unmounted when the object goes away. Tests run as root; where
// mounting is impossible (no privilege in a container), mounted() is false
// and why_not() says why.
class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& where, std::size_t bytes) : where_(where) {
    std::filesystem::create_directories(where_);
    if (::unshare(CLONE_NEWNS) == 0) {
      // Keep this namespace's mounts from propagating to the parent one.
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      why_not_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }

  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }
  const std::filesystem::path& path() const { return where_; }

  // Writes a filler file until the file system refuses more with ENOSPC.
  // Returns whether it did.
  bool fill() {
    const std::filesystem::path filler = where_ / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const char block[4096] = {};
    bool full = false;
    for (;;) {
      const ssize_t n = ::write(fd, block, sizeof block);
      if (n < 0) {
        full = errno == ENOSPC;
        break;
      }
    }
    // Fill the last partial page as well.
    while (::write(fd, block, 1) == 1) {
    }
    ::close(fd);
    return full;
  }

 private:
  std::filesystem::path where_;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace morvane::testing
