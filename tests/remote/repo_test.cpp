/*
 * Pins how a raw repository id is cleaned or refused, and how the result becomes a folder below
 * the data directory. The refusal helper turns both outcomes into text, so one table can cover
 * accepted ids and exact error messages. Several rows break more than one rule at once and so fix
 * the order of the checks. The last test covers the path comparison on its own.
 */
#include "remote/repo.h"

#include <gtest/gtest.h>

#include "core/util/error.h"

namespace morvane::remote::repo {
namespace {

// The "accepted " prefix keeps a returned id from being mistaken for an error message.
std::string refusal(std::string_view raw) {
  try {
    return "accepted " + sanitize_repo_id(raw);
  } catch (const Error& e) {
    return e.what();
  }
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(RepoId, Canonicalisation) {
  constexpr std::string_view CHARSET = "repo id may contain only letters, digits, '.', '_', '-'";
  struct Case {
    std::string raw, expected;
  };
  // The order shown is trim, empty, length, leading dot, double dot, then charset. For example,
  // ".." breaks both dot rules and reports the leading one. Length is counted in bytes: 64
  // two-byte letters make 128, pass the limit and fail on charset.
  const std::vector<Case> cases = {
      {"my.repo", "accepted my.repo"},
      {"a-b_c.d", "accepted a-b_c.d"},
      {"MyRepo", "accepted myrepo"},
      {"  spaced\t", "accepted spaced"},
      {"\u3000\u00a0wide\u2029", "accepted wide"},  // Unicode White_Space, not just ASCII
      {"x..", "repo id may not contain '..'"},
      {"", "repo id is empty"},
      {"   ", "repo id is empty"},
      {"\u2003\u0085", "repo id is empty"},
      {repeat("a", 128), "accepted " + repeat("a", 128)},
      {repeat("A", 128), "accepted " + repeat("a", 128)},
      {repeat("a", 129), "repo id is too long (max 128)"},
      {repeat("\u00e9", 65), "repo id is too long (max 128)"},  // 130 bytes: length before charset
      {repeat("\u00e9", 64), std::string(CHARSET)},
      {".git", "repo id may not start with '.'"},
      {"..", "repo id may not start with '.'"},
      {"a..b", "repo id may not contain '..'"},
      {"my repo", std::string(CHARSET)},
      {"a/b", std::string(CHARSET)},
      {"a\\b", std::string(CHARSET)},
      {"c:d", std::string(CHARSET)},
      {"caf\u00e9", std::string(CHARSET)},
  };
  for (const Case& c : cases) EXPECT_EQ(refusal(c.raw), c.expected) << c.raw;
  // The explicit length keeps the NUL inside the string; without it the literal would end at "a"
  // and be accepted.
  EXPECT_EQ(refusal(std::string("a\0b", 3)), CHARSET);
}

TEST(RepoId, CanonicalIdsAreFixedPoints) {
  // A leading '-' or '_' is allowed; only a leading dot is refused.
  for (std::string_view id : {"x", "my.repo", "a-b_c.d", "0", "_", "-x"}) {
    EXPECT_EQ(sanitize_repo_id(sanitize_repo_id(id)), sanitize_repo_id(id));
    EXPECT_EQ(sanitize_repo_id(id), id);
  }
}

TEST(BrainRoot, JoinsTheCanonicalIdBelowTheDataDir) {
  EXPECT_EQ(resolve_brain_root("/srv/data", " MyRepo "), std::filesystem::path("/srv/data/myrepo"));
  EXPECT_EQ(resolve_brain_root("/srv/data/", "x"), std::filesystem::path("/srv/data/x"));
  EXPECT_THROW(
      {
        try {
          // This id also contains '/', so the message shows that the leading-dot check runs before
          // the charset check.
          resolve_brain_root("/srv/data", "../etc");
        } catch (const Error& e) {
          EXPECT_STREQ(e.what(), "repo id may not start with '.'");
          // Thrown again so that EXPECT_THROW sees it once the message has been checked.
          throw;
        }
      },
      Error);
}

TEST(BrainRoot, EscapeCheckComparesWholeComponents) {
  struct Case {
    std::string path, base;
    bool within;
  };
  // "/srv/datax/x" begins with the same characters as "/srv/data" but is a different folder, so a
  // plain string comparison would be wrong. A trailing slash on the base changes nothing, and the
  // base counts as within itself.
  for (const Case& c : std::vector<Case>{
           {"/srv/data/x", "/srv/data", true},
           {"/srv/data/x", "/srv/data/", true},
           {"/srv/data", "/srv/data", true},
           {"/srv/datax/x", "/srv/data", false},
           {"/srv/x", "/srv/data", false},
           {"/etc", "/srv/data", false},
           {"srv/data/x", "/srv/data", false},
       }) {
    EXPECT_EQ(path_starts_with(c.path, c.base), c.within) << c.path << " vs " << c.base;
  }
}

}  // namespace
}  // namespace morvane::remote::repo
