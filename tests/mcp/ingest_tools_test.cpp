// The reindex and repository-ingest tools, through the tool router.
#include "mcp/tools/ingest_tools.h"

#include <gtest/gtest.h>

#include <fstream>

#include "brain/project.h"
#include "core/paths.h"
#include "embed/engine_factory.h"
#include "mcp/call_tool.h"
#include "mcp/tool_test_support.h"
#include "support/git_env.h"
#include "support/temp_dir.h"

namespace morvane::mcp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempDir;
using testing::write_file;

// Ingest walks with git's ignore rules: git must not read the machine's
// configuration.
class IngestTools : public ToolTest {
 protected:
  // Constructed after the base class's members but before SetUp and the test body, so the
  // isolation is in place before the first ingest and lasts until the fixture is destroyed.
  morvane::testing::IsolatedGit git_env_;
};

TEST_F(IngestTools, IngestsTheRootARelativeOrAnAbsolutePath) {
  const fs::path sub = dir_.path() / "sub" / "dir";
  TempDir elsewhere;
  // Both targets get a project of their own before the first ingest; dir_ already has one from
  // SetUp.
  for (const fs::path& p : {sub, elsewhere.path()}) {
    fs::create_directories(p);
    brain::init_project_at_root(p, false);
  }
  write_file(dir_.path() / "root.md", "root\n");
  write_file(sub / "a.md", "a\n");
  write_file(sub / "b.md", "b\n");
  write_file(elsewhere.path() / "package.json", "{}\n");

  // A walk from the root finds root.md, a.md and b.md, hence 3, while one from sub finds only the
  // last two. The package.json elsewhere counts twice over, as an indexed file and as a manifest.
  // A blank path means the root, and a padded one is trimmed before use.
  const struct {
    json args;
    fs::path expected_root;
    std::uint64_t indexed;  // sub/ is walked from the root as well
    std::uint64_t manifests;
  } cases[] = {
      {json::object(), dir_.path(), 3, 0},
      {json{{"path", "   "}}, dir_.path(), 3, 0},
      {json{{"path", " sub/dir "}}, sub, 2, 0},
      {json{{"path", elsewhere.path().string()}}, elsewhere.path(), 1, 1},
  };
  for (const auto& c : cases) {
    // The root argument stays the same for each row, so "sub/dir" has to resolve against it and
    // the absolute path has to replace it.
    json out = call_tool("morvane_brain_ingest_repo", c.args, dir_.path(), SkillConfig{});
    // The tool reports a resolved path, and the temporary directory may itself be reached through
    // a symlink, so the expected path is resolved too.
    EXPECT_EQ(out.at("repo_root"), fs::canonical(c.expected_root).string()) << c.args;
    EXPECT_EQ(out.at("indexed_files"), c.indexed) << c.args;
    EXPECT_EQ(out.at("manifests"), c.manifests) << c.args;
    EXPECT_EQ(out.at("skipped_files"), 0) << c.args;
    EXPECT_EQ(out.at("usage"),
              "After ingest, call morvane_brain_context with the task query to retrieve repo-aware capsules.");
    // The five keys checked above are the whole answer; an added field fails here.
    EXPECT_EQ(out.size(), 5u);
  }
}

TEST_F(IngestTools, IngestFailuresCarryTheToolPrefix) {
  const std::string err = error_of("morvane_brain_ingest_repo", json{{"path", "missing"}});
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the rest of the message free.
  EXPECT_EQ(err.rfind("morvane brain ingest repo: ", 0), 0u) << err;
}

TEST_F(IngestTools, ReindexAnswersSummedCountsAndRejectsUnknownScopes) {
  // An absent, a blank and a padded mixed-case scope are all accepted. The last row shows that a
  // string dry_run, a numeric force and a zero limit do not make the call fail.
  for (const json& args : {json::object(), json{{"scope", "  "}}, json{{"scope", " Repo "}},
                           json{{"dry_run", "true"}, {"force", 1}, {"limit", 0}}}) {
    json out = call_tool("morvane_brain_reindex", args, dir_.path(), SkillConfig{});
    EXPECT_EQ(out.at("ok"), true) << args;
    EXPECT_EQ(out.at("embedder_noop"), true) << args;  // no engine in tests: the no-op embedder
    EXPECT_EQ(out.at("candidates"), 0) << args;
    EXPECT_EQ(out.at("updated"), 0) << args;
    EXPECT_TRUE(out.at("model").is_string()) << args;
    EXPECT_EQ(out.size(), 5u);
  }
  // The message quotes the scope after trimming and lowercasing, so " Bogus " comes back as
  // `bogus`.
  EXPECT_EQ(error_of("morvane_brain_reindex", json{{"scope", " Bogus "}}),
            "unknown reindex scope `bogus`");
  TempDir bare;  // no project: the reindex itself fails
  EXPECT_EQ(tool_error("morvane_brain_reindex", json::object(), bare.path()).rfind("morvane brain reindex: ", 0), 0u);
}

TEST_F(IngestTools, ModelSetWithOnlyTheNoopEmbedderExplainsTheLeanBuild) {
  json out = call_tool("morvane_brain_model_set", json{{"id", "bge-m3"}}, dir_.path(), SkillConfig{});
  EXPECT_EQ(out.at("embedder_noop"), true);
  // The choice of model is recorded although nothing was embedded, so the answer is a normal one
  // with a note, not an error.
  EXPECT_EQ(out.at("reindexed"), false);
  EXPECT_EQ(out.at("note").get<std::string>().rfind(
                "Recorded, but this is a lean (no-embeddings) build so no vectors were produced.", 0),
            0u);
}

}  // namespace
}  // namespace morvane::mcp
