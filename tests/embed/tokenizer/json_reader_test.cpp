// Numbers of tokenizer files are read as the reference tokenizer reads them
// (differential, on score texts as real vocabularies write them and on odd
// forms); the document reader refuses what the shared JSON reader refuses.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/util/fs.h"
#include "core/util/json.h"
#include "embed/tokenizer/json_reader.h"
#include "embed/tokenizer/reference_fixtures.h"

namespace morvane::embed::tokenizer {
namespace {

// Each fixture entry pairs a number's text with the value expected. The comparison is exact,
// without a tolerance, because the differences looked for lie in the last bits.
TEST(TokenizerJsonNumbers, ReadAsTheReferenceReadsThem) {
  const nlohmann::json doc =
      nlohmann::json::parse(util::read_file(testing::reference_fixtures() / "numbers.json"));
  int failures = 0;
  int rounded_differently = 0;  // where a correctly rounding reader would differ
  for (const auto& entry : doc) {
    const std::string text = entry[0].get<std::string>();
    const double want = entry[1].get<double>();
    if (std::strtod(text.c_str(), nullptr) != want) ++rounded_differently;
    const std::optional<double> got = read_json_float(text);
    if (!got || *got != want) {
      // Every failure is counted but only the first 12 are printed, so a broken reader does not
      // flood the log.
      if (++failures <= 12) {
        ADD_FAILURE() << text << ": read " << (got ? std::to_string(*got) : "nothing") << ", reference "
                      << want;
      }
    }
  }
  EXPECT_EQ(failures, 0) << "of " << doc.size();
  // If the fixture held only numbers on which both ways agree, a plain strtod would pass this test
  // as well.
  EXPECT_GT(rounded_differently, 100) << "the texts must tell the two ways of reading apart";
}

TEST(TokenizerJsonNumbers, DocumentKeepsTheReferenceValuesAndRefusesWhatTheReaderRefuses) {
  // Starts with a UTF-8 byte order mark, which the parser must skip. The last number is 2 to the
  // 64th, one more than an unsigned 64-bit integer holds, so it must be read as a double; as a
  // power of two it is exact there.
  const std::string text =
      "\xEF\xBB\xBF{\"vocab\": [[\"xxx\", -7.4999999999999993], [\"n\", -12], "
      "[\"big\", 18446744073709551616]]}";
  const auto doc = JsonDoc::parse(text);
  ASSERT_NE(doc, nullptr);
  const Json vocab = doc->root().find("vocab");
  EXPECT_EQ(vocab[0][1].get_double(), -7.5);  // a correctly rounding reader: -7.499999999999999
  EXPECT_EQ(vocab[1][1].get_int64(), -12);
  EXPECT_TRUE(vocab[1][1].is_number_integer());
  EXPECT_FALSE(vocab[2][1].is_number_integer());
  EXPECT_EQ(vocab[2][1].get_double(), 18446744073709551616.0);

  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {std::string(127, '[') + std::string(127, ']'), true},
      {std::string(128, '[') + std::string(128, ']'), false},
      {"{\"a\": 1e400}", false},
      {"{\"a\": -1e-400}", true},
      {"{\"a\": 1.0,}", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonDoc::parse(c.text) != nullptr, c.accepted) << c.text;
}

// The document as the general reader would build it: objects by sorted
// key, the last of duplicate keys winning.
nlohmann::json to_dom(const Json& j) {
  switch (j.type()) {
    case Json::Type::None:
    case Json::Type::Null: return nullptr;
    case Json::Type::False: return false;
    case Json::Type::True: return true;
    case Json::Type::String: return j.get_string();
    case Json::Type::Number:
      // Unsigned has to be asked first: 18446744073709551615 fits only uint64, and get_double()
      // would lose its last digits.
      if (j.is_number_unsigned()) return j.get_uint64();
      if (j.is_number_integer()) return j.get_int64();
      return j.get_double();
    case Json::Type::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const Json item : j) out.push_back(to_dom(item));
      // The elements met while iterating must be as many as size() reports.
      EXPECT_EQ(out.size(), j.size());
      return out;
    }
    case Json::Type::Object: {
      nlohmann::json out = nlohmann::json::object();
      std::string previous;
      bool first = true;
      j.for_each_sorted_member([&](Json key, Json value) {
        // The strict comparison rejects a repeated key as well as a wrong order. The first flag is
        // needed because an empty key is not greater than the empty starting value of previous.
        EXPECT_TRUE(first || previous < key.get_string()) << "sorted, one per key";
        first = false;
        previous = key.get_string();
        EXPECT_EQ(to_dom(j.find(key.get_string())), to_dom(value)) << "find gives the last duplicate";
        out[key.get_string()] = to_dom(value);
      });
      return out;
    }
  }
  return nullptr;
}

TEST(TokenizerJsonDocument, ReadsWhatTheGeneralReaderReads) {
  const char* const texts[] = {
      R"({"b": 1, "a": [true, false, null, "x"], "c": {"d": -3, "e": 18446744073709551615}})",
      R"({"a": 1, "a": "second", "b": {"x": 1}, "b": {"y": 2}})",
      R"({"esc\"aped": "\u00e9\ud83d\ude00\n\t\/\\", "plain": "é😀"})",
      R"({"\u0061": 1, "a": 2, "z\u0000": 3})",
      "  \xEF\xBB\xBF[]",
      "\xEF\xBB\xBF [1, -0, 0.5, 1e2, -9223372036854775808, 9223372036854775808, 1.5E-3] ",
      R"([[], {}, [[]], {"": ""}, ""])",
      R"("just a string")",
      "42",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const std::optional<nlohmann::json> want = util::parse_json(text);
    const auto doc = JsonDoc::parse(text);
    // Both readers must also agree on whether a text is valid, so one that both refuse passes here
    // without a comparison.
    ASSERT_EQ(doc != nullptr, want.has_value());
    // This equality compares numbers by value across integer and floating types, so it does not
    // show which type the reader chose.
    if (doc) EXPECT_EQ(to_dom(doc->root()), *want);
  }
  // A value takes eight bytes of the tape, whatever its text.
  std::string wide = "[0";
  for (int i = 0; i < 100000; ++i) wide += ",0";
  wide += "]";
  const auto doc = JsonDoc::parse(wide);
  ASSERT_NE(doc, nullptr);
  EXPECT_EQ(doc->root().size(), 100001u);
  // 100001 values and one more slot for the array around them give the bound of 8 * 100002 bytes.
  EXPECT_LE(doc->memory(), 8u * 100002u);
}

}  // namespace
}  // namespace morvane::embed::tokenizer
