// Costs of the core model's hot helpers: id generation (every event and
// memory row), the duplicate-detection key (every memory write), and loading
// and saving project.toml (every project open / model switch).
#include <benchmark/benchmark.h>

#include <string>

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

// project.toml with an extra table of n floats on one line and n more, one
// per line: the reader looks at the text of every float (hexadecimal floats
// are refused), at a cost that must not grow with the place it stands at.
void BM_ConfigFromTomlFloats(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string text = ProjectConfig::default_for_project("bench-project").to_toml();
  text += "\n[extra]\nline = [";
  for (std::size_t i = 0; i < n; ++i) text += "1.5, ";
  text += "]\n";
  for (std::size_t i = 0; i < n; ++i) text += "f" + std::to_string(i) + " = 2.5\n";
  for (auto _ : state) benchmark::DoNotOptimize(ProjectConfig::from_toml(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.SetComplexityN(static_cast<int64_t>(n));
}
BENCHMARK(BM_ConfigFromTomlFloats)->RangeMultiplier(8)->Range(1 << 9, 1 << 15)->Complexity();

// A dotted key of n parts: refused as nesting too deep after one pass over
// the text, before the TOML library builds anything from it.
void BM_ConfigFromTomlTooDeep(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::string text = ProjectConfig::default_for_project("bench-project").to_toml() + "\n[extra]\na";
  for (std::size_t i = 1; i < n; ++i) text += ".a";
  text += " = 1\n";
  for (auto _ : state) {
    try {
      ProjectConfig::from_toml(text);
    } catch (const ConfigError& e) {
      benchmark::DoNotOptimize(e.line());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ConfigFromTomlTooDeep)->Arg(20000)->Arg(200000);

void BM_ConfigToToml(benchmark::State& state) {
  const ProjectConfig config = ProjectConfig::default_for_project("bench-project");
  for (auto _ : state) benchmark::DoNotOptimize(config.to_toml());
}
BENCHMARK(BM_ConfigToToml);

}  // namespace
BENCHMARK_MAIN();
