/*
 * Drives the folder copier on real temporary folders and checks three things: the tree left on
 * disk, the file contents and the error text. Plain copy_dir merges into a destination.
 * copy_dir_with_replace takes source, destination, base, guard and force: it builds the copy under
 * a staging name beside the destination and then swaps it in. The destination must resolve inside
 * the base, and what is replaced must lie within the guard. Error tests also look at the disk
 * afterwards, because a refusal has to leave old data as it was. Later tests change permissions or
 * kill a forked writer to reach states a normal run never shows.
 */
#include "bridge/copy_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bridge/staging.h"
#include "core/util/error.h"
#include "core/util/fs.h"
#include "bridge/bridge_test_support.h"
#include "support/error_text.h"
#include "support/temp_dir.h"

namespace morvane::bridge {
namespace {

using testing::error_as_nobody;
using testing::give_to_nobody;
using testing::PausedChild;
using testing::write_file;
using morvane::testing::error_of;

namespace fs = std::filesystem;

// Every path below `root`, relative and sorted, with "/" after folders.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    // The link check comes first because is_directory follows links, so a link to a folder would
    // otherwise be marked with "/". The iterator does not descend into linked folders by default.
    if (it->is_symlink()) rel += "@";
    else if (it->is_directory()) rel += "/";
    out.push_back(rel);
  }
  // Folder iteration has no defined order. Sorting lets a test compare with a fixed list in byte
  // order, where "SKILL.md" comes before "scripts/" and a folder comes just before its contents.
  std::sort(out.begin(), out.end());
  return out;
}

// The staging folders in `dir`.
std::vector<std::string> staging_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    // Looks at direct children alone and goes by the name, so a leftover counts whether it is a
    // folder or a file.
    if (is_staging_name(entry.path().filename().native())) out.push_back(entry.path().filename());
  }
  return out;
}

// The source and the parent of the destination are siblings in one temporary folder, and neither
// exists until a test makes it. The destination sits one level further down, in "out", so a test
// can list that parent and notice any staging folder left beside "skill".
class CopyDirTest : public ::testing::Test {
 protected:
  fs::path src() const { return dir_.path() / "src"; }
  fs::path dst() const { return dir_.path() / "out" / "skill"; }
  morvane::testing::TempDir dir_;
};

