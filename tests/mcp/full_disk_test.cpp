// The read tools on a brain whose disk is full, and what the tools say when
// a brain cannot be opened.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "brain/memory_add.h"
#include "brain/project.h"
#include "mcp/args.h"
#include "mcp/tool_test_support.h"
#include "retrieval/corpus_index.h"
#include "support/small_file_system.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    core::pin_discover_to_root();
    embed::set_engine_factory(embed::EngineFactory{});
  }
  testing::TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().c_str()};
  testing::ScopedEnv user_brain_{"MORVANE_USER_BRAIN", "0"};
  testing::ScopedEnv embedder_{"MORVANE_BRAIN_EMBEDDER", "none"};
  testing::ScopedEnv ambient_{"MORVANE_BRAIN_AMBIENT", "0"};
  testing::TempDir dir_;
};

// Every request opens the brain anew, and SQLite must then make room for its
// shared-memory index beside the database: on a full disk that fails, and
// reads must not fail with it.
TEST_F(FullDisk, ReadToolsKeepWorkingAndWritesReportTheDisk) {
  testing::SmallFileSystem disk(dir_ / "disk", 2u << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const std::filesystem::path root = disk.path() / "repo";
  std::filesystem::create_directories(root);
  brain::init_project_at_root(root, false);
  brain::add_memory(root, core::MemoryScope::Project, core::MemoryKind::Fact, "the walrus builds with cmake");
  brain::add_memory(root, core::MemoryScope::Repo, core::MemoryKind::Command, "run the walrus tests with ctest");
  retrieval::clear_corpus_indexes();  // nothing of this process keeps the brain open
  ASSERT_FALSE(std::filesystem::exists(root / ".morvane" / "brain.db-shm"));
  ASSERT_TRUE(disk.fill());

  json status = call_tool("morvane_brain_status", json::object(), root, SkillConfig{});
  ASSERT_EQ(status.value("initialized", false), true) << status.dump();
  EXPECT_EQ(status.at("counts").at("memories"), 2);
  EXPECT_EQ(status.at("counts").at("runs"), 2);

  json listed = call_tool("morvane_brain_memory_list", json::object(), root, SkillConfig{});
  EXPECT_EQ(listed.at("count"), 2) << listed.dump();
  json found = call_tool("morvane_brain_memory_search", json{{"query", "walrus"}}, root, SkillConfig{});
  EXPECT_EQ(found.at("count"), 2) << found.dump();
  json context = call_tool("morvane_brain_context", json{{"query", "walrus cmake"}, {"min_score", 0}}, root,
                           SkillConfig{});
  ASSERT_EQ(context.value("ok", false), true) << context.dump();
  EXPECT_GE(context.at("capsule_count").get<int>(), 1);

  // A write has no room: it fails, and says so.
  try {
    brain::add_memory(root, core::MemoryScope::Project, core::MemoryKind::Fact, "one more walrus fact");
    ADD_FAILURE() << "a write succeeded on a full disk";
  } catch (const std::exception& e) {
    const std::string what = e.what();
    EXPECT_TRUE(what.find("database or disk is full") != std::string::npos ||
                what.find("No space left on device") != std::string::npos)
        << what;
  }
  // Reads still work after the failed write.
  EXPECT_EQ(call_tool("morvane_brain_memory_list", json::object(), root, SkillConfig{}).at("count"), 2);
}

// The status tool says "not initialized" only of a workspace without a
// brain; any other failure to open one is reported as what it is.
TEST_F(FullDisk, StatusNamesTheFailureItMet) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"no project", [](const std::filesystem::path& root) { std::filesystem::remove_all(root / ".morvane"); },
       std::string(BRAIN_NOT_INITIALIZED)},
      {"database damaged",
       [](const std::filesystem::path& root) {
         for (const char* suffix : {"-wal", "-shm"}) std::filesystem::remove(root / ".morvane" / (std::string("brain.db") + suffix));
         std::ofstream(root / ".morvane" / "brain.db", std::ios::trunc) << std::string(8192, 'x');
       },
       "file is not a database"},
      {"project.toml of another schema",
       [](const std::filesystem::path& root) {
         const auto toml = root / ".morvane" / "project.toml";
         std::ifstream in(toml);
         std::string text((std::istreambuf_iterator<char>(in)), {});
         const auto at = text.find("schema_version = 1");
         ASSERT_NE(at, std::string::npos);
         text.replace(at, 18, "schema_version = 2");
         std::ofstream(toml, std::ios::trunc) << text;
       },
       "project.toml schema version 2 does not match expected 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    brain::init_project_at_root(dir.path(), false);
    c.damage(dir.path());
    json status = call_tool("morvane_brain_status", json::object(), dir.path(), SkillConfig{});
    EXPECT_EQ(status.at("initialized"), false);
    EXPECT_EQ(status.at("error").get<std::string>().rfind(c.error_prefix, 0), 0u) << status.dump();
  }
}

}  // namespace
}  // namespace morvane::mcp
