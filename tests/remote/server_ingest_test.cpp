// The server-side ingest body: a shallow checkout of a registered repository
// indexed into the repository's brain.
#include "remote/server_ingest.h"

#include <gtest/gtest.h>

#include "brain/project.h"
#include "core/util/process.h"
#include "remote/remote_test_support.h"
#include "remote/repo.h"

namespace morvane::remote::rpc {
namespace {

namespace fs = std::filesystem;
using testing::error_of;
using testing::ScopedEnv;
using testing::starts_with;
using testing::TempDir;
using testing::write_file;

// Must return void because ASSERT_TRUE is used in it. A failed command ends only this helper, and
// the calling test carries on.
void git(std::vector<std::string> args) {
  util::ProcessOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  util::ProcessResult r = util::run_process(o);
  ASSERT_TRUE(r.success()) << r.err;
}

// Opens the brain afresh on each call, so it counts what was really stored. The match on repo_root
// is exact, so the caller must pass the path in the same canonical form.
std::int64_t rows_for(const fs::path& brain_root, const std::string& repo_root) {
  brain::ProjectHandle p = brain::load_project_at_root(brain_root);
  brain::Statement s = p.conn.prepare("SELECT COUNT(*) FROM repo_files WHERE repo_root = ?1");
  s.bind(1, repo_root);
  EXPECT_TRUE(s.step());
  return s.int64(0);
}

TEST(ServerIngest, ClonesThenRefreshesAndStoresRowsUnderTheBrainRoot) {
  TempDir dir;
  const fs::path d = dir.path();
  ScopedEnv env;
  fs::create_directories(d / "home");
  // An empty global file, with the system file turned off below, keeps the machine's own git
  // settings out of the test.
  write_file(d / "gitconfig", "");
  env.set("HOME", (d / "home").string());
  env.set("GIT_CONFIG_GLOBAL", (d / "gitconfig").string());
  env.set("GIT_CONFIG_NOSYSTEM", "1");
  // With no configuration to supply a name and address, git takes the identity for commits from
  // these variables.
  env.set("GIT_AUTHOR_NAME", "Test");
  env.set("GIT_AUTHOR_EMAIL", "test@example.com");
  env.set("GIT_COMMITTER_NAME", "Test");
  env.set("GIT_COMMITTER_EMAIL", "test@example.com");
  env.set("MORVANE_USER_BRAIN", "0");

  const fs::path origin = d / "origin.git";
  const fs::path work = d / "work";
  // The origin is bare because git by default refuses a push to a branch that is checked out.
  // Naming the branch avoids depending on the default of the installed git.
  git({"init", "-q", "--bare", "-b", "main", origin.string()});
  git({"init", "-q", "-b", "main", work.string()});
  write_file(work / "README.md", "one\n");
  write_file(work / "package.json", "{\"name\": \"acme\"}\n");
  git({"-C", work.string(), "add", "."});
  git({"-C", work.string(), "commit", "-q", "-m", "one"});
  git({"-C", work.string(), "push", "-q", origin.string(), "main"});

  const fs::path brain_root = d / "data" / "acme";
  repo::ensure_initialized(brain_root);
  const fs::path checkouts = d / "checkouts";
  const std::string url = "file://" + origin.string();

  brain::RepoIngestSummary first = handle_server_ingest(checkouts, "acme", url, std::nullopt, brain_root);
  // The two files are README.md and package.json, and package.json is the one manifest.
  EXPECT_EQ(first.indexed_files, 2u);
  EXPECT_EQ(first.manifests, 1u);
  EXPECT_EQ(first.repo_root, fs::canonical(checkouts / "acme"));
  // The summary names the checkout as its root, but the rows are stored under the brain root.
  EXPECT_EQ(rows_for(brain_root, fs::canonical(brain_root).string()), 2);

  write_file(work / "src.py", "print(1)\n");
  git({"-C", work.string(), "add", "."});
  git({"-C", work.string(), "commit", "-q", "-m", "two"});
  git({"-C", work.string(), "push", "-q", origin.string(), "main"});
  // The same id leads to the checkout that already exists, so this call takes the refresh path,
  // now with the branch named.
  brain::RepoIngestSummary second = handle_server_ingest(checkouts, "acme", url, std::string("main"), brain_root);
  EXPECT_EQ(second.indexed_files, 3u);
  // Three rows, not five: the second run does not add a second copy of the first two files.
  EXPECT_EQ(rows_for(brain_root, fs::canonical(brain_root).string()), 3);

  const std::string err = error_of([&] {
    handle_server_ingest(checkouts, "other", "file://" + (d / "missing.git").string(), std::nullopt, brain_root);
  });
  EXPECT_TRUE(starts_with(err, "git clone")) << err;
  // The failed clone was given the same brain, and its rows are unchanged.
  EXPECT_EQ(rows_for(brain_root, fs::canonical(brain_root).string()), 3);
}

}  // namespace
}  // namespace morvane::remote::rpc
