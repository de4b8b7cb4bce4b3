#include "remote/http/connection.h"

#include <chrono>
#include <vector>

#include "remote/http/limits.h"

namespace morvane::remote::http {

Connection::Connection(std::shared_ptr<ConnectionRegistry> registry) : registry_(std::move(registry)) {}

Connection::~Connection() {
  if (lingering_for_room_) registry_->end_linger_for_room();
  registry_->remove(this);
}

void Connection::track() { registry_->add(shared_from_this()); }

void Connection::mark_idle(bool idle, std::chrono::steady_clock::time_point since) {
  if (!idle) {
    idle_since_.store(0, std::memory_order_relaxed);
    picked_.store(false, std::memory_order_relaxed);
    return;
  }
  if (idle_since_.load(std::memory_order_relaxed) != 0) return;
  // Never 0, which means busy.
  const std::int64_t at = since.time_since_epoch().count();
  idle_since_.store(at == 0 ? 1 : at, std::memory_order_relaxed);
}

bool Connection::may_linger_for_room() {
  if (lingering_for_room_) return true;
  lingering_for_room_ = registry_->begin_linger_for_room();
  return lingering_for_room_;
}

bool ConnectionRegistry::begin_linger_for_room() {
  std::size_t n = lingering_for_room_.load(std::memory_order_relaxed);
  do {
    if (n >= EVICTIONS_LINGERING_AT_MOST) return false;
  } while (!lingering_for_room_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

void ConnectionRegistry::end_linger_for_room() { lingering_for_room_.fetch_sub(1, std::memory_order_relaxed); }

void ConnectionRegistry::add(const std::shared_ptr<Connection>& c) {
  bool draining;
  {
    std::lock_guard lock(mutex_);
    live_[c.get()] = c;
    draining = draining_;
  }
  if (draining) c->graceful_shutdown();
}

void ConnectionRegistry::remove(const Connection* c) {
  std::function<void()> done;
  {
    std::lock_guard lock(mutex_);
    live_.erase(c);
    if (draining_ && live_.empty() && on_empty_) done = std::move(on_empty_), on_empty_ = nullptr;
  }
  if (done) done();
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

void ConnectionRegistry::drain(std::function<void()> on_empty) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    for (auto& [key, weak] : live_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
    if (!live_.empty()) {
      on_empty_ = std::move(on_empty);
      on_empty = nullptr;
    }
  }
  if (on_empty) {  // nothing was open
    on_empty();
    return;
  }
  for (auto& c : open) c->graceful_shutdown();
  // `open` may hold the last references: releasing them here can run
  // remove(), which takes the lock again, so it happens outside it.
}

bool ConnectionRegistry::close_idlest(std::chrono::milliseconds at_least) {
  // Idle since this moment or earlier.
  const std::int64_t cutoff = (std::chrono::steady_clock::now() - at_least).time_since_epoch().count();
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(mutex_);
    // A connection being destroyed stays in the map until its base
    // destructor removes it, which waits for this lock: its base members
    // are still alive here.
    const Connection* best = nullptr;
    std::int64_t best_since = 0;
    for (auto& [raw, weak] : live_) {
      const std::int64_t since = raw->idle_since_.load(std::memory_order_relaxed);
      if (since == 0 || since > cutoff || raw->picked_.load(std::memory_order_relaxed)) continue;
      if (!best || since < best_since) best = raw, best_since = since;
    }
    if (!best) return false;
    const_cast<Connection*>(best)->picked_.store(true, std::memory_order_relaxed);
    victim = live_[best].lock();
  }
  // Outside the lock: releasing the last reference removes the connection,
  // which takes the lock again. A connection already on its way out frees
  // its place by itself.
  if (victim) victim->close_if_idle();
  return true;
}

void ConnectionRegistry::close_all() {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, weak] : live_) {
      if (auto c = weak.lock()) open.push_back(std::move(c));
    }
  }
  for (auto& c : open) c->force_close();
}

}  // namespace morvane::remote::http
