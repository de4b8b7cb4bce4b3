/*
 * Checks the decision on whether a token may use a repository, along with the two smaller
 * questions of whether a token is global and whether two byte strings are equal. One sample
 * configuration serves most of the tests. It has a global token, two repositories that share one
 * of their tokens, and a repository with no tokens. The decision separates a token nobody holds,
 * which is unauthorized, from one that is valid only for another repository, which is forbidden.
 */
#include "remote/auth.h"

#include <gtest/gtest.h>

namespace morvane::remote::auth {
namespace {

AuthConfig sample() {
  AuthConfig c;
  c.global = {"global-secret-1"};
  c.per_repo["alpha"] = {"alpha-secret", "shared-secret"};
  c.per_repo["beta"] = {"beta-secret", "shared-secret"};
  // A repository that is listed without tokens, so that it can be told apart from one that is not
  // listed at all.
  c.per_repo["empty"] = {};
  return c;
}

TEST(AuthCheck, DecisionTable) {
  const AuthConfig c = sample();
  struct Case {
    std::string repo;
    std::optional<std::string> token;
    AuthDecision expected;
  };
  // A global token opens even an unlisted repository. A token known to some other repository is
  // forbidden here, and an absent, blank or unknown one is unauthorized. A near miss such as a
  // prefix, an extra byte or a changed case counts as unknown.
  const std::vector<Case> cases = {
      {"alpha", std::nullopt, AuthDecision::Unauthorized},
      {"alpha", "", AuthDecision::Unauthorized},
      {"alpha", " \t\u00a0", AuthDecision::Unauthorized},
      {"alpha", "global-secret-1", AuthDecision::Allowed},
      {"beta", "global-secret-1", AuthDecision::Allowed},
      {"unlisted", "global-secret-1", AuthDecision::Allowed},
      {"alpha", " global-secret-1 ", AuthDecision::Allowed},  // trimmed before comparing
      {"alpha", "alpha-secret", AuthDecision::Allowed},
      {"beta", "alpha-secret", AuthDecision::Forbidden},
      {"unlisted", "alpha-secret", AuthDecision::Forbidden},
      {"empty", "alpha-secret", AuthDecision::Forbidden},
      {"alpha", "shared-secret", AuthDecision::Allowed},
      {"beta", "shared-secret", AuthDecision::Allowed},
      {"gamma", "shared-secret", AuthDecision::Forbidden},
      {"alpha", "nobody-has-this", AuthDecision::Unauthorized},
      {"alpha", "global-secret-", AuthDecision::Unauthorized},    // a prefix of a stored token
      {"alpha", "global-secret-2", AuthDecision::Unauthorized},   // differs in its last byte
      {"alpha", "global-secret-11", AuthDecision::Unauthorized},  // a stored token is its prefix
      {"alpha", "Alpha-secret", AuthDecision::Unauthorized},      // exact bytes
      {"beta", "alpha-secreT", AuthDecision::Unauthorized},
  };
  for (const Case& k : cases) {
    std::optional<std::string_view> token;
    // The view borrows the string held in the case, which outlives the call.
    if (k.token) token = *k.token;
    EXPECT_EQ(check(c, k.repo, token), k.expected) << k.repo << " / " << k.token.value_or("<none>");
  }
}

TEST(AuthCheck, PerRepoOnlyConfiguration) {
  AuthConfig c;
  c.per_repo["alpha"] = {"a"};
  EXPECT_EQ(check(c, "alpha", "a"), AuthDecision::Allowed);
  // With no global tokens the two refusals still differ: "a" belongs to alpha and so is forbidden
  // on beta, while "b" belongs to no repository.
  EXPECT_EQ(check(c, "beta", "a"), AuthDecision::Forbidden);
  EXPECT_EQ(check(c, "beta", "b"), AuthDecision::Unauthorized);
}

TEST(AuthCheck, GlobalTokenQuery) {
  const AuthConfig c = sample();
  EXPECT_TRUE(is_global_token(c, "global-secret-1"));
  EXPECT_TRUE(is_global_token(c, "\tglobal-secret-1\n"));
  EXPECT_FALSE(is_global_token(c, "alpha-secret"));  // valid for its repo, still not global
  EXPECT_FALSE(is_global_token(c, "global-secret-"));
  EXPECT_FALSE(is_global_token(c, " "));
  EXPECT_FALSE(is_global_token(c, std::nullopt));
}

// The unequal pairs differ in the last byte, in the first byte, and in length in both directions.
TEST(AuthCheck, ConstantTimeEquality) {
  EXPECT_TRUE(constant_time_eq("", ""));
  EXPECT_TRUE(constant_time_eq("abc", "abc"));
  EXPECT_FALSE(constant_time_eq("abc", "abd"));
  EXPECT_FALSE(constant_time_eq("xbc", "abc"));
  EXPECT_FALSE(constant_time_eq("ab", "abc"));
  EXPECT_FALSE(constant_time_eq("abc", "ab"));
  // The explicit lengths keep the bytes after the NUL. Built from plain literals, both strings
  // would end at "a" and compare equal.
  EXPECT_FALSE(constant_time_eq(std::string("a\0c", 3), std::string("a\0d", 3)));
  // Both strings are one byte long and differ only in the top bit, so a comparison that lost that
  // bit would call them equal.
  EXPECT_FALSE(constant_time_eq("\x80", std::string("\0", 1)));
}

}  // namespace
}  // namespace morvane::remote::auth
