#include "remote/http/connection.h"

#include <chrono>
#include <vector>

#include "remote/http/limits.h"

namespace morvane::remote::http {

Connection::Connection(std::shared_ptr<ConnectionRegistry> registry) : registry_(std::move(registry)) {}

Connection::~Connection() { registry_->remove(this); }

void Connection::track(const Connection* replaces) {
  if (replaces) started_ = replaces->started_;
  registry_->add(shared_from_this(), replaces);
}

void Connection::mark_idle(bool idle, std::chrono::steady_clock::time_point since) {
  if (!idle) {
    idle_since_.store(0, std::memory_order_relaxed);
    picked_.store(false, std::memory_order_relaxed);
    return;
  }
  // Never 0, which means busy.
  const std::int64_t at = since.time_since_epoch().count();
  idle_since_.store(at == 0 ? 1 : at, std::memory_order_relaxed);
}

void Connection::declined() {
  declined_at_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  picked_.store(false, std::memory_order_relaxed);
}

void Connection::closing_for_room() {
  std::lock_guard lock(registry_->mutex_);
  if (closing_for_room_) return;
  closing_for_room_ = true;
  registry_->closing_for_room_.fetch_add(1, std::memory_order_relaxed);
  if (admitted_.load(std::memory_order_relaxed)) --registry_->admitted_counted_;
}

void Connection::admitted() {
  if (admitted_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(registry_->mutex_);
  admitted_.store(true, std::memory_order_relaxed);
  if (!closing_for_room_) ++registry_->admitted_counted_;
}

void ConnectionRegistry::uncount(const Connection* c) {
  if (c->closing_for_room_) {
    closing_for_room_.fetch_sub(1, std::memory_order_relaxed);
  } else if (c->admitted_.load(std::memory_order_relaxed)) {
    --admitted_counted_;
  }
}

void ConnectionRegistry::add(const std::shared_ptr<Connection>& c, const Connection* replaces) {
  bool draining;
  {
    std::lock_guard lock(mutex_);
    if (replaces && live_.erase(replaces) != 0) uncount(replaces);
    live_[c.get()] = c;
    draining = draining_;
  }
  if (draining) c->graceful_shutdown();
}

void ConnectionRegistry::remove(const Connection* c) {
  std::function<void()> done;
  {
    std::lock_guard lock(mutex_);
    if (live_.erase(c) != 0) uncount(c);
    if (draining_ && live_.empty() && on_empty_) done = std::move(on_empty_), on_empty_ = nullptr;
  }
  if (done) done();
}

std::size_t ConnectionRegistry::size() const {
  std::lock_guard lock(mutex_);
  return live_.size();
}

std::size_t ConnectionRegistry::counted() const {
  std::lock_guard lock(mutex_);
  return live_.size() - closing_for_room_.load(std::memory_order_relaxed);
}

std::size_t ConnectionRegistry::unadmitted() const {
  std::lock_guard lock(mutex_);
  return live_.size() - closing_for_room_.load(std::memory_order_relaxed) - admitted_counted_;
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

bool ConnectionRegistry::close_idlest(std::chrono::milliseconds at_least, bool unadmitted_only,
                                      Connection::RoomDecided decided) {
  // Idle since this moment or earlier.
  const std::int64_t cutoff = (std::chrono::steady_clock::now() - at_least).time_since_epoch().count();
  std::shared_ptr<Connection> victim;
  {
    std::lock_guard lock(mutex_);
    // A connection being destroyed stays in the map until its base
    // destructor removes it, which waits for this lock: its base members
    // are still alive here.
    // The idlest of the connections without an admitted request, else (at
    // the cap) the idlest of all.
    const Connection* best[2] = {nullptr, nullptr};  // unadmitted, admitted
    std::int64_t best_since[2] = {0, 0};
    for (auto& [raw, weak] : live_) {
      if (raw->closing_for_room_) continue;
      const int kind = raw->admitted_.load(std::memory_order_relaxed) ? 1 : 0;
      const std::int64_t since = raw->idle_since_.load(std::memory_order_relaxed);
      if (since == 0 || since > cutoff || raw->picked_.load(std::memory_order_relaxed)) continue;
      if (raw->declined_at_.load(std::memory_order_relaxed) > cutoff) continue;
      if (!best[kind] || since < best_since[kind]) best[kind] = raw, best_since[kind] = since;
    }
    const Connection* chosen = best[0] ? best[0] : unadmitted_only ? nullptr : best[1];
    if (!chosen) return false;
    const_cast<Connection*>(chosen)->picked_.store(true, std::memory_order_relaxed);
    victim = live_[chosen].lock();
  }
  // Outside the lock: releasing the last reference removes the connection,
  // which takes the lock again. A connection already on its way out
  // declines; its place comes free when it ends.
  if (!victim) {
    decided(false);
    return true;
  }
  // A connection that declines was found busy (a request arriving): it is
  // not asked again for `at_least`, yet may be later.
  std::weak_ptr<Connection> weak = victim;
  victim->close_if_idle([weak, decided = std::move(decided)](bool closing) {
    if (!closing) {
      if (auto v = weak.lock()) v->declined();
    }
    decided(closing);
  });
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
