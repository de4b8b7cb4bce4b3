// The embedding blob and cosine similarity.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/util/error.h"
#include "embed/blob.h"

namespace morvane::embed {
namespace {

// Pins the byte form of a stored embedding and the results of cosine_similarity. Encoding is
// compared with literal bytes, decoding is fed encoder output or zero-filled blobs, and refused
// blobs are checked by their exact message. The cosine cases include unequal lengths, zero vectors
// and NaN, which give a value instead of an error.
TEST(BlobTest, EncodeIsLittleEndianFloatsWithoutHeader) {
  EXPECT_EQ(encode_embedding(std::vector<float>{1.0f}), (std::vector<unsigned char>{0x00, 0x00, 0x80, 0x3F}));
  EXPECT_EQ(encode_embedding(std::vector<float>{-2.0f, 0.5f}),
            (std::vector<unsigned char>{0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x3F}));
  EXPECT_TRUE(encode_embedding(std::vector<float>{}).empty());
}

TEST(BlobTest, RoundTripKeepsEveryBit) {
  // -0.0f equals 0.0f by value, so a lost sign needs signbit to show. 1.5e-42f is subnormal and
  // would become zero if small values were flushed; the second encoding compares that bit for bit.
  std::vector<float> v = {0.0f, -0.0f, 1.5e-42f, std::numeric_limits<float>::infinity(), 3.14159f, -1e30f};
  auto back = decode_embedding(encode_embedding(v));
  ASSERT_EQ(back.size(), v.size());
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(std::signbit(back[i]), std::signbit(v[i]));
  EXPECT_EQ(encode_embedding(back), encode_embedding(v));
}

TEST(BlobTest, DecodeTable) {
  struct Case {
    std::size_t bytes;
    // With nullopt the blob's own length decides; a value must equal bytes / 4. So 1532 bytes are
    // 383 floats and fail against 384, while 7 bytes fail on the multiple of 4 whether or not a
    // dimension is given.
    std::optional<std::size_t> expected;
    std::optional<std::size_t> floats;  // nullopt: fails with `error`
    const char* error;
  } cases[] = {
      {8, std::nullopt, 2, ""},
      {8, 2, 2, ""},
      {8, 3, std::nullopt, "embedding blob dim 2 does not match expected 3"},
      {7, std::nullopt, std::nullopt, "embedding blob length 7 not a multiple of 4"},
      {7, 2, std::nullopt, "embedding blob length 7 not a multiple of 4"},
      {0, std::nullopt, 0, ""},
      {0, 0, 0, ""},
      {0, 384, std::nullopt, "embedding blob dim 0 does not match expected 384"},
      {1532, 384, std::nullopt, "embedding blob dim 383 does not match expected 384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    std::vector<unsigned char> blob(c.bytes, 0);
    if (c.floats) {
      EXPECT_EQ(decode_embedding(blob, c.expected).size(), *c.floats);
    } else {
      try {
        decode_embedding(blob, c.expected);
        ADD_FAILURE() << "expected an error";
      } catch (const morvane::Error& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    }
  }
}

TEST(CosineTest, Table) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> a, b;
    float expected;
  } cases[] = {
      {{1, 0}, {0, 1}, 0.0f},
      {{1, 0}, {1, 0}, 1.0f},
      {{1, 0}, {-1, 0}, -1.0f},
      {{1, 2}, {1, 2, 3}, 0.0f},
      {{0, 0}, {1, 1}, 0.0f},
      {{1, 1}, {0, 0}, 0.0f},
      {{}, {}, 0.0f},
      {{1, 0}, {0.8f, 0.6f}, 0.8f},
      {{3, 4}, {6, 8}, 1.0f},
  };
  for (const auto& c : cases) {
    // Length cancels out: (3,4) with (6,8) is 50 / (5 * 10) = 1. A zero vector gives 0, not a
    // division by zero.
    EXPECT_FLOAT_EQ(cosine_similarity(c.a, c.b), c.expected);
  }
  // The exact float result of (1,0)·(0.8,0.6): 0.8f / (1 * sqrt(0.64f+0.36f)).
  EXPECT_EQ(cosine_similarity(std::vector<float>{1, 0}, std::vector<float>{0.8f, 0.6f}), 0.8f);
  std::vector<float> v = {0.3f, -1.7f, 2.2f, 0.01f};
  EXPECT_NEAR(cosine_similarity(v, v), 1.0f, 1e-6f);
  // Kept out of the table because NaN compares unequal even to itself.
  EXPECT_TRUE(std::isnan(cosine_similarity(std::vector<float>{nan, 1}, std::vector<float>{1, 1})));
}

}  // namespace
}  // namespace morvane::embed
