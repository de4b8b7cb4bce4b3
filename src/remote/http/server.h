// The HTTP server: a TCP listener whose connections are served HTTP/2 when
// they open with the HTTP/2 connection preface and HTTP/1.1 otherwise,
// optionally behind TLS. Runs on the io_context it is given; the caller runs
// that context on as many threads as it likes.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "remote/http/limits.h"
#include "remote/http/message.h"

namespace morvane::remote::http {

class Server {
 public:
  // `tls` null means plain HTTP. The router sees every request once its
  // header is in and answers it at once or names the handler of the whole
  // request (see message.h).
  Server(boost::asio::io_context& ioc, Router router, std::shared_ptr<boost::asio::ssl::context> tls,
         Limits limits = {});
  // Every request, body read, goes to `handler`.
  Server(boost::asio::io_context& ioc, Handler handler, std::shared_ptr<boost::asio::ssl::context> tls,
         Limits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens, binds and listens. Throws boost::system::system_error.
  void bind(const boost::asio::ip::tcp::endpoint& endpoint);
  // The address actually bound (port 0 resolved).
  boost::asio::ip::tcp::endpoint local_endpoint() const;
  // Called (on an I/O thread) for every connection closed because
  // Limits::max_connections, or Limits::max_unadmitted_connections without
  // a request handed to the application, were open: the idle connection
  // closed to admit a new one, or the new one closed at accept when none was
  // idle long enough. Set before start().
  void on_connection_refused(std::function<void()> callback);
  // Starts accepting. Per-connection accept failures are skipped; others
  // pause accepting (plain: logged, 1 s; TLS: silent, 50 ms).
  void start();

  // Stops accepting, closes the listening socket and asks every open
  // connection to finish (HTTP/1.1 completes the current reply, HTTP/2 sends
  // GOAWAY and completes its open streams). `on_drained` runs once when the
  // last connection has ended (at once when none is open), on some I/O
  // thread. Thread-safe; call once.
  void shutdown(std::function<void()> on_drained);
  // Closes every remaining connection at once. Thread-safe.
  void close_all();
  // Connections currently open (any stage). Thread-safe.
  std::size_t open_connections() const;
  // Bytes of the body budget held by request bodies now. Thread-safe.
  std::size_t body_bytes_held() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace morvane::remote::http
