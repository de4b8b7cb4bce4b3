// A private scratch directory that lives as long as the fuzzing process.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace morvane::fuzz {

// Made on first use below the system temporary directory and removed at
// exit. Not thread-safe on first use: harnesses call it from one thread.
inline const std::filesystem::path& scratch_dir() {
  struct Holder {
    std::filesystem::path path;
    Holder() {
      std::string tmpl = (std::filesystem::temp_directory_path() / "morvane-fuzz-XXXXXX").string();
      if (mkdtemp(tmpl.data()) == nullptr) std::abort();
      path = std::filesystem::canonical(tmpl);
    }
    ~Holder() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static Holder holder;
  return holder.path;
}

// Writes `bytes` to `path`, replacing it.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace morvane::fuzz
