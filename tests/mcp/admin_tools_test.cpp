/*
 * Drives the brain administration tools by name against temporary workspaces and compares the JSON
 * or error text they return with the files on disk. Most tests create a project first, call a
 * tool, then read project.toml back through the configuration loader, so the answer and the stored
 * state are both pinned. The shared fixture controls the environment and the engine factory,
 * because the active model depends on an environment variable as well as on the project's setting.
 */
#include "mcp/tools/admin_tools.h"

#include <gtest/gtest.h>

#include <fstream>

#include "brain/memory_add.h"
#include "brain/project.h"
#include "core/config_file.h"
#include "core/paths.h"
#include "embed/engine_factory.h"
#include "mcp/args.h"
#include "mcp/call_tool.h"
#include "mcp/tool_test_support.h"
#include "support/temp_dir.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

// Member order matters: home_ must be constructed before home_env_, which takes its path, and it
// is destroyed after it. The embedder variable is unset here so that a value from the developer's
// shell cannot override the models the tests store.
class AdminTools : public ::testing::Test {
 protected:
  void SetUp() override {
    core::pin_discover_to_root();
    // No engine: every model load fails fast, so re-embedding uses the no-op
    // embedder instead of reaching for a model hub.
    embed::set_engine_factory(embed::EngineFactory{});
  }
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().c_str()};
  ScopedEnv user_brain_{"MORVANE_USER_BRAIN", "0"};
  ScopedEnv embedder_{"MORVANE_BRAIN_EMBEDDER", nullptr};
};

TEST_F(AdminTools, WorkspaceWithoutConfiguration) {
  TempDir dir;
  // rfind with position 0 is a prefix test: only the start of the message is pinned, not the
  // loader's detail after it.
  EXPECT_EQ(tool_error("morvane_brain_config_show", json::object(), dir.path()).rfind("morvane brain config show: ", 0),
            0u);
  EXPECT_EQ(tool_error("morvane_brain_model_set", json{{"id", "nope"}}, dir.path()),
            "unknown embedder id `nope`. Call morvane_brain_model_list for options.");
  // A known id passes the id check and fails later, on loading the configuration, while the
  // unknown id above is refused by name even though this workspace has no configuration either.
  EXPECT_EQ(tool_error("morvane_brain_model_set", json{{"id", "bge-m3"}}, dir.path()).rfind("load config: ", 0), 0u);
  json list = call_tool("morvane_brain_model_list", json::object(), dir.path(), SkillConfig{});
  // With no project the configured model is null, yet the list still marks a default model as
  // active.
  EXPECT_TRUE(list.at("configured").is_null());
  EXPECT_EQ(list.at("active"), "bge-small-en-v1.5");
  ASSERT_EQ(list.at("models").size(), 3u);
  EXPECT_EQ(list.at("models")[0].at("active"), true);
  EXPECT_EQ(list.at("models")[1].at("dim"), 1024);
}

TEST_F(AdminTools, ConfigShowRawAndParsed) {
  TempDir dir;
  brain::init_project_at_root(dir.path(), false);
  json shown = call_tool("morvane_brain_config_show", json::object(), dir.path(), SkillConfig{});
  EXPECT_EQ(shown.at("ok"), true);
  std::ifstream in(dir.path() / ".morvane" / "project.toml");
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(shown.at("raw"), raw);
  EXPECT_EQ(shown.at("config").at("embedder").at("model"),
            core::load_project_config(dir.path() / ".morvane" / "project.toml").embedder.model);
  EXPECT_TRUE(shown.at("config").at("broker").at("ambient").is_boolean());

  // Text that does not parse gives JSON null, not an exception.
  EXPECT_TRUE(toml_text_to_json("a = [").is_null());
  EXPECT_EQ(toml_text_to_json("x = 1.5\n[t]\ny = [1, \"a\"]\n"), (json{{"t", {{"y", json::array({1, "a"})}}}, {"x", 1.5}}));
  // project.toml is TOML 1.1, read as the configuration reader reads it.
  EXPECT_EQ(toml_text_to_json("t = {\n  a = \"\\e\",\n  at = 07:32,\n}\n"),
            (json{{"t", {{"a", "\x1b"}, {"at", "07:32:00"}}}}));
  // TOML has no hexadecimal floats, so this is refused as a whole.
  EXPECT_TRUE(toml_text_to_json("f = 0x1p3\n").is_null());
}

// A project.toml nesting 200,000 levels deep (a dotted key) is refused by
// the reader: shown raw with no parsed form, and the brain is reported
// unavailable, with the process still standing.
TEST_F(AdminTools, DeeplyNestedConfigurationIsRefused) {
  TempDir dir;
  brain::init_project_at_root(dir.path(), false);
  const std::filesystem::path file = dir.path() / ".morvane" / "project.toml";
  // The leading newline keeps the table header on its own line whatever the file ends with. The
  // string already holds the first `a`, so the loop starts at 1 and adds 199,999 more for 200,000
  // key segments.
  std::string deep = "\n[extra]\na";
  for (int i = 1; i < 200000; ++i) deep += ".a";
  deep += " = 1\n";
  std::ofstream(file, std::ios::app) << deep;

  json shown = call_tool("morvane_brain_config_show", json::object(), dir.path(), SkillConfig{});
  EXPECT_EQ(shown.at("ok"), true);
  EXPECT_TRUE(shown.at("config").is_null());
  // The text is appended to the generated configuration, so it is searched for within the raw
  // output, not compared with all of it.
  EXPECT_NE(shown.at("raw").get<std::string>().find(deep), std::string::npos);
  json status = call_tool("morvane_brain_status", json::object(), dir.path(), SkillConfig{});
  EXPECT_EQ(status.at("initialized"), false);
}

