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
  // Told whether a connection asked to make room (close_if_idle) is closing:
  // true once it has decided to close (it no longer counts against the
  // cap), false when it declined. Called once, on the connection's executor.
  using RoomDecided = std::function<void(bool closing)>;
  // Close the connection to make room if it is still idle once this runs on
  // its own executor (see mark_idle), and report the decision to `decided`.
  // The close comes in stages, so that a request the client sends meanwhile
  // is visibly never read. A stage that is never idle declines. Thread-safe.
  virtual void close_if_idle(RoomDecided decided) { decided(false); }

 protected:
  explicit Connection(std::shared_ptr<ConnectionRegistry> registry);
  // Enter the registry; call once the object is owned by a shared_ptr. When a
  // drain is already under way, graceful_shutdown() is requested at once.
  // A stage that takes over a connection from an earlier stage (`replaces`)
  // takes its place in one step, so the connection is never counted twice.
  void track(const Connection* replaces = nullptr);
  // When the connection was accepted (kept by the stages that take it over).
  std::chrono::steady_clock::time_point started() const { return started_; }
  // Marks the connection idle or busy for eviction at the connection cap.
  // Idle means it holds nothing a request handed to the application needs:
  // no such request arriving, being worked on or being answered. Requests
  // answered on their header (refusals without a token, /healthz, unknown
  // paths) and the bodies dropped after them do not make a connection busy,
  // so clients without a token cannot keep a place by sending such requests.
  // `since` is when it became idle in that sense (the end of its last
  // request handed to the application, or its start); the idlest
  // connection, if idle for IDLE_BEFORE_EVICTION, is closed to admit a new
  // one. Called on the connection's executor.
  void mark_idle(bool idle, std::chrono::steady_clock::time_point since);
  // Called once by a connection that decides to close to make room, before
  // it reports the decision: from then on it no longer counts against the
  // cap (it lingers, within EVICTIONS_LINGERING_AT_MOST such connections).
  void closing_for_room();
  // Called when the router hands one of the connection's requests to the
  // application: the connection leaves the count of connections without
  // one (see ConnectionRegistry::unadmitted).
  void admitted();

 private:
  friend class ConnectionRegistry;
  // Asked to make room, it declined (see close_idlest).
  void declined();

  std::shared_ptr<ConnectionRegistry> registry_;
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> idle_since_{0};  // steady-clock ticks; 0: busy
  std::atomic<bool> picked_{false};          // asked to close for a newcomer, deciding
  std::atomic<std::int64_t> declined_at_{0};  // steady-clock ticks of its last refusal
  std::atomic<bool> admitted_{false};        // a request was handed to the application
  bool closing_for_room_ = false;            // counted until destroyed
};

// Thread-safe set of the live connections of one server.
class ConnectionRegistry {
 public:
  // Adds `c`, in the place of `replaces` when that is not null.
  void add(const std::shared_ptr<Connection>& c, const Connection* replaces = nullptr);
  void remove(const Connection* c);
  // Every live connection, those closing to make room included.
  std::size_t size() const;
  // Live connections that count against the connection cap: all but those
  // that closed to make room and have not ended yet.
  std::size_t counted() const;
  // Counted connections that have had no request handed to the application
  // yet (clients without a token among them).
  std::size_t unadmitted() const;
  // Connections that closed to make room and have not ended yet.
  std::size_t closing_for_room() const { return closing_for_room_.load(std::memory_order_relaxed); }

  // Asks every live connection (and every one added later) to finish
  // gracefully; `on_empty` runs once, on the thread that removes the last
  // connection, or at once when none is open.
  void drain(std::function<void()> on_empty);
  // Closes every live connection at once.
  void close_all();
  // Asks a connection idle for `at_least` to close
  // (Connection::close_if_idle) so that a new one may take its place: the
  // one idle longest among those that have had no request handed to the
  // application, else, unless `unadmitted_only`, the one idle longest. Returns false, without calling `decided`,
  // when no connection qualifies; else `decided` is called once with the
  // chosen connection's decision, on its executor. A connection is not
  // picked while it decides, nor for `at_least` after it declined.
  bool close_idlest(std::chrono::milliseconds at_least, bool unadmitted_only, Connection::RoomDecided decided);

 private:
  friend class Connection;
  // Takes `c` out of the counts; under mutex_, `c` erased from live_.
  void uncount(const Connection* c);

  mutable std::mutex mutex_;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> live_;
  bool draining_ = false;
  std::function<void()> on_empty_;
  // Live connections that closed to make room; of the counted ones, those
  // admitted (both under mutex_, with live_).
  std::atomic<std::size_t> closing_for_room_{0};
  std::size_t admitted_counted_ = 0;
};

}  // namespace morvane::remote::http
