// Rows per phrase of one full-text index, kept for the phrases searched
// most recently and bounded in bytes: counting a phrase walks its postings,
// and callers may send any number of distinct phrases.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace morvane::retrieval {

class PhraseCountCache {
 public:
  // What one phrase costs beside its text: a list node, a map node, the
  // string's own header.
  static constexpr std::size_t ENTRY_BYTES = 128;

  explicit PhraseCountCache(std::size_t max_bytes) : max_bytes_(max_bytes) {}
  PhraseCountCache(const PhraseCountCache&) = delete;
  PhraseCountCache& operator=(const PhraseCountCache&) = delete;

  // The count kept for `phrase`, now the most recently used. Thread-safe.
  std::optional<std::int64_t> find(std::string_view phrase) {
    std::lock_guard guard(lock_);
    auto it = where_.find(phrase);
    if (it == where_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  // Keeps `count` for `phrase`, dropping the least recently used phrases
  // beyond the bound. A phrase alone above the bound is not kept.
  // Thread-safe.
  void put(std::string_view phrase, std::int64_t count) {
    const std::size_t cost = phrase.size() + ENTRY_BYTES;
    if (cost > max_bytes_) return;
    std::lock_guard guard(lock_);
    if (where_.count(phrase) != 0) return;
    order_.emplace_front(std::string(phrase), count);
    where_.emplace(order_.front().first, order_.begin());
    bytes_ += cost;
    while (bytes_ > max_bytes_) {
      const auto& last = order_.back();
      bytes_ -= last.first.size() + ENTRY_BYTES;
      where_.erase(last.first);
      order_.pop_back();
    }
  }

  std::size_t bytes() const {
    std::lock_guard guard(lock_);
    return bytes_;
  }
  std::size_t max_bytes() const { return max_bytes_; }

 private:
  using Order = std::list<std::pair<std::string, std::int64_t>>;
  const std::size_t max_bytes_;
  mutable std::mutex lock_;
  Order order_;  // most recently used first
  std::unordered_map<std::string_view, Order::iterator> where_;  // keys point into order_
  std::size_t bytes_ = 0;
};

}  // namespace morvane::retrieval
