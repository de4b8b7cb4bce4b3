// Bookkeeping of open connections, so that a graceful shutdown can ask every
// one of them to finish and learn when the last one has ended.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace morvane::remote::http {

class ConnectionRegistry;

// One accepted connection in any of its stages (TLS handshake, protocol
// detection, HTTP/1.1 or HTTP/2 session). Kept alive by its own pending
// handlers; it leaves the registry when it is destroyed.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection();

  // Finish the request in progress (if any), then close; an idle connection
  // closes at once. Thread-safe: the work is posted to the connection's own
  // executor.
  virtual void graceful_shutdown() = 0;
  // Close the socket now. Thread-safe.
  virtual void force_close() = 0;

 protected:
  explicit Connection(std::shared_ptr<ConnectionRegistry> registry);
  // Enter the registry; call once the object is owned by a shared_ptr. When a
  // drain is already under way, graceful_shutdown() is requested at once.
  void track();

 private:
  std::shared_ptr<ConnectionRegistry> registry_;
};

// Thread-safe set of the live connections of one server.
class ConnectionRegistry {
 public:
  void add(const std::shared_ptr<Connection>& c);
  void remove(const Connection* c);
  std::size_t size() const;

  // Asks every live connection (and every one added later) to finish
  // gracefully; `on_empty` runs once, on the thread that removes the last
  // connection, or at once when none is open.
  void drain(std::function<void()> on_empty);
  // Closes every live connection at once.
  void close_all();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> live_;
  bool draining_ = false;
  std::function<void()> on_empty_;
};

}  // namespace morvane::remote::http