// Names are compared whole and without regard to case: "Target" and "__PyCache__" go, while
// "targets" stays. The rule holds at each depth, as scripts/.svn shows, and for plain files too,
// since .HG here is a file.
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
  // 04755 is set-user-id plus 0755. The copy must come out as 0755, or a copied tool would run
  // with its owner's rights.
  ASSERT_EQ(::chmod((src() / "tool.sh").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((src() / "SKILL.md").c_str(), 0640), 0);

  copy_dir(src(), dst());

  // The links to a folder, to a file and to nothing are all passed over without an error, and
  // nothing from the outside folder turns up as a copy.
  EXPECT_EQ(tree(dst()), (std::vector<std::string>{"SKILL.md", "tool.sh"}));
  struct stat st {};
  ASSERT_EQ(::stat((dst() / "tool.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // set-user-id dropped
  ASSERT_EQ(::stat((dst() / "SKILL.md").c_str(), &st), 0);
  // 0640 shows that the mode comes from the source file. The mask 07777 cuts off the file type
  // bits that stat puts in the same field.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(CopyDirTest, CopyIntoExistingFolderOverwritesAndKeepsExtras) {
  write_file(src() / "a.txt", "new");
  // Longer than the new text on purpose: an overwrite that did not cut the file to length would
  // leave "new and longer" instead of "new".
  write_file(dst() / "a.txt", "old and longer");
  write_file(dst() / "extra.txt", "kept");

  copy_dir(src(), dst());

  EXPECT_EQ(util::read_file(dst() / "a.txt"), "new");
  EXPECT_EQ(util::read_file(dst() / "extra.txt"), "kept");
}

// Covers a link standing where a file should go and one standing where a folder should go.
// Following the second would be just as harmful, as dir/a.txt would then be written in the outside
// folder.
TEST_F(CopyDirTest, NeverWritesThroughALinkPlantedInTheDestination) {
  morvane::testing::TempDir outside;
  write_file(outside.path() / "victim.txt", "untouched");
  write_file(outside.path() / "dir" / "a.txt", "untouched");
  write_file(src() / "victim.txt", "overwrite");
  write_file(src() / "dir" / "a.txt", "overwrite");
  fs::create_directories(dst());
  fs::create_symlink(outside.path() / "victim.txt", dst() / "victim.txt");
  fs::create_directory_symlink(outside.path() / "dir", dst() / "dir");

  // error_of gives "<no error>" when the call returns normally, so this accepts any failure text.
  // What matters is checked next, in the two outside files.
  EXPECT_NE(error_of([&] { copy_dir(src(), dst()); }), "<no error>");

  EXPECT_EQ(util::read_file(outside.path() / "victim.txt"), "untouched");
  EXPECT_EQ(util::read_file(outside.path() / "dir" / "a.txt"), "untouched");
}

TEST_F(CopyDirTest, ReportsNamesThatAreNotUtf8) {
  write_file(src() / "ok.txt", "1");
  // The byte 0xff can't occur in UTF-8. In the message it appears as the replacement character
  // U+FFFD, the bytes EF BF BD, so the error text can itself be printed or stored as UTF-8.
  write_file(src() / std::string("bad\xff.txt"), "1");
  EXPECT_EQ(error_of([&] { copy_dir(src(), dst()); }), "invalid path " + (src() / "bad\xEF\xBF\xBD.txt").string());
}

TEST_F(CopyDirTest, MissingSourceCannotBeScanned) {
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // rest of the message is left open because it carries the reason for the failure.
  EXPECT_EQ(error_of([&] { copy_dir(dir_.path() / "nope", dst()); })
                .rfind("scan " + (dir_.path() / "nope").string() + ": ", 0),
            0u);
}

// Below the source lie seven entries: three nested folders and four files. Folder c is the third
// level, so a depth limit of 2 fails and 3 passes. The file big.bin has 1000 bytes, so a limit of
// 999 is broken by that file alone, in whatever order files are copied.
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
    // c is a reference into the array, so the pointer difference is its index, giving out-0, out-1
    // and out-2. With a folder of its own, no case meets what an earlier failed copy left behind.
    const fs::path out = dir_.path() / ("out-" + std::to_string(&c - cases));
    const std::string message = error_of([&] { copy_dir(src(), out, c.limits); });
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
  }
  // Exactly at the limits the copy goes through.
  EXPECT_EQ(error_of([&] { copy_dir(src(), dst(), {.max_depth = 3, .max_entries = 8, .max_bytes = 1004}); }),
            "<no error>");
}

// Takes the three ways to overlap: the same folder, a destination inside the source, and a
// destination that holds the source. Copying into itself could go on finding its own output, and a
// forced replace could delete what it is about to read.
TEST_F(CopyDirTest, RefusesSourceAndDestinationThatOverlap) {
  write_file(src() / "SKILL.md", "keep me");
  // Ends before the destination text, so one prefix fits each case.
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
    EXPECT_EQ(error_of([&] { copy_dir_with_replace(src(), c.destination, dir_.path(), dir_.path(), c.force); })
                  .rfind(refusal, 0),
              0u)
        << c.destination;
    // The plain copy has to refuse as well, with the same text, although it takes no force flag.
    EXPECT_EQ(error_of([&] { copy_dir(src(), c.destination); }).rfind(refusal, 0), 0u) << c.destination;
  }
  EXPECT_EQ(util::read_file(src() / "SKILL.md"), "keep me");
  // The refusal must come before any parent folder is made, or "nested" would now exist inside the
  // source.
  EXPECT_FALSE(fs::exists(src() / "nested"));
}

TEST_F(CopyDirTest, ExistingDestinationNeedsForce) {
  write_file(src() / "SKILL.md", "new");
  write_file(dst() / "SKILL.md", "old");
  EXPECT_EQ(error_of([&] { copy_dir_with_replace(src(), dst(), dir_.path(), dst().parent_path(), false); }),
            dst().string() + " exists; pass --force to replace");
  EXPECT_EQ(util::read_file(dst() / "SKILL.md"), "old");
}

