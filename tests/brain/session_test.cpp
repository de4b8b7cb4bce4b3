#include "brain/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>

#include "brain/project.h"
#include "brain/user_brain.h"
#include "core/memory.h"
#include "embed/engine_factory.h"
#include "support/temp_dir.h"

namespace morvane::brain {
namespace {

using morvane::testing::ScopedEnv;
using morvane::testing::TempDir;

void insert_memory(Connection& conn, const std::string& id, const std::string& text,
                   const std::string& scope = "project") {
  auto s = conn.prepare(
      "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, provenance_snapshot_json,"
      " created_at) VALUES (?1, ?2, 'fact', ?3, ?4, 0.8, '{}', '2100-01-01T00:00:00Z')");
  s.bind(1, id).bind(2, scope).bind(3, text).bind(4, core::normalize_memory_text(text));
  s.run();
  auto f = conn.prepare("INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES (?1, ?2, 'fact', ?3)");
  f.bind(1, id).bind(2, text).bind(3, scope);
  f.run();
}

std::vector<std::string> handles(const retrieval::ContextBundle& b) {
  std::vector<std::string> out;
  for (const auto& c : b.capsules) out.push_back(c.expansion_handle);
  std::sort(out.begin(), out.end());
  return out;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    factory_calls_ = 0;
    embed::EngineFactory factory;
    factory.open_embedder = [](const embed::EmbeddingModelInfo&) -> std::shared_ptr<embed::Embedder> {
      ++factory_calls_;
      throw embed::EmbedderError::load_failed("no engine in tests");
    };
    embed::set_engine_factory(factory);
    root_ = dir_.path() / "repo";
    std::filesystem::create_directories(root_);
    init_project_at_root(root_, false);
  }

  void with_project_conn(const std::function<void(Connection&)>& fn) {
    ProjectHandle p = load_project(root_);
    fn(p.conn);
  }

