/*
 * Checks the lexical gate that drops memory candidates sharing too little of a query's weighted
 * vocabulary. A query passes through three steps: coverage_tokens cuts it into distinct words,
 * corpus_token_idf weighs each word by how rare it is among the active memories, and
 * weighted_coverage gives the share of that weight found in a summary. apply_coverage_gate is then
 * tested on whole candidate lists with the same data. The fixture's memories fix the counts, so
 * every expected logarithm below follows from its SetUp.
 */
#include "retrieval/coverage.h"

#include <gtest/gtest.h>

#include <cmath>

#include "retrieval/retrieval_test_support.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::retrieval::coverage_test {
namespace {

using testing::FixtureBrain;

TEST(CoverageTokens, StopWordsDroppedBeforeStemmingDistinctInOrder) {
  struct Case {
    const char* query;
    std::vector<std::string> tokens;
  };
  // The third query shows the order of steps: "failing" and "FAILING" both become "fail", which is
  // kept once, at its first place.
  const std::vector<Case> cases = {
      {"what is the plan for this", {"plan"}},
      {"how do we use it", {}},
      {"Fixing failing FAILING tests and the tests", {"fixing", "fail", "test"}},
      {"using uses", {"uses"}},  // "using" is a stop word; "uses" stays unstemmed
      {"rename the old_string", {"rename", "old_str"}},  // stemmed; no tool words
  };
  for (const Case& c : cases) EXPECT_EQ(coverage_tokens(c.query), c.tokens) << c.query;
  EXPECT_TRUE(is_stop_word("per"));
  EXPECT_FALSE(is_stop_word("The"));  // compared lower-cased by the caller
}

class CoverageGate : public ::testing::Test {
 protected:
  // Ten active memories: "alpha" in two, "omega" in all, "old_string" in one,
  // "oldXstring" in one more (a "_" wildcard would count it).
  void SetUp() override {
    for (int i = 0; i < 10; ++i) {
      std::string text = "omega note " + std::to_string(i);
      if (i < 2) text += " ALPHA";
      if (i == 2) text += " old_string";
      if (i == 3) text += " oldXstring 100%";
      brain.add_memory({.id = "m" + std::to_string(i), .text = text});
    }
    // If this invalidated row were counted, "alpha" would have three matches among eleven memories
    // and the weights below would change.
    brain.add_memory({.id = "gone", .text = "alpha alpha", .invalidated = true});
  }
  FixtureBrain brain;
};

TEST_F(CoverageGate, InverseDocumentFrequency) {
  const IdfMap idf = corpus_token_idf(brain.conn(), {"alpha", "omega", "absent", "old_string", "0%"});
  // The weight is ln((active + 1) / (matches + 1)), so two matches among ten give ln(11/3).
  EXPECT_EQ(idf.at("alpha"), std::log(11.0f / 3.0f));
  EXPECT_NEAR(idf.at("alpha"), 1.2993f, 1e-4);
  // Ten matches of ten give ln(11/11), so a word found everywhere carries no weight.
  EXPECT_EQ(idf.at("omega"), 0.0f);
  // The formula alone would give ln(11/1), the highest weight; zero keeps a word that no memory
  // has from lowering every candidate's coverage.
  EXPECT_EQ(idf.at("absent"), 0.0f);
  EXPECT_EQ(idf.at("old_string"), std::log(11.0f / 2.0f));  // "_" matched literally
  // Read as a wildcard, "0%" would also match "omega note 0" and give two matches instead of one.
  EXPECT_EQ(idf.at("0%"), std::log(11.0f / 2.0f));          // "%" matched literally
}

TEST_F(CoverageGate, MatchesTheSqlLikeCountPerToken) {
  // The single pass gives what one LIKE count per token gives.
  for (const std::string token : {"alpha", "omega", "old_string", "0%", "note", "ote", "zz"}) {
    std::string escaped;
    for (char ch : token) {
      // The escape character itself is escaped too, so LIKE reads the token as plain text. The
      // match is by substring: "ote" is found inside "note".
      if (ch == '\\' || ch == '%' || ch == '_') escaped += '\\';
      escaped += ch;
    }
    auto s = brain.conn().prepare(
        "SELECT COUNT(*) FROM memories WHERE invalidated_at IS NULL AND lower(text) LIKE ?1 ESCAPE '\\'");
    s.bind(1, "%" + escaped + "%");
    ASSERT_TRUE(s.step());
    const std::int64_t df = s.int64(0);
    const float expected = df == 0 ? 0.0f : std::log(11.0f / (static_cast<float>(df) + 1.0f));
    EXPECT_EQ(corpus_token_idf(brain.conn(), {token}).at(token), expected) << token;
  }
}

TEST(CoverageIdf, EmptyBrainGivesEmptyMap) {
  FixtureBrain empty;
  // The only row is invalidated, so the active count is zero and the result has no keys at all,
  // not even a zero for "alpha".
  empty.add_memory({.id = "x", .text = "alpha", .invalidated = true});
  EXPECT_TRUE(corpus_token_idf(empty.conn(), {"alpha"}).empty());
}

TEST(WeightedCoverage, ShareOfWeights) {
  const IdfMap idf = {{"alpha", 2.0f}, {"beta", 1.0f}, {"omega", 0.0f}};
  EXPECT_EQ(weighted_coverage({"alpha", "beta"}, idf, "repo:fact - ALPHA only"), 2.0f / 3.0f);
  // "gamma" has no entry in the map and adds nothing to the total, so the share is 3/3 and not
  // lower.
  EXPECT_EQ(weighted_coverage({"alpha", "beta", "gamma"}, idf, "alpha beta"), 1.0f);
  EXPECT_EQ(weighted_coverage({"omega"}, idf, "omega"), 0.0f);  // total at most epsilon
  EXPECT_EQ(weighted_coverage({}, idf, "alpha"), 0.0f);
  EXPECT_EQ(weighted_coverage({"alpha"}, {}, "alpha"), 0.0f);
}

// A candidate built without a cosine has no semantic score and must pass on its words alone.
Candidate memory(std::string id, std::string summary, std::optional<float> cosine = std::nullopt) {
  Candidate c;
  c.capsule.kind = "memory";
  c.capsule.expansion_handle = "memory:" + id;
  c.capsule.summary = std::move(summary);
  c.cosine = cosine;
  return c;
}

std::vector<std::string> handles(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs) out.push_back(c.capsule.expansion_handle);
  return out;
}

