// The lifetime of a process-wide cache that keeps state per brain file (the
// word index of the coverage gate, the full-text indexes): a set of entries
// keyed by the file's path, each with a read-only connection of its own,
// bounded in number and in the bytes of their state, dropped after an idle
// period or as soon as the file is found removed or replaced, by a use or by
// the sweep a background thread runs.
//
// Why it is current: every use compares a witness of the file
// (file_witness.h: the wal-index's transaction counter, the files' sizes and
// times, "PRAGMA data_version" on the entry's own connection) with the one
// the state was built at. A checkpoint that wrote nothing to the main file
// (the log already copied, or empty) keeps the state; any other change, a
// commit from any process, a copy written over the file, a checkpoint that
// wrote the main file, makes the state stale: a checkpoint's writes cannot
// be told from another program's that land while it runs, even for this
// process's own. The first use after a change declines (the caller answers
// on its own connection, exactly); a second use at the same content builds
// the entry's state, or the first already when all that wrote the main
// file were this process's checkpoints. So a brain written between every
// two uses costs what it would cost without the cache, and a brain read
// more often than written pays one build per change.
//
// Why a bound in bytes with an admission rule: brains differ in size by
// orders of magnitude, and a plain least-recently-used bound thrashes when
// more brains take turns than fit: each would be dropped before its next
// use. A state is built only when it fits, or when what must be dropped for
// it was used less recently than the newcomer's previous use: the brains in
// steady use keep their states, the others are answered without one.
//
// Why connections close: an open connection keeps its brain's files (and
// their disk blocks) alive after the brain is removed.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "brain/sqlite.h"
#include "retrieval/file_witness.h"

namespace morvane::retrieval {

using BrainCacheTime = std::chrono::steady_clock::time_point;
using BrainCacheClock = std::function<BrainCacheTime()>;

// A read-only connection to the brain at `path` with the brain's pragmas,
// then `pragmas` (the caller's cache size). Like every connection, it never
// maps the file (brain/sqlite.h). Throws on failure.
brain::Connection open_brain_reader(const std::string& path, const char* pragmas);

// The file's "PRAGMA data_version" as `conn` sees it. Throws on failure.
std::int64_t brain_data_version(brain::Connection& conn);

// The file's "PRAGMA schema_version" as `conn` sees it: any change of a
// table's definition moves it. Throws on failure.
std::int64_t brain_schema_version(brain::Connection& conn);

// What a cached entry costs beside its state (its connection, bookkeeping),
// counted against the bound in bytes.
inline constexpr std::size_t BRAIN_CACHE_ENTRY_BYTES = 64 * 1024;

// What a use of an entry should do (BrainCacheEntry::freshen).
enum class BrainFreshness {
  Current,   // the entry's state was built at the file's present version
  Declined,  // answer on the caller's connection this time
  Build,     // build the state now: the version has been seen once before
};

// What a cache keeps of one brain file; the cache's own state lives in a
// derived type. Every member is read and written under `lock`, except the
// registry's bookkeeping, which only the registry touches. Not copyable.
class BrainCacheEntry {
 public:
  // `watch_pragmas` (a literal) sizes the entry's long-lived connection.
  BrainCacheEntry(std::string file_path, const char* watch_pragmas)
      : path(std::move(file_path)), pragmas_(watch_pragmas) {}
  virtual ~BrainCacheEntry() = default;
  BrainCacheEntry(const BrainCacheEntry&) = delete;
  BrainCacheEntry& operator=(const BrainCacheEntry&) = delete;

