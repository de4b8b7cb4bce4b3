// A table of byte strings with a value each, for vocabularies and added
// tokens: exact lookups by hash, and common-prefix searches (every key that
// is a prefix of a text, shortest first) over the keys in sorted order.
//
// Vocabularies come from downloaded files, so the table costs about 22
// bytes per key beside the keys' own bytes, whatever the keys: a trie with
// a node per byte would take tens of bytes per byte of one long token.
// Built once (add, then finish), then read-only and safe to share between
// threads.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::embed::tokenizer {

class TokenTable {
 public:
  // Room for `keys` keys of `bytes` bytes together (optional; avoids
  // growing the storage by doubling).
  void reserve(std::size_t keys, std::size_t bytes);
  // Adds `key` with `value`; of several adds of one key the last one's
  // value counts. Returns the key's index (its order of addition).
  uint32_t add(std::string_view key, int64_t value);
  // Builds the lookup structures; add() must not be called afterwards.
  void finish();

  // The value of `key`, or nullopt.
  std::optional<int64_t> find(std::string_view key) const {
    const int64_t i = index_of(key);
    if (i < 0) return std::nullopt;
    return values_[static_cast<std::size_t>(i)];
  }
  // The index of `key` (of its last add), or -1.
  int64_t index_of(std::string_view key) const;
  // Distinct keys.
  std::size_t size() const { return sorted_.size(); }
  // All adds, duplicates included.
  std::size_t added() const { return values_.size(); }
  std::string_view key(std::size_t index) const {
    return std::string_view(bytes_).substr(offsets_[index], offsets_[index + 1] - offsets_[index]);
  }
  int64_t value(std::size_t index) const { return values_[index]; }
  std::size_t memory() const;

  // Calls fn(length, value) for each key that is `head` followed by a
  // prefix of `text` of that length (at least 1), in increasing length.
  // Stops early when fn returns false.
  template <typename Fn>
  void common_prefixes(std::string_view head, std::string_view text, Fn&& fn) const {
    std::size_t lo = 0;
    std::size_t hi = sorted_.size();
    std::size_t depth = 0;
    if (head.empty() && !text.empty()) {
      // The first byte's range comes from a table.
      const auto c = static_cast<unsigned char>(text[0]);
      lo = first_byte_[c];
      hi = first_byte_[c + 1];
      if (lo == hi) return;
      if (key_size(lo) == 1 && !fn(std::size_t{1}, value_at(lo))) return;
      depth = 1;
    }
    for (; depth < head.size() + text.size(); ++depth) {
      const auto c = static_cast<unsigned char>(depth < head.size() ? head[depth] : text[depth - head.size()]);
      // Within [lo, hi) every key starts with the bytes before `depth`; the
      // one that ends there sorts first, then the keys by their next byte.
      lo = static_cast<std::size_t>(
          std::partition_point(sorted_.begin() + static_cast<std::ptrdiff_t>(lo),
                               sorted_.begin() + static_cast<std::ptrdiff_t>(hi),
                               [&](uint32_t k) { return byte_at(k, depth) < static_cast<int>(c); }) -
          sorted_.begin());
      hi = static_cast<std::size_t>(
          std::partition_point(sorted_.begin() + static_cast<std::ptrdiff_t>(lo),
                               sorted_.begin() + static_cast<std::ptrdiff_t>(hi),
                               [&](uint32_t k) { return byte_at(k, depth) == static_cast<int>(c); }) -
          sorted_.begin());
      if (lo == hi) return;
      if (depth >= head.size() && key_size(lo) == depth + 1 && !fn(depth + 1 - head.size(), value_at(lo))) return;
    }
  }

  template <typename Fn>
  void common_prefixes(std::string_view text, Fn&& fn) const {
    common_prefixes(std::string_view(), text, std::forward<Fn>(fn));
  }

 private:
  // The byte of key `k` at `depth`, or -1 past its end.
  int byte_at(uint32_t k, std::size_t depth) const {
    const std::size_t begin = offsets_[k];
    if (begin + depth >= offsets_[k + 1]) return -1;
    return static_cast<unsigned char>(bytes_[begin + depth]);
  }
  std::size_t key_size(std::size_t sorted_at) const {
    const uint32_t k = sorted_[sorted_at];
    return offsets_[k + 1] - offsets_[k];
  }
  int64_t value_at(std::size_t sorted_at) const { return values_[sorted_[sorted_at]]; }
  std::size_t slot_of(std::size_t hash) const;
  // The slot holding key `k`, else the free slot where it goes.
  std::size_t probe(std::string_view k) const;

  std::string bytes_;              // the keys, one after another
  std::vector<uint32_t> offsets_;  // key i is bytes_[offsets_[i], offsets_[i + 1])
  std::vector<int64_t> values_;
  std::vector<uint32_t> slots_;    // open addressing: key index + 1, 0 when free
  std::vector<uint32_t> sorted_;   // the distinct keys (last add) by their bytes
  std::array<uint32_t, 257> first_byte_{};  // sorted_ range of each first byte
};

}  // namespace morvane::embed::tokenizer
