// The HTTP server in-process with a small handler: protocol choice, keep-alive
// and pipelining, the read deadlines, the size limits, abandoned requests and
// the graceful drain for HTTP/1.1 and HTTP/2.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "core/util/error.h"
#include "e2e/h2_frames.h"
#include "remote/http/preface.h"
#include "remote/http/server.h"
#include "remote/http/tls.h"
#include "remote/runtime.h"
#include "support/wait_until.h"

namespace morvane::remote {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using morvane::testing::HANG_GUARD;
using morvane::testing::wait_until;

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(("timeout 60 " + command + " 2>&1").c_str(), "r");
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The "tx_queue" and "rx_queue" the kernel lists in /proc/net/tcp for the
// connection from `local` to `remote` (bytes sent and not yet acknowledged,
// bytes received and not yet read), or nullopt when it lists none.
std::optional<std::pair<std::uint64_t, std::uint64_t>> tcp_queues(const tcp::endpoint& local,
                                                                  const tcp::endpoint& remote) {
  const auto text = [](const tcp::endpoint& e) {
    const auto bytes = e.address().to_v4().to_bytes();
    std::uint32_t raw = 0;  // the address as it lies in memory, the way the kernel prints it
    std::memcpy(&raw, bytes.data(), sizeof raw);
    char out[32];
    std::snprintf(out, sizeof out, "%08X:%04X", raw, static_cast<unsigned>(e.port()));
    return std::string(out);
  };
  const std::string want_local = text(local);
  const std::string want_remote = text(remote);
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, from, to, state, queues;
    fields >> slot >> from >> to >> state >> queues;
    const auto colon = queues.find(':');
    if (from != want_local || to != want_remote || colon == std::string::npos) continue;
    return std::pair{std::stoull(queues.substr(0, colon), nullptr, 16), std::stoull(queues.substr(colon + 1), nullptr, 16)};
  }
  return std::nullopt;
}

// Waits until the server has read every byte written on `s`: the client's
// end has nothing unacknowledged and the server's end nothing unread. A
// request written in pieces with this wait between them reaches the server
// in reads of its own, however loaded the machine.
bool wait_read_by_server(const tcp::socket& s) {
  const tcp::endpoint client = s.local_endpoint();
  const tcp::endpoint server = s.remote_endpoint();
  return wait_until([&] {
    const auto sent = tcp_queues(client, server);
    const auto received = tcp_queues(server, client);
    return sent && received && sent->first == 0 && received->second == 0;
  });
}

class ServerTest : public ::testing::Test {
 protected:
  // The body of the reply to "/big": far more than the socket buffers of
  // both ends hold.
  static constexpr std::size_t BIG_REPLY = 32 * 1024 * 1024;

  void start(http::Limits limits = {}) {
    runtime_ = std::make_unique<Runtime>(2, 2);
    http::Handler handler = [this](http::Request req, http::Responder respond) {
      std::string path(req.path());
      http::Response r;
      if (req.body_too_large) {
        r.status = 413;
        return respond(std::move(r));
      }
      if (path == "/big") {
        r.body.assign(BIG_REPLY, 'b');
        return respond(std::move(r));
      }
      if (path == "/hold") {
        {
          std::lock_guard lock(mutex_);
          held_.push_back(req.abandoned);
        }
        cv_.notify_all();
        std::lock_guard lock(threads_mutex_);
        threads_.emplace_back([this, respond = std::move(respond)] {
          {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return release_; });
          }
          http::Response r;
          r.body = "done";
          respond(std::move(r));
        });
        return;
      }
      r.headers.push_back({"x-method", req.method});
      r.body = path + ":" + req.body;
      respond(std::move(r));
    };
    // Two paths are answered on their header, their bodies never read.
    http::Router router = [handler](const http::Request& head) {
      http::Response r;
      if (head.path() == "/refuse-now") {
        r.status = 403;
        r.body = "refused";
      } else if (head.path() == "/ok-now") {
        r.body = "ok";
      } else {
        return http::Admission{std::nullopt, handler};
      }
      return http::Admission{std::move(r), {}};
    };
    server_ = std::make_unique<http::Server>(runtime_->io(), router, nullptr, limits);
    server_->bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port_ = server_->local_endpoint().port();
    server_->start();
  }

  void TearDown() override {
    release_held();
    {
      std::lock_guard lock(threads_mutex_);
      for (auto& t : threads_) t.join();
    }
    if (server_) server_->close_all();
    if (runtime_) runtime_->shutdown();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  tcp::socket connect() {
    tcp::socket s(client_io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    return s;
  }

  // Reads until the peer closes the connection (then `closed` is set) or
  // the hang guard passes.
  static std::string read_all(tcp::socket& s, bool* closed = nullptr) {
    std::string out;
    if (closed) *closed = false;
    const auto deadline = std::chrono::steady_clock::now() + HANG_GUARD;
    char buf[4096];
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out;
      pollfd p{s.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      boost::system::error_code ec;
      const std::size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) {
        if (closed) *closed = true;
        return out;
      }
      out.append(buf, n);
    }
  }

  bool wait_held(std::size_t n) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, HANG_GUARD, [&] { return held_.size() >= n; });
  }

  void release_held() {
    {
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    cv_.notify_all();
  }

  asio::io_context client_io_;
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<http::Server> server_;
  unsigned short port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool release_ = false;
  std::vector<std::shared_ptr<const std::atomic<bool>>> held_;
  std::mutex threads_mutex_;
  std::vector<std::thread> threads_;
};

