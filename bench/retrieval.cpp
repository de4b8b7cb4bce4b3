// Context retrieval on large brains: retrieve_context (lexical mode with the
// coverage gate on, and with a fake embedder over a loaded vector index) on
// brains of 10k and 100k memories plus 5k indexed files, next to the raw
// full-text memory query on the same brain. The goal: lexical retrieval
// within 3x of the raw query at 100k memories. Queries rotate through a
// fixed set so no answer is served from a warm result of the same query.
//
// BM_English* run natural-language queries (english_corpus.h: common-word
// questions, rare words, questions with a project word, 50-word texts) on
// English-like brains of 10k, 100k and 1M memories and report p50 and p99
// per class: the raw full-text statement, the memory full-text source by
// SQL and from the cached index, and the whole context call, with the index
// bytes and the resident memory it added per memory. Goals: from the index,
// p50 at least 20x below the raw statement for common words at 100k and
// never slower for rare words; p50 under 50 ms at 1M; under 200 bytes per
// memory. The brains are kept under $TMPDIR (morvane-bench-english-*) for
// later runs; delete them to rebuild.
//
// BM_EnglishBrainsInTurn: memory search over 8, 9 and 32 copies of the 100k
// brain used in turn (p50/p99, share answered from the cache).
// BM_EnglishContextWhileWriting: context calls in a loop while another
// connection adds a memory every 20 s (p50/p99/max over 90 s). Goal: p99
// under 20 ms at 100k, under 100 ms at 1M. BM_EnglishContextWhileSuperseding:
// the same, each added memory superseding an older one in its commit.
// BM_EnglishScratchUnderLoad: 64 threads of context calls at once; the
// cache's accounted bytes at the peak and after the sweep, and resident
// memory left.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "brain/schema.h"
#include "brain/sqlite.h"
#include "core/config.h"
#include "core/memory.h"
#include "embed/ann.h"
#include "embed/blob.h"
#include "embed/embedder.h"
#include "embed/engine_factory.h"
#include "retrieval/candidates.h"
#include "retrieval/corpus_index.h"
#include "retrieval/coverage.h"
#include "english_corpus.h"
#include "seed_brain.h"
#include "retrieval/fts_query.h"
#include "retrieval/fulltext_cache.h"
#include "retrieval/fulltext_index.h"
#include "retrieval/query_tokens.h"
#include "retrieval/retrieve.h"
#include "brain/listing.h"
#include <atomic>
#include <thread>

namespace {

using morvane::brain::Connection;
using morvane::brain::OpenMode;

constexpr const char* REPO_ROOT = "/bench/repo";
constexpr std::size_t VOCABULARY = 6000;
constexpr std::size_t FILES = 5000;
constexpr std::size_t DIM = 32;

// Pronounceable pseudo-words, so prefixes of query words also hit other words.
std::vector<std::string> make_vocabulary() {
  const char* syllables[] = {"ka", "lo", "mi", "ne", "su", "ta", "ri", "po", "de", "ga", "vu", "ze",
                             "bra", "sto", "quin", "fel", "dor", "mar", "tes", "pil"};
  std::mt19937 gen(42);
  std::vector<std::string> words;
  std::map<std::string, int> seen;
  while (words.size() < VOCABULARY) {
    std::string w;
    const int n = 2 + static_cast<int>(gen() % 3);
    for (int i = 0; i < n; ++i) w += syllables[gen() % 20];
    if (seen[w]++ == 0) words.push_back(w);
  }
  return words;
}

const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = make_vocabulary();
  return words;
}

// Zipf-like choice: low ranks are common.
std::string sentence(std::mt19937& gen, int words) {
  const auto& vocab = vocabulary();
  std::string s;
  for (int i = 0; i < words; ++i) {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(gen);
    const auto rank = static_cast<std::size_t>(std::pow(static_cast<double>(VOCABULARY), u)) - 1;
    if (i) s += ' ';
    s += vocab[rank % VOCABULARY];
  }
  return s;
}

// A deterministic bag-of-words embedder (hashing words into DIM slots).
class HashEmbedder : public morvane::embed::Embedder {
 public:
  std::vector<float> embed(std::string_view text) const override {
    std::vector<float> v(DIM, 0.0f);
    for (std::string_view w : morvane::retrieval::ascii_words(text)) {
      v[std::hash<std::string_view>{}(w) % DIM] += 1.0f;
    }
    return v;
  }
  std::string model_id() const override { return "bench-hash"; }
  std::size_t dim() const override { return DIM; }
};

