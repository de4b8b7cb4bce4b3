// Vector index: search throughput and recall@10 at 10k and 100k vectors of
// 384 dimensions, for the two float scalar kinds (f16, the default, and
// f32) on the same data; our AnnIndex::search side by side with a direct
// USearch search on the same index; and the build time of each index with
// the processor time it used ("cores" = processor seconds per wall second,
// so a build that keeps every core busy shows the core count); and the
// load of a saved 100k f16 index with and without the file checks.
//
// The data are clustered unit vectors (like sentence embeddings, which are
// far from uniform); queries are perturbed copies of stored vectors.
// Recall@10 is measured against exact cosine over the same float vectors.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iterator>
#include <fstream>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <stdlib.h>
#include <string>
#include <unordered_set>
#include <vector>

#include "embed/ann.h"
#include "embed/ann_engine.h"
#include "embed/ann_file_check.h"
#include "embed/blob.h"

namespace {

using morvane::embed::AnnIndex;
using morvane::embed::AnnSlot;

constexpr std::size_t DIM = 384;
constexpr std::size_t K = 10;
constexpr std::size_t QUERIES = 200;
constexpr std::size_t CLUSTERS = 256;

// The benchmarks' second argument: the index's scalar kind.
enum Kind : int { F16 = 16, F32 = 32 };
const char* kind_text(int kind) { return kind == F32 ? "f32" : "f16"; }

double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void normalise(std::vector<float>& v) {
  float n = 0.0f;
  for (float x : v) n += x * x;
  n = std::sqrt(n);
  for (float& x : v) x /= n;
}

std::vector<std::vector<float>> clustered_vectors(std::size_t count, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<std::vector<float>> centres(CLUSTERS, std::vector<float>(DIM));
  for (auto& c : centres) {
    for (auto& x : c) x = dist(gen);
    normalise(c);
  }
  std::uniform_int_distribution<std::size_t> pick(0, CLUSTERS - 1);
  std::vector<std::vector<float>> out(count, std::vector<float>(DIM));
  for (auto& v : out) {
    const auto& c = centres[pick(gen)];
    for (std::size_t i = 0; i < DIM; ++i) v[i] = c[i] + 0.06f * dist(gen);
    normalise(v);
  }
  return out;
}

std::vector<std::pair<std::int64_t, std::vector<float>>> entries_of(const std::vector<std::vector<float>>& vs) {
  std::vector<std::pair<std::int64_t, std::vector<float>>> e;
  e.reserve(vs.size());
  for (std::size_t i = 0; i < vs.size(); ++i) e.emplace_back(static_cast<std::int64_t>(i + 1), vs[i]);
  return e;
}

// The index is made with the kind MORVANE_ANN_QUANTIZATION names, as the
// server makes it; only this benchmark's single thread runs when it is set.
AnnIndex build_index(const std::vector<std::pair<std::int64_t, std::vector<float>>>& entries, int kind) {
  ::setenv(morvane::embed::ANN_QUANTIZATION_ENV, kind_text(kind), 1);
  AnnIndex idx = AnnIndex::create(DIM, "bge-small-en-v1.5");
  auto& engine = idx.engine();
  if (!engine.index.try_reserve(unum::usearch::index_limits_t(entries.size(), engine.contexts))) std::abort();
  morvane::embed::parallel_add(idx, entries);
  return idx;
}

struct Built {
  std::unique_ptr<AnnSlot> slot;
  double build_seconds = 0;  // wall time of building `slot`
  double cpu_seconds = 0;    // processor time of the whole process meanwhile
};

struct Dataset {
  std::vector<std::vector<float>> vectors;
  std::vector<std::vector<float>> queries;
  std::vector<std::vector<std::int64_t>> truth;  // exact top-K rowids per query
  std::map<int, Built> built;                    // by kind
};

Dataset& vectors_of(std::size_t n) {
  static std::map<std::size_t, std::unique_ptr<Dataset>> cache;
  auto& d = cache[n];
  if (d) return *d;
  d = std::make_unique<Dataset>();
  d->vectors = clustered_vectors(n, 42);
  std::mt19937 gen(7);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_int_distribution<std::size_t> pick(0, n - 1);
  for (std::size_t q = 0; q < QUERIES; ++q) {
    std::vector<float> v = d->vectors[pick(gen)];
    for (auto& x : v) x += 0.03f * noise(gen);
    normalise(v);
    d->queries.push_back(std::move(v));
  }
  for (const auto& q : d->queries) {
    std::vector<std::pair<float, std::int64_t>> scored;
    scored.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      scored.emplace_back(morvane::embed::cosine_similarity(q, d->vectors[i]), static_cast<std::int64_t>(i + 1));
    }
    std::partial_sort(scored.begin(), scored.begin() + K, scored.end(),
                      [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::int64_t> top;
    for (std::size_t i = 0; i < K; ++i) top.push_back(scored[i].second);
    d->truth.push_back(std::move(top));
  }
  return *d;
}

struct Indexed {
  Dataset& data;
  Built& index;
};

// The data of size n and its index of `kind`, each made on first use.
Indexed dataset(std::size_t n, int kind) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  Dataset& d = vectors_of(n);
  Built& b = d.built[kind];
  if (!b.slot) {
    auto entries = entries_of(d.vectors);
    double cpu = process_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    b.slot = std::make_unique<AnnSlot>(build_index(entries, kind));
    b.build_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    b.cpu_seconds = process_cpu_seconds() - cpu;
  }
  return {d, b};
}

double recall_at_k(const Dataset& d, const std::vector<std::vector<std::int64_t>>& found) {
  std::size_t hit = 0;
  for (std::size_t q = 0; q < found.size(); ++q) {
    std::unordered_set<std::int64_t> truth(d.truth[q].begin(), d.truth[q].end());
    for (auto id : found[q]) hit += truth.count(id);
  }
  return static_cast<double>(hit) / static_cast<double>(found.size() * K);
}

// Our search: the handle's reader lock plus AnnIndex::search.
void BM_AnnIndexSearch(benchmark::State& state) {
  auto [d, built] = dataset(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
  AnnSlot* slot = built.slot.get();
  state.SetLabel(kind_text(static_cast<int>(state.range(1))));
  std::vector<std::vector<std::int64_t>> found(QUERIES);
  std::size_t q = 0;
  for (auto _ : state) {
    std::shared_lock read(slot->lock);
    auto hits = slot->index.search(d.queries[q % QUERIES], K);
    if (q < QUERIES) {
      for (const auto& h : hits) found[q].push_back(h.rowid);
    }
    benchmark::DoNotOptimize(hits.data());
    ++q;
  }
  if (q < QUERIES) {
    for (; q < QUERIES; ++q) {
      std::shared_lock read(slot->lock);
      for (const auto& h : slot->index.search(d.queries[q], K)) found[q].push_back(h.rowid);
    }
  }
  state.counters["qps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["recall@10"] = recall_at_k(d, found);
}

// The same index searched directly through USearch (no lock, no gate, no
// result conversion).
void BM_UsearchDirectSearch(benchmark::State& state) {
  auto [d, built] = dataset(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
  auto& index = built.slot->index.engine().index;
  state.SetLabel(kind_text(static_cast<int>(state.range(1))));
  std::vector<std::vector<std::int64_t>> found(QUERIES);
  std::vector<unum::usearch::default_key_t> keys(K);
  std::vector<float> dist(K);
  std::size_t q = 0;
  auto one = [&](std::size_t qi, bool keep) {
    auto result = index.search(d.queries[qi].data(), K);
    if (result.error) std::abort();
    std::size_t n = result.dump_to(keys.data(), dist.data());
    if (keep) {
      for (std::size_t i = 0; i < n; ++i) found[qi].push_back(static_cast<std::int64_t>(keys[i]));
    }
  };
  for (auto _ : state) {
    one(q % QUERIES, q < QUERIES);
    benchmark::DoNotOptimize(keys.data());
    ++q;
  }
  for (; q < QUERIES; ++q) one(q, true);
  state.counters["qps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["recall@10"] = recall_at_k(d, found);
}

// The build of the searched index (reserve, then bulk add with up to 16
// workers), timed once: a 100k build takes minutes on a small machine.
void BM_AnnIndexBuild(benchmark::State& state) {
  auto [d, built] = dataset(static_cast<std::size_t>(state.range(0)), static_cast<int>(state.range(1)));
  state.SetLabel(kind_text(static_cast<int>(state.range(1))));
  for (auto _ : state) state.SetIterationTime(built.build_seconds);
  state.counters["vectors/s"] = static_cast<double>(d.vectors.size()) / built.build_seconds;
  state.counters["cores"] = built.cpu_seconds / built.build_seconds;
}

// Sizes and kinds; each index is built once and shared by the three.
void sizes_and_kinds(benchmark::internal::Benchmark* b) {
  for (int kind : {F16, F32}) {
    for (long n : {10000L, 100000L}) b->Args({n, kind});
  }
}

// The searched index saved once to a temporary file, removed at exit.
const std::filesystem::path& saved_file(std::size_t n, int kind) {
  static std::map<std::pair<std::size_t, int>, std::filesystem::path> files;
  auto& path = files[{n, kind}];
  if (!path.empty()) return path;
  auto [d, built] = dataset(n, kind);
  path = std::filesystem::temp_directory_path() / ("morvane-bench-ann-" + std::to_string(::getpid()) + "-" +
                                                  std::to_string(n) + "-" + kind_text(kind) + ".usearch");
  if (!built.slot->index.engine().index.save(path.c_str())) std::abort();
  static struct Cleanup {
    ~Cleanup() {
      std::error_code ec;
      for (auto& [key, p] : files) std::filesystem::remove(p, ec);
    }
  } cleanup;
  return path;
}

// Loading a saved index: third arg 1 = USearch's own load (no checks),
// 2 = the checked load the server uses, 3 = the checks alone over the file
// held in memory.
void BM_AnnFileLoad(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const int kind = static_cast<int>(state.range(1));
  const int mode = static_cast<int>(state.range(2));
  const auto& path = saved_file(n, kind);
  ::setenv(morvane::embed::ANN_QUANTIZATION_ENV, kind_text(kind), 1);
  state.SetLabel(std::string(kind_text(kind)) + (mode == 1 ? " unchecked load" : mode == 2 ? " checked load" : " checks alone"));
  std::string bytes;
  if (mode == 3) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  for (auto _ : state) {
    AnnIndex idx = AnnIndex::create(DIM, "bge-small-en-v1.5");
    auto& index = idx.engine().index;
    auto shape = morvane::embed::ann_file_shape_of(index, n);
    if (mode == 1) {
      if (!index.load(path.c_str())) std::abort();
    } else if (mode == 2) {
      if (!morvane::embed::load_checked_ann_file(index, path, shape).empty()) std::abort();
    } else if (!morvane::embed::check_ann_file(bytes, shape).empty()) {
      std::abort();
    }
    benchmark::DoNotOptimize(index.size());
  }
}

BENCHMARK(BM_AnnIndexBuild)->Apply(sizes_and_kinds)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();
BENCHMARK(BM_AnnIndexSearch)->Apply(sizes_and_kinds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UsearchDirectSearch)->Apply(sizes_and_kinds)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AnnFileLoad)
    ->Args({100000, F16, 1})
    ->Args({100000, F16, 2})
    ->Args({100000, F16, 3})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
