// Limits that hold against hostile clients of the real binary: idle
// connections cannot take the descriptors brains need, HTTP/2 pings keep
// neither an idle nor a stalled connection (nor a drain) alive, and streams
// reset at once cannot queue brain work without bound.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "e2e_support.h"
#include "h2_frames.h"
#include "hung_remote.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::e2e::e2e_connection_limits_test {
namespace {

const std::string LIST = R"({"id":1,"method":"tools/list"})";

// A server on a free port (retrying when another test took it).
std::unique_ptr<ServerProcess> start_server(const fs::path& dir, unsigned short& port,
                                            const std::vector<std::string>& extra,
                                            const std::vector<std::string>& launcher = {}) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    std::vector<std::string> args = {"serve",   "--addr",  "127.0.0.1:" + std::to_string(port),
                                     "--data",  (dir / "data").string(),
                                     "--token", "tok",     "--reranker", "off"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = std::make_unique<ServerProcess>(dir, args, std::map<std::string, std::string>{}, launcher);
    if (server->wait_ready(port)) return server;
  }
  return nullptr;
}

// One request on an open keep-alive connection; `ok` false when the server
// closed it instead of answering.
HttpReply exchange_on(tcp::socket& socket, const std::string& raw) {
  namespace beast = boost::beast;
  HttpReply reply;
  boost::system::error_code ec;
  asio::write(socket, asio::buffer(raw), ec);
  if (ec) return reply;
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  beast::http::read(socket, buffer, parser, ec);
  if (ec) return reply;
  return complete_reply(parser.get());
}

std::string keep_alive(const std::string& method, const std::string& path, const std::string& body = "") {
  std::string raw = method + " " + path + " HTTP/1.1\r\nhost: x\r\nauthorization: Bearer tok\r\n";
  if (method == "POST") raw += "content-length: " + std::to_string(body.size()) + "\r\n";
  return raw + "\r\n" + body;
}

// The soft and hard "Max open files" of a running process.
std::pair<std::string, std::string> open_files_limit(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream fields(line.substr(14));
    std::string soft, hard;
    fields >> soft >> hard;
    return {soft, hard};
  }
  return {};
}

// Opens a prior-knowledge connection and settles the SETTINGS exchange.
void h2_open(h2::Connection& c, const std::string& settings = h2::settings()) {
  c.open(settings);
  ASSERT_TRUE(c.read_until([](const h2::Frame& f) { return f.type == h2::SETTINGS && !(f.flags & h2::FLAG_ACK); }));
  c.send(h2::settings_ack());
}

