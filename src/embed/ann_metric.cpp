#include "embed/ann_metric.h"

#include <cmath>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace morvane::embed {

namespace us = unum::usearch;

#if defined(__x86_64__)

namespace {

constexpr std::size_t LANES = 8;

__attribute__((target("avx2,fma,f16c"))) float horizontal_sum(__m256 v) {
  __m128 low = _mm256_castps256_ps128(v);
  __m128 high = _mm256_extractf128_ps(v, 1);
  __m128 sum = _mm_add_ps(low, high);
  sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
  sum = _mm_add_ss(sum, _mm_movehdup_ps(sum));
  return _mm_cvtss_f32(sum);
}

__attribute__((target("avx2,fma,f16c"))) __m256 load_halves(const std::uint16_t* p) {
  return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// The signature USearch calls a stateless metric with: two vector addresses
// and the number of components.
float cosine_f16_entry(std::size_t a, std::size_t b, std::size_t dim) {
  return cosine_distance_f16_hardware(reinterpret_cast<const std::uint16_t*>(a),
                                      reinterpret_cast<const std::uint16_t*>(b), dim);
}

}  // namespace

__attribute__((target("avx2,fma,f16c"))) float cosine_distance_f16_hardware(const std::uint16_t* a,
                                                                             const std::uint16_t* b,
                                                                             std::size_t dim) {
  // Two sets of accumulators, so consecutive multiply-adds do not wait for
  // each other.
  __m256 ab0 = _mm256_setzero_ps(), aa0 = _mm256_setzero_ps(), bb0 = _mm256_setzero_ps();
  __m256 ab1 = _mm256_setzero_ps(), aa1 = _mm256_setzero_ps(), bb1 = _mm256_setzero_ps();
  std::size_t i = 0;
  for (; i + 2 * LANES <= dim; i += 2 * LANES) {
    __m256 x0 = load_halves(a + i), y0 = load_halves(b + i);
    __m256 x1 = load_halves(a + i + LANES), y1 = load_halves(b + i + LANES);
    ab0 = _mm256_fmadd_ps(x0, y0, ab0);
    aa0 = _mm256_fmadd_ps(x0, x0, aa0);
    bb0 = _mm256_fmadd_ps(y0, y0, bb0);
    ab1 = _mm256_fmadd_ps(x1, y1, ab1);
    aa1 = _mm256_fmadd_ps(x1, x1, aa1);
    bb1 = _mm256_fmadd_ps(y1, y1, bb1);
  }
  if (i + LANES <= dim) {
    __m256 x = load_halves(a + i), y = load_halves(b + i);
    ab0 = _mm256_fmadd_ps(x, y, ab0);
    aa0 = _mm256_fmadd_ps(x, x, aa0);
    bb0 = _mm256_fmadd_ps(y, y, bb0);
    i += LANES;
  }
  float ab = horizontal_sum(_mm256_add_ps(ab0, ab1));
  float aa = horizontal_sum(_mm256_add_ps(aa0, aa1));
  float bb = horizontal_sum(_mm256_add_ps(bb0, bb1));
  for (; i < dim; ++i) {
    float x = _cvtsh_ss(a[i]);
    float y = _cvtsh_ss(b[i]);
    ab += x * y;
    aa += x * x;
    bb += y * y;
  }
  // As USearch's own cosine: two zero vectors are at distance 0, a zero
  // vector and another at 1.
  if (aa == 0.0f && bb == 0.0f) return 0.0f;
  if (aa == 0.0f || bb == 0.0f) return 1.0f;
  return 1.0f - ab / (std::sqrt(aa) * std::sqrt(bb));
}

bool ann_f16_in_hardware() {
  // The checks include the operating system's support for the AVX state.
  // F16C is read from CPUID itself: not every compiler's
  // __builtin_cpu_supports knows its name.
  static const bool supported = [] {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    const bool f16c = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
    return f16c && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return supported;
}

us::metric_punned_t ann_metric(std::size_t dim, us::scalar_kind_t kind) {
  if (kind == us::scalar_kind_t::f16_k && ann_f16_in_hardware()) {
    return us::metric_punned_t::stateless(dim, reinterpret_cast<std::uintptr_t>(&cosine_f16_entry),
                                          us::metric_punned_signature_t::array_array_size_k, us::metric_kind_t::cos_k,
                                          kind);
  }
  return us::metric_punned_t::builtin(dim, us::metric_kind_t::cos_k, kind);
}

#else  // not x86-64: USearch's own functions everywhere

float cosine_distance_f16_hardware(const std::uint16_t*, const std::uint16_t*, std::size_t) { return 1.0f; }

bool ann_f16_in_hardware() { return false; }

us::metric_punned_t ann_metric(std::size_t dim, us::scalar_kind_t kind) {
  return us::metric_punned_t::builtin(dim, us::metric_kind_t::cos_k, kind);
}

#endif

}  // namespace morvane::embed