TEST(Preface, DecidesAtTheFirstDifferentByteOrTheWholePreface) {
  using http::Protocol;
  struct Case {
    std::string bytes;
    Protocol p;
  };
  for (const auto& c : {Case{"", Protocol::Undecided}, Case{"PRI * HTTP/2", Protocol::Undecided},
                        Case{std::string(http::HTTP2_PREFACE), Protocol::Http2},
                        Case{std::string(http::HTTP2_PREFACE) + "\x00\x00", Protocol::Http2},
                        Case{"POST /mcp/x HTTP/1.1\r\n", Protocol::Http1}, Case{"G", Protocol::Http1},
                        Case{"PRI * HTTP/1.1\r\n", Protocol::Http1}}) {
    EXPECT_EQ(http::sniff_protocol(c.bytes), c.p) << c.bytes;
  }
}

TEST(Pem, SectionsAreDecodedOrMarkedUndecodable) {
  std::string text =
      "junk\n-----BEGIN CERTIFICATE-----\nAAEC\nAw==\n-----END CERTIFICATE-----\n"
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00\n\nAAAA\n"
      "-----END RSA PRIVATE KEY-----\n-----BEGIN EC PRIVATE KEY-----\nAAAA\n";
  auto sections = http::parse_pem(text);
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].label, "CERTIFICATE");
  EXPECT_TRUE(sections[0].decoded);
  EXPECT_EQ(sections[0].der, std::string("\x00\x01\x02\x03", 4));
  EXPECT_EQ(sections[1].label, "RSA PRIVATE KEY");
  EXPECT_FALSE(sections[1].decoded);
  EXPECT_FALSE(sections[2].decoded) << "no END marker";
  EXPECT_THROW(http::make_tls_context(text, text), Error);
}

TEST_F(ServerTest, Http11KeepsTheConnectionAndAnswersPipelinedRequestsInOrder) {
  start();
  auto s = connect();
  std::string two =
      "POST /a HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\none"
      "GET /b HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n";
  asio::write(s, asio::buffer(two));
  std::string out = read_all(s);
  auto first = out.find("/a:one");
  auto second = out.find("/b:");
  EXPECT_NE(first, std::string::npos) << out;
  EXPECT_NE(second, std::string::npos) << out;
  EXPECT_LT(first, second);
  EXPECT_NE(out.find("x-method: GET"), std::string::npos);
}

