// Cost of one write operation on a project brain: a memory.accepted admin
// run (writer lock + run.started / memory.accepted / run.finished applied and
// projected in one transaction), next to the same rows inserted with plain
// SQLite statements in one transaction each. Prints the ratio at the end; the
// goal is at most 3x the plain cost. The admin run is measured on an empty
// brain and on one already holding 50,000 memories: an accept must cost the
// same on both (no step of it may read the whole brain).
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "brain/project.h"
#include "memory_corpus.h"
#include "seed_brain.h"
#include "brain/schema.h"
#include "core/event.h"
#include "core/ids.h"
#include "core/memory.h"
#include "core/util/time_text.h"

namespace {

using morvane::brain::Connection;
using morvane::brain::Statement;

constexpr std::int64_t FULL_BRAIN_MEMORIES = 50000;

double g_admin_ns = 0;
double g_admin_full_ns = 0;
double g_plain_ns = 0;

std::string memory_text(std::int64_t i) {
  return "Run the unit tests with ctest -j8 before pushing change number " + std::to_string(i);
}

// Fills the brain with `n` memories of the search benchmarks' corpus and
// their full-text rows, as accepts would leave them.
void prefill(Connection& conn, std::int64_t n) {
  morvane::bench::MemoryTexts texts;
  morvane::brain::Transaction tx(conn);
  morvane::bench::MemorySeeder seeder(conn);
  for (std::int64_t i = 0; i < n; ++i) {
    const std::string text = texts.next();
    seeder.add({.id = morvane::core::new_id().to_string(), .text = text, .normalized = text, .kind = "command",
                .confidence = 0.9});
  }
  tx.commit();
}

void BM_AdminRunMemoryAccepted(benchmark::State& state) {
  auto dir = morvane::bench::make_temp_dir("admin");
  morvane::brain::init_project_at_root(dir, false);
  morvane::brain::ProjectHandle project = morvane::brain::load_project_at_root(dir);
  prefill(project.conn, state.range(0));
  std::int64_t i = 0;
  double total_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    morvane::brain::run_admin(project, "brain memory add", "memory add", [&](const morvane::core::RunId& run) {
      std::string text = memory_text(i++);
      return std::vector<morvane::core::Event>{morvane::core::Event::make(
          run, "memory.accepted",
          {{"memory_id", morvane::core::new_id().to_string()},
           {"scope", "project"},
           {"kind", "command"},
           {"text", text},
           {"normalized_text", morvane::core::normalize_memory_text(text)},
           {"confidence", 0.8999999761581421},
           {"provenance_snapshot", {{"source", "mcp"}}}})};
    });
    total_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetItemsProcessed(state.iterations());
  const double per_op = total_ns / static_cast<double>(state.iterations());
  if (state.range(0) == 0) g_admin_ns = per_op;
  else g_admin_full_ns = per_op;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_AdminRunMemoryAccepted)->Arg(0)->Arg(FULL_BRAIN_MEMORIES)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The same rows (three events, the run row and its update, the memory and
// its full-text row) with cached statements, one transaction per operation,
// on a connection with the same settings.
void BM_PlainSqliteSameRows(benchmark::State& state) {
  auto dir = morvane::bench::make_temp_dir("plain");
  Connection conn = Connection::open(dir / "brain.db", morvane::brain::OpenMode::ReadWriteCreate);
  morvane::brain::initialize(conn);
  Statement event = conn.prepare(
      "INSERT OR IGNORE INTO events (event_id, run_id, ts, kind, schema_version, payload_json) "
      "VALUES (?1, ?2, ?3, ?4, 1, ?5)");
  Statement run_start = conn.prepare(
      "INSERT OR IGNORE INTO runs (run_id, project_id, task, started_at, model, total_cost_usd) "
      "VALUES (?1, 'p', 'memory add', ?2, NULL, 0)");
  Statement run_end = conn.prepare(
      "UPDATE runs SET ended_at = ?2, terminal_kind = 'run.finished', total_cost_usd = 0 WHERE run_id = ?1");
  Statement memory = conn.prepare(
      "INSERT OR REPLACE INTO memories (memory_id, scope, kind, text, normalized_text, confidence, "
      "source_event_id, provenance_snapshot_json, created_at, use_count) "
      "VALUES (?1, 'project', 'command', ?2, ?2, 0.9, ?3, '{\"source\":\"mcp\"}', ?4, 0)");
  Statement fts = conn.prepare("INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES (?1, ?2, 'command', 'project')");
  auto run_one = [](Statement& s) {
    s.run();
    s.reset();
  };
  std::int64_t i = 0;
  double total_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::string run = morvane::core::new_id().to_string();
    std::string mem = morvane::core::new_id().to_string();
    std::string ev = morvane::core::new_id().to_string();
    std::string ts = morvane::util::now_rfc3339();
    std::string text = memory_text(i++);
    morvane::brain::Transaction tx(conn);
    event.bind(1, morvane::core::new_id().to_string()).bind(2, run).bind(3, ts).bind(4, "run.started").bind(5, "{}");
    run_one(event);
    run_start.bind(1, run).bind(2, ts);
    run_one(run_start);
    event.bind(1, ev).bind(2, run).bind(3, ts).bind(4, "memory.accepted").bind(5, text);
    run_one(event);
    memory.bind(1, mem).bind(2, text).bind(3, ev).bind(4, ts);
    run_one(memory);
    fts.bind(1, mem).bind(2, text);
    run_one(fts);
    event.bind(1, morvane::core::new_id().to_string()).bind(2, run).bind(3, ts).bind(4, "run.finished").bind(5, "{}");
    run_one(event);
    run_end.bind(1, run).bind(2, ts);
    run_one(run_end);
    tx.commit();
    total_ns += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  }
  state.SetItemsProcessed(state.iterations());
  g_plain_ns = total_ns / static_cast<double>(state.iterations());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_PlainSqliteSameRows)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_admin_ns > 0 && g_plain_ns > 0) {
    std::printf("memory.accepted admin run: %.1f us/op (%.0f ops/s)\n", g_admin_ns / 1000.0, 1e9 / g_admin_ns);
    std::printf("plain SQLite, same rows:   %.1f us/op (%.0f ops/s)\n", g_plain_ns / 1000.0, 1e9 / g_plain_ns);
    std::printf("ratio admin/plain: %.2fx (goal: at most 3x)\n", g_admin_ns / g_plain_ns);
  }
  if (g_admin_ns > 0 && g_admin_full_ns > 0) {
    std::printf("memory.accepted admin run on a brain of %lld memories: %.1f us/op (%.2fx the empty brain)\n",
                static_cast<long long>(FULL_BRAIN_MEMORIES), g_admin_full_ns / 1000.0, g_admin_full_ns / g_admin_ns);
  }
  return 0;
}
