// Pieces shared by the connection stages: the two stream types, the per
// connection deadline timer and the way a socket is closed.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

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
  Handler handler;
  Limits limits;
  std::shared_ptr<ConnectionRegistry> registry;
  std::shared_ptr<asio::ssl::context> tls;  // null in plain mode
};

inline constexpr std::size_t READ_CHUNK = 16 * 1024;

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
// an expiry that was replaced or disarmed does nothing. Used on the
// connection's own executor only.
class Deadline {
 public:
  explicit Deadline(const asio::any_io_executor& ex) : timer_(ex) {}

  // `on_expiry` must keep its connection alive (it captures a shared_ptr).
  void arm(std::chrono::milliseconds after, std::function<void()> on_expiry) {
    std::uint64_t gen = ++generation_;
    timer_.expires_after(after);
    timer_.async_wait([this_gen = gen, gen_ptr = &generation_, f = std::move(on_expiry)](
                          const boost::system::error_code& ec) {
      // `f` holds the connection (and so this Deadline) alive, which makes
      // reading *gen_ptr safe here.
      if (!ec && *gen_ptr == this_gen) f();
    });
  }
  void disarm() {
    ++generation_;
    timer_.cancel();
  }

 private:
  asio::steady_timer timer_;
  std::uint64_t generation_ = 0;
};

}  // namespace morvane::remote::http
