// Turns on a database file's WAL index: who may open a file beside whom.
#include "brain/wal_index_claim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

#include "support/wait_until.h"

namespace morvane::brain {
namespace {

using Clock = std::chrono::steady_clock;

constexpr FileIdentity FILE_A{1, 100};
constexpr FileIdentity FILE_B{1, 200};

std::optional<WalIndexClaim> take_on_another_thread(const FileIdentity& file, WalIndexUse use) {
  return std::async(std::launch::async, [&] { return WalIndexClaim::take(file, use, Clock::now()); }).get();
}

TEST(WalIndexClaim, TurnsOfTheTwoKindsNeverOverlapOnOneFile) {
  enum class Holder { OtherThread, ThisThread };
  struct Case {
    const char* name;
    Holder holder;
    WalIndexUse held;
    WalIndexUse asked;
    bool granted;
  };
  const Case cases[] = {
      {"ordinary beside ordinary", Holder::OtherThread, WalIndexUse::Ordinary, WalIndexUse::Ordinary, true},
      {"read-only beside read-only", Holder::OtherThread, WalIndexUse::ReadOnly, WalIndexUse::ReadOnly, true},
      {"ordinary beside read-only", Holder::OtherThread, WalIndexUse::ReadOnly, WalIndexUse::Ordinary, false},
      {"read-only beside ordinary", Holder::OtherThread, WalIndexUse::Ordinary, WalIndexUse::ReadOnly, false},
      {"ordinary after its own ordinary", Holder::ThisThread, WalIndexUse::Ordinary, WalIndexUse::Ordinary, true},
      {"read-only after its own read-only", Holder::ThisThread, WalIndexUse::ReadOnly, WalIndexUse::ReadOnly, true},
      {"ordinary after its own read-only", Holder::ThisThread, WalIndexUse::ReadOnly, WalIndexUse::Ordinary, false},
      {"read-only after its own ordinary", Holder::ThisThread, WalIndexUse::Ordinary, WalIndexUse::ReadOnly, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<WalIndexClaim> held = c.holder == Holder::OtherThread
                                            ? take_on_another_thread(FILE_A, c.held)
                                            : WalIndexClaim::take(FILE_A, c.held, Clock::now());
    ASSERT_TRUE(held.has_value());
    // A thread never waits for itself: it is answered long before the
    // deadline. Another thread's turn is only looked at, not waited for.
    const auto deadline = c.holder == Holder::ThisThread ? Clock::now() + testing::HANG_GUARD : Clock::now();
    std::optional<WalIndexClaim> asked = WalIndexClaim::take(FILE_A, c.asked, deadline);
    EXPECT_EQ(asked.has_value(), c.granted);
    if (c.holder == Holder::ThisThread) EXPECT_LT(Clock::now(), deadline);
    // Another file is another matter.
    EXPECT_TRUE(WalIndexClaim::take(FILE_B, c.asked, Clock::now()).has_value());
    asked.reset();
    held.reset();
    // Once both turns are over, either kind may begin.
    EXPECT_TRUE(take_on_another_thread(FILE_A, WalIndexUse::ReadOnly).has_value());
    EXPECT_TRUE(take_on_another_thread(FILE_A, WalIndexUse::Ordinary).has_value());
  }
}

// An ordinary open that waits begins as soon as the read-only turn ends.
TEST(WalIndexClaim, AWaitingTurnBeginsWhenTheOtherKindEnds) {
  std::optional<WalIndexClaim> reading = WalIndexClaim::take(FILE_A, WalIndexUse::ReadOnly, Clock::now());
  ASSERT_TRUE(reading.has_value());
  std::atomic<bool> released{false};
  auto waiter = std::async(std::launch::async, [&] {
    std::optional<WalIndexClaim> claim =
        WalIndexClaim::take(FILE_A, WalIndexUse::Ordinary, Clock::now() + testing::HANG_GUARD);
    return claim.has_value() && released.load();
  });
  released = true;
  reading.reset();
  EXPECT_TRUE(waiter.get()) << "the ordinary turn began only once the read-only one had ended";
}

}  // namespace
}  // namespace morvane::brain
