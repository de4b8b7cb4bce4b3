#include "bridge/copy_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/util/error.h"
#include "core/util/fs.h"
#include "bridge/bridge_test_support.h"
#include "support/error_text.h"
#include "support/temp_dir.h"

namespace morvane::bridge {
namespace {

using testing::write_file;
using morvane::testing::error_of;

namespace fs = std::filesystem;

// Every path below `root`, relative and sorted, with "/" after folders.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) rel += "@";
    else if (it->is_directory()) rel += "/";
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class CopyDirTest : public ::testing::Test {
 protected:
  fs::path src() const { return dir_.path() / "src"; }
  fs::path dst() const { return dir_.path() / "out" / "skill"; }
  morvane::testing::TempDir dir_;
};

TEST_F(CopyDirTest, LeavesOutVersionControlBuildAndCacheFoldersInAnyCase) {
  write_file(src() / "SKILL.md", "---\nname: x\n---\n");
  write_file(src() / "scripts" / "run.sh", "echo");
  write_file(src() / ".git" / "HEAD", "ref");
  write_file(src() / "node_modules" / "m" / "index.js", "1");
  write_file(src() / "Target" / "debug" / "bin", "1");
  write_file(src() / "__PyCache__" / "a.pyc", "1");
  write_file(src() / ".HG", "file named like a folder");
  write_file(src() / "scripts" / ".svn" / "entries", "1");
  write_file(src() / "targets" / "kept.txt", "near miss is kept");

  copy_dir(src(), dst());

  EXPECT_EQ(tree(dst()), (std::vector<std::string>{"SKILL.md", "scripts/", "scripts/run.sh", "targets/",
                                                   "targets/kept.txt"}));
  EXPECT_EQ(util::read_file(dst() / "scripts" / "run.sh"), "echo");
}

TEST_F(CopyDirTest, SkipsEveryKindOfSymbolicLinkAndMasksModes) {
  morvane::testing::TempDir outside;
  write_file(outside.path() / "secret.txt", "private");
  write_file(src() / "SKILL.md", "body");
  fs::create_directory_symlink(outside.path(), src() / "linked-dir");
  fs::create_symlink(outside.path() / "secret.txt", src() / "linked-file");
  fs::create_symlink(src() / "missing", src() / "dangling");
  write_file(src() / "tool.sh", "#!/bin/sh");
  ASSERT_EQ(::chmod((src() / "tool.sh").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((src() / "SKILL.md").c_str(), 0640), 0);

  copy_dir(src(), dst());

  EXPECT_EQ(tree(dst()), (std::vector<std::string>{"SKILL.md", "tool.sh"}));
  struct stat st {};
  ASSERT_EQ(::stat((dst() / "tool.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-user-id dropped
  ASSERT_EQ(::stat((dst() / "SKILL.md").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(CopyDirTest, CopyIntoExistingFolderOverwritesAndKeepsExtras) {
  write_file(src() / "a.txt", "new");
  write_file(dst() / "a.txt", "old and longer");
  write_file(dst() / "extra.txt", "kept");

  copy_dir(src(), dst());

  EXPECT_EQ(util::read_file(dst() / "a.txt"), "new");
  EXPECT_EQ(util::read_file(dst() / "extra.txt"), "kept");
}

TEST_F(CopyDirTest, NeverWritesThroughALinkPlantedInTheDestination) {
  morvane::testing::TempDir outside;
  write_file(outside.path() / "victim.txt", "untouched");
  write_file(outside.path() / "dir" / "a.txt", "untouched");
  write_file(src() / "victim.txt", "overwrite");
  write_file(src() / "dir" / "a.txt", "overwrite");
  fs::create_directories(dst());
  fs::create_symlink(outside.path() / "victim.txt", dst() / "victim.txt");
  fs::create_directory_symlink(outside.path() / "dir", dst() / "dir");

  EXPECT_NE(error_of([&] { copy_dir(src(), dst()); }), "<no error>");

  EXPECT_EQ(util::read_file(outside.path() / "victim.txt"), "untouched");
  EXPECT_EQ(util::read_file(outside.path() / "dir" / "a.txt"), "untouched");
}

TEST_F(CopyDirTest, ReportsNamesThatAreNotUtf8) {
  write_file(src() / "ok.txt", "1");
  write_file(src() / std::string("bad\xff.txt"), "1");
  EXPECT_EQ(error_of([&] { copy_dir(src(), dst()); }), "invalid path " + (src() / "bad\xEF\xBF\xBD.txt").string());
}

TEST_F(CopyDirTest, MissingSourceCannotBeScanned) {
  EXPECT_EQ(error_of([&] { copy_dir(dir_.path() / "nope", dst()); })
                .rfind("scan " + (dir_.path() / "nope").string() + ": ", 0),
            0u);
}

TEST_F(CopyDirTest, StopsAtEachLimit) {
  write_file(src() / "a" / "b" / "c" / "deep.txt", "1");
  write_file(src() / "big.bin", std::string(1000, 'x'));
  write_file(src() / "f1", "1");
  write_file(src() / "f2", "2");
  struct Case {
    CopyLimits limits;
    std::string message_part;
  };
  const Case cases[] = {
      {{.max_depth = 2}, "folders nested deeper than 2 levels"},
      {{.max_entries = 3}, "skill folder holds more than 3 entries"},
      {{.max_bytes = 999}, "skill folder larger than 999 bytes"},
  };
  for (const Case& c : cases) {
    const fs::path out = dir_.path() / ("out-" + std::to_string(&c - cases));
    const std::string message = error_of([&] { copy_dir(src(), out, c.limits); });
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
  }
  // Exactly at the limits the copy goes through.
  EXPECT_EQ(error_of([&] { copy_dir(src(), dst(), {.max_depth = 3, .max_entries = 8, .max_bytes = 1004}); }),
            "<no error>");
}

TEST_F(CopyDirTest, RefusesSourceAndDestinationThatOverlap) {
  write_file(src() / "SKILL.md", "keep me");
  const std::string refusal = "refusing to copy " + src().string() + " into ";
  struct Case {
    fs::path destination;
    bool force;
  };
  const Case cases[] = {
      {src(), true},
      {src() / "nested" / "copy", false},
      {dir_.path(), true},  // the destination holds the source: replacing it would delete the source
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { copy_dir_with_replace(src(), c.destination, dir_.path(), c.force); })
                  .rfind(refusal, 0),
              0u)
        << c.destination;
    EXPECT_EQ(error_of([&] { copy_dir(src(), c.destination); }).rfind(refusal, 0), 0u) << c.destination;
  }
  EXPECT_EQ(util::read_file(src() / "SKILL.md"), "keep me");
  EXPECT_FALSE(fs::exists(src() / "nested"));
}

TEST_F(CopyDirTest, ExistingDestinationNeedsForce) {
  write_file(src() / "SKILL.md", "new");
  write_file(dst() / "SKILL.md", "old");
  EXPECT_EQ(error_of([&] { copy_dir_with_replace(src(), dst(), dst().parent_path(), false); }),
            dst().string() + " exists; pass --force to replace");
  EXPECT_EQ(util::read_file(dst() / "SKILL.md"), "old");
}

TEST_F(CopyDirTest, ForcedReplaceSwapsTheWholeFolder) {
  write_file(src() / "SKILL.md", "new");
  write_file(dst() / "SKILL.md", "old");
  write_file(dst() / "stale.txt", "from the old copy");

  // A guard equal to the destination itself counts as containing it.
  for (const fs::path& guard : {dst().parent_path(), dst()}) {
    copy_dir_with_replace(src(), dst(), guard, true);
    EXPECT_EQ(tree(dst()), std::vector<std::string>{"SKILL.md"}) << guard;
    EXPECT_EQ(util::read_file(dst() / "SKILL.md"), "new");
  }
  // No temporary or old folders stay beside it.
  EXPECT_EQ(tree(dst().parent_path()), (std::vector<std::string>{"skill/", "skill/SKILL.md"}));
}

TEST_F(CopyDirTest, FailedReplaceLeavesTheOldDestination) {
  write_file(src() / "SKILL.md", std::string(100, 'n'));
  write_file(dst() / "SKILL.md", "old");
  const std::string message =
      error_of([&] { copy_dir_with_replace(src(), dst(), dst().parent_path(), true, {.max_bytes = 10}); });
  EXPECT_NE(message.find("larger than 10 bytes"), std::string::npos) << message;
  EXPECT_EQ(tree(dst().parent_path()), (std::vector<std::string>{"skill/", "skill/SKILL.md"}));
  EXPECT_EQ(util::read_file(dst() / "SKILL.md"), "old");
}

TEST_F(CopyDirTest, ForcedReplaceRefusesLinksAndPathsOutsideTheGuard) {
  write_file(src() / "SKILL.md", "new");
  morvane::testing::TempDir elsewhere;
  write_file(elsewhere.path() / "SKILL.md", "theirs");
  fs::create_directories(dst().parent_path());
  const fs::path link = dst().parent_path() / "link";
  fs::create_directory_symlink(elsewhere.path(), link);
  write_file(dst() / "SKILL.md", "old");
  const fs::path sibling_guard = dir_.path() / "sibling";
  fs::create_directories(sibling_guard);

  EXPECT_EQ(error_of([&] { copy_dir_with_replace(src(), link, dst().parent_path(), true); }),
            "refusing to remove symlink " + link.string());
  EXPECT_EQ(error_of([&] { copy_dir_with_replace(src(), dst(), sibling_guard, true); }),
            "refusing to remove " + dst().string());
  EXPECT_EQ(error_of([&] { copy_dir_with_replace(src(), dst(), dir_.path() / "missing-guard", true); })
                .rfind("resolve " + (dir_.path() / "missing-guard").string() + ": ", 0),
            0u);

  EXPECT_EQ(util::read_file(elsewhere.path() / "SKILL.md"), "theirs");
  EXPECT_EQ(util::read_file(dst() / "SKILL.md"), "old");
}

TEST_F(CopyDirTest, SourceThatIsAFileFailsFirst) {
  write_file(dir_.path() / "file.md", "x");
  write_file(dst() / "SKILL.md", "old");
  // Reported before the existing destination is looked at.
  EXPECT_EQ(error_of([&] { copy_dir_with_replace(dir_.path() / "file.md", dst(), dst(), false); }),
            (dir_.path() / "file.md").string() + " is not a directory");
}

TEST_F(CopyDirTest, MissingDestinationIsCopiedWithItsAncestors) {
  write_file(src() / "refs" / "api.md", "api");
  copy_dir_with_replace(src(), dst(), dir_.path() / "no-guard-needed", false);
  EXPECT_EQ(util::read_file(dst() / "refs" / "api.md"), "api");
}

TEST_F(CopyDirTest, RemoveDirCheckedHonoursTheGuard) {
  write_file(dst() / "a" / "b.txt", "1");
  morvane::testing::TempDir outside;
  write_file(outside.path() / "kept.txt", "1");
  fs::create_directory_symlink(outside.path(), dst() / "a" / "link");
  fs::create_directories(src());

  EXPECT_EQ(error_of([&] { remove_dir_checked(dst(), src()); }), "refusing to remove " + dst().string());
  remove_dir_checked(dst(), dst().parent_path());
  EXPECT_FALSE(fs::exists(dst()));
  EXPECT_TRUE(fs::exists(outside.path() / "kept.txt"));  // the link was removed, not followed
}

}  // namespace
}  // namespace morvane::bridge
