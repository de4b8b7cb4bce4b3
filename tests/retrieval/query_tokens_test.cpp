#include "retrieval/query_tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::retrieval {
namespace {

using Tokens = std::vector<std::string>;

TEST(QueryTokens, StemmingRules) {
  struct Case {
    const char* word;
    const char* stem;
  };
  const Case cases[] = {
      {"fixing", "fixing"},  // six letters: too short for the "ing" rule
      {"failing", "fail"},   {"uses", "uses"},     {"files", "file"},   {"status", "statu"},
      {"tested", "test"},    {"fixed", "fixed"},   {"boxes", "boxe"},  {"matches", "match"},
      {"tests", "test"},     {"bus", "bus"},       {"running", "runn"}, {"string", "string"},
  };
  for (const Case& c : cases) EXPECT_EQ(stem_word(c.word), c.stem) << c.word;
}

TEST(QueryTokens, WordsAreAsciiRunsOfTwoOrMoreBytes) {
  EXPECT_EQ(query_tokens("café x_y A1 b Z"), (Tokens{"caf", "x_y", "a1"}));
  EXPECT_EQ(query_tokens("The IS the"), (Tokens{"the", "is", "the"}));  // stop words and duplicates stay
}

TEST(QueryTokens, ToolWordGroupsFollowTheWordsInGroupOrder) {
  EXPECT_EQ(query_tokens("Fixing the failing tests"),
            (Tokens{"fixing", "the", "fail", "test", "edit_file", "apply_patch", "old_string", "new_string"}));
  // "rename" fires the edit group and the move group; "cmake" contains "make".
  EXPECT_EQ(query_tokens("rename via cmake"),
            (Tokens{"rename", "via", "cmake", "shell_background", "shell_status", "shell_output", "shell_stop",
                    "long_running", "edit_file", "apply_patch", "old_string", "new_string", "move_file"}));
  // A group's words are appended even when the query already holds them.
  EXPECT_EQ(query_tokens("plan"), (Tokens{"plan", "plan", "todos"}));
  // "rm " needs the blank after it; the trigger is matched on the lower-cased query.
  EXPECT_EQ(query_tokens("RM -rf"), (Tokens{"rm", "rf", "delete_file", "recursive"}));
  EXPECT_EQ(query_tokens("rm"), (Tokens{"rm"}));
}

TEST(QueryTokens, NoTokensFromPunctuationSingleLettersOrNonAscii) {
  for (const char* q : {"", "   ", "?!.,;", "a b c", "日本語 ü", "x-y-z"}) {
    EXPECT_TRUE(query_tokens(q).empty()) << q;
  }
}

}  // namespace
}  // namespace morvane::retrieval