// True once the server has closed `s` (nothing is read from it otherwise).
bool closed_by_server(tcp::socket& s) {
  pollfd p{s.native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  return ::recv(s.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

std::uint64_t refused_connections(const std::string& metrics) {
  const std::string key = "\nmorvane_remote_connections_refused_total ";
  auto at = metrics.find(key);
  return at == std::string::npos ? ~0ull : std::stoull(metrics.substr(at + key.size()));
}

// How long a connection must have been idle before it may be closed to admit
// a newcomer.
constexpr auto IDLE_BEFORE_EVICTION = std::chrono::seconds(2);

TEST(E2eConnectionLimits, AtTheCapTheLongestIdleConnectionMakesRoomAndBusyOnesKeepTheirs) {
  TempDir dir;
  unsigned short port = 0;
  // A low hard limit, and a soft one lower still.
  auto server = start_server(dir.path(), port, {"--max-blocking-threads", "4", "--rate-limit", "0"},
                             {"prlimit", "--nofile=64:256", "--"});
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(open_files_limit(server->pid()), (std::pair<std::string, std::string>{"256", "256"}))
      << "the soft limit is raised to the hard one";

  // An HTTP/2 connection with no open stream, its request answered (its idle
  // time runs from the end of that stream, before the reply arrives), left
  // idle long enough to be closed for a newcomer; then idle keep-alive
  // connections, one after another, until the first newcomer past the cap:
  // the HTTP/2 one, idle longest and long enough, makes room (the newcomers
  // before it have been idle too short a time), and every newcomer is served.
  h2::Connection first(port);
  h2_open(first);
  first.send(h2::get(1, "/healthz"));
  ASSERT_TRUE(first.read_until([](const h2::Frame& f) { return f.stream == 1 && (f.flags & h2::FLAG_END_STREAM); }));
  std::this_thread::sleep_for(IDLE_BEFORE_EVICTION);
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> held;
  std::uint64_t refused = 0;
  while (held.size() < 400 && refused == 0) {
    auto s = std::make_unique<tcp::socket>(io);
    boost::system::error_code ec;
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    ASSERT_FALSE(ec) << "the listener keeps accepting";
    HttpReply r = exchange_on(*s, keep_alive("GET", "/healthz"));
    ASSERT_TRUE(r.ok) << "newcomer " << held.size() << " turned away";
    ASSERT_EQ(r.body, "ok");
    HttpReply metrics = exchange_on(*s, keep_alive("GET", "/metrics"));
    ASSERT_TRUE(metrics.ok);
    refused = refused_connections(metrics.body);
    held.push_back(std::move(s));
  }
  ASSERT_EQ(refused, 1u) << "one newcomer past the cap";
  // GOAWAY names the last stream the server took: a stream the client opens
  // after it is not processed, and the connection closes once the client
  // has closed its side.
  auto goaway = first.read_until([](const h2::Frame& f) { return f.type == h2::GOAWAY; });
  ASSERT_TRUE(goaway.has_value()) << "the HTTP/2 connection made room";
  EXPECT_EQ(goaway->u32_at(0) & 0x7fffffffu, 1u) << "last stream";
  EXPECT_EQ(goaway->u32_at(4), 0u) << "NO_ERROR";
  first.send(h2::post(3, "/mcp/after-goaway", "tok", LIST));
  first.shutdown_send();
  first.read_until([](const h2::Frame&) { return false; });
  EXPECT_TRUE(first.closed());
  for (auto& s : held) EXPECT_FALSE(closed_by_server(*s)) << "the newcomers keep their places";

  // Every connection busy (a body awaited, its 100-continue read), and
  // busy newcomers while there is room (a connection that just left may
  // still count for a moment, so the cap is only known this way): the first
  // newcomer with none idle is closed at once, and counted.
  const std::string wait_body = "POST /mcp/alpha HTTP/1.1\r\nhost: x\r\nauthorization: Bearer tok\r\n"
                                "expect: 100-continue\r\ncontent-length: " +
                                std::to_string(LIST.size()) + "\r\n\r\n";
  // The interim reply, or "" when the server closed the connection.
  auto await_body = [&](tcp::socket& s) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(wait_body), ec);
    std::string interim;
    char buf[64];
    while (!ec && interim.find("\r\n\r\n") == std::string::npos) {
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      interim.append(buf, n);
    }
    return ec ? std::string() : interim;
  };
  for (auto& s : held) ASSERT_EQ(await_body(*s), "HTTP/1.1 100 Continue\r\n\r\n");
  bool turned_away = false;
  for (int extra = 0; extra < 10 && !turned_away; ++extra) {
    auto s = std::make_unique<tcp::socket>(io);
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    const std::string interim = await_body(*s);
    turned_away = interim.empty();
    if (!turned_away) held.push_back(std::move(s));
  }
  EXPECT_TRUE(turned_away) << "a newcomer with none idle";
  for (auto& s : held) EXPECT_FALSE(closed_by_server(*s)) << "busy connections keep their place";

  // Brain work still gets its descriptors, on a busy connection.
  asio::write(*held.front(), asio::buffer(LIST));
  HttpReply list = exchange_on(*held.front(), "");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.status, 200u) << list.body.substr(0, 300);
  EXPECT_EQ(list.body.rfind(R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)", 0), 0u) << list.body.substr(0, 300);
  HttpReply after = exchange_on(*held.front(), keep_alive("GET", "/metrics"));
  ASSERT_TRUE(after.ok);
  EXPECT_EQ(refused_connections(after.body), 2u) << after.body;
  EXPECT_GT(held.size(), 64u) << "more connections than the old soft limit";
  EXPECT_LT(held.size(), 256u);
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "after-goaway")) << "the stream opened after GOAWAY was never read";

  held.clear();
  server->signal(SIGTERM);
  EXPECT_EQ(server->exit_status(), 0);
}