TEST_F(ServerTest, Http11RequestsArrivingInPiecesAreServed) {
  // Each piece is written once the server has read the one before, so it
  // sees each in a read of its own: the parse starts on buffered bytes and
  // goes on with reads.
  start();
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::string> replies;  // in order
  };
  const std::string close = "connection: close\r\n";
  const Case cases[] = {
      {"header split inside a field",
       {"POST /p HTTP/1.1\r\nhost: x\r\n" + close + "content-le", "ngth: 3\r\n\r\nabc"},
       {"/p:abc"}},
      {"body split",
       {"POST /p HTTP/1.1\r\nhost: x\r\n" + close + "content-length: 6\r\n\r\nabc", "def"},
       {"/p:abcdef"}},
      {"chunked body split inside a chunk",
       {"POST /p HTTP/1.1\r\nhost: x\r\n" + close + "transfer-encoding: chunked\r\n\r\n3\r\nab", "c\r\n0\r\n\r\n"},
       {"/p:abc"}},
      {"a whole request and the start of the next",
       {"POST /a HTTP/1.1\r\nhost: x\r\ncontent-length: 1\r\n\r\n1POST /b HTTP/1.1\r\nhost: x\r\n" + close +
            "content-length: 2\r\n\r\n2",
        "2"},
       {"/a:1", "/b:22"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connect();
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) {
        ASSERT_TRUE(wait_read_by_server(s));
      }
      asio::write(s, asio::buffer(c.pieces[i]));
    }
    std::string out = read_all(s);
    std::size_t at = 0;
    for (const std::string& reply : c.replies) {
      std::size_t found = out.find(reply, at);
      ASSERT_NE(found, std::string::npos) << out;
      at = found + reply.size();
    }
    EXPECT_EQ(out.find("HTTP/1.1 4"), std::string::npos) << out;
  }
}

TEST_F(ServerTest, Http11CutShortChunkedBodiesCostOnlyTheirConnection) {
  // Bodies that stop at or just after the last chunk's size line. The
  // parser must never be handed such a tail again once it has seen it (an
  // assertion inside Boost 1.81 ends the process there); the request is
  // served once the client completes it, and costs only its connection when
  // the client gives up.
  start();
  const std::string head = "POST /p HTTP/1.1\r\nhost: x\r\nconnection: close\r\ntransfer-encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    bool then_close;     // the client closes its side after the pieces
    std::string reply;   // expected body of a served request; "" when none
  };
  const Case cases[] = {
      {"last chunk cut short, then closed", {head + "0\r\n\r"}, true, ""},
      {"last-chunk line only, then closed", {head + "0\r\n"}, true, ""},
      {"last-chunk line in a read of its own, then closed", {head, "0\r\n"}, true, ""},
      {"last chunk cut short after data, then closed", {head + "3\r\nabc\r\n0\r\n\r"}, true, ""},
      {"last chunk cut short, completed later", {head + "0\r\n\r", "\n"}, false, "/p:"},
      {"last-chunk line, completed later", {head + "0\r\n", "\r\n"}, false, "/p:"},
      {"last-chunk line, completed one byte at a time", {head + "0\r\n", "\r", "\n"}, false, "/p:"},
      {"data, then the last chunk byte by byte", {head + "3\r\nabc\r\n", "0", "\r", "\n", "\r", "\n"}, false, "/p:abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = connect();
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      // The server sees each piece in a read of its own.
      if (i > 0) {
        ASSERT_TRUE(wait_read_by_server(s));
      }
      asio::write(s, asio::buffer(c.pieces[i]));
    }
    if (c.then_close) s.shutdown(tcp::socket::shutdown_send);
    std::string out = read_all(s);
    if (c.reply.empty()) {
      EXPECT_TRUE(out.empty() || out.rfind("HTTP/1.1 400", 0) == 0) << out;
    } else {
      EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
      EXPECT_NE(out.find("\r\n\r\n" + c.reply), std::string::npos) << out;
    }
    auto next = connect();
    asio::write(next, asio::buffer(std::string("GET /alive HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n")));
    EXPECT_NE(read_all(next).find("/alive:"), std::string::npos) << "the server still serves";
  }
}

TEST_F(ServerTest, Http11ExpectContinueGetsTheInterimReplyBeforeTheBody) {
  start();
  auto s = connect();
  asio::write(s, asio::buffer(std::string(
                     "POST /p HTTP/1.1\r\nhost: x\r\nexpect: 100-continue\r\nconnection: close\r\ncontent-length: 3\r\n\r\n")));
  std::string interim;
  char buf[256];
  while (interim.find("\r\n\r\n") == std::string::npos) {
    std::size_t n = s.read_some(asio::buffer(buf));
    interim.append(buf, n);
  }
  EXPECT_EQ(interim, "HTTP/1.1 100 Continue\r\n\r\n");
  asio::write(s, asio::buffer(std::string("abc")));
  std::string out = read_all(s);
  EXPECT_EQ(out.rfind("HTTP/1.1 200", 0), 0u) << out;
  EXPECT_NE(out.find("/p:abc"), std::string::npos) << out;
}

