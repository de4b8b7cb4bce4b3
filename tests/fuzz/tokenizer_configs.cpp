// The three files a model brings beside tokenizer.json: config.json,
// tokenizer_config.json and special_tokens_map.json, with a small valid
// tokenizer.json. Any contents load or are refused with a readable error;
// a loaded tokenizer
// - never feeds more tokens than the model's limit and the caller's;
// - knows every special token the map names (as a string or by "content");
// - pads a batch with the pad id config.json names (0 without one), the
//   padding masked out and every real token not.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/util/error.h"
#include "core/util/json.h"
#include "embed/tokenizer/tokenizer.h"
#include "fuzz/fuzz_input.h"

namespace {

using morvane::fuzz::check;
using morvane::util::Json;

constexpr std::size_t MAX_LENGTH = 32;

constexpr const char* TOKENIZER_JSON = R"({
  "added_tokens": [
    {"id": 0, "content": "[PAD]", "special": true},
    {"id": 1, "content": "[UNK]", "special": true},
    {"id": 2, "content": "[CLS]", "special": true},
    {"id": 3, "content": "[SEP]", "special": true}
  ],
  "normalizer": {"type": "BertNormalizer", "clean_text": true, "handle_chinese_chars": true,
                 "strip_accents": null, "lowercase": true},
  "pre_tokenizer": {"type": "BertPreTokenizer"},
  "post_processor": {"type": "BertProcessing", "sep": ["[SEP]", 3], "cls": ["[CLS]", 2]},
  "model": {"type": "WordPiece", "unk_token": "[UNK]", "continuing_subword_prefix": "##",
            "max_input_chars_per_word": 100,
            "vocab": {"[PAD]": 0, "[UNK]": 1, "[CLS]": 2, "[SEP]": 3, "run": 4, "the": 5, "test": 6,
                      "##s": 7, "before": 8, "a": 9, "release": 10, "make": 11, ".": 12, "##ing": 13}}
})";

// The members of a JSON object text, when it is one without repeated keys.
std::optional<Json> object_of(std::string_view text) {
  auto doc = morvane::util::parse_json(text, /*reject_duplicate_keys=*/true);
  if (!doc || !doc->is_object()) return std::nullopt;
  return doc;
}

void check_special_tokens(const morvane::embed::Tokenizer& tokenizer, std::string_view map_text) {
  auto map = object_of(map_text);
  if (!map) return;
  for (auto it = map->begin(); it != map->end(); ++it) {
    std::string content;
    if (it->is_string()) {
      content = it->get<std::string>();
    } else if (it->is_object() && it->contains("content") && (*it)["content"].is_string()) {
      content = (*it)["content"].get<std::string>();
    } else {
      continue;
    }
    if (content.empty()) continue;
    check(tokenizer.token_to_id(content).has_value(), "a special token of the map is known", content);
  }
}

std::optional<std::int64_t> expected_pad_id(std::string_view config_text) {
  if (config_text.empty()) return 0;
  auto config = object_of(config_text);
  if (!config) return std::nullopt;  // the reader's own rules decide
  auto it = config->find("pad_token_id");
  if (it == config->end()) return 0;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= INT64_MAX) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Fields: config.json, tokenizer_config.json, special_tokens_map.json, a
  // text to encode.
  auto fields = morvane::fuzz::split_fields(data, size, 4);
  morvane::embed::TokenizerFiles files;
  files.tokenizer_json = TOKENIZER_JSON;
  files.config_json = std::string(fields[0]);
  files.tokenizer_config_json = std::string(fields[1]);
  files.special_tokens_map_json = std::string(fields[2]);
  std::optional<morvane::embed::Tokenizer> tokenizer;
  try {
    tokenizer.emplace(morvane::embed::Tokenizer::from_json(files, MAX_LENGTH));
  } catch (const morvane::Error& e) {
    morvane::fuzz::check_error_text(e.what());
    return 0;
  }
  check(tokenizer->max_length() <= MAX_LENGTH, "the model's limit never raises the caller's");
  check_special_tokens(*tokenizer, fields[2]);
  if (auto pad = expected_pad_id(fields[0])) check(tokenizer->pad_id() == *pad, "the pad id is config.json's");

  const std::string text = fields[3].empty() ? std::string("Run the tests before a release.") : std::string(fields[3]);
  try {
    auto batch = tokenizer->encode_batch({text, "make"});
    check(batch.size() == 2, "one encoding per text");
    for (const auto& e : batch) {
      check(e.size() <= tokenizer->max_length() || tokenizer->max_length() < 2, "an encoding fits the limit");
      check(e.ids.size() == e.type_ids.size() && e.ids.size() == e.attention_mask.size(),
            "ids, type ids and mask have one length");
    }
    check(batch[0].size() == batch[1].size(), "a batch is padded to one length");
    const auto alone = tokenizer->encode("make");
    for (std::size_t i = 0; i < batch[1].size(); ++i) {
      const bool real = i < alone.size();
      check(batch[1].attention_mask[i] == (real ? 1 : 0), "real tokens are attended to and padding is not");
      if (real) {
        check(batch[1].ids[i] == alone.ids[i], "padding leaves the real tokens alone");
      } else {
        check(batch[1].ids[i] == tokenizer->pad_id(), "padding uses the pad id");
      }
    }
  } catch (const morvane::Error& e) {
    morvane::fuzz::check_error_text(e.what());
  }
  return 0;
}