// The sum of the request counters of a /metrics text.
std::uint64_t requests_counted(const std::string& metrics) {
  std::uint64_t total = 0;
  for (const std::string& line : lines_with(metrics, "morvane_remote_requests_total{")) {
    total += std::stoull(line.substr(line.rfind(' ') + 1));
  }
  return total;
}

// A keep-alive connection whose GET /healthz was answered, or null when the
// server closed it at once (past the cap, none idle long enough).
std::unique_ptr<tcp::socket> admitted_connection(asio::io_context& io, unsigned short port) {
  auto s = std::make_unique<tcp::socket>(io);
  boost::system::error_code ec;
  s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec || !exchange_on(*s, keep_alive("GET", "/healthz")).ok) return nullptr;
  return s;
}

// Clients sending tools/list back to back on keep-alive connections while
// newcomers keep the connection cap full: a connection is closed to make room
// only once it has been idle for a while, so theirs is never closed between
// two of their requests, and every request sent is answered; a request is
// only ever met by a close after the client itself paused (which a loaded
// machine may cause), and then it was never processed. The newcomers send
// nothing (a connection waiting for its first request is never idle), except
// one keep-alive connection left idle: past the minimum, it is the one closed
// to admit a newcomer, with a FIN and no reset.
TEST(E2eConnectionLimits, AtTheCapKeepAliveClientsLoseNoRequest) {
  TempDir dir;
  unsigned short port = 0;
  auto server = start_server(dir.path(), port, {"--max-blocking-threads", "4", "--rate-limit", "0"},
                             {"prlimit", "--nofile=64:256", "--"});
  ASSERT_NE(server, nullptr);
  constexpr int CLIENTS = 8;
  constexpr int MAX_REQUESTS = 20'000;  // per client
  constexpr std::size_t NEWCOMERS_HELD = 300;  // more than the cap (160)
  asio::io_context io;
  std::vector<std::unique_ptr<tcp::socket>> clients;
  for (int i = 0; i < CLIENTS; ++i) {
    clients.push_back(admitted_connection(io, port));
    ASSERT_NE(clients.back(), nullptr);
  }
  auto idle = admitted_connection(io, port);
  ASSERT_NE(idle, nullptr);

  struct Tally {
    std::uint64_t answered = 0;
    std::uint64_t not_ok = 0;  // answered with another status than 200
    // The pause before each request met by a close instead of its answer:
    // since the one before it was sent.
    std::vector<std::chrono::milliseconds> closed_after;
  };
  std::atomic<bool> stop{false};
  std::vector<Tally> tallies(CLIENTS);
  std::vector<std::thread> threads;
  for (int i = 0; i < CLIENTS; ++i) {
    threads.emplace_back([&, i] {
      Tally& t = tallies[i];
      auto& s = clients[i];
      auto previous = std::chrono::steady_clock::now();
      for (int n = 0; n < MAX_REQUESTS && !stop; ++n) {
        const auto sent = std::chrono::steady_clock::now();
        HttpReply r = exchange_on(*s, keep_alive("POST", "/mcp/alpha", LIST));
        if (r.ok) {
          ++t.answered;
          if (r.status != 200) ++t.not_ok;
          previous = sent;
          continue;
        }
        t.closed_after.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(sent - previous));
        // A new connection, its admission checked with an idempotent request.
        s = nullptr;
        for (int attempt = 0; attempt < 200 && !s && !stop; ++attempt) {
          previous = std::chrono::steady_clock::now();
          s = admitted_connection(io, port);
          if (!s) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!s) return;
      }
    });
  }
  // Newcomers, one a millisecond: the first ones fill the cap and are held,
  // the rest find it full. They go on until the idle connection has been
  // closed to make room and a while longer.
  bool idle_closed = false;
  ssize_t idle_read = 1;
  int idle_errno = 0;
  std::vector<std::unique_ptr<tcp::socket>> newcomers;
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int after = 0; after < 500 && std::chrono::steady_clock::now() < guard; after += idle_closed ? 1 : 0) {
    auto s = std::make_unique<tcp::socket>(io);
    boost::system::error_code ec;
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec && newcomers.size() < NEWCOMERS_HELD) newcomers.push_back(std::move(s));
    if (!idle_closed) {
      pollfd p{idle->native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 0) > 0) {
        char byte;
        idle_read = ::recv(idle->native_handle(), &byte, 1, 0);
        idle_errno = errno;
        idle_closed = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(idle_closed) << "the idle connection made room";
  EXPECT_EQ(idle_read, 0) << "closed with a FIN, not reset: " << std::strerror(idle_errno);
  // Nothing the idle connection sends now is read.
  boost::system::error_code ec;
  asio::write(*idle, asio::buffer(keep_alive("POST", "/mcp/after-close", LIST)), ec);
  idle.reset();

  std::uint64_t answered = 0;
  for (int i = 0; i < CLIENTS; ++i) {
    SCOPED_TRACE("client " + std::to_string(i));
    const Tally& t = tallies[i];
    EXPECT_EQ(t.not_ok, 0u);
    for (auto pause : t.closed_after) {
      EXPECT_GE(pause, IDLE_BEFORE_EVICTION / 2) << "closed while requests followed each other";
    }
    answered += t.answered;
  }
  EXPECT_GT(answered, 0u);
  newcomers.clear();
  clients.clear();
  HttpReply metrics;
  ASSERT_TRUE(morvane::testing::wait_until([&] {
    metrics = raw_exchange(port, http_request("GET", "/metrics", {}, ""));
    return metrics.ok;
  }));
  EXPECT_GT(refused_connections(metrics.body), 0u) << "the cap was reached";
  EXPECT_EQ(requests_counted(metrics.body), answered) << "every request processed had its answer read";
  EXPECT_FALSE(fs::exists(dir.path() / "data" / "after-close"));
  server->signal(SIGTERM);
  EXPECT_EQ(server->exit_status(), 0);
}

