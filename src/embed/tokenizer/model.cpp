// Chooses the model by the section's "type" (or, in files that omit it, by
// its shape, as the reference does).
#include "embed/tokenizer/model.h"

#include "embed/tokenizer/json_read.h"

namespace morvane::embed::tokenizer {

std::unique_ptr<Model> load_model(const Json& section) {
  if (!section.is_object()) load_error("\"model\" is not an object");
  std::string type;
  // A non-empty "type" is not checked against the shape. Without one, "merges" is tested before
  // "vocab", so a section holding both a merge list and an array vocabulary becomes BPE, and one
  // with neither mark falls through to WordPiece.
  if (auto t = read_string(section, "type")) {
    type = *t;
  } else if (!find_key(section, "merges").is_null()) {
    type = "BPE";
  } else if (find_key(section, "vocab").is_array()) {
    type = "Unigram";
  } else {
    type = "WordPiece";
  }
  if (type == "WordPiece") return load_wordpiece(section);
  if (type == "Unigram") return load_unigram(section);
  if (type == "BPE") return load_bpe(section);
  load_error("unsupported model type \"" + clip(type) + "\"");
}

TokenTable read_vocab_object(const Json& vocab, const std::string& model) {
  TokenTable table;
  std::size_t count = 0;
  std::size_t bytes = 0;
  vocab.for_each_member([&](const Json& key, const Json&) {
    ++count;
    bytes += key.raw_size();
  });
  table.reserve(count, bytes);
  std::string scratch;
  vocab.for_each_member([&](const Json& key, const Json& value) {
    // The view may point into `scratch`, which the next escaped key overwrites.
    const std::string_view token = key.get_string_view(scratch);
    const std::optional<int64_t> id = as_token_id(value);
    if (!id) load_error(not_a_token_id(model + " vocabulary id of " + clip(token)));
    table.add(token, *id);
  });
  return table;
}

}  // namespace morvane::embed::tokenizer
