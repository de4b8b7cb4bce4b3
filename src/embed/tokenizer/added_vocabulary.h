// Added tokens (special tokens and user tokens): found in the raw text, or
// in the normalised text for tokens marked `normalized`, before the model
// sees anything, and emitted with their own ids. Built at load time, then
// read-only and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "embed/tokenizer/index_hash.h"
#include "embed/tokenizer/pattern_matcher.h"
#include "embed/tokenizer/pre_tokenizer.h"

namespace morvane::embed::tokenizer {

class Model;
class Normalizer;

// The added tokens' patterns (those marked normalized as the normalizer
// leaves them) may take at most a quarter of the size of the tokenizer
// files together, plus 64 KiB: their matcher takes up to 13 bytes a
// pattern byte, beside a model that may take a few times the rest of the
// file, and a normalizer that puts a long text before every token would
// otherwise make a small file take gigabytes. Real files stay far below:
// their added tokens are a few KiB beside vocabularies of MiB.
inline constexpr std::size_t ADDED_PATTERNS_SHARE = 4;  // at most 1/4 of the files
inline constexpr std::size_t ADDED_PATTERNS_ALLOWANCE = 64 * 1024;
inline std::size_t added_patterns_budget(std::size_t file_bytes) {
  return file_bytes / ADDED_PATTERNS_SHARE + ADDED_PATTERNS_ALLOWANCE;
}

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
  // vocabulary and the added tokens. Linear in the tokens added.
  void add_tokens(const std::vector<AddedToken>& tokens, const Model& model) {
    add_tokens([&](auto&& add) {
      for (const AddedToken& t : tokens) add(t);
    }, model);
  }
  // The same for the tokens that for_each(add) hands to add(const
  // AddedToken&), in order: a long list need not be held at once.
  template <typename ForEach>
  void add_tokens(ForEach&& for_each, const Model& model) {
    Batch batch;
    for_each([&](const AddedToken& t) { store(t, model, batch); });
    close(batch);
  }

  // Builds the matchers once every token is added; extract_and_normalize()
  // needs it. Throws morvane::Error ("tokenizer: the added tokens take
  // more than N bytes ...") when the patterns pass `budget` bytes together
  // (added_patterns_budget() of the files' size).
  void finish(const Model& model, const Normalizer* normalizer, std::size_t budget);

  std::optional<int64_t> token_to_id(std::string_view content, const Model& model) const;

  // Splits `text` into pieces: added tokens (with their ids) and the
  // normalised stretches between them.
  std::vector<Piece> extract_and_normalize(std::string_view text, const Normalizer* normalizer) const;

 private:
  // A token as added: its content in contents_, its flags and its id.
  struct Stored {
    uint32_t offset;
    uint32_t size;
    int64_t id;
    uint8_t flags;
  };
  enum Flag : uint8_t { SINGLE_WORD = 1, LSTRIP = 2, RSTRIP = 4, NORMALIZED = 8, SPECIAL = 16 };
  // The tokens of one add_tokens() call: the stored token each one is (or
  // equals), NONE for an empty content, and the ones stored anew.
  struct Batch {
    static constexpr uint32_t NONE = UINT32_MAX;
    std::vector<uint32_t> stored_as;
    std::vector<uint32_t> fresh;
  };
  struct Match {
    std::size_t start;
    std::size_t end;
    int64_t id;  // -1 for the text between tokens
  };

  std::string_view content(uint32_t index) const {
    return std::string_view(contents_).substr(stored_[index].offset, stored_[index].size);
  }
  void store(const AddedToken& token, const Model& model, Batch& batch);
  void close(const Batch& batch);
  int64_t stored_with_content(std::string_view content) const;
  int64_t stored_with_id(int64_t id) const;
  bool is_special_content(std::string_view content) const;
  std::vector<Match> find_matches(std::string_view text, const PatternMatcher& matcher) const;

  std::string contents_;
  std::vector<Stored> stored_;
  IndexHash by_content_;  // content -> a stored token with it (all share its id)
  IndexHash by_id_;       // id -> the token stored last with it
  IndexHash specials_;    // contents of special_ (indices into stored_)
  std::vector<uint32_t> special_;  // special tokens, in order of addition
  std::vector<uint32_t> added_;    // other tokens, in order of addition
  bool have_ids_ = false;
  int64_t max_id_ = 0;
  PatternMatcher raw_;         // tokens found in the raw text
  PatternMatcher normalized_;  // tokens found in the normalised text
};

}  // namespace morvane::embed::tokenizer