// The header-block limit runs from the block's first byte: a frame header
// dribbled byte by byte gains no time, nor does one left unfinished after its
// type. The connections run side by side, so the test waits the 10 seconds
// once; counted from the end of the frame header they would last 18.8 s, and
// the second one would only meet the 60-second idle limit.
TEST(E2eConnectionLimits, Http2HeaderBlockLimitRunsFromItsFirstByte) {
  TempDir dir;
  unsigned short port = 0;
  auto server = start_server(dir.path(), port, {});
  ASSERT_NE(server, nullptr);
  const std::string frame = h2::headers(1, {{":method", "GET"}, {":path", "/healthz"}}, true);
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // one every 1.1 s
  };
  std::vector<std::string> bytes;
  for (std::size_t i = 0; i < 9; ++i) bytes.push_back(frame.substr(i, 1));
  const Case cases[] = {
      {"the frame header one byte at a time", bytes},
      {"the frame header cut after its type", {frame.substr(0, 4)}},
  };
  using clock = std::chrono::steady_clock;
  // From the first byte to the close that follows GOAWAY; nullopt when the
  // connection outlived the bound.
  auto run = [port](const Case& c) -> std::optional<clock::duration> {
    h2::Connection conn(port);
    h2_open(conn);
    const auto first = clock::now();
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      std::this_thread::sleep_until(first + i * std::chrono::milliseconds(1100));
      if (!conn.send(c.pieces[i])) break;
    }
    bool goaway = false;
    const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(first + std::chrono::seconds(15) - clock::now());
    conn.read_until([&](const h2::Frame& f) { return goaway = goaway || f.type == h2::GOAWAY, false; }, bound);
    if (!goaway || !conn.closed()) return std::nullopt;
    return clock::now() - first;
  };
  std::vector<std::future<std::optional<clock::duration>>> ends;
  for (const Case& c : cases) ends.push_back(std::async(std::launch::async, run, std::cref(c)));
  for (std::size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto lasted = ends[i].get();
    if (!lasted) {
      ADD_FAILURE() << "no GOAWAY within 15 s of the first byte";
      continue;
    }
    EXPECT_GE(*lasted, std::chrono::seconds(10));
  }
  server->signal(SIGTERM);
  EXPECT_EQ(server->exit_status(), 0);
}

