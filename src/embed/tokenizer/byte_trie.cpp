#include "embed/tokenizer/byte_trie.h"

#include <algorithm>

namespace morvane::embed::tokenizer {

ByteTrie::ByteTrie() : building_(1), values_(1, -1) {}

void ByteTrie::insert(std::string_view key, int64_t value) {
  uint32_t node = 0;
  for (char ch : key) {
    const auto byte = static_cast<unsigned char>(ch);
    uint32_t next = NONE;
    for (const auto& [b, target] : building_[node]) {
      if (b == byte) {
        next = target;
        break;
      }
    }
    if (next == NONE) {
      next = static_cast<uint32_t>(values_.size());
      building_[node].emplace_back(byte, next);
      building_.emplace_back();
      values_.push_back(-1);
    }
    node = next;
  }
  values_[node] = value;
}

void ByteTrie::finish() {
  root_.assign(256, NONE);
  for (const auto& [b, target] : building_[0]) root_[b] = target;
  edge_begin_.assign(building_.size() + 1, 0);
  for (std::size_t n = 0; n < building_.size(); ++n) {
    edge_begin_[n] = static_cast<uint32_t>(edge_byte_.size());
    if (n == 0) continue;
    for (const auto& [b, target] : building_[n]) {
      edge_byte_.push_back(b);
      edge_target_.push_back(target);
    }
  }
  edge_begin_[building_.size()] = static_cast<uint32_t>(edge_byte_.size());
  building_.clear();
  building_.shrink_to_fit();
}

}  // namespace morvane::embed::tokenizer
