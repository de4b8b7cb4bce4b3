// The per-connection deadline: a re-arm that keeps the pending wait must
// still expire at the new time, an earlier deadline must not wait for the
// older wait, and disarm/cancel must release the connection the wait holds.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <chrono>
#include <memory>

#include "remote/http/session_common.h"

namespace morvane::remote {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class DeadlineTest : public ::testing::Test {
 protected:
  // Runs the context until `done` holds or `limit` passes.
  template <class Pred>
  void run_until(Pred done, std::chrono::milliseconds limit = 5s) {
    const auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end) {
      ioc_.restart();
      ioc_.run_for(5ms);
    }
  }

  boost::asio::io_context ioc_;
  http::Deadline deadline_{ioc_.get_executor()};
  std::shared_ptr<int> conn_ = std::make_shared<int>(0);  // stands for the connection
  int fired_ = 0;
  Clock::time_point fired_at_{};

  std::function<void()> count() {
    return [this] {
      ++fired_;
      fired_at_ = Clock::now();
    };
  }
};

TEST_F(DeadlineTest, LaterReArmKeepsThePendingWaitButExpiresAtTheNewTime) {
  deadline_.arm(100ms, conn_, count());
  run_until([] { return false; }, 30ms);
  const auto rearmed = Clock::now();
  deadline_.arm(400ms, conn_, count());
  run_until([this] { return fired_ > 0; });
  ASSERT_EQ(fired_, 1);
  EXPECT_GE(fired_at_ - rearmed, 400ms) << "the first wait ended, but the deadline had moved";
  run_until([] { return false; }, 100ms);
  EXPECT_EQ(fired_, 1);
}

TEST_F(DeadlineTest, EarlierReArmDoesNotWaitForTheOlderWait) {
  deadline_.arm(std::chrono::minutes(10), conn_, count());
  const auto rearmed = Clock::now();
  deadline_.arm(50ms, conn_, count());
  run_until([this] { return fired_ > 0; });
  ASSERT_EQ(fired_, 1);
  EXPECT_GE(fired_at_ - rearmed, 50ms);
  EXPECT_LT(fired_at_ - rearmed, 5s);
}

TEST_F(DeadlineTest, OnlyTheLastCallbackRuns) {
  int first = 0;
  deadline_.arm(30ms, conn_, [&] { ++first; });
  deadline_.arm(60ms, conn_, count());
  run_until([this] { return fired_ > 0; });
  EXPECT_EQ(first, 0);
  EXPECT_EQ(fired_, 1);
}

TEST_F(DeadlineTest, DisarmAndCancelNeverExpireAndReleaseTheConnection) {
  struct Case {
    const char* name;
    std::chrono::milliseconds after;
    bool cancel;
  };
  for (const Case& c : {Case{"disarm: the wait ends quietly", 50ms, false},
                        Case{"cancel: the wait ends at once", std::chrono::minutes(10), true}}) {
    SCOPED_TRACE(c.name);
    fired_ = 0;
    conn_ = std::make_shared<int>(0);
    std::weak_ptr<int> watch = conn_;
    deadline_.arm(c.after, conn_, count());
    conn_.reset();
    ASSERT_FALSE(watch.expired()) << "the pending wait holds the connection";
    if (c.cancel) {
      deadline_.cancel();
    } else {
      deadline_.disarm();
    }
    run_until([&] { return watch.expired(); });
    EXPECT_TRUE(watch.expired());
    run_until([] { return false; }, 100ms);
    EXPECT_EQ(fired_, 0);
  }
}

TEST_F(DeadlineTest, ArmAfterDisarmExpiresOnce) {
  // Re-armed while the disarmed wait is still pending, and after it ended.
  for (bool wait_first : {false, true}) {
    SCOPED_TRACE(wait_first ? "after the old wait ended" : "while the old wait is pending");
    fired_ = 0;
    deadline_.arm(50ms, conn_, count());
    deadline_.disarm();
    if (wait_first) run_until([] { return false; }, 100ms);
    ASSERT_EQ(fired_, 0);
    const auto rearmed = Clock::now();
    deadline_.arm(150ms, conn_, count());
    run_until([this] { return fired_ > 0; });
    ASSERT_EQ(fired_, 1);
    EXPECT_GE(fired_at_ - rearmed, 150ms);
    run_until([] { return false; }, 100ms);
    EXPECT_EQ(fired_, 1);
  }
}

}  // namespace
}  // namespace morvane::remote