// Pings once a second, dropping whatever arrives, until the server ends the
// connection (true) or `limit` passes (false).
bool ping_until_closed(h2::Connection& c, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (std::uint64_t n = 1; std::chrono::steady_clock::now() < end; ++n) {
    c.send(h2::ping(n));
    c.read_until([](const h2::Frame&) { return false; }, std::chrono::seconds(1));
    if (c.closed()) return true;
  }
  return false;
}

// Sends an empty DATA frame on `stream` every second, dropping whatever
// arrives, until the server resets the stream or ends the connection; returns
// when that happened, or nullopt when `limit` passed first.
std::optional<std::chrono::steady_clock::time_point> dribble_until_reset(h2::Connection& c, std::uint32_t stream,
                                                                         std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  bool reset = false;
  while (std::chrono::steady_clock::now() < end) {
    c.send(h2::data(stream, "", false));
    c.read_until([&](const h2::Frame& f) { return reset = f.type == h2::RST_STREAM && f.stream == stream; },
                 std::chrono::seconds(1));
    if (reset || c.closed()) return std::chrono::steady_clock::now();
  }
  return std::nullopt;
}

// Reads until the server sends GOAWAY and closes; returns when it closed, or
// nullopt when `limit` passed first or no GOAWAY came.
std::optional<std::chrono::steady_clock::time_point> goaway_then_close(h2::Connection& c, std::chrono::seconds limit) {
  bool goaway = false;
  c.read_until([&](const h2::Frame& f) { return goaway = goaway || f.type == h2::GOAWAY, false; }, limit);
  if (!goaway || !c.closed()) return std::nullopt;
  return std::chrono::steady_clock::now();
}

// A POST stream whose body (10 bytes declared) never comes.
std::string post_without_body(std::uint32_t stream) {
  return h2::headers(stream,
                     {{":method", "POST"},
                      {":scheme", "http"},
                      {":authority", "127.0.0.1"},
                      {":path", "/mcp/alpha"},
                      {"authorization", "Bearer tok"},
                      {"content-length", "10"}},
                     false);
}

