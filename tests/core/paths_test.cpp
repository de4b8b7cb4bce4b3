/*
 * Checks how project paths are derived, discovered and validated, and how the per-user directory,
 * cache and project id are chosen. Most cases build a real temporary tree, with a real git
 * repository for discovery, because the results depend on links, modes and owners on disk. The
 * environment is shared input: the fixtures set variables such as HOME, TMPDIR and PATH before
 * calling the code that reads them. Pinning is also process-wide, so it is exercised in a child
 * and the discovery tests can still count on an unpinned parent.
 */
#include "core/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/util/error.h"
#include "core/util/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace morvane::core {
namespace {

using morvane::testing::ScopedEnv;
using morvane::testing::TempDir;

// The stream is a temporary, so the text is flushed and the file closed before the call returns.
// An existing file is truncated.
void touch(const fs::path& p, const std::string& text = "x") {
  std::ofstream(p) << text;
}

// Must return void, because ASSERT_TRUE leaves the function with a plain return.
void git_init(const fs::path& dir) {
  util::ProcessOptions o;
  o.argv = {"git", "init", "-q", dir.string()};
  auto r = util::run_process(o);
  ASSERT_TRUE(r.success()) << r.err;
}

// An empty result means that no Error was thrown, so comparing with an expected message also fails
// when the call succeeds. Exceptions of other types pass through to the test framework.
std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

TEST(ProjectPaths, AtRootDerivesTheSixPathsUnchanged) {
  // The ".." is deliberate: path equality compares element by element, so a result normalised to
  // "rel" would fail here.
  ProjectPaths p = ProjectPaths::at_root("some/../rel");
  EXPECT_EQ(p.root, fs::path("some/../rel"));
  EXPECT_EQ(p.state_dir, fs::path("some/../rel/.morvane"));
  EXPECT_EQ(p.config_path, fs::path("some/../rel/.morvane/project.toml"));
  EXPECT_EQ(p.brain_db_path, fs::path("some/../rel/.morvane/brain.db"));
  EXPECT_EQ(p.log_path, fs::path("some/../rel/.morvane/morvane.log"));
  EXPECT_EQ(p.runs_dir, fs::path("some/../rel/.morvane/runs"));
  EXPECT_EQ(p.lock_path, fs::path("some/../rel/.morvane/project.lock"));
}

// Pinning lasts for the whole process, so it is checked in a child process.
TEST(Discovery, PinnedKeepsTheStartDirectoryAndNeverTouchesTheDisk) {
  // The child's exit code names the step that failed: 3 if it was already pinned, 4 if the pin did
  // not hold, 5 if the path was altered.
  EXPECT_EXIT(
      {
        if (discover_pins_to_root()) std::_Exit(3);
        pin_discover_to_root();
        pin_discover_to_root();  // a second setting changes nothing
        if (!discover_pins_to_root()) std::_Exit(4);
        // A relative start that does not even exist comes back unchanged:
        // no git, no canonicalisation.
        ProjectPaths p = ProjectPaths::discover("does/not/exist");
        std::_Exit(p.root == fs::path("does/not/exist") ? 0 : 5);
      },
      ::testing::ExitedWithCode(0), "");
}

// The tests compare results with repo as it stands, which relies on the temporary directory's own
// path being canonical already.
class GitDiscovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // Git must not find a repository above the temporary directory.
    env.set("GIT_CEILING_DIRECTORIES", tmp.path().string());
    repo = tmp / "repo";
    fs::create_directories(repo / "src" / "deep");
    git_init(repo);
    touch(repo / "src" / "file.txt");
  }
  TempDir tmp;
  ScopedEnv env;
  fs::path repo;
};

TEST_F(GitDiscovery, UnpinnedFindsTheCanonicalWorkTreeTop) {
  // Under a pin, discover would hand back the start directory, so the checks below would say
  // nothing about git.
  ASSERT_FALSE(discover_pins_to_root());
  EXPECT_EQ(ProjectPaths::discover(repo / "src" / "deep").root, repo);
  // Through a symbolic link and with ".." the answer is still canonical.
  fs::create_directory_symlink(repo / "src", tmp / "link");
  // On disk this path resolves to repo/src, so the answer lies at repo although the text of the
  // path never mentions it.
  EXPECT_EQ(discover_repo_root(tmp / "link" / "deep" / ".."), repo);
}

