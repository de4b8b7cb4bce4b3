/*
 * Turns bytes in memory or the content of a file into BLAKE3 hex: each entry point feeds a hasher
 * of its own, and both end in finish_hex, so equal bytes give equal text either way.
 */
#include "core/util/blake3_hash.h"

#include <blake3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/util/error.h"
#include "core/util/fs.h"

namespace morvane::util {
namespace {

std::string finish_hex(blake3_hasher& hasher) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  std::string hex;
  hex.reserve(2 * BLAKE3_OUT_LEN);
  for (std::uint8_t b : out) {
    // The high half of the byte goes first: 0x3f becomes "3f".
    hex.push_back(HEX[b >> 4]);
    hex.push_back(HEX[b & 0xF]);
  }
  return hex;
}

}  // namespace

std::string blake3_hex(std::string_view data) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data.data(), data.size());
  return finish_hex(hasher);
}

std::string blake3_file_hex(const std::filesystem::path& path) {
  const std::string context = "read " + path_text(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw os_error(context, errno);
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the cause of the failed read is saved first.
      const int err = errno;
      ::close(fd);
      throw os_error(context, err);
    }
    // Only zero means end of file; a short read is hashed and the loop goes on.
    if (n == 0) break;
    blake3_hasher_update(&hasher, buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return finish_hex(hasher);
}

}  // namespace morvane::util
