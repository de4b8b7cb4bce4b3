// BPE: the word starts as its characters (with an optional continuation
// prefix and end-of-word suffix), then the ranked merges are applied, the
// lowest rank first and the leftmost among equals, until none applies.
#include <queue>

#include <nlohmann/json.hpp>

#include "embed/tokenizer/json_read.h"
#include "embed/tokenizer/model.h"
#include "embed/tokenizer/unicode.h"

namespace morvane::embed::tokenizer {

namespace {

struct MergeRule {
  uint32_t rank;
  int64_t new_id;
};

inline uint64_t pair_key(int64_t a, int64_t b) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(b);
}

class Bpe final : public Model {
 public:
  Bpe(Vocab vocab, std::unordered_map<uint64_t, MergeRule> merges, std::optional<std::string> unk,
      std::optional<std::string> prefix, std::optional<std::string> suffix, bool fuse_unk,
      bool byte_fallback, bool ignore_merges)
      : vocab_(std::move(vocab)), merges_(std::move(merges)), unk_(std::move(unk)),
        prefix_(std::move(prefix)), suffix_(std::move(suffix)), fuse_unk_(fuse_unk),
        byte_fallback_(byte_fallback), ignore_merges_(ignore_merges) {}

  void tokenize(std::string_view word, std::vector<int64_t>& ids) const override {
    if (word.empty()) return;
    if (ignore_merges_) {
      auto it = vocab_.find(word);
      if (it != vocab_.end()) {
        ids.push_back(it->second);
        return;
      }
    }
    std::vector<Symbol> symbols;
    symbols.reserve(word.size());
    int64_t unk_pending = -1;  // the unknown token not yet added (fused runs)
    std::string scratch;
    std::size_t pos = 0;
    while (pos < word.size()) {
      const std::size_t len = utf8_length(static_cast<unsigned char>(word[pos]));
      const bool first = pos == 0;
      const bool last = pos + len >= word.size();
      std::string_view piece = word.substr(pos, len);
      if ((!first && prefix_) || (last && suffix_)) {
        scratch.clear();
        if (!first && prefix_) scratch += *prefix_;
        scratch += piece;
        if (last && suffix_) scratch += *suffix_;
        piece = scratch;
      }
      pos += len;
      auto it = vocab_.find(piece);
      if (it != vocab_.end()) {
        if (unk_pending >= 0) {
          add_symbol(symbols, unk_pending);
          unk_pending = -1;
        }
        add_symbol(symbols, it->second);
        continue;
      }
      if (byte_fallback_) {
        std::vector<int64_t> bytes;
        bool all = true;
        for (char c : piece) {
          char name[8];
          std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(c));
          auto b = vocab_.find(std::string_view(name));
          if (b == vocab_.end()) {
            all = false;
            break;
          }
          bytes.push_back(b->second);
        }
        if (all) {
          for (int64_t b : bytes) add_symbol(symbols, b);
          continue;
        }
      }
      if (unk_) {
        auto u = vocab_.find(*unk_);
        if (u == vocab_.end()) load_error("BPE unknown token " + *unk_ + " is not in the vocabulary");
        if (unk_pending >= 0 && !fuse_unk_) add_symbol(symbols, unk_pending);
        if (unk_pending < 0 || !fuse_unk_) unk_pending = u->second;
      }
      // Without an unknown token the character is dropped, as the reference does.
    }
    if (unk_pending >= 0) add_symbol(symbols, unk_pending);
    merge_all(symbols);
    for (const Symbol& s : symbols) {
      if (s.alive) ids.push_back(s.id);
    }
  }

  std::optional<int64_t> token_to_id(std::string_view token) const override {
    auto it = vocab_.find(token);
    if (it == vocab_.end()) return std::nullopt;
    return it->second;
  }

  std::size_t vocab_size() const override { return vocab_.size(); }

 private:
  struct Symbol {
    int64_t id;
    int prev;
    int next;
    bool alive;
  };
  struct Candidate {
    uint32_t rank;
    int pos;
    int64_t new_id;
    // std::priority_queue keeps the greatest on top: invert for lowest rank,
    // then leftmost position.
    bool operator<(const Candidate& o) const {
      if (rank != o.rank) return rank > o.rank;
      return pos > o.pos;
    }
  };

  static void add_symbol(std::vector<Symbol>& symbols, int64_t id) {
    const int index = static_cast<int>(symbols.size());
    symbols.push_back(Symbol{id, index - 1, -1, true});
    if (index > 0) symbols[static_cast<std::size_t>(index - 1)].next = index;
  }

