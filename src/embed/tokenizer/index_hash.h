// A hash set of indices into a list the caller keeps (open addressing,
// 4 bytes a slot): the caller says how to hash and compare what an index
// stands for, so entries cost no copy of their keys.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane::embed::tokenizer {

class IndexHash {
 public:
  // Room for `n` entries without growing.
  template <typename HashOf>
  void reserve(std::size_t n, HashOf&& hash_of) {
    // Geometric growth: reserving one more at a time stays linear.
    if (4 * n >= 3 * slots_.size()) rehash(std::max(n * 4 / 3 + 1, 2 * slots_.size()), hash_of);
  }

  // The index stored for a key with hash `hash` for which matches(index)
  // holds, or -1.
  template <typename Matches>
  int64_t find(std::size_t hash, Matches&& matches) const {
    if (slots_.empty()) return -1;
    // Each slot once at most (the table is never full, but a lookup ends
    // whatever it holds).
    std::size_t s = slot_of(hash);
    for (std::size_t probes = 0; probes < slots_.size() && slots_[s] != 0; ++probes, s = next(s)) {
      if (matches(slots_[s] - 1)) return static_cast<int64_t>(slots_[s] - 1);
    }
    return -1;
  }

  // Stores `index` under its key, replacing an index whose key is equal
  // (same_key(stored_index) holds).
  template <typename HashOf, typename SameKey>
  void put(uint32_t index, HashOf&& hash_of, SameKey&& same_key) {
    // At most three quarters full.
    if (4 * (used_ + 1) >= 3 * slots_.size()) rehash(2 * slots_.size() + 8, hash_of);
    std::size_t s = slot_of(hash_of(index));
    for (; slots_[s] != 0; s = next(s)) {
      if (same_key(slots_[s] - 1)) {
        slots_[s] = index + 1;
        return;
      }
    }
    slots_[s] = index + 1;
    ++used_;
  }

  std::size_t size() const { return used_; }

 private:
  std::size_t slot_of(std::size_t hash) const {
    return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * slots_.size()) >> 64);
  }
  std::size_t next(std::size_t s) const { return s + 1 == slots_.size() ? 0 : s + 1; }

  template <typename HashOf>
  void rehash(std::size_t size, HashOf& hash_of) {
    std::vector<uint32_t> old;
    old.swap(slots_);
    slots_.assign(size, 0);
    for (uint32_t v : old) {
      if (v == 0) continue;
      std::size_t s = slot_of(hash_of(v - 1));
      while (slots_[s] != 0) s = next(s);
      slots_[s] = v;
    }
  }

  std::vector<uint32_t> slots_;  // index + 1; 0 when free
  std::size_t used_ = 0;
};

}  // namespace morvane::embed::tokenizer
