// Follows the frame boundaries of the bytes an HTTP/2 client sends, to know
// whether a header block (a HEADERS or PUSH_PROMISE frame and the
// CONTINUATION frames up to END_HEADERS) is under way and since when, and
// where the last complete frame header ends. Nothing else may arrive on the
// connection until such a block is complete, so a block left unfinished
// holds the whole connection; nghttp2 does the decoding and does not tell
// when a block it ignores (a refused or reset stream) has ended.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace morvane::remote::http {

class HeaderBlockWatch {
 public:
  using clock = std::chrono::steady_clock;

  // Takes the next bytes the client sent, the connection preface first,
  // which arrived at `at`.
  void feed(const std::uint8_t* data, std::size_t n, clock::time_point at);
  // True from the type byte of a header block's first frame (when the block
  // becomes known) until the last byte of its END_HEADERS frame.
  bool in_block() const { return in_block_; }
  // When the current (or last) header block began to arrive: the arrival of
  // the first byte of its first frame header.
  clock::time_point block_since() const { return block_since_; }
  // Header blocks begun so far.
  std::uint64_t blocks_started() const { return blocks_started_; }
  // Bytes at the end of what was fed that begin a frame header not yet
  // complete (0 to 8).
  std::size_t partial_frame_header() const { return in_payload_ ? 0 : head_have_; }

 private:
  static constexpr std::size_t PREFACE_SIZE = 24;
  static constexpr std::size_t FRAME_HEADER_SIZE = 9;
  static constexpr std::size_t TYPE_AT = 3;

  void on_frame_type();
  void on_frame_header();
  void on_frame_end();

  std::size_t preface_left_ = PREFACE_SIZE;
  std::array<std::uint8_t, FRAME_HEADER_SIZE> head_{};
  std::size_t head_have_ = 0;
  clock::time_point head_since_{};  // arrival of the current frame header's first byte
  std::size_t payload_left_ = 0;
  bool in_payload_ = false;
  bool ends_block_ = false;  // the current frame carries END_HEADERS
  bool in_block_ = false;
  clock::time_point block_since_{};
  std::uint64_t blocks_started_ = 0;
};

}  // namespace morvane::remote::http
