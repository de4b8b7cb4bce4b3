#include "retrieval/fulltext_cache.h"

#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "retrieval/brain_cache.h"

namespace morvane::retrieval {
namespace {

std::atomic<std::uint64_t> answers{0};
std::atomic<bool> enabled{true};

// Both tables of one brain, built from one snapshot.
struct Indexes {
  std::unique_ptr<FullTextIndex> memories;
  std::unique_ptr<FullTextIndex> repo_files;

  std::size_t bytes() const {
    return memories->memory_bytes() + memories->scratch_bytes() + repo_files->memory_bytes() +
           repo_files->scratch_bytes();
  }
};

// Many of these stay open and only ever run a pragma: no page cache or
// mapping worth keeping.
constexpr const char* READER_PRAGMAS = "PRAGMA cache_size = -1024; PRAGMA mmap_size = 0;";

struct Entry : BrainCacheEntry {
  explicit Entry(const std::string& path) : BrainCacheEntry(path, READER_PRAGMAS) {}

  std::shared_ptr<const Indexes> indexes;
  std::size_t built_bytes = 0;            // of the last build, to judge the next one's
  std::atomic<std::size_t> accounted{0};  // as last told to the registry

  void drop_state() override { indexes.reset(); }

  std::optional<std::size_t> trim() override {
    if (!indexes) return std::nullopt;
    indexes->memories->release_idle_scratch();
    indexes->repo_files->release_idle_scratch();
    const std::size_t bytes = indexes->bytes();
    accounted = bytes;
    return bytes;
  }
};

// Never destroyed: request threads and the sweeper may still use it while
// the process exits.
BrainCache<Entry>& cache() {
  static auto* c = new BrainCache<Entry>({FULLTEXT_CACHE_MAX_BRAINS, FULLTEXT_CACHE_IDLE_CLOSE,
                                          FULLTEXT_CACHE_SWEEP_INTERVAL, FULLTEXT_CACHE_MAX_BYTES});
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

// One build to run: the entry, which file it was asked for (generation) and
// the content seen when it was asked (the version the state will carry).
struct BuildJob {
  std::shared_ptr<Entry> entry;
  std::uint64_t generation = 0;
  FileWitness seen;
};

// Builds run on one thread of their own, never on a request's: a build
// takes seconds on a large brain, and the requests meanwhile answer by SQL.
// Never destroyed, like the cache.
class Builder {
 public:
  void enqueue(BuildJob job) {
    std::lock_guard guard(lock_);
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    jobs_.push_back(std::move(job));
    wake_.notify_all();
  }

  void wait_idle() {
    std::unique_lock guard(lock_);
    idle_.wait(guard, [&] { return jobs_.empty() && !running_; });
  }

 private:
  void run() {
    for (;;) {
      BuildJob job;
      {
        std::unique_lock guard(lock_);
        wake_.wait(guard, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
        running_ = true;
      }
      install(job);
      job = {};  // an entry dropped meanwhile closes here, not under the lock
      std::lock_guard guard(lock_);
      running_ = false;
      if (jobs_.empty()) idle_.notify_all();
    }
  }

  static void install(const BuildJob& job) {
    Entry& entry = *job.entry;
    std::shared_ptr<const Indexes> built;
    try {
      built = build_indexes(entry.path);
    } catch (...) {
      built = nullptr;
    }
    std::unique_lock guard(entry.lock);
    entry.building = false;
    if (!built || entry.generation != job.generation || !entry.watch) return;
    try {
      // The snapshot read is at the content seen or later. Installed under
      // the content seen, a state built of later content is stale at its
      // first use and rebuilt; one that is already known stale is not
      // kept at all.
      const FileWitness after = entry.observe();
      if (compare_witnesses(job.seen, after) == FileChange::Content) {
        entry.pending = after;
        return;
      }
    } catch (...) {
      entry.reset();
      return;
    }
    entry.indexes = built;
    entry.version = job.seen;
    entry.pending.reset();
    entry.built_bytes = built->bytes();
    entry.accounted = entry.built_bytes;
    const std::size_t bytes = entry.built_bytes;
    guard.unlock();
    cache().account(entry, bytes);
    cache().touch(entry);  // a long build is no idle time
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<BuildJob> jobs_;
  bool running_ = false;
  bool started_ = false;
};

Builder& builder() {
  static auto* b = new Builder;
  return *b;
}

// The indexes of the file behind `path` as it is now, or null when this
// call should run its SQL instead (after asking for a build when the brain
// has been read at this content before and its state fits). Throws on
// failures of the watch connection.
std::shared_ptr<const Indexes> current_indexes(const std::shared_ptr<Entry>& entry, const struct stat& st) {
  std::unique_lock guard(entry->lock);
  FileWitness now;
  switch (entry->freshen(st, now, cache().limits().recent_change_ns)) {
    case BrainFreshness::Current:
      return entry->indexes;
    case BrainFreshness::Declined:
      return nullptr;
    case BrainFreshness::Build:
      break;
  }
  entry->indexes.reset();
  entry->version.reset();
  // A first build is judged by the file's size (the indexes take about a
  // tenth of a brain without vectors, less with them), later ones by the
  // last build; the bytes are accounted exactly once built. (Half the file
  // kept a brain of 1M memories from ever being admitted.)
  const std::size_t estimate =
      entry->built_bytes > 0 ? entry->built_bytes : static_cast<std::size_t>(now.main.size) / 16;
  guard.unlock();
  cache().account(*entry, 0);
  if (!cache().admit(*entry, estimate)) return nullptr;
  guard.lock();
  if (entry->building || entry->indexes) return entry->indexes;  // another use got here first
  entry->building = true;
  BuildJob job{entry, entry->generation, now};
  guard.unlock();
  builder().enqueue(std::move(job));
  return nullptr;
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
      indexes = current_indexes(entry, st);
    } catch (...) {
      std::lock_guard guard(entry->lock);
      entry->reset();
      return std::nullopt;
    }
    if (!indexes) return std::nullopt;
    const FullTextIndex& index = table == FullTextTable::Memories ? *indexes->memories : *indexes->repo_files;
    std::vector<RankedRow> rows = index.search(*query, count, filter);
    answers.fetch_add(1, std::memory_order_relaxed);
    // Scratch made for this search counts against the bound from now on.
    const std::size_t bytes = indexes->bytes();
    if (bytes != entry->accounted.exchange(bytes)) cache().account(*entry, bytes);
    return rows;
  } catch (...) {
    return std::nullopt;
  }
}

void clear_fulltext_indexes() { cache().clear(); }

void sweep_fulltext_indexes() { cache().sweep(); }

std::size_t cached_fulltext_brains() { return cache().size(); }

std::size_t fulltext_cache_bytes() { return cache().bytes(); }

void wait_for_fulltext_builds() { builder().wait_idle(); }

void set_fulltext_cache_enabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

std::uint64_t fulltext_cache_answers() { return answers.load(std::memory_order_relaxed); }

void set_fulltext_cache_clock(FullTextCacheClock clock) { cache().set_clock(std::move(clock)); }

}  // namespace morvane::retrieval
