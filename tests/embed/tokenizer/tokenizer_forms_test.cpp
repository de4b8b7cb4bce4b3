// Tokenizer files in the forms the reference tokenizer reads (JSON escapes
// anywhere, merges with an escaped space, a "#version" line, merges as
// pairs) give the reference's ids, and the files it refuses for their ids or
// merges are refused. The files and the reference's answers are committed
// in tests/fixtures/tokenizer/forms, made by make_forms.js there.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "core/util/error.h"
#include "core/util/fs.h"
#include "core/util/text.h"
#include "embed/tokenizer/tokenizer.h"

namespace morvane::embed {
namespace {

std::filesystem::path forms_dir() {
  return std::filesystem::path(MORVANE_SOURCE_DIR) / "tests" / "fixtures" / "tokenizer" / "forms";
}

nlohmann::json read_json(const std::string& name) { return nlohmann::json::parse(util::read_file(forms_dir() / name)); }

Tokenizer load_text(const std::string& text) {
  TokenizerFiles files;
  files.tokenizer_json = text;
  return Tokenizer::from_json(files);
}

TEST(TokenizerFileForms, EveryFormTheReferenceReadsGivesItsIds) {
  const nlohmann::json expected = read_json("expected.json");
  const auto& texts = expected.at("texts");
  ASSERT_GT(texts.size(), 100u);
  for (const auto& [name, ids] : expected.at("files").items()) {
    SCOPED_TRACE(name);
    const Tokenizer tok = load_text(util::read_file(forms_dir() / name));
    ASSERT_EQ(ids.size(), texts.size());
    int failures = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string text = texts[i].get<std::string>();
      const auto got = tok.encode(text).ids;
      if (got != ids[i].get<std::vector<int64_t>>() && ++failures <= 5) {
        ADD_FAILURE() << "text " << i << " " << util::debug_quote(text);
      }
    }
    EXPECT_EQ(failures, 0);
  }
}

TEST(TokenizerFileForms, IdsAndMergesAreRefusedWhereTheReferenceRefusesThem) {
  const nlohmann::json verdicts = read_json("verdicts.json");
  const auto& texts = verdicts.at("texts");
  std::size_t refused = 0;
  std::size_t accepted = 0;
  for (const auto& c : verdicts.at("cases")) {
    const std::string name = c.at("name").get<std::string>();
    SCOPED_TRACE(name);
    if (c.contains("refused")) {
      ++refused;
      try {
        load_text(c.at("text").get<std::string>());
        ADD_FAILURE() << "loaded; the reference says " << c.at("refused").get<std::string>();
      } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("tokenizer: ", 0), 0u) << e.what();
      }
      continue;
    }
    ++accepted;
    const Tokenizer tok = load_text(c.at("text").get<std::string>());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string text = texts[i].get<std::string>();
      if (c.at("ids")[i].is_null()) {
        EXPECT_THROW(tok.encode(text), Error) << text;
      } else {
        EXPECT_EQ(tok.encode(text).ids, c.at("ids")[i].get<std::vector<int64_t>>()) << text;
      }
    }
  }
  EXPECT_GT(refused, 20u);
  EXPECT_GT(accepted, 10u);
}

}  // namespace
}  // namespace morvane::embed