TEST_F(ServerTest, SilentAndIdleConnectionsAreClosedByTheirDeadlines) {
  // Short limits keep the test short. What is checked is what the server
  // does when they pass, never how soon: each connection is closed by the
  // server, and not before its limit.
  http::Limits limits;
  limits.header_read_timeout = std::chrono::milliseconds(200);
  limits.idle_timeout = std::chrono::milliseconds(300);
  start(limits);
  struct Case {
    const char* name;
    std::string sent;
    std::chrono::milliseconds limit;
    std::string reply;  // "" when nothing is answered
  };
  const Case cases[] = {
      {"silent", "", limits.header_read_timeout, ""},
      {"header never finished", "GET /x HTTP/1.1\r\nhost", limits.header_read_timeout, ""},
      {"idle after a reply", "GET /x HTTP/1.1\r\nhost: x\r\n\r\n", limits.idle_timeout, "200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto t0 = std::chrono::steady_clock::now();  // before the connection: no limit starts earlier
    auto s = connect();
    if (!c.sent.empty()) asio::write(s, asio::buffer(c.sent));
    bool closed = false;
    const std::string out = read_all(s, &closed);
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    EXPECT_TRUE(closed) << "closed by the server";
    if (c.reply.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_NE(out.find(c.reply), std::string::npos) << out;
    }
    EXPECT_GE(elapsed, c.limit) << "closed before its limit";
  }
  EXPECT_TRUE(wait_until([&] { return server_->open_connections() == 0; }));
}

TEST_F(ServerTest, Http11ReplyWaitsForAReaderThatKeepsTakingBytes) {
  // A short write limit keeps the test short. The reader pauses, well
  // within the limit, then takes bytes until the server has written more,
  // a few times over: the pauses add up to more than the limit, and the
  // reply must still come whole, because the limit runs from the first byte
  // the client has not taken, not from the start of the reply. Meanwhile a
  // client that takes nothing loses its connection to the limit.
  http::Limits limits;
  // Each pause leaves three quarters of the limit for the server to see the
  // bytes taken, so a loaded machine (a sanitizer build under a parallel
  // suite) still restarts the limit in time; five pauses add up to more than
  // the limit.
  limits.write_timeout = std::chrono::milliseconds(4000);
  const auto pause = limits.write_timeout / 4;
  constexpr int PAUSES = 5;
  start(limits);

  auto slow_client = [this](const std::string& request) {
    tcp::socket s(client_io_);
    s.open(tcp::v4());
    // A small receive buffer that the kernel does not grow: the server's
    // writes wait on this client.
    s.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    asio::write(s, asio::buffer(request));
    return s;
  };
  tcp::socket stalled = slow_client("GET /big HTTP/1.1\r\nhost: x\r\n\r\n");
  tcp::socket reader = slow_client("GET /big HTTP/1.1\r\nhost: x\r\nconnection: close\r\n\r\n");
  // The reply bytes the server has written so far: those taken, those on
  // their way and those the reader has not read yet.
  auto written = [&](std::size_t taken) {
    auto server_end = tcp_queues(reader.remote_endpoint(), reader.local_endpoint());
    auto reader_end = tcp_queues(reader.local_endpoint(), reader.remote_endpoint());
    return server_end && reader_end ? taken + server_end->first + reader_end->second : 0;
  };
  std::string got;
  std::vector<char> buf(64 * 1024);
  for (int i = 0; i < PAUSES; ++i) {
    std::this_thread::sleep_for(pause);
    // Reads without a break until the server has written more, so it sees
    // bytes taken soon after the pause however loaded the machine.
    const std::size_t before = written(got.size());
    ASSERT_GT(before, 0u);
    while (got.size() <= before) {
      boost::system::error_code ec;
      got.append(buf.data(), reader.read_some(asio::buffer(buf), ec));
      ASSERT_FALSE(ec) << "the server closed the connection after " << got.size() << " bytes";
    }
  }
  ASSERT_LT(got.size(), BIG_REPLY) << "the reply was still being written after the pauses";
  bool closed = false;
  got += read_all(reader, &closed);
  EXPECT_TRUE(closed);
  const auto body_at = got.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u);
  EXPECT_EQ(got.size() - body_at - 4, BIG_REPLY) << "the whole reply";
  reader.close();
  EXPECT_TRUE(wait_until([&] { return server_->open_connections() == 0; })) << "the stalled client was cut off";
}