// Memory `i` of a seeded brain: its scope, kind, confidence, use count and
// usefulness drawn from `gen` (in that order, so that seeded brains stay the
// same from run to run), its creation date cycling through 2025.
morvane::bench::SeedMemory varied_memory(std::mt19937& gen, std::size_t i, std::string id, std::string text) {
  static const char* const scopes[] = {"project", "repo", "global_user", "run"};
  static const char* const kinds[] = {"fact", "convention", "command", "failure_pattern", "preference"};
  morvane::bench::SeedMemory m;
  m.id = std::move(id);
  m.normalized = morvane::core::normalize_memory_text(text);
  m.text = std::move(text);
  m.scope = scopes[gen() % 4];
  m.kind = kinds[gen() % 5];
  char created[32];
  std::snprintf(created, sizeof created, "2025-%02d-%02dT10:00:00Z", 1 + static_cast<int>(i % 12),
                1 + static_cast<int>(i % 28));
  m.created_at = created;
  m.confidence = 0.5 + static_cast<double>(gen() % 50) / 100.0;
  m.use_count = static_cast<std::int64_t>(gen() % 4);
  m.usefulness_score = static_cast<double>(gen() % 5) - 2.0;
  return m;
}

struct BenchBrain {
  std::filesystem::path dir;
  Connection conn;
};

BenchBrain make_brain(std::size_t memories) {
  std::filesystem::path dir = morvane::bench::make_temp_dir("retrieval");
  Connection conn = Connection::open(dir / "brain.db", OpenMode::ReadWriteCreate);
  morvane::brain::initialize(conn);
  HashEmbedder embedder;
  std::mt19937 gen(static_cast<unsigned>(memories));
  conn.exec("BEGIN");
  {
    morvane::bench::MemorySeeder seeder(conn);
    for (std::size_t i = 0; i < memories; ++i) {
      const std::string text = sentence(gen, 12 + static_cast<int>(gen() % 18));
      morvane::bench::SeedMemory m = varied_memory(gen, i, "mem-" + std::to_string(i), text);
      m.embedding = morvane::embed::encode_embedding(embedder.embed(text));
      m.embedding_model = embedder.model_id();
      seeder.add(m);
    }
    auto file = conn.prepare(
        "INSERT INTO repo_files_fts (repo_root, path, snippet, language_guess) VALUES (?1, ?2, ?3, 'rust')");
    for (std::size_t i = 0; i < FILES; ++i) {
      file.reset();
      file.bind(1, REPO_ROOT).bind(2, "src/module_" + std::to_string(i) + ".rs").bind(3, sentence(gen, 40));
      file.run();
    }
    auto manifest = conn.prepare(
        "INSERT INTO repo_manifests_fts (repo_root, manifest_path, manifest_kind, parsed_summary_json)"
        " VALUES (?1, ?2, 'cargo', ?3)");
    for (int i = 0; i < 20; ++i) {
      manifest.reset();
      manifest.bind(1, REPO_ROOT).bind(2, "crates/c" + std::to_string(i) + "/Cargo.toml");
      manifest.bind(3, "{\"name\":\"" + sentence(gen, 2) + "\"}");
      manifest.run();
    }
  }
  conn.exec("COMMIT");
  return BenchBrain{dir, std::move(conn)};
}

BenchBrain& brain_of(std::size_t memories) {
  static std::map<std::size_t, std::unique_ptr<BenchBrain>> brains;
  auto& slot = brains[memories];
  if (!slot) slot = std::make_unique<BenchBrain>(make_brain(memories));
  return *slot;
}

// Task-like queries of mid-frequency words.
const std::vector<std::string>& queries() {
  static const std::vector<std::string> qs = [] {
    std::vector<std::string> out;
    const auto& vocab = vocabulary();
    std::mt19937 gen(7);
    for (int i = 0; i < 16; ++i) {
      std::string q = "fix the";
      for (int w = 0; w < 5; ++w) q += " " + vocab[20 + gen() % 400];
      out.push_back(q);
    }
    return out;
  }();
  return qs;
}

// The full-text memory query as the retrieval runs it, prepared afresh and
// run to the end; how many rows it gave.
std::size_t raw_fulltext_rows(Connection& conn, const std::string& expr) {
  auto stmt = conn.prepare(
      "SELECT m.memory_id, m.scope, m.kind, m.text, m.confidence, m.created_at, m.use_count, "
      "m.usefulness_score, bm25(memories_fts) AS rank, m.embedding, m.embedding_model, m.last_useful_at "
      "FROM memories_fts JOIN memories m ON m.memory_id = memories_fts.memory_id "
      "WHERE m.invalidated_at IS NULL AND m.superseded_by IS NULL AND memories_fts MATCH ?1 "
      "ORDER BY rank ASC LIMIT 80");
  stmt.bind(1, expr);
  std::size_t rows = 0;
  while (stmt.step()) ++rows;
  return rows;
}

