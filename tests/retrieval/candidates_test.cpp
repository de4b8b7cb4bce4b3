/*
 * Pins the scoring formulas and the candidate sources with hand-computed values. The first group
 * calls the formulas directly with a fixed clock, so ages and weights are exact. The second fills
 * a fixture database, runs the memory, repository file and manifest searches against it, and
 * checks which rows come back, in what order and with what relevance. Candidates are compared
 * mostly by their expansion handles, which carry the row's id or path.
 */
#include "retrieval/candidates.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "core/util/time_text.h"
#include "embed/engine_factory.h"
#include "retrieval/query_tokens.h"
#include "retrieval/text_measures.h"
#include "retrieval/retrieval_test_support.h"

namespace morvane::retrieval {
namespace {

using testing::FixtureBrain;
using testing::MemoryRow;
using testing::planar;

// A fixed instant passed to the functions in place of the real clock, so expected ages do not
// depend on when the tests run.
const util::SystemTime NOW = *util::parse_rfc3339("2025-06-01T00:00:00Z");

// Formats the instant that many days before NOW. The cast drops any fraction of a second; whole
// days such as 30 (2592000 seconds) stay exact, which the equality checks on freshness need.
std::string days_before(double days) {
  return util::format_rfc3339(NOW - std::chrono::seconds(static_cast<std::int64_t>(days * 86400)));
}

// Keeps the order of the candidates, so comparing the result checks the ranking as well as the
// selection.
std::vector<std::string> handles(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.capsule.expansion_handle);
  return out;
}

// Matching is by exact spelling: "Project" with a capital gets 0.3, the weight of unknown and
// empty scopes, not the 0.7 of "project".
TEST(CandidateFormulas, ScopeWeights) {
  struct Case {
    const char* scope;
    float weight;
  };
  const Case cases[] = {{"global_user", 0.5f}, {"global-user", 0.5f}, {"user", 0.5f},       {"project", 0.7f},
                        {"repo", 0.9f},        {"repository", 0.9f},  {"run", 1.0f},        {"Project", 0.3f},
                        {"", 0.3f},            {"team", 0.3f}};
  for (const Case& c : cases) EXPECT_EQ(scope_weight_for(c.scope), c.weight) << c.scope;
}

TEST(CandidateFormulas, FreshnessAtReferencePoints) {
  EXPECT_EQ(memory_freshness(days_before(0), NOW), 1.0f);
  EXPECT_EQ(memory_freshness("2030-01-01T00:00:00Z", NOW), 1.0f);  // future: age floored at 0
  // Freshness is e^(-age/30 days), so an age of 30 days gives e^-1, about 0.368.
  EXPECT_EQ(memory_freshness(days_before(30), NOW), std::exp(-1.0f));
  EXPECT_NEAR(memory_freshness(days_before(30), NOW), 0.3679f, 1e-4);
  // A time that cannot be parsed gives the middle value 0.5 instead of failing. The next check
  // shows that a valid time followed by extra text counts as unparsable too.
  EXPECT_EQ(memory_freshness("yesterday", NOW), 0.5f);
  EXPECT_EQ(memory_freshness(days_before(30) + "garbage", NOW), 0.5f);
}

// The expected values follow J = L * (1 + 0.5 * C) + (1 - L) - 1, where L is uses / 3 capped at 1
// and C is score / uses clamped. For 3 uses and score -3, L = 1 and C = -1, so J = 0.5 - 1 = -0.5.
// Zero uses give 0 whatever the score.
TEST(CandidateFormulas, UsefulnessFactor) {
  struct Case {
    std::uint32_t uses;
    float score;
    float j;
  };
  const Case cases[] = {
      {0, 5.0f, 0.0f},   {3, 3.0f, 0.5f},    {3, -3.0f, -0.5f}, {6, 6.0f, 0.5f},
      {3, 0.0f, 0.0f},   {30, 90.0f, 0.5f},  // C clamps at 1
  };
  for (const Case& c : cases) EXPECT_EQ(usefulness_factor(c.uses, c.score), c.j) << c.uses << " " << c.score;
  // One use of three counts a third: L = 1/3, C = 1 -> J = 1/3 * 1.5 + 2/3 - 1.
  const float l = 1.0f / 3.0f;
  // Comes to about 0.167. It is written out as the formula, not as 1/6, because the comparison is
  // exact and float rounding depends on the order of operations.
  EXPECT_EQ(usefulness_factor(1, 1.0f), l * (1.0f + 0.5f) + (1.0f - l) - 1.0f);
}

TEST(CandidateFormulas, DecayFactorHalvesEveryHalfLife) {
  const std::string created = days_before(100);
  // A half-life of zero or below turns decay off: the factor is 1 even for a row 100 days old.
  EXPECT_EQ(decay_factor(std::nullopt, created, 0.0f, NOW), 1.0f);
  EXPECT_EQ(decay_factor(std::nullopt, created, -5.0f, NOW), 1.0f);
  // The last-useful time wins over the creation time: 30 days is one half-life, giving 0.5, where
  // the 100 days since creation would give about 0.1. With no last-useful time the next check
  // counts from creation, and two half-lives give 0.25.
  EXPECT_NEAR(decay_factor(days_before(30), created, 30.0f, NOW), 0.5f, 1e-6);
  EXPECT_NEAR(decay_factor(std::nullopt, days_before(60), 30.0f, NOW), 0.25f, 1e-6);
  // An unparsable last-useful time does not fall back to the creation time.
  EXPECT_EQ(decay_factor(std::string("never"), created, 30.0f, NOW), 1.0f);
}

TEST(CandidateFormulas, RawRelevanceOfAMemoryRow) {
  MemoryRowFields row;
  row.memory_id = "m1";
  row.scope = "repo";
  row.kind = "convention";
  row.text = "Run make lint before pushing";
  row.confidence = 0.9f;
  row.created_at = days_before(0);
  const std::vector<std::string> tokens = {"lint", "zzz"};

  auto c = memory_row_to_candidate(tokens, row, 30.0f, std::nullopt, std::nullopt, std::nullopt, NOW);
  ASSERT_TRUE(c);
  // One of the two tokens, "lint", occurs in the row, so the lexical part is 1/2.
  EXPECT_EQ(c->raw_relevance, 0.5f);
  EXPECT_EQ(c->capsule.summary, "repo:convention - Run make lint before pushing");
  EXPECT_EQ(c->capsule.expansion_handle, "memory:m1");
  // The 8 is a fixed addition to the estimate, the same as for repository files below.
  EXPECT_EQ(c->capsule.token_estimate, 7u + 8u);
  EXPECT_EQ(c->capsule.scope_weight, 0.9f);
  EXPECT_EQ(c->capsule.provenance, (std::vector<ProvenanceRef>{{"Memory", "m1", row.text}}));
  EXPECT_EQ(c->capsule.id.size(), 26u);
  // Building a candidate fills in raw_relevance only; the capsule's score stays 0.
  EXPECT_EQ(c->capsule.score, 0.0f);

  // The FTS score wins when larger; a cosine blends half and half.
  c = memory_row_to_candidate(tokens, row, 30.0f, 2.0f, 0.6f, std::vector<float>{1, 0}, NOW);
  ASSERT_TRUE(c);
  // The full-text score 2.0 replaces the token share of 0.5. The cosine 0.6 is first moved from
  // [-1, 1] to [0, 1] as (0.6 + 1) / 2 = 0.8, so the blend is 1.0 + 0.4 = 1.4.
  EXPECT_EQ(c->raw_relevance, 0.5f * 2.0f + 0.5f * 0.8f);
  EXPECT_EQ(c->cosine, 0.6f);

  // Used three times with full usefulness, last useful one half-life ago: x(0.5*0.5+1).
  row.use_count = 3;
  row.usefulness_score = 3.0;
  row.last_useful_at = days_before(30);
  c = memory_row_to_candidate(tokens, row, 30.0f, std::nullopt, std::nullopt, std::nullopt, NOW);
  ASSERT_TRUE(c);
  // The token share is still 0.5, so the result is about 0.625. The tolerance allows for rounding
  // in the decay factor.
  EXPECT_NEAR(c->raw_relevance, 0.5f * 1.25f, 1e-6);

  // No token found: dropped; no tokens at all: kept with relevance 0.
  EXPECT_FALSE(memory_row_to_candidate({"absent"}, row, 30.0f, std::nullopt, std::nullopt, std::nullopt, NOW));
  c = memory_row_to_candidate({}, row, 30.0f, std::nullopt, std::nullopt, std::nullopt, NOW);
  ASSERT_TRUE(c);
  // The usefulness set above multiplies the relevance, so it cannot lift a row from 0.
  EXPECT_EQ(c->raw_relevance, 0.0f);
}

TEST(CandidateFormulas, CosineOnlyForTheQueryModel) {
  QueryEmbedding q{{1.0f, 0.0f}, "model-a"};
  const auto blob = embed::encode_embedding(std::vector<float>{0.0f, 2.0f});
  auto [cos, vec] = compute_cosine_and_vec(&q, blob, std::string("model-a"));
  // The vectors are perpendicular, so the cosine is a present value of 0, which is different from
  // the missing cosine in the cases below. The stored vector comes back with its length of 2, not
  // normalized.
  EXPECT_EQ(cos, 0.0f);
  EXPECT_EQ(vec, (std::vector<float>{0.0f, 2.0f}));
  EXPECT_FALSE(compute_cosine_and_vec(&q, blob, std::string("model-b")).first);
  EXPECT_FALSE(compute_cosine_and_vec(&q, blob, std::nullopt).first);
  EXPECT_FALSE(compute_cosine_and_vec(&q, std::nullopt, std::string("model-a")).first);
  EXPECT_FALSE(compute_cosine_and_vec(nullptr, blob, std::string("model-a")).first);
  const auto three = embed::encode_embedding(std::vector<float>{1, 2, 3});
  EXPECT_FALSE(compute_cosine_and_vec(&q, three, std::string("model-a")).second);  // other dimension
  // Vectors holding NaN or infinity, written by another program.
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    // One non-finite component is enough to reject the whole vector: neither a cosine nor the
    // vector itself is returned, so NaN cannot reach later comparisons.
    const auto poisoned = embed::encode_embedding(std::vector<float>{bad, 1.0f});
    auto [bad_cos, bad_vec] = compute_cosine_and_vec(&q, poisoned, std::string("model-a"));
    EXPECT_FALSE(bad_cos) << bad;
    EXPECT_FALSE(bad_vec) << bad;
  }
}