// Unlike the plain copy, which merges, a replace drops files the source lacks, so stale.txt must
// be gone. The second round of the loop replaces the copy that the first round made.
TEST_F(CopyDirTest, ForcedReplaceSwapsTheWholeFolder) {
  write_file(src() / "SKILL.md", "new");
  write_file(dst() / "SKILL.md", "old");
  write_file(dst() / "stale.txt", "from the old copy");

  // A guard equal to the destination itself counts as containing it.
  for (const fs::path& guard : {dst().parent_path(), dst()}) {
    copy_dir_with_replace(src(), dst(), dir_.path(), guard, true);
    EXPECT_EQ(tree(dst()), std::vector<std::string>{"SKILL.md"}) << guard;
    EXPECT_EQ(util::read_file(dst() / "SKILL.md"), "new");
  }
  // No temporary or old folders stay beside it.
  EXPECT_EQ(tree(dst().parent_path()), (std::vector<std::string>{"skill/", "skill/SKILL.md"}));

  // A file in the way of the folder is replaced as well.
  const fs::path file = dst().parent_path() / "file";
  write_file(file, "in the way");
  copy_dir_with_replace(src(), file, dir_.path(), dst().parent_path(), true);
  EXPECT_EQ(util::read_file(file / "SKILL.md"), "new");
  // The swap of a file for a folder also goes through staging names, and none may remain
  // afterwards.
  EXPECT_TRUE(staging_names(dst().parent_path()).empty());
}

TEST_F(CopyDirTest, FailedReplaceLeavesTheOldDestination) {
  write_file(src() / "SKILL.md", std::string(100, 'n'));
  write_file(dst() / "SKILL.md", "old");
  // The source file has 100 bytes against a limit of 10, so the copy fails while still being
  // staged. The old destination must not be moved aside before the new tree is whole.
  const std::string message =
      error_of([&] { copy_dir_with_replace(src(), dst(), dir_.path(), dst().parent_path(), true,
                                           {.limits = {.max_bytes = 10}, .complete = {}}); });
  EXPECT_NE(message.find("larger than 10 bytes"), std::string::npos) << message;
  EXPECT_EQ(tree(dst().parent_path()), (std::vector<std::string>{"skill/", "skill/SKILL.md"}));
  EXPECT_EQ(util::read_file(dst() / "SKILL.md"), "old");
}

// Three reasons to refuse even with force: the destination is a link, it lies outside the guard,
// or the guard can't be resolved. Each call differs from a valid one in a single point, so the
// message shows which rule stopped it.
TEST_F(CopyDirTest, ForcedReplaceRefusesLinksAndPathsOutsideTheGuard) {
  write_file(src() / "SKILL.md", "new");
  morvane::testing::TempDir elsewhere;
  write_file(elsewhere.path() / "SKILL.md", "theirs");
  fs::create_directories(dst().parent_path());
  // The link itself lies inside the guard used below, so the refusal is due to it being a link and
  // not to its place.
  const fs::path link = dst().parent_path() / "link";
  fs::create_directory_symlink(elsewhere.path(), link);
  write_file(dst() / "SKILL.md", "old");
  const fs::path sibling_guard = dir_.path() / "sibling";
  // The guard folder must exist here. Otherwise the call would fail with the "resolve" error of
  // the third check instead of the containment error.
  fs::create_directories(sibling_guard);

  EXPECT_EQ(error_of([&] { copy_dir_with_replace(src(), link, dir_.path(), dst().parent_path(), true); }),
            "refusing to remove symlink " + link.string());
  EXPECT_EQ(error_of([&] { copy_dir_with_replace(src(), dst(), dir_.path(), sibling_guard, true); }),
            "refusing to remove " + dst().string());
  EXPECT_EQ(error_of([&] { copy_dir_with_replace(src(), dst(), dir_.path(), dir_.path() / "missing-guard", true); })
                .rfind("resolve " + (dir_.path() / "missing-guard").string() + ": ", 0),
            0u);

  EXPECT_EQ(util::read_file(elsewhere.path() / "SKILL.md"), "theirs");
  EXPECT_EQ(util::read_file(dst() / "SKILL.md"), "old");
}

TEST_F(CopyDirTest, SourceThatIsAFileFailsFirst) {
  write_file(dir_.path() / "file.md", "x");
  // With force off, this existing destination would give an "exists" error of its own. The
  // expected message shows that the source is checked first.
  write_file(dst() / "SKILL.md", "old");
  // Reported before the existing destination is looked at.
  EXPECT_EQ(error_of([&] { copy_dir_with_replace(dir_.path() / "file.md", dst(), dir_.path(), dst(), false); }),
            (dir_.path() / "file.md").string() + " is not a directory");
}

