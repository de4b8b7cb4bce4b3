#include "retrieval/fulltext_cache.h"

#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "retrieval/brain_cache.h"

namespace morvane::retrieval {
namespace {

std::atomic<std::uint64_t> answers{0};
std::atomic<bool> enabled{true};

// Both tables of one brain, built from one snapshot.
struct Indexes {
  std::unique_ptr<FullTextIndex> memories;
  std::unique_ptr<FullTextIndex> repo_files;
};

// Up to FULLTEXT_CACHE_MAX_BRAINS of these stay open and only ever run a
// pragma: no page cache or mapping worth keeping.
constexpr const char* READER_PRAGMAS = "PRAGMA cache_size = -1024; PRAGMA mmap_size = 0;";

struct Entry : BrainCacheEntry {
  explicit Entry(const std::string& path) : BrainCacheEntry(path, READER_PRAGMAS) {}

  std::shared_ptr<const Indexes> indexes;

  void drop_state() override { indexes.reset(); }
};

// Never destroyed: request threads and the sweeper may still use it while
// the process exits.
BrainCache<Entry>& cache() {
  static auto* c = new BrainCache<Entry>(
      {FULLTEXT_CACHE_MAX_BRAINS, FULLTEXT_CACHE_IDLE_CLOSE, FULLTEXT_CACHE_SWEEP_INTERVAL});
  return *c;
}

std::shared_ptr<const Indexes> build_indexes(const std::string& path) {
  auto built = std::make_shared<Indexes>();
  {
    // A sequential scan: no cache worth having.
    brain::Connection conn = open_brain_reader(path, READER_PRAGMAS);
    brain::Transaction read(conn);  // both tables from one snapshot
    built->memories = FullTextIndex::build(conn, FullTextTable::Memories);
    built->repo_files = FullTextIndex::build(conn, FullTextTable::RepoFiles);
    read.commit();
  }
  // A build's working set (every token of the brain, the scan's pages) is
  // several times the index; hand it back rather than keep it resident.
  malloc_trim(0);
  return built;
}

// The indexes of the file behind `path` as it is now, or null when this
// call should run its SQL instead. Throws on failures of the watch
// connection.
std::shared_ptr<const Indexes> current_indexes(Entry& entry, const struct stat& st) {
  std::unique_lock guard(entry.lock);
  std::int64_t now = 0;
  switch (entry.freshen(st, now)) {
    case BrainFreshness::Current:
      return entry.indexes;
    case BrainFreshness::Declined:
      return nullptr;
    case BrainFreshness::Build:
      break;
  }
  entry.building = true;
  entry.indexes.reset();
  entry.version.reset();
  const std::uint64_t generation = entry.generation;
  guard.unlock();

  std::shared_ptr<const Indexes> built;
  try {
    built = build_indexes(entry.path);
  } catch (...) {
    built = nullptr;
  }

  guard.lock();
  entry.building = false;
  if (!built || entry.generation != generation) return nullptr;
  // Install only when no commit landed between the version check and the
  // build's snapshot: then the snapshot is the state at that version.
  const std::int64_t after = brain_data_version(*entry.watch);
  if (after != now) {
    entry.pending = after;
    return nullptr;
  }
  entry.indexes = built;
  entry.version = now;
  entry.pending.reset();
  guard.unlock();
  cache().touch(entry);  // a long build is no idle time
  return built;
}

}  // namespace

std::optional<std::vector<RankedRow>> indexed_fulltext_search(brain::Connection& conn, FullTextTable table,
                                                               std::string_view match_expression, std::size_t count,
                                                               const RowFilter& filter) {
  try {
    if (!enabled.load(std::memory_order_relaxed) || count > FULLTEXT_INDEX_MAX_ROWS) return std::nullopt;
    std::optional<PrefixQuery> query = parse_prefix_query(match_expression);
    if (!query) return std::nullopt;
    struct stat st {};
    std::shared_ptr<Entry> entry = cache().entry_for(conn, st);
    if (!entry) return std::nullopt;
    std::shared_ptr<const Indexes> indexes;
    try {
      indexes = current_indexes(*entry, st);
    } catch (...) {
      std::lock_guard guard(entry->lock);
      entry->reset();
      return std::nullopt;
    }
    if (!indexes) return std::nullopt;
    const FullTextIndex& index = table == FullTextTable::Memories ? *indexes->memories : *indexes->repo_files;
    std::vector<RankedRow> rows = index.search(*query, count, filter);
    answers.fetch_add(1, std::memory_order_relaxed);
    return rows;
  } catch (...) {
    return std::nullopt;
  }
}

void clear_fulltext_indexes() { cache().clear(); }

void sweep_fulltext_indexes() { cache().sweep(); }

std::size_t cached_fulltext_brains() { return cache().size(); }

void set_fulltext_cache_enabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

std::uint64_t fulltext_cache_answers() { return answers.load(std::memory_order_relaxed); }

void set_fulltext_cache_clock(FullTextCacheClock clock) { cache().set_clock(std::move(clock)); }

}  // namespace morvane::retrieval
