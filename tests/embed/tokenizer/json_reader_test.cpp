// Numbers of tokenizer files are read as the reference tokenizer reads them
// (differential, on score texts as real vocabularies write them and on odd
// forms); the document reader refuses what the shared JSON reader refuses.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "core/util/fs.h"
#include "embed/tokenizer/json_reader.h"
#include "embed/tokenizer/reference_fixtures.h"

namespace morvane::embed::tokenizer {
namespace {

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
      if (++failures <= 12) {
        ADD_FAILURE() << text << ": read " << (got ? std::to_string(*got) : "nothing") << ", reference "
                      << want;
      }
    }
  }
  EXPECT_EQ(failures, 0) << "of " << doc.size();
  EXPECT_GT(rounded_differently, 100) << "the texts must tell the two ways of reading apart";
}

TEST(TokenizerJsonNumbers, DocumentKeepsTheReferenceValuesAndRefusesWhatTheReaderRefuses) {
  const std::optional<nlohmann::json> doc = parse_tokenizer_json(
      "\xEF\xBB\xBF{\"vocab\": [[\"xxx\", -7.4999999999999993], [\"n\", -12], "
      "[\"big\", 18446744073709551616]]}");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ((*doc)["vocab"][0][1].get<double>(), -7.5);  // a correctly rounding reader: -7.499999999999999
  EXPECT_EQ((*doc)["vocab"][1][1].get<int64_t>(), -12);
  EXPECT_EQ((*doc)["vocab"][2][1].get<double>(), 18446744073709551616.0);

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
  for (const Case& c : cases) EXPECT_EQ(parse_tokenizer_json(c.text).has_value(), c.accepted) << c.text;
}

}  // namespace
}  // namespace morvane::embed::tokenizer