TEST_F(AdminTools, ModelSetAliasesAndOverride) {
  // Ids are matched after trimming and without regard to case, and aliases are stored under the
  // full model name. In the last row the environment names bge-m3, which wins over the requested
  // bge-small and is what gets written to the file.
  struct Case {
    const char* id;
    const char* env;  // MORVANE_BRAIN_EMBEDDER
    const char* stored;
  } cases[] = {
      {"  JINA-CODE ", nullptr, "jina-v2-base-code"},
      {"m3", nullptr, "bge-m3"},
      {"default", nullptr, "bge-small-en-v1.5"},
      {"bge-small", "bge-m3", "bge-m3"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    brain::init_project_at_root(dir.path(), false);
    // Declared inside the loop so that each case's setting ends with its iteration and cannot leak
    // into the next.
    ScopedEnv env("MORVANE_BRAIN_EMBEDDER", c.env);
    json out = call_tool("morvane_brain_model_set", json{{"id", c.id}, {"reindex", false}}, dir.path(), SkillConfig{});
    EXPECT_EQ(out.at("model"), c.stored) << c.id;
    // Each case starts from a fresh project, so the previous model is the default one.
    EXPECT_EQ(out.at("previous"), core::ProjectConfig::default_for_project("p").embedder.model);
    EXPECT_EQ(out.at("reindexed"), false);
    EXPECT_EQ(core::load_project_config(dir.path() / ".morvane" / "project.toml").embedder.model, c.stored);
  }
  TempDir dir;
  brain::init_project_at_root(dir.path(), false);
  // These are refused as model ids, and the message repeats the id as given.
  for (const char* rejected : {"noop", "0", "bge"}) {
    EXPECT_EQ(tool_error("morvane_brain_model_set", json{{"id", rejected}}, dir.path()),
              std::string("unknown embedder id `") + rejected + "`. Call morvane_brain_model_list for options.");
  }
  // A blank id counts as absent, so the error differs from that for an unknown id.
  EXPECT_EQ(tool_error("morvane_brain_model_set", json{{"id", "  "}}, dir.path()), "missing `id`");
}

TEST_F(AdminTools, ModelSetReindexesUnlessFalse) {
  TempDir dir;
  brain::init_project_at_root(dir.path(), false);
  // The string "false" is not the JSON value false: re-embedding runs, and
  // with no engine it runs with the no-op embedder.
  json out = call_tool("morvane_brain_model_set", json{{"id", "bge-m3"}, {"reindex", "false"}}, dir.path(),
                       SkillConfig{});
  // The no-op flag shows that the re-embedding path was taken; reindexed stays false and updated
  // is 0 because that embedder produced no new embeddings.
  EXPECT_EQ(out.at("embedder_noop"), true);
  EXPECT_EQ(out.at("reindexed"), false);
  EXPECT_EQ(out.at("updated"), 0);
  EXPECT_EQ(out.at("model"), "bge-m3");
  json listed = call_tool("morvane_brain_model_list", json::object(), dir.path(), SkillConfig{});
  // Configured and active agree here because the fixture leaves the embedder variable unset.
  EXPECT_EQ(listed.at("configured"), "bge-m3");
  EXPECT_EQ(listed.at("active"), "bge-m3");
  EXPECT_EQ(listed.at("models")[1].at("active"), true);
}

}  // namespace
}  // namespace morvane::mcp

namespace morvane::mcp {
namespace {

TEST_F(AdminTools, StatusOfMissingAndOpenedBrain) {
  TempDir dir;
  json missing = call_tool("morvane_brain_status", json::object(), dir.path(), SkillConfig{});
  // A missing brain is an ordinary result with setup hints, not a tool error.
  EXPECT_EQ(missing, brain_unavailable_json(dir.path(), BRAIN_NOT_INITIALIZED));

  brain::init_project_at_root(dir.path(), false);
  brain::add_memory(dir.path(), core::MemoryScope::Project, core::MemoryKind::Fact, "cmake lives in build/");
  brain::add_memory(dir.path(), core::MemoryScope::Repo, core::MemoryKind::Command, "run make test before commit");
  json status = call_tool("morvane_brain_status", json::object(), dir.path(), SkillConfig{});
  EXPECT_EQ(status.at("initialized"), true);
  EXPECT_EQ(status.at("counts").at("memories"), 2);
  EXPECT_EQ(status.at("counts").at("runs"), 2);  // each add is an admin run
  EXPECT_EQ(status.at("counts").at("pending_proposals"), 0);
  EXPECT_EQ(status.at("counts").at("repo_indexed_files_for_current_root"), 0);
  EXPECT_TRUE(status.at("top_memories").empty());  // nothing has been used yet
  EXPECT_EQ(status.at("repo_root"), dir.path().string());
  EXPECT_EQ(status.at("brain_db"), (dir.path() / ".morvane" / "brain.db").string());
  EXPECT_EQ(status.at("usage").size(), 3u);
}

}  // namespace
}  // namespace morvane::mcp
