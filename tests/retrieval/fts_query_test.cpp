#include "retrieval/fts_query.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane::retrieval {
namespace {

std::size_t count_terms(const std::string& expr) {
  std::size_t n = 1;
  for (std::size_t pos = expr.find(" OR "); pos != std::string::npos; pos = expr.find(" OR ", pos + 4)) ++n;
  return n;
}

TEST(FtsQuery, PrefixTermsJoinedWithOr) {
  EXPECT_EQ(fts_query("Fixing the failing tests"),
            "fixing* OR the* OR fail* OR test* OR edit_file* OR apply_patch* OR old_string* OR new_string*");
  EXPECT_EQ(fts_query("sqlite WAL"), "sqlite* OR wal*");
}

TEST(FtsQuery, AbsentWithoutTokens) {
  for (const char* q : {"", " \t\n", "?!", "a b", "ü ß"}) EXPECT_EQ(fts_query(q), std::nullopt) << q;
}

TEST(FtsQuery, CutToTwelveTerms) {
  // Twenty words: twelve terms, the tool words of "build" beyond the cut.
  std::string q = "build";
  for (int i = 0; i < 19; ++i) q += " w" + std::to_string(i);
  auto expr = fts_query(q);
  ASSERT_TRUE(expr);
  EXPECT_EQ(count_terms(*expr), 12u);
  EXPECT_EQ(expr->rfind("build* OR w0*", 0), 0u);
  EXPECT_EQ(expr->find("shell_"), std::string::npos);
}

TEST(FtsQuery, OperatorsAndQuotesOfTheQueryNeverSurvive) {
  // FTS5 syntax in the query becomes plain lower-case prefix terms.
  EXPECT_EQ(fts_query("\"x\" AND NOT y* NEAR(ab) col:zz ^qq"), "and* OR not* OR near* OR ab* OR col* OR zz* OR qq*");
}

}  // namespace
}  // namespace morvane::retrieval
