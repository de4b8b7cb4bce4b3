// An asynchronous lock for server-side ingests: one ingest at a time for the
// whole server, and the ones waiting for their turn hold no thread. A waiter
// is a callback, called when its turn comes; the turn is an object that
// passes the lock on to the next waiter when the last copy of it goes.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace morvane::remote::ingest {

class IngestQueue;

// Holding one means holding the lock. Not copyable; share it through the
// std::shared_ptr the grant receives. Destroying it hands the lock to the
// next waiter (or frees it).
class IngestTurn {
 public:
  explicit IngestTurn(IngestQueue& queue) : queue_(&queue) {}
  ~IngestTurn();
  IngestTurn(const IngestTurn&) = delete;
  IngestTurn& operator=(const IngestTurn&) = delete;

 private:
  IngestQueue* queue_;
};

class IngestQueue {
 public:
  using Grant = std::function<void(std::shared_ptr<IngestTurn>)>;

  IngestQueue() = default;
  IngestQueue(const IngestQueue&) = delete;
  IngestQueue& operator=(const IngestQueue&) = delete;

  // Asks for the lock. When it is free, `grant` is called at once on this
  // thread; otherwise it is queued (first come, first served) and called on
  // the thread that lets go of the previous turn. A grant should only hand
  // the turn on (to a pool task, say): it runs while the queue passes turns.
  // Thread-safe. The queue must outlive every turn it gives.
  void enqueue(Grant grant);

  // True while some turn is held. Thread-safe.
  bool busy() const;
  // Grants waiting for their turn. Thread-safe.
  std::size_t waiting() const;

 private:
  friend class IngestTurn;
  void release();

  mutable std::mutex mutex_;
  std::deque<Grant> waiters_;
  bool held_ = false;
  // A release that comes while another thread (or this one, from inside a
  // grant) is handing turns on is counted and handled by that loop, so a
  // chain of grants that drop their turn at once never nests calls.
  std::size_t pending_releases_ = 0;
  bool releasing_ = false;
};

}  // namespace morvane::remote::ingest
