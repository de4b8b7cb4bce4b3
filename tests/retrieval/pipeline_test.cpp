/*
 * Checks the steps that turn candidates into a token-limited context bundle: packing, scoring,
 * boosts, ordering and diversification one at a time on hand-made values, then whole requests
 * against a fixture database. The single-step tests build their input with capsule() and
 * candidate(), whose fixed fields make the expected numbers easy to work out by hand. mmr_order is
 * held against quadratic_mmr, a slow reference kept here for that purpose. The Pipeline tests add
 * rows to the fixture first and then send requests, through run() unless they need another
 * embedder or extra brains. Scores are compared with exact float equality, so even a reordering of
 * the arithmetic under test can fail them.
 */
#include "retrieval/retrieve.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "core/util/time_text.h"
#include "embed/engine_factory.h"
#include "retrieval/diversify.h"
#include "retrieval/retrieval_test_support.h"

namespace morvane::retrieval {
namespace {

using testing::FixtureBrain;

ContextCapsule capsule(std::string handle, std::uint32_t tokens, float score = 1.0f) {
  ContextCapsule c;
  c.kind = "repo_file";
  c.expansion_handle = std::move(handle);
  c.summary = c.expansion_handle;
  c.token_estimate = tokens;
  c.score = score;
  return c;
}

// Keeps the order of the capsules, so a comparison with a literal list checks the sequence as well
// as the content.
std::vector<std::string> handles(const std::vector<ContextCapsule>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.expansion_handle);
  return out;
}

TEST(Packing, HalfTheBudgetFirstFitInOrder) {
  struct Case {
    std::vector<std::uint32_t> costs;
    std::uint32_t budget;
    // Zero means no cap: three capsules of 10 all go in at 0, and just the first at 1.
    std::uint64_t max_capsules;
    std::vector<std::string> packed;
    std::uint32_t used;
  };
  // The limit is budget >> 1. For 6000 that is 3000: 2000 goes in, 1500 would make 3500 and is
  // passed over, 900 brings the sum to 2900. A budget of 1 halves to 0, so nothing with a cost
  // fits.
  const std::vector<Case> cases = {
      {{2000, 1500, 900}, 6000, 0, {"a", "c"}, 2900},  // the second does not fit, the third still does
      {{3000}, 6000, 0, {"a"}, 3000},                   // exactly the limit fits
      {{3001}, 6000, 0, {}, 0},
      {{9}, 0, 0, {}, 0},
      {{9}, 1, 0, {}, 0},
      {{10}, 21, 0, {"a"}, 10},                         // 21 >> 1 = 10
      {{10, 10, 10}, 6000, 0, {"a", "b", "c"}, 30},
      {{10, 10, 10}, 6000, 1, {"a"}, 10},
      {{5000, 10, 10}, 6000, 1, {"b"}, 10},             // the cap counts packed capsules only
      {{UINT32_MAX, 1}, UINT32_MAX, 0, {"b"}, 1},        // saturating sum
  };
  for (const Case& c : cases) {
    std::vector<ContextCapsule> caps;
    // Handles are letters by position, so "a" and "c" in an expected list mean the first and third
    // cost.
    for (std::size_t i = 0; i < c.costs.size(); ++i) caps.push_back(capsule(std::string(1, 'a' + i), c.costs[i]));
    ContextBundle bundle;
    pack_capsules(caps, c.budget, c.max_capsules, bundle);
    EXPECT_EQ(handles(bundle.capsules), c.packed) << c.budget;
    EXPECT_EQ(bundle.used_tokens, c.used);
    // No capsule may vanish: one that is not packed, whether for its cost or for the cap, has to
    // turn up in excluded.
    EXPECT_EQ(bundle.capsules.size() + bundle.excluded.size(), c.costs.size());
  }
}

// Confidence, freshness and scope weight are the same for every candidate, so scores differ by
// relevance alone unless a test overrides a field.
Candidate candidate(std::string kind, std::string handle, float raw, std::string summary = "s") {
  Candidate c;
  c.capsule.kind = std::move(kind);
  c.capsule.expansion_handle = std::move(handle);
  c.capsule.summary = std::move(summary);
  c.capsule.confidence = 0.5f;
  c.capsule.freshness = 1.0f;
  c.capsule.scope_weight = 0.9f;
  c.raw_relevance = raw;
  return c;
}

TEST(Scoring, RelevanceNormalisedPerKindThenWeighted) {
  std::vector<Candidate> cs = {candidate("memory", "m1", 4.0f), candidate("memory", "m2", 1.0f),
                               candidate("repo_file", "f1", 0.001f), candidate("repo_manifest", "x1", 0.0f),
                               candidate("repo_manifest", "x2", 0.0f)};
  const core::StageWeights w{0.5f, 0.2f, 0.2f, 0.1f};
  score_candidates(cs, w);
  // Each raw value is divided by the largest of its kind: 4/4 = 1 and 1/4 = 0.25 among the
  // memories. The file's 0.001 becomes 1 because the memories' 4.0 does not count against it. A
  // kind whose values are all zero stays at 0 instead of dividing by zero.
  EXPECT_EQ(cs[0].capsule.relevance, 1.0f);
  EXPECT_EQ(cs[1].capsule.relevance, 0.25f);
  EXPECT_EQ(cs[2].capsule.relevance, 1.0f);  // best of its own kind
  EXPECT_EQ(cs[3].capsule.relevance, 0.0f);
  EXPECT_EQ(cs[4].capsule.relevance, 0.0f);
  // Relevance, confidence, freshness and scope weight, each times its stage weight: 0.125 + 0.1 +
  // 0.2 + 0.09 = 0.515. The sum is spelled out in the same types because the comparison is exact.
  EXPECT_EQ(cs[1].capsule.score, 0.25f * 0.5f + 0.5f * 0.2f + 1.0f * 0.2f + 0.9f * 0.1f);

  // A largest value at most epsilon: positive raw relevance counts 1.
  std::vector<Candidate> tiny = {candidate("memory", "m", 1e-8f), candidate("memory", "n", 0.0f)};
  score_candidates(tiny, w);
  EXPECT_EQ(tiny[0].capsule.relevance, 1.0f);
  EXPECT_EQ(tiny[1].capsule.relevance, 0.0f);
}

TEST(Scoring, StageTableByExactName) {
  core::BrokerWeights weights;
  // A relevance weight of 1.0 differs from the base 0.5, so the value returned tells which table
  // was used. The capitalised name below gets 0.5, which shows that the lookup is case-sensitive.
  weights.localization = core::StageWeights{1.0f, 0.0f, 0.0f, 0.0f};
  EXPECT_EQ(weights.for_stage("localization").relevance, 1.0f);
  EXPECT_EQ(weights.for_stage("Localization").relevance, 0.5f);
  EXPECT_EQ(weights.for_stage("review").relevance, 0.5f);  // table absent: base weights
}

TEST(Boosts, TagsAndPreferredKinds) {
  // apply_boosts changes scores in place, so every case needs a fresh list. Starting each score at
  // 1 makes the result equal to the boost factor itself.
  auto make = [] {
    std::vector<Candidate> cs = {candidate("memory", "m-fact", 0, "repo:fact - Auth tokens rotate"),
                                 candidate("memory", "m-conv", 0, "repo:convention - auth AUTH Auth"),
                                 candidate("repo_file", "f", 0, "src/x.rs (rust) - nothing"),
                                 candidate("repo_manifest", "x", 0, "Cargo.toml manifest (cargo)")};
    for (auto& c : cs) c.capsule.score = 1.0f;
    return cs;
  };
  struct Case {
    std::vector<std::string> tags;
    std::vector<std::string> roles;
    std::vector<float> scores;
  };
  // A tag found in the summary, in whatever case, multiplies the score by 1.4, and a preferred
  // kind by 1.3; with both, the factors multiply to about 1.82. Memories need a whole name, either
  // "memory" or their own kind such as "fact", so "mem" and "repo" leave them alone. For other
  // kinds part of the name is enough, as "file" in "repo_file".
  const std::vector<Case> cases = {
      {{"AUTH"}, {}, {1.4f, 1.4f, 1.0f, 1.0f}},
      {{"auth", "tokens", "rotate"}, {}, {1.4f, 1.4f, 1.0f, 1.0f}},  // once however many match
      {{}, {"file"}, {1.0f, 1.0f, 1.3f, 1.0f}},
      {{}, {"repo"}, {1.0f, 1.0f, 1.3f, 1.3f}},                      // containment for non-memories
      {{}, {"fact"}, {1.3f, 1.0f, 1.0f, 1.0f}},
      {{}, {"memory"}, {1.3f, 1.3f, 1.0f, 1.0f}},
      {{}, {"mem"}, {1.0f, 1.0f, 1.0f, 1.0f}},
      {{"auth"}, {"fact"}, {1.4f * 1.3f, 1.4f, 1.0f, 1.0f}},
  };
  for (const Case& c : cases) {
    auto cs = make();
    apply_boosts(cs, c.tags, c.roles);
    for (std::size_t i = 0; i < cs.size(); ++i) {
      EXPECT_EQ(cs[i].capsule.score, c.scores[i]) << i << " tags " << c.tags.size() << " roles " << c.roles.size();
    }
  }
}

TEST(Ordering, ScoreThenFreshnessThenHandleBytes) {
  std::vector<Candidate> cs = {candidate("x", "memory:0", 0), candidate("x", "file:b", 0),
                               candidate("x", "file:ab", 0),  candidate("x", "file:a", 0),
                               candidate("x", "file:z", 0),   candidate("x", "stale", 0),
                               candidate("x", "best", 0)};
  // With equal scores the remaining keys decide: higher freshness first, then handles in ascending
  // byte order, where a prefix such as "file:a" comes before "file:ab".
  for (auto& c : cs) c.capsule.score = 1.0f;
  cs[5].capsule.freshness = 0.5f;
  cs[6].capsule.score = 2.0f;
  sort_candidates(cs);
  std::vector<std::string> order;
  for (auto& c : cs) order.push_back(c.capsule.expansion_handle);
  EXPECT_EQ(order,
            (std::vector<std::string>{"best", "file:a", "file:ab", "file:b", "file:z", "memory:0", "stale"}));
}

// The textbook form: the largest similarity to the selected items is
// recomputed at every step.
std::vector<std::size_t> quadratic_mmr(const std::vector<MmrItem>& items, bool use_vectors) {
  // The first item is taken without comparison, so the list must not be empty: an empty one would
  // still return index 0.
  std::vector<std::size_t> selected = {0};
  std::vector<std::size_t> remaining;
  for (std::size_t i = 1; i < items.size(); ++i) remaining.push_back(i);
  while (!remaining.empty()) {
    // Together with the strict comparison below, this start value leaves slot 0 chosen when no
    // value beats it, which is what happens when all values are NaN.
    float best = std::numeric_limits<float>::lowest();
    std::size_t best_slot = 0;
    for (std::size_t slot = 0; slot < remaining.size(); ++slot) {
      // Starting at zero means a negative similarity earns no bonus; it counts the same as no
      // similarity at all.
      float most = 0.0f;
      for (std::size_t s : selected) most = std::fmax(most, mmr_similarity(items[remaining[slot]], items[s], use_vectors));
      const float m = 0.7f * items[remaining[slot]].score - 0.3f * most;
      if (m > best) {
        best = m;
        best_slot = slot;
      }
    }
    selected.push_back(remaining[best_slot]);
    // best_slot is a position in remaining, not in items. Erasing keeps the others in list order,
    // which is what lets the earlier item win a tie in later steps.
    remaining.erase(remaining.begin() + best_slot);
  }
  return selected;
}

TEST(Diversification, IncrementalEqualsQuadratic) {
  // The fixed seed makes every run draw the same lists, so a failing round number can be
  // reproduced.
  std::mt19937 gen(7);
  const std::vector<std::string> vocab = {"alpha", "beta", "gamma", "delta", "eps", "zeta", "theta", "iota"};
  const std::vector<std::string> kinds = {"memory", "repo_file"};
  for (int round = 0; round < 40; ++round) {
    const std::size_t n = 2 + gen() % 30;
    // The items hold pointers into these vectors. They get their full size here and must not grow
    // afterwards, or the pointers would dangle.
    std::vector<std::string> summaries(n), item_kinds(n);
    std::vector<std::vector<float>> vectors(n);
    std::vector<MmrItem> items(n);
    for (std::size_t i = 0; i < n; ++i) {
      for (int w = 0; w < 3; ++w) summaries[i] += vocab[gen() % vocab.size()] + " ";
      item_kinds[i] = kinds[gen() % 2];
      // Whole numbers from -2 to 2 allow zero, parallel and opposite vectors. About a third of the
      // items get no vector at all, so pairs with one side missing are covered too.
      vectors[i] = {static_cast<float>(gen() % 5) - 2.0f, static_cast<float>(gen() % 5) - 2.0f};
      // Few distinct scores, so ties between values are common.
      items[i] = MmrItem{static_cast<float>(gen() % 4) * 0.25f, &item_kinds[i],
                         gen() % 3 == 0 ? nullptr : &vectors[i], &summaries[i]};
    }
    for (bool use_vectors : {false, true}) {
      EXPECT_EQ(mmr_order(items, use_vectors), quadratic_mmr(items, use_vectors)) << round;
    }
  }
}

TEST(Diversification, TiesKeepTheEarlierItemAndPenaltiesHalveAcrossKinds) {
  std::string k_mem = "memory", k_file = "repo_file";
  std::string s_a = "alpha beta gamma", s_same = "alpha beta gamma", s_other = "delta epsilon zeta";
  // Equal scores and no overlap: the list order stays.
  std::vector<MmrItem> ties = {{1.0f, &k_mem, nullptr, &s_a}, {1.0f, &k_mem, nullptr, &s_other},
                               {1.0f, &k_file, nullptr, &s_other}};
  // Once item 0 is taken, the other two are both worth 0.7 * 1.0 - 0 = 0.7, and the one listed
  // first has to win.
  EXPECT_EQ(mmr_order(ties, false), (std::vector<std::size_t>{0, 1, 2}));
  // A duplicate of the first loses 0.3 of its value, against another kind 0.15.
  std::vector<MmrItem> dup = {{1.0f, &k_mem, nullptr, &s_a}, {1.0f, &k_mem, nullptr, &s_same},
                              {0.7f, &k_mem, nullptr, &s_other}};
  // After item 0 the duplicate is worth 0.7 * 1.0 - 0.3 * 1.0 = 0.4 and the unrelated item 0.7 *
  // 0.7 = 0.49, so the lower score goes first.
  EXPECT_EQ(mmr_order(dup, false), (std::vector<std::size_t>{0, 2, 1}));
  std::vector<MmrItem> cross = {{1.0f, &k_mem, nullptr, &s_a}, {1.0f, &k_file, nullptr, &s_same},
                                {0.7f, &k_mem, nullptr, &s_other}};
  // Identical text has similarity 1, halved because the kinds differ.
  EXPECT_EQ(mmr_similarity(cross[0], cross[1], false), 0.5f);
  EXPECT_EQ(mmr_order(cross, false), (std::vector<std::size_t>{0, 1, 2}));  // 0.7 - 0.15 > 0.49 > 0.7 - 0.3
  // NaN values never beat the start: the first remaining item is taken.
  std::vector<MmrItem> nan = {{1.0f, &k_mem, nullptr, &s_a},
                              {std::numeric_limits<float>::quiet_NaN(), &k_mem, nullptr, &s_other},
                              {std::numeric_limits<float>::quiet_NaN(), &k_mem, nullptr, &s_other}};
  EXPECT_EQ(mmr_order(nan, false), (std::vector<std::size_t>{0, 1, 2}));
}

class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override { embed::set_engine_factory(embed::EngineFactory{}); }
  // Takes the request by value, so a test can change one field and run the same request again. The
  // empty braces stand for no extra brains.
  ContextBundle run(ContextRequest req) {
    return retrieve_context_with_embedder(brain.conn(), "/repo", core::BrokerWeights{}, std::move(req), {}, noop);
  }
  FixtureBrain brain;
  embed::NoopEmbedder noop;
};

