#include "remote/http/header_block_watch.h"

#include <algorithm>

namespace morvane::remote::http {

namespace {

constexpr std::uint8_t HEADERS = 0x1;
constexpr std::uint8_t PUSH_PROMISE = 0x5;
constexpr std::uint8_t CONTINUATION = 0x9;
constexpr std::uint8_t END_HEADERS = 0x4;

}  // namespace

void HeaderBlockWatch::feed(const std::uint8_t* data, std::size_t n, clock::time_point at) {
  const std::uint8_t* p = data;
  const std::uint8_t* end = data + n;
  const std::size_t skip = std::min(preface_left_, n);
  preface_left_ -= skip;
  p += skip;
  while (p < end) {
    if (in_payload_) {
      const std::size_t take = std::min<std::size_t>(payload_left_, static_cast<std::size_t>(end - p));
      payload_left_ -= take;
      p += take;
      if (payload_left_ == 0) on_frame_end();
      continue;
    }
    if (head_have_ == 0) head_since_ = at;
    head_[head_have_++] = *p++;
    if (head_have_ == TYPE_AT + 1) on_frame_type();
    if (head_have_ == FRAME_HEADER_SIZE) on_frame_header();
  }
}

// The type is known before the rest of the frame header: a block that
// begins is under way from here, its time counted from the frame's first
// byte, so a frame header dribbled byte by byte gains no time.
void HeaderBlockWatch::on_frame_type() {
  const std::uint8_t type = head_[TYPE_AT];
  if (type == HEADERS || type == PUSH_PROMISE) {
    in_block_ = true;
    block_since_ = head_since_;
    ++blocks_started_;
  } else if (type != CONTINUATION) {
    // Any other frame ends a block (nghttp2 refuses such a connection).
    in_block_ = false;
  }
}

void HeaderBlockWatch::on_frame_header() {
  head_have_ = 0;
  payload_left_ = (std::size_t(head_[0]) << 16) | (std::size_t(head_[1]) << 8) | std::size_t(head_[2]);
  const std::uint8_t type = head_[TYPE_AT];
  const std::uint8_t flags = head_[4];
  ends_block_ = (type == HEADERS || type == PUSH_PROMISE || type == CONTINUATION) && (flags & END_HEADERS) != 0;
  in_payload_ = true;
  if (payload_left_ == 0) on_frame_end();
}

void HeaderBlockWatch::on_frame_end() {
  in_payload_ = false;
  if (ends_block_) in_block_ = false;
  ends_block_ = false;
}

}  // namespace morvane::remote::http
