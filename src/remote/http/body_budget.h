// The server-wide budget for request bodies held in memory. A body is read
// only into room taken from the budget; a body that cannot get its room is
// refused (503) instead of growing the process: however many clients send
// bodies at once, the bodies being received hold at most the budget.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace morvane::remote::http {

// A fixed number of bytes shared by all connections. Thread-safe.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t total) : total_(total) {}
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  // Takes `n` bytes; false, with nothing taken, when fewer are left.
  bool take(std::size_t n);
  // Returns `n` bytes taken before.
  void give_back(std::size_t n);
  // Bytes taken and not given back.
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }
  std::size_t total() const { return total_; }

 private:
  const std::size_t total_;
  std::atomic<std::size_t> used_{0};
};

// The bytes of one request body and the room they hold in a budget (all the
// memory the bytes may use). The room goes back when the buffer is cleared
// or destroyed. Without a budget the room is not limited. Move-only; used by
// one connection at a time.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  explicit BodyBuffer(std::shared_ptr<BodyBudget> budget) : budget_(std::move(budget)) {}
  ~BodyBuffer() { clear(); }
  BodyBuffer(BodyBuffer&& other) noexcept;
  BodyBuffer& operator=(BodyBuffer&& other) noexcept;
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  // Makes room for `total` bytes in all (a length the client declared).
  // False when the budget cannot give it; the buffer is unchanged then.
  bool reserve(std::size_t total);
  // Appends `bytes`, growing the room as needed but never past `ceiling`
  // bytes unless the bytes themselves need more. False when the budget
  // cannot give the room; nothing is appended then.
  bool append(std::string_view bytes, std::size_t ceiling);

  std::size_t size() const { return data_.size(); }
  // The room held in the budget.
  std::size_t room() const { return room_; }
  // Hands the bytes over; the room stays held until clear() or destruction,
  // so that the bytes handed over are counted while their taker uses them.
  std::string take() { return std::move(data_); }
  // Drops the bytes and gives the room back.
  void clear();

 private:
  bool grow_room(std::size_t total);

  std::shared_ptr<BodyBudget> budget_;
  std::string data_;
  std::size_t room_ = 0;
};

}  // namespace morvane::remote::http