void BM_RawFullTextQuery(benchmark::State& state) {
  BenchBrain& b = brain_of(static_cast<std::size_t>(state.range(0)));
  std::size_t q = 0;
  for (auto _ : state) {
    const std::string expr = *morvane::retrieval::fts_query(queries()[q++ % queries().size()]);
    benchmark::DoNotOptimize(raw_fulltext_rows(b.conn, expr));
  }
}

morvane::retrieval::ContextRequest request_for(const std::string& query) {
  morvane::retrieval::ContextRequest r;
  r.stage = "localization";
  r.query = query;
  r.budget_tokens = 6000;
  r.max_capsules = 8;
  r.min_score = 0.15f;
  r.min_lexical_coverage = 0.5f;
  return r;
}

void BM_RetrieveContextLexical(benchmark::State& state) {
  BenchBrain& b = brain_of(static_cast<std::size_t>(state.range(0)));
  morvane::embed::NoopEmbedder noop;
  const morvane::core::BrokerWeights weights;
  std::size_t q = 0;
  std::size_t packed = 0;
  for (auto _ : state) {
    auto bundle = morvane::retrieval::retrieve_context_with_embedder(
        b.conn, REPO_ROOT, weights, request_for(queries()[q++ % queries().size()]), {}, noop);
    packed += bundle.capsules.size();
  }
  state.counters["capsules"] = benchmark::Counter(static_cast<double>(packed), benchmark::Counter::kAvgIterations);
}

void BM_RetrieveContextEmbedded(benchmark::State& state) {
  BenchBrain& b = brain_of(static_cast<std::size_t>(state.range(0)));
  HashEmbedder embedder;
  // Load (build) the vector index before timing.
  morvane::embed::handle_for_query(b.conn, DIM, embedder.model_id());
  const morvane::core::BrokerWeights weights;
  std::size_t q = 0;
  std::size_t packed = 0;
  for (auto _ : state) {
    auto request = request_for(queries()[q++ % queries().size()]);
    request.min_semantic_score = 0.35f;
    auto bundle =
        morvane::retrieval::retrieve_context_with_embedder(b.conn, REPO_ROOT, weights, request, {}, embedder);
    packed += bundle.capsules.size();
  }
  state.counters["capsules"] = benchmark::Counter(static_cast<double>(packed), benchmark::Counter::kAvgIterations);
}

// The pieces of a lexical retrieval, to see where its time goes.
void BM_PieceMemoryCandidates(benchmark::State& state) {
  BenchBrain& b = brain_of(static_cast<std::size_t>(state.range(0)));
  std::size_t q = 0;
  for (auto _ : state) {
    auto cs = morvane::retrieval::memory_candidates(b.conn, queries()[q++ % queries().size()], nullptr, 30.0f,
                                                    std::chrono::system_clock::now());
    benchmark::DoNotOptimize(cs.size());
  }
}

void BM_PieceRepoFiles(benchmark::State& state) {
  BenchBrain& b = brain_of(static_cast<std::size_t>(state.range(0)));
  std::size_t q = 0;
  for (auto _ : state) {
    auto cs = morvane::retrieval::repo_file_candidates(b.conn, REPO_ROOT, queries()[q++ % queries().size()], 30);
    benchmark::DoNotOptimize(cs.size());
  }
}

void BM_PieceCoverageIdf(benchmark::State& state) {
  BenchBrain& b = brain_of(static_cast<std::size_t>(state.range(0)));
  // The word index is built at the second use of an unchanged brain.
  morvane::retrieval::corpus_token_idf(b.conn, {"warm"});
  morvane::retrieval::corpus_token_idf(b.conn, {"warm"});
  std::size_t q = 0;
  for (auto _ : state) {
    auto tokens = morvane::retrieval::coverage_tokens(queries()[q++ % queries().size()]);
    auto idf = morvane::retrieval::corpus_token_idf(b.conn, tokens);
    benchmark::DoNotOptimize(idf.size());
  }
}