TEST_F(CoverageGate, DropsUncoveredMemoriesWithoutSemanticSupport) {
  // "omega" weighs nothing here, so "alpha" alone gives full coverage. The two cosine rows mark
  // the semantic limit: 0.2 saves an uncovered memory, 0.19 does not.
  std::vector<Candidate> cs = {
      memory("covered", "repo:fact - alpha beta"),
      memory("uncovered", "repo:fact - something else"),
      memory("cosine-exact", "repo:fact - nothing", 0.2f),
      memory("cosine-low", "repo:fact - nothing", 0.19f),
  };
  // This file has neither a matching word nor a cosine, yet it stays, because the gate judges
  // memories only.
  Candidate file;
  file.capsule.kind = "repo_file";
  file.capsule.expansion_handle = "file:x";
  file.capsule.summary = "x";
  cs.push_back(file);
  apply_coverage_gate(cs, "alpha omega", 0.5f, brain.conn());
  EXPECT_EQ(handles(cs), (std::vector<std::string>{"memory:covered", "memory:cosine-exact", "file:x"}));
}

TEST_F(CoverageGate, CoverageEqualToTheMinimumPasses) {
  // alpha weighs ln(11/3), old_string ln(11/2); covering alpha alone gives
  // exactly this share.
  const float a = std::log(11.0f / 3.0f), o = std::log(11.0f / 2.0f);
  // About 1.2993 / 3.0040 = 0.4325. The minimum is computed in float like the weights, so the
  // comparison meets true equality; the other memory covers about 0.5675.
  const float share = a / (a + o);
  std::vector<Candidate> cs = {memory("a", "alpha"), memory("o", "old_string")};
  apply_coverage_gate(cs, "alpha old_string", share, brain.conn());
  EXPECT_EQ(handles(cs), (std::vector<std::string>{"memory:a", "memory:o"}));
}

TEST_F(CoverageGate, NoGateWithoutWeight) {
  // These queries have no tokens, a token of zero weight, and tokens that no memory contains. With
  // a total weight of zero the gate lets everything through, even at a minimum of 0.9.
  for (const char* query : {"how do we use it", "omega", "absent words"}) {
    std::vector<Candidate> cs = {memory("x", "unrelated")};
    apply_coverage_gate(cs, query, 0.9f, brain.conn());
    EXPECT_EQ(cs.size(), 1u) << query;
  }
  std::vector<Candidate> cs = {memory("x", "unrelated")};
  apply_coverage_gate(cs, "alpha", 0.0f, brain.conn());
  EXPECT_EQ(cs.size(), 1u);
}

TEST_F(CoverageGate, TheLabelTakesPart) {
  // This row gives "convention" a weight. Without it the total would be zero and both candidates
  // would stay.
  brain.add_memory({.id = "c1", .text = "one convention", .kind = "convention"});
  std::vector<Candidate> cs = {memory("c", "repo:convention - unrelated text"), memory("f", "repo:fact - unrelated")};
  apply_coverage_gate(cs, "convention", 0.5f, brain.conn());
  EXPECT_EQ(handles(cs), (std::vector<std::string>{"memory:c"}));
}

}  // namespace
}  // namespace morvane::retrieval::coverage_test
