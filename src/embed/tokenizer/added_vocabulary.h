// Added tokens (special tokens and user tokens): found in the raw text, or
// in the normalised text for tokens marked `normalized`, before the model
// sees anything, and emitted with their own ids. Built at load time, then
// read-only and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "embed/tokenizer/byte_trie.h"
#include "embed/tokenizer/pre_tokenizer.h"

namespace morvane::embed::tokenizer {

class Model;
class Normalizer;

struct AddedToken {
  std::string content;
  bool single_word = false;
  bool lstrip = false;
  bool rstrip = false;
  bool normalized = true;
  bool special = false;
  bool operator==(const AddedToken&) const = default;
};

class AddedVocabulary {
 public:
  // Adds tokens the way the reference does: a token already known with the
  // same flags is ignored; a known content keeps its id (from the added
  // tokens, else the model); a new one gets the next id after the model's
  // vocabulary and the added tokens.
  void add_tokens(const std::vector<AddedToken>& tokens, const Model& model, const Normalizer* normalizer);

  std::optional<int64_t> token_to_id(std::string_view content, const Model& model) const;

  // Splits `text` into pieces: added tokens (with their ids) and the
  // normalised stretches between them.
  std::vector<Piece> extract_and_normalize(std::string_view text, const Normalizer* normalizer) const;

 private:
  struct Matcher {
    ByteTrie trie;
    std::vector<int64_t> ids;     // by pattern index
    bool first_byte[256] = {};
    bool empty = true;
  };
  struct Match {
    std::size_t start;
    std::size_t end;
    int64_t id;  // -1 for the text between tokens
  };

  void refresh(const Model& model, const Normalizer* normalizer);
  std::vector<Match> find_matches(std::string_view text, const Matcher& matcher) const;

  std::map<std::string, int64_t, std::less<>> ids_;  // content -> id
  std::map<int64_t, AddedToken> tokens_by_id_;
  std::vector<AddedToken> added_;    // non-special, in order of addition
  std::vector<AddedToken> special_;  // special, in order of addition
  std::set<std::string, std::less<>> special_set_;
  Matcher raw_;
  Matcher normalized_;
};

}  // namespace morvane::embed::tokenizer
