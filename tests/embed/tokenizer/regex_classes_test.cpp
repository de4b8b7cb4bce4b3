// Differential test of the tokenizer's regex classes: for each class escape
// as tokenizer rules write them, the characters our patterns match must be
// those the reference tokenizer's match, over every code point of the
// blocks that received characters in Unicode 15.0 to 16.0 (and Latin-1).
#include <gtest/gtest.h>

#include <set>

#include <nlohmann/json.hpp>

#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/text.h"
#include "core/util/utf8.h"
#include "embed/tokenizer/reference_fixtures.h"
#include "embed/tokenizer/regex.h"
#include "embed/tokenizer/regex_classes.h"

namespace morvane::embed::tokenizer {
namespace {

using CodePoints = std::set<char32_t>;

std::string hex(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

std::string sample(const std::vector<char32_t>& list) {
  std::string s;
  for (std::size_t i = 0; i < list.size() && i < 8; ++i) s += (i ? " " : "") + hex(list[i]);
  return s;
}

// The code points inside the matches of `regex` over each block's text.
CodePoints matched(const Regex& regex, const nlohmann::json& blocks) {
  CodePoints out;
  for (const auto& block : blocks) {
    const auto first = block[0].get<char32_t>();
    const auto last = block[1].get<char32_t>();
    std::string text;
    std::vector<char32_t> at;  // code point starting at each byte offset
    for (char32_t cp = first; cp <= last; ++cp) {
      const std::size_t before = text.size();
      util::append_utf8(text, cp);
      at.resize(text.size(), 0);
      at[before] = cp;
    }
    for (const auto& [s, e] : regex.find_all(text)) {
      std::size_t pos = s;
      while (pos < e) {
        out.insert(at[pos]);
        util::next_scalar(text, pos);
      }
    }
  }
  return out;
}

TEST(TokenizerRegexClasses, MatchTheReferenceOnCharactersNewInUnicode15And16) {
  const nlohmann::json doc =
      nlohmann::json::parse(util::read_file(testing::reference_fixtures() / "classes.json"));
  const nlohmann::json& blocks = doc.at("blocks");
  int failures = 0;
  for (const auto& [pattern, ranges] : doc.at("patterns").items()) {
    CodePoints want;
    for (const auto& r : ranges) {
      for (auto cp = r[0].get<char32_t>(); cp <= r[1].get<char32_t>(); ++cp) want.insert(cp);
    }
    const CodePoints got = matched(Regex(pattern), blocks);
    std::vector<char32_t> extra, missing;
    for (char32_t cp : got) {
      if (!want.count(cp)) extra.push_back(cp);
    }
    for (char32_t cp : want) {
      if (!got.count(cp)) missing.push_back(cp);
    }
    if (!extra.empty() || !missing.empty()) {
      ++failures;
      ADD_FAILURE() << util::debug_quote(pattern) << ": " << extra.size() << " matched only here ("
                    << sample(extra) << "), " << missing.size() << " only by the reference ("
                    << sample(missing) << ")";
    }
  }
  EXPECT_EQ(failures, 0) << "of " << doc.at("patterns").size() << " patterns";
}

// The classes are spelt out at length for the engine; a refused pattern is
// still reported as it was written.
TEST(TokenizerRegexClasses, ARefusedPatternIsReportedAsWritten) {
  try {
    Regex bad("[\\p{L}\\w");
    FAIL() << "the pattern compiled";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("tokenizer: bad regex [\\p{L}\\w: ", 0), 0u) << e.what();
  }
}

// Each class escape becomes kilobytes of ranges: a file that repeats them
// thousands of times keeps its pattern as written (and still works) rather
// than growing it without bound.
TEST(TokenizerRegexClasses, ExpansionIsBounded) {
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "\\p{L}";
  EXPECT_EQ(expand_unicode_classes(many), many);
  const Regex regex(many);  // 5000 letters in a row
  EXPECT_EQ(regex.find_all(std::string(5000, 'a') + " " + std::string(4999, 'b')).size(), 1u);

  const std::string few = "\\p{L}+|\\d";
  EXPECT_GT(expand_unicode_classes(few).size(), 1000u);
}

}  // namespace
}  // namespace morvane::embed::tokenizer
