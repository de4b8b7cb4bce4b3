// The USearch side of an AnnIndex: the dense index and the gate that bounds
// how many threads use it at once. USearch hands every add and search a
// per-thread context from a fixed pool and fails the call when none is free,
// so every call first takes a token from the gate (waiting when all are in
// use). Included by the index itself, by tests and by benchmarks that compare
// with direct USearch calls.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>

#include <usearch/index_dense.hpp>

namespace morvane::embed {

struct AnnEngine {
  unum::usearch::index_dense_t index;

  // Thread contexts reserved in the index (and tokens in the gate).
  std::size_t contexts = 0;
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  std::size_t free_contexts = 0;

  // Set when the index was dropped from the registry and its files deleted;
  // a dropped index is never written back.
  std::atomic<bool> files_dropped{false};
};

// Holds one thread context of an engine for its lifetime.
class AnnContextToken {
 public:
  explicit AnnContextToken(AnnEngine& engine);
  ~AnnContextToken();
  AnnContextToken(const AnnContextToken&) = delete;
  AnnContextToken& operator=(const AnnContextToken&) = delete;

 private:
  AnnEngine& engine_;
};

// The number of thread contexts every index reserves: the hardware
// concurrency, at least 16 (the bulk-add workers).
std::size_t ann_thread_contexts();

// Takes the message out of a USearch error (an unread error_t throws from its
// destructor); "" when there was none.
std::string take_usearch_error(unum::usearch::error_t& error);

}  // namespace morvane::embed
