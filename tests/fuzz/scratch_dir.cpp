/*
 * Writes raw bytes to a path in binary mode and aborts when the stream has failed after the write.
 */
#include "fuzz/scratch_dir.h"

#include <cstdlib>
#include <fstream>

namespace morvane::fuzz {

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

}  // namespace morvane::fuzz
