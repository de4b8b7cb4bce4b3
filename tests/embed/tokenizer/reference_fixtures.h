// The tokenizer fixtures and the reference tokenizer's outputs on the test
// corpus, built once per build directory by
// tests/fixtures/tokenizer/prepare.sh (node + sentencepiece) and reused
// while the scripts are unchanged. Safe against parallel test processes:
// the build runs under an exclusive file lock and lands by rename.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "core/util/fs.h"
#include "core/util/process.h"

namespace morvane::testing {

inline std::filesystem::path tokenizer_fixture_scripts() {
  return std::filesystem::path(MORVANE_SOURCE_DIR) / "tests" / "fixtures" / "tokenizer";
}

// Returns the directory holding one sub-directory per fixture tokenizer and
// the reference outputs (see tests/fixtures/tokenizer/reference.js). Throws
// when the fixtures cannot be built.
inline std::filesystem::path reference_fixtures() {
  namespace fs = std::filesystem;
  const fs::path scripts = tokenizer_fixture_scripts();
  std::string stamp;
  for (const char* name : {"prepare.sh", "corpus.js", "make_fixtures.js", "make_unigram.py", "reference.js",
                           "classes.js", "numbers.js"}) {
    stamp += std::to_string(std::hash<std::string>{}(util::read_file(scripts / name)));
    stamp += '\n';
  }
  const fs::path base = fs::path(MORVANE_BINARY_DIR) / "tokenizer-fixtures";
  const fs::path lock_path = fs::path(MORVANE_BINARY_DIR) / "tokenizer-fixtures.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("open " + lock_path.string());
  if (::flock(fd, LOCK_EX) != 0) {
    ::close(fd);
    throw std::runtime_error("lock " + lock_path.string());
  }
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{fd};
  std::error_code ec;
  if (fs::exists(base / "stamp", ec) && util::read_file(base / "stamp") == stamp) return base;
  const fs::path tmp = base.string() + ".tmp-" + std::to_string(::getpid());
  fs::remove_all(tmp, ec);
  util::ProcessOptions options;
  options.argv = {"bash", (scripts / "prepare.sh").string(), tmp.string()};
  options.timeout = std::chrono::minutes(10);
  const util::ProcessResult r = util::run_process(options);
  if (!r.success()) {
    throw std::runtime_error("tests/fixtures/tokenizer/prepare.sh failed: " + r.err + r.out);
  }
  { std::ofstream(tmp / "stamp") << stamp; }
  fs::remove_all(base, ec);
  fs::rename(tmp, base);
  return base;
}

}  // namespace morvane::testing
