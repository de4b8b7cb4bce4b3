#include "remote/ingest_queue.h"

namespace morvane::remote::ingest {

IngestTurn::~IngestTurn() { queue_->release(); }

void IngestQueue::enqueue(Grant grant) {
  {
    std::lock_guard lock(mutex_);
    if (held_) {
      waiters_.push_back(std::move(grant));
      return;
    }
    held_ = true;
  }
  grant(std::make_shared<IngestTurn>(*this));
}

void IngestQueue::release() {
  std::unique_lock lock(mutex_);
  ++pending_releases_;
  if (releasing_) return;
  releasing_ = true;
  while (pending_releases_ > 0) {
    --pending_releases_;
    if (waiters_.empty()) {
      held_ = false;
      continue;
    }
    Grant next = std::move(waiters_.front());
    waiters_.pop_front();
    lock.unlock();
    // The lock stays held: it passes straight to this waiter. A grant that
    // fails drops its turn, which only counts another release here.
    try {
      next(std::make_shared<IngestTurn>(*this));
    } catch (...) {
    }
    next = nullptr;  // a turn the grant dropped is released before the lock is retaken
    lock.lock();
  }
  releasing_ = false;
}

bool IngestQueue::busy() const {
  std::lock_guard lock(mutex_);
  return held_;
}

std::size_t IngestQueue::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

}  // namespace morvane::remote::ingest