// The coverage weights right after a write (the word index declines and the
// words are counted by one scan), and the second use at the same version
// (the index is rebuilt), next to the plain scan.
void BM_PieceCoverageAfterWrite(benchmark::State& state) {
  BenchBrain& b = brain_of(static_cast<std::size_t>(state.range(0)));
  std::size_t q = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.conn.exec("UPDATE memories SET use_count = use_count + 1 WHERE rowid = 1");
    state.ResumeTiming();
    auto idf = morvane::retrieval::corpus_token_idf(b.conn, morvane::retrieval::coverage_tokens(
                                                                 queries()[q++ % queries().size()]));
    benchmark::DoNotOptimize(idf.size());
  }
}

void BM_PieceCoverageIndexRebuild(benchmark::State& state) {
  BenchBrain& b = brain_of(static_cast<std::size_t>(state.range(0)));
  std::size_t q = 0;
  for (auto _ : state) {
    state.PauseTiming();
    b.conn.exec("UPDATE memories SET use_count = use_count + 1 WHERE rowid = 1");
    morvane::retrieval::corpus_token_idf(b.conn, {"warm"});
    state.ResumeTiming();
    auto idf = morvane::retrieval::corpus_token_idf(b.conn, morvane::retrieval::coverage_tokens(
                                                                 queries()[q++ % queries().size()]));
    benchmark::DoNotOptimize(idf.size());
  }
}

void BM_PieceCoverageByScan(benchmark::State& state) {
  BenchBrain& b = brain_of(static_cast<std::size_t>(state.range(0)));
  std::size_t q = 0;
  for (auto _ : state) {
    auto idf = morvane::retrieval::corpus_token_idf_by_scan(
        b.conn, morvane::retrieval::coverage_tokens(queries()[q++ % queries().size()]));
    benchmark::DoNotOptimize(idf.size());
  }
}


// ---- Natural-language queries over an English-like corpus ----

constexpr const char* ENGLISH_CORPUS_VERSION = "1";
constexpr std::size_t ENGLISH_FILES = 5000;

// Resident set size of this process in bytes.
double resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

std::filesystem::path english_brain_path(std::size_t memories) {
  return std::filesystem::temp_directory_path() /
         ("morvane-bench-english-v" + std::string(ENGLISH_CORPUS_VERSION) + "-" + std::to_string(memories)) /
         "brain.db";
}

// Builds the brain once; a later run reuses it when it was completed.
Connection& english_brain(std::size_t memories) {
  static std::map<std::size_t, std::unique_ptr<Connection>> open;
  auto& slot = open[memories];
  if (slot) return *slot;
  const std::filesystem::path path = english_brain_path(memories);
  const std::filesystem::path done = path.parent_path() / "complete";
  if (!std::filesystem::exists(done)) {
    std::filesystem::remove_all(path.parent_path());
    std::filesystem::create_directories(path.parent_path());
    Connection conn = Connection::open(path, OpenMode::ReadWriteCreate);
    morvane::brain::initialize(conn);
    morvane::bench::EnglishMemoryTexts texts(static_cast<unsigned>(memories));
    std::mt19937 gen(static_cast<unsigned>(memories));
    conn.exec("BEGIN");
    morvane::bench::MemorySeeder seeder(conn);
    for (std::size_t i = 0; i < memories; ++i) {
      char id[40];
      std::snprintf(id, sizeof id, "M%025zu", i);
      seeder.add(varied_memory(gen, i, id, texts.next()));
    }
    auto file = conn.prepare(
        "INSERT INTO repo_files_fts (repo_root, path, snippet, language_guess) VALUES (?1, ?2, ?3, 'rust')");
    morvane::bench::EnglishMemoryTexts snippets(7);
    for (std::size_t i = 0; i < ENGLISH_FILES; ++i) {
      file.reset();
      file.bind(1, REPO_ROOT).bind(2, "src/module_" + std::to_string(i) + ".rs");
      file.bind(3, snippets.next() + " " + snippets.next());
      file.run();
    }
    conn.exec("COMMIT");
    conn.exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::ofstream(done) << "ok\n";
  }
  slot = std::make_unique<Connection>(Connection::open(path, OpenMode::ReadOnly));
  morvane::brain::apply_pragmas(*slot);
  return *slot;
}

enum EnglishRoad { RAW_SQL = 0, MEMORY_SOURCE_SQL = 1, MEMORY_SOURCE_INDEX = 2, CONTEXT_SQL = 3, CONTEXT_INDEX = 4 };
const char* ROAD_NAMES[] = {"raw_sql", "memory_source_sql", "memory_source_index", "context_sql", "context_index"};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0.0;
  std::sort(v.begin(), v.end());
  const auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
  return v[std::min(at, v.size() - 1)];
}

