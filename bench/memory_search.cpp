// search_memories over project brains of 10k, 100k and 1M memories, next to the
// raw FTS5 statement it runs on the same database: prepared once on a
// connection kept open, and on a plain connection opened per call.
// search_memories also opens the project (configuration, schema check) on
// every call, so the difference is the cost of one call's set-up. The goal
// is at most 1.5x the raw statement. Prints the ratios at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "memory_corpus.h"
#include "seed_brain.h"
#include "brain/listing.h"
#include "brain/project.h"
#include "brain/sqlite.h"
#include "core/paths.h"
#include "retrieval/fts_query.h"

namespace {

using morvane::brain::Connection;
using morvane::brain::Statement;

// Six words, no tool-word trigger: a six-term prefix query.
constexpr const char* QUERY = "sqlite migration cache worker token parser";

std::vector<std::filesystem::path>& created_dirs() {
  static std::vector<std::filesystem::path> dirs;
  return dirs;
}

std::filesystem::path make_dir(const std::string& tag) {
  created_dirs().push_back(morvane::bench::make_temp_dir(tag));
  return created_dirs().back();
}

struct Brain {
  std::filesystem::path root;
};

const Brain& brain_of(std::int64_t n) {
  static std::map<std::int64_t, Brain> brains;
  auto it = brains.find(n);
  if (it != brains.end()) return it->second;
  Brain b{make_dir("search-" + std::to_string(n))};
  morvane::brain::init_project_at_root(b.root, false);
  Connection conn = Connection::open(b.root / ".morvane" / "brain.db", morvane::brain::OpenMode::ReadWrite);
  morvane::bench::MemoryTexts texts;
  conn.exec("BEGIN");
  morvane::bench::MemorySeeder seeder(conn);
  for (std::int64_t i = 0; i < n; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "M%024lld", static_cast<long long>(i));
    std::string text = texts.next();  // lower-case already: its own normalized form
    seeder.add({.id = id, .text = text, .normalized = text});
  }
  conn.exec("COMMIT");
  return brains.emplace(n, std::move(b)).first->second;
}

void BM_SearchMemories(benchmark::State& state) {
  setenv("MORVANE_USER_BRAIN", "0", 1);
  const Brain& b = brain_of(state.range(0));
  std::size_t hits = 0;
  for (auto _ : state) {
    auto result = morvane::brain::search_memories(b.root, QUERY, 20, 0, std::nullopt, std::nullopt);
    hits = result.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

constexpr const char* RAW_STATEMENT =
    "SELECT m.memory_id, m.scope, m.kind, m.text, bm25(memories_fts) AS rank FROM memories_fts "
    "JOIN memories m ON m.memory_id = memories_fts.memory_id "
    "WHERE m.invalidated_at IS NULL AND m.superseded_by IS NULL AND memories_fts MATCH ? "
    "ORDER BY rank LIMIT ? OFFSET ?";

std::size_t run_raw(Statement& s, const std::string& expression) {
  s.reset();
  s.bind(1, expression).bind(2, 20).bind(3, 0);
  std::size_t hits = 0;
  while (s.step()) {
    std::string id = s.text(0);
    std::string text = s.text(3);
    benchmark::DoNotOptimize(id);
    benchmark::DoNotOptimize(text);
    ++hits;
  }
  return hits;
}

// The statement prepared once on a connection kept open (and warm).
void BM_RawFtsStatement(benchmark::State& state) {
  const Brain& b = brain_of(state.range(0));
  Connection conn = Connection::open(b.root / ".morvane" / "brain.db", morvane::brain::OpenMode::ReadOnly);
  const std::string expression = *morvane::retrieval::fts_query(QUERY);
  Statement s = conn.prepare(RAW_STATEMENT);
  std::size_t hits = 0;
  for (auto _ : state) hits = run_raw(s, expression);
  state.counters["hits"] = static_cast<double>(hits);
}

// The statement on a plain connection opened for each call, as every brain
// operation opens its own.
void BM_RawFtsStatementFreshConnection(benchmark::State& state) {
  const Brain& b = brain_of(state.range(0));
  const std::string expression = *morvane::retrieval::fts_query(QUERY);
  std::size_t hits = 0;
  for (auto _ : state) {
    Connection conn = Connection::open(b.root / ".morvane" / "brain.db", morvane::brain::OpenMode::ReadOnly);
    Statement s = conn.prepare(RAW_STATEMENT);
    hits = run_raw(s, expression);
  }
  state.counters["hits"] = static_cast<double>(hits);
}

BENCHMARK(BM_SearchMemories)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RawFtsStatement)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_RawFtsStatementFreshConnection)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Collects the per-iteration real times to print the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      const std::string name = r.benchmark_name();
      const auto slash = name.find('/');
      const std::int64_t n = std::stoll(name.substr(slash + 1));
      const double ns = r.GetAdjustedRealTime();
      if (name.rfind("BM_SearchMemories", 0) == 0) api_[n] = ns;
      if (name.rfind("BM_RawFtsStatement/", 0) == 0) raw_[n] = ns;
      if (name.rfind("BM_RawFtsStatementFreshConnection/", 0) == 0) fresh_[n] = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [n, api] : api_) {
      auto it = raw_.find(n);
      if (it == raw_.end() || it->second <= 0) continue;
      std::printf("search_memories / raw FTS5 statement over %lld memories: %.2fx (goal <= 1.5x)\n",
                  static_cast<long long>(n), api / it->second);
      auto fresh = fresh_.find(n);
      if (fresh != fresh_.end() && fresh->second > 0) {
        std::printf("search_memories / raw statement on a fresh connection over %lld memories: %.2fx\n",
                    static_cast<long long>(n), api / fresh->second);
      }
    }
  }

 private:
  std::map<std::int64_t, double> api_;
  std::map<std::int64_t, double> raw_;
  std::map<std::int64_t, double> fresh_;
};

}  // namespace

int main(int argc, char** argv) {
  // As the server does: every directory served is its own project root, so
  // opening a project never runs git.
  morvane::core::pin_discover_to_root();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const std::filesystem::path& dir : created_dirs()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  return 0;
}
