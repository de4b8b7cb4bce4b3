/*
 * Keeps one process-wide table of the turns held and awaited on each file, guarded by a single
 * mutex. A claim waits there until the other kind is out of the way, then is recorded under the
 * calling thread; ending it removes that record and wakes the waiters, which test their own
 * conditions again. A file's entry exists only while somebody holds or awaits a turn on it.
 */
#include "brain/wal_index_claim.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace morvane::brain {
namespace {

// The turns on one file: who holds them, by thread, and how many wait.
struct Turns {
  // Turns per thread, as one thread may hold several; the values add up to ordinary_count. Waits
  // look at the totals, and the maps tell whether a thread would wait for itself.
  std::map<std::thread::id, int> ordinary;
  std::map<std::thread::id, int> read_only;
  int ordinary_count = 0;
  int read_only_count = 0;
  int ordinary_waiting = 0;
  int read_only_waiting = 0;

  // Waiters count as use because a sleeping take() keeps a reference to its Turns, which erasing
  // the entry would leave dangling.
  bool unused() const {
    return ordinary_count == 0 && read_only_count == 0 && ordinary_waiting == 0 && read_only_waiting == 0;
  }
  static bool held_by(const std::map<std::thread::id, int>& holders, std::thread::id thread) {
    auto it = holders.find(thread);
    return it != holders.end() && it->second > 0;
  }
};

// Never destroyed: connections may close while the process exits.
struct Registry {
  std::mutex lock;
  // Shared by all files, so it needs notify_all: notify_one could wake a waiter for another file
  // and leave the right one asleep.
  std::condition_variable changed;
  std::map<FileIdentity, Turns> files;
};

Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// Call with r.lock held; references to the file's Turns may dangle afterwards.
void forget_if_unused(Registry& r, const FileIdentity& file) {
  auto it = r.files.find(file);
  if (it != r.files.end() && it->second.unused()) r.files.erase(it);
}

void add_holder(std::map<std::thread::id, int>& holders, int& count, std::thread::id thread) {
  ++holders[thread];
  ++count;
}

}  // namespace

std::optional<WalIndexClaim> WalIndexClaim::take(const FileIdentity& file, WalIndexUse use,
                                                  std::chrono::steady_clock::time_point deadline) {
  Registry& r = registry();
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock guard(r.lock);
  Turns& t = r.files[file];  // a map's elements stay where they are
  bool granted = false;
  if (use == WalIndexUse::Ordinary) {
    if (!Turns::held_by(t.read_only, me)) {
      ++t.ordinary_waiting;
      // The condition is tested before the deadline, so a free file is granted even when the
      // deadline has already passed.
      granted = r.changed.wait_until(guard, deadline, [&] { return t.read_only_count == 0; });
      --t.ordinary_waiting;
      // Read-only claims that waited for this one may go on now.
      if (!granted) r.changed.notify_all();
    }
    if (granted) add_holder(t.ordinary, t.ordinary_count, me);
  } else if (!Turns::held_by(t.ordinary, me)) {
    // A thread that reads the file read-only already takes another turn
    // of that kind at once: it would otherwise wait for itself.
    granted = Turns::held_by(t.read_only, me);
    if (!granted) {
      ++t.read_only_waiting;
      // Example: while A reads and writer B waits, a new reader C stays behind B, even though A's
      // turn alone would not block it.
      granted = r.changed.wait_until(guard, deadline,
                                     [&] { return t.ordinary_count == 0 && t.ordinary_waiting == 0; });
      --t.read_only_waiting;
    }
    if (granted) add_holder(t.read_only, t.read_only_count, me);
  }
  if (!granted) {
    forget_if_unused(r, file);
    return std::nullopt;
  }
  WalIndexClaim claim(file, use);
  // Kept in the claim so that release() finds the right holder even when another thread ends the
  // turn.
  claim.thread_ = me;
  return claim;
}

// The source gives up held_, so its destructor does not end the turn a second time.
WalIndexClaim::WalIndexClaim(WalIndexClaim&& other) noexcept
    : file_(other.file_), use_(other.use_), held_(std::exchange(other.held_, false)), thread_(other.thread_) {}

WalIndexClaim& WalIndexClaim::operator=(WalIndexClaim&& other) noexcept {
  if (this != &other) {
    release();
    file_ = other.file_;
    use_ = other.use_;
    thread_ = other.thread_;
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

WalIndexClaim::~WalIndexClaim() { release(); }

void WalIndexClaim::release() noexcept {
  if (!held_) return;
  held_ = false;
  Registry& r = registry();
  {
    std::lock_guard guard(r.lock);
    auto it = r.files.find(file_);
    if (it == r.files.end()) return;
    Turns& t = it->second;
    auto& holders = use_ == WalIndexUse::Ordinary ? t.ordinary : t.read_only;
    int& count = use_ == WalIndexUse::Ordinary ? t.ordinary_count : t.read_only_count;
    // Erasing at zero keeps finished threads from piling up in the map.
    if (auto h = holders.find(thread_); h != holders.end() && --h->second == 0) holders.erase(h);
    --count;
    forget_if_unused(r, file_);
  }
  r.changed.notify_all();
}

}  // namespace morvane::brain
