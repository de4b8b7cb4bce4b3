// A raw HTTP/2 client for tests that must misbehave on purpose (pinging
// without ever opening a stream, never granting flow-control window,
// resetting every stream it opens): frames are built and read by hand over
// prior-knowledge h2c. Header blocks use HPACK literals without indexing and
// without Huffman coding, which every decoder must accept; replies' header
// blocks are not decoded.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace morvane::e2e::h2 {

inline constexpr std::string_view PREFACE = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

enum FrameType : std::uint8_t {
  DATA = 0x0,
  HEADERS = 0x1,
  RST_STREAM = 0x3,
  SETTINGS = 0x4,
  PING = 0x6,
  GOAWAY = 0x7,
  WINDOW_UPDATE = 0x8,
  CONTINUATION = 0x9,
};
inline constexpr std::uint8_t FLAG_END_STREAM = 0x1;
inline constexpr std::uint8_t FLAG_ACK = 0x1;
inline constexpr std::uint8_t FLAG_END_HEADERS = 0x4;
inline constexpr std::uint16_t SETTINGS_INITIAL_WINDOW_SIZE = 0x4;
inline constexpr std::uint32_t ERROR_CANCEL = 0x8;
inline constexpr std::uint32_t ERROR_REFUSED_STREAM = 0x7;

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;

  std::uint32_t u32_at(std::size_t at) const {
    return (std::uint32_t(std::uint8_t(payload[at])) << 24) | (std::uint32_t(std::uint8_t(payload[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(payload[at + 2])) << 8) | std::uint32_t(std::uint8_t(payload[at + 3]));
  }
};

inline void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(char(v >> 24));
  out.push_back(char(v >> 16));
  out.push_back(char(v >> 8));
  out.push_back(char(v));
}

inline std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string out;
  const std::size_t n = payload.size();
  out.push_back(char(n >> 16));
  out.push_back(char(n >> 8));
  out.push_back(char(n));
  out.push_back(char(type));
  out.push_back(char(flags));
  put_u32(out, stream & 0x7fffffffu);
  return out + payload;
}

inline std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& values = {}) {
  std::string payload;
  for (auto [id, value] : values) {
    payload.push_back(char(id >> 8));
    payload.push_back(char(id));
    put_u32(payload, value);
  }
  return frame(SETTINGS, 0, 0, payload);
}

inline std::string settings_ack() { return frame(SETTINGS, FLAG_ACK, 0, ""); }

inline std::string ping(std::uint64_t opaque, bool ack = false) {
  std::string payload;
  put_u32(payload, std::uint32_t(opaque >> 32));
  put_u32(payload, std::uint32_t(opaque));
  return frame(PING, ack ? FLAG_ACK : 0, 0, payload);
}

inline std::string rst_stream(std::uint32_t stream, std::uint32_t code) {
  std::string payload;
  put_u32(payload, code);
  return frame(RST_STREAM, 0, stream, payload);
}

// HPACK integer with an N-bit prefix (RFC 7541 5.1).
inline void hpack_int(std::string& out, std::uint8_t first, int prefix_bits, std::size_t value) {
  const std::size_t max = (std::size_t{1} << prefix_bits) - 1;
  if (value < max) {
    out.push_back(char(first | value));
    return;
  }
  out.push_back(char(first | max));
  value -= max;
  while (value >= 128) {
    out.push_back(char((value % 128) + 128));
    value /= 128;
  }
  out.push_back(char(value));
}

inline std::string header_block(const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out;
  for (const auto& [name, value] : headers) {
    out.push_back(0);  // literal header field without indexing, new name
    hpack_int(out, 0, 7, name.size());
    out += name;
    hpack_int(out, 0, 7, value.size());
    out += value;
  }
  return out;
}

inline std::string headers(std::uint32_t stream, const std::vector<std::pair<std::string, std::string>>& fields,
                           bool end_stream) {
  return frame(HEADERS, FLAG_END_HEADERS | (end_stream ? FLAG_END_STREAM : 0), stream, header_block(fields));
}

// One header block as a HEADERS frame and as many CONTINUATION frames as
// frames of at most `max_payload` bytes need.
inline std::string headers_in_frames(std::uint32_t stream,
                                     const std::vector<std::pair<std::string, std::string>>& fields, bool end_stream,
                                     std::size_t max_payload = 16384) {
  const std::string block = header_block(fields);
  std::string out;
  for (std::size_t at = 0; at == 0 || at < block.size(); at += max_payload) {
    const bool last = at + max_payload >= block.size();
    const std::uint8_t flags = (last ? FLAG_END_HEADERS : 0) | (at == 0 && end_stream ? FLAG_END_STREAM : 0);
    out += frame(at == 0 ? HEADERS : CONTINUATION, flags, stream, block.substr(at, max_payload));
  }
  return out;
}