TEST_F(CopyDirTest, MissingDestinationIsCopiedWithItsAncestors) {
  write_file(src() / "refs" / "api.md", "api");
  // The guard folder does not exist, which would be a "resolve" error if something had to be
  // replaced. With no destination yet, the guard is not consulted. The missing "out" folder is
  // created on the way.
  copy_dir_with_replace(src(), dst(), dir_.path(), dir_.path() / "no-guard-needed", false);
  EXPECT_EQ(util::read_file(dst() / "refs" / "api.md"), "api");
}

TEST_F(CopyDirTest, RemoveDirCheckedHonoursTheGuard) {
  write_file(dst() / "a" / "b.txt", "1");
  morvane::testing::TempDir outside;
  write_file(outside.path() / "kept.txt", "1");
  fs::create_directory_symlink(outside.path(), dst() / "a" / "link");
  // Gives the wrong guard a real folder, so that the refusal below is about containment and not
  // about a missing path.
  fs::create_directories(src());

  EXPECT_EQ(error_of([&] { remove_dir_checked(dst(), src()); }), "refusing to remove " + dst().string());
  remove_dir_checked(dst(), dst().parent_path());
  EXPECT_FALSE(fs::exists(dst()));
  EXPECT_TRUE(fs::exists(outside.path() / "kept.txt"));  // the link was removed, not followed
}

