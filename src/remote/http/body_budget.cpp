#include "remote/http/body_budget.h"

#include <algorithm>

namespace morvane::remote::http {

bool BodyBudget::take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > total_ - used) return false;
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void BodyBudget::give_back(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

BodyBuffer::BodyBuffer(BodyBuffer&& other) noexcept
    : budget_(std::move(other.budget_)), data_(std::move(other.data_)), room_(other.room_) {
  other.data_.clear();
  other.room_ = 0;
}

BodyBuffer& BodyBuffer::operator=(BodyBuffer&& other) noexcept {
  if (this != &other) {
    clear();
    budget_ = std::move(other.budget_);
    data_ = std::move(other.data_);
    room_ = other.room_;
    other.data_.clear();
    other.room_ = 0;
  }
  return *this;
}

bool BodyBuffer::grow_room(std::size_t total) {
  if (total <= room_) return true;
  if (budget_ && !budget_->take(total - room_)) return false;
  // The room is taken first: the allocation below never outgrows it.
  room_ = total;
  data_.reserve(total);
  return true;
}

bool BodyBuffer::reserve(std::size_t total) { return grow_room(total); }

bool BodyBuffer::append(std::string_view bytes, std::size_t ceiling) {
  const std::size_t needed = data_.size() + bytes.size();
  if (needed > room_) {
    // Doubling keeps the copies few for a body of unknown length; the
    // ceiling (the body limit) keeps the room near what may arrive.
    std::size_t want = std::max(needed, std::min(room_ * 2, ceiling));
    if (!grow_room(want) && (want == needed || !grow_room(needed))) return false;
  }
  data_.append(bytes);
  return true;
}

void BodyBuffer::clear() {
  data_.clear();
  data_.shrink_to_fit();
  if (budget_ && room_ > 0) budget_->give_back(room_);
  room_ = 0;
}

}  // namespace morvane::remote::http