// Args: memories, query class, road. One iteration times every query of the
// class a few times (fewer for the slow SQL roads on large brains).
void BM_English(benchmark::State& state) {
  const auto memories = static_cast<std::size_t>(state.range(0));
  if (!morvane::bench::english_corpus_available()) {
    state.SkipWithError("no English text under /usr/share/common-licenses");
    return;
  }
  const auto classes = morvane::bench::english_query_classes();
  const auto& cls = classes[static_cast<std::size_t>(state.range(1))];
  const auto road = static_cast<EnglishRoad>(state.range(2));
  Connection& conn = english_brain(memories);
  const bool indexed = road == MEMORY_SOURCE_INDEX || road == CONTEXT_INDEX;
  morvane::retrieval::set_fulltext_cache_enabled(indexed);
  double rss_added = 0.0;
  if (indexed) {
    const double before = resident_bytes();
    const std::string warm = *morvane::retrieval::fts_query("warm");
    for (int i = 0; i < 3; ++i) {
      morvane::retrieval::indexed_fulltext_search(conn, morvane::retrieval::FullTextTable::Memories, warm, 1, {});
      morvane::retrieval::wait_for_fulltext_builds();  // built on a thread of its own
    }
    rss_added = std::max(0.0, resident_bytes() - before);
    morvane::brain::Transaction read(conn);
    auto index = morvane::retrieval::FullTextIndex::build(conn, morvane::retrieval::FullTextTable::Memories);
    state.counters["index_B_per_mem"] = static_cast<double>(index->memory_bytes()) / static_cast<double>(memories);
    read.commit();
    if (rss_added > 0) state.counters["rss_B_per_mem"] = rss_added / static_cast<double>(memories);
  }
  if (road == CONTEXT_INDEX) {
    // The coverage gate's word index settles the same way (two uses at one
    // version): settle it too, so no timed call builds an index.
    const morvane::core::BrokerWeights w;
    morvane::embed::NoopEmbedder none;
    for (int i = 0; i < 3; ++i) {
      morvane::retrieval::retrieve_context_with_embedder(conn, REPO_ROOT, w, request_for(cls.queries[0]), {}, none);
      morvane::retrieval::wait_for_fulltext_builds();
      morvane::retrieval::wait_for_corpus_index_builds();
    }
  }
  const bool slow = !indexed && memories >= 100000;
  const int passes = slow ? 1 : 4;
  const std::size_t per_pass = slow && memories >= 1000000 ? 6 : cls.queries.size();
  const morvane::core::BrokerWeights weights;
  morvane::embed::NoopEmbedder noop;
  std::vector<double> ms;
  std::size_t rows = 0;
  for (auto _ : state) {
    for (int pass = 0; pass < passes; ++pass) {
      for (std::size_t qi = 0; qi < per_pass; ++qi) {
        const std::string& q = cls.queries[qi];
        const std::string expr = *morvane::retrieval::fts_query(q);
        const auto tokens = morvane::retrieval::query_tokens(q);
        const auto start = std::chrono::steady_clock::now();
        switch (road) {
          case RAW_SQL:
            rows += raw_fulltext_rows(conn, expr);
            break;
          case MEMORY_SOURCE_SQL:
          case MEMORY_SOURCE_INDEX:
            rows += morvane::retrieval::memory_fts_candidates(conn, tokens, expr, 30.0f, nullptr,
                                                              std::chrono::system_clock::now())
                        .size();
            break;
          case CONTEXT_SQL:
          case CONTEXT_INDEX:
            rows += morvane::retrieval::retrieve_context_with_embedder(conn, REPO_ROOT, weights, request_for(q), {},
                                                                       noop)
                        .capsules.size();
            break;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
    }
  }
  morvane::retrieval::set_fulltext_cache_enabled(true);
  state.SetLabel(cls.name + "/" + ROAD_NAMES[road]);
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["calls"] = static_cast<double>(ms.size());
  benchmark::DoNotOptimize(rows);
}

// ---- The full-text cache across brains, under writes, and under load ----

// A private copy of the English brain of `memories` (file and nothing else),
// under `dir`, as `name`.
std::filesystem::path copy_of_english_brain(std::size_t memories, const std::filesystem::path& dir,
                                            const std::string& name) {
  english_brain(memories);  // built once, checkpointed
  const std::filesystem::path to = dir / name;
  std::filesystem::copy_file(english_brain_path(memories), to, std::filesystem::copy_options::overwrite_existing);
  return to;
}

// Memory search (the tool's call: a connection of its own, limit 20) over
// `brains` copies of the 100k English brain used in turn. Reports p50/p99
// after the cache has settled, and how many brains it holds. Args: brains.
void BM_EnglishBrainsInTurn(benchmark::State& state) {
  if (!morvane::bench::english_corpus_available()) {
    state.SkipWithError("no English text under /usr/share/common-licenses");
    return;
  }
  constexpr std::size_t MEMORIES = 100000;
  const auto brains = static_cast<std::size_t>(state.range(0));
  const std::filesystem::path dir = morvane::bench::make_temp_dir("brains-in-turn");
  std::vector<std::filesystem::path> paths;
  for (std::size_t i = 0; i < brains; ++i) {
    paths.push_back(copy_of_english_brain(MEMORIES, dir, "brain" + std::to_string(i) + ".db"));
  }
  morvane::retrieval::clear_fulltext_indexes();
  const auto classes = morvane::bench::english_query_classes();
  const auto& queries = classes[0].queries;  // common words: the SQL road's worst
  std::size_t q = 0;
  auto search = [&](const std::filesystem::path& db) {
    Connection conn = Connection::open(db, OpenMode::ReadOnly);
    morvane::brain::apply_pragmas(conn);
    const std::string expr = *morvane::retrieval::fts_query(queries[q++ % queries.size()]);
    return morvane::brain::search_memories_in_conn(conn, expr, 20, 0, {}, {}).size();
  };
  // Rounds until the cache has taken what it takes.
  for (int round = 0; round < 3; ++round) {
    for (const auto& db : paths) search(db);
    morvane::retrieval::wait_for_fulltext_builds();
  }
  std::vector<double> ms;
  std::size_t hits = 0;
  const std::uint64_t answered_before = morvane::retrieval::fulltext_cache_answers();
  for (auto _ : state) {
    for (int round = 0; round < 4; ++round) {
      for (const auto& db : paths) {
        const auto start = std::chrono::steady_clock::now();
        hits += search(db);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
      }
    }
  }
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["from_cache_pct"] =
      100.0 * static_cast<double>(morvane::retrieval::fulltext_cache_answers() - answered_before) /
      static_cast<double>(ms.size());
  state.counters["cached_brains"] = static_cast<double>(morvane::retrieval::cached_fulltext_brains());
  state.counters["cache_MiB"] = static_cast<double>(morvane::retrieval::fulltext_cache_bytes()) / (1 << 20);
  benchmark::DoNotOptimize(hits);
  morvane::retrieval::clear_fulltext_indexes();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EnglishBrainsInTurn)->Arg(8)->Arg(9)->Arg(32)->Iterations(1)->Unit(benchmark::kMillisecond);

// Context calls in a loop on a copy of the English brain while another
// connection adds a memory every `interval` milliseconds, for `seconds`: the
// context call's p50/p99 over the run, and how many calls the cache
// answered. Args: memories, interval in ms, seconds. A write every 20 s is an
// agent's pace; one every 100 ms fills the log to the automatic checkpoint
// every few seconds, and each such checkpoint has the index rebuilt.
void context_while_writing(benchmark::State& state, bool supersede) {
  if (!morvane::bench::english_corpus_available()) {
    state.SkipWithError("no English text under /usr/share/common-licenses");
    return;
  }
  const auto memories = static_cast<std::size_t>(state.range(0));
  const std::chrono::milliseconds interval(state.range(1));
  const std::chrono::seconds length(state.range(2));
  const std::filesystem::path dir = morvane::bench::make_temp_dir("context-while-writing");
  const std::filesystem::path db = copy_of_english_brain(memories, dir, "brain.db");
  Connection reader = Connection::open(db, OpenMode::ReadOnly);
  morvane::brain::apply_pragmas(reader);
  morvane::retrieval::clear_fulltext_indexes();
  const auto classes = morvane::bench::english_query_classes();
  std::vector<std::string> queries;
  for (const auto& cls : classes) queries.insert(queries.end(), cls.queries.begin(), cls.queries.end());
  const morvane::core::BrokerWeights weights;
  morvane::embed::NoopEmbedder noop;
  auto context = [&](const std::string& q) {
    return morvane::retrieval::retrieve_context_with_embedder(reader, REPO_ROOT, weights, request_for(q), {}, noop)
        .capsules.size();
  };
  // Settle both caches before timing.
  for (int i = 0; i < 3; ++i) {
    context(queries[0]);
    morvane::retrieval::wait_for_fulltext_builds();
    morvane::retrieval::wait_for_corpus_index_builds();
  }
  std::atomic<bool> done{false};
  std::atomic<int> writes{0};
  std::thread writer([&] {
    Connection conn = Connection::open(db, OpenMode::ReadWrite);
    morvane::brain::apply_pragmas(conn);
    morvane::bench::EnglishMemoryTexts texts(99);
    std::mt19937 gen(99);
    auto next = std::chrono::steady_clock::now() + interval;
    while (!done) {
      std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(interval, std::chrono::milliseconds(50)));
      if (std::chrono::steady_clock::now() < next) continue;
      next += interval;
      conn.exec("BEGIN IMMEDIATE");
      morvane::bench::MemorySeeder seeder(conn);
      char id[40];
      std::snprintf(id, sizeof id, "W%025d", writes.load());
      seeder.add(varied_memory(gen, static_cast<std::size_t>(writes.load()), id, texts.next()));
      if (supersede) {
        conn.exec("UPDATE memories SET superseded_by = '" + std::string(id) + "' WHERE rowid = " +
                  std::to_string(1 + gen() % memories));
      }
      conn.exec("COMMIT");
      ++writes;
    }
  });
  std::vector<double> ms;
  std::size_t packed = 0;
  const std::uint64_t answered_before = morvane::retrieval::fulltext_cache_answers();
  for (auto _ : state) {
    const auto end = std::chrono::steady_clock::now() + length;
    std::size_t q = 0;
    while (std::chrono::steady_clock::now() < end) {
      const auto start = std::chrono::steady_clock::now();
      packed += context(queries[q++ % queries.size()]);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
  }
  done = true;
  writer.join();
  state.counters["p50_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  state.counters["max_ms"] = percentile(ms, 1.0);
  state.counters["calls"] = static_cast<double>(ms.size());
  state.counters["writes"] = writes.load();
  // Two full-text searches a context call (memories, files).
  state.counters["indexed_pct"] =
      100.0 * static_cast<double>(morvane::retrieval::fulltext_cache_answers() - answered_before) /
      (2.0 * static_cast<double>(ms.size()));
  benchmark::DoNotOptimize(packed);
  morvane::retrieval::clear_fulltext_indexes();
  std::filesystem::remove_all(dir);
}
void BM_EnglishContextWhileWriting(benchmark::State& state) { context_while_writing(state, false); }
void BM_EnglishContextWhileSuperseding(benchmark::State& state) { context_while_writing(state, true); }
BENCHMARK(BM_EnglishContextWhileSuperseding)
    ->Args({100000, 20000, 90})
    ->Args({1000000, 20000, 90})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK(BM_EnglishContextWhileWriting)
    ->Args({100000, 20000, 90})
    ->Args({1000000, 20000, 90})
    ->Args({100000, 100, 60})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Context calls from `threads` threads at once on the 100k English brain:
// the cache's accounted bytes at the end of the burst and after the sweep
// of an idle brain, and the resident memory the burst left. Args: threads.
void BM_EnglishScratchUnderLoad(benchmark::State& state) {
  if (!morvane::bench::english_corpus_available()) {
    state.SkipWithError("no English text under /usr/share/common-licenses");
    return;
  }
  constexpr std::size_t MEMORIES = 100000;
  const int threads = static_cast<int>(state.range(0));
  const std::filesystem::path path = english_brain_path(MEMORIES);
  english_brain(MEMORIES);
  morvane::retrieval::clear_fulltext_indexes();
  const auto classes = morvane::bench::english_query_classes();
  const morvane::core::BrokerWeights weights;
  morvane::embed::NoopEmbedder noop;
  auto context = [&](Connection& conn, const std::string& q) {
    return morvane::retrieval::retrieve_context_with_embedder(conn, REPO_ROOT, weights, request_for(q), {}, noop)
        .capsules.size();
  };
  {
    Connection conn = Connection::open(path, OpenMode::ReadOnly);
    for (int i = 0; i < 3; ++i) {
      context(conn, classes[0].queries[0]);
      morvane::retrieval::wait_for_fulltext_builds();
      morvane::retrieval::wait_for_corpus_index_builds();
    }
  }
  const double settled_bytes = static_cast<double>(morvane::retrieval::fulltext_cache_bytes());
  const double rss_before = resident_bytes();
  std::atomic<std::size_t> peak{0};
  for (auto _ : state) {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        Connection conn = Connection::open(path, OpenMode::ReadOnly);
        morvane::brain::apply_pragmas(conn);
        for (int i = 0; i < 8; ++i) {
          const auto& cls = classes[static_cast<std::size_t>(t + i) % classes.size()];
          context(conn, cls.queries[static_cast<std::size_t>(i) % cls.queries.size()]);
          std::size_t now = morvane::retrieval::fulltext_cache_bytes();
          std::size_t prior = peak.load();
          while (now > prior && !peak.compare_exchange_weak(prior, now)) {
          }
        }
      });
    }
    for (auto& t : pool) t.join();
  }
  const double after_burst = static_cast<double>(morvane::retrieval::fulltext_cache_bytes());
  const double rss_after_burst = resident_bytes();
  // The sweep of a brain idle for a sweep interval frees its scratch.
  auto clock = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  morvane::retrieval::set_fulltext_cache_clock([clock] { return *clock; });
  *clock += morvane::retrieval::FULLTEXT_CACHE_SWEEP_INTERVAL;
  morvane::retrieval::sweep_fulltext_indexes();
  morvane::retrieval::set_fulltext_cache_clock({});
  malloc_trim(0);
  constexpr double MIB = 1 << 20;
  state.counters["cache_MiB_settled"] = settled_bytes / MIB;
  state.counters["cache_MiB_peak"] = static_cast<double>(peak.load()) / MIB;
  state.counters["cache_MiB_after_burst"] = after_burst / MIB;
  state.counters["cache_MiB_after_sweep"] = static_cast<double>(morvane::retrieval::fulltext_cache_bytes()) / MIB;
  state.counters["rss_MiB_added_by_burst"] = std::max(0.0, rss_after_burst - rss_before) / MIB;
  state.counters["rss_MiB_added_after_sweep"] = std::max(0.0, resident_bytes() - rss_before) / MIB;
  morvane::retrieval::clear_fulltext_indexes();
}
BENCHMARK(BM_EnglishScratchUnderLoad)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

