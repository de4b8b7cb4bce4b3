// Follows the frame boundaries of the bytes an HTTP/2 client sends, only to
// know whether a header block (a HEADERS or PUSH_PROMISE frame and the
// CONTINUATION frames up to END_HEADERS) is under way. Nothing else may
// arrive on the connection until such a block is complete, so a block left
// unfinished holds the whole connection; nghttp2 does the decoding and does
// not tell when a block it ignores (a refused or reset stream) has ended.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace morvane::remote::http {

class HeaderBlockWatch {
 public:
  // Takes the next bytes the client sent, the connection preface first.
  void feed(const std::uint8_t* data, std::size_t n);
  // True from the first byte of a header block's first frame until the last
  // byte of its END_HEADERS frame.
  bool in_block() const { return in_block_; }
  // Header blocks begun so far.
  std::uint64_t blocks_started() const { return blocks_started_; }

 private:
  static constexpr std::size_t PREFACE_SIZE = 24;
  static constexpr std::size_t FRAME_HEADER_SIZE = 9;

  void on_frame_header();
  void on_frame_end();

  std::size_t preface_left_ = PREFACE_SIZE;
  std::array<std::uint8_t, FRAME_HEADER_SIZE> head_{};
  std::size_t head_have_ = 0;
  std::size_t payload_left_ = 0;
  bool in_payload_ = false;
  bool ends_block_ = false;  // the current frame carries END_HEADERS
  bool in_block_ = false;
  std::uint64_t blocks_started_ = 0;
};

}  // namespace morvane::remote::http
