/*
 * Checks UTF-8 handling from two sides: decoding that repairs or rejects malformed bytes, and
 * stepping, counting and cutting that must respect scalar boundaries. The tables give input as raw
 * bytes, so malformed sequences can be written exactly. Repaired text is fed back to the
 * validator, and scalars read one by one are appended again to rebuild their source. Counts and
 * limits differ in unit: take_scalars counts scalars, truncate_at_char_boundary counts bytes.
 */
#include "core/util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace morvane::util {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct LossyCase {
  const char* name;
  std::string input;
  std::string expected;
  // True exactly in the rows where the expected text equals the input.
  bool valid;
};

TEST(UtilUtf8, LossyDecodingTable) {
  // A sequence cut short gives one replacement for the bytes that were a possible start, so E2 82
  // gives one. A second byte that its lead does not allow ends the sequence at the lead: E0 80 AF
  // gives three, since 80 cannot follow E0 and each leftover continuation byte counts alone.
  // Literals are split before letters such as b, which would otherwise be read as part of the hex
  // escape.
  const std::vector<LossyCase> cases = {
      {"empty", "", "", true},
      {"ascii", "hello", "hello", true},
      {"two byte", "caf\xC3\xA9", "caf\xC3\xA9", true},
      {"three byte", "\xE2\x82\xAC", "\xE2\x82\xAC", true},
      {"four byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", true},
      {"max scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", true},
      {"overlong slash 2 bytes", "a\xC0\xAF" "b", "a" + R + R + "b", false},
      {"overlong 3 bytes", "\xE0\x80\xAF", R + R + R, false},
      {"overlong 4 bytes", "\xF0\x80\x80\xAF", R + R + R + R, false},
      {"surrogate", "\xED\xA0\x80", R + R + R, false},
      {"low surrogate", "x\xED\xBF\xBFy", "x" + R + R + R + "y", false},
      {"above max", "\xF4\x90\x80\x80", R + R + R + R, false},
      {"F5 lead", "\xF5\x80", R + R, false},
      {"FF byte", "\xFF", R, false},
      {"lone continuation", "a\x80" "b", "a" + R + "b", false},
      {"two continuations", "\x80\xBF", R + R, false},
      {"truncated 2 of 3", "\xE2\x82", R, false},
      {"truncated 3 of 4 then ascii", "\xF0\x9F\x98" "a", R + "a", false},
      {"truncated 1 of 2 at end", "ab\xC3", "ab" + R, false},
      {"truncated then valid", "\xE2\x82\xC3\xA9", R + "\xC3\xA9", false},
      {"lead then lead", "\xC3\xC3\xA9", R + "\xC3\xA9", false},
      // The Unicode standard's example (Table 3-8).
      {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + R + R + R + "b" + R + "c" + R + R + "d", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf8_lossy(c.input), c.expected) << c.name;
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.name;
    EXPECT_TRUE(is_valid_utf8(to_utf8_lossy(c.input))) << c.name;
  }
}

TEST(UtilUtf8, NextScalarAndAppend) {
  // One scalar of each encoded length, from one to four bytes.
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  std::size_t pos = 0;
  std::vector<char32_t> got;
  while (auto cp = next_scalar(s, pos)) got.push_back(*cp);
  EXPECT_EQ(got, (std::vector<char32_t>{U'a', 0xE9, 0x20AC, 0x1F600}));
  // The loop also ends on an early nullopt, so this confirms that the whole string was consumed.
  EXPECT_EQ(pos, s.size());

  std::string out;
  for (char32_t cp : got) append_utf8(out, cp);
  EXPECT_EQ(out, s);

  // A surrogate and a value above 0x10FFFF have no UTF-8 form; each is appended as U+FFFD, which
  // keeps the output well formed.
  std::string bad;
  append_utf8(bad, 0xD800);
  append_utf8(bad, 0x110000);
  EXPECT_EQ(bad, R + R);
}

// Ill-formed text is outside the contract, but stepping through it must stay
// inside the view: each view below is cut from a longer buffer whose next
// bytes would change the scalar if they were read.
TEST(UtilUtf8, NextScalarNeverReadsPastTheView) {
  const std::string buffer = "\xE2\x82\xAC\x80" "A\xFF\xBF";
  struct Case {
    std::size_t start;
    std::size_t size;
    std::vector<char32_t> scalars;
  };
  // Payload bits are joined with zeros for missing bytes: E2 82 gives 2 << 12 | 2 << 6 = 0x2080.
  // The byte 80 is taken as a two-byte lead with no payload, so the A (0x41) after it leaves 0x01.
  // FF is taken as a four-byte lead, giving 7 << 18 = 0x1C0000.
  const std::vector<Case> cases = {
      {0, 2, {0x2080}},          // a three-byte sequence cut short: the missing byte reads as zero bits
      {0, 1, {0x2000}},
      {3, 2, {0x01}},            // a lone continuation byte takes the next byte as its own
      {3, 1, {0x00}},
      {5, 1, {0x1C0000}},        // a byte that starts no sequence
      {0, 3, {0x20AC}},          // the whole sequence for comparison
  };
  for (const auto& c : cases) {
    const std::string_view view = std::string_view(buffer).substr(c.start, c.size);
    std::size_t pos = 0;
    std::vector<char32_t> got;
    while (auto cp = next_scalar(view, pos)) got.push_back(*cp);
    EXPECT_EQ(got, c.scalars) << c.start << "+" << c.size;
    // The position must stop at the view's end even when the lead byte promises more bytes than
    // the view holds.
    EXPECT_EQ(pos, view.size()) << c.start << "+" << c.size;
  }
}

TEST(UtilUtf8, CountAndTakeScalars) {
  struct Case {
    std::string input;
    std::size_t count;
    std::size_t take;
    std::string taken;
  };
  // Asking for more scalars than there are returns the whole text. In the fifth row, one scalar is
  // two bytes of the five.
  const std::vector<Case> cases = {
      {"", 0, 3, ""},
      {"abc", 3, 2, "ab"},
      {"abc", 3, 5, "abc"},
      {"abc", 3, 0, ""},
      {"\xC3\xA9t\xC3\xA9", 3, 1, "\xC3\xA9"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, 1, "\xF0\x9F\x98\x80"},
      {"a\xE2\x82\xAC" "b", 3, 2, "a\xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(count_scalars(c.input), c.count) << c.input;
    EXPECT_EQ(take_scalars(c.input, c.take), c.taken) << c.input;
  }
}

TEST(UtilUtf8, TruncateAtCharBoundary) {
  struct Case {
    std::string input;
    std::size_t max;
    std::string expected;
  };
  // A limit inside a character moves back to its start: the euro sign fills bytes 1 to 3 of its
  // text, so limits 2 and 3 both leave "a". If the first character does not fit, the result is
  // empty.
  const std::vector<Case> cases = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"a\xE2\x82\xAC", 3, "a"},
      {"a\xE2\x82\xAC", 2, "a"},
      {"a\xE2\x82\xAC", 4, "a\xE2\x82\xAC"},
      {"\xC3\xA9", 1, ""},
      {"\xC3\xA9", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_at_char_boundary(c.input, c.max), c.expected) << c.input << " " << c.max;
  }
}

}  // namespace
}  // namespace morvane::util