TEST_F(GitDiscovery, RelativeStartInsideTheWorkTree) {
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked.
  fs::path old = fs::current_path();
  fs::current_path(repo / "src");
  fs::path root = discover_repo_root("deep");
  fs::current_path(old);
  EXPECT_EQ(root, repo);
}

TEST_F(GitDiscovery, AFileGivesItsCanonicalParentEvenInsideARepository) {
  // Starting from the directory src would give repo; starting from a file in it stops at src,
  // without climbing to the top of the work tree.
  EXPECT_EQ(discover_repo_root(repo / "src" / "file.txt"), repo / "src");
}

TEST_F(GitDiscovery, OutsideARepositoryTheStartItselfIsTheRoot) {
  fs::create_directories(tmp / "plain" / "dir");
  // Finding no repository does not skip canonicalisation: plain/dir/.. comes back as plain.
  EXPECT_EQ(discover_repo_root(tmp / "plain" / "dir" / ".."), tmp / "plain");
}

TEST_F(GitDiscovery, WithoutGitTheStartItselfIsTheRoot) {
  fs::create_directory(tmp / "empty-bin");
  // A PATH with one empty directory hides git. SetUp has already created the repository, so with
  // git available the answer would be repo instead of the start.
  env.set("PATH", (tmp / "empty-bin").string());
  EXPECT_EQ(discover_repo_root(repo / "src" / "deep"), repo / "src" / "deep");
}

TEST_F(GitDiscovery, AMissingStartIsAnError) {
  std::string err = error_of([&] { ProjectPaths::discover(tmp / "missing"); });
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
}

// Members are initialised in declaration order, so tmp must stay above paths, which is built from
// it.
class StateDir : public ::testing::Test {
 protected:
  TempDir tmp;
  ProjectPaths paths = ProjectPaths::at_root(tmp.path());
};

// Validation is tried at three stages: no state directory, an empty one, and one holding only some
// of its entries. Absence is accepted at each.
TEST_F(StateDir, MissingStateDirectoryAndFilesPass) {
  EXPECT_NO_THROW(paths.validate_state_dir());
  fs::create_directory(paths.state_dir);
  EXPECT_NO_THROW(paths.validate_state_dir());
  touch(paths.brain_db_path);
  fs::create_directory(paths.runs_dir);
  EXPECT_NO_THROW(paths.validate_state_dir());
}

TEST_F(StateDir, SymlinkedStateDirInsideTheRootIsRefused) {
  // The link's target lies inside the root too, so the refusal is for being a link, not for
  // leading outside the project.
  fs::create_directory(tmp / "real-state");
  fs::create_directory_symlink(tmp / "real-state", paths.state_dir);
  EXPECT_EQ(error_of([&] { paths.validate_state_dir(); }),
            "refusing to use symlinked Morvane state dir: " + paths.state_dir.string());
}

TEST_F(StateDir, StatePathThatIsAFileIsRefused) {
  touch(paths.state_dir);
  EXPECT_EQ(error_of([&] { paths.validate_state_dir(); }),
            "Morvane state path exists but is not a directory: " + paths.state_dir.string());
}

TEST_F(StateDir, EverySymlinkedStatePathIsRefusedEvenDangling) {
  fs::create_directory(paths.state_dir);
  for (const fs::path* p :
       {&paths.config_path, &paths.brain_db_path, &paths.log_path, &paths.runs_dir, &paths.lock_path}) {
    // A check that follows links would see a dangling one as a missing file and accept it, so the
    // link itself has to be examined.
    fs::create_symlink(tmp / "nowhere", *p);  // dangling
    EXPECT_EQ(error_of([&] { paths.validate_state_dir(); }),
              "refusing to use symlinked Morvane state path: " + p->string());
    // Removing the link leaves one bad entry per round, so each message can only come from the
    // path under test.
    fs::remove(*p);
  }
  EXPECT_NO_THROW(paths.validate_state_dir());
}