TEST_F(ServerTest, OversizedHeaderAndBodyAreRefused) {
  http::Limits limits;
  limits.body_limit = 1000;
  limits.header_limit = 2000;
  start(limits);
  auto big_header = connect();
  asio::write(big_header, asio::buffer("GET / HTTP/1.1\r\nx-big: " + std::string(3000, 'a') + "\r\n\r\n"));
  EXPECT_EQ(read_all(big_header).rfind("HTTP/1.1 431", 0), 0u);

  auto big_body = connect();
  asio::write(big_body, asio::buffer("POST /p HTTP/1.1\r\nhost: x\r\ncontent-length: 1001\r\n\r\n"));
  EXPECT_EQ(read_all(big_body).rfind("HTTP/1.1 413", 0), 0u);

  auto chunked = connect();
  std::string chunk = std::string(600, 'c');
  asio::write(chunked, asio::buffer("POST /p HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n258\r\n" + chunk +
                                    "\r\n258\r\n" + chunk + "\r\n0\r\n\r\n"));
  EXPECT_EQ(read_all(chunked).rfind("HTTP/1.1 413", 0), 0u);

  // Over HTTP/2 a length past the limit is refused on the header, while the
  // client still sends a body larger than the first flow-control windows:
  // both clients keep the reply.
  std::string file = ::testing::TempDir() + "/http-server-big-" + std::to_string(port_);
  {
    std::FILE* f = std::fopen(file.c_str(), "w");
    std::fputs(std::string(200 * 1024, 'z').c_str(), f);
    std::fclose(f);
  }
  const std::string nghttp_reply = run("nghttp -nv --data=" + file + " " + url("/p"));
  EXPECT_NE(nghttp_reply.find(":status: 413"), std::string::npos) << nghttp_reply;
  EXPECT_EQ(run("curl -s -o /dev/null -w %{http_code} --http2-prior-knowledge --data-binary @" + file + " " + url("/p")),
            "413");
  std::remove(file.c_str());
}

TEST_F(ServerTest, ClientThatHangsUpMarksItsRequestAbandoned) {
  start();
  {
    auto s = connect();
    asio::write(s, asio::buffer(std::string("GET /hold HTTP/1.1\r\nhost: x\r\n\r\n")));
    ASSERT_TRUE(wait_held(1));
  }  // closed while the handler holds the request
  EXPECT_TRUE(wait_until([&] { return held_[0]->load(); }));
}

TEST_F(ServerTest, Http2ServesConcurrentStreamsAndAdvertisesTheStreamCap) {
  start();
  // Three held requests on one connection are in the handler at the same
  // time; only then are they released.
  auto load = std::async(std::launch::async, [this] { return run("h2load -n 3 -c 1 -m 3 " + url("/hold")); });
  EXPECT_TRUE(wait_held(3));
  release_held();
  std::string out = load.get();
  EXPECT_NE(out.find("3 succeeded"), std::string::npos) << out;
  EXPECT_NE(out.find("status codes: 3 2xx"), std::string::npos) << out;
  std::string settings = run("nghttp -nv " + url("/x"));
  EXPECT_NE(settings.find("SETTINGS_MAX_CONCURRENT_STREAMS(0x03):100"), std::string::npos) << settings;
}

namespace h2 = e2e::h2;

// Opens a prior-knowledge connection and settles the SETTINGS exchange.
void h2_open(h2::Connection& c, const std::string& settings = h2::settings()) {
  c.open(settings);
  auto server_settings =
      c.read_until([](const h2::Frame& f) { return f.type == h2::SETTINGS && !(f.flags & h2::FLAG_ACK); });
  ASSERT_TRUE(server_settings.has_value());
  c.send(h2::settings_ack());
}

