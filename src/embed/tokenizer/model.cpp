// Chooses the model by the section's "type" (or, in files that omit it, by
// its shape, as the reference does).
#include "embed/tokenizer/model.h"

#include <nlohmann/json.hpp>

#include "embed/tokenizer/json_read.h"

namespace morvane::embed::tokenizer {

std::unique_ptr<Model> load_model(const nlohmann::json& section) {
  if (!section.is_object()) load_error("\"model\" is not an object");
  std::string type;
  if (auto t = read_string(section, "type")) {
    type = *t;
  } else if (find_key(section, "merges") != nullptr) {
    type = "BPE";
  } else if (const nlohmann::json* v = find_key(section, "vocab"); v != nullptr && v->is_array()) {
    type = "Unigram";
  } else {
    type = "WordPiece";
  }
  if (type == "WordPiece") return load_wordpiece(section);
  if (type == "Unigram") return load_unigram(section);
  if (type == "BPE") return load_bpe(section);
  load_error("unsupported model type \"" + type + "\"");
}

}  // namespace morvane::embed::tokenizer
