// Bookkeeping of open connections, so that a graceful shutdown can ask every
// one of them to finish and learn when the last one has ended.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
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
  // Close the connection to make room if it is still idle once this runs on
  // its own executor (see mark_idle) and nothing of a next request has
  // arrived; a stage that is never idle does nothing. The close comes in
  // stages, so that a request the client sends meanwhile is visibly never
  // read. Thread-safe.
  virtual void close_if_idle() {}

 protected:
  explicit Connection(std::shared_ptr<ConnectionRegistry> registry);
  // Enter the registry; call once the object is owned by a shared_ptr. When a
  // drain is already under way, graceful_shutdown() is requested at once.
  void track();
  // Marks the connection idle (waiting for a request with nothing open:
  // HTTP/1.1 between requests, HTTP/2 with no open stream) or busy. The idle
  // time starts at `since` of the first call that marks it idle; further
  // calls while it stays idle keep that start. At the connection cap the
  // connection idle longest, if idle for IDLE_BEFORE_EVICTION, is closed to
  // admit a new one. Called on the connection's executor.
  void mark_idle(bool idle, std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now());
  // Called once by a connection closed to make room: true when it may
  // linger (read and drop what its client still sends) before it closes,
  // false when EVICTIONS_LINGERING_AT_MOST already do.
  bool may_linger_for_room();

 private:
  friend class ConnectionRegistry;
  std::shared_ptr<ConnectionRegistry> registry_;
  std::atomic<std::int64_t> idle_since_{0};  // steady-clock ticks; 0: busy
  std::atomic<bool> picked_{false};          // asked to close for a newcomer
  bool lingering_for_room_ = false;          // counted until destroyed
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
  // Asks the connection idle longest to close (close_if_idle), so that a new
  // one may take its place, if it has been idle for `at_least`; false when
  // no connection has. A connection picked once is not picked again while it
  // stays idle.
  bool close_idlest(std::chrono::milliseconds at_least);
  // Counts the connections closed to make room that linger (see
  // Connection::may_linger_for_room).
  bool begin_linger_for_room();
  void end_linger_for_room();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> live_;
  bool draining_ = false;
  std::function<void()> on_empty_;
  std::atomic<std::size_t> lingering_for_room_{0};
};

}  // namespace morvane::remote::http
