/*
 * Exercises the file helpers on a real temporary directory: atomic and exclusive writes, three
 * ways of reading, directory creation and path text. The tests look at what is left on disk,
 * namely contents, mode bits and the number of entries, as well as at return values and messages.
 * Umask and working directory belong to the whole process, so tests that change them restore them
 * before checking.
 */
#include "core/util/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <filesystem>
#include <string>

#include "core/util/error.h"
#include "support/error_text.h"
#include "support/temp_dir.h"

namespace morvane::util {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

class UtilFs : public ::testing::Test {
 protected:
  // stat follows links, and the mask keeps the set-id and sticky bits along with the permissions,
  // so a stray special bit fails a comparison.
  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // Counts direct children only; files inside a subdirectory do not add to it.
  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }
  // dir_ is initialised from tmp_, so tmp_ has to be declared first.
  morvane::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

using morvane::testing::error_of;

TEST_F(UtilFs, AtomicWriteCreatesAndReplaces) {
  const fs::path p = dir_ / "config.toml";
  write_file_atomic(p, "one");
  EXPECT_EQ(read_file(p), "one");
  EXPECT_EQ(mode_of(p), 0644u);
  // The length is given because a string built from the literal alone would end at the NUL.
  // Reading back all 9 bytes shows that neither side stops there.
  write_file_atomic(p, std::string("two\0bytes", 9), 0600);
  EXPECT_EQ(read_file(p), std::string("two\0bytes", 9));
  EXPECT_EQ(mode_of(p), 0600u);
  write_file_atomic(p, "");
  EXPECT_EQ(read_file(p), "");
  EXPECT_EQ(entries(), 1u);  // no temporary file left behind
}

TEST_F(UtilFs, AtomicWriteModeIgnoresUmask) {
  // Under this umask a plain open with 0644 would yield 0600, so the writer has to set the mode
  // explicitly.
  const mode_t old = ::umask(0077);
  write_file_atomic(dir_ / "f", "x", 0644);
  ::umask(old);
  EXPECT_EQ(mode_of(dir_ / "f"), 0644u);
}

TEST_F(UtilFs, AtomicWriteLargeContent) {
  // The extra 17 bytes leave a partial block at the end, whatever power-of-two size the writes
  // use.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  // Marks every 4096th byte with a letter taken from its offset: 4096 % 26 is 14, so byte 4096 is
  // 'o'. A lost or shifted block then shows up in the comparison.
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + i % 26);
  write_file_atomic(dir_ / "big", big);
  EXPECT_EQ(read_file(dir_ / "big"), big);
}

TEST_F(UtilFs, AtomicWriteFailuresLeaveNoTemporary) {
  // Missing directory.
  const fs::path missing = dir_ / "no" / "file";
  // rfind with position 0 is a starts-with test, so only the context and path are fixed here, not
  // the system's wording.
  EXPECT_EQ(error_of([&] { write_file_atomic(missing, "x"); }).rfind("write " + missing.string() + ": ", 0), 0u);
  // The rename fails: the target is a non-empty directory.
  fs::create_directory(dir_ / "target");
  write_file_atomic(dir_ / "target" / "inner", "x");
  // A file cannot be renamed over a directory, so the failure comes after the temporary file has
  // been written and its removal can be observed.
  const std::string msg = error_of([&] { write_file_atomic(dir_ / "target", "x"); });
  EXPECT_EQ(msg.rfind("write " + (dir_ / "target").string() + ": ", 0), 0u) << msg;
  EXPECT_EQ(entries(), 1u);  // only "target": the temporary file was removed
}

TEST_F(UtilFs, AtomicWriteRelativePath) {
  const fs::path old = fs::current_path();
  fs::current_path(dir_);
  // A bare file name has an empty parent path, so the temporary file's place must be worked out
  // without one.
  write_file_atomic("rel.txt", "r");
  fs::current_path(old);
  EXPECT_EQ(read_file(dir_ / "rel.txt"), "r");
}

TEST_F(UtilFs, ExclusiveCreate) {
  const fs::path p = dir_ / "lock";
  EXPECT_TRUE(write_file_exclusive(p, "first", 0600));
  EXPECT_EQ(mode_of(p), 0600u);
  // An existing file is an ordinary false result and keeps its contents; other failures, such as
  // the missing directory below, throw.
  EXPECT_FALSE(write_file_exclusive(p, "second"));
  EXPECT_EQ(read_file(p), "first");
  const fs::path missing = dir_ / "no" / "lock";
  EXPECT_EQ(error_of([&] { write_file_exclusive(missing, "x"); }),
            "write " + missing.string() + ": No such file or directory");
}

TEST_F(UtilFs, ReadFileErrors) {
  const fs::path missing = dir_ / "missing";
  EXPECT_EQ(error_of([&] { read_file(missing); }), "read " + missing.string() + ": No such file or directory");
  // A directory can be opened for reading; it is the read itself that fails, so errors after a
  // successful open must be reported too.
  EXPECT_EQ(error_of([&] { read_file(dir_); }), "read " + dir_.string() + ": Is a directory");
}

