// The asynchronous runtime of a server run: an io_context driven by one
// thread per CPU for all network I/O, and a pool of blocking threads for
// brain work that grows on demand up to its bound.
#pragma once

#include <boost/asio/io_context.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "remote/blocking_pool.h"

namespace morvane::remote {

class Runtime {
 public:
  // Starts the I/O threads (`io_threads` 0: one per CPU) and a blocking pool
  // of at most bounded_blocking_threads(max_blocking_threads) threads, one of
  // them at once. Throws (std::system_error, std::bad_alloc) when a thread
  // cannot be started; nothing is left running then.
  Runtime(std::size_t max_blocking_threads, std::size_t io_threads = 0);
  // Stops everything (see shutdown()).
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() { return io_; }
  // Queues `task` on the blocking pool. Thread-safe.
  void run_blocking(std::function<void()> task);
  const BlockingPool& blocking_pool() const { return blocking_; }

  // Stops the I/O threads, then waits for every task already queued on the
  // blocking pool to finish. Idempotent; call from a thread of neither kind.
  void shutdown();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  BlockingPool blocking_;
  std::vector<std::thread> io_threads_;
  bool stopped_ = false;
};

}  // namespace morvane::remote
