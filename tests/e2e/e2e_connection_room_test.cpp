// Who holds a place among the real binary's connections: clients without a
// token, whatever they send, give theirs up to an authenticated newcomer at
// the connection cap; connections that have had no request with a token are
// bounded in number, so the memory they hold is bounded in all; and a
// newcomer is served only once a place is free, so the cap is never passed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "e2e_support.h"
#include "h2_frames.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::e2e::e2e_connection_room_test {
namespace {

using clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

const std::string LIST = R"({"id":1,"method":"tools/list"})";

// How long a connection must have been idle before it may be closed to admit
// a newcomer.
constexpr auto IDLE_BEFORE_EVICTION = std::chrono::seconds(2);
// Connections with no request handed to the application, at most.
constexpr std::size_t UNADMITTED_AT_MOST = 256;
// The connection cap of a server with 128 descriptors and one blocking
// thread: 128 less the reserve (64 + 8 per thread, at most half).
constexpr std::size_t CAP_AT_128 = 64;
const std::vector<std::string> AT_128 = {"prlimit", "--nofile=128:128", "--"};

std::unique_ptr<ServerProcess> start_server(const fs::path& dir, unsigned short& port,
                                            const std::vector<std::string>& launcher = {}) {
  fs::create_directories(dir);
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    std::vector<std::string> args = {"serve",      "--addr", "127.0.0.1:" + std::to_string(port),
                                     "--data",     (dir / "data").string(),
                                     "--token",    "tok",    "--reranker",
                                     "off",        "--rate-limit", "0",
                                     "--max-blocking-threads", "1"};
    auto server = std::make_unique<ServerProcess>(dir, args, std::map<std::string, std::string>{}, launcher);
    if (server->wait_ready(port)) return server;
  }
  return nullptr;
}

std::string keep_alive_post(const std::string& authorization) {
  std::string raw = "POST /mcp/alpha HTTP/1.1\r\nhost: x\r\n";
  if (!authorization.empty()) raw += "authorization: " + authorization + "\r\n";
  return raw + "content-length: " + std::to_string(LIST.size()) + "\r\n\r\n" + LIST;
}