// The form is a dot, a non-empty name, ".new-" or ".old-", then 16 lower-case hex digits. The name
// may contain dots itself, as in ".a.b.new-". Matching must be this strict because cleanup deletes
// folders with such names, and a user's hidden folder must not be taken for one.
TEST(StagingName, RecognisesOnlyTheStagingForm) {
  struct Case {
    const char* name;
    bool staging;
  };
  const Case cases[] = {
      {".deploy.new-0123456789abcdef", true},
      {".deploy.old-fedcba9876543210", true},
      {".a.b.new-0000000000000000", true},
      {"deploy.new-0123456789abcdef", false},    // not hidden
      {".deploy.new-0123456789ABCDEF", false},   // upper-case digits are not ours
      {".deploy.new-0123456789abcde", false},    // 15 digits
      {".deploy.tmp-0123456789abcdef", false},
      {"..new-0123456789abcdef", false},         // no name
      {".deploy", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_staging_name(c.name), c.staging) << c.name;
}

TEST_F(CopyDirTest, NewDestinationThatFailsHalfWayLeavesNothing) {
  for (int i = 0; i < 6; ++i) write_file(src() / ("f" + std::to_string(i)), "1");
  // Together with f0 to f5 this makes eight entries, so a limit of 4 is passed with part of the
  // source still to come.
  write_file(src() / "sub" / "g", "1");
  const fs::path parent = dst().parent_path();
  // Made beforehand so that the emptiness check has a folder to look at and compares with a known
  // empty state.
  fs::create_directories(parent);

  struct Case {
    std::string what;
    std::function<void()> spoil;  // makes the source fail part-way
    CopyLimits limits;
    std::string message_part;
  };
  const Case cases[] = {
      {"entry limit", [] {}, {.max_entries = 4}, "holds more than 4 entries"},
      {"name that is not UTF-8", [&] { write_file(src() / "sub" / "bad\xff", "1"); }, {}, "invalid path "},
  };
  for (const Case& c : cases) {
    // The badly named file stays in the source from here on, which is why that case comes last:
    // earlier it could have caused the wrong error in the entry limit case.
    c.spoil();
    const std::string message =
        error_of([&] { copy_dir_with_replace(src(), dst(), dir_.path(), parent, false, {.limits = c.limits, .complete = {}}); });
    EXPECT_NE(message.find(c.message_part), std::string::npos) << c.what << ": " << message;
    // Empty means that neither a partial "skill" folder nor a staging folder was left behind.
    EXPECT_TRUE(fs::is_empty(parent)) << c.what;
  }
}

// Root is not held back by permission bits, so these calls run through error_as_nobody. The first
// half makes reading fail in the middle of a copy, the second makes it impossible to create the
// staging folder at all.
TEST_F(CopyDirTest, FailuresOnlyAnUnprivilegedUserMeetsLeaveNothingHalfDone) {
  write_file(src() / "SKILL.md", "new");
  write_file(src() / "a" / "x.txt", "1");
  write_file(src() / "z" / "y.txt", "1");
  write_file(dst() / "SKILL.md", "old");
  const fs::path parent = dst().parent_path();
  give_to_nobody(dir_.path());

  // A source folder nobody may read: the copy fails part-way.
  ASSERT_EQ(::chmod((src() / "z").c_str(), 0), 0);
  // Tries a replacement and a new destination. The expected tree is the same for both, so "fresh"
  // must not appear and the old "skill" must stay.
  for (const fs::path& destination : {dst(), parent / "fresh"}) {
    const std::string message =
        error_as_nobody([&] { copy_dir_with_replace(src(), destination, dir_.path(), parent, true); });
    EXPECT_EQ(message.rfind("scan " + (src() / "z").string() + ": ", 0), 0u) << message;
    EXPECT_EQ(tree(parent), (std::vector<std::string>{"skill/", "skill/SKILL.md"})) << destination;
  }
  EXPECT_EQ(util::read_file(dst() / "SKILL.md"), "old");

  // A destination folder nobody may write into: nothing can be staged.
  ASSERT_EQ(::chmod((src() / "z").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(parent.c_str(), 0555), 0);
  const std::string message =
      error_as_nobody([&] { copy_dir_with_replace(src(), dst(), dir_.path(), parent, true); });
  // The path in the message shows where staging happens: in the destination's own parent, under
  // ".skill.new-" plus digits that vary and so are not compared.
  EXPECT_EQ(message.rfind("create " + parent.string() + "/.skill.new-", 0), 0u) << message;
  ASSERT_EQ(::chmod(parent.c_str(), 0755), 0);
  EXPECT_EQ(tree(parent), (std::vector<std::string>{"skill/", "skill/SKILL.md"}));
}

// Deleting a file needs write permission on its folder, so kept.txt can't go while "pinned" is
// 0555. The folder above can still be renamed, so the swap itself works. By then the new copy is
// in place, and failing to clear away the old one must not turn success into an error.
TEST_F(CopyDirTest, OldTreeThatCannotBeRemovedStillLeavesTheWholeNewCopy) {
  write_file(src() / "SKILL.md", "new");
  write_file(dst() / "SKILL.md", "old");
  write_file(dst() / "pinned" / "kept.txt", "old");
  const fs::path parent = dst().parent_path();
  give_to_nobody(dir_.path());
  // Someone made a folder of the old copy read-only: its files cannot go.
  ASSERT_EQ(::chmod((dst() / "pinned").c_str(), 0555), 0);

  EXPECT_EQ(error_as_nobody([&] { copy_dir_with_replace(src(), dst(), dir_.path(), parent, true); }),
            "<no error>");
  EXPECT_EQ(tree(dst()), std::vector<std::string>{"SKILL.md"});
  EXPECT_EQ(util::read_file(dst() / "SKILL.md"), "new");
  // What is left of the old tree waits under a staging name, and a later
  // run that cannot remove it either still succeeds.
  EXPECT_EQ(staging_names(parent).size(), 1u);
  EXPECT_EQ(error_as_nobody([&] { copy_dir_with_replace(src(), dst(), dir_.path(), parent, true); }),
            "<no error>");
  EXPECT_EQ(util::read_file(dst() / "SKILL.md"), "new");
  // Gives write permission back so that the leftovers can be deleted with the temporary folder.
  // The result of chmod is not checked, as a staging folder need not contain "pinned".
  for (const std::string& name : staging_names(parent)) ::chmod((parent / name / "pinned").c_str(), 0755);
}

TEST_F(CopyDirTest, KilledReplacementLeavesTheOldCopyAndAStagingFolderReclaimedLater) {
  write_file(src() / "SKILL.md", "new");
  write_file(src() / "refs" / "a.md", "a");
  write_file(dst() / "SKILL.md", "old");
  const fs::path parent = dst().parent_path();
  const fs::path other = parent / "other";

  for (bool replace : {true, false}) {
    SCOPED_TRACE(replace ? "replacement" : "new destination");
    const fs::path destination = replace ? dst() : parent / "fresh";
    // The constructor returns once the child is stopped inside the complete hook. At that point
    // the source has been copied to the staging folder and a cut-off JSON file added, but the swap
    // has not happened. pause() does not return in the child, so the replacement never goes on.
    PausedChild writer([&](const std::function<void()>& pause) {
      ReplaceOptions options;
      options.complete = [&](const fs::path& staged) {
        write_file(staged / "half-written.json", "{\"id\":");
        pause();
      };
      copy_dir_with_replace(src(), destination, dir_.path(), parent, true, options);
    });
    // Exactly one also shows that the old copy has not been moved aside yet, since it would then
    // count as a second staging folder.
    ASSERT_EQ(staging_names(parent).size(), 1u);

    // Another run meanwhile leaves the live writer's folder alone.
    copy_dir_with_replace(src(), other, dir_.path(), parent, true);
    // The other run has removed its own staging folder, so the one left is the paused writer's.
    // Cleanup covers the whole parent folder, not just one destination, and so has to tell a live
    // writer from a dead one.
    EXPECT_EQ(staging_names(parent).size(), 1u);

    // Kills and reaps the child, so the writer is really gone before the next run decides what it
    // may remove.
    writer.kill();
    EXPECT_EQ(util::read_file(dst() / "SKILL.md"), "old");
    EXPECT_FALSE(fs::exists(parent / "fresh"));
    // The writer is gone: the next run removes what it left.
    copy_dir_with_replace(src(), other, dir_.path(), parent, true);
    EXPECT_TRUE(staging_names(parent).empty());
  }
}

// Here .claude, a parent of the destination, is the link, so a check of the last path part alone
// would miss it. Force is on and the guard is reached through the same link, which leaves the base
// as the rule that has to stop the write.
TEST_F(CopyDirTest, NothingIsWrittenWhereTheDestinationResolvesOutsideTheBase) {
  morvane::testing::TempDir outside;
  write_file(src() / "SKILL.md", "new");
  write_file(outside.path() / "skills" / "skill" / "SKILL.md", "theirs");
  const fs::path base = dir_.path() / "ws";
  fs::create_directories(base);
  struct Case {
    std::string what;
    fs::path link_target;  // of <base>/.claude
    std::string message_start;
  };
  const std::string dest_text = (base / ".claude" / "skills" / "skill").string();
  // The first word tells whether something exists at the destination as seen through the link:
  // "replace" for the existing folder, "create" for the other two. A loop has no target to name,
  // so its message is expected without "resolves to".
  const Case cases[] = {
      {"link to an existing folder", outside.path(), "replace " + dest_text + ": resolves to "},
      {"dangling link", outside.path() / "missing", "create " + dest_text + ": resolves to "},
      {"link loop", base / ".claude", "create " + dest_text + ": "},
  };
  for (const Case& c : cases) {
    // Removes the link and not what it points to. In the first round there is nothing to remove,
    // which is not an error.
    fs::remove(base / ".claude");
    fs::create_directory_symlink(c.link_target, base / ".claude");
    const fs::path destination = base / ".claude" / "skills" / "skill";
    const std::string message =
        error_of([&] { copy_dir_with_replace(src(), destination, base, destination.parent_path(), true); });
    EXPECT_EQ(message.rfind(c.message_start, 0), 0u) << c.what << ": " << message;
    // An unchanged tree also shows that the target of the dangling link, "missing", was not
    // created.
    EXPECT_EQ(tree(outside.path()), (std::vector<std::string>{"skills/", "skills/skill/", "skills/skill/SKILL.md"}))
        << c.what;
  }
  EXPECT_EQ(util::read_file(outside.path() / "skills" / "skill" / "SKILL.md"), "theirs");

  // A link that stays inside the base is followed.
  fs::remove(base / ".claude");
  fs::create_directories(base / "claude-home");
  fs::create_directory_symlink(base / "claude-home", base / ".claude");
  copy_dir_with_replace(src(), base / ".claude" / "skills" / "skill", base, base / ".claude" / "skills", false);
  EXPECT_EQ(util::read_file(base / "claude-home" / "skills" / "skill" / "SKILL.md"), "new");
}

}  // namespace
}  // namespace morvane::bridge