  static inline std::atomic<int> factory_calls_{0};
  TempDir dir_;
  TempDir user_dir_;
  std::filesystem::path root_;
  ScopedEnv home_{"HOME", nullptr};
  ScopedEnv user_brain_dir_{"MORVANE_USER_BRAIN_DIR", nullptr};
  ScopedEnv user_brain_{"MORVANE_USER_BRAIN", nullptr};
  ScopedEnv embedder_env_{"MORVANE_BRAIN_EMBEDDER", nullptr};
};

TEST_F(SessionTest, UnsetThresholdsComeFromTheConfiguration) {
  struct Case {
    float request_semantic;
    float config_semantic;
    const char* model;
    float expected;
  };
  const Case cases[] = {
      {0.0f, -1.0f, "bge-small-en-v1.5", 0.35f}, {0.0f, -1.0f, "jina-v2-base-code", 0.0f},
      {0.2f, -1.0f, "bge-small-en-v1.5", 0.2f},  {0.0f, 0.1f, "bge-small-en-v1.5", 0.1f},
      {0.0f, 0.0f, "bge-small-en-v1.5", 0.0f},   {-0.5f, 0.1f, "bge-small-en-v1.5", -0.5f},
  };
  for (const Case& c : cases) {
    core::ProjectConfig config = core::ProjectConfig::default_for_project("p");
    config.broker.min_semantic_score = c.config_semantic;
    config.embedder.model = c.model;
    retrieval::ContextRequest request;
    request.min_semantic_score = c.request_semantic;
    request.min_score = 0.0f;
    EXPECT_EQ(complete_request(config, request).min_semantic_score, c.expected) << c.model << c.config_semantic;
  }
  core::ProjectConfig config = core::ProjectConfig::default_for_project("p");
  config.broker.min_lexical_coverage = 0.25f;
  retrieval::ContextRequest request;
  EXPECT_EQ(complete_request(config, request).min_lexical_coverage, 0.25f);
  request.min_lexical_coverage = 0.7f;
  request.min_score = 0.15f;
  EXPECT_EQ(complete_request(config, request).min_lexical_coverage, 0.7f);
  EXPECT_EQ(complete_request(config, request).min_score, 0.15f);
}

TEST_F(SessionTest, AnswersFromTheProjectAndThePerUserBrain) {
  ScopedEnv dir("MORVANE_USER_BRAIN_DIR", user_dir_.path().c_str());
  ScopedEnv off_embedder("MORVANE_BRAIN_EMBEDDER", "off");
  with_project_conn([](Connection& c) { insert_memory(c, "p1", "sqlite wal mode"); });
  {
    auto user = open_user_brain();
    ASSERT_TRUE(user);
    insert_memory(*user, "u1", "sqlite busy timeout", "global_user");
  }
  BrainSession session = BrainSession::open_readonly(root_);
  EXPECT_EQ(session.repo_root, std::filesystem::canonical(root_).string());
  EXPECT_TRUE(session.user_conn.has_value());
  auto bundle = session.retrieve_context("localization", "sqlite", 6000);
  EXPECT_EQ(bundle.stage, "localization");
  EXPECT_EQ(handles(bundle), (std::vector<std::string>{"memory:p1", "memory:u1"}));

  // Switched off by the environment: the project brain alone.
  ScopedEnv off("MORVANE_USER_BRAIN", "off");
  retrieval::ContextRequest request;
  request.stage = "review";
  request.query = "sqlite";
  request.budget_tokens = 6000;
  EXPECT_EQ(handles(retrieve_context_readonly_with_request(root_, request)),
            (std::vector<std::string>{"memory:p1"}));
}

TEST_F(SessionTest, NoPerUserBrainFileIsNoErrorAndCreatesNothing) {
  ScopedEnv dir("MORVANE_USER_BRAIN_DIR", user_dir_.path().c_str());
  ScopedEnv off_embedder("MORVANE_BRAIN_EMBEDDER", "off");
  with_project_conn([](Connection& c) { insert_memory(c, "p1", "sqlite wal mode"); });
  BrainSession session = BrainSession::open_readonly(root_);
  EXPECT_FALSE(session.user_conn.has_value());
  EXPECT_EQ(handles(session.retrieve_context("x", "sqlite", 6000)), (std::vector<std::string>{"memory:p1"}));
  EXPECT_FALSE(std::filesystem::exists(user_dir_.path() / "brain.db"));
}

TEST_F(SessionTest, RepositoryFilesOfTheCanonicalRoot) {
  ScopedEnv off_embedder("MORVANE_BRAIN_EMBEDDER", "off");
  const std::string root_text = std::filesystem::canonical(root_).string();
  with_project_conn([&](Connection& c) {
    auto s = c.prepare("INSERT INTO repo_files_fts (repo_root, path, snippet, language_guess) VALUES (?1, ?2, ?3, 'c')");
    s.bind(1, root_text).bind(2, "src/wal.c").bind(3, "sqlite wal").run();
    s.reset();
    s.bind(1, "/other").bind(2, "src/other.c").bind(3, "sqlite wal").run();
  });
  // Opened through a symbolic link, the session still looks up the canonical root.
  const std::filesystem::path link = dir_.path() / "link";
  std::filesystem::create_directory_symlink(root_, link);
  BrainSession session = BrainSession::open_readonly(link);
  EXPECT_EQ(handles(session.retrieve_context("x", "sqlite", 6000)), (std::vector<std::string>{"file:src/wal.c"}));
}

TEST_F(SessionTest, EmbedderSwitchedOffNeverCreatesTheDefaultEmbedder) {
  with_project_conn([](Connection& c) { insert_memory(c, "p1", "sqlite wal mode"); });
  {
    ProjectHandle p = load_project(root_);
    p.config.embedder.enabled = false;
    std::ofstream(p.paths.config_path, std::ios::trunc) << p.config.to_toml();
  }
  const int before = factory_calls_;
  BrainSession session = BrainSession::open_readonly(root_);
  EXPECT_FALSE(session.config.embedder.enabled);
  EXPECT_EQ(handles(session.retrieve_context("x", "sqlite", 6000)), (std::vector<std::string>{"memory:p1"}));
  EXPECT_EQ(factory_calls_, before);
}

TEST_F(SessionTest, MissingBrainFileFailsAndCreatesNothing) {
  std::filesystem::remove(root_ / ".morvane" / "brain.db");
  EXPECT_THROW(BrainSession::open_readonly(root_), morvane::Error);
  EXPECT_FALSE(std::filesystem::exists(root_ / ".morvane" / "brain.db"));
  EXPECT_THROW(BrainSession::open_readonly(dir_.path() / "missing"), morvane::Error);
}

}  // namespace
}  // namespace morvane::brain