// Pings every `every` and drops whatever arrives, until the server ends the
// connection (true) or the hang guard passes (false).
bool ping_until_closed(h2::Connection& c, std::chrono::milliseconds every) {
  const auto end = std::chrono::steady_clock::now() + HANG_GUARD;
  for (std::uint64_t n = 1; std::chrono::steady_clock::now() < end; ++n) {
    c.send(h2::ping(n));
    c.read_until([](const h2::Frame&) { return false; }, every);
    if (c.closed()) return true;
  }
  return false;
}

TEST_F(ServerTest, Http2PingsHoldNeitherAnIdleNorAStalledConnection) {
  http::Limits limits;
  limits.idle_timeout = std::chrono::milliseconds(300);
  limits.write_timeout = std::chrono::milliseconds(300);
  limits.body_read_timeout = std::chrono::milliseconds(300);
  start(limits);
  struct Case {
    const char* name;
    std::string settings;
    std::string then;
  };
  const Case cases[] = {
      {"no stream ever opened", h2::settings(), ""},
      {"a reply the client never takes (no flow-control window)",
       h2::settings({{h2::SETTINGS_INITIAL_WINDOW_SIZE, 0}}), h2::get(1, "/x")},
      {"a request body that never comes", h2::settings(),
       h2::headers(1, {{":method", "POST"}, {":scheme", "http"}, {":authority", "x"}, {":path", "/p"}}, false)},
      {"a request answered, then only pings", h2::settings(), h2::get(1, "/x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h2::Connection conn(port_);
    h2_open(conn, c.settings);
    if (!c.then.empty()) conn.send(c.then);
    // Pings far more often than any limit: each one used to count as
    // activity and keep the connection forever.
    EXPECT_TRUE(ping_until_closed(conn, std::chrono::milliseconds(50)));
  }
}

TEST_F(ServerTest, Http2DrainEndsAStalledConnectionThatKeepsPinging) {
  http::Limits limits;
  limits.write_timeout = std::chrono::milliseconds(300);
  start(limits);
  h2::Connection conn(port_);
  h2_open(conn, h2::settings({{h2::SETTINGS_INITIAL_WINDOW_SIZE, 0}}));
  conn.send(h2::get(1, "/x"));
  ASSERT_TRUE(conn.read_until([](const h2::Frame& f) { return f.type == h2::HEADERS && f.stream == 1; }));
  std::promise<void> drained;
  server_->shutdown([&] { drained.set_value(); });
  EXPECT_TRUE(ping_until_closed(conn, std::chrono::milliseconds(50)));
  EXPECT_EQ(drained.get_future().wait_for(HANG_GUARD), std::future_status::ready);
}

// The HEADERS of a request on `stream` declaring a body of `length` bytes,
// which follows in frames of its own.
std::string h2_header_with_body(std::uint32_t stream, const std::string& method, const std::string& path,
                                std::size_t length) {
  return h2::headers(stream,
                     {{":method", method},
                      {":scheme", "http"},
                      {":authority", "x"},
                      {":path", path},
                      {"content-length", std::to_string(length)}},
                     false);
}

TEST_F(ServerTest, Http2BodiesOfRequestsAnsweredOnTheirHeaderAreDroppedWithoutAReset) {
  start();
  h2::Connection c(port_);
  h2_open(c);
  // Past the 64 KiB the stream and connection windows start with: the
  // client finishes sending only if the server grants window for bytes it
  // drops.
  constexpr std::size_t BODY = 200 * 1024;
  std::vector<h2::Frame> frames;
  auto keep = [&frames](const h2::Frame& f) {
    frames.push_back(f);
    return false;
  };
  auto reply_on = [&frames](std::uint32_t stream) {
    std::string body;
    bool headers = false, ended = false;
    for (const h2::Frame& f : frames) {
      if (f.stream != stream) continue;
      headers = headers || f.type == h2::HEADERS;
      if (f.type == h2::DATA) body += f.payload;
      ended = ended || ((f.type == h2::DATA || f.type == h2::HEADERS) && (f.flags & h2::FLAG_END_STREAM));
    }
    return headers ? std::optional<std::pair<std::string, bool>>({body, ended}) : std::nullopt;
  };
  // Once this returns, `frames` holds everything the server sent for the
  // frames sent before: a PING is answered ahead of other frames of the
  // same write, so a second one is sent once the first is answered.
  std::uint64_t pings = 0;
  auto settle = [&] {
    for (int i = 0; i < 2; ++i) {
      c.send(h2::ping(++pings));
      if (!c.read_until([&](const h2::Frame& f) { return keep(f) || (f.type == h2::PING && (f.flags & h2::FLAG_ACK)); })) {
        return false;
      }
    }
    return true;
  };

  // A refusal goes out whole before any byte of the body; a success waits
  // for the end of its body, and its declared length takes no room either.
  c.send(h2_header_with_body(1, "POST", "/refuse-now", BODY) + h2_header_with_body(3, "GET", "/ok-now", BODY));
  ASSERT_TRUE(settle());
  EXPECT_EQ(reply_on(1), (std::pair<std::string, bool>{"refused", true}));
  EXPECT_EQ(reply_on(3), std::nullopt);
  EXPECT_EQ(server_->body_bytes_held(), 0u);

  ASSERT_TRUE(c.send_body(1, BODY, keep)) << "no window granted for a dropped body";
  ASSERT_TRUE(c.send_body(3, BODY - 1, keep, false));
  ASSERT_TRUE(settle());
  EXPECT_EQ(server_->body_bytes_held(), 0u) << "dropped bytes are kept";
  EXPECT_EQ(reply_on(3), std::nullopt) << "a success before the end of its body";
  ASSERT_TRUE(c.send_body(3, 1, keep));
  ASSERT_TRUE(settle());
  EXPECT_EQ(reply_on(3), (std::pair<std::string, bool>{"ok", true}));

  // Both streams ended without a reset, and the connection goes on.
  c.send(h2::get(5, "/after"));
  ASSERT_TRUE(settle());
  EXPECT_EQ(reply_on(5), (std::pair<std::string, bool>{"/after:", true}));
  for (const h2::Frame& f : frames) EXPECT_NE(f.type, h2::RST_STREAM) << "stream " << f.stream;
}

TEST_F(ServerTest, Http2BodiesDroppedAfterAnAnswerStillEndAtTheBodyLimit) {
  http::Limits limits;
  limits.body_read_timeout = std::chrono::milliseconds(200);
  start(limits);
  h2::Connection c(port_);
  h2_open(c);
  // Neither body is ever sent.
  c.send(h2_header_with_body(1, "POST", "/refuse-now", 1000) + h2_header_with_body(3, "GET", "/ok-now", 1000));
  std::map<std::uint32_t, std::uint32_t> reset;  // stream: error code
  std::set<std::uint32_t> replied;
  ASSERT_TRUE(c.read_until([&](const h2::Frame& f) {
    if (f.type == h2::HEADERS) replied.insert(f.stream);
    if (f.type == h2::RST_STREAM) reset[f.stream] = f.u32_at(0);
    return reset.size() == 2;
  }));
  // The refusal was complete: the client is only told to stop sending. The
  // success never went out.
  EXPECT_EQ(reset, (std::map<std::uint32_t, std::uint32_t>{{1, 0}, {3, h2::ERROR_CANCEL}}));
  EXPECT_EQ(replied, std::set<std::uint32_t>{1});
  c.send(h2::get(5, "/after"));
  EXPECT_TRUE(c.read_until([](const h2::Frame& f) { return f.stream == 5 && (f.flags & h2::FLAG_END_STREAM); }));
}

TEST_F(ServerTest, Http2StreamsResetAtOnceCannotQueueWorkWithoutBound) {
  start();
  h2::Connection conn(port_);
  h2_open(conn);
  // Each stream asks for a request that stays in the handler, and is reset
  // at once: the streams close, the work they left does not.
  constexpr std::uint32_t STREAMS = 300;
  std::string burst;
  for (std::uint32_t i = 0; i < STREAMS; ++i) burst += h2::get(2 * i + 1, "/hold") + h2::rst_stream(2 * i + 1, h2::ERROR_CANCEL);
  conn.send(burst + h2::ping(42));
  // The PING's answer comes after every frame before it was processed, but
  // it goes out ahead of frames still waiting to be written (the refusals,
  // while an earlier write is in progress): read on until both are in.
  // Exactly the streams past the bound are refused.
  const std::uint32_t bound = http::Limits{}.max_concurrent_streams;
  std::set<std::uint32_t> refused;
  bool answered = false;
  auto all_in = conn.read_until([&](const h2::Frame& f) {
    if (f.type == h2::RST_STREAM && f.u32_at(0) == h2::ERROR_REFUSED_STREAM) refused.insert(f.stream);
    if (f.type == h2::PING && (f.flags & h2::FLAG_ACK)) answered = true;
    return answered && refused.size() >= STREAMS - bound;
  }, HANG_GUARD);
  ASSERT_TRUE(all_in.has_value()) << "answered: " << answered << ", streams refused: " << refused.size();
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(held_.size(), bound) << "requests handed out and not finished";
  }
  EXPECT_EQ(refused.size(), STREAMS - bound);
  EXPECT_EQ(*refused.begin(), 2 * bound + 1) << "the streams within the bound are taken";
  release_held();
  // Once the held work has finished, the connection takes streams again.
  bool served = false;
  for (std::uint32_t id = 2 * STREAMS + 1; id < 2 * STREAMS + 401 && !served; id += 2) {
    conn.send(h2::get(id, "/x"));
    auto f = conn.read_until([id](const h2::Frame& fr) {
      return fr.stream == id && (fr.type == h2::HEADERS || fr.type == h2::RST_STREAM);
    });
    ASSERT_TRUE(f.has_value());
    served = f->type == h2::HEADERS;
  }
  EXPECT_TRUE(served);
}

TEST_F(ServerTest, DrainLetsHttp11AndHttp2RequestsInFlightFinish) {
  start();
  // One request of each protocol is in the handler when the drain begins,
  // and is answered only once the HTTP/2 client has seen GOAWAY.
  auto http1 = connect();
  asio::write(http1, asio::buffer(std::string("GET /hold HTTP/1.1\r\nhost: x\r\n\r\n")));
  h2::Connection http2(port_);
  h2_open(http2);
  http2.send(h2::get(1, "/hold"));
  ASSERT_TRUE(wait_held(2));
  // Shared with the callback: it may run after a failed check has left.
  auto drained = std::make_shared<std::promise<void>>();
  server_->shutdown([drained] { drained->set_value(); });
  auto done = drained->get_future();

  // Nothing on stream 1 can come before the release: the first of the two
  // is GOAWAY, naming stream 1 as the last it takes, without an error.
  auto goaway = http2.read_until([](const h2::Frame& f) {
    return f.type == h2::GOAWAY || (f.stream == 1 && f.type == h2::HEADERS);
  });
  ASSERT_TRUE(goaway.has_value());
  ASSERT_EQ(goaway->type, h2::GOAWAY);
  EXPECT_EQ(goaway->u32_at(0) & 0x7fffffffu, 1u);
  EXPECT_EQ(goaway->u32_at(4), 0u);
  EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "drained with requests held";
  release_held();

  bool closed = false;
  const std::string reply = read_all(http1, &closed);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply;
  EXPECT_NE(reply.find("\r\n\r\ndone"), std::string::npos) << reply;
  EXPECT_TRUE(closed) << "the HTTP/1.1 connection ends after its reply";
  http1.close();
  std::string body;
  auto last = http2.read_until([&](const h2::Frame& f) {
    if (f.stream == 1 && f.type == h2::DATA) body += f.payload;
    return f.stream == 1 && (f.flags & h2::FLAG_END_STREAM) && (f.type == h2::DATA || f.type == h2::HEADERS);
  });
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(body, "done");
  http2.shutdown_send();  // the client is done too

  EXPECT_EQ(done.wait_for(HANG_GUARD), std::future_status::ready);
  tcp::socket late(client_io_);
  boost::system::error_code ec;
  late.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  EXPECT_TRUE(ec) << "no longer accepting";
}

TEST_F(ServerTest, DrainWithNothingOpenFinishesAtOnce) {
  start();
  std::promise<void> drained;
  server_->shutdown([&] { drained.set_value(); });
  EXPECT_EQ(drained.get_future().wait_for(HANG_GUARD), std::future_status::ready);
}

}  // namespace
}  // namespace morvane::remote