class MemorySources : public ::testing::Test {
 protected:
  // Installs an empty factory in place of one an earlier test in the same process may have set.
  // The tests here supply their vectors directly.
  void SetUp() override { embed::set_engine_factory(embed::EngineFactory{}); }
  FixtureBrain brain;
};

TEST_F(MemorySources, FullTextHitsBestFirstActiveOnly) {
  brain.add_memory({.id = "a", .text = "parser crash on empty input"});
  brain.add_memory({.id = "b", .text = "parser parser parser crash"});
  brain.add_memory({.id = "c", .text = "parser gone", .invalidated = true});
  brain.add_memory({.id = "d", .text = "parser merged", .superseded = true});
  brain.add_memory({.id = "e", .text = "unrelated note"});
  auto cs = memory_candidates(brain.conn(), "parser crash", nullptr, 30.0f, NOW);
  // "b" ranks first because it repeats "parser". "c" and "d" contain the word too but are left out
  // as invalidated and superseded.
  EXPECT_EQ(handles(cs), (std::vector<std::string>{"memory:b", "memory:a"}));
  for (const auto& c : cs) EXPECT_GT(c.raw_relevance, 0.0f);
}

TEST_F(MemorySources, RecencyListingWithoutFullTextHits) {
  brain.add_memory({.id = "old", .text = "Use ninja", .created_at = "2025-01-01T00:00:00Z"});
  brain.add_memory({.id = "new", .text = "prefer ninja builds", .created_at = "2025-05-01T00:00:00Z"});
  brain.add_memory({.id = "other", .text = "Tabs not spaces", .created_at = "2025-04-01T00:00:00Z"});
  brain.add_memory({.id = "gone", .text = "ninja", .created_at = "2025-05-02T00:00:00Z", .invalidated = true});
  // No tokens: the newest active memories, each with raw relevance 0.
  auto all = memory_candidates(brain.conn(), "?", nullptr, 30.0f, NOW);
  // "?" yields no tokens. "gone" has the latest creation time and would lead the list if it were
  // not invalidated.
  EXPECT_EQ(handles(all), (std::vector<std::string>{"memory:new", "memory:other", "memory:old"}));
  for (const auto& c : all) EXPECT_EQ(c.raw_relevance, 0.0f);
  // Tokens, no full-text hit ("inja" matches no indexed word's prefix): the
  // listing keeps memories whose kind and text contain a token.
  auto some = memory_candidates(brain.conn(), "inja", nullptr, 30.0f, NOW);
  EXPECT_EQ(handles(some), (std::vector<std::string>{"memory:new", "memory:old"}));
  // The single token is found inside "ninja", so the share is 1 of 1.
  EXPECT_EQ(some[0].raw_relevance, 1.0f);
}

