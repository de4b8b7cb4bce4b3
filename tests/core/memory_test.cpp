#include "core/memory.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/util/error.h"

namespace morvane::core {
namespace {

TEST(MemoryKind, TextFormsRoundTrip) {
  const std::pair<MemoryKind, const char*> cases[] = {
      {MemoryKind::Preference, "preference"}, {MemoryKind::Convention, "convention"},
      {MemoryKind::Command, "command"},       {MemoryKind::FailurePattern, "failure_pattern"},
      {MemoryKind::Fact, "fact"},
  };
  for (auto [kind, text] : cases) {
    EXPECT_EQ(to_string(kind), text);
    EXPECT_EQ(parse_memory_kind(text), kind);
    std::ostringstream os;
    os << kind;
    EXPECT_EQ(os.str(), text);
  }
}

TEST(MemoryKind, HyphenAliasParsesButPrintsCanonical) {
  MemoryKind k = parse_memory_kind("failure-pattern");
  EXPECT_EQ(k, MemoryKind::FailurePattern);
  EXPECT_EQ(to_string(k), "failure_pattern");
}

TEST(MemoryKind, MatchingIsByteExact) {
  const char* bad[] = {"Fact", " fact", "fact ", "FACT", "failure pattern", "Failure_Pattern", "", "facts"};
  for (const char* text : bad) {
    EXPECT_FALSE(try_parse_memory_kind(text).has_value()) << text;
    try {
      parse_memory_kind(text);
      ADD_FAILURE() << "parsed: " << text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unknown memory kind: ") + text);
    }
  }
}

TEST(MemoryScope, TextFormsAndAliases) {
  const std::pair<const char*, MemoryScope> cases[] = {
      {"global_user", MemoryScope::GlobalUser}, {"global-user", MemoryScope::GlobalUser},
      {"user", MemoryScope::GlobalUser},        {"project", MemoryScope::Project},
      {"repo", MemoryScope::Repo},              {"repository", MemoryScope::Repo},
      {"run", MemoryScope::Run},
  };
  for (auto [text, scope] : cases) EXPECT_EQ(parse_memory_scope(text), scope) << text;
  EXPECT_EQ(to_string(MemoryScope::GlobalUser), "global_user");
  EXPECT_EQ(to_string(MemoryScope::Project), "project");
  EXPECT_EQ(to_string(MemoryScope::Repo), "repo");
  EXPECT_EQ(to_string(MemoryScope::Run), "run");
}

TEST(MemoryScope, UnknownScopesQuoteTheInputUnchanged) {
  const char* bad[] = {"Run", "repos", "User", " user", "global", "projects", "", "repo\n"};
  for (const char* text : bad) {
    try {
      parse_memory_scope(text);
      ADD_FAILURE() << "parsed: " << text;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), std::string("unknown memory scope: ") + text);
    }
  }
}

TEST(NormalizeMemoryText, Table) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      {"  Use   Tabs\tfor\nindent.  ", "use tabs for indent"},
      {"Done;?!", "done"},
      {"Hello. .", "hello."},  // the blank stops the punctuation run
      {"?!", ""},
      {"", ""},
      {"   ", ""},
      {"Ends with colon:", "ends with colon"},
      {"a,b", "a,b"},  // a comma is not sentence punctuation
      {"Ünïcode ÀÉ", "ünïcode àé"},
      // Unicode White_Space: NBSP, ideographic space, line separator, NEL.
      {"\xC2\xA0" "Keep\xE3\x80\x80" "going\xE2\x80\xA8now\xC2\x85", "keep going now"},
      // NBSP after the punctuation is trimmed first, then the run is removed.
      {"stop!\xC2\xA0", "stop"},
      // A zero-width space is not white space and stays.
      {"a\xE2\x80\x8B" "b", "a\xE2\x80\x8B" "b"},
      // Final sigma: a capital sigma at the end of a word becomes ς.
      {"ΟΔΟΣ ΣΑΣ.", "οδος σας"},
      // Dotted capital I lower-cases to i followed by a combining dot above.
      {"İstanbul", "i\xCC\x87stanbul"},
      {"ǅ", "ǆ"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_memory_text(c.input), c.expected) << c.input;
  }
}

TEST(NormalizeMemoryText, InvalidUtf8IsReplacedNotRejected) {
  EXPECT_EQ(normalize_memory_text("A\xFF" "B."), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace morvane::core
