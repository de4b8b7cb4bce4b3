// The body budget and the header-block watch: room is taken before bytes are
// kept and always given back; a header block is under way from its first
// frame's type byte to its END_HEADERS frame's last, and timed from that
// frame's first byte, however the bytes are split.
#include <gtest/gtest.h>

#include <chrono>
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
  constexpr std::size_t NONE = std::string::npos;
  struct Case {
    const char* name;
    std::string bytes;
    bool in_block;
    std::uint64_t started;
    std::size_t block_at;  // where the last block's first frame begins
    std::size_t partial;   // bytes of an unfinished frame header at the end
  };
  const std::string preface = std::string(h2::PREFACE) + h2::settings();
  const std::string whole = h2::headers(1, {{":path", "/x"}}, true);
  const std::string first_block = h2::headers(1, {{":path", "/x"}}, false) + h2::data(1, "abc", true) + h2::ping(1);
  const Case cases[] = {
      {"preface and settings", preface, false, 0, NONE, 0},
      {"a whole block", preface + whole, false, 1, preface.size(), 0},
      {"HEADERS without END_HEADERS", preface + h2::frame(h2::HEADERS, 0, 1, half), true, 1, preface.size(), 0},
      {"then CONTINUATION without it", preface + h2::frame(h2::HEADERS, 0, 1, half) + h2::frame(CONTINUATION, 0, 1, ""),
       true, 1, preface.size(), 0},
      {"then CONTINUATION with it",
       preface + h2::frame(h2::HEADERS, 0, 1, half) + h2::frame(CONTINUATION, h2::FLAG_END_HEADERS, 1, rest), false, 1,
       preface.size(), 0},
      {"then the start of CONTINUATION's frame header",
       preface + h2::frame(h2::HEADERS, 0, 1, half) + h2::frame(CONTINUATION, h2::FLAG_END_HEADERS, 1, rest).substr(0, 8),
       true, 1, preface.size(), 8},
      {"END_HEADERS frame cut short",
       preface + h2::frame(h2::HEADERS, h2::FLAG_END_HEADERS, 1, block).substr(0, 9 + 2), true, 1, preface.size(), 0},
      {"a frame header cut after its type", preface + whole.substr(0, 4), true, 1, preface.size(), 4},
      {"a frame header cut before its type", preface + whole.substr(0, 3), false, 0, NONE, 3},
      {"DATA and PING around two blocks", preface + first_block + h2::frame(h2::HEADERS, 0, 3, half), true, 2,
       preface.size() + first_block.size(), 0},
  };
  // Each piece arrives a second after the one before.
  const auto start = http::HeaderBlockWatch::clock::time_point{} + std::chrono::hours(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t piece : {c.bytes.size(), std::size_t{1}, std::size_t{7}}) {
      http::HeaderBlockWatch watch;
      for (std::size_t at = 0; at < c.bytes.size(); at += piece) {
        const std::string part = c.bytes.substr(at, piece);
        watch.feed(reinterpret_cast<const std::uint8_t*>(part.data()), part.size(),
                   start + std::chrono::seconds(at / piece));
      }
      EXPECT_EQ(watch.in_block(), c.in_block) << "pieces of " << piece;
      EXPECT_EQ(watch.blocks_started(), c.started) << "pieces of " << piece;
      EXPECT_EQ(watch.partial_frame_header(), c.partial) << "pieces of " << piece;
      if (c.block_at != NONE) {
        EXPECT_EQ(watch.block_since(), start + std::chrono::seconds(c.block_at / piece))
            << "pieces of " << piece << ": from the arrival of the block's first byte";
      }
    }
  }
}

}  // namespace
}  // namespace morvane::remote
