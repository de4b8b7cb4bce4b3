#include "retrieval/brain_cache.h"

#include <thread>
#include <vector>

#include "brain/schema.h"

namespace morvane::retrieval {

brain::Connection open_brain_reader(const std::string& path, const char* pragmas) {
  brain::Connection conn = brain::Connection::open(path, brain::OpenMode::ReadOnly);
  brain::apply_pragmas(conn);
  conn.exec(pragmas);
  return conn;
}

std::int64_t brain_data_version(brain::Connection& conn) {
  brain::Statement s = conn.prepare("PRAGMA data_version");
  if (!s.step()) throw morvane::Error("PRAGMA data_version returned no row");
  return s.int64(0);
}

std::int64_t brain_schema_version(brain::Connection& conn) {
  brain::Statement s = conn.prepare("PRAGMA schema_version");
  if (!s.step()) throw morvane::Error("PRAGMA schema_version returned no row");
  return s.int64(0);
}

namespace {

// Whatever wal-index state a checkpoint of this process began at.
bool any_state(const brain::WalIndexHeader&) { return true; }

}  // namespace

BrainFreshness BrainCacheEntry::freshen(const struct stat& st, FileWitness& now, std::int64_t recent_change_ns) {
  const FileStamp main = stamp_of(st);
  if (!watch || st.st_dev != device || st.st_ino != inode) {
    reset();
    open_watch();
    device = st.st_dev;
    inode = st.st_ino;
  } else if (main != watched_main) {
    // The main file was written. In WAL mode SQLite keeps a connection's
    // page cache for as long as the wal-index header stays as it was, which
    // a copy over the file in place need not move (nor one that lands while
    // a checkpoint runs): `watch` may hold pages of the content before,
    // which a catch-up would read. A new connection holds none.
    open_watch();
  }
  // Taken before `watch` reads: a write after the stat shows at the next use.
  watched_main = main;
  // The version first: its read maps the wal-index the witness reads.
  version_query->reset();
  if (!version_query->step()) throw morvane::Error("PRAGMA data_version returned no row");
  const std::int64_t data_version = version_query->int64(0);
  version_query->reset();  // ends the read the step began
  now = witness_files(path, st, watch->raw());
  now.data_version = data_version;
  if (version && version->main != now.main) {
    // The main file was written since the state's content. Only this
    // process's checkpoints may have left that content as it was, and
    // their records cannot show it: another program's write that lands
    // while one runs (a copy written over the file in place) leaves time
    // stamps no different from the checkpoint's own. So the state goes,
    // and when this process's checkpoints are all that is seen, it is
    // built anew at once (not at a second use: the brain is in use, and
    // its writes would keep the content from ever being seen twice) from a
    // connection that reads the file as it is. Uses answer by SQL meanwhile.
    const bool own_checkpoints = main_file_written_only_by_checkpoints(path, *version, now, any_state);
    version.reset();
    pending.reset();
    drop_state();
    if (own_checkpoints) pending = now;
  }
  if (version) {
    switch (compare_witnesses(path, *version, now)) {
      case FileChange::None:
        return BrainFreshness::Current;
      case FileChange::Maintenance:
        version = now;  // a checkpoint: the state still holds
        return BrainFreshness::Current;
      case FileChange::Content:
        if (catch_up(*version, now)) {
          version = now;
          pending.reset();
          return BrainFreshness::Current;
        }
        break;
    }
  }
  if (building) return BrainFreshness::Declined;
  if (!pending || compare_witnesses(path, *pending, now) == FileChange::Content) {
    pending = now;
    return BrainFreshness::Declined;
  }
  pending = now;
  // Commits show in the wal-index whatever their times; a write over the
  // main file shows only in its times.
  if (changed_too_recently(now.main, recent_change_ns)) return BrainFreshness::Declined;
  return BrainFreshness::Build;
}

FileWitness BrainCacheEntry::observe() {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw morvane::Error("brain file gone: " + path);
  version_query->reset();
  if (!version_query->step()) throw morvane::Error("PRAGMA data_version returned no row");
  const std::int64_t data_version = version_query->int64(0);
  version_query->reset();
  FileWitness now = witness_files(path, st, watch->raw());
  now.data_version = data_version;
  return now;
}

bool BrainCacheEntry::still_holds(const FileWitness& seen) {
  return holds_same_content(path, seen, observe());
}

void BrainCacheEntry::open_watch() {
  version_query.reset();
  watch.reset();
  watch.emplace(open_brain_reader(path, pragmas_));
  version_query.emplace(watch->prepare("PRAGMA data_version"));
}

void BrainCacheEntry::reset() {
  version_query.reset();
  watch.reset();
  version.reset();
  pending.reset();
  ++generation;
  drop_state();
}

std::shared_ptr<BrainCacheEntry> BrainCacheRegistry::entry_for(brain::Connection& conn, struct stat& st) {
  const std::string path = conn.filename();
  if (path.empty() || conn.in_transaction()) return nullptr;
  const bool gone = ::stat(path.c_str(), &st) != 0;
  std::shared_ptr<BrainCacheEntry> dropped;  // closes after the lock is released
  std::lock_guard guard(lock_);
  if (gone) {
    auto it = entries_.find(path);
    if (it != entries_.end()) {
      dropped = std::move(it->second);
      entries_.erase(it);
    }
    return nullptr;
  }
  start_sweeper();
  auto it = entries_.find(path);
  if (it == entries_.end()) {
    if (entries_.size() >= limits_.max_brains) {
      auto oldest = entries_.begin();
      for (auto e = entries_.begin(); e != entries_.end(); ++e) {
        if (e->second->last_use_ < oldest->second->last_use_) oldest = e;
      }
      dropped = std::move(oldest->second);
      entries_.erase(oldest);
    }
    it = entries_.emplace(path, make_(path)).first;
  }
  it->second->previous_use_ = it->second->last_use_;
  it->second->last_use_ = ++uses_;
  it->second->used_at_ = time();
  return it->second;
}

std::size_t BrainCacheRegistry::total_bytes() const {
  std::size_t total = 0;
  for (const auto& [path, entry] : entries_) total += entry->bytes_ + BRAIN_CACHE_ENTRY_BYTES;
  return total;
}

// Takes out entries other than `keep`, least recently used first, among
// those last used before `used_before`, until `bytes` more fit under the
// bound or none is left to take; building entries stay.
void BrainCacheRegistry::drop_until_fits(std::size_t bytes, const BrainCacheEntry& keep, std::uint64_t used_before,
                                         std::vector<std::shared_ptr<BrainCacheEntry>>& dropped) {
  std::size_t total = total_bytes();
  while (total + bytes > limits_.max_bytes) {
    auto victim = entries_.end();
    for (auto e = entries_.begin(); e != entries_.end(); ++e) {
      BrainCacheEntry& c = *e->second;
      if (&c == &keep || c.bytes_ == 0 || c.last_use_ >= used_before) continue;
      if (victim == entries_.end() || c.last_use_ < victim->second->last_use_) victim = e;
    }
    if (victim == entries_.end()) return;
    total -= victim->second->bytes_ + BRAIN_CACHE_ENTRY_BYTES;
    dropped.push_back(std::move(victim->second));
    entries_.erase(victim);
  }
}

bool BrainCacheRegistry::admit(BrainCacheEntry& entry, std::size_t bytes) {
  std::vector<std::shared_ptr<BrainCacheEntry>> dropped;  // closed after the lock is released
  std::lock_guard guard(lock_);
  const std::size_t grow = bytes > entry.bytes_ ? bytes - entry.bytes_ : 0;
  drop_until_fits(grow, entry, entry.previous_use_, dropped);
  return total_bytes() + grow <= limits_.max_bytes;
}

void BrainCacheRegistry::account(BrainCacheEntry& entry, std::size_t bytes) {
  std::vector<std::shared_ptr<BrainCacheEntry>> dropped;
  std::lock_guard guard(lock_);
  auto it = entries_.find(entry.path);
  if (it == entries_.end() || it->second.get() != &entry) return;  // dropped meanwhile
  entry.bytes_ = bytes;
  drop_until_fits(0, entry, entry.last_use_, dropped);
  if (total_bytes() > limits_.max_bytes) {
    dropped.push_back(std::move(it->second));
    entries_.erase(it);
  }
}

std::size_t BrainCacheRegistry::bytes() {
  std::lock_guard guard(lock_);
  return total_bytes();
}

void BrainCacheRegistry::touch(BrainCacheEntry& entry) {
  std::lock_guard guard(lock_);
  entry.used_at_ = time();
}

void BrainCacheRegistry::clear() {
  Entries gone;
  std::lock_guard guard(lock_);
  gone.swap(entries_);
}

// Called with the registry's lock held and the entry's lock taken.
bool BrainCacheRegistry::is_dead(const BrainCacheEntry& entry, BrainCacheTime now) const {
  if (now - entry.used_at_ >= limits_.idle_close) return true;
  struct stat st {};
  if (::stat(entry.path.c_str(), &st) != 0) return true;
  // An entry without a connection holds nothing of a file: its idle time
  // alone decides.
  return entry.watch && (st.st_dev != entry.device || st.st_ino != entry.inode);
}

// Takes the dead entries out; they are handed back so that their
// connections close after the registry's lock is released. An entry busy
// at the moment is left for a later sweep.
std::vector<std::shared_ptr<BrainCacheEntry>> BrainCacheRegistry::take_dead() {
  std::vector<std::shared_ptr<BrainCacheEntry>> dead;
  const BrainCacheTime now = time();
  for (auto it = entries_.begin(); it != entries_.end();) {
    BrainCacheEntry& entry = *it->second;
    std::unique_lock<std::mutex> busy(entry.lock, std::try_to_lock);
    if (busy.owns_lock() && !entry.building && is_dead(entry, now)) {
      busy.unlock();
      dead.push_back(std::move(it->second));
      it = entries_.erase(it);
      continue;
    }
    if (busy.owns_lock() && now - entry.used_at_ >= limits_.sweep_interval) {
      if (auto bytes = entry.trim()) entry.bytes_ = *bytes;
    }
    ++it;
  }
  return dead;
}

void BrainCacheRegistry::sweep() {
  std::vector<std::shared_ptr<BrainCacheEntry>> dead;
  std::lock_guard guard(lock_);
  dead = take_dead();
}

// Sweeps every interval for the life of the process; started with the
// first entry. The registry is never destroyed, so the detached thread
// never outlives what it sweeps.
void BrainCacheRegistry::start_sweeper() {
  if (sweeper_started_) return;
  sweeper_started_ = true;
  std::thread([this] {
    for (;;) {
      std::this_thread::sleep_for(limits_.sweep_interval);
      sweep();
    }
  }).detach();
}

std::size_t BrainCacheRegistry::size() {
  std::lock_guard guard(lock_);
  return entries_.size();
}

void BrainCacheRegistry::set_clock(BrainCacheClock clock) {
  std::lock_guard guard(lock_);
  clock_ = std::move(clock);
}

void BackgroundBuilds::enqueue(std::function<void()> job) {
  std::lock_guard guard(lock_);
  if (!started_) {
    started_ = true;
    std::thread([this] { run(); }).detach();
  }
  jobs_.push_back(std::move(job));
  wake_.notify_all();
}

void BackgroundBuilds::wait_idle() {
  std::unique_lock guard(lock_);
  idle_.wait(guard, [&] { return jobs_.empty() && !running_; });
}

void BackgroundBuilds::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock guard(lock_);
      wake_.wait(guard, [&] { return !jobs_.empty(); });
      job = std::move(jobs_.front());
      jobs_.pop_front();
      running_ = true;
    }
    try {
      job();
    } catch (...) {
      // A job reports its own failures; one that escapes must not end the thread.
    }
    job = nullptr;  // what the job held (an entry dropped meanwhile) goes here, not under the lock
    std::lock_guard guard(lock_);
    running_ = false;
    if (jobs_.empty()) idle_.notify_all();
  }
}

}  // namespace morvane::retrieval
