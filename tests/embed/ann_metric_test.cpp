// The index's f16 cosine in hardware: the same distances as USearch's own
// function (up to float rounding), and in use whether an index is built or
// loaded from its file.
#include "embed/ann_metric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "embed/ann.h"
#include "embed/ann_engine.h"
#include "embed/brain_fixture.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::embed::ann_metric_test {
namespace {

namespace us = unum::usearch;
using testing::random_unit_vector;
using testing::ScopedEnv;
using testing::TestBrain;

constexpr const char* MODEL = "bge-small-en-v1.5";

std::vector<std::uint16_t> halves(const std::vector<float>& v) {
  std::vector<std::uint16_t> out;
  for (float x : v) out.push_back(us::f32_to_f16(x));
  return out;
}

// USearch's own f16 cosine of two vectors of halves.
float engine_distance(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
  auto metric = us::metric_punned_t::builtin(a.size(), us::metric_kind_t::cos_k, us::scalar_kind_t::f16_k);
  return metric(reinterpret_cast<const us::byte_t*>(a.data()), reinterpret_cast<const us::byte_t*>(b.data()));
}

float hardware_distance(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
  return cosine_distance_f16_hardware(a.data(), b.data(), a.size());
}

TEST(AnnMetricTest, HardwareF16CosineMatchesTheEngineOnEveryLength) {
  if (!ann_f16_in_hardware()) GTEST_SKIP() << "no F16C/AVX2/FMA on this CPU";
  // Lengths around the 8- and 16-wide steps and the tail loop.
  for (std::size_t dim : {1u, 2u, 7u, 8u, 9u, 15u, 16u, 17u, 23u, 24u, 31u, 33u, 383u, 384u, 385u, 768u, 1024u}) {
    for (std::uint32_t seed = 1; seed <= 5; ++seed) {
      auto a = halves(random_unit_vector(dim, seed));
      auto b = halves(random_unit_vector(dim, seed + 100));
      EXPECT_NEAR(hardware_distance(a, b), engine_distance(a, b), 2e-6f) << dim << " " << seed;
      EXPECT_NEAR(hardware_distance(a, a), 0.0f, 2e-6f) << dim;
      auto minus = halves(random_unit_vector(dim, seed));
      for (auto& h : minus) h ^= 0x8000;  // -a
      EXPECT_NEAR(hardware_distance(a, minus), 2.0f, 2e-6f) << dim;
    }
  }
  // Zero vectors, as the engine treats them.
  std::vector<std::uint16_t> zero(20, 0), one = halves(random_unit_vector(20, 3));
  EXPECT_EQ(hardware_distance(zero, zero), engine_distance(zero, zero));
  EXPECT_EQ(hardware_distance(zero, one), engine_distance(zero, one));
  EXPECT_EQ(hardware_distance(one, zero), engine_distance(one, zero));
  EXPECT_EQ(hardware_distance({}, {}), engine_distance({}, {}));
}

TEST(AnnMetricTest, BuiltAndLoadedF16IndexesUseTheHardwareFunction) {
  if (!ann_f16_in_hardware()) GTEST_SKIP() << "no F16C/AVX2/FMA on this CPU";
  ScopedEnv kind(ANN_QUANTIZATION_ENV, std::string("f16"));
  constexpr std::size_t DIM = 384;
  // A pair whose two distances differ in their last bits (the summation
  // order differs), so the distance the index reports tells which ran.
  std::vector<float> stored, query;
  float hw = 0.0f;
  for (std::uint32_t seed = 1; seed < 1000; ++seed) {
    stored = random_unit_vector(DIM, seed);
    query = random_unit_vector(DIM, seed + 5000);
    hw = hardware_distance(halves(query), halves(stored));
    if (hw != engine_distance(halves(query), halves(stored))) break;
  }
  ASSERT_NE(hw, engine_distance(halves(query), halves(stored)));

  TestBrain brain;
  brain.add({.id = "A", .text = "a", .vector = stored});
  AnnIndex built = AnnIndex::open_or_build(brain.conn(), DIM, MODEL);
  ASSERT_EQ(built.search(query, 1).at(0).distance, hw);
  built.save();
  AnnIndex loaded = AnnIndex::open_or_build(brain.conn(), DIM, MODEL);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded.search(query, 1).at(0).distance, hw);
}

}  // namespace
}  // namespace morvane::embed::ann_metric_test
