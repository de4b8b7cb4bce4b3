// Throughput of the ONNX embedding engine on a transformer-sized stand-in
// model (4 blocks of 384-wide attention and a 384x1536x384 feed-forward,
// made by tests/fixtures/models/make_models.py), and the share of the time
// spent outside the runtime's Run call: tokenising, building the input
// tensors, pooling and normalising.
//
// Counters: items_per_second = texts per second; outside_run = share of the
// wall time of embed() spent outside Run (goal: at most 0.10 at batch 32).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "embed/onnx_text_embedding.h"
#include "fixtures/models/model_fixtures.h"

namespace {

using morvane::embed::Pooling;
using morvane::embed::TextEmbedding;
using morvane::embed::Tokenizer;

// Words of the fixture vocabulary, with a few the tokenizer must split or
// map to [UNK], so tokenising does real work.
const char* const WORDS[] = {"the",    "quick", "brown",  "fox",   "jumps", "over",   "lazy",  "dog",
                             "memory", "vector", "search", "rust",  "code",  "build",  "test",  "fails",
                             "when",   "cache",  "is",     "cold",  "run",   "cargo",  "server", "model",
                             "index",  "query",  "brain",  "fix",   "bug",   "tests",  "running", "unknown",
                             "zebra",  ",",      "."};

// Memory-sized texts: 30 to 60 words.
std::vector<std::string> make_texts(std::size_t n) {
  std::mt19937 rng(42);
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t words = 30 + rng() % 31;
    std::string text;
    for (std::size_t w = 0; w < words; ++w) {
      if (w) text += ' ';
      text += WORDS[rng() % (sizeof WORDS / sizeof WORDS[0])];
    }
    out.push_back(std::move(text));
  }
  return out;
}

TextEmbedding& engine() {
  static std::unique_ptr<TextEmbedding> e = [] {
    const auto& fx = morvane::test::model_fixtures();
    return TextEmbedding::load(fx / "bench-384" / "model.onnx", Tokenizer::from_files(fx / "tokenizer"),
                               Pooling::Mean);
  }();
  return *e;
}

void BM_Embed(benchmark::State& state) {
  const auto batch = static_cast<std::size_t>(state.range(0));
  TextEmbedding& e = engine();
  const std::vector<std::string> texts = make_texts(batch);
  e.embed(texts);  // warm the runtime's allocations for this shape
  const auto before = e.timings();
  for (auto _ : state) {
    auto vectors = e.embed(texts);
    benchmark::DoNotOptimize(vectors.data());
  }
  const auto after = e.timings();
  const double total = static_cast<double>((after.total - before.total).count());
  const double run = static_cast<double>((after.run - before.run).count());
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * batch));
  state.counters["outside_run"] = total > 0.0 ? (total - run) / total : 0.0;
}

BENCHMARK(BM_Embed)->Arg(1)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