// Every limit of the server but the header's is 60 seconds; a client that
// pings, or sends empty DATA frames, every second used to hold each of these
// connections (and a drain) for ever, and a header block left unfinished was
// held for the 60 seconds of a body. The connections run side by side, so the
// test takes the 60 seconds once; the bound of the waits only turns a hang
// into a failure.
TEST(E2eConnectionLimits, Http2PingsAndEmptyDataFramesKeepNoConnectionStreamOrDrain) {
  TempDir dir;
  unsigned short port = 0, drained_port = 0;
  auto server = start_server(dir.path(), port, {});
  ASSERT_NE(server, nullptr);
  TempDir other;
  auto draining = start_server(other.path(), drained_port, {});
  ASSERT_NE(draining, nullptr);
  const auto window_closed = h2::settings({{h2::SETTINGS_INITIAL_WINDOW_SIZE, 0}});

  h2::Connection idle(port);
  h2_open(idle);
  h2::Connection stalled(port);
  h2_open(stalled, window_closed);
  stalled.send(h2::get(1, "/healthz"));  // its body never gets a window
  h2::Connection stalled_at_drain(drained_port);
  h2_open(stalled_at_drain, window_closed);
  stalled_at_drain.send(h2::get(1, "/healthz"));
  ASSERT_TRUE(stalled_at_drain.read_until([](const h2::Frame& f) { return f.type == h2::HEADERS && f.stream == 1; }));
  // Request bodies that never come, their streams kept busy with empty DATA
  // frames, one of them while the other server drains.
  const auto opened = std::chrono::steady_clock::now();
  h2::Connection dribbled(port);
  h2_open(dribbled);
  dribbled.send(post_without_body(1));
  h2::Connection dribbled_at_drain(drained_port);
  h2_open(dribbled_at_drain);
  dribbled_at_drain.send(post_without_body(1));
  // A header block that never ends: HEADERS without END_HEADERS.
  h2::Connection unfinished(port);
  h2_open(unfinished);
  std::string block = h2::header_block({{":method", "GET"}, {":scheme", "http"}, {":authority", "x"}, {":path", "/healthz"}});
  unfinished.send(h2::frame(h2::HEADERS, h2::FLAG_END_STREAM, 3, block.substr(0, block.size() / 2)));
  // The drain starts once the server has the request (its stream is open).
  dribbled_at_drain.send(h2::ping(9));
  ASSERT_TRUE(dribbled_at_drain.read_until([](const h2::Frame& f) { return f.type == h2::PING && (f.flags & h2::FLAG_ACK); }));
  draining->signal(SIGTERM);

  const auto limit = std::chrono::seconds(180);
  auto idle_closed = std::async(std::launch::async, [&] { return ping_until_closed(idle, limit); });
  auto stalled_closed = std::async(std::launch::async, [&] { return ping_until_closed(stalled, limit); });
  auto drain_closed = std::async(std::launch::async, [&] { return ping_until_closed(stalled_at_drain, limit); });
  auto dribble_reset = std::async(std::launch::async, [&] { return dribble_until_reset(dribbled, 1, limit); });
  auto dribble_at_drain_reset =
      std::async(std::launch::async, [&] { return dribble_until_reset(dribbled_at_drain, 1, limit); });
  auto block_closed = std::async(std::launch::async, [&] { return goaway_then_close(unfinished, limit); });
  EXPECT_TRUE(idle_closed.get()) << "a connection that never opened a stream";
  EXPECT_TRUE(stalled_closed.get()) << "a reply the client never takes";
  EXPECT_TRUE(drain_closed.get()) << "the same during a drain";
  const auto reset_at = dribble_reset.get();
  ASSERT_TRUE(reset_at.has_value()) << "a body kept coming as empty DATA frames";
  EXPECT_GE(*reset_at - opened, std::chrono::seconds(60)) << "reset before the body limit";
  EXPECT_FALSE(dribbled.closed()) << "only the stream is reset";
  EXPECT_TRUE(dribble_at_drain_reset.get().has_value()) << "the same during a drain";
  const auto closed_at = block_closed.get();
  ASSERT_TRUE(closed_at.has_value()) << "a header block that never ends";
  EXPECT_GE(*closed_at - opened, std::chrono::seconds(10)) << "closed before the header limit";
  EXPECT_LT(*closed_at, *reset_at) << "the header limit (10 s), not the body limit (60 s)";
  EXPECT_EQ(draining->exit_status(std::chrono::seconds(60)), 0) << "the drain finished";
  EXPECT_EQ(raw_exchange(port, http_request("GET", "/healthz", {}, "")).body, "ok");
}

