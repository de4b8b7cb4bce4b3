// Reindexing a workspace's two brains: scopes, the shared limit and the
// per-user brain switched off.
#include <gtest/gtest.h>

#include "brain/project.h"
#include "brain/schema.h"
#include "embed/ann.h"
#include "embed/brain_fixture.h"
#include "embed/reindex.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::embed::reindex_all_test {
namespace {

using testing::FakeEmbedder;
using testing::MemorySpec;
using testing::ScopedEnv;
using testing::TempDir;
using testing::TestBrain;

// One name serves the fake embedder, the index handle and the report check. Rows written by one
// run therefore count as current in the next, which the repeated run in the limit test depends on.
constexpr const char* MODEL = "bge-small-en-v1.5";

class ReindexAllTest : public ::testing::Test {
 protected:
  // Points the home directory and the user brain directory into the temporary directory, so a run
  // cannot reach the real brains of whoever runs the tests. The two remaining variables get no
  // value, so each test starts from the defaults.
  ReindexAllTest()
      : home_("HOME", (dir_.path() / "home").string()),
        user_dir_("MORVANE_USER_BRAIN_DIR", (dir_.path() / "user").string()),
        user_switch_("MORVANE_USER_BRAIN", std::nullopt),
        embedder_env_("MORVANE_BRAIN_EMBEDDER", std::nullopt) {
    root_ = dir_.path() / "project";
    std::filesystem::create_directories(root_);
    brain::init_project_at_root(root_, false);
  }

  // Opens without creating, so it relies on the constructor having initialised the project.
  brain::Connection project_db() {
    return brain::Connection::open(root_ / ".morvane" / "brain.db", brain::OpenMode::ReadWrite);
  }
  // Makes the directory, the database and its schema on demand. A test that never calls this
  // starts without a user brain file, which the switched-off test needs for its last check.
  brain::Connection user_db() {
    std::filesystem::create_directories(dir_.path() / "user");
    auto c = brain::Connection::open(dir_.path() / "user" / "brain.db", brain::OpenMode::ReadWriteCreate);
    brain::initialize(c);
    return c;
  }
  // No vector is given, so each row starts as a candidate. The ids run from prefix0 to
  // prefix(n-1), so one prefix can be filled only once per brain.
  static void fill(brain::Connection& conn, int n, const std::string& prefix) {
    brain::Transaction tx(conn);
    for (int i = 0; i < n; ++i) {
      TestBrain::add_memory_row(conn, {.id = prefix + std::to_string(i), .text = prefix + " " + std::to_string(i)});
    }
    tx.commit();
  }
  static std::int64_t embedded(brain::Connection& conn) {
    auto s = conn.prepare("SELECT COUNT(*) FROM memories WHERE embedding IS NOT NULL");
    s.step();
    return s.int64(0);
  }

