#include "remote/blocking_pool.h"

#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <string>

#include "core/util/fs.h"
#include "core/util/numbers.h"
#include "core/util/text.h"

namespace morvane::remote {

namespace {

// The kernel's limit on threads in the whole system.
constexpr const char* THREADS_MAX_FILE = "/proc/sys/kernel/threads-max";

std::optional<std::uint64_t> read_number_file(const char* path) {
  auto text = util::read_file_nofollow(path, 64);
  if (!text) return std::nullopt;
  return util::parse_u64(util::trim(*text));
}

}  // namespace

std::size_t bounded_blocking_threads(std::size_t requested) {
  std::uint64_t bound = std::max<std::size_t>(requested, 1);
  if (auto threads_max = read_number_file(THREADS_MAX_FILE); threads_max && *threads_max > 0) {
    bound = std::min(bound, *threads_max);
  }
  struct rlimit nproc {};
  if (::getrlimit(RLIMIT_NPROC, &nproc) == 0 && nproc.rlim_cur != RLIM_INFINITY && nproc.rlim_cur > 0) {
    bound = std::min<std::uint64_t>(bound, nproc.rlim_cur);
  }
  return static_cast<std::size_t>(bound);
}

BlockingPool::BlockingPool(std::size_t max_threads, ThreadStarter start)
    : max_(std::max<std::size_t>(max_threads, 1)), start_(std::move(start)) {
  if (!start_) start_ = [](std::function<void()> body) { return std::thread(std::move(body)); };
  std::lock_guard lock(mutex_);
  threads_.push_back(start_([this] { work(); }));
  ++idle_;
}

BlockingPool::~BlockingPool() { join(); }

bool BlockingPool::start_thread() {
  try {
    threads_.push_back(start_([this] { work(); }));
    ++idle_;
    return true;
  } catch (...) {
    // Out of threads or memory for a stack: the queued task waits for one of
    // the threads already running.
    return false;
  }
}

void BlockingPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (joined_) return;
    queue_.push_back(std::move(task));
    // Every thread not running a task (still starting, waiting, or woken but
    // not yet holding its task) will take one queued task: start another only
    // for a task that none of them will take.
    if (!stopping_ && queue_.size() > idle_ && threads_.size() < max_) start_thread();
  }
  wake_.notify_one();
}

void BlockingPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) {  // stopping, and nothing left to run
      --idle_;
      return;
    }
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    --idle_;
    lock.unlock();
    try {
      task();
    } catch (...) {
      // Tasks answer their own failures; nothing may escape a pool thread.
    }
    task = nullptr;  // its captures go before the lock is taken again
    lock.lock();
    ++idle_;
  }
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  // Threads are only started by post() under the lock, and post() keeps
  // working while the last tasks run (they may queue more); once every
  // thread has left, nothing is started any more.
  for (;;) {
    std::thread t;
    {
      std::lock_guard lock(mutex_);
      if (threads_.empty()) {
        joined_ = true;
        queue_.clear();
        return;
      }
      t = std::move(threads_.back());
      threads_.pop_back();
    }
    if (t.joinable()) t.join();
  }
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

}  // namespace morvane::remote