inline std::string data(std::uint32_t stream, const std::string& body, bool end_stream) {
  return frame(DATA, end_stream ? FLAG_END_STREAM : 0, stream, body);
}

// A POST of `body` to `path` on `stream`: HEADERS then one DATA frame that
// ends the stream.
inline std::string post(std::uint32_t stream, const std::string& path, const std::string& token,
                        const std::string& body) {
  return headers(stream,
                 {{":method", "POST"},
                  {":scheme", "http"},
                  {":authority", "127.0.0.1"},
                  {":path", path},
                  {"authorization", "Bearer " + token},
                  {"content-type", "application/json"},
                  {"content-length", std::to_string(body.size())}},
                 false) +
         data(stream, body, true);
}

inline std::string get(std::uint32_t stream, const std::string& path) {
  return headers(stream, {{":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}},
                 true);
}

// One prior-knowledge h2c connection with blocking writes and reads that
// give up after a time limit.
class Connection {
 public:
  explicit Connection(unsigned short port) : socket_(io_) {
    socket_.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
  }

  // Sends the preface and `first` (SETTINGS by default).
  void open(const std::string& first = settings()) { send(std::string(PREFACE) + first); }

  // False once the peer has closed or reset the connection.
  bool send(const std::string& bytes) {
    boost::system::error_code ec;
    boost::asio::write(socket_, boost::asio::buffer(bytes), ec);
    return !ec;
  }

  // The next frame, or nullopt when the connection ended (then closed()
  // holds) or `limit` passed first.
  std::optional<Frame> read(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::string head;
    if (!read_exact(head, 9, limit)) return std::nullopt;
    Frame f;
    const std::size_t n = (std::size_t(std::uint8_t(head[0])) << 16) | (std::size_t(std::uint8_t(head[1])) << 8) |
                          std::size_t(std::uint8_t(head[2]));
    f.type = std::uint8_t(head[3]);
    f.flags = std::uint8_t(head[4]);
    f.stream = ((std::uint32_t(std::uint8_t(head[5])) << 24) | (std::uint32_t(std::uint8_t(head[6])) << 16) |
                (std::uint32_t(std::uint8_t(head[7])) << 8) | std::uint32_t(std::uint8_t(head[8]))) &
               0x7fffffffu;
    if (!read_exact(f.payload, n, limit)) return std::nullopt;
    if (f.type == WINDOW_UPDATE && f.payload.size() == 4) {
      const std::int64_t increment = f.u32_at(0) & 0x7fffffffu;
      if (f.stream == 0) {
        connection_window_ += increment;
      } else {
        stream_window(f.stream) += increment;
      }
    }
    return f;
  }

  // Sends `size` bytes of request body on `stream` in DATA frames, the last
  // one with END_STREAM when `end_stream`, never past the flow-control windows the server has
  // granted (RFC 9113 §6.9: 65,535 bytes each at first; the server here
  // sets no other size). Frames read while waiting for window go to `seen`.
  // False when a window stays shut for `limit` or the connection ends.
  template <class Seen>
  bool send_body(std::uint32_t stream, std::size_t size, Seen seen, bool end_stream = true,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::size_t sent = 0;
    while (sent < size) {
      const std::int64_t room = std::min({stream_window(stream), connection_window_, std::int64_t{16384},
                                          static_cast<std::int64_t>(size - sent)});
      if (room <= 0) {
        auto f = read(limit);
        if (!f) return false;
        seen(*f);
        continue;
      }
      const std::size_t n = static_cast<std::size_t>(room);
      if (!send(data(stream, std::string(n, 'x'), end_stream && sent + n == size))) return false;
      sent += n;
      stream_window(stream) -= room;
      connection_window_ -= room;
    }
    return true;
  }

  // Reads frames until one satisfies `pred` (returned) or the connection
  // ends or `limit` passes (nullopt).
  template <class Pred>
  std::optional<Frame> read_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      auto f = read(left);
      if (!f) return std::nullopt;
      if (pred(*f)) return f;
    }
  }

  bool closed() const { return closed_; }
  void shutdown_send() {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }

 private:
  bool read_exact(std::string& out, std::size_t n, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (pending_.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{socket_.native_handle(), POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r <= 0) continue;
      char buf[16384];
      ssize_t got = ::recv(socket_.native_handle(), buf, sizeof buf, 0);
      if (got <= 0) {
        closed_ = true;
        return false;
      }
      pending_.append(buf, static_cast<std::size_t>(got));
    }
    out = pending_.substr(0, n);
    pending_.erase(0, n);
    return true;
  }

  std::int64_t& stream_window(std::uint32_t stream) { return stream_windows_.try_emplace(stream, 65535).first->second; }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string pending_;
  bool closed_ = false;
  // What this client may still send (DATA frames count against both).
  std::int64_t connection_window_ = 65535;
  std::map<std::uint32_t, std::int64_t> stream_windows_;
};

}  // namespace morvane::e2e::h2
