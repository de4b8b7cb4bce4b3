// tokenizer.json: any file loads or is refused with a readable error; a
// loaded tokenizer encodes any text into ids, type ids and masks of one
// length within the model's limit.
#include <cstdint>
#include <string>
#include <vector>

#include "core/util/error.h"
#include "embed/tokenizer/tokenizer.h"
#include "fuzz/fuzz_input.h"

using morvane::fuzz::check;

namespace {

// A short limit keeps truncation in play on short inputs.
constexpr std::size_t MAX_LENGTH = 64;

void check_encoding(const morvane::embed::Encoding& e) {
  check(e.ids.size() == e.type_ids.size() && e.ids.size() == e.attention_mask.size(),
        "ids, type ids and mask have one length");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Field 0: tokenizer.json; field 1: a text to encode; field 2: a second
  // text, encoded as a pair with the first.
  auto fields = morvane::fuzz::split_fields(data, size, 3);
  morvane::embed::TokenizerFiles files;
  files.tokenizer_json = std::string(fields[0]);
  std::optional<morvane::embed::Tokenizer> tokenizer;
  try {
    tokenizer.emplace(morvane::embed::Tokenizer::from_json(files, MAX_LENGTH));
  } catch (const morvane::Error& e) {
    morvane::fuzz::check_error_text(e.what());
    return 0;
  }
  const std::string text = fields[1].empty() ? std::string("Héllo wörld, 東京 naïve café 123!") : std::string(fields[1]);
  try {
    auto single = tokenizer->encode(text);
    check_encoding(single);
    check(single.size() <= MAX_LENGTH, "an encoding fits the limit");
    auto pair = tokenizer->encode_pair(text, fields[2]);
    check_encoding(pair);
    check(pair.size() <= MAX_LENGTH, "a pair encoding fits the limit");
    auto batch = tokenizer->encode_batch({text, std::string(fields[2])});
    check(batch.size() == 2 && batch[0].size() == batch[1].size(), "a batch is padded to one length");
  } catch (const morvane::Error& e) {
    morvane::fuzz::check_error_text(e.what());
  }
  return 0;
}