TEST_F(Pipeline, SkipGateAtExactlyEqualTopScore) {
  brain.add_memory({.id = "m", .text = "alpha", .confidence = 1.0});
  ContextRequest req{.stage = "localization", .query = "alpha", .budget_tokens = 6000};
  // The first run has no minimum set and serves to learn the real top score, which the two gates
  // below are then built around.
  const float top = run(req).top_score;
  ASSERT_GT(top, 0.0f);

  req.min_score = top;
  ContextBundle equal = run(req);
  EXPECT_FALSE(equal.skipped);
  EXPECT_EQ(equal.capsules.size(), 1u);

  // The next float above the top score is the smallest minimum that must skip. The capsule then
  // moves to excluded, while top score, budget and stage are still reported.
  req.min_score = std::nextafter(top, 2.0f);
  ContextBundle above = run(req);
  EXPECT_TRUE(above.skipped);
  EXPECT_TRUE(above.capsules.empty());
  EXPECT_EQ(above.excluded.size(), 1u);
  EXPECT_EQ(above.used_tokens, 0u);
  EXPECT_EQ(above.top_score, top);
  EXPECT_EQ(above.budget_tokens, 6000u);
  EXPECT_EQ(above.stage, "localization");
}

TEST_F(Pipeline, EmptyPool) {
  ContextRequest req{.stage = "review", .query = "nothing here", .budget_tokens = 100};
  ContextBundle b = run(req);
  EXPECT_FALSE(b.skipped);
  EXPECT_TRUE(b.capsules.empty());
  EXPECT_EQ(b.top_score, 0.0f);
  // An empty pool has a top score of 0. That is no reason to skip while no minimum is set, but it
  // falls below 0.15.
  req.min_score = 0.15f;
  EXPECT_TRUE(run(req).skipped);
}

