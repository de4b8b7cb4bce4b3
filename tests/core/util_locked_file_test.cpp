// Locked temporary files: a writer's file is told from a leftover by its
// lock, which the kernel drops when the writer dies, however it dies.
#include "core/util/locked_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace morvane::util {
namespace {

namespace fs = std::filesystem;
using morvane::testing::TempDir;

// Directory iteration comes in no fixed order, so the names are sorted before a test compares them
// with a list. Links and subdirectories are listed like regular files.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void write(const fs::path& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

// Tests the prefix alone, so the target name "data" never counts as temporary, while links and
// directories with the prefix do and are left to the reclaim to sort out.
bool is_temp(std::string_view name) { return name.starts_with("data.tmp-"); }

TEST(LockedFile, CreatedLockedAndRemovedUnlessRenamedOrKept) {
  TempDir dir;
  fs::path made;
  {
    LockedFile f = LockedFile::create_unique(dir.path(), "data.tmp-", ".part", 0640);
    made = f.path();
    EXPECT_EQ(made.parent_path(), dir.path());
    // rfind with position 0 can only match at the start: it gives 0 for a name with this prefix
    // and npos for others.
    EXPECT_EQ(made.filename().string().rfind("data.tmp-" + std::to_string(::getpid()) + "-", 0), 0u);
    EXPECT_TRUE(made.filename().string().ends_with(".part"));
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);  // exactly, whatever the umask
    // Another open of the same file cannot take the lock while it is held.
    EXPECT_FALSE(LockedFile::try_open(made).has_value());
  }
  EXPECT_FALSE(fs::exists(made));

  {
    LockedFile f = LockedFile::create_unique(dir.path(), "data.tmp-", "");
    ASSERT_EQ(::write(f.fd(), "abc", 3), 3);
    // After the rename the end of the scope must not delete the file under its new name; the
    // listing below shows that "data" survived.
    f.rename_to(dir.path() / "data");
  }
  {
    // No such file exists yet, so a value here also shows that try_open creates what it locks.
    // Without keep() the destructor would remove it again.
    auto kept = LockedFile::try_open(dir.path() / "partial");
    ASSERT_TRUE(kept.has_value());
    kept->keep();
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"data", "partial"}));
  std::ifstream in(dir.path() / "data");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
  // Released: the next writer gets it.
  EXPECT_TRUE(LockedFile::try_open(dir.path() / "partial").has_value());
}

TEST(LockedFile, ReclaimRemovesOnlyUnlockedMatchingRegularFiles) {
  TempDir dir;
  fs::path d = dir.path() / "d";
  fs::create_directories(d);
  write(d / "data.tmp-1-0", "left by a writer that is gone");
  // A live pid in the name must not protect a file: the lock decides, not the number.
  write(d / ("data.tmp-" + std::to_string(::getpid()) + "-99"), "our own pid, yet nobody writes it");
  write(d / "data", "the real file");
  write(d / "other.tmp-1-0", "not matched");
  write(dir.path() / "outside", "keep");
  fs::create_symlink(dir.path() / "outside", d / "data.tmp-link");
  fs::create_directory(d / "data.tmp-dir");
  LockedFile live = LockedFile::create_unique(d, "data.tmp-", "");

  // The two are data.tmp-1-0 and the one with our pid and -99. The file held by `live` matches too
  // but is locked.
  EXPECT_EQ(reclaim_stale_files(d, is_temp), 2u);
  std::vector<std::string> expected = {"data", "data.tmp-dir", "data.tmp-link", live.path().filename().string(),
                                       "other.tmp-1-0"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(d), expected);
  EXPECT_TRUE(fs::exists(dir.path() / "outside"));
  EXPECT_EQ(reclaim_stale_files(dir.path() / "missing", is_temp), 0u);
}

TEST(LockedFile, AWriterKilledMidwayLeavesAFileTheNextReclaimRemoves) {
  TempDir dir;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child ends through _exit or the signal, so it never runs the destructors of objects copied
  // from the parent, nor the remaining tests.
  if (child == 0) {
    ::close(ready[0]);
    try {
      LockedFile f = LockedFile::create_unique(dir.path(), "data.tmp-", "");
      if (::write(f.fd(), "half", 4) != 4) ::_exit(2);
      char c = 'r';
      if (::write(ready[1], &c, 1) != 1) ::_exit(3);
      ::pause();  // killed here, mid-write
    } catch (...) {
    }
    ::_exit(1);
  }
  ::close(ready[1]);
  char c = 0;
  // Blocks until the child holds its lock and has written. If the child fails first, the last
  // write end closes and read returns 0, so the test fails instead of hanging.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(names_in(dir.path()).size(), 1u);
  EXPECT_EQ(reclaim_stale_files(dir.path(), is_temp), 0u);  // its writer lives
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Once waitpid returns, the child's descriptors are closed and its lock is gone; reclaiming
  // straight after kill could still find the file locked.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(names_in(dir.path()).size(), 1u);  // left behind
  EXPECT_EQ(reclaim_stale_files(dir.path(), is_temp), 1u);
  EXPECT_TRUE(names_in(dir.path()).empty());
}

}  // namespace
}  // namespace morvane::util
