// The distance function of the vector index: cosine distance over the
// index's scalar kind.
//
// USearch is built without its SIMD kernel library, so its own 16-bit float
// cosine widens every half to a float in software, one at a time: an f16
// index (the default) was 2.5 times slower to build and search than an f32
// one. On a CPU with F16C, AVX2 and FMA (checked at run time) the f16
// cosine here widens eight halves per instruction instead. Every other
// kind, and f16 on other CPUs, keeps USearch's own function.
//
// Only the index's internal ordering depends on these distances; stored
// vectors are compared elsewhere with cosine_similarity (blob.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include <usearch/index_plugins.hpp>

namespace morvane::embed {

// The metric for an index of `dim` components stored as `kind`.
unum::usearch::metric_punned_t ann_metric(std::size_t dim, unum::usearch::scalar_kind_t kind);

// True when this CPU runs the hardware f16 cosine.
bool ann_f16_in_hardware();

// The hardware f16 cosine distance of two vectors of `dim` halves:
// 1 - a.b / (|a| |b|), 0 when both are zero, 1 when one is. Call only when
// ann_f16_in_hardware().
float cosine_distance_f16_hardware(const std::uint16_t* a, const std::uint16_t* b, std::size_t dim);

}  // namespace morvane::embed