TEST_F(StateDir, MessagesQuoteThePathAsHeldNotCanonical) {
  // The system resolves sub/.. only if sub exists; without it, touch could not create the file.
  fs::create_directory(tmp / "sub");
  ProjectPaths rel = ProjectPaths::at_root(tmp / "sub" / "..");
  touch(rel.state_dir);
  EXPECT_EQ(error_of([&] { rel.validate_state_dir(); }),
            "Morvane state path exists but is not a directory: " + (tmp / "sub" / ".." / ".morvane").string());
}

TEST(DisplayPath, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"/plain/path", "/plain/path"},
      {"\\\\?\\UNC\\server\\share\\x", "\\\\server\\share\\x"},
      {"\\\\?\\C:\\work", "C:\\work"},
      {"/bad\xFFname", "/bad\xEF\xBF\xBDname"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(display_path(in), out) << in;
}

TEST(DefaultProjectId, Table) {
  // Letters are lowered and each run of other characters becomes one hyphen, with none kept at the
  // ends: "Hello  World--2" gives "hello-world-2", and "Straße" gives "stra-e" because only ASCII
  // letters survive. A name with nothing left, or one that is not UTF-8, falls back to
  // "morvane-project".
  const std::pair<std::string, std::string> cases[] = {
      {"/work/My_Repo.Beta", "my-repo-beta"},
      {"/work/Hello  World--2", "hello-world-2"},
      {"/work/---", "morvane-project"},
      {"/work/ÄÖÜ", "morvane-project"},
      {"/work/Äpfel", "pfel"},
      {"/work/über-Straße", "ber-stra-e"},
      {"/work/repo/", "repo"},
      {"/work/repo/.", "repo"},
      {"relative", "relative"},
      {"/work/..", "morvane-project"},
      {"/", "morvane-project"},
      {"", "morvane-project"},
      {"/work/bad\xFF", "morvane-project"},
  };
  for (const auto& [root, id] : cases) EXPECT_EQ(default_project_id(root), id) << root;
}

TEST(UserDirs, PerUserDirectoryTable) {
  struct Case {
    std::optional<std::string> brain_dir;
    std::optional<std::string> home;
    std::optional<std::string> expected;
  };
  // MORVANE_USER_BRAIN_DIR is used as the directory itself, while HOME gets "/.morvane" appended.
  // A blank value counts as unset for both.
  const Case cases[] = {
      {"  /org/brain \t", "/home/u", "/org/brain"},  // trimmed
      {"   ", "/home/u", "/home/u/.morvane"},        // blank is ignored
      {std::nullopt, " /home/u", " /home/u/.morvane"},  // HOME is used untrimmed
      {std::nullopt, "  ", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      {"/org\xFF", std::nullopt, std::nullopt},  // not UTF-8 counts as unset
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("MORVANE_USER_BRAIN_DIR", c.brain_dir);
    env.set("HOME", c.home);
    auto dir = user_morvane_dir();
    auto db = user_brain_db_path();
    if (c.expected) {
      ASSERT_TRUE(dir.has_value());
      EXPECT_EQ(*dir, fs::path(*c.expected));
      EXPECT_EQ(*db, fs::path(*c.expected) / "brain.db");
    } else {
      // The streamed message is evaluated only when the check fails, that is when dir does hold a
      // value, so the dereference is valid.
      EXPECT_FALSE(dir.has_value()) << dir->string();
      EXPECT_FALSE(db.has_value());
    }
  }
}

TEST(UserDirs, UserBrainSwitchTable) {
  struct Case {
    std::optional<std::string> value;
    bool default_value;
    bool expected;
  };
  // Only off, false, no and 0 switch it off, ignoring case and outer blanks. Other text switches
  // it on whatever the default, even "" or "nope"; the default decides when the variable is unset.
  const Case cases[] = {
      {std::nullopt, true, true}, {std::nullopt, false, false}, {" Off ", true, false},
      {"", false, true},          {"  ", false, true},          {"2", false, true},
      {"FALSE", true, false},     {"no", true, false},          {"0", true, false},
      {"yes", false, true},       {"\xFF", false, false},       {"nope", true, true},
  };
  for (const Case& c : cases) {
    ScopedEnv env;
    env.set("MORVANE_USER_BRAIN", c.value);
    EXPECT_EQ(user_brain_enabled_with(c.default_value), c.expected) << c.value.value_or("<unset>");
  }
  // Without an argument the default is on.
  ScopedEnv env;
  env.set("MORVANE_USER_BRAIN", std::nullopt);
  EXPECT_TRUE(user_brain_enabled());
}

// With both per-user variables cleared, the cache falls back to a directory under TMPDIR, which
// SetUp points into the test's own tree.
class UserCache : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("MORVANE_USER_BRAIN_DIR", std::nullopt);
    env.set("HOME", std::nullopt);
    env.set("TMPDIR", tmp.path().string());
  }
  // The effective user id is part of the name, so user 1000 gets morvane-cache-1000 and users
  // sharing a temporary directory do not collide.
  fs::path private_base() const { return tmp / ("morvane-cache-" + std::to_string(::geteuid())); }
  static mode_t mode_of(const fs::path& p) {
    struct stat st;
    // lstat reports on the entry itself, so a link would not pass with its target's mode.
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return st.st_mode & 0777;
  }
  TempDir tmp;
  ScopedEnv env;
};

