// The added tokens' matcher against the plain search it replaces: from each
// position, every pattern tried, the longest that starts there kept (the
// first added among equal ones). Random patterns over small alphabets make
// the overlaps, nestings, shared beginnings and self-overlapping patterns
// that failure links get wrong.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "embed/tokenizer/pattern_matcher.h"

namespace morvane::embed::tokenizer {
namespace {

struct Found {
  std::size_t length = 0;
  int64_t value = -1;
  bool operator==(const Found&) const = default;
};

std::vector<Found> plain_search(const std::vector<std::pair<std::string, int64_t>>& patterns,
                                const std::string& text) {
  std::vector<Found> out(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (const auto& [p, value] : patterns) {
      if (text.compare(i, p.size(), p) == 0 && p.size() > out[i].length) out[i] = Found{p.size(), value};
    }
  }
  return out;
}

std::vector<Found> matcher_search(const PatternMatcher& m, const std::string& text) {
  std::vector<uint32_t> longest;
  m.longest_at(text, longest);
  EXPECT_EQ(longest.size(), text.size());
  std::vector<Found> out(text.size());
  for (std::size_t i = 0; i < longest.size(); ++i) {
    if (longest[i] != PatternMatcher::NONE) out[i] = Found{m.length(longest[i]), m.value(longest[i])};
  }
  return out;
}

TEST(PatternMatcher, FindsTheLongestPatternAtEveryPositionAsAPlainSearchDoes) {
  // Bytes past 0x7F sort after the others (the children's order).
  const std::vector<std::string> alphabets = {"a", "ab", "abc", std::string("a\x80\xff"), "abcdefgh"};
  std::mt19937 rng(20261218);
  int matched = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string& alphabet = alphabets[round % alphabets.size()];
    auto letter = [&] { return alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)]; };
    std::vector<std::pair<std::string, int64_t>> patterns;
    const int count = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < count; ++i) {
      std::string p;
      const int length = std::uniform_int_distribution<int>(1, 9)(rng);
      for (int k = 0; k < length; ++k) p += letter();
      // Now and then a pattern again (it keeps its first value) or one
      // that extends another.
      if (!patterns.empty() && rng() % 5 == 0) p = patterns[rng() % patterns.size()].first + (rng() % 2 ? p : "");
      patterns.emplace_back(p, i);
    }
    std::string text;
    const int length = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int k = 0; k < length; ++k) text += letter();

    PatternMatcher::Builder builder;
    for (const auto& [p, value] : patterns) builder.add(p, value);
    const PatternMatcher m = builder.build();
    // The plain search keeps the first of equal patterns too.
    const std::vector<Found> want = plain_search(patterns, text);
    const std::vector<Found> got = matcher_search(m, text);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ(got[i], want[i]) << "round " << round << " text \"" << text << "\" position " << i;
      if (want[i].value >= 0) ++matched;
    }
  }
  EXPECT_GT(matched, 10000);  // the rounds do exercise matches
}

TEST(PatternMatcher, PatternsSharingALongBeginningAreFoundWhereTheyStart) {
  // A normalizer that puts one long text before every added token makes
  // them all share it; the text to search starts with it too.
  const std::string prefix = std::string(20000, 'a');
  PatternMatcher::Builder builder;
  builder.add(prefix + "x", 1);
  builder.add(prefix + "xy", 2);
  builder.add(prefix, 3);
  builder.add("a", 4);
  const PatternMatcher m = builder.build();
  EXPECT_EQ(builder.bytes(), 0u);  // built, the patterns are dropped
  const std::string text = prefix + "xy" + prefix;
  const std::vector<Found> got = matcher_search(m, text);
  EXPECT_EQ(got[0], (Found{prefix.size() + 2, 2}));
  EXPECT_EQ(got[1], (Found{1, 4}));
  EXPECT_EQ(got[prefix.size() + 2], (Found{prefix.size(), 3}));
  EXPECT_EQ(got[prefix.size()], Found{});
  EXPECT_EQ(got.back(), (Found{1, 4}));
}

TEST(PatternMatcher, NoPatternsFindNothing) {
  PatternMatcher::Builder builder;
  const PatternMatcher m = builder.build();
  EXPECT_TRUE(m.empty());
  std::vector<uint32_t> longest;
  m.longest_at("abc", longest);
  EXPECT_EQ(longest, std::vector<uint32_t>(3, PatternMatcher::NONE));
}

}  // namespace
}  // namespace morvane::embed::tokenizer