  // Has to stay the first member: members are built in declaration order, and the environment
  // values below are made from its path. It is also destroyed last, after the variables that name
  // it.
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv user_dir_;
  ScopedEnv user_switch_;
  ScopedEnv embedder_env_;
  std::filesystem::path root_;
};

TEST_F(ReindexAllTest, LimitIsSharedAcrossBothBrains) {
  auto p = project_db();
  auto u = user_db();
  fill(p, 600, "p");
  fill(u, 100, "u");
  FakeEmbedder fake(MODEL, 4);
  ReindexOptions options{.limit = 300};
  // The project brain comes first and uses up the whole limit: 300 of its 600 rows are taken,
  // which leaves 0 for the user brain. That brain is still opened and counted, hence ran with a
  // total of 100 but no candidates.
  ReindexReport r = reindex_all_with_embedder(root_, options, fake);
  EXPECT_EQ(r.model, MODEL);
  EXPECT_FALSE(r.embedder_noop);
  EXPECT_EQ(r.project.brain, "project");
  EXPECT_EQ(r.project.total, 600u);
  EXPECT_EQ(r.project.candidates, 300u);
  EXPECT_EQ(r.project.updated, 300u);
  EXPECT_TRUE(r.user.ran);
  EXPECT_EQ(r.user.total, 100u);
  EXPECT_EQ(r.user.candidates, 0u);
  EXPECT_EQ(embedded(p), 300);
  EXPECT_EQ(embedded(u), 0);

  // Without a limit the rest of both brains is done; a second run finds nothing.
  ReindexReport rest = reindex_all_with_embedder(root_, {}, fake);
  EXPECT_EQ(rest.project.updated, 300u);
  EXPECT_EQ(rest.user.updated, 100u);
  ReindexReport again = reindex_all_with_embedder(root_, {}, fake);
  // The counts are unsigned, so one check of the sum against zero covers both brains.
  EXPECT_EQ(again.project.candidates + again.user.candidates, 0u);
}

TEST_F(ReindexAllTest, ScopesChooseTheBrains) {
  auto p = project_db();
  auto u = user_db();
  fill(p, 3, "p");
  fill(u, 2, "u");
  FakeEmbedder fake(MODEL, 4);
  // A dry run leaves the rows without vectors, so the second call below still finds its
  // candidates.
  ReindexReport repo = reindex_all_with_embedder(root_, {.dry_run = true, .scope = ReindexScope::Repo}, fake);
  EXPECT_TRUE(repo.project.ran);
  EXPECT_EQ(repo.project.candidates, 3u);
  // A brain outside the scope keeps its name in the report, but its total stays 0 although two
  // rows exist, because it is not read.
  EXPECT_FALSE(repo.user.ran);
  EXPECT_EQ(repo.user.brain, "user");
  EXPECT_EQ(repo.user.total, 0u);

  ReindexReport user = reindex_all_with_embedder(root_, {.dry_run = true, .scope = ReindexScope::User}, fake);
  EXPECT_FALSE(user.project.ran);
  EXPECT_EQ(user.project.brain, "project");
  EXPECT_TRUE(user.user.ran);
  EXPECT_EQ(user.user.candidates, 2u);
  EXPECT_EQ(embedded(p) + embedded(u), 0);
}

TEST_F(ReindexAllTest, NoopEmbedderRunsBothBrainsAndWritesNothing) {
  auto p = project_db();
  auto u = user_db();
  fill(p, 3, "p");
  fill(u, 2, "u");
  // Taken before the run, so that the comparison at the end shows the cached index was not
  // dropped. Force is set as well: even then a noop embedder yields no candidates.
  AnnHandle h = handle_for_query(p, 4, MODEL);
  NoopEmbedder noop;
  ReindexReport r = reindex_all_with_embedder(root_, {.force = true}, noop);
  EXPECT_TRUE(r.embedder_noop);
  EXPECT_EQ(r.model, "noop");
  EXPECT_TRUE(r.project.ran);
  EXPECT_TRUE(r.user.ran);
  EXPECT_EQ(r.project.total, 3u);
  EXPECT_EQ(r.user.total, 2u);
  EXPECT_EQ(r.project.candidates + r.user.candidates + r.project.updated + r.user.updated, 0u);
  EXPECT_EQ(cached_handle(p), h);
}

TEST_F(ReindexAllTest, UserBrainSwitchedOff) {
  ScopedEnv off("MORVANE_USER_BRAIN", std::string("0"));
  auto p = project_db();
  fill(p, 2, "p");
  FakeEmbedder fake(MODEL, 4);
  // Asking only for the brain that is switched off is no error: the call returns a report in which
  // neither brain ran.
  ReindexReport user_only = reindex_all_with_embedder(root_, {.scope = ReindexScope::User}, fake);
  EXPECT_FALSE(user_only.project.ran);
  EXPECT_FALSE(user_only.user.ran);
  ReindexReport all = reindex_all_with_embedder(root_, {}, fake);
  EXPECT_EQ(all.project.updated, 2u);
  EXPECT_FALSE(all.user.ran);
  // This test does not call user_db(), so the file could only have come from the runs above.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "user" / "brain.db"));
}

TEST_F(ReindexAllTest, AProjectThatCannotBeOpenedFailsTheRun) {
  FakeEmbedder fake(MODEL, 4);
  auto missing = dir_.path() / "no-project";
  // The directory exists but was never initialised as a project. The run has to throw here, not
  // return a report with ran false as it does for a brain that is out of scope.
  std::filesystem::create_directories(missing);
  EXPECT_THROW(reindex_all_with_embedder(missing, {}, fake), morvane::Error);
}

}  // namespace
}  // namespace morvane::embed::reindex_all_test
