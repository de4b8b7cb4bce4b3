/*
 * Checks how the server's shared state is built, copied and extended. The with_ calls return a new
 * state and leave the old one as it was, while parts such as the metrics and the limiter are
 * shared through pointers. A count made through one copy is therefore visible in the others.
 */
#include "remote/state.h"

#include <gtest/gtest.h>

#include "embed/embedder.h"

namespace morvane::remote::state {
namespace {

class FixedReranker : public embed::Reranker {
 public:
  std::vector<float> rerank(std::string_view, const std::vector<std::string>& docs) const override {
    // One score per document, so the result matches the input in length even when it is empty.
    return std::vector<float>(docs.size(), 0.5f);
  }
  std::string model_id() const override { return "fixed"; }
};

auth::AuthConfig one_token() {
  auth::AuthConfig a;
  a.global = {"t"};
  return a;
}

TEST(AppState, WithRateLimitAlone) {
  const AppState s = AppState::with_rate_limit("/srv/data", one_token(), 7);
  EXPECT_EQ(*s.data_dir, std::filesystem::path("/srv/data"));
  EXPECT_EQ(s.auth->global, std::vector<std::string>{"t"});
  EXPECT_EQ(s.rate_limiter->per_minute(), 7u);
  EXPECT_EQ(s.rate_limiter->bucket_count(), 0u);
  // A labelled counter at 1 would render as "} 1", so its absence shows that no request has been
  // counted yet.
  EXPECT_EQ(s.metrics->render_prometheus().find("} 1"), std::string::npos);
  EXPECT_FALSE(s.ingest);
  EXPECT_FALSE(s.reranker);
}

TEST(AppState, SkillsOnlyFromTheWorkspace) {
  const AppState s = AppState::with_rate_limit("/d", one_token(), 0);
  ASSERT_TRUE(s.skills);
  EXPECT_TRUE(s.skills->extra_roots.empty());
  EXPECT_TRUE(s.skills->enabled);
  EXPECT_TRUE(s.skills->workspace_roots);
  // Roots from the user's own folders stay off, while workspace roots are on.
  EXPECT_FALSE(s.skills->user_roots);
}

TEST(AppState, CopiesShareTheMembers) {
  const AppState s = AppState::with_rate_limit("/d", one_token(), 60);
  const AppState copy = s;
  copy.metrics->count(metrics::RequestOutcome::Ok);
  EXPECT_EQ(s.metrics->value(metrics::RequestOutcome::Ok), 1u);
  EXPECT_EQ(copy.rate_limiter.get(), s.rate_limiter.get());
}

TEST(AppState, RerankerAndIngestAreSetAndCleared) {
  const AppState s = AppState::with_rate_limit("/d", one_token(), 60);
  const AppState with = s.with_reranker(std::make_shared<FixedReranker>());
  ASSERT_TRUE(with.reranker);
  EXPECT_EQ(with.reranker->model_id(), "fixed");
  EXPECT_FALSE(s.reranker);  // the original is unchanged
  // Passing null clears the reranker in the returned state.
  EXPECT_FALSE(with.with_reranker(nullptr).reranker);

  auto ingest = std::make_shared<const ingest::IngestState>("/co", ingest::RepoMap{});
  const AppState i = with.with_ingest(ingest);
  EXPECT_EQ(i.ingest.get(), ingest.get());
  // The metrics are still the same object after two derived states.
  EXPECT_EQ(i.metrics.get(), s.metrics.get());
}

}  // namespace
}  // namespace morvane::remote::state
