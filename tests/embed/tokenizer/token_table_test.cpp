// The table behind vocabularies and added tokens: exact lookups, the last
// of duplicate keys winning, and prefix searches with and without a head.
#include "embed/tokenizer/token_table.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace morvane::embed::tokenizer {
namespace {

std::vector<std::pair<std::size_t, int64_t>> prefixes(const TokenTable& t, std::string_view head, std::string_view text) {
  std::vector<std::pair<std::size_t, int64_t>> out;
  t.common_prefixes(head, text, [&](std::size_t len, int64_t v) {
    out.emplace_back(len, v);
    return true;
  });
  return out;
}

TEST(TokenizerTokenTable, LookupsAndPrefixSearches) {
  TokenTable t;
  for (const auto& [k, v] : std::vector<std::pair<std::string, int64_t>>{
           {"a", 1}, {"ab", 2}, {"abc", 3}, {"b", 4}, {"##c", 5}, {"##cd", 6}, {"ab", 7}, {"", 8}, {"\xC3\xA9", 9},
           {"abd", 10}, {"#", 11}}) {
    t.add(k, v);
  }
  t.finish();
  EXPECT_EQ(t.size(), 10u);   // one "ab"
  EXPECT_EQ(t.added(), 11u);
  EXPECT_EQ(t.find("ab"), 7);  // the later add wins
  EXPECT_EQ(t.find(""), 8);
  EXPECT_EQ(t.find("abx"), std::nullopt);
  EXPECT_EQ(t.index_of("ab"), 6);

  using P = std::vector<std::pair<std::size_t, int64_t>>;
  struct Case {
    std::string_view head, text;
    P want;
  } cases[] = {
      {"", "abcd", P{{1, 1}, {2, 7}, {3, 3}}},  // shortest first; no empty key
      {"", "abd", P{{1, 1}, {2, 7}, {3, 10}}},
      {"", "b", P{{1, 4}}},
      {"", "c", P{}},
      {"", "\xC3\xA9t\xC3\xA9", P{{2, 9}}},
      {"", "", P{}},
      {"##", "cde", P{{1, 5}, {2, 6}}},  // lengths past the head
      {"##", "x", P{}},
      {"#", "#cd", P{{2, 5}, {3, 6}}},
      {"##", "", P{}},
  };
  for (const Case& c : cases) EXPECT_EQ(prefixes(t, c.head, c.text), c.want) << c.head << "|" << c.text;

  // The search stops when told to.
  int calls = 0;
  t.common_prefixes("abc", [&](std::size_t, int64_t) { return ++calls < 2; });
  EXPECT_EQ(calls, 2);
}

TEST(TokenizerTokenTable, EmptyAndUnfinishedTablesFindNothing) {
  TokenTable unfinished;
  EXPECT_EQ(unfinished.find("a"), std::nullopt);
  EXPECT_TRUE(prefixes(unfinished, "", "a").empty());
  TokenTable empty;
  empty.finish();
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.find(""), std::nullopt);
  EXPECT_TRUE(prefixes(empty, "##", "a").empty());
}

}  // namespace
}  // namespace morvane::embed::tokenizer