// One client connection on a raw non-blocking socket: what it sends never
// blocks the test, and what the server sends is read and dropped, watching
// for the server's close (end of stream, or a GOAWAY on HTTP/2).
class RawClient {
 public:
  explicit RawClient(unsigned short port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // Sends what the socket takes now; the rest is dropped (the server stopped
  // reading, which is its right).
  void send(const std::string& bytes) {
    if (bytes.empty() || closed_) return;
    (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Reads what has arrived; true once the server has closed the connection
  // or (HTTP/2) sent GOAWAY.
  bool closed_by_server(bool http2) {
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return closed_ = true;
      if (n < 0) break;
      if (http2) scan_frames(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    return closed_;
  }

 private:
  // Follows frame boundaries of what the server sends, from its first frame
  // (a server sends no preface of its own).
  void scan_frames(std::string_view bytes) {
    pending_.append(bytes);
    while (pending_.size() >= 9) {
      const std::size_t length = (std::size_t(std::uint8_t(pending_[0])) << 16) |
                                 (std::size_t(std::uint8_t(pending_[1])) << 8) | std::uint8_t(pending_[2]);
      if (pending_.size() < 9 + length) break;
      if (std::uint8_t(pending_[3]) == h2::GOAWAY) closed_ = true;
      pending_.erase(0, 9 + length);
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string pending_;
};

// An authenticated tools/list on a new connection: its status, or 0 when the
// server closed the connection instead of answering within `limit`.
unsigned authenticated_newcomer(unsigned short port, milliseconds limit = milliseconds(3000)) {
  namespace beast = boost::beast;
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(limit);
  boost::system::error_code ec;
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return 0;
  asio::write(stream.socket(), asio::buffer(keep_alive_post("Bearer tok")), ec);
  if (ec) return 0;
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  beast::http::read(stream, buffer, parser, ec);
  return ec ? 0 : parser.get().result_int();
}

// A kept-alive connection whose request with a token was answered.
struct OwnConnection {
  asio::io_context io;
  tcp::socket socket{io};

  bool connect(unsigned short port) {
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
  }
  bool open(unsigned short port) { return connect(port) && exchange() == 200; }
  unsigned exchange() {
    namespace beast = boost::beast;
    boost::system::error_code ec;
    asio::write(socket, asio::buffer(keep_alive_post("Bearer tok")), ec);
    if (ec) return 0;
    beast::flat_buffer buffer;
    beast::http::response_parser<beast::http::string_body> parser;
    beast::http::read(socket, buffer, parser, ec);
    return ec ? 0 : parser.get().result_int();
  }
  bool closed_by_server() {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0) return false;
    char byte;
    return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
  }
};

std::uint64_t refused_connections(unsigned short port) {
  HttpReply metrics = raw_exchange(port, http_request("GET", "/metrics", {}, ""));
  const std::string key = "\nmorvane_remote_connections_refused_total ";
  auto at = metrics.body.find(key);
  return at == std::string::npos ? ~0ull : std::stoull(metrics.body.substr(at + key.size()));
}

std::string h2_opening(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& settings = {}) {
  return std::string(h2::PREFACE) + h2::settings(settings);
}

std::vector<std::pair<std::string, std::string>> post_without_token() {
  return {{":method", "POST"},
          {":scheme", "http"},
          {":authority", "x"},
          {":path", "/mcp/alpha"},
          {"content-length", "1048576"}};
}

// What clients without a token do on every connection: `opening` once
// connected, then `tick(k)` every TICK.
struct Shape {
  const char* name;
  bool http2;
  std::string opening;
  std::function<std::string(int)> tick;
};
constexpr milliseconds TICK(500);

const std::string DRIBBLED_HEADER = "GET /healthz HTTP/1.1\r\nhost: x\r\nx-pad: " + std::string(200, 'a');

std::vector<Shape> shapes_that_look_busy() {
  return {
      {"HTTP/2: a POST answered 401 on its header, its body dropped, and another one every tick", true,
       h2_opening() + h2::headers(1, post_without_token(), false),
       [](int k) { return h2::headers(2 * k + 3, post_without_token(), false) + h2::data(1, std::string(100, 'x'), false); }},
      {"HTTP/2: a header block that never ends, a field more every tick", true,
       h2_opening() + h2::frame(h2::HEADERS, 0, 1,
                                h2::header_block({{":method", "GET"}, {":scheme", "http"}, {":authority", "x"}, {":path", "/healthz"}})),
       [](int) { return h2::frame(h2::CONTINUATION, 0, 1, h2::header_block({{"x-pad", "y"}})); }},
      {"HTTP/2: replies never taken (no flow-control window), a GET /healthz every tick", true,
       h2_opening({{h2::SETTINGS_INITIAL_WINDOW_SIZE, 0}}) + h2::get(1, "/healthz"),
       [](int k) { return h2::get(2 * k + 3, "/healthz"); }},
      {"HTTP/1.1: GET /healthz every tick, replies never read", false, "GET /healthz HTTP/1.1\r\nhost: x\r\n\r\n",
       [](int) { return std::string("GET /healthz HTTP/1.1\r\nhost: x\r\n\r\n"); }},
      {"HTTP/1.1: a header sent one byte a tick", false, DRIBBLED_HEADER.substr(0, 1),
       [](int k) { return DRIBBLED_HEADER.substr(std::min<std::size_t>(k + 1, DRIBBLED_HEADER.size()), 1); }},
      {"nothing sent", false, "", [](int) { return std::string(); }},
  };
}

struct Admission {
  bool cap_was_full = false;   // a newcomer was turned away at first
  std::optional<clock::duration> admitted_after;  // from the cap being full
  bool own_kept = false;       // the authenticated connection kept its place
};

// Fills the cap with connections of `shape` beside one authenticated
// connection, keeps them going every TICK, and tries an authenticated
// newcomer every 250 ms until one is served or `give_up` passes.
Admission newcomer_against(const Shape& shape, std::unique_ptr<ServerProcess> server, unsigned short port,
                           clock::duration give_up) {
  Admission result;
  // The authenticated connection takes its place first and sends its request
  // last, so it has been idle a shorter time than any of the others.
  OwnConnection own;
  if (!own.connect(port)) return result;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (std::size_t i = 0; i + 1 < CAP_AT_128; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    clients.back()->send(shape.opening);
  }
  const auto full = clock::now();
  if (own.exchange() != 200) return result;
  std::atomic<bool> stop{false};
  std::thread ticking([&] {
    for (int k = 0; !stop; ++k) {
      std::this_thread::sleep_until(full + (k + 1) * TICK);
      for (auto& c : clients) {
        if (c->closed_by_server(shape.http2)) continue;
        c->send(shape.tick(k));
      }
    }
  });
  result.cap_was_full = authenticated_newcomer(port, milliseconds(1000)) == 0;
  while (clock::now() - full < give_up) {
    if (authenticated_newcomer(port) == 200) {
      result.admitted_after = clock::now() - full;
      break;
    }
    std::this_thread::sleep_for(milliseconds(250));
  }
  stop = true;
  ticking.join();
  result.own_kept = !own.closed_by_server() && own.exchange() == 200;
  clients.clear();
  server->signal(SIGTERM);
  server->exit_status();
  return result;
}

// At the cap, whatever clients without a token send, an authenticated
// newcomer gets a place once one of their connections has been open for
// IDLE_BEFORE_EVICTION: requests answered on their header, bodies dropped
// after them, a header that never ends and replies never taken keep no
// place. The shapes run side by side, each against its own server; each is
// given less than the 10 s within which a header must arrive, which would
// end some of them anyway.
TEST(E2eConnectionRoom, AtTheCapClientsWithoutATokenGiveTheirPlacesToAnAuthenticatedNewcomer) {
  TempDir dir;
  const auto shapes = shapes_that_look_busy();
  // Every server starts before any client connects: a server started later
  // would inherit the clients' sockets, which would count against its
  // descriptor limit.
  std::vector<std::unique_ptr<ServerProcess>> servers(shapes.size());
  std::vector<unsigned short> ports(shapes.size());
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    servers[i] = start_server(dir.path() / std::to_string(i), ports[i], AT_128);
    ASSERT_NE(servers[i], nullptr);
  }
  std::vector<std::future<Admission>> runs;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    runs.push_back(std::async(std::launch::async, newcomer_against, std::cref(shapes[i]), std::move(servers[i]),
                              ports[i], std::chrono::seconds(8)));
  }
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(shapes[i].name);
    const Admission a = runs[i].get();
    EXPECT_TRUE(a.cap_was_full) << "the connections filled the cap";
    ASSERT_TRUE(a.admitted_after.has_value()) << "the newcomer never got in";
    EXPECT_GE(*a.admitted_after, IDLE_BEFORE_EVICTION - milliseconds(100));
    EXPECT_TRUE(a.own_kept) << "the authenticated connection, idle longest, was closed instead";
  }
}

// A header block whose fields are each a 1-byte reference to one entry of
// the HPACK dynamic table (added by the first stream): 1800 fields of 34
// counted bytes, within the 64 KiB header limit.
std::string referenced_fields_block(std::uint32_t stream) {
  std::string block = h2::header_block(post_without_token());
  if (stream == 1) block += std::string("\x40\x01" "a" "\x01" "b", 5);  // literal with indexing: a: b
  block += std::string(1800, char(0x80 | 62));                           // indexed field 62: a: b
  return h2::frame(h2::HEADERS, h2::FLAG_END_HEADERS, stream, block);
}

struct Unadmitted {
  const char* name;
  bool http2;
  std::string opening;
};

std::vector<Unadmitted> unadmitted_shapes() {
  std::string drained = h2_opening();
  for (std::uint32_t i = 0; i < 10; ++i) drained += referenced_fields_block(2 * i + 1);
  return {
      {"HTTP/2: 10 streams answered 401, bodies dropped, header lists of 1-byte references", true, drained},
      {"HTTP/1.1: kept alive after a 401", false, "POST /mcp/alpha HTTP/1.1\r\nhost: x\r\ncontent-length: 0\r\n\r\n"},
      {"nothing sent", false, ""},
  };
}

struct Bounded {
  bool own_kept = false;
  unsigned newcomer = 0;
  std::vector<std::size_t> closed;  // the connections of the shape the server closed
  std::uint64_t refused = 0;
};

Bounded bound_against(const Unadmitted& shape, std::unique_ptr<ServerProcess> server, unsigned short port) {
  Bounded result;
  OwnConnection own;
  if (!own.open(port)) return result;
  std::vector<std::unique_ptr<RawClient>> clients;
  const auto first = clock::now();
  for (std::size_t i = 0; i < UNADMITTED_AT_MOST; ++i) {
    clients.push_back(std::make_unique<RawClient>(port));
    clients.back()->send(shape.opening);
  }
  std::this_thread::sleep_until(first + IDLE_BEFORE_EVICTION + milliseconds(300));
  result.newcomer = authenticated_newcomer(port);
  std::this_thread::sleep_for(milliseconds(300));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (clients[i]->closed_by_server(shape.http2)) result.closed.push_back(i);
  }
  result.own_kept = !own.closed_by_server() && own.exchange() == 200;
  result.refused = refused_connections(port);
  clients.clear();
  server->signal(SIGTERM);
  server->exit_status();
  return result;
}

// Far below the cap, the connections that have had no request with a token
// are bounded in number (and with them the memory they hold): one more, past
// the bound, closes the one of them idle longest, never the authenticated
// connection idle longer still.
TEST(E2eConnectionRoom, ConnectionsWithoutATokenAreBoundedInNumber) {
  TempDir dir;
  const auto shapes = unadmitted_shapes();
  std::vector<std::unique_ptr<ServerProcess>> servers(shapes.size());
  std::vector<unsigned short> ports(shapes.size());
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    servers[i] = start_server(dir.path() / std::to_string(i), ports[i]);
    ASSERT_NE(servers[i], nullptr);
  }
  std::vector<std::future<Bounded>> runs;
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    runs.push_back(std::async(std::launch::async, bound_against, std::cref(shapes[i]), std::move(servers[i]), ports[i]));
  }
  for (std::size_t i = 0; i < shapes.size(); ++i) {
    SCOPED_TRACE(shapes[i].name);
    const Bounded b = runs[i].get();
    EXPECT_EQ(b.newcomer, 200u);
    EXPECT_EQ(b.closed, std::vector<std::size_t>{0}) << "the first one opened, and it alone, made room";
    EXPECT_TRUE(b.own_kept);
    EXPECT_EQ(b.refused, 1u);
  }
}

