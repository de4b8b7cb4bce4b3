/*
 * Checks the text helpers on UTF-8 input written as raw bytes: whitespace handling, lower-casing
 * and quoting. Trimming, splitting and the blank test follow the whitespace set fixed by the first
 * table, so a character counted there is a separator in them too. Two kinds of lower-casing are
 * kept apart, one that changes ASCII letters alone and one that follows the Unicode rules and may
 * change the length. The tables pair each helper with characters that look similar but must be
 * treated differently.
 */
#include "core/util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::util {
namespace {

TEST(UtilText, WhitespaceProperty) {
  const std::vector<char32_t> yes = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                                     0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // Mostly close neighbours of the accepted characters, such as 0x2027 and 0x202A around the two
  // separators. Zero-width characters such as 0x200B and 0xFEFF do not count as whitespace despite
  // being invisible.
  const std::vector<char32_t> no = {0x00, 0x08, 0x0E, 0x1F, U'a', 0x7F, 0x200B, 0x200C, 0x2060,
                                    0xFEFF, 0x180E, 0x2027, 0x202A, 0x3001};
  for (char32_t cp : yes) EXPECT_TRUE(is_unicode_whitespace(cp)) << std::hex << static_cast<unsigned>(cp);
  for (char32_t cp : no) EXPECT_FALSE(is_unicode_whitespace(cp)) << std::hex << static_cast<unsigned>(cp);
}

TEST(UtilText, TrimTable) {
  // `start` is the result of trimming the start, not the part removed: " a " gives "a " for start
  // and " a" for end.
  struct Case {
    std::string input;
    std::string trimmed;
    std::string start;
    std::string end;
  };
  const std::string NBSP = "\xC2\xA0";
  const std::string NEL = "\xC2\x85";
  const std::string IDEO = "\xE3\x80\x80";    // U+3000
  const std::string ZWSP = "\xE2\x80\x8B";    // U+200B, not White_Space
  const std::string OGHAM = "\xE1\x9A\x80";   // U+1680
  const std::string MMSP = "\xE2\x81\x9F";    // U+205F
  // A multi-byte space has to go as a whole, and the last byte of a letter such as \xC3\xA9 must
  // not be taken for one. Trimming stops at a zero-width space, so the ordinary blanks around it
  // go while it stays.
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {" a ", "a", "a ", " a"},
      {"\t\n\r\v\fa b\t", "a b", "a b\t", "\t\n\r\v\fa b"},
      {NBSP + "x" + NBSP, "x", "x" + NBSP, NBSP + "x"},
      {IDEO + "x" + IDEO, "x", "x" + IDEO, IDEO + "x"},
      {NEL + "x" + NEL, "x", "x" + NEL, NEL + "x"},
      {OGHAM + MMSP + "x" + MMSP + OGHAM, "x", "x" + MMSP + OGHAM, OGHAM + MMSP + "x"},
      {ZWSP + "x" + ZWSP, ZWSP + "x" + ZWSP, ZWSP + "x" + ZWSP, ZWSP + "x" + ZWSP},
      {" " + ZWSP + " ", ZWSP, ZWSP + " ", " " + ZWSP},
      {"\xC3\xA9 ", "\xC3\xA9", "\xC3\xA9 ", "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim(c.input), c.trimmed) << c.input;
    EXPECT_EQ(trim_start(c.input), c.start) << c.input;
    EXPECT_EQ(trim_end(c.input), c.end) << c.input;
    // Blank means that trimming leaves nothing, so a lone zero-width space is not blank.
    EXPECT_EQ(is_blank(c.input), c.trimmed.empty()) << c.input;
  }
}

TEST(UtilText, SplitWhitespaceTable) {
  struct Case {
    std::string input;
    std::vector<std::string> pieces;
  };
  // Runs of whitespace, also at the ends, produce no empty pieces. Some literals are broken in two
  // because a hex escape takes in every hex digit after it, so "\xA0b" would swallow the letter b.
  const std::vector<Case> cases = {
      {"", {}},
      {"  \t ", {}},
      {"a", {"a"}},
      {" a  b\tc\n", {"a", "b", "c"}},
      {"a\xC2\xA0" "b\xE3\x80\x80" "c", {"a", "b", "c"}},
      {"a\xE2\x80\x8B" "b", {"a\xE2\x80\x8B" "b"}},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (auto p : split_whitespace(c.input)) got.emplace_back(p);
    EXPECT_EQ(got, c.pieces) << c.input;
  }
}

TEST(UtilText, AsciiLower) {
  EXPECT_EQ(ascii_lower("HeLLo World 123"), "hello world 123");
  EXPECT_EQ(ascii_lower("\xC3\x89T\xC3\x89"), "\xC3\x89t\xC3\x89");  // "ÉTÉ": only the T folds
  EXPECT_EQ(ascii_lower("\xC4\xB0"), "\xC4\xB0");                    // "İ" untouched
  EXPECT_TRUE(ascii_iequals("Content-Type", "content-type"));
  EXPECT_FALSE(ascii_iequals("abc", "abd"));
  EXPECT_FALSE(ascii_iequals("abc", "ab"));
  // É and é differ in a byte outside ASCII, which this comparison does not fold.
  EXPECT_FALSE(ascii_iequals("\xC3\x89", "\xC3\xA9"));
}

TEST(UtilText, FullLowerTable) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Capital sigma depends on its place: after a letter at the end of a word it becomes ς, but
  // standing alone it becomes σ. Lengths can change both ways: İ grows from two bytes to three,
  // and ẞ shrinks from three to two.
  const std::vector<Case> cases = {
      {"", ""},
      {"Hello", "hello"},
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος (final ς)
      {"\xCE\xA3\xCE\x91 \xCE\xA3", "\xCF\x83\xCE\xB1 \xCF\x83"},                // ΣΑ Σ -> σα σ
      {"\xC4\xB0", "i\xCC\x87"},                                                 // İ -> i̇
      {"I", "i"},                                                                // root: not Turkish
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                                // ÉTÉ -> été
      {"STRASSE \xE1\xBA\x9E", "strasse \xC3\x9F"},                              // ẞ -> ß
  };
  for (const auto& c : cases) EXPECT_EQ(full_lower(c.input), c.expected) << c.input;
}

TEST(UtilText, DebugQuoteTable) {
  struct Case {
    std::string input;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {std::string("fo\"o\\\t\x1b", 7), R"("fo\"o\\\t\u{1b}")"},
      {"a\nb\rc", R"("a\nb\rc")"},
      {std::string("nul\0!", 5), R"("nul\0!")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"it's", R"("it's")"},
      {"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"\xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x85", R"("\u{85}")"},          // NEL: a control character
      {"\xC2\xA0", R"("\u{a0}")"},          // NBSP: Zs, not printable
      {"\xE2\x80\x8B", R"("\u{200b}")"},    // ZWSP: Cf
      {"\xE2\x80\xA8", R"("\u{2028}")"},    // LINE SEPARATOR: Zl
      {"e\xCC\x81", R"("e\u{301}")"},       // combining acute: Grapheme_Extend
      {"\xEE\x80\x80", R"("\u{e000}")"},    // private use
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},  // invalid UTF-8: U+FFFD, printable
      {"/path with space", R"("/path with space")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.input), c.expected) << c.input;
}

}  // namespace
}  // namespace morvane::util