TEST(E2eConnectionLimits, Http2StreamsResetAtOnceLeaveNoQueuedBrainWork) {
  TempDir dir;
  HungRemote remote;
  write_file(dir / "repos.toml", "[repos]\nheld = \"" + remote.url("held") + "\"\n");
  unsigned short port = 0;
  // One blocking thread, taken by an ingest whose git never hears back: all
  // other brain work queues behind it. No rate limit stands in the way.
  auto server = start_server(dir.path(), port,
                             {"--max-blocking-threads", "1", "--rate-limit", "0", "--repos-file",
                              (dir / "repos.toml").string(), "--checkout-dir", (dir / "co").string()});
  ASSERT_NE(server, nullptr);
  auto ingest = std::async(std::launch::async, [port] {
    return raw_exchange(
        port, http_request("POST", "/mcp/held", {{"authorization", "Bearer tok"}},
                           R"({"id":1,"method":"tools/call","params":{"name":"morvane_brain_ingest_repo"}})"));
  });
  ASSERT_TRUE(remote.wait_accepted(1));

  // Streams for new brains, each reset right after its request was sent.
  h2::Connection conn(port);
  h2_open(conn);
  constexpr std::uint32_t STREAMS = 300;
  constexpr std::uint32_t STREAM_BOUND = 100;  // the advertised stream cap
  std::string burst;
  for (std::uint32_t i = 0; i < STREAMS; ++i) {
    const std::uint32_t id = 2 * i + 1;
    burst += h2::post(id, "/mcp/reset-" + std::to_string(i), "tok", LIST) + h2::rst_stream(id, h2::ERROR_CANCEL);
  }
  conn.send(burst + h2::ping(7));
  // The PING's answer comes once every frame before it was processed, but a
  // PING answer goes out ahead of frames still waiting to be written (the
  // refusals, while an earlier write is in progress): read on until both
  // are in. The first STREAM_BOUND requests wait behind the held thread and
  // count until their work is dropped, so exactly the streams after them are
  // refused; a server that queued work for every reset stream refuses none,
  // and the read runs into its bound.
  std::set<std::uint32_t> refused;
  bool answered = false;
  const bool all_in = conn.read_until([&](const h2::Frame& f) {
    if (f.type == h2::RST_STREAM && f.u32_at(0) == h2::ERROR_REFUSED_STREAM) refused.insert(f.stream);
    if (f.type == h2::PING && (f.flags & h2::FLAG_ACK)) answered = true;
    return answered && refused.size() >= STREAMS - STREAM_BOUND;
  }, morvane::testing::HANG_GUARD).has_value();
  ASSERT_TRUE(all_in) << "answered: " << answered << ", streams refused: " << refused.size();
  EXPECT_EQ(refused.size(), STREAMS - STREAM_BOUND);
  EXPECT_EQ(*refused.begin(), 2 * STREAM_BOUND + 1) << "the streams within the bound are taken";

  remote.release();
  EXPECT_EQ(ingest.get().status, 200u);
  // The pool runs in order: once this answers, every earlier task has run or
  // been dropped.
  HttpReply after = raw_exchange(port, http_request("POST", "/mcp/after", {{"authorization", "Bearer tok"}}, LIST));
  EXPECT_EQ(after.status, 200u);
  std::size_t created = 0;
  for (auto& e : fs::directory_iterator(dir / "data")) {
    if (e.path().filename().string().rfind("reset-", 0) == 0) ++created;
  }
  EXPECT_EQ(created, 0u) << "requests reset before their work started were dropped with it";
  server->signal(SIGTERM);
  EXPECT_EQ(server->exit_status(), 0);
}

