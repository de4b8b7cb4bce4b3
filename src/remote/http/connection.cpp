#include "remote/http/connection.h"

#include <vector>

namespace morvane::remote::http {

Connection::Connection(std::shared_ptr<ConnectionRegistry> registry) : registry_(std::move(registry)) {}

Connection::~Connection() { registry_->remove(this); }

void Connection::track() { registry_->add(shared_from_this()); }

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
