// Cost of the skills catalogue: every skills search and bridge operation
// discovers the registry afresh (nothing is cached), so a full scan of a
// workspace with many skills is paid per tool call. Also the search filter
// over a full registry and name resolution.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/skills/registry.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace morvane::bridge;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A workspace with `count` skills spread over the three workspace folders,
// each with a script, two references and an asset.
struct Workspace {
  morvane::testing::TempDir dir;
  explicit Workspace(int count) {
    const char* folders[] = {".morvane/skills", ".codex/skills", ".claude/skills"};
    for (int i = 0; i < count; ++i) {
      const fs::path skill = dir.path() / folders[i % 3] / ("group" + std::to_string(i % 7)) /
                             ("skill-" + std::to_string(i));
      write(skill / "SKILL.md", "---\nname: skill-" + std::to_string(i) + "\ndescription: Does task " +
                                    std::to_string(i) + " well.\n---\n# Usage\nRun it.\n");
      write(skill / "scripts" / "run.sh", "#!/bin/sh\n");
      write(skill / "references" / "api.md", "api");
      write(skill / "references" / "cli.md", "cli");
      write(skill / "assets" / "logo.svg", "<svg/>");
    }
  }
};

SkillConfig workspace_only() { return SkillConfig{{}, true, true, false}; }

void BM_DiscoverRegistry(benchmark::State& state) {
  Workspace ws(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(SkillRegistry::discover(ws.dir.path(), workspace_only()));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_DiscoverRegistry)->Arg(16)->Arg(128)->Arg(512)->Unit(benchmark::kMillisecond);

void BM_SearchFullRegistry(benchmark::State& state) {
  Workspace ws(512);
  const SkillRegistry registry = SkillRegistry::discover(ws.dir.path(), workspace_only());
  for (auto _ : state) benchmark::DoNotOptimize(registry.search("cli.md"));
}
BENCHMARK(BM_SearchFullRegistry)->Unit(benchmark::kMicrosecond);

void BM_ResolveByName(benchmark::State& state) {
  Workspace ws(512);
  const SkillRegistry registry = SkillRegistry::discover(ws.dir.path(), workspace_only());
  for (auto _ : state) benchmark::DoNotOptimize(registry.resolve_or_manifest("skill-317"));
}
BENCHMARK(BM_ResolveByName)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