TEST_F(MemorySources, BothSearchesGiveOneCandidateInTheFullTextPlace) {
  const std::string model = "fake-model";
  brain.add_memory({.id = "first", .text = "alpha topic", .vector = planar(1.5f)});
  brain.add_memory({.id = "both", .text = "alpha beta", .vector = planar(0.1f)});
  brain.add_memory({.id = "vec", .text = "nothing lexical", .vector = planar(0.2f)});
  // Points exactly along the query vector, so it would be the closest match if the model were
  // ignored. It is still found, through the word "alpha".
  brain.add_memory({.id = "other-model", .text = "alpha gamma", .vector = planar(0.0f), .model = "another"});
  QueryEmbedding q{planar(0.0f), model};
  auto cs = memory_candidates(brain.conn(), "alpha", &q, 30.0f, NOW);
  std::vector<std::string> hs = handles(cs);
  // Stops the test here on a wrong count, since back() below needs a non-empty list.
  ASSERT_EQ(hs.size(), 4u);
  // Full-text hits first (best first), then the vector-only hit; "both" once.
  EXPECT_EQ(std::count(hs.begin(), hs.end(), "memory:both"), 1);
  EXPECT_EQ(hs.back(), "memory:vec");
  for (const auto& c : cs) {
    if (c.capsule.expansion_handle == "memory:other-model") {
      EXPECT_FALSE(c.cosine);  // another model's vector gives no cosine, no blend
      EXPECT_FALSE(c.embedding);
    } else {
      EXPECT_TRUE(c.cosine) << c.capsule.expansion_handle;
    }
    if (c.capsule.expansion_handle == "memory:both") {
      // The planar vectors behave as directions given by an angle, so the cosine with the query at
      // angle 0 is cos(0.1).
      EXPECT_NEAR(*c.cosine, std::cos(0.1f), 1e-6);
    }
  }
}

