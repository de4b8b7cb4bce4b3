// The pool of threads that run blocking brain work. It starts with one thread
// and grows only while tasks wait and every thread is busy, up to its bound:
// a large bound costs nothing until the load asks for it, and a machine that
// cannot give another thread leaves the task queued for the threads it has.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane::remote {

// The most blocking threads this process may have, given the number asked
// for: at least 1, and no more than the system's thread limits allow (the
// kernel's threads-max, the soft RLIMIT_NPROC, and what a thread pool can
// count). Reads /proc and getrlimit; thread-safe.
std::size_t bounded_blocking_threads(std::size_t requested);

class BlockingPool {
 public:
  // Starts a thread running `body`; throws (std::system_error, ...) when the
  // system refuses. Replaceable so tests can refuse on purpose.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // Starts the first thread at once; throws whatever starting it throws, so a
  // pool that exists can always run its tasks. `max_threads` 0 counts as 1.
  explicit BlockingPool(std::size_t max_threads, ThreadStarter start = nullptr);
  // Runs what is queued, then stops (see join()).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `task`; starts another thread when no thread is free and the bound
  // allows it. Never throws for lack of threads. A task's exception is
  // swallowed. Thread-safe.
  void post(std::function<void()> task);

  // Lets the threads finish every task queued (including tasks those tasks
  // queue), then joins them. Tasks posted after that are dropped. Idempotent;
  // never call from a pool thread.
  void join();

  // Threads started so far. Thread-safe.
  std::size_t threads() const;
  std::size_t max_threads() const { return max_; }

 private:
  void work();
  // Called with `mutex_` held; false when the system refused.
  bool start_thread();

  const std::size_t max_;
  ThreadStarter start_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;  // threads not running a task
  bool stopping_ = false;
  bool joined_ = false;
};

}  // namespace morvane::remote
