// Costs of the core model's hot helpers: id generation (every event and
// memory row), the duplicate-detection key (every memory write), and loading
// and saving project.toml (every project open / model switch).
#include <benchmark/benchmark.h>

#include "core/config.h"
#include "core/ids.h"
#include "core/memory.h"

namespace {

using namespace morvane::core;

void BM_NewIdText(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(new_id().to_string());
}
BENCHMARK(BM_NewIdText);

void BM_NewIdText4Threads(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(new_id().to_string());
}
BENCHMARK(BM_NewIdText4Threads)->Threads(4);

void BM_NormalizeMemoryText(benchmark::State& state) {
  const std::string text =
      "  Always run   `cargo fmt --all` before committing;\tCI rejects unformatted code. "
      "Ünïcode ΣΑΣ and İstanbul too!?  ";
  for (auto _ : state) benchmark::DoNotOptimize(normalize_memory_text(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NormalizeMemoryText);

void BM_ConfigFromToml(benchmark::State& state) {
  const std::string text = ProjectConfig::default_for_project("bench-project").to_toml();
  for (auto _ : state) benchmark::DoNotOptimize(ProjectConfig::from_toml(text));
}
BENCHMARK(BM_ConfigFromToml);

void BM_ConfigToToml(benchmark::State& state) {
  const ProjectConfig config = ProjectConfig::default_for_project("bench-project");
  for (auto _ : state) benchmark::DoNotOptimize(config.to_toml());
}
BENCHMARK(BM_ConfigToToml);

}  // namespace
BENCHMARK_MAIN();
