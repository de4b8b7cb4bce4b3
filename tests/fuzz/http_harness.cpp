#include "fuzz/http_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "remote/http/server.h"

namespace morvane::fuzz {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// How long the client waits for the server to finish with a connection it
// has stopped sending on (the server's own limits end it sooner).
constexpr auto CLIENT_WAIT = 3s;
// How long the check that the server still answers may take: generous, since
// a fuzzing run shares the machine with other sanitized processes and a slow
// answer is no fault; a server that stopped answering is caught either way.
constexpr auto HEALTH_WAIT = 30s;

struct Harness {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  asio::thread_pool workers{1};
  std::unique_ptr<remote::http::Server> server;
  std::vector<std::thread> threads;
  unsigned short port = 0;

  Harness() {
    remote::http::Limits limits;
    // Short limits keep a stalled connection from holding the run.
    limits.header_read_timeout = 1s;
    limits.idle_timeout = 1s;
    limits.body_read_timeout = 1s;
    limits.write_timeout = 1s;
    limits.body_limit = 64 * 1024;
    limits.header_limit = 8 * 1024;
    limits.max_concurrent_streams = 8;
    server = std::make_unique<remote::http::Server>(
        ioc,
        [this](remote::http::Request request, remote::http::Responder respond) {
          remote::http::Response response;
          response.status = request.body_too_large ? 413 : 200;
          response.set_header("content-type", "text/plain");
          response.body = request.method + " " + request.target + " " + std::to_string(request.body.size());
          if (request.method == "POST") {
            // Answered from another thread, as the brain work is.
            asio::post(workers, [respond = std::move(respond), response = std::move(response)]() mutable {
              respond(std::move(response));
            });
          } else {
            respond(std::move(response));
          }
        },
        nullptr, limits);
    server->bind({asio::ip::make_address("127.0.0.1"), 0});
    port = server->local_endpoint().port();
    server->start();
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { ioc.run(); });
  }
};

Harness& harness() {
  // Never destroyed: the I/O threads run until the process exits.
  static Harness* h = new Harness();
  return *h;
}

// Each connection leaves from its own loopback address, taken in turn from
// 127.1.0.0/16. The client half-closes first, so its side of a finished
// connection waits in TIME_WAIT for a minute; at thousands of connections a
// second one source address would run out of ephemeral ports. With the port
// chosen at connect (IP_BIND_ADDRESS_NO_PORT) the ports are counted per
// source address, so the addresses together never run short.
in_addr_t next_source_address() {
  static std::uint32_t counter = 0;
  return htonl((127u << 24) | (1u << 16) | (counter++ & 0xffffu));
}

// Waits for `events` on `fd` until `deadline`, resuming a wait that a signal
// interrupted (the fuzzing engine's timer sends them) with the time left.
// Returns the revents seen, or 0 when the deadline passed.
short wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return 0;
    pollfd p{fd, events, 0};
    int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc > 0) return p.revents;
    if (rc == 0) return 0;
    check(errno == EINTR, "poll the connection", std::strerror(errno));
  }
}

int connect_to(unsigned short port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "socket", std::strerror(errno));
  int one = 1;
  check(::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one) == 0, "choose the port at connect",
        std::strerror(errno));
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = next_source_address();
  check(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0, "bind a loopback source address",
        std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Interrupted, the connection goes on in the background: wait for it.
    check(errno == EINTR, "connect to the server", std::strerror(errno));
    check(wait_for(fd, POLLOUT, std::chrono::steady_clock::now() + HEALTH_WAIT) != 0, "connect to the server",
          "timed out");
    int error = 0;
    socklen_t len = sizeof error;
    check(::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0, "connect to the server",
          std::strerror(error));
  }
  return fd;
}

// Closes with a reset instead of a FIN, so a connection the client gives up
// on leaves no TIME_WAIT entry behind.
void close_abortively(int fd) {
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
}

// Sends what the peer takes, then reads until end of stream or the wait is
// over; returns what was read.
std::string exchange(std::string_view bytes, bool close_sending, std::chrono::seconds wait) {
  int fd = connect_to(harness().port);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close early on bad input
    sent += static_cast<std::size_t>(n);
  }
  if (close_sending) ::shutdown(fd, SHUT_WR);
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[16384];
  for (;;) {
    if (wait_for(fd, POLLIN, deadline) == 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buf, static_cast<std::size_t>(n));
    if (!close_sending && received.find("\r\n\r\n") != std::string::npos) break;
  }
  close_abortively(fd);
  return received;
}

}  // namespace

void serve_connection(std::string_view bytes) {
  (void)exchange(bytes, true, CLIENT_WAIT);
  auto health = exchange("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", false, HEALTH_WAIT);
  check(health.rfind("HTTP/1.1 200", 0) == 0, "the server still answers after the input", health);
}

}  // namespace morvane::fuzz
