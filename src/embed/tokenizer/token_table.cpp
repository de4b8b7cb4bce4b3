#include "embed/tokenizer/token_table.h"

#include <functional>

#include "core/util/error.h"

namespace morvane::embed::tokenizer {

namespace {

std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }

}  // namespace

void TokenTable::reserve(std::size_t keys, std::size_t bytes) {
  offsets_.reserve(keys + 1);
  values_.reserve(keys);
  bytes_.reserve(bytes);
}

uint32_t TokenTable::add(std::string_view key, int64_t value) {
  // Offsets are 32 bits: the tables stay far below, as the files do.
  if (bytes_.size() + key.size() > UINT32_MAX - 1 || values_.size() >= UINT32_MAX - 1) {
    throw Error("tokenizer: vocabulary too large");
  }
  if (offsets_.empty()) offsets_.push_back(0);
  bytes_.append(key);
  offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
  values_.push_back(value);
  return static_cast<uint32_t>(values_.size() - 1);
}

std::size_t TokenTable::slot_of(std::size_t hash) const {
  // Multiply-shift onto a table of any size.
  return static_cast<std::size_t>((static_cast<unsigned __int128>(hash) * slots_.size()) >> 64);
}

void TokenTable::finish() {
  if (offsets_.empty()) offsets_.push_back(0);
  bytes_.shrink_to_fit();
  const std::size_t n = values_.size();
  // Sized for every add, so at most 2/3 full and a probe always finds a
  // free slot.
  slots_.assign(n + n / 2 + 1, 0);
  std::size_t distinct = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t s = probe(key(i));
    if (slots_[s] == 0) ++distinct;
    slots_[s] = static_cast<uint32_t>(i + 1);  // a later add of the key wins
  }
  sorted_.clear();
  sorted_.reserve(distinct);
  for (uint32_t s : slots_) {
    if (s != 0) sorted_.push_back(s - 1);
  }
  std::sort(sorted_.begin(), sorted_.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
  // The empty key matches no prefix search; it is found by lookup only.
  std::size_t at = 0;
  while (at < sorted_.size() && key(sorted_[at]).empty()) ++at;
  for (int c = 0; c < 256; ++c) {
    first_byte_[static_cast<std::size_t>(c)] = static_cast<uint32_t>(at);
    while (at < sorted_.size() && static_cast<unsigned char>(key(sorted_[at])[0]) == c) ++at;
  }
  first_byte_[256] = static_cast<uint32_t>(at);
}

std::size_t TokenTable::probe(std::string_view k) const {
  std::size_t s = slot_of(hash_of(k));
  // Each slot once at most: the table always keeps free slots, and should
  // it not, a lookup still ends.
  for (std::size_t probes = 0; probes < slots_.size(); ++probes) {
    if (slots_[s] == 0 || key(slots_[s] - 1) == k) return s;
    if (++s == slots_.size()) s = 0;
  }
  throw Error("tokenizer: token table full");
}

int64_t TokenTable::index_of(std::string_view k) const {
  if (slots_.empty()) return -1;
  const std::size_t s = probe(k);
  return slots_[s] == 0 ? -1 : static_cast<int64_t>(slots_[s] - 1);
}

std::size_t TokenTable::memory() const {
  return bytes_.capacity() + offsets_.capacity() * sizeof(uint32_t) + values_.capacity() * sizeof(int64_t) +
         slots_.capacity() * sizeof(uint32_t) + sorted_.capacity() * sizeof(uint32_t);
}

}  // namespace morvane::embed::tokenizer