// The message is only the cause: callers put their own context before it.
TEST_F(UtilFs, ReadUtf8File) {
  // A two-byte character across the boundary of two reads of 64 KiB.
  const std::string big = std::string(65535, 'x') + "\u00e9" + std::string(65535, 'y');
  write_file_atomic(dir_ / "text", "caf\u00e9\n");
  // The é occupies bytes 65535 and 65536, so the first 64 KiB ends between its two bytes.
  // Validating each read on its own would wrongly reject the file.
  write_file_atomic(dir_ / "big", big);
  // 0xE9 announces a three-byte sequence, but a newline follows, so the text is not UTF-8.
  write_file_atomic(dir_ / "latin1", "caf\xe9\n");
  write_file_atomic(dir_ / "empty", "");
  const struct {
    fs::path path;
    std::string expected;  // the text, or the error message
  } cases[] = {
      {dir_ / "text", "caf\u00e9\n"},
      {dir_ / "big", big},
      {dir_ / "empty", ""},
      {dir_ / "latin1", NOT_UTF8_TEXT},
      {dir_ / "missing", "No such file or directory"},
      {dir_, "Is a directory"},
  };
  for (const auto& c : cases) {
    std::string got;
    try {
      got = read_utf8_file(c.path);
    } catch (const morvane::Error& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.path;
  }
}

TEST_F(UtilFs, ReadWithoutFollowingLinks) {
  const std::string big(200000, 'b');  // more than one read's buffer
  write_file_atomic(dir_ / "big", big);
  write_file_atomic(dir_ / "short", std::string("a\0b", 3));
  fs::create_symlink(dir_ / "short", dir_ / "link");
  // The result is the first limit bytes, or the whole file if it is shorter. A limit of 0 gives an
  // empty string, which differs from the nullopt that reports a failed open or read.
  const struct {
    fs::path path;
    std::size_t limit;
    std::optional<std::string> expected;
  } cases[] = {
      {dir_ / "short", SIZE_MAX, std::string("a\0b", 3)},
      {dir_ / "short", 2, "a"s + '\0'},
      {dir_ / "short", 0, ""},
      {dir_ / "big", SIZE_MAX, big},
      {dir_ / "big", 100001, big.substr(0, 100001)},
      {dir_ / "link", SIZE_MAX, std::nullopt},     // a link is never followed
      {dir_ / "missing", SIZE_MAX, std::nullopt},
      {dir_, SIZE_MAX, std::nullopt},              // a directory cannot be read
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_file_nofollow(c.path, c.limit), c.expected) << c.path << " " << c.limit;
  }
  EXPECT_EQ(read_file_nofollow(dir_ / "big"), big);
}

TEST_F(UtilFs, CreateDirsTable) {
  struct Case {
    fs::path path;
    mode_t mode;
  };
  // This umask takes no bits from 0700, 0750 or 0711, so the table can expect the requested modes
  // exactly.
  const mode_t old = ::umask(0022);
  create_dirs(dir_ / "a" / "b" / "c", 0700);
  create_dirs(dir_ / "x/y/", 0750);
  create_dirs(dir_ / "a" / "b" / "c", 0755);  // existing: unchanged
  // Only d is new here, so 0711 applies to it alone; "." adds no directory, and a and b keep 0700.
  create_dirs(dir_ / "a" / "." / "b" / "d", 0711);
  ::umask(old);
  const Case cases[] = {
      {dir_, 0700},  // mkdtemp's mode, untouched
      {dir_ / "a", 0700},
      {dir_ / "a" / "b", 0700},
      {dir_ / "a" / "b" / "c", 0700},
      {dir_ / "a" / "b" / "d", 0711},
      {dir_ / "x", 0750},
      {dir_ / "x" / "y", 0750},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(fs::is_directory(c.path)) << c.path;
    EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
  }
}

TEST_F(UtilFs, CreateDirsErrors) {
  write_file_atomic(dir_ / "file", "x");
  const fs::path blocked = dir_ / "file" / "sub";
  EXPECT_EQ(error_of([&] { create_dirs(dir_ / "file"); }),
            "create directory " + (dir_ / "file").string() + ": Not a directory");
  EXPECT_EQ(error_of([&] { create_dirs(blocked); }).rfind("create directory " + blocked.string() + ": ", 0), 0u);
  // Root ignores directory permissions, so the denied case would succeed and is left out.
  if (::geteuid() != 0) {
    fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::remove);
    EXPECT_NE(error_of([&] { create_dirs(dir_ / "denied"); }), "<no error>");
  }
}

TEST(UtilPathText, Lossy) {
  EXPECT_EQ(path_text("/tmp/plain"), "/tmp/plain");
  EXPECT_EQ(path_text("/tmp/caf\xC3\xA9"), "/tmp/caf\xC3\xA9");
  // The invalid byte becomes U+FFFD, while the valid two-byte é above passes through unchanged.
  EXPECT_EQ(path_text("/tmp/bad\xFF"), "/tmp/bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace morvane::util
