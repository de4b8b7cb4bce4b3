// Tokenizer throughput on 10k sentences, per fixture tokenizer (WordPiece,
// Unigram with a precompiled charsmap, byte-level BPE). bench/tokenizer.sh
// prepares the fixtures and sentences and prints the reference library's
// batch-encode figures on the same inputs next to these.
// Needs MORVANE_TOKENIZER_BENCH_DIR (fixtures) and
// MORVANE_TOKENIZER_BENCH_SENTENCES (a JSON array of strings).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/util/fs.h"
#include "embed/tokenizer/tokenizer.h"

namespace {

using morvane::embed::Encoding;
using morvane::embed::Tokenizer;

// Parsed on the first call and kept for the later benchmarks; a null result is kept too, so the
// variable must be set before the first call. The vector is never freed, so the pointer stays
// valid until the process ends.
const std::vector<std::string>* sentences() {
  static const std::vector<std::string>* s = []() -> std::vector<std::string>* {
    const char* file = std::getenv("MORVANE_TOKENIZER_BENCH_SENTENCES");
    if (file == nullptr) return nullptr;
    auto doc = nlohmann::json::parse(morvane::util::read_file(file));
    return new std::vector<std::string>(doc.get<std::vector<std::string>>());
  }();
  return s;
}

void encode_all(benchmark::State& state, const char* fixture, bool batch) {
  const char* dir = std::getenv("MORVANE_TOKENIZER_BENCH_DIR");
  // Returning straight after the skip keeps the timed loop from being entered without input.
  if (dir == nullptr || sentences() == nullptr) {
    state.SkipWithError("run through bench/tokenizer.sh (fixtures and sentences not given)");
    return;
  }
  // Loaded ahead of the timed loop, so the figures cover encoding alone.
  const Tokenizer tok = Tokenizer::from_files(std::filesystem::path(dir) / fixture);
  const std::vector<std::string>& input = *sentences();
  int64_t tokens = 0;
  for (auto _ : state) {
    // Reset on each pass, so the count left after the loop is that of one pass, not a running sum.
    tokens = 0;
    if (batch) {
      const std::vector<Encoding> out = tok.encode_batch(input);
      for (const Encoding& e : out) {
        // Adds only the positions the mask marks 1: a mask of 1, 1, 1, 0 adds 3, not 4.
        for (int64_t m : e.attention_mask) tokens += m;
      }
      benchmark::DoNotOptimize(out.data());
    } else {
      for (const std::string& s : input) {
        const Encoding e = tok.encode(s);
        tokens += static_cast<int64_t>(e.size());
        benchmark::DoNotOptimize(e.ids.data());
      }
    }
  }
  state.counters["sentences"] = static_cast<double>(input.size());
  state.counters["tokens"] = static_cast<double>(tokens);
  // `tokens` holds one pass, so this flag multiplies it by the iterations before dividing by the
  // time: 300000 tokens over 20 iterations in 4 s gives 1.5 million per second.
  state.counters["tokens_per_s"] =
      benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// The second argument names the benchmark (encode_all/wordpiece_bert_batch); the string is the
// fixture's path under the fixtures directory.
BENCHMARK_CAPTURE(encode_all, wordpiece_bert_batch, "wordpiece_bert", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_all, unigram_xlmr_batch, "unigram_xlmr", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_all, bpe_bytelevel_batch, "bpe_bytelevel", true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_all, wordpiece_bert_one_by_one, "wordpiece_bert", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_all, unigram_xlmr_one_by_one, "unigram_xlmr", false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(encode_all, bpe_bytelevel_one_by_one, "bpe_bytelevel", false)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
