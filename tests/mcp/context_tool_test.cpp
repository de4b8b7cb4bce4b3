/*
 * Calls the context tool on the fixture's project and checks the JSON it answers: the trimmed
 * query, the capsules, the skip answer, reranking and compression. Memories are added first, then
 * the tool is called directly with a null or a counting reranker; one case goes through call_tool
 * to reach a directory without a brain. The fixture holds the ambient switch at 0 for the whole
 * test, so the augmented query stays equal to the query.
 */
#include "mcp/tools/context_tool.h"

#include <gtest/gtest.h>

#include <atomic>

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

// Scores a document by how many times it contains "cmake"; counts calls and
// the documents it saw.
class CountingReranker : public embed::Reranker {
 public:
  // Gives one score per document in the order received; the word's presence alone decides. 0.9 and
  // 0.1 lie on either side of the 0.3 floor checked below, so a document without "cmake" drops
  // out.
  std::vector<float> rerank(std::string_view, const std::vector<std::string>& docs) const override {
    ++calls;
    seen = docs.size();
    std::vector<float> scores;
    for (const auto& d : docs) scores.push_back(d.find("cmake") != std::string::npos ? 0.9f : 0.1f);
    return scores;
  }
  std::string model_id() const override { return "counting"; }
  // Mutable because rerank is const and still has to record the call.
  mutable std::atomic<int> calls{0};
  mutable std::size_t seen = 0;
};

class ContextTool : public ToolTest {
 protected:
  void add(const std::string& text) {
    brain::add_memory(root(), core::MemoryScope::Project, core::MemoryKind::Fact, text);
  }

  ScopedEnv ambient_{"MORVANE_BRAIN_AMBIENT", "0"};
};

TEST_F(ContextTool, MissingQueryAndUnavailableBrain) {
  // Blanks alone count as no query.
  json missing = brain_context_tool(root(), json{{"query", "   "}}, nullptr);
  EXPECT_EQ(missing.at("ok"), false);
  EXPECT_EQ(missing.at("error"), "missing `query`");

  TempDir empty;
  // No brain was set up in this directory; the failure comes back as JSON, not as an exception.
  json unavailable = call_tool("morvane_brain_context", json{{"query", "build"}}, empty.path(), SkillConfig{});
  EXPECT_EQ(unavailable.at("initialized"), false);
  EXPECT_FALSE(unavailable.at("error").get<std::string>().empty());
}

TEST_F(ContextTool, RetrievesAndReportsTheTrimmedQuery) {
  add("cmake builds go into the build directory; never build in the source tree.");
  add("the release branch is cut every friday.");
  // The minimum score may arrive as a string, and blanks around the query are dropped.
  json out = brain_context_tool(root(), json{{"query", " cmake build "}, {"min_score", "0.9"}}, nullptr);
  ASSERT_EQ(out.at("ok"), true) << out.dump();
  EXPECT_EQ(out.at("skipped"), false);
  EXPECT_EQ(out.at("query"), "cmake build");
  EXPECT_EQ(out.at("augmented_query"), "cmake build");
  EXPECT_TRUE(out.at("ambient").is_null());
  EXPECT_EQ(out.at("budget_tokens"), 6000);
  ASSERT_GE(out.at("capsule_count").get<int>(), 1);
  EXPECT_EQ(out.at("capsules")[0].at("kind"), "memory");
  EXPECT_NE(out.at("capsules")[0].at("summary").get<std::string>().find("cmake"), std::string::npos);
  EXPECT_EQ(out.at("usage").at("next_steps").size(), 4u);
}

TEST_F(ContextTool, SkippedAnswerCarriesTheMinimumScore) {
  add("the release branch is cut every friday.");
  json out = brain_context_tool(root(), json{{"query", "kubernetes ingress"}, {"min_score", 7}}, nullptr);
  ASSERT_EQ(out.at("skipped"), true) << out.dump();
  // The 7 passed in is out of range and comes back clamped to 1.0.
  EXPECT_EQ(out.at("min_score"), 1.0);
  EXPECT_EQ(out.at("capsule_count"), 0);
  EXPECT_FALSE(out.contains("query"));
  EXPECT_FALSE(out.contains("ambient"));
}

TEST_F(ContextTool, RerankerRaisesTheRequestAndKeepsTheCallersCount) {
  // Odd numbers get "cmake", so four of the eight notes score 0.9 and four 0.1. At most three
  // capsules come back, and they must be cmake notes.
  for (int i = 0; i < 8; ++i) add("build note " + std::to_string(i) + (i % 2 ? " with cmake flags" : " with make"));
  CountingReranker reranker;
  json out = brain_context_tool(root(), json{{"query", "build"}, {"min_score", 0}}, &reranker);
  ASSERT_EQ(out.at("ok"), true) << out.dump();
  EXPECT_EQ(reranker.calls.load(), 1);
  EXPECT_GE(reranker.seen, 4u);  // retrieval was asked for at least 6 capsules
  EXPECT_EQ(out.at("budget_tokens"), 6000);
  ASSERT_LE(out.at("capsule_count").get<int>(), 3);
  for (const json& c : out.at("capsules")) {
    EXPECT_GE(c.at("score").get<double>(), 0.3);
    EXPECT_NE(c.at("summary").get<std::string>().find("cmake"), std::string::npos);
  }
}

TEST_F(ContextTool, CompressionFollowsTheConfiguration) {
  add("cmake first sentence. second sentence. third sentence. fourth sentence about cmake.");
  json compressed = brain_context_tool(root(), json{{"query", "cmake"}, {"min_score", 0}}, nullptr);
  ASSERT_EQ(compressed.at("capsule_count"), 1) << compressed.dump();
  // Loads the saved configuration and flips one flag, so the second call differs from the first in
  // nothing else.
  core::ProjectConfig cfg = brain::load_config(core::ProjectPaths::at_root(root()));
  cfg.broker.compress_capsules = false;
  core::save_project_config(root() / ".morvane" / "project.toml", cfg);
  json plain = brain_context_tool(root(), json{{"query", "cmake"}, {"min_score", 0}}, nullptr);
  ASSERT_EQ(plain.at("capsule_count"), 1);
  const std::string short_text = compressed.at("capsules")[0].at("summary");
  const std::string full_text = plain.at("capsules")[0].at("summary");
  EXPECT_LT(short_text.size(), full_text.size());
  // The fourth sentence mentions the query word too, yet compression leaves it out.
  EXPECT_EQ(short_text.find("fourth"), std::string::npos);
  EXPECT_NE(full_text.find("fourth"), std::string::npos);
}

}  // namespace
}  // namespace morvane::mcp
