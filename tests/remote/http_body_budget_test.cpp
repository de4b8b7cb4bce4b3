// The body budget and the header-block watch: room is taken before bytes are
// kept and always given back; a header block is under way exactly from its
// first frame's first byte to its END_HEADERS frame's last, however the
// bytes are split.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/h2_frames.h"
#include "remote/http/body_budget.h"
#include "remote/http/header_block_watch.h"

namespace morvane::remote {
namespace {

TEST(BodyBudget, RoomIsTakenBeforeBytesAndGivenBackWhateverHappens) {
  auto budget = std::make_shared<http::BodyBudget>(100);
  {
    http::BodyBuffer declared(budget);
    EXPECT_TRUE(declared.reserve(60));
    EXPECT_EQ(budget->in_use(), 60u);
    http::BodyBuffer second(budget);
    EXPECT_FALSE(second.reserve(41)) << "past the budget";
    EXPECT_EQ(budget->in_use(), 60u) << "a refusal takes nothing";
    // Growing without a declared length: doubling stops at the ceiling, and
    // the exact need is tried when doubling does not fit.
    EXPECT_TRUE(second.append(std::string(10, 'a'), 1000));
    EXPECT_TRUE(second.append(std::string(25, 'b'), 1000));
    EXPECT_EQ(second.size(), 35u);
    EXPECT_LE(budget->in_use(), 100u);
    EXPECT_FALSE(second.append(std::string(10, 'c'), 1000)) << "needs 105 in all";
    EXPECT_EQ(second.size(), 35u) << "nothing appended";
    std::string taken = second.take();
    EXPECT_EQ(taken, std::string(10, 'a') + std::string(25, 'b'));
    EXPECT_GE(budget->in_use(), 95u) << "the room stays while the taker holds the bytes";
    http::BodyBuffer moved = std::move(declared);
    EXPECT_EQ(moved.room(), 60u);
    moved.clear();
    EXPECT_EQ(budget->in_use(), second.room());
  }
  EXPECT_EQ(budget->in_use(), 0u) << "destruction gives everything back";
}

TEST(HeaderBlockWatch, FollowsBlocksAcrossAnySplitOfTheBytes) {
  namespace h2 = e2e::h2;
  const std::string block = h2::header_block({{":method", "GET"}, {":path", "/x"}});
  const std::string half = block.substr(0, block.size() / 2);
  const std::string rest = block.substr(block.size() / 2);
  constexpr std::uint8_t CONTINUATION = 0x9;
  struct Case {
    const char* name;
    std::string bytes;
    bool in_block;
    std::uint64_t started;
  };
  const std::string preface = std::string(h2::PREFACE) + h2::settings();
  const Case cases[] = {
      {"preface and settings", preface, false, 0},
      {"a whole block", preface + h2::headers(1, {{":path", "/x"}}, true), false, 1},
      {"HEADERS without END_HEADERS", preface + h2::frame(h2::HEADERS, 0, 1, half), true, 1},
      {"then CONTINUATION without it", preface + h2::frame(h2::HEADERS, 0, 1, half) + h2::frame(CONTINUATION, 0, 1, ""),
       true, 1},
      {"then CONTINUATION with it",
       preface + h2::frame(h2::HEADERS, 0, 1, half) + h2::frame(CONTINUATION, h2::FLAG_END_HEADERS, 1, rest), false, 1},
      {"END_HEADERS frame cut short",
       preface + h2::frame(h2::HEADERS, h2::FLAG_END_HEADERS, 1, block).substr(0, 9 + 2), true, 1},
      {"DATA and PING around two blocks",
       preface + h2::headers(1, {{":path", "/x"}}, false) + h2::data(1, "abc", true) + h2::ping(1) +
           h2::frame(h2::HEADERS, 0, 3, half),
       true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
      http::HeaderBlockWatch watch;
      for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
        const std::string part = c.bytes.substr(at, piece);
        watch.feed(reinterpret_cast<const std::uint8_t*>(part.data()), part.size());
      }
      EXPECT_EQ(watch.in_block(), c.in_block) << "pieces of " << piece;
      EXPECT_EQ(watch.blocks_started(), c.started) << "pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace morvane::remote
