#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brain/memory_test_support.h"
#include "brain/session.h"
#include "core/util/error.h"

namespace morvane::brain {
namespace {

using retrieval::BenchmarkContextInputs;
using retrieval::BenchmarkWarmPolicy;
using testing::MemoryBrainTest;

class BenchmarkSessionTest : public MemoryBrainTest {
 protected:
  morvane::testing::ScopedEnv user_off_{"MORVANE_USER_BRAIN", "0"};
  morvane::testing::ScopedEnv lexical_{"MORVANE_BRAIN_EMBEDDER", "none"};
};

TEST_F(BenchmarkSessionTest, SlugQueryAndSuffix) {
  struct Case {
    std::optional<std::string> task_id;
    std::string task;
    std::optional<std::string> suffix;
    std::optional<std::string> slug;
    std::string query_end;
  };
  const std::vector<Case> cases = {
      {"Compile-CompCert", "build it", std::nullopt, "compile-compcert", "task: build it"},
      {"abc", "fix path-tracing bug", std::nullopt, "path-tracing", "task: fix path-tracing bug"},
      {std::nullopt, "plain words", " branch:main", std::nullopt, "task: plain words branch:main"},
      {std::nullopt, "plain words", " \n ", std::nullopt, "task: plain words"},
  };
  for (const Case& c : cases) {
    BenchmarkContextInputs in;
    in.task = c.task;
    in.dataset = "ds";
    in.task_id = c.task_id;
    in.warm_policy = BenchmarkWarmPolicy::ReactiveWarm;
    retrieval::BenchmarkBrainContext ctx =
        retrieve_benchmark_context_readonly_with_ambient(root_, in, "verification", 900, c.suffix);
    EXPECT_EQ(ctx.task_slug, c.slug) << c.task;
    const std::string& q = ctx.query;
    ASSERT_GE(q.size(), c.query_end.size());
    EXPECT_EQ(q.substr(q.size() - c.query_end.size()), c.query_end) << q;
    if (c.slug) EXPECT_NE(q.find("task-slug:" + *c.slug + " "), std::string::npos) << q;
    EXPECT_EQ(ctx.stage, "verification");
    EXPECT_EQ(ctx.budget_tokens, 900u);
    EXPECT_NE(ctx.playbook_markdown.find("# Retrieval Query\n\n" + q + "\n\n"), std::string::npos);
  }
}

TEST_F(BenchmarkSessionTest, MissingBrainFailsAndCreatesNothing) {
  std::filesystem::remove(root_ / ".morvane" / "brain.db");
  BenchmarkContextInputs in;
  in.task = "t";
  EXPECT_THROW(retrieve_benchmark_context_readonly_with_ambient(root_, in, "localization", 2500, std::nullopt),
               morvane::Error);
  EXPECT_FALSE(std::filesystem::exists(root_ / ".morvane" / "brain.db"));
}

}  // namespace
}  // namespace morvane::brain
