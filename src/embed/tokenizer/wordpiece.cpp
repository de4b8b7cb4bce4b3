// WordPiece: greedy longest match from the start of the word, continuation
// pieces carrying a prefix ("##"); a word longer than the character limit,
// or with any stretch that matches nothing, becomes the single unknown token.
#include "embed/tokenizer/json_read.h"
#include "embed/tokenizer/model.h"
#include "embed/tokenizer/unicode.h"

namespace morvane::embed::tokenizer {

namespace {

// Keeps the text of the unknown token beside its id, because a vocabulary without that token is
// accepted at load and reported only when a word needs it.
class WordPiece final : public Model {
 public:
  WordPiece(TokenTable vocab, std::string unk, std::string prefix, std::size_t max_chars)
      : vocab_(std::move(vocab)), unk_(std::move(unk)), prefix_(std::move(prefix)),
        max_chars_(max_chars) {
    vocab_.finish();
    unk_id_ = vocab_.find(unk_);
  }

  void tokenize(std::string_view word, std::vector<int64_t>& ids) const override {
    if (word.empty()) return;
    // `ids` may already hold tokens of earlier words; the mark lets a failure part way drop only
    // what this word added.
    const std::size_t mark = ids.size();
    bool bad = false;
    if (count_chars(word) > max_chars_) {
      bad = true;
    } else {
      std::size_t start = 0;
      while (start < word.size()) {
        // Continuation pieces are the vocabulary's tokens that begin with
        // the prefix, matched past it.
        const std::string_view head = start == 0 ? std::string_view() : std::string_view(prefix_);
        std::size_t best_len = 0;
        int64_t best_id = -1;
        // Each report overwrites the one before, so the longest match wins only if common_prefixes
        // reports lengths in ascending order. With "play" and "##ing" in the vocabulary and no
        // longer match, "playing" gives "play" at 0, then "##ing" at 4.
        vocab_.common_prefixes(head, word.substr(start), [&](std::size_t len, int64_t id) {
          best_len = len;
          best_id = id;
          return true;
        });
        // Stopping here also keeps the loop finite, since a zero length would never advance
        // `start`.
        if (best_len == 0) {
          bad = true;
          break;
        }
        ids.push_back(best_id);
        start += best_len;
      }
    }
    if (bad) {
      ids.resize(mark);
      if (!unk_id_) load_error("WordPiece error: Missing " + clip(unk_) + " token from the vocabulary");
      ids.push_back(*unk_id_);
    }
  }

  std::optional<int64_t> token_to_id(std::string_view token) const override { return vocab_.find(token); }

  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  // Counts every byte except UTF-8 continuation bytes (10xxxxxx), so the limit applies to
  // characters: C3 A9 counts as one.
  static std::size_t count_chars(std::string_view s) {
    std::size_t n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  }

  TokenTable vocab_;
  std::string unk_;
  std::string prefix_;
  std::size_t max_chars_;
  std::optional<int64_t> unk_id_;
};

}  // namespace

// Absent settings take the defaults given here: "[UNK]", "##" and 100 characters.
std::unique_ptr<Model> load_wordpiece(const Json& section) {
  const Json v = find_key(section, "vocab");
  if (!v.is_object()) load_error("WordPiece model without a \"vocab\" object");
  TokenTable vocab = read_vocab_object(v, "WordPiece");
  std::string unk = read_string(section, "unk_token").value_or("[UNK]");
  std::string prefix = read_string(section, "continuing_subword_prefix").value_or("##");
  std::size_t max_chars = read_uint(section, "max_input_chars_per_word").value_or(100);
  return std::make_unique<WordPiece>(std::move(vocab), std::move(unk), std::move(prefix), max_chars);
}

}  // namespace morvane::embed::tokenizer
