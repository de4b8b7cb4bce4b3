// BPE: the word starts as its characters (with an optional continuation
// prefix and end-of-word suffix), then the ranked merges are applied, the
// lowest rank first and the leftmost among equals, until none applies.
#include <cstdint>
#include <queue>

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

// The merges by the pair of ids they join: open addressing over 16-byte
// slots sized once for the merges the file holds (a node-based map would
// take about 60 bytes for a merge that takes six bytes of text). A probe
// visits each slot at most once, so it ends even on a full table.
class MergeTable {
 public:
  explicit MergeTable(std::size_t count) : slots_(count + count / 4 + 1) {}

  // Sets the rule of a pair (a later one replaces an earlier one). False
  // when the table has no room left for a new pair.
  bool set(uint64_t key, uint32_t rank, uint32_t result) {
    const std::size_t i = find_slot(key);
    if (i == NO_SLOT) return false;
    Slot& s = slots_[i];
    s.key = key;
    s.rank = rank;
    s.result = result + 1;
    return true;
  }
  // The rank and result index of a pair; false when no merge joins it.
  bool find(uint64_t key, uint32_t& rank, uint32_t& result) const {
    const std::size_t i = find_slot(key);
    if (i == NO_SLOT || slots_[i].result == 0) return false;
    rank = slots_[i].rank;
    result = slots_[i].result - 1;
    return true;
  }

 private:
  static constexpr std::size_t NO_SLOT = SIZE_MAX;
  struct Slot {
    uint64_t key = 0;
    uint32_t rank = 0;
    uint32_t result = 0;  // vocabulary index + 1; 0 when free
  };
  // The slot holding `key`, else the free slot where it goes, else NO_SLOT.
  std::size_t find_slot(uint64_t key) const {
    const uint64_t h = key * 0x9E3779B97F4A7C15ull;
    std::size_t i = static_cast<std::size_t>((static_cast<unsigned __int128>(h) * slots_.size()) >> 64);
    for (std::size_t probes = 0; probes < slots_.size(); ++probes) {
      if (slots_[i].result == 0 || slots_[i].key == key) return i;
      if (++i == slots_.size()) i = 0;
    }
    return NO_SLOT;
  }
  std::vector<Slot> slots_;
};

// The header line of the merges.txt format ("#version: 0.2"), which
// conversions sometimes carry into the "a b" list: the reference skips such
// a line wherever it stands.
bool is_version_line(std::string_view line) { return line.starts_with("#version"); }

class Bpe final : public Model {
 public:
  Bpe(TokenTable vocab, MergeTable merges, std::optional<std::string> unk,
      std::optional<std::string> prefix, std::optional<std::string> suffix, bool fuse_unk,
      bool byte_fallback, bool ignore_merges)
      : vocab_(std::move(vocab)), merges_(std::move(merges)), unk_(std::move(unk)),
        prefix_(std::move(prefix)), suffix_(std::move(suffix)), fuse_unk_(fuse_unk),
        byte_fallback_(byte_fallback), ignore_merges_(ignore_merges) {}

  void tokenize(std::string_view word, std::vector<int64_t>& ids) const override {
    if (word.empty()) return;
    if (ignore_merges_) {
      if (auto id = vocab_.find(word)) {
        ids.push_back(*id);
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
      if (auto id = vocab_.find(piece)) {
        if (unk_pending >= 0) {
          add_symbol(symbols, unk_pending);
          unk_pending = -1;
        }
        add_symbol(symbols, *id);
        continue;
      }
      if (byte_fallback_) {
        std::vector<int64_t> bytes;
        bool all = true;
        for (char c : piece) {
          char name[8];
          std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(c));
          auto b = vocab_.find(std::string_view(name));
          if (!b) {
            all = false;
            break;
          }
          bytes.push_back(*b);
        }
        if (all) {
          for (int64_t b : bytes) add_symbol(symbols, b);
          continue;
        }
      }
      if (unk_) {
        auto u = vocab_.find(*unk_);
        if (!u) load_error("BPE unknown token " + clip(*unk_) + " is not in the vocabulary");
        if (unk_pending >= 0 && !fuse_unk_) add_symbol(symbols, unk_pending);
        if (unk_pending < 0 || !fuse_unk_) unk_pending = *u;
      }
      // Without an unknown token the character is dropped, as the reference does.
    }
    if (unk_pending >= 0) add_symbol(symbols, unk_pending);
    merge_all(symbols);
    for (const Symbol& s : symbols) {
      if (s.alive) ids.push_back(s.id);
    }
  }

  std::optional<int64_t> token_to_id(std::string_view token) const override { return vocab_.find(token); }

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

  std::optional<MergeRule> find_merge(int64_t a, int64_t b) const {
    uint32_t rank = 0;
    uint32_t result = 0;
    if (!merges_.find(pair_key(a, b), rank, result)) return std::nullopt;
    return MergeRule{rank, vocab_.value(result)};
  }