TEST_F(MemorySources, NoRecencyFallbackWithAQueryVector) {
  brain.add_memory({.id = "m", .text = "unrelated"});  // no vector, no full-text hit
  QueryEmbedding q{planar(0.0f), "fake-model"};
  EXPECT_TRUE(memory_candidates(brain.conn(), "zebra", &q, 30.0f, NOW).empty());
}

TEST_F(MemorySources, RepositoryFilesAndManifests) {
  const std::string root = "/repo";
  brain.add_file(root, "src/parser.rs", "fn parse() { /* parser */ }");
  brain.add_file(root, "src/lexer.rs", "fn lex()");
  // The same relative path under another root: it matches the query but must not appear among this
  // root's files.
  brain.add_file("/elsewhere", "src/parser.rs", "parser elsewhere");
  // Added before "a/package.json", so the path order expected below cannot come from insertion
  // order.
  brain.add_manifest(root, "b/Cargo.toml", "cargo", "{\"name\":\"zeta\"}");
  brain.add_manifest(root, "a/package.json", "npm", "{\"name\":\"parser-kit\"}");

  auto files = repo_file_candidates(brain.conn(), root, "parser", 30);
  ASSERT_EQ(files.size(), 1u);
  const ContextCapsule& f = files[0].capsule;
  EXPECT_EQ(f.summary, "src/parser.rs (rust) - fn parse() { /* parser */ }");
  EXPECT_EQ(f.expansion_handle, "file:src/parser.rs");
  EXPECT_EQ(f.token_estimate, estimate_tokens(f.summary) + 8);
  EXPECT_EQ(f.confidence, 0.9f);
  EXPECT_EQ(f.freshness, 1.0f);
  EXPECT_EQ(f.scope_weight, 0.9f);
  EXPECT_EQ(f.provenance[0].source, "RepoFile");
  // A query without tokens gives no files at all, whereas manifests fall back to a listing.
  EXPECT_TRUE(repo_file_candidates(brain.conn(), root, "?!", 30).empty());

  auto hit = manifest_candidates(brain.conn(), root, "parser");
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].capsule.summary, "a/package.json manifest (npm)");
  EXPECT_EQ(hit[0].capsule.confidence, 0.95f);
  EXPECT_EQ(hit[0].capsule.provenance[0].excerpt, "{\"name\":\"parser-kit\"}");
  // Without a query token: every manifest of the root, in path order, relevance 0.
  auto listed = manifest_candidates(brain.conn(), root, "?");
  EXPECT_EQ(handles(listed), (std::vector<std::string>{"file:a/package.json", "file:b/Cargo.toml"}));
  for (const auto& c : listed) EXPECT_EQ(c.raw_relevance, 0.0f);
  // A token that only a substring test finds: the listing keeps that manifest.
  auto sub = manifest_candidates(brain.conn(), root, "eta");
  // "eta" sits inside "zeta" but does not start the word, so full-text search misses it.
  EXPECT_EQ(handles(sub), (std::vector<std::string>{"file:b/Cargo.toml"}));
}

TEST_F(MemorySources, WrongStorageClassIsAnError) {
  brain.add_memory({.id = "m", .text = "parser"});
  // SQLite keeps text it cannot convert to a number as text, so the column now holds a value of
  // the wrong type. Reading it must throw, not pass for a count of 0.
  brain.conn().exec("UPDATE memories SET use_count = 'many'");
  EXPECT_THROW(memory_candidates(brain.conn(), "parser", nullptr, 30.0f, NOW), brain::SqliteError);
}

}  // namespace
}  // namespace morvane::retrieval
