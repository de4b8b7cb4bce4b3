#include "embed/diag.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace morvane::embed {

void print_brain_line(std::string_view line) {
  std::string buf(line);
  buf += '\n';
  const char* p = buf.data();
  std::size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace morvane::embed
