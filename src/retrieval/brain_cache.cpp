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

BrainFreshness BrainCacheEntry::freshen(const struct stat& st, std::int64_t& now) {
  if (!watch || st.st_dev != device || st.st_ino != inode) {
    reset();
    watch.emplace(open_brain_reader(path, pragmas_));
    version_query.emplace(watch->prepare("PRAGMA data_version"));
    device = st.st_dev;
    inode = st.st_ino;
  }
  version_query->reset();
  if (!version_query->step()) throw morvane::Error("PRAGMA data_version returned no row");
  now = version_query->int64(0);
  version_query->reset();  // ends the read the step began
  if (version && *version == now) return BrainFreshness::Current;
  if (building) return BrainFreshness::Declined;
  if (!pending || *pending != now) {
    pending = now;
    return BrainFreshness::Declined;
  }
  return BrainFreshness::Build;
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
  it->second->last_use_ = ++uses_;
  it->second->used_at_ = time();
  return it->second;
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
    std::unique_lock<std::mutex> busy(it->second->lock, std::try_to_lock);
    if (busy.owns_lock() && !it->second->building && is_dead(*it->second, now)) {
      busy.unlock();
      dead.push_back(std::move(it->second));
      it = entries_.erase(it);
    } else {
      ++it;
    }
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

}  // namespace morvane::retrieval