  void merge_all(std::vector<Symbol>& symbols) const {
    if (symbols.size() < 2) return;
    std::priority_queue<Candidate> queue;
    for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
      if (const std::optional<MergeRule> m = find_merge(symbols[i].id, symbols[i + 1].id)) {
        queue.push(Candidate{m->rank, static_cast<int>(i), m->new_id});
      }
    }
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      Symbol& left = symbols[static_cast<std::size_t>(top.pos)];
      if (!left.alive || left.next < 0) continue;
      Symbol& right = symbols[static_cast<std::size_t>(left.next)];
      const std::optional<MergeRule> current = find_merge(left.id, right.id);
      if (!current || current->new_id != top.new_id) continue;  // stale entry
      left.id = top.new_id;
      right.alive = false;
      left.next = right.next;
      if (right.next >= 0) symbols[static_cast<std::size_t>(right.next)].prev = top.pos;
      if (left.prev >= 0) {
        const Symbol& p = symbols[static_cast<std::size_t>(left.prev)];
        if (const std::optional<MergeRule> m = find_merge(p.id, left.id)) {
          queue.push(Candidate{m->rank, left.prev, m->new_id});
        }
      }
      if (left.next >= 0) {
        const Symbol& n = symbols[static_cast<std::size_t>(left.next)];
        if (const std::optional<MergeRule> m = find_merge(left.id, n.id)) {
          queue.push(Candidate{m->rank, top.pos, m->new_id});
        }
      }
    }
  }

  TokenTable vocab_;
  MergeTable merges_;
  std::optional<std::string> unk_;
  std::optional<std::string> prefix_;
  std::optional<std::string> suffix_;
  bool fuse_unk_;
  bool byte_fallback_;
  bool ignore_merges_;
};

}  // namespace

std::unique_ptr<Model> load_bpe(const Json& section) {
  const Json v = find_key(section, "vocab");
  if (!v.is_object()) load_error("BPE model without a \"vocab\" object");
  if (const Json d = find_key(section, "dropout"); d.is_number() && d.get_double() > 0.0) {
    load_error("BPE dropout is not supported (its output is random)");
  }
  TokenTable vocab = read_vocab_object(v, "BPE");
  vocab.finish();
  std::optional<std::string> prefix = read_string(section, "continuing_subword_prefix");
  const std::size_t prefix_len = prefix ? prefix->size() : 0;
  const Json m = find_key(section, "merges");
  if (!m.is_null() && !m.is_array()) load_error("BPE \"merges\" is not an array");
  // The table is sized for the entries that are merges, counted on their
  // unescaped text; the first entry that is no merge fails the load below.
  // The list is all "a b" strings or all [a, b] pairs, as the reference
  // reads it.
  std::size_t count = 0;
  bool strings = false;
  bool pairs = false;
  std::string a_scratch, b_scratch, merged;
  for (const Json entry : m) {
    if (entry.is_string()) {
      strings = true;
      const std::string_view line = entry.get_string_view(a_scratch);
      count += line.find(' ') != std::string_view::npos && !is_version_line(line);
    } else if (entry.is_array()) {
      pairs = true;
      count += entry.size() == 2;
    } else {
      load_error("BPE merge entry is neither \"a b\" nor [a, b]");
    }
  }
  if (strings && pairs) load_error("BPE merges mix \"a b\" strings and [a, b] pairs");
  MergeTable merges(count);
  uint32_t rank = 0;
  for (const Json entry : m) {
    std::string_view a, b;
    if (entry.is_string()) {
      const std::string_view line = entry.get_string_view(a_scratch);
      if (is_version_line(line)) continue;
      const std::size_t space = line.find(' ');
      if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos) {
        load_error("BPE merge \"" + clip(line) + "\" is not two tokens");
      }
      a = line.substr(0, space);
      b = line.substr(space + 1);
    } else if (entry.size() == 2 && entry[0].is_string() && entry[1].is_string()) {
      a = entry[0].get_string_view(a_scratch);
      b = entry[1].get_string_view(b_scratch);
    } else {
      load_error("BPE merge entry is neither \"a b\" nor [a, b]");
    }
    const auto ia = vocab.find(a);
    const auto ib = vocab.find(b);
    if (!ia) load_error("BPE merge token " + clip(a) + " is not in the vocabulary");
    if (!ib) load_error("BPE merge token " + clip(b) + " is not in the vocabulary");
    if (b.size() < prefix_len) load_error("BPE merge token " + clip(b) + " is shorter than the prefix");
    merged.assign(a);
    merged.append(b.substr(prefix_len));
    const int64_t in = vocab.index_of(merged);
    if (in < 0) load_error("BPE merge result " + clip(merged) + " is not in the vocabulary");
    if (!merges.set(pair_key(*ia, *ib), rank, static_cast<uint32_t>(in))) load_error("BPE merges past their count");
    ++rank;
  }
  return std::make_unique<Bpe>(std::move(vocab), std::move(merges), read_string(section, "unk_token"),
                               std::move(prefix), read_string(section, "end_of_word_suffix"),
                               read_bool(section, "fuse_unk", false),
                               read_bool(section, "byte_fallback", false),
                               read_bool(section, "ignore_merges", false));
}

}  // namespace morvane::embed::tokenizer