  const MergeRule* find_merge(int64_t a, int64_t b) const {
    auto it = merges_.find(pair_key(a, b));
    return it == merges_.end() ? nullptr : &it->second;
  }

  void merge_all(std::vector<Symbol>& symbols) const {
    if (symbols.size() < 2) return;
    std::priority_queue<Candidate> queue;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      if (const MergeRule* m = find_merge(symbols[i].id, symbols[i + 1].id)) {
        queue.push(Candidate{m->rank, static_cast<int>(i), m->new_id});
      }
    }
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      Symbol& left = symbols[static_cast<std::size_t>(top.pos)];
      if (!left.alive || left.next < 0) continue;
      Symbol& right = symbols[static_cast<std::size_t>(left.next)];
      const MergeRule* current = find_merge(left.id, right.id);
      if (current == nullptr || current->new_id != top.new_id) continue;  // stale entry
      left.id = top.new_id;
      right.alive = false;
      left.next = right.next;
      if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].prev = top.pos;
      if (left.prev >= 0) {
        const Symbol& p = symbols[static_cast<std::size_t>(left.prev)];
        if (const MergeRule* m = find_merge(p.id, left.id)) {
          queue.push(Candidate{m->rank, left.prev, m->new_id});
        }
      }
      if (left.next >= 0) {
        const Symbol& n = symbols[static_cast<std::size_t>(left.next)];
        if (const MergeRule* m = find_merge(left.id, n.id)) {
          queue.push(Candidate{m->rank, top.pos, m->new_id});
        }
      }
    }
  }

  Vocab vocab_;
  std::unordered_map<uint64_t, MergeRule> merges_;
  std::optional<std::string> unk_;
  std::optional<std::string> prefix_;
  std::optional<std::string> suffix_;
  bool fuse_unk_;
  bool byte_fallback_;
  bool ignore_merges_;
};

}  // namespace

std::unique_ptr<Model> load_bpe(const nlohmann::json& section) {
  const nlohmann::json* v = find_key(section, "vocab");
  if (v == nullptr || !v->is_object()) load_error("BPE model without a \"vocab\" object");
  if (const nlohmann::json* d = find_key(section, "dropout");
      d != nullptr && d->is_number() && d->get<double>() > 0.0) {
    load_error("BPE dropout is not supported (its output is random)");
  }
  Vocab vocab;
  vocab.reserve(v->size());
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (!it.value().is_number_integer()) load_error("BPE vocabulary id is not an integer");
    vocab[it.key()] = it.value().get<int64_t>();
  }
  std::optional<std::string> prefix = read_string(section, "continuing_subword_prefix");
  const std::size_t prefix_len = prefix ? prefix->size() : 0;
  std::unordered_map<uint64_t, MergeRule> merges;
  if (const nlohmann::json* m = find_key(section, "merges")) {
    if (!m->is_array()) load_error("BPE \"merges\" is not an array");
    merges.reserve(m->size());
    uint32_t rank = 0;
    for (const auto& entry : *m) {
      std::string a, b;
      if (entry.is_string()) {
        const std::string& line = entry.get_ref<const std::string&>();
        const std::size_t space = line.find(' ');
        if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
          load_error("BPE merge \"" + line + "\" is not two tokens");
        }
        a = line.substr(0, space);
        b = line.substr(space + 1);
      } else if (entry.is_array() && entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
        a = entry[0].get<std::string>();
        b = entry[1].get<std::string>();
      } else {
        load_error("BPE merge entry is neither \"a b\" nor [a, b]");
      }
      auto ia = vocab.find(a);
      auto ib = vocab.find(b);
      if (ia == vocab.end()) load_error("BPE merge token " + a + " is not in the vocabulary");
      if (ib == vocab.end()) load_error("BPE merge token " + b + " is not in the vocabulary");
      if (b.size() < prefix_len) load_error("BPE merge token " + b + " is shorter than the prefix");
      const std::string merged = a + b.substr(prefix_len);
      auto in = vocab.find(merged);
      if (in == vocab.end()) load_error("BPE merge result " + merged + " is not in the vocabulary");
      merges[pair_key(ia->second, ib->second)] = MergeRule{rank, in->second};
      ++rank;
    }
  }
  return std::make_unique<Bpe>(std::move(vocab), std::move(merges), read_string(section, "unk_token"),
                               std::move(prefix), read_string(section, "end_of_word_suffix"),
                               read_bool(section, "fuse_unk", false),
                               read_bool(section, "byte_fallback", false),
                               read_bool(section, "ignore_merges", false));
}

}  // namespace morvane::embed::tokenizer
