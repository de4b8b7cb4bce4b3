// A byte trie over vocabulary pieces, for common-prefix searches (every
// piece that is a prefix of a text, shortest first). Built once, then
// read-only and safe to share between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::embed::tokenizer {

class ByteTrie {
 public:
  ByteTrie();
  // Adds `key` with `value` (a later insert of the same key replaces it).
  void insert(std::string_view key, int64_t value);
  // Freezes the trie for searching; insert() must not be called afterwards.
  void finish();

  // Calls fn(length, value) for each key that is a prefix of `text`, in
  // increasing length. Stops early when fn returns false.
  template <typename Fn>
  void common_prefixes(std::string_view text, Fn&& fn) const {
    uint32_t node = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      node = child(node, static_cast<unsigned char>(text[i]));
      if (node == NONE) return;
      if (values_[node] >= 0 && !fn(i + 1, values_[node])) return;
    }
  }

 private:
  static constexpr uint32_t NONE = 0xFFFFFFFFu;
  uint32_t child(uint32_t node, unsigned char byte) const {
    if (node == 0) return root_[byte];
    for (uint32_t e = edge_begin_[node]; e < edge_begin_[node + 1]; ++e) {
      if (edge_byte_[e] == byte) return edge_target_[e];
    }
    return NONE;
  }

  // Keys gathered before finish(), which builds from them in sorted order
  // (linear in the total key length, for vocabularies of a quarter of a
  // million pieces).
  std::vector<std::pair<std::string, int64_t>> pending_;
  std::vector<int64_t> values_;
  // Frozen form: root children by byte; other nodes' edges contiguous.
  std::vector<uint32_t> root_;
  std::vector<uint32_t> edge_begin_;
  std::vector<unsigned char> edge_byte_;
  std::vector<uint32_t> edge_target_;
};

}  // namespace morvane::embed::tokenizer
