// The blocking pool: one thread at start, growth only while tasks wait, its
// bound, a system that refuses threads, and the drain at join.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "remote/blocking_pool.h"
#include "remote/runtime.h"

namespace morvane::remote {
namespace {

// Tasks that report their start and then wait until released.
class Gate {
 public:
  // The returned task keeps a pointer to this gate, so the gate must outlive each task made from
  // it. Waiting releases the mutex, which lets several tasks sit in the same gate at once.
  std::function<void()> task() {
    return [this] {
      std::unique_lock lock(mutex_);
      ++started_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
      ++finished_;
      cv_.notify_all();
    };
  }
  // Waits for at least n, since the count may already have passed n by the time the caller looks.
  void wait_started(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return started_ >= n; });
  }
  void wait_finished(int n) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return finished_ >= n; });
  }
  int started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  // The gate is never closed again, so a task that starts after this call passes straight through.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int started_ = 0;
  int finished_ = 0;
  bool open_ = false;
};

TEST(BlockingPool, StartsWithOneThreadAndGrowsOnlyAsTasksWait) {
  BlockingPool pool(10);
  EXPECT_EQ(pool.threads(), 1u);
  Gate gate;
  // Each task blocks in the gate, so no thread comes free to take a second one and the pool has to
  // grow for each.
  for (int i = 0; i < 3; ++i) pool.post(gate.task());
  gate.wait_started(3);
  EXPECT_EQ(pool.threads(), 3u) << "three waiting tasks need three threads, not ten";
  gate.open();
  // The gate is declared after the pool and so is destroyed before it; the tasks must be past the
  // gate before the test returns.
  gate.wait_finished(3);
}

TEST(BlockingPool, NeverExceedsItsBoundAndRunsTheRestLater) {
  BlockingPool pool(3);
  Gate gate;
  for (int i = 0; i < 5; ++i) pool.post(gate.task());
  gate.wait_started(3);
  EXPECT_EQ(pool.threads(), 3u);
  // All three threads are held in the gate, so exactly three tasks can have started and the other
  // two must still be queued.
  EXPECT_EQ(gate.started(), 3);
  gate.open();
  gate.wait_finished(5);
  EXPECT_EQ(pool.threads(), 3u);
}

TEST(BlockingPool, ThreadsRefusedLaterLeaveTasksQueuedForTheThreadsThereAre) {
  std::atomic<int> granted{0};
  BlockingPool pool(8, [&](std::function<void()> body) {
    // The counter yields its previous value, so the first two requests get a thread and later ones
    // are refused. Construction uses the first of them.
    if (granted.fetch_add(1) >= 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(body));
  });
  Gate gate;
  for (int i = 0; i < 6; ++i) EXPECT_NO_THROW(pool.post(gate.task()));
  gate.wait_started(2);
  EXPECT_EQ(pool.threads(), 2u);
  gate.open();
  gate.wait_finished(6);
}

TEST(BlockingPool, FirstThreadRefusedFailsConstruction) {
  // The return type is spelled out because the body only throws, and it would otherwise be deduced
  // as void.
  auto refuse = [](std::function<void()>) -> std::thread {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  EXPECT_THROW(BlockingPool(4, refuse), std::system_error);
}

TEST(BlockingPool, JoinRunsEverythingQueuedIncludingWhatTasksQueue) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool(2);
    Gate gate;
    pool.post(gate.task());
    // One thread is now known to be held in the gate, so tasks are still outstanding when the rest
    // are posted.
    gate.wait_started(1);
    for (int i = 0; i < 20; ++i) {
      // Each of the 20 tasks posts one more, which makes 40 runs. Some of those inner posts may
      // come while join is already draining, so the pool must go on accepting work until the queue
      // is empty.
      pool.post([&] {
        ++ran;
        pool.post([&] { ++ran; });
      });
    }
    gate.open();
    pool.join();
    EXPECT_EQ(ran.load(), 40);
    pool.post([&] { ++ran; });  // after join: dropped, not run
  }
  EXPECT_EQ(ran.load(), 40);
}

TEST(BlockingPool, BoundIsAtLeastOneAndWithinTheSystemThreadLimit) {
  EXPECT_EQ(bounded_blocking_threads(0), 1u);
  EXPECT_EQ(bounded_blocking_threads(4), 4u);
  const std::size_t huge = bounded_blocking_threads(std::size_t{1} << 31);
  EXPECT_GE(huge, 1u);
  EXPECT_LT(huge, std::size_t{1} << 31) << "no system gives two billion threads";
  // The largest possible request gives the same bound as two to the power of 31, so both are cut
  // to one limit and neither wraps around.
  EXPECT_EQ(bounded_blocking_threads(~std::size_t{0}), huge);
}

TEST(BlockingPool, RuntimeWithALargeBoundStartsOneBlockingThread) {
  Runtime rt(5000, 2);
  EXPECT_EQ(rt.blocking_pool().threads(), 1u);
  EXPECT_GE(rt.blocking_pool().max_threads(), 1u);
  std::atomic<bool> ran{false};
  rt.run_blocking([&] { ran = true; });
  rt.shutdown();
  // Read only after shutdown, by which time the posted work must have run.
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace morvane::remote
