/*
 * Starts the threads that drive one io_context and hands blocking tasks to a separate pool;
 * shutdown joins the I/O threads before the pool, and later calls return at once.
 */
#include "remote/runtime.h"

#include <algorithm>

namespace morvane::remote {

Runtime::Runtime(std::size_t max_blocking_threads, std::size_t io_threads)
    : work_(boost::asio::make_work_guard(io_)), blocking_(bounded_blocking_threads(max_blocking_threads)) {
  std::size_t n = io_threads ? io_threads : std::max(1u, std::thread::hardware_concurrency());
  try {
    for (std::size_t i = 0; i < n; ++i) {
      io_threads_.emplace_back([this] {
        for (;;) {
          try {
            io_.run();
            return;
          } catch (...) {
            // A handler must never take an I/O thread down; keep serving.
          }
        }
      });
    }
  } catch (...) {
    // The destructor does not run when a constructor throws, and destroying a joinable std::thread
    // ends the process, so threads already started are joined here.
    shutdown();
    throw;
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::run_blocking(std::function<void()> task) { blocking_.post(std::move(task)); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : io_threads_) {
    if (t.joinable()) t.join();
  }
  blocking_.join();
}

}  // namespace morvane::remote