TEST_F(UserCache, UnderThePerUserDirectory) {
  env.set("MORVANE_USER_BRAIN_DIR", (tmp / "user").string());
  // The last component is the project id, as in the DefaultProjectId table: "My Repo" becomes
  // "my-repo".
  EXPECT_EQ(user_cache_dir_for("/src/My Repo"), tmp / "user" / "cache" / "my-repo");
  fs::path made = ensure_user_cache_dir_for("/src/My Repo");
  EXPECT_EQ(made, tmp / "user" / "cache" / "my-repo");
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_EQ(mode_of(made), 0700u);
}

TEST_F(UserCache, FallbackIsAPrivateDirectoryOfTheUser) {
  fs::path expected = private_base() / "repo";
  EXPECT_EQ(user_cache_dir_for("/src/repo"), expected);
  EXPECT_EQ(ensure_user_cache_dir_for("/src/repo"), expected);
  EXPECT_EQ(mode_of(private_base()), 0700u);
  EXPECT_EQ(mode_of(expected), 0700u);
  // A second call finds everything in place.
  EXPECT_EQ(ensure_user_cache_dir_for("/src/repo"), expected);
}

TEST_F(UserCache, FallbackRefusesASymlinkedBase) {
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", private_base());
  std::string err = error_of([] { ensure_user_cache_dir_for("/src/repo"); });
  EXPECT_NE(err.find("is a symbolic link"), std::string::npos) << err;
  // The refusal has to come before anything is created through the link.
  EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "repo"));
}

TEST_F(UserCache, FallbackRefusesASymlinkedProjectDirectory) {
  // The base is a genuine directory here and the link sits one level down, so checking the base
  // alone would not be enough.
  fs::create_directory(private_base());
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", private_base() / "repo");
  std::string err = error_of([] { ensure_user_cache_dir_for("/src/repo"); });
  EXPECT_NE(err.find("is a symbolic link"), std::string::npos) << err;
}

TEST_F(UserCache, FallbackNarrowsAnOpenBaseOfOurOwn) {
  // A base with wide permissions is tightened, not refused, as long as the user owns it. The
  // explicit chmod is needed because the umask limits the mode create_directory gives.
  fs::create_directory(private_base());
  ::chmod(private_base().c_str(), 0777);
  ensure_user_cache_dir_for("/src/repo");
  EXPECT_EQ(mode_of(private_base()), 0700u);
}

TEST_F(UserCache, FallbackRefusesABaseOfAnotherUser) {
  // Only root may give a directory away, so other users skip this case.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a directory of another user";
  fs::create_directory(private_base());
  ASSERT_EQ(::chown(private_base().c_str(), 65534, 65534), 0);
  std::string err = error_of([] { ensure_user_cache_dir_for("/src/repo"); });
  EXPECT_NE(err.find("owned by another user"), std::string::npos) << err;
}

}  // namespace
}  // namespace morvane::core
