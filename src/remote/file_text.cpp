/*
 * Reads a file in chunks through a raw descriptor, closed on every path after a successful open
 * except when append throws, and validates the text only once complete, because a multi-byte
 * character may straddle two reads.
 */
#include "remote/file_text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/util/error.h"
#include "core/util/utf8.h"

namespace morvane::remote {

std::string read_utf8_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(std::strerror(errno));
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close may overwrite errno.
      const int e = errno;
      ::close(fd);
      throw Error(std::strerror(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!util::is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace morvane::remote
