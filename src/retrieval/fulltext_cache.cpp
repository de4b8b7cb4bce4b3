#include "retrieval/fulltext_cache.h"

#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "brain/schema.h"

namespace morvane::retrieval {
namespace {

using TimePoint = std::chrono::steady_clock::time_point;

std::atomic<std::uint64_t> answers{0};
std::atomic<bool> enabled{true};

// Both tables of one brain, built from one snapshot.
struct Indexes {
  std::unique_ptr<FullTextIndex> memories;
  std::unique_ptr<FullTextIndex> repo_files;
};

std::int64_t data_version(brain::Connection& conn) {
  brain::Statement s = conn.prepare("PRAGMA data_version");
  if (!s.step()) throw morvane::Error("PRAGMA data_version returned no row");
  return s.int64(0);
}

brain::Connection open_reader(const std::string& path) {
  brain::Connection conn = brain::Connection::open(path, brain::OpenMode::ReadOnly);
  brain::apply_pragmas(conn);
  // Up to FULLTEXT_CACHE_MAX_BRAINS of these stay open and only ever run a
  // pragma: no page cache or mapping worth keeping.
  conn.exec("PRAGMA cache_size = -1024; PRAGMA mmap_size = 0;");
  return conn;
}

struct Entry {
  std::mutex lock;
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  std::uint64_t generation = 0;  // bumped whenever the watch connection is replaced
  std::optional<brain::Connection> watch;
  std::optional<std::int64_t> version;  // the version `indexes` were built at
  std::optional<std::int64_t> pending;  // a version seen once and not built yet
  bool building = false;
  std::shared_ptr<const Indexes> indexes;
  std::uint64_t last_use = 0;  // registry order, for eviction
  TimePoint used_at{};         // registry clock, for idle closing

  void reset() {
    watch.reset();
    version.reset();
    pending.reset();
    indexes.reset();
    ++generation;
  }
};

struct Registry {
  std::mutex lock;
  std::map<std::string, std::shared_ptr<Entry>> entries;
  std::uint64_t clock = 0;
  FullTextCacheClock now;
  bool sweeper_started = false;

  TimePoint time() const { return now ? now() : std::chrono::steady_clock::now(); }
};

// Never destroyed: request threads and the sweeper may still use it while
// the process exits.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Called with the registry lock held and the entry's lock taken.
bool is_dead(const Entry& entry, TimePoint now) {
  if (now - entry.used_at >= FULLTEXT_CACHE_IDLE_CLOSE) return true;
  struct stat st {};
  if (::stat(entry.path.c_str(), &st) != 0) return true;
  return entry.watch && (st.st_dev != entry.device || st.st_ino != entry.inode);
}

// Takes dead entries out; they are handed back so that their connections
// close after the registry lock is released. An entry busy at the moment is
// left for a later sweep.
std::vector<std::shared_ptr<Entry>> take_dead(Registry& r) {
  std::vector<std::shared_ptr<Entry>> dead;
  const TimePoint now = r.time();
  for (auto it = r.entries.begin(); it != r.entries.end();) {
    std::unique_lock<std::mutex> busy(it->second->lock, std::try_to_lock);
    if (busy.owns_lock() && !it->second->building && is_dead(*it->second, now)) {
      busy.unlock();
      dead.push_back(std::move(it->second));
      it = r.entries.erase(it);
    } else {
      ++it;
    }
  }
  return dead;
}

void start_sweeper(Registry& r) {
  if (r.sweeper_started) return;
  r.sweeper_started = true;
  std::thread([&r] {
    for (;;) {
      std::this_thread::sleep_for(FULLTEXT_CACHE_SWEEP_INTERVAL);
      std::vector<std::shared_ptr<Entry>> dead;
      std::lock_guard guard(r.lock);
      dead = take_dead(r);
    }
  }).detach();
}

std::shared_ptr<Entry> entry_for(const std::string& path) {
  Registry& r = registry();
  std::shared_ptr<Entry> evicted;
  std::lock_guard guard(r.lock);
  start_sweeper(r);
  auto it = r.entries.find(path);
  if (it == r.entries.end()) {
    if (r.entries.size() >= FULLTEXT_CACHE_MAX_BRAINS) {
      auto oldest = r.entries.begin();
      for (auto e = r.entries.begin(); e != r.entries.end(); ++e) {
        if (e->second->last_use < oldest->second->last_use) oldest = e;
      }
      evicted = std::move(oldest->second);  // users still holding it finish with their copy
      r.entries.erase(oldest);
    }
    auto entry = std::make_shared<Entry>();
    entry->path = path;
    it = r.entries.emplace(path, std::move(entry)).first;
  }
  it->second->last_use = ++r.clock;
  it->second->used_at = r.time();
  return it->second;
}

void touch(Entry& entry) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  entry.used_at = r.time();
}

void forget(const std::string& path) {
  Registry& r = registry();
  std::shared_ptr<Entry> gone;
  std::lock_guard guard(r.lock);
  auto it = r.entries.find(path);
  if (it == r.entries.end()) return;
  gone = std::move(it->second);
  r.entries.erase(it);
}

std::shared_ptr<const Indexes> build_indexes(const std::string& path) {
  auto built = std::make_shared<Indexes>();
  {
    brain::Connection conn = open_reader(path);  // a sequential scan: no cache worth having
    brain::Transaction read(conn);               // both tables from one snapshot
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
  if (!entry.watch || st.st_dev != entry.device || st.st_ino != entry.inode) {
    entry.reset();
    entry.watch.emplace(open_reader(entry.path));
    entry.device = st.st_dev;
    entry.inode = st.st_ino;
  }
  const std::int64_t now = data_version(*entry.watch);
  if (entry.version && *entry.version == now) return entry.indexes;
  if (entry.building) return nullptr;
  if (!entry.pending || *entry.pending != now) {
    entry.pending = now;
    return nullptr;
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
  const std::int64_t after = data_version(*entry.watch);
  if (after != now) {
    entry.pending = after;
    return nullptr;
  }
  entry.indexes = built;
  entry.version = now;
  entry.pending.reset();
  guard.unlock();
  touch(entry);  // a long build is no idle time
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
    const std::string path = conn.filename();
    if (path.empty() || conn.in_transaction()) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      forget(path);
      return std::nullopt;
    }
    std::shared_ptr<Entry> entry = entry_for(path);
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

void clear_fulltext_indexes() {
  Registry& r = registry();
  std::map<std::string, std::shared_ptr<Entry>> gone;
  std::lock_guard guard(r.lock);
  gone.swap(r.entries);
}

void sweep_fulltext_indexes() {
  Registry& r = registry();
  std::vector<std::shared_ptr<Entry>> dead;
  std::lock_guard guard(r.lock);
  dead = take_dead(r);
}

std::size_t cached_fulltext_brains() {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  return r.entries.size();
}

void set_fulltext_cache_enabled(bool on) { enabled.store(on, std::memory_order_relaxed); }

std::uint64_t fulltext_cache_answers() { return answers.load(std::memory_order_relaxed); }

void set_fulltext_cache_clock(FullTextCacheClock clock) {
  Registry& r = registry();
  std::lock_guard guard(r.lock);
  r.now = std::move(clock);
}

}  // namespace morvane::retrieval
