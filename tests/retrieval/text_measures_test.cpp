/*
 * Pins the exact results of the text functions behind retrieval: splitting a query into tokens and
 * a full-text expression, estimating token counts, scoring word overlap, cutting excerpts, and
 * reading or serializing capsules. Most tests are tables of input and expected output, with the
 * input streamed into the failure message to identify the row. The comparisons are exact, floats
 * included, so a change in rounding, order or case folding fails here.
 */
#include "retrieval/text_measures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/util/json.h"
#include "retrieval/fts_query.h"
#include "retrieval/query_tokens.h"
#include "retrieval/records.h"

namespace morvane::retrieval {
namespace {

using Tokens = std::vector<std::string>;

// The words are numbered, so they are distinct: words(3) is "w0 w1 w2".
std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " w" : "w") + std::to_string(i);
  return s;
}

// An ending is stripped only where at least four letters remain: "failing" becomes "fail" and
// "status" becomes "statu", while "fixing" and "uses" stay. Tool words follow the query's own
// tokens, and one-character words give none, even when the character takes two bytes.
TEST(QueryTokenTable, StemsAndToolWords) {
  struct Case {
    const char* query;
    Tokens tokens;
  };
  const std::vector<Case> cases = {
      {"Fixing the failing tests",
       {"fixing", "the", "fail", "test", "edit_file", "apply_patch", "old_string", "new_string"}},
      {"status", {"statu"}},
      {"uses files", {"uses", "file"}},
      {"cmake",
       {"cmake", "shell_background", "shell_status", "shell_output", "shell_stop", "long_running"}},
      {"rm -rf", {"rm", "rf", "delete_file", "recursive"}},
      {"rename",
       {"rename", "edit_file", "apply_patch", "old_string", "new_string", "move_file"}},
      {"the is", {"the", "is"}},
      {"a ? é", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(query_tokens(c.query), c.tokens) << c.query;
}

TEST(QueryTokenTable, FtsQueryTakesTwelveTerms) {
  // The query has twenty words of its own, "fix" and w0 to w18, so the limit of twelve is reached
  // before the tool words that "fix" brings in.
  const auto expr = fts_query("fix " + words(19));
  ASSERT_TRUE(expr);
  // Twelve terms are joined by eleven separators, so the count starts at 1.
  std::size_t terms = 1;
  for (std::size_t p = expr->find(" OR "); p != std::string::npos; p = expr->find(" OR ", p + 1)) ++terms;
  EXPECT_EQ(terms, 12u);
  EXPECT_EQ(expr->find("edit_file"), std::string::npos);  // the tool words fell past the cut
  EXPECT_FALSE(fts_query("a ? é"));
}

TEST(EstimateTokens, WordCountTimesOnePointThreeThreeRoundedUp) {
  struct Case {
    std::string text;
    std::uint32_t tokens;
  };
  // One word gives 1.33, rounded up to 2, and three give 3.99, rounded up to 4. In exact
  // arithmetic 3000 words would give 3990; the expected 3991 depends on float, so a switch to
  // double would change it.
  const std::vector<Case> cases = {
      {"", 0},           {" \t\n ", 0},       {"one", 2},           {"one two three", 4},
      {words(100), 133}, {words(3000), 3991},  // 32-bit arithmetic: 3990.0002 rounds up
      {"a\u00a0b\u3000c", 4},                  // Unicode white space separates words
  };
  // Prints the size, not the text, because one row holds 3000 words.
  for (const Case& c : cases) EXPECT_EQ(estimate_tokens(c.text), c.tokens) << c.text.size();
}

// Case is ignored, and a repeated token counts each time: "fail" twice and "zz" once against
// "FAILED" gives 2/3, not 1/2. An empty token list gives 0 rather than dividing by zero.
TEST(LexicalRelevance, ShareOfTokensFoundAsSubstrings) {
  EXPECT_EQ(lexical_relevance({"fix", "build"}, "Build fails"), 0.5f);
  EXPECT_EQ(lexical_relevance({}, "anything"), 0.0f);
  EXPECT_EQ(lexical_relevance({"fail", "fail", "zz"}, "FAILED"), 2.0f / 3.0f);
}

TEST(Excerpt, CollapsesWhiteSpaceAndKeeps256Characters) {
  EXPECT_EQ(excerpt("  a \n\n   b  "), "a b");
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "\u00e9";  // two bytes each
  const std::string cut = excerpt(long_text);
  // The limit counts characters, not bytes: 256 two-byte characters make 512 bytes, and no
  // character is split.
  EXPECT_EQ(cut.size(), 512u);
  EXPECT_EQ(cut, long_text.substr(0, 512));
}

// The result is sorted, not in text order: "repo" comes first in the summary but fourth here.
// "run" has just enough letters to stay.
TEST(SummaryTokenSet, DistinctLowerCasedWordsOfThreeOrMore) {
  EXPECT_EQ(summary_token_set("repo:convention - Run make lint"),
            (Tokens{"convention", "lint", "make", "repo", "run"}));
  EXPECT_EQ(summary_token_set("Go go GO to x"), (Tokens{}));
}

// A memory also matches the word between the colon and the dash of its label, here "convention".
// The match is on the whole word, so "conv" fails, and so does the scope "repo". The colon in
// "lint: now" comes after the dash and must not disturb this.
TEST(CapsuleMatchesKind, KindOrMemoryLabel) {
  ContextCapsule memory;
  memory.kind = "memory";
  memory.summary = "repo:convention - Run make lint: now";
  ContextCapsule file;
  file.kind = "repo_file";
  file.summary = "src/a.rs (rust) - fn main";
  struct Case {
    const ContextCapsule* capsule;
    const char* kind;
    bool matches;
  };
  const Case cases[] = {
      {&memory, "memory", true},      {&memory, "convention", true}, {&memory, "repo", false},
      {&memory, "conv", false},       {&file, "repo_file", true},    {&file, "file", false},
      {&file, "rust", false},
  };
  for (const Case& c : cases) EXPECT_EQ(capsule_matches_kind(*c.capsule, c.kind), c.matches) << c.kind;
  ContextCapsule unlabelled = memory;
  unlabelled.summary = "convention - no colon before the dash";
  EXPECT_FALSE(capsule_matches_kind(unlabelled, "convention"));
}

// Widening to double exposes the float's real value, so 0.9f prints as 0.8999999761581421. Whole
// floats keep their ".0" while the integer estimate prints as 10, and NaN, which JSON cannot
// express, becomes null. Keys inside provenance are ordered too.
TEST(CapsuleJson, KeysInByteOrderFloatsWidened) {
  ContextCapsule c;
  c.id = "01J00000000000000000000000";
  c.kind = "memory";
  c.summary = "repo:fact - x";
  c.token_estimate = 10;
  c.expansion_handle = "memory:m1";
  c.provenance.push_back({"Memory", "m1", "x"});
  c.confidence = 0.9f;
  c.freshness = 1.0f;
  c.relevance = 0.0f;
  c.scope_weight = 0.7f;
  c.score = std::numeric_limits<float>::quiet_NaN();
  const std::string text = util::json_compact(capsule_to_json(c));
  EXPECT_EQ(text,
            "{\"confidence\":0.8999999761581421,\"expansion_handle\":\"memory:m1\",\"freshness\":1.0,"
            "\"id\":\"01J00000000000000000000000\",\"kind\":\"memory\",\"provenance\":[{\"excerpt\":\"x\","
            "\"id\":\"m1\",\"source\":\"Memory\"}],\"relevance\":0.0,\"scope_weight\":0.699999988079071,"
            "\"score\":null,\"summary\":\"repo:fact - x\",\"token_estimate\":10}");
  EXPECT_EQ(util::json_compact(capsule_to_json(c)), text);
}

}  // namespace
}  // namespace morvane::retrieval
