// Unigram: the Viterbi best segmentation by piece scores over the bytes of
// the word. A character no piece starts with becomes the unknown token
// (scored below the lowest piece); consecutive unknowns fuse into one.
#include <algorithm>
#include <limits>

#include "embed/tokenizer/json_read.h"
#include "embed/tokenizer/model.h"
#include "embed/tokenizer/unicode.h"

namespace morvane::embed::tokenizer {

namespace {

// Gap between the lowest piece score and the score of one unknown character. With a lowest score
// of -12.5 each unknown character costs -22.5, so it loses to any single piece over the same bytes
// when both start from the same prefix.
constexpr double UNK_PENALTY = 10.0;

// Immutable once constructed: tokenize() keeps its lattice in locals. It fills the lattice from
// left to right, then follows the stored starts back from the end to recover the chosen pieces.
class Unigram final : public Model {
 public:
  // `pieces` holds each piece with its index as the value; `scores` the
  // score of each index.
  Unigram(TokenTable pieces, std::vector<double> scores, std::optional<int64_t> unk_id, bool byte_fallback)
      : pieces_(std::move(pieces)), scores_(std::move(scores)), unk_id_(unk_id), byte_fallback_(byte_fallback) {
    pieces_.finish();
    // Starting from infinity lets the first score replace it. An empty list would leave it
    // infinite and spoil the unknown score, which is why load_unigram refuses an empty vocabulary.
    min_score_ = std::numeric_limits<double>::infinity();
    for (double score : scores_) min_score_ = std::min(min_score_, score);
  }

  void tokenize(std::string_view word, std::vector<int64_t>& ids) const override {
    if (word.empty()) return;
    // State for one byte offset: the best segmentation of the bytes before it ends with piece
    // `id`, which began at `start`. `reached` is needed because the default score of 0.0 would
    // otherwise beat every negative candidate.
    struct Node {
      int64_t id = 0;
      double score = 0.0;
      std::size_t start = 0;
      bool reached = false;
    };
    const std::size_t size = word.size();
    const double unk_score = min_score_ - UNK_PENALTY;
    // One node more than there are bytes, so the end of the word has its own. best[0] stands for
    // the empty prefix with score 0.
    std::vector<Node> best(size + 1);
    std::size_t pos = 0;
    while (pos < size) {
      const double here = best[pos].score;
      // Bounded by the word's end: the lattice must never be indexed past it,
      // whatever bytes a model's normalizer produced.
      const std::size_t char_len = std::min(utf8_length(static_cast<unsigned char>(word[pos])), size - pos);
      bool single = false;
      pieces_.common_prefixes(word.substr(pos), [&](std::size_t len, int64_t id) {
        Node& target = best[pos + len];
        // The id the reference finds through its own lookup of the piece
        // (the last of duplicate pieces).
        const double candidate = scores_[static_cast<std::size_t>(id)] + here;
        // The comparison is strict, so on a tie the path found from the smaller `pos` stays, which
        // is the one with the longer last piece.
        if (!target.reached || candidate > target.score) {
          target.score = candidate;
          target.start = pos;
          target.id = id;
          target.reached = true;
        }
        // Only a piece that covers exactly this character makes the unknown step needless. A
        // longer match does not: with "ab" but no "a", offset 1 would stay unreached, yet the loop
        // visits it next and reads its score.
        if (len == char_len) single = true;
        return true;
      });
      if (!single) {
        if (!unk_id_) load_error("Unigram error: Encountered an unknown token but `unk_id` is missing");
        Node& target = best[pos + char_len];
        const double candidate = unk_score + here;
        if (!target.reached || candidate > target.score) {
          target.score = candidate;
          target.start = pos;
          target.id = *unk_id_;
          target.reached = true;
        }
      }
      pos += char_len;
    }
    // Walk back; runs of unknowns fuse into one piece.
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // reversed
    std::size_t end = size;
    std::size_t fused_end = 0;
    bool fusing = false;
    // For "axyb" with only "a" and "b" known, the walk stores (3,4), opens a run ending at 3, then
    // at "a" closes it as (1,3) and stores (0,1).
    while (end > 0) {
      const Node& node = best[end];
      const std::size_t start = node.start;
      if (unk_id_ && node.id == *unk_id_) {
        if (!fusing) {
          fusing = true;
          fused_end = end;
        }
      } else {
        if (fusing) {
          spans.emplace_back(end, fused_end);
          fusing = false;
        }
        spans.emplace_back(start, end);
      }
      end = start;
    }
    // A run that extends to the start of the word has no known piece before it to close it.
    if (fusing) spans.emplace_back(0, fused_end);
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
      std::string_view piece = word.substr(it->first, it->second - it->first);
      // The id comes from looking the text up again, not from the node. A fused run that is not
      // itself a piece goes on to the byte fallback, then to the unknown id.
      if (auto found = pieces_.find(piece)) {
        ids.push_back(*found);
        continue;
      }
      if (byte_fallback_ && append_bytes(piece, ids)) continue;
      if (!unk_id_) load_error("Unigram error: Encountered an unknown token but `unk_id` is missing");
      ids.push_back(*unk_id_);
    }
  }

  std::optional<int64_t> token_to_id(std::string_view token) const override { return pieces_.find(token); }

  std::size_t vocab_size() const override { return pieces_.added(); }

 private:
  // All or nothing: ids are gathered aside, so `ids` is untouched when one byte has no token. The
  // bytes C3 A9 need both "<0xC3>" and "<0xA9>".
  bool append_bytes(std::string_view piece, std::vector<int64_t>& ids) const {
    std::vector<int64_t> bytes;
    for (char c : piece) {
      char name[8];
      std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(c));
      auto id = pieces_.find(std::string_view(name));
      if (!id) return false;
      bytes.push_back(*id);
    }
    ids.insert(ids.end(), bytes.begin(), bytes.end());
    return true;
  }

  TokenTable pieces_;
  std::vector<double> scores_;
  std::optional<int64_t> unk_id_;
  bool byte_fallback_;
  double min_score_;
};

}  // namespace

// Passes over the array twice: first to size the reservations, then to check and add the entries.
// A piece's id is its position in the array.
std::unique_ptr<Model> load_unigram(const Json& section) {
  const Json v = find_key(section, "vocab");
  if (!v.is_array()) load_error("Unigram model without a \"vocab\" array");
  std::size_t count = 0;
  std::size_t bytes = 0;
  for (const Json entry : v) {
    if (!entry.is_array() || entry.size() != 2) break;  // refused below
    ++count;
    bytes += entry[0].raw_size();
  }
  TokenTable pieces;
  pieces.reserve(count, bytes);
  std::vector<double> scores;
  scores.reserve(count);
  std::string scratch;
  for (const Json entry : v) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number()) {
      load_error("Unigram vocabulary entry is not [piece, score]");
    }
    // The id is taken before the score is appended, so scores[id] belongs to this piece. Swapping
    // the two lines would shift every id by one.
    pieces.add(entry[0].get_string_view(scratch), static_cast<int64_t>(scores.size()));
    scores.push_back(entry[1].get_double());
  }
  if (scores.empty()) load_error("Unigram model with an empty vocabulary");
  std::optional<int64_t> unk;
  if (auto u = read_uint(section, "unk_id")) {
    if (*u >= scores.size()) load_error("Unigram unk_id is outside the vocabulary");
    unk = static_cast<int64_t>(*u);
  }
  return std::make_unique<Unigram>(std::move(pieces), std::move(scores), unk,
                                   read_bool(section, "byte_fallback", false));
}

}  // namespace morvane::embed::tokenizer