TEST_F(Pipeline, SemanticGateDropsLowCosinesOnly) {
  brain.add_memory({.id = "near", .text = "alpha one", .vector = testing::planar(0.1f)});
  brain.add_memory({.id = "far", .text = "alpha two", .vector = testing::planar(1.5f)});
  brain.add_memory({.id = "plain", .text = "alpha three"});
  testing::TableEmbedder embedder("fake-model", 4);
  embedder.set("alpha", testing::planar(0.0f));
  ContextRequest req{.stage = "x", .query = "alpha", .budget_tokens = 6000, .min_semantic_score = 0.5f};
  // Called directly because run() always passes the no-op embedder, and the gate needs a query
  // vector.
  auto b = retrieve_context_with_embedder(brain.conn(), "/repo", core::BrokerWeights{}, req, {}, embedder);
  std::vector<std::string> hs = handles(b.capsules);
  std::sort(hs.begin(), hs.end());
  // "far" falls below the 0.5 minimum, whereas "plain" has no vector to compare and is kept on its
  // text match. Sorting first keeps the check independent of ranking.
  EXPECT_EQ(hs, (std::vector<std::string>{"memory:near", "memory:plain"}));

  // A failing embedder, or a vector of the wrong length, means lexical only: no gate.
  for (int mode = 0; mode < 2; ++mode) {
    // Each pass switches one failure on and the other off. The request still asks for a minimum of
    // 0.5, yet "far" comes back, giving three capsules.
    embedder.fail(mode == 0);
    embedder.wrong_length(mode == 1);
    auto lexical = retrieve_context_with_embedder(brain.conn(), "/repo", core::BrokerWeights{}, req, {}, embedder);
    EXPECT_EQ(lexical.capsules.size(), 3u) << mode;
  }
}

TEST_F(Pipeline, ExtraBrainsContributeMemoriesAfterTheMainBrain) {
  FixtureBrain user("user.db");
  // Both brains use the same id on purpose: the two memories share the handle "memory:shared" and
  // must both survive, so a handle alone does not identify a memory across brains.
  brain.add_memory({.id = "shared", .text = "alpha main"});
  user.add_memory({.id = "shared", .text = "alpha user", .scope = "global_user"});
  brain.add_file("/repo", "alpha.txt", "alpha");
  user.add_file("/repo", "user-alpha.txt", "alpha");  // extra brains give memories only
  ContextRequest req{.stage = "x", .query = "alpha", .budget_tokens = 6000};
  auto b = retrieve_context_with_embedder(brain.conn(), "/repo", core::BrokerWeights{}, req, {&user.conn()}, noop);
  std::vector<std::string> hs = handles(b.capsules);
  EXPECT_EQ(std::count(hs.begin(), hs.end(), "memory:shared"), 2);
  EXPECT_EQ(std::count(hs.begin(), hs.end(), "file:alpha.txt"), 1);
  EXPECT_EQ(std::count(hs.begin(), hs.end(), "file:user-alpha.txt"), 0);
}

}  // namespace
}  // namespace morvane::retrieval
