// Workspace hints: the switch, status lines, the rendered suffix, the JSON,
// and collection against real and fake git.
#include "retrieval/ambient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "core/util/error.h"
#include "core/util/process.h"
#include "support/git_env.h"
#include "support/temp_dir.h"

namespace morvane::retrieval {
namespace {

namespace fs = std::filesystem;
using morvane::testing::ScopedEnv;
using morvane::testing::git;
using morvane::testing::TempDir;
using morvane::testing::write_file;

// Sets access and modification time to the same whole second, on the link itself if the path is a
// symbolic link. A failed ASSERT here returns only from this helper: the test is marked failed,
// but its body runs on with the old time.
void set_mtime(const fs::path& p, time_t sec) {
  timespec t[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

// GoogleTest builds a new fixture for each test, so both members exist before the body's first git
// call and outlive the local TempDir.
class AmbientGit : public ::testing::Test {
 protected:
  morvane::testing::IsolatedGit git_env_;
  morvane::testing::GitIdentity identity_;
};

// The off words match after trimming and in any case: " Off " turns a default of true into false.
// A variable that is set but blank counts as on, so "" with a default of false gives true, and
// "noop" is not taken for "no".
TEST(AmbientSwitch, EnvironmentOverridesTheDefault) {
  const struct {
    const char* value;  // nullptr: unset
    bool default_on;
    bool expected;
  } cases[] = {
      {nullptr, true, true}, {nullptr, false, false}, {"", false, true},    {"  ", false, true},
      {"yes", false, true},  {" Off ", true, false},  {"OFF", true, false}, {"0", true, false},
      {"no", true, false},   {"None", true, false},   {"FALSE", true, false}, {"noop", true, true},
      {"\xff", false, false},  // not UTF-8: the default
  };
  for (const auto& c : cases) {
    // Declared inside the loop, so one case's setting ends before the next one begins.
    ScopedEnv env(AMBIENT_ENV, c.value);
    EXPECT_EQ(ambient_enabled_with(c.default_on), c.expected) << (c.value ? c.value : "<unset>");
  }
}

// The flag is the first two characters with their blanks kept, and the path starts after the blank
// at index 2: " M src/x.rs\r" gives " M" and "src/x.rs", without the carriage return. Quotes that
// git put around a path stay in it. The limit counts entries kept, so 2 of the 3 lines remain.
TEST(AmbientStatus, LinesTable) {
  const struct {
    std::string output;
    std::size_t limit;
    std::vector<std::pair<std::string, std::string>> expected;
  } cases[] = {
      {"?? a\n", 8, {{"??", "a"}}},
      {" M src/x.rs\r\nA  y\n", 8, {{" M", "src/x.rs"}, {"A ", "y"}}},
      {"?? \n M  \nab\n?? a\nXYZ b\n", 8, {{"??", "a"}}},  // short lines, empty paths and no blank at 3
      {"?? \"with space\"\n", 8, {{"??", "\"with space\""}}},
      {"?? 1\n?? 2\n?? 3\n", 2, {{"??", "1"}, {"??", "2"}}},
      {"", 8, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    // Pairs let one comparison cover flags, paths, order and count, and print both sides when it
    // fails.
    for (const StatusEntry& e : parse_status(c.output, c.limit)) got.emplace_back(e.flag, e.path);
    EXPECT_EQ(got, c.expected) << c.output;
  }
}

TEST(AmbientRender, SuffixAndAugmentedQuery) {
  AmbientContext c;
  // A context with nothing to tell adds not even an empty bracket, so the query passes through
  // unchanged.
  EXPECT_EQ(render_as_query_suffix(c), "");
  EXPECT_EQ(augment_query("fix build", c), "fix build");
  c.branch = "main";
  c.recent_files = {"docs/guide.md", "README.md"};
  c.git_status = {{" M", "docs/guide.md"}, {"??", "notes.txt"}};
  // The parts come in a fixed order: branch, recent, dirty. The flag " M" loses its leading blank
  // here, although the parsed entry keeps it.
  EXPECT_EQ(render_as_query_suffix(c),
            "\n[workspace: branch=main | recent: docs/guide.md, README.md | dirty: M docs/guide.md, ?? notes.txt]");
  AmbientContext d;
  // An empty branch name is left out just as an absent one is.
  d.branch = "";
  // Backslashes become slashes, and the invalid byte FF becomes the replacement character U+FFFD,
  // whose UTF-8 bytes are EF BF BD.
  d.recent_files = {"a\\b", std::string("bad\xff")};
  EXPECT_EQ(augment_query("q", d), "q\n[workspace: recent: a/b, bad\xEF\xBF\xBD]");
}

TEST(AmbientRender, JsonForm) {
  AmbientContext c;
  c.collected_at_unix = 42;
  c.git_status = {{"??", "a"}};
  c.recent_files = {"r.md"};
  // Both sides are compared as JSON values, so key order and spacing do not matter. An absent
  // branch must appear as null, not as a missing key.
  EXPECT_EQ(ambient_to_json(c), nlohmann::json::parse(R"({"branch":null,"collected_at_unix":42,
      "git_status":[{"flag":"??","path":"a"}],"recent_files":["r.md"]})"));
  c.branch = "dev";
  EXPECT_EQ(ambient_to_json(c).at("branch"), "dev");
  // The suffix replaces an invalid byte, but the JSON form refuses the whole context with an
  // error.
  c.recent_files.push_back("bad\xff");
  try {
    ambient_to_json(c);
    // Without this, a call that returned normally would let the test pass.
    FAIL() << "no error";
  } catch (const morvane::Error& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
}

TEST_F(AmbientGit, BranchStatusAndRecentFilesOfARepository) {
  TempDir dir;
  const fs::path root = dir.path();
  git(root, {"init", "-q", "-b", "main"});
  write_file(root / "tracked.txt", "one\n");
  git(root, {"add", "tracked.txt"});
  git(root, {"commit", "-q", "-m", "one"});
  // Changed after the commit and not staged, which gives the flag " M". Git lists tracked changes
  // before untracked files, so this entry comes first.
  write_file(root / "tracked.txt", "two\n");
  // These ten and the changed file already exceed the eight status entries kept.
  for (int i = 0; i < 10; ++i) write_file(root / ("new" + std::to_string(i) + ".txt"), "x");
  write_file(root / ".hidden.txt", "x");
  write_file(root / ".morvane" / "brain.db", "x");
  write_file(root / "ignored.log", "x");
  write_file(root / ".gitignore", "*.log\n");
  // Recent order: by modification time, newest first; equal times keep the
  // walker's order.
  set_mtime(root / "tracked.txt", 2000000000);
  set_mtime(root / "new3.txt", 1900000000);
  // The newest time of all goes to the ignored file, so a walk that overlooked .gitignore would
  // put it first.
  set_mtime(root / "ignored.log", 2100000000);
  // The dot files keep their time of writing, which is later than this one. If the walk listed
  // them, they would take places among the five ahead of these files, and the check on the first
  // character would fail.
  for (int i : {0, 1, 2, 4, 5, 6, 7, 8, 9}) set_mtime(root / ("new" + std::to_string(i) + ".txt"), 1000000000);

  AmbientContext c = collect(root);
  EXPECT_EQ(c.branch, "main");
  ASSERT_EQ(c.git_status.size(), 8u);  // more than 8 changed files keep the first 8
  EXPECT_EQ(c.git_status[0].flag, " M");
  EXPECT_EQ(c.git_status[0].path, "tracked.txt");
  ASSERT_EQ(c.recent_files.size(), 5u);
  EXPECT_EQ(c.recent_files[0], "tracked.txt");
  EXPECT_EQ(c.recent_files[1], "new3.txt");
  for (const std::string& r : c.recent_files) {
    EXPECT_NE(r, "ignored.log");
    EXPECT_NE(r.front(), '.');
  }
  EXPECT_GT(c.collected_at_unix, 1700000000u);

  // A detached HEAD has no branch name, so the field must be empty rather than hold a commit id or
  // the word HEAD.
  git(root, {"checkout", "-q", "--detach"});
  AmbientOptions no_walk;
  // A limit of 0 yields no recent files at all, while the git part still runs.
  no_walk.recent_files_limit = 0;
  AmbientContext detached = collect_with_opts(root, no_walk);
  EXPECT_FALSE(detached.branch.has_value());
  EXPECT_TRUE(detached.recent_files.empty());
  EXPECT_EQ(render_as_query_suffix(detached).find("branch="), std::string::npos);
}

TEST_F(AmbientGit, NoProgramTheWorkspaceConfigurationNamesIsStarted) {
  TempDir dir;
  const fs::path root = dir.path() / "repo";
  const fs::path marks = dir.path() / "marks";
  fs::create_directories(root);
  fs::create_directories(marks);
  git(root, {"init", "-q", "-b", "main"});
  // The driver name itself holds a dot: in filter.evil.dot.clean the name is everything between
  // the first and the last dot. Code that cut the key at the second dot would miss this driver.
  write_file(root / ".gitattributes", "a.txt filter=evil.dot diff=evil\nb.txt filter=proc\n");
  write_file(root / "a.txt", "a\n");
  write_file(root / "b.txt", "b\n");
  // Staging and committing come before the programs are configured. In the other order the setup
  // itself would run the clean filter and leave marks before collect is called.
  git(root, {"add", "-A"});
  git(root, {"commit", "-q", "-m", "one"});
  // Each program leaves a mark named after its role, then behaves as a
  // pass-through filter.
  auto program = [&](const std::string& role) {
    const fs::path p = dir.path() / ("bin-" + role);
    write_file(p, "#!/bin/sh\ntouch '" + (marks / role).string() + "'\ncat\n");
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  };
  git(root, {"config", "filter.evil.dot.clean", program("clean")});
  git(root, {"config", "filter.evil.dot.smudge", program("smudge")});
  // Git treats a required filter that is missing or fails as an error instead of passing the
  // content through. Branch and status must come back even so.
  git(root, {"config", "filter.evil.dot.required", "true"});
  git(root, {"config", "filter.proc.process", program("process")});
  git(root, {"config", "core.fsmonitor", program("fsmonitor")});
  git(root, {"config", "diff.external", program("external-diff")});
  git(root, {"config", "diff.evil.command", program("diff-driver")});
  git(root, {"config", "diff.evil.textconv", program("textconv")});
  for (const char* hook : {"post-index-change", "reference-transaction", "post-checkout"}) {
    write_file(root / "hooks" / hook, "#!/bin/sh\ntouch '" + (marks / hook).string() + "'\n");
    fs::permissions(root / "hooks" / hook, fs::perms::owner_all);
  }
  git(root, {"config", "core.hooksPath", (root / "hooks").string()});
  write_file(root / "new.txt", "x");
  // Same content, new times: git must look at the files' content again,
  // which is where it would run their clean filters.
  set_mtime(root / "a.txt", 1000000000);
  set_mtime(root / "b.txt", 1000000000);

  const AmbientContext c = collect(root);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(marks)) left.push_back(e.path().filename().string());
  // The marks are named by role, so a failure prints which programs ran.
  EXPECT_TRUE(left.empty()) << "started: " << ::testing::PrintToString(left);
  // Git still answered.
  EXPECT_EQ(c.branch, "main");
  bool saw_new = false;
  for (const StatusEntry& e : c.git_status) saw_new = saw_new || (e.flag == "??" && e.path == "new.txt");
  EXPECT_TRUE(saw_new) << render_as_query_suffix(c);
}

// Git searches the parent directories for a repository, so a plain call from the inner directory
// would report outer-branch and its untracked file. Both must stay empty here, while the walk
// still lists the inner file.
TEST_F(AmbientGit, ADirectoryInsideAnotherRepositoryNeverReportsIt) {
  TempDir dir;
  const fs::path outer = dir.path();
  git(outer, {"init", "-q", "-b", "outer-branch"});
  write_file(outer / "outer-dirty.txt", "x");
  const fs::path brain = outer / "data" / "acme";
  write_file(brain / "notes.md", "x");
  AmbientContext c = collect(brain);
  EXPECT_FALSE(c.branch.has_value());
  EXPECT_TRUE(c.git_status.empty());
  EXPECT_EQ(c.recent_files, std::vector<std::string>{"notes.md"});
}

TEST_F(AmbientGit, AHangingGitIsKilledAtTheTimeLimitAndReaped) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path pidfile = dir.path() / "git.pid";
  // The exec makes sleep take over the shell's process id, so the id written to the file is that
  // of the process that hangs.
  write_file(bin / "git", "#!/bin/sh\necho $$ > \"" + pidfile.string() + "\"\nexec sleep 30\n");
  fs::permissions(bin / "git", fs::perms::owner_all);
  // The fake git comes first in the search, and the rest of the path stays so that the script
  // still finds sleep.
  const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  ScopedEnv p("PATH", path.c_str());

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_git(dir.path(), "status", "--short", "--no-renames", std::chrono::seconds(2)).has_value());
  // A git that could not be started would also give no value. The lower bound shows that the call
  // waited out its limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  std::ifstream in(pidfile);
  pid_t pid = 0;
  in >> pid;
  // A pid of 0 would make the kill below address the test's own process group and succeed.
  ASSERT_GT(pid, 0);
  // Killed and reaped: not even a zombie is left to signal.
  EXPECT_EQ(kill(pid, 0), -1);
  // EPERM would also come with -1 but would mean that a process with this id exists. ESRCH means
  // there is none.
  EXPECT_EQ(errno, ESRCH);
}

TEST(AmbientCollect, WithoutGitOnThePathOnlyTheWalkAnswers) {
  TempDir dir;
  write_file(dir.path() / "a.txt", "x");
  // The directory does not exist, so no git can be found. Collection must still return the walk's
  // result instead of failing as a whole.
  ScopedEnv p("PATH", (dir.path() / "nothing-here").c_str());
  AmbientContext c = collect(dir.path());
  EXPECT_FALSE(c.branch.has_value());
  EXPECT_TRUE(c.git_status.empty());
  EXPECT_EQ(c.recent_files, std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace morvane::retrieval