// A stream answered on its header drops the rest of its body; frames on it
// that carry nothing (DATA with no payload and no END_STREAM, WINDOW_UPDATE,
// PRIORITY) used to be taken without end, so one client without a token kept
// a core busy, where the first such DATA frame on a stream the client reset
// closes the connection. A burst of them now closes the connection as well,
// and a few leave it serving. The cases run side by side.
TEST(E2eConnectionLimits, Http2FramesThatCarryNothingOnAnsweredStreamsAreBounded) {
  TempDir dir;
  unsigned short port = 0;
  auto server = start_server(dir.path(), port, {"--rate-limit", "0"});
  ASSERT_NE(server, nullptr);
  constexpr std::uint32_t ENHANCE_YOUR_CALM = 0xb;
  constexpr std::uint32_t STREAM_CLOSED = 0x5;
  constexpr std::uint8_t PRIORITY = 0x2;
  constexpr std::size_t BURST = 20000;
  // A request on stream 1 whose body never ends (the stream stays open).
  auto opened = [](const std::string& method, const std::string& path, const std::string& token) {
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
    if (!token.empty()) fields.push_back({"authorization", "Bearer " + token});
    return h2::headers(1, fields, false);
  };
  std::string increment;
  h2::put_u32(increment, 1);
  const std::string empty_data = h2::data(1, "", false);
  const std::string window_update = h2::frame(h2::WINDOW_UPDATE, 0, 1, increment);
  const std::string priority = h2::frame(PRIORITY, 0, 1, std::string("\0\0\0\0\x0f", 5));
  const std::string unauthorized = opened("POST", "/mcp/alpha", "");

  struct Case {
    const char* name;
    std::string request;
    bool reset_by_client;
    std::string frame;
    std::size_t count;
    std::optional<std::uint32_t> goaway;  // nullopt: the connection keeps serving
  };
  const Case cases[] = {
      {"empty DATA after a 401", unauthorized, false, empty_data, BURST, ENHANCE_YOUR_CALM},
      {"empty DATA after a 405", opened("POST", "/healthz", ""), false, empty_data, BURST, ENHANCE_YOUR_CALM},
      {"empty DATA, the 200 of /healthz held", opened("GET", "/healthz", ""), false, empty_data, BURST,
       ENHANCE_YOUR_CALM},
      {"WINDOW_UPDATE after a 401", unauthorized, false, window_update, BURST, ENHANCE_YOUR_CALM},
      {"PRIORITY after a 401", unauthorized, false, priority, BURST, ENHANCE_YOUR_CALM},
      {"empty DATA on a stream the client reset", opened("POST", "/mcp/alpha", "tok"), true, empty_data, BURST,
       STREAM_CLOSED},
      {"a few empty DATA, the 200 of /healthz held", opened("GET", "/healthz", ""), false, empty_data, 8,
       std::nullopt},
  };
  struct Outcome {
    bool closed = false;
    std::optional<std::uint32_t> goaway;
    std::string reply;
  };
  auto run = [port](const Case& c) {
    Outcome out;
    h2::Connection conn(port);
    conn.open();
    conn.send(h2::settings_ack() + c.request + (c.reset_by_client ? h2::rst_stream(1, h2::ERROR_CANCEL) : ""));
    std::string burst;
    for (std::size_t i = 0; i < c.count; ++i) burst += c.frame;
    conn.send(burst);
    if (!c.goaway) conn.send(h2::data(1, "", true));  // the body ends: the held 200 goes out
    conn.read_until(
        [&](const h2::Frame& f) {
          if (f.type == h2::GOAWAY) out.goaway = f.u32_at(4);
          if (f.type == h2::DATA && f.stream == 1) out.reply += f.payload;
          return !c.goaway && f.type == h2::DATA && f.stream == 1 && (f.flags & h2::FLAG_END_STREAM);
        },
        std::chrono::seconds(5));
    if (!c.goaway) {
      conn.send(h2::ping(3));
      conn.read_until([](const h2::Frame& f) { return f.type == h2::PING && (f.flags & h2::FLAG_ACK); },
                      std::chrono::seconds(5));
    }
    out.closed = conn.closed();
    return out;
  };
  std::vector<std::future<Outcome>> outcomes;
  for (const Case& c : cases) outcomes.push_back(std::async(std::launch::async, run, std::cref(c)));
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Outcome out = outcomes[i].get();
    // A connection closed says why first.
    EXPECT_EQ(out.goaway, cases[i].goaway);
    if (cases[i].goaway) {
      EXPECT_TRUE(out.closed) << "the frames were taken without end";
    } else {
      EXPECT_FALSE(out.closed);
      EXPECT_EQ(out.reply, "ok");
    }
  }
  EXPECT_EQ(raw_exchange(port, http_request("GET", "/healthz", {}, "")).body, "ok");
  server->signal(SIGTERM);
  EXPECT_EQ(server->exit_status(), 0);
}

}  // namespace
}  // namespace morvane::e2e::e2e_connection_limits_test
