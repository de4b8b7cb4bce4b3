// Normal forms of long texts are made a piece at a time, cut where the form
// always has a boundary: the result must be that of the whole text at once,
// whatever the text holds around the cuts (combining marks to reorder,
// Hangul jamo and accents to compose, characters that decompose into many).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "core/util/utf8.h"
#include "embed/tokenizer/unicode.h"

namespace morvane::embed::tokenizer {
namespace {

TEST(TokenizerNormalForms, LongTextsNormalizedInPiecesEqualTheWholeText) {
  // Bases, marks of several combining classes (reordered among
  // themselves), composing pairs, jamo, compatibility characters, and
  // characters newer than the reference's Unicode data.
  const char32_t alphabet[] = {U'a',    U'e',    U'A',    U' ',    0x0301, 0x0300, 0x0323, 0x0327, 0x0344,
                               0x1100,  0x1161,  0x11A8,  0xAC00,  0xFDFA, 0x3356, 0xFB01, 0x00C5, 0x212B,
                               0x0B47,  0x0B3E,  0x1E0A,  0x0F73,  0x1D15E, 0x2126, 0x1F600, 0x0E33};
  std::mt19937 rng(17);
  for (int round = 0; round < 3; ++round) {
    std::string text;
    // Past several pieces; now and then a long run of marks with no
    // boundary in it.
    while (text.size() < 60000) {
      if (rng() % 500 == 0) {
        for (int i = 0; i < 3000; ++i) util::append_utf8(text, i % 2 ? 0x0301 : 0x0323);
      }
      util::append_utf8(text, alphabet[rng() % std::size(alphabet)]);
    }
    for (NormalForm form : {NormalForm::NFC, NormalForm::NFD, NormalForm::NFKC, NormalForm::NFKD}) {
      SCOPED_TRACE(static_cast<int>(form));
      const std::string whole = normalize_form(text, form);
      const std::optional<std::string> pieces = normalize_form(text, form, SIZE_MAX);
      ASSERT_TRUE(pieces.has_value());
      EXPECT_TRUE(*pieces == whole) << "round " << round;
      // Past the limit: nothing.
      EXPECT_FALSE(normalize_form(text, form, whole.size() - 1).has_value());
      EXPECT_TRUE(normalize_form(text, form, whole.size()).has_value());
    }
  }
}

}  // namespace
}  // namespace morvane::embed::tokenizer