void english_args(benchmark::internal::Benchmark* b) {
  for (std::int64_t n : {10000, 100000, 1000000}) {
    for (std::int64_t cls = 0; cls < 4; ++cls) {
      for (std::int64_t road = 0; road < 5; ++road) b->Args({n, cls, road});
    }
  }
}

BENCHMARK(BM_English)->Apply(english_args)->Iterations(1)->Unit(benchmark::kMillisecond);

// What the full-text cache pays each time it builds a brain's index anew
// (after any write to brain.db, the server's own checkpoints included):
// from a use that finds no index to the first use answered from the new
// one. checks_ms: the part spent making sure SQLite finds the tables that
// searches read well formed and the index counting the rows it holds.
void BM_EnglishFullTextRebuild(benchmark::State& state) {
  if (!morvane::bench::english_corpus_available()) {
    state.SkipWithError("no English text under /usr/share/common-licenses");
    return;
  }
  Connection& conn = english_brain(static_cast<std::size_t>(state.range(0)));
  morvane::retrieval::set_fulltext_cache_enabled(true);
  const std::string warm = *morvane::retrieval::fts_query("warm");
  for (auto _ : state) {
    state.PauseTiming();
    morvane::retrieval::clear_fulltext_indexes();
    state.ResumeTiming();
    while (!morvane::retrieval::indexed_fulltext_search(conn, morvane::retrieval::FullTextTable::Memories, warm, 1,
                                                        {})) {
      morvane::retrieval::wait_for_fulltext_builds();
    }
  }
  const auto start = std::chrono::steady_clock::now();
  {
    morvane::brain::Transaction read(conn);
    for (const char* table : {"memories_fts_data", "memories_fts_idx", "memories_fts_docsize", "memories",
                              "repo_files_fts_data", "repo_files_fts_idx", "repo_files_fts_docsize"}) {
      auto check = conn.prepare(std::string("PRAGMA quick_check(") + table + ")");
      check.step();
    }
    for (const char* table : {"memories_fts_data", "repo_files_fts_data"}) {
      auto totals = conn.prepare(std::string("SELECT block FROM ") + table + " WHERE id = 1");
      totals.step();
    }
    read.commit();
  }
  state.counters["checks_ms"] =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  morvane::retrieval::clear_fulltext_indexes();
}
BENCHMARK(BM_EnglishFullTextRebuild)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_PieceCoverageAfterWrite)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PieceCoverageIndexRebuild)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PieceCoverageByScan)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PieceMemoryCandidates)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PieceRepoFiles)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PieceCoverageIdf)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawFullTextQuery)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetrieveContextLexical)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RetrieveContextEmbedded)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  morvane::embed::set_engine_factory(morvane::embed::EngineFactory{});
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
