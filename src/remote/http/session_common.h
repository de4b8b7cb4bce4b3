// Pieces shared by the connection stages: the two stream types, the per
// connection deadline timer and the way a socket is closed.
#pragma once

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

#include "remote/http/body_budget.h"
#include "remote/http/connection.h"
#include "remote/http/limits.h"
#include "remote/http/message.h"

namespace morvane::remote::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using PlainStream = tcp::socket;
using TlsStream = asio::ssl::stream<tcp::socket>;

// What every connection of one server shares, read-only.
struct SessionContext {
  Router router;
  Limits limits;
  std::shared_ptr<BodyBudget> body_budget;
  std::shared_ptr<ConnectionRegistry> registry;
  std::shared_ptr<asio::ssl::context> tls;  // null in plain mode
};

inline constexpr std::size_t READ_CHUNK = 16 * 1024;
// What a closing connection reads and drops in one read: about what a
// loopback or LAN socket holds when a client sends as fast as it can, so
// that dropping a body takes fewer reads than keeping one.
inline constexpr std::size_t DROP_READ_CHUNK = 64 * 1024;
// Reads per readiness of the socket: a client that sends faster than they
// take its bytes waits for the next turn instead of holding the thread.
inline constexpr int DROP_READS_PER_TURN = 4;

template <class Stream>
constexpr bool IS_TLS = std::is_same_v<Stream, TlsStream>;

template <class Stream>
tcp::socket& lowest_socket(Stream& s) {
  if constexpr (IS_TLS<Stream>) {
    return s.next_layer();
  } else {
    return s;
  }
}

// True when bytes the client sent wait for the session to read them: in the
// socket, or (TLS) taken from it but not yet returned by the TLS layer.
template <class Stream>
bool bytes_waiting(Stream& s) {
  boost::system::error_code ec;
  if (lowest_socket(s).available(ec) > 0) return true;
  if constexpr (IS_TLS<Stream>) {
    if (SSL_has_pending(s.native_handle()) == 1) return true;
  }
  return false;
}

// Reads and drops what the client has sent on `s`, which must be in
// non-blocking mode: at most DROP_READS_PER_TURN reads of DROP_READ_CHUNK
// bytes into one buffer of the calling thread, shared by every connection
// the thread serves (the bytes are never looked at), until the socket holds
// no more. False once the client has closed its side or the connection
// failed.
inline bool drop_received(tcp::socket& s) {
  thread_local std::array<char, DROP_READ_CHUNK> sink;
  for (int i = 0; i < DROP_READS_PER_TURN; ++i) {
    boost::system::error_code ec;
    const std::size_t n = s.read_some(asio::buffer(sink), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    if (ec) return false;  // the end of the stream included
    if (n < sink.size()) return true;  // the socket held less: it is empty now
  }
  return true;
}

// The answer to a request whose body finds no room left in the server's
// body budget; the body is not read.
inline Response body_budget_refusal() {
  Response r;
  r.status = 503;
  r.headers.push_back(Header{"content-type", "text/plain; charset=utf-8"});
  r.body = "too many request bodies in memory; retry later";
  return r;
}

// The router's decision on a request head; a router that throws, or names
// neither a reply nor a handler, answers 500.
inline Admission admit(const Router& router, const Request& head) {
  Admission a;
  try {
    a = router(head);
  } catch (...) {
    a = Admission{};
  }
  if (!a.reply && !a.handler) {
    a.reply.emplace();
    a.reply->status = 500;
  }
  return a;
}

// Closes the socket at once, ignoring errors; pending operations complete
// with operation_aborted.
template <class Stream>
void close_socket(Stream& s) {
  boost::system::error_code ignored;
  auto& sock = lowest_socket(s);
  sock.shutdown(tcp::socket::shutdown_both, ignored);
  sock.close(ignored);
}

// A single deadline per connection: arming replaces the previous deadline;
// an expiry that was replaced, disarmed or cancelled does nothing. Used on
// the connection's own executor only.
//
// A connection re-arms several times per request (header, body, write,
// idle). Touching the timer each time costs a cancelled wait and a timer
// update, so a wait already pending is kept whenever it ends no later than
// the new deadline: when it ends it waits again for the rest of the time.
// The timer is reset only for a deadline earlier than the pending wait.
class Deadline {
 public:
  using clock = std::chrono::steady_clock;

  explicit Deadline(const asio::any_io_executor& ex) : timer_(ex) {}

  // Calls `on_expiry` once `after` has passed, unless the deadline is
  // re-armed, disarmed or cancelled first. The pending wait holds `keep`
  // (the connection), which keeps this Deadline alive; `on_expiry` itself
  // must not own the connection.
  void arm(std::chrono::milliseconds after, std::shared_ptr<void> keep, std::function<void()> on_expiry) {
    expiry_ = clock::now() + after;
    on_expiry_ = std::move(on_expiry);
    armed_ = true;
    if (waiting_ && wait_until_ <= expiry_) return;
    start_wait(std::move(keep));
  }
  // No deadline until the next arm(). A wait already pending stays and ends
  // quietly; it keeps the connection alive until then, so use cancel() when
  // the connection is done.
  void disarm() {
    armed_ = false;
    on_expiry_ = nullptr;
  }
  // Disarms and ends the pending wait now.
  void cancel() {
    disarm();
    if (!waiting_) return;
    waiting_ = false;
    ++generation_;
    timer_.cancel();
  }

 private:
  void start_wait(std::shared_ptr<void> keep) {
    waiting_ = true;
    wait_until_ = expiry_;
    const std::uint64_t gen = ++generation_;
    timer_.expires_at(wait_until_);
    timer_.async_wait([this, gen, keep = std::move(keep)](const boost::system::error_code& ec) mutable {
      // `keep` holds the connection (and so this Deadline) alive here.
      if (gen != generation_) return;  // replaced by a later wait, or cancelled
      waiting_ = false;
      if (ec || !armed_) return;
      if (clock::now() < expiry_) return start_wait(std::move(keep));
      armed_ = false;
      std::function<void()> f = std::move(on_expiry_);
      on_expiry_ = nullptr;
      f();
    });
  }

  asio::steady_timer timer_;
  std::function<void()> on_expiry_;
  clock::time_point expiry_{};
  clock::time_point wait_until_{};
  std::uint64_t generation_ = 0;
  bool armed_ = false;
  bool waiting_ = false;
};

}  // namespace morvane::remote::http
