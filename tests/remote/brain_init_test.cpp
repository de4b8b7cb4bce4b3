/*
 * Checks that a repository's brain is created on first use, completed when only part of it exists,
 * and left alone once its database is there. Each test works under a temporary directory with HOME
 * pointing inside it, calls ensure_initialized on a root, and then looks at the files or at the
 * error text. The presence of the database file is what marks a brain as done. Failures carry a
 * prefix that tells whether the directory or the brain itself could not be made.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "remote/remote_test_support.h"
#include "remote/repo.h"

namespace morvane::remote::repo {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::read_file;
using testing::starts_with;
using testing::TempDir;
using testing::write_file;

class BrainInit : public ::testing::Test {
 protected:
  void SetUp() override {
    // Project creation must not read the real user's files.
    fs::create_directories(dir_ / "home");
    env_.set("HOME", (dir_ / "home").string());
  }
  TempDir dir_;
  // Declared after dir_, so it is destroyed first, while the directory that HOME names still
  // exists.
  testing::ScopedEnv env_;
};

// Looks at the entry itself without following links, so a symlink to a file does not pass.
bool is_regular(const fs::path& p) { return fs::is_regular_file(fs::symlink_status(p)); }

TEST_F(BrainInit, CreatesAPrivateBrainOnce) {
  const fs::path root = dir_ / "data" / "myrepo";
  ensure_initialized(root);
  EXPECT_TRUE(is_regular(root / ".morvane" / "brain.db"));
  EXPECT_TRUE(is_regular(root / ".morvane" / "project.toml"));
  // The mask covers all permission bits, so nothing may be granted to group or others. The next
  // line asks the same of the parent directory, which the call also had to create.
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir_ / "data").permissions() & fs::perms::all, fs::perms::owner_all);

  // A second call touches nothing.
  const auto before = fs::last_write_time(root / ".morvane" / "project.toml");
  write_file(root / ".morvane" / "marker", "x");
  ensure_initialized(root);
  EXPECT_EQ(fs::last_write_time(root / ".morvane" / "project.toml"), before);
}

TEST_F(BrainInit, CompletesAHalfMadeBrainAndKeepsItsConfiguration) {
  const fs::path root = dir_ / "r";
  ensure_initialized(root);
  const fs::path config = root / ".morvane" / "project.toml";
  const std::string edited = read_file(config) + "\n# operator note\n";
  write_file(config, edited);
  // Leaves the configuration without a database, as an interrupted setup would; the next call has
  // to rebuild only what is gone.
  fs::remove(root / ".morvane" / "brain.db");
  ensure_initialized(root);
  EXPECT_TRUE(is_regular(root / ".morvane" / "brain.db"));
  EXPECT_EQ(read_file(config), edited);
}

TEST_F(BrainInit, ExistingDatabaseIsEnoughEvenWithoutTheRest) {
  const fs::path root = dir_ / "r";
  // The file is empty, so it is its presence and not its content that counts.
  write_file(root / ".morvane" / "brain.db", "");
  ensure_initialized(root);
  EXPECT_FALSE(fs::exists(root / ".morvane" / "project.toml"));
}

TEST_F(BrainInit, DatabaseThatIsADirectoryFailsEveryTime) {
  const fs::path root = dir_ / "r";
  fs::create_directories(root / ".morvane" / "brain.db");
  // The second round shows that a failed attempt is not remembered as a finished one.
  for (int i = 0; i < 2; ++i) {
    const std::string m = error_of([&] { ensure_initialized(root); });
    EXPECT_TRUE(starts_with(m, "init brain: ")) << m;
  }
}

TEST_F(BrainInit, UncreatableRootIsReported) {
  // A regular file stands where a parent directory is needed, so creating the root must fail.
  write_file(dir_ / "file", "x");
  const std::string m = error_of([&] { ensure_initialized(dir_ / "file" / "r"); });
  EXPECT_TRUE(starts_with(m, "create brain dir: ")) << m;
}

TEST_F(BrainInit, ConcurrentFirstRequestsAllSucceed) {
  const fs::path root = dir_ / "data" / "new";
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own slot without a lock and the vector
  // never reallocates. The slots are read only after the joins.
  std::vector<std::string> errors(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { errors[i] = error_of([&] { ensure_initialized(root); }); });
  }
  for (auto& t : threads) t.join();
  for (const std::string& e : errors) EXPECT_EQ(e, "<no error>");
  EXPECT_TRUE(is_regular(root / ".morvane" / "brain.db"));
}

}  // namespace
}  // namespace morvane::remote::repo
