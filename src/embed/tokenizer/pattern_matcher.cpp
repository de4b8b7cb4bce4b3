#include "embed/tokenizer/pattern_matcher.h"

#include <algorithm>
#include <numeric>

#include "core/util/error.h"

namespace morvane::embed::tokenizer {

void PatternMatcher::Builder::add(std::string_view pattern, int64_t value) {
  // Offsets and node numbers are 32 bits; budgets keep patterns far below.
  if (bytes_.size() + pattern.size() >= UINT32_MAX - 1) throw Error("tokenizer: the added tokens are too large");
  if (offsets_.empty()) offsets_.push_back(0);
  bytes_.append(pattern.rbegin(), pattern.rend());
  offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
  values_.push_back(value);
}

PatternMatcher PatternMatcher::Builder::build() {
  PatternMatcher m;
  const std::size_t n = values_.size();
  if (n == 0) return m;
  auto key = [&](uint32_t i) {
    return std::string_view(bytes_).substr(offsets_[i], offsets_[i + 1] - offsets_[i]);
  };
  // The distinct patterns (the first added of equal ones) in byte order:
  // every trie node is then a run of them sharing its string as a prefix.
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
  order.erase(std::unique(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return key(a) == key(b); }),
              order.end());
  // shared[i]: the bytes the pattern at i shares with the one before. The
  // trie's nodes are the root, then per pattern the bytes past those;
  // counted first so that each array is allocated once.
  const auto count = static_cast<uint32_t>(order.size());
  std::vector<uint32_t> shared(count, 0);
  std::size_t nodes = 1;
  for (uint32_t i = 0; i < count; ++i) {
    const std::string_view k = key(order[i]);
    if (i > 0) {
      const std::string_view before = key(order[i - 1]);
      const std::size_t most = std::min(k.size(), before.size());
      shared[i] = static_cast<uint32_t>(
          std::mismatch(k.begin(), k.begin() + static_cast<std::ptrdiff_t>(most), before.begin()).first - k.begin());
    }
    nodes += k.size() - shared[i];
  }
  m.lengths_.reserve(count);
  m.values_.reserve(count);
  for (uint32_t i : order) {
    m.lengths_.push_back(offsets_[i + 1] - offsets_[i]);
    m.values_.push_back(values_[i]);
  }
  std::vector<int64_t>().swap(values_);
  m.label_.reserve(nodes);
  m.out_.reserve(nodes);
  m.first_child_.reserve(nodes + 1);

  // The trie, one depth at a time. A node is the run of sorted patterns
  // that share its string: from its first pattern, while each shares at
  // least its depth with the one before; its children split the run where
  // a pattern shares less than one byte more. Until its level is built a
  // node's out_ holds its first pattern.
  m.label_.push_back(0);
  m.out_.push_back(0);
  std::size_t level_start = 0;
  std::size_t level_end = 1;
  for (std::size_t depth = 0; level_start < level_end; ++depth) {
    for (std::size_t v = level_start; v < level_end; ++v) {
      m.first_child_.push_back(static_cast<uint32_t>(m.label_.size()));
      const uint32_t first = m.out_[v];
      uint32_t at = first;
      m.out_[v] = NONE;
      // The pattern that ends here sorts first among those sharing it.
      if (key(order[at]).size() == depth) m.out_[v] = at++;
      while (at < count && (at == first || shared[at] >= depth)) {
        uint32_t end = at + 1;
        while (end < count && shared[end] > depth) ++end;
        m.label_.push_back(static_cast<unsigned char>(key(order[at])[depth]));
        m.out_.push_back(at);
        at = end;
      }
    }
    level_start = level_end;
    level_end = m.label_.size();
  }
  m.first_child_.push_back(static_cast<uint32_t>(m.label_.size()));
  // What the patterns took is not needed any more.
  std::string().swap(bytes_);
  std::vector<uint32_t>().swap(offsets_);
  std::vector<uint32_t>().swap(order);
  std::vector<uint32_t>().swap(shared);

  // Failure links in breadth-first order, each from its parent's: the
  // work along every pattern is at most its length, so at most the
  // patterns' total size.
  m.fail_.assign(m.label_.size(), 0);
  for (uint32_t v = 0; v < m.label_.size(); ++v) {
    for (uint32_t c = m.first_child_[v]; c < m.first_child_[v + 1]; ++c) {
      uint32_t f = 0;
      if (v != 0) {
        for (uint32_t u = m.fail_[v];; u = m.fail_[u]) {
          const uint32_t x = m.child(u, m.label_[c]);
          if (x != NONE) {
            f = x;
            break;
          }
          if (u == 0) break;
        }
      }
      m.fail_[c] = f;
      // A shorter node's longest pattern is final by now.
      if (m.out_[c] == NONE) m.out_[c] = m.out_[f];
    }
  }
  return m;
}

uint32_t PatternMatcher::child(uint32_t node, unsigned char byte) const {
  const auto begin = label_.begin() + first_child_[node];
  const auto end = label_.begin() + first_child_[node + 1];
  const auto at = std::lower_bound(begin, end, byte);
  if (at == end || *at != byte) return NONE;
  return static_cast<uint32_t>(at - label_.begin());
}

void PatternMatcher::longest_at(std::string_view text, std::vector<uint32_t>& longest) const {
  longest.assign(text.size(), NONE);
  if (empty()) return;
  // Read backwards, the text's suffix up to byte i holds every pattern
  // that starts at i as a suffix; the state is its longest suffix in the
  // trie, so the state's longest pattern is the one wanted.
  uint32_t state = 0;
  for (std::size_t i = text.size(); i-- > 0;) {
    const auto byte = static_cast<unsigned char>(text[i]);
    while (true) {
      const uint32_t x = child(state, byte);
      if (x != NONE) {
        state = x;
        break;
      }
      if (state == 0) break;
      state = fail_[state];
    }
    longest[i] = out_[state];
  }
}

}  // namespace morvane::embed::tokenizer
