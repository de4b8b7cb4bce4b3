/*
 * Builds the trie in two stages: insert() queues keys, then finish() sorts them, numbers the nodes
 * and packs the edges into flat arrays that common_prefixes() walks. Node 0 is the root, and -1
 * marks a node where no key ends. A search needs finish() first, as root_ is empty until then.
 */
#include "embed/tokenizer/byte_trie.h"

#include <algorithm>

namespace morvane::embed::tokenizer {

ByteTrie::ByteTrie() : values_(1, -1) {}

void ByteTrie::insert(std::string_view key, int64_t value) { pending_.emplace_back(key, value); }

void ByteTrie::finish() {
  // Stable: of equal keys the one inserted last is applied last and wins.
  std::stable_sort(pending_.begin(), pending_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  struct Edge {
    uint32_t parent;
    uint32_t child;
    unsigned char byte;
  };
  std::vector<Edge> edges;
  std::vector<uint32_t> path{0};
  const std::string* prev = nullptr;
  for (const auto& [key, value] : pending_) {
    std::size_t common = 0;
    if (prev != nullptr) {
      const std::size_t limit = std::min(prev->size(), key.size());
      while (common < limit && (*prev)[common] == key[common]) ++common;
    }
    // path holds the nodes along the previous key; cutting it to the shared part reuses them.
    // After "ab", the key "ac" keeps the root and "a" and adds one node.
    path.resize(common + 1);
    for (std::size_t i = common; i < key.size(); ++i) {
      const auto child = static_cast<uint32_t>(values_.size());
      values_.push_back(-1);
      edges.push_back(Edge{path[i], child, static_cast<unsigned char>(key[i])});
      path.push_back(child);
    }
    values_[path[key.size()]] = value;
    prev = &key;
  }
  // Children grouped by parent; sorted keys made each group byte-ordered.
  root_.assign(256, NONE);
  // Counts are stored one place up, so the running sum leaves the start of node n's edges at n and
  // their end at n + 1.
  edge_begin_.assign(values_.size() + 1, 0);
  for (const Edge& e : edges) {
    if (e.parent == 0) root_[e.byte] = e.child;
    else ++edge_begin_[e.parent + 1];
  }
  for (std::size_t n = 1; n < edge_begin_.size(); ++n) edge_begin_[n] += edge_begin_[n - 1];
  edge_byte_.assign(edge_begin_.back(), 0);
  edge_target_.assign(edge_begin_.back(), 0);
  std::vector<uint32_t> fill(edge_begin_.begin(), edge_begin_.end() - 1);
  for (const Edge& e : edges) {
    if (e.parent == 0) continue;
    const uint32_t at = fill[e.parent]++;
    edge_byte_[at] = e.byte;
    edge_target_[at] = e.child;
  }
  pending_.clear();
  pending_.shrink_to_fit();
}

}  // namespace morvane::embed::tokenizer