  std::mutex lock;
  const std::string path;
  std::optional<brain::Connection> watch;  // open while the entry holds state of a file
  // "PRAGMA data_version" prepared on `watch` (and dropped before it): every
  // use of the entry runs it while holding `lock`, so it is parsed once.
  std::optional<brain::Statement> version_query;
  dev_t device = 0;                        // the file `watch` is open on
  ino_t inode = 0;
  std::uint64_t generation = 0;         // bumped whenever `watch` is opened on another file
  FileStamp watched_main;               // the main file when `watch` last began to read
  std::optional<FileWitness> version;  // the file the state was built of
  std::optional<FileWitness> pending;  // content seen once and not built yet
  bool building = false;                // a build runs outside `lock`: others decline, the sweep keeps it

  // Opens `watch` on the file that `st` describes, first dropping
  // everything held of another file (another device or inode), and tells
  // what this use should do; `now` receives the file's version. A version
  // seen for the first time is remembered in `pending`; a checkpoint that
  // wrote nothing to the main file keeps the state, and any write to the
  // main file drops it. While `building`, every use that is
  // not Current declines; so does one within moments of a change of the
  // files (a build now could read a write whose time stamps do not tell
  // it from the one seen). Throws on failure of the connection; the caller
  // then calls reset().
  BrainFreshness freshen(const struct stat& st, FileWitness& now, std::int64_t recent_change_ns = RECENT_CHANGE_NS);

  // A witness of the file as it is now (stat, log, wal-index, the version
  // on `watch`), for a builder to check after building that the content it
  // read is still the file's. Needs `watch` open. Throws on failure.
  FileWitness observe();

  // Whether the file, observed now, still holds the content of `seen`: no
  // commit since, and nothing written to the main file. A state read in a transaction begun after `seen` was
  // taken is then of exactly that content. Needs `watch` open. Throws on
  // failure.
  bool still_holds(const FileWitness& seen);

  // Drops the connection, the versions and the derived state. Leaves
  // `building` to the builder.
  void reset();

 protected:
  // Drops the derived type's state; called by reset() under `lock`.
  virtual void drop_state() = 0;

  // Brings the state from the content `from` to the content `now` (the
  // state was built of `from`) by what changed in between, reading through
  // `watch`; false when it cannot (the state is then rebuilt). Called under
  // `lock` by freshen(). Throws on failure of the connection.
  virtual bool catch_up(const FileWitness& from, const FileWitness& now) {
    (void)from;
    (void)now;
    return false;
  }

  // Frees what the state keeps only to be faster (scratch), once the entry
  // has been unused for a sweep interval; returns the state's bytes after,
  // or nullopt when they did not change. Called by the sweep under `lock`.
  virtual std::optional<std::size_t> trim() { return std::nullopt; }

 private:
  friend class BrainCacheRegistry;
  // (Re)opens `watch` and its query on `path`.
  void open_watch();
  const char* pragmas_;
  std::uint64_t last_use_ = 0;  // registry order, for eviction
  std::uint64_t previous_use_ = 0;  // the use before, for admission
  std::size_t bytes_ = 0;       // the state's bytes, as last accounted
  BrainCacheTime used_at_{};    // registry clock, for idle closing
};

struct BrainCacheLimits {
  std::size_t max_brains;                 // entries (open connections); the least recently used beyond this is dropped
  std::chrono::seconds idle_close;        // an entry unused this long is dropped
  std::chrono::seconds sweep_interval;    // how often the background sweep runs
  std::size_t max_bytes = SIZE_MAX;       // states and entries together, see admit()
  // No state is built within this long of a change of the main file: see
  // changed_too_recently().
  std::int64_t recent_change_ns = RECENT_CHANGE_NS;
};

// The process-wide set of entries of one cache. Thread-safe. A registry
// starts a detached sweeper thread with its first entry, which uses it until
// the process exits: create it with `new` and never destroy it.
class BrainCacheRegistry {
 public:
  using Make = std::function<std::shared_ptr<BrainCacheEntry>(const std::string& path)>;

  BrainCacheRegistry(BrainCacheLimits limits, Make make) : limits_(limits), make_(std::move(make)) {}
  BrainCacheRegistry(const BrainCacheRegistry&) = delete;
  BrainCacheRegistry& operator=(const BrainCacheRegistry&) = delete;