// Newcomers keep arriving while the connections at the cap (HTTP/2, no
// stream, pinging all the time) may be asked to make room: one that still
// has bytes to read when asked declines, and the newcomer must then find
// another place or be turned away. The connections the server keeps open
// never pass the cap.
TEST(E2eConnectionRoom, TheCapIsNeverPassed) {
  TempDir dir;
  unsigned short port = 0;
  auto server = start_server(dir.path(), port, AT_128);
  ASSERT_NE(server, nullptr);
  std::vector<std::unique_ptr<RawClient>> pingers;
  for (std::size_t i = 0; i < CAP_AT_128; ++i) {
    pingers.push_back(std::make_unique<RawClient>(port));
    pingers.back()->send(h2_opening());
  }
  std::this_thread::sleep_for(IDLE_BEFORE_EVICTION + milliseconds(200));
  std::atomic<bool> stop{false};
  std::thread pinging([&] {
    std::string pings;
    for (int i = 0; i < 8; ++i) pings += h2::ping(i);
    while (!stop) {
      for (auto& p : pingers) {
        if (!p->closed_by_server(true)) p->send(pings);
      }
    }
  });
  // Newcomers for two seconds, each kept once served.
  std::vector<std::unique_ptr<OwnConnection>> served;
  std::size_t turned_away = 0;
  const auto end = clock::now() + std::chrono::seconds(2);
  while (clock::now() < end) {
    auto c = std::make_unique<OwnConnection>();
    if (c->open(port)) {
      served.push_back(std::move(c));
    } else {
      ++turned_away;
    }
  }
  stop = true;
  pinging.join();
  std::size_t open = 0;
  for (auto& p : pingers) open += p->closed_by_server(true) ? 0 : 1;
  for (auto& c : served) open += c->closed_by_server() ? 0 : 1;
  EXPECT_LE(open, CAP_AT_128) << served.size() << " newcomers served, " << turned_away << " turned away";
  EXPECT_GT(served.size(), 0u) << "pinging connections idle long enough made room";
  pingers.clear();
  served.clear();
  server->signal(SIGTERM);
  EXPECT_EQ(server->exit_status(), 0);
}

}  // namespace
}  // namespace morvane::e2e::e2e_connection_room_test
