/*
 * Checks the in-memory hash against known digests, then the file hash against the in-memory one
 * and against the b3sum tool, which must be installed. The in-memory function is thus the
 * reference for the file version.
 */
#include "core/util/blake3_hash.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/process.h"
#include "support/temp_dir.h"

namespace morvane::util {
namespace {

namespace fs = std::filesystem;

// The official test vectors' input: byte i is i % 251.
std::string vector_input(std::size_t n) {
  std::string s(n, '\0');
  // The pattern restarts at byte 251, out of step with power-of-two blocks, so swapped or repeated
  // blocks change the digest.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(UtilBlake3, KnownVectors) {
  struct Case {
    std::string input;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"", "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
      {"abc", "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85"},
      {vector_input(1025), "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
  };
  for (const auto& c : cases) EXPECT_EQ(blake3_hex(c.input), c.hex) << c.input.size();
}

TEST(UtilBlake3, FileMatchesInMemory) {
  const morvane::testing::TempDir tmp;
  const fs::path& dir = tmp.path();
  // BLAKE3 works in chunks of 1024 bytes, so 1025 is the first size that needs a second chunk.
  // 65536 and 65537 straddle a larger power of two in the same way.
  const std::vector<std::size_t> sizes = {0, 1, 1024, 1025, 65536, 65537, 1 << 20};
  for (std::size_t n : sizes) {
    const std::string data = vector_input(n);
    write_file_atomic(dir / "f", data);
    EXPECT_EQ(blake3_file_hex(dir / "f"), blake3_hex(data)) << n;
  }
  // The reference tool agrees (it prints "<hex>  <path>").
  const std::string data = vector_input(200000) + "tail";
  write_file_atomic(dir / "g", data);
  ProcessOptions o;
  o.argv = {"b3sum", (dir / "g").string()};
  const ProcessResult r = run_process(o);
  ASSERT_TRUE(r.success()) << r.err;
  // A digest of 32 bytes prints as 64 hex digits; the rest of the line is the path.
  EXPECT_EQ(r.out.substr(0, 64), blake3_hex(data));
  EXPECT_EQ(r.out.substr(0, 64), blake3_file_hex(dir / "g"));
  try {
    blake3_file_hex(dir / "missing");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "read " + (dir / "missing").string() + ": No such file or directory");
  }
}

}  // namespace
}  // namespace morvane::util