  // The entry of the database file of `conn`, marked used now, with the
  // file's status in `st`; null when the cache cannot serve it: an in-memory
  // or nameless database, a connection inside a transaction (its uncommitted
  // rows are invisible to other connections), or a file that is gone (its
  // entry is then dropped). Adding an entry beyond the bound drops the least
  // recently used; users still holding it finish with their copy. Throws
  // only on allocation failure.
  std::shared_ptr<BrainCacheEntry> entry_for(brain::Connection& conn, struct stat& st);

  const BrainCacheLimits& limits() const { return limits_; }

  // Marks `entry` used now (a long build is no idle time).
  void touch(BrainCacheEntry& entry);

  // Whether `entry` may build a state of about `bytes`: yes when it fits
  // under the bound with the others, or when it fits after dropping
  // entries (least recently used first) that were last used before this
  // entry's previous use; those are then dropped. Call without holding
  // any entry's lock.
  bool admit(BrainCacheEntry& entry, std::size_t bytes);

  // Records that `entry`'s state now takes `bytes` (0: it holds none).
  // When the cache is then over its bound, the entries used longest ago
  // are dropped, `entry` last. Call without holding any entry's lock.
  void account(BrainCacheEntry& entry, std::size_t bytes);

  // The bytes accounted to every entry, entries' own costs included.
  std::size_t bytes();

  // Drops every entry.
  void clear();

  // Drops, now, every entry unused for the idle period or longer and every
  // entry whose file is gone or is another file than its connection's. An
  // entry in use or building is kept until its user is done. Connections
  // close after the registry's lock is released.
  void sweep();

  // How many entries the registry holds.
  std::size_t size();

  // Replaces the clock idle times are measured with (empty: the steady
  // clock), so idle closing can be tested without waiting.
  void set_clock(BrainCacheClock clock);

 private:
  using Entries = std::map<std::string, std::shared_ptr<BrainCacheEntry>>;

  BrainCacheTime time() const { return clock_ ? clock_() : std::chrono::steady_clock::now(); }
  bool is_dead(const BrainCacheEntry& entry, BrainCacheTime now) const;
  std::vector<std::shared_ptr<BrainCacheEntry>> take_dead();
  std::size_t total_bytes() const;
  void drop_until_fits(std::size_t bytes, const BrainCacheEntry& keep, std::uint64_t used_before,
                       std::vector<std::shared_ptr<BrainCacheEntry>>& dropped);
  void start_sweeper();

  const BrainCacheLimits limits_;
  const Make make_;
  std::mutex lock_;
  Entries entries_;
  std::uint64_t uses_ = 0;
  BrainCacheClock clock_;
  bool sweeper_started_ = false;
};

// Runs jobs one at a time on a thread of its own, started with the first
// job: the builds of a cache's states take seconds on a large brain and
// must not run on a request's thread. Thread-safe. Like a registry, create
// it with `new` and never destroy it (its thread runs until the process
// exits).
class BackgroundBuilds {
 public:
  void enqueue(std::function<void()> job);
  // Returns once no job is queued or running (for tests and benchmarks).
  void wait_idle();

 private:
  void run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> jobs_;
  bool running_ = false;
  bool started_ = false;
};

// A registry whose entries are of type `Entry` (derived from
// BrainCacheEntry, constructible from the path).
template <class Entry>
class BrainCache : public BrainCacheRegistry {
 public:
  explicit BrainCache(BrainCacheLimits limits)
      : BrainCacheRegistry(limits, [](const std::string& path) { return std::make_shared<Entry>(path); }) {}

  std::shared_ptr<Entry> entry_for(brain::Connection& conn, struct stat& st) {
    return std::static_pointer_cast<Entry>(BrainCacheRegistry::entry_for(conn, st));
  }
};

}  // namespace morvane::retrieval
