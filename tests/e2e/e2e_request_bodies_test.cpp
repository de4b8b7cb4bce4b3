// Request bodies against the real binary: a request whose answer does not
// depend on its body is answered before any of its body is sent and takes no
// room in the server's budget for bodies held in memory, which bodies never
// pass; real HTTP/2 clients still sending a body keep such an answer.
#include <gtest/gtest.h>
#include <poll.h>

#include <sstream>

#include "e2e_support.h"
#include "h2_frames.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::e2e::e2e_request_bodies_test {
namespace {

using morvane::testing::HANG_GUARD;
using morvane::testing::wait_until;

// The largest body the server takes (2 MiB), and that less one byte.
constexpr std::size_t MAX_BODY = 2 * 1024 * 1024;
constexpr std::size_t ALMOST_MAX = MAX_BODY - 1;
// Past the 64 KiB an HTTP/2 stream and connection may send at first.
constexpr std::size_t PAST_FIRST_WINDOWS = 200 * 1024;
// The README's budget for request bodies in memory (64 MiB): room for 32
// bodies of ALMOST_MAX bytes, not 33.
constexpr std::size_t BODIES_IN_BUDGET = 32;

const std::string LIST = R"({"id":1,"method":"tools/list"})";

std::unique_ptr<ServerProcess> start_server(const fs::path& dir, unsigned short& port,
                                            const std::vector<std::string>& extra = {},
                                            const std::vector<std::string>& launcher = {}) {
  fs::create_directories(dir);
  write_file(dir / "tokens.toml", "global = [\"tok\"]\n[per_repo]\nbeta = [\"beta-tok\"]\n");
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    std::vector<std::string> args = {"serve",          "--addr", "127.0.0.1:" + std::to_string(port),
                                     "--data",         (dir / "data").string(),
                                     "--tokens-file",  (dir / "tokens.toml").string(),
                                     "--reranker",     "off"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = std::make_unique<ServerProcess>(dir, args, std::map<std::string, std::string>{}, launcher);
    if (server->wait_ready(port)) return server;
  }
  return nullptr;
}

tcp::socket connect_to(asio::io_context& io, unsigned short port) {
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.set_option(tcp::no_delay(true));
  return s;
}

// The header of a POST /mcp/<repo> whose body of `length` bytes is not sent.
std::string post_header(const std::string& repo, const std::string& authorization, std::size_t length,
                        const std::string& extra = "") {
  std::string raw = "POST /mcp/" + repo + " HTTP/1.1\r\nhost: x\r\n";
  if (!authorization.empty()) raw += "authorization: " + authorization + "\r\n";
  return raw + extra + "content-length: " + std::to_string(length) + "\r\n\r\n";
}

// Reads one reply; then `closed` tells whether the server went on to close
// the connection.
HttpReply read_reply(tcp::socket& s, bool* closed = nullptr) {
  namespace beast = boost::beast;
  HttpReply reply;
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  boost::system::error_code ec;
  beast::http::read(s, buffer, parser, ec);
  if (ec) return reply;
  reply = complete_reply(parser.get());
  if (closed) {
    char byte;
    s.read_some(asio::buffer(&byte, 1), ec);
    *closed = ec == asio::error::eof || ec == asio::error::connection_reset;
  }
  return reply;
}

bool readable(const tcp::socket& s) {
  pollfd p{const_cast<tcp::socket&>(s).native_handle(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Waits (within the hang guard) until every socket in `sockets` has
// something to read.
bool all_readable(const std::vector<const tcp::socket*>& sockets) {
  return wait_until([&] {
    for (const tcp::socket* s : sockets) {
      if (!readable(*s)) return false;
    }
    return true;
  });
}

void h2_open(h2::Connection& c) {
  c.open();
  ASSERT_TRUE(c.read_until([](const h2::Frame& f) { return f.type == h2::SETTINGS && !(f.flags & h2::FLAG_ACK); }));
  c.send(h2::settings_ack());
}

// The HEADERS of a request whose body of `length` bytes is not sent.
std::string h2_header(std::uint32_t stream, const std::string& method, const std::string& path,
                      const std::string& token, std::size_t length) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
  if (!token.empty()) fields.push_back({"authorization", "Bearer " + token});
  fields.push_back({"content-length", std::to_string(length)});
  return h2::headers(stream, fields, false);
}

std::string h2_post_header(std::uint32_t stream, const std::string& path, const std::string& token,
                           std::size_t length) {
  return h2_header(stream, "POST", path, token, length);
}

// The whole reply body of `stream` (up to its END_STREAM); nullopt when the
// stream is reset or the connection ends first. Every frame read goes to
// `seen` as well.
template <class Seen>
std::optional<std::string> h2_reply(h2::Connection& c, std::uint32_t stream, Seen seen) {
  std::string body;
  bool reset = false;
  auto last = c.read_until([&](const h2::Frame& f) {
    seen(f);
    if (f.stream != stream) return false;
    if (f.type == h2::DATA) body += f.payload;
    reset = f.type == h2::RST_STREAM;
    return reset || ((f.type == h2::DATA || f.type == h2::HEADERS) && (f.flags & h2::FLAG_END_STREAM));
  });
  if (!last || reset) return std::nullopt;
  return body;
}

std::optional<std::string> h2_reply(h2::Connection& c, std::uint32_t stream) {
  return h2_reply(c, stream, [](const h2::Frame&) {});
}

// Sends a PING and reads until its answer: the server has then read every
// frame sent before it.
bool h2_round_trip(h2::Connection& c) {
  c.send(h2::ping(1));
  return c.read_until([](const h2::Frame& f) { return f.type == h2::PING && (f.flags & h2::FLAG_ACK); }).has_value();
}

TEST(E2eRequestBodies, AnswersThatNeedNoBodyComeBeforeAnyBodyByte) {
  TempDir dir;
  unsigned short port = 0;
  auto server = start_server(dir.path(), port, {"--rate-limit", "1"});
  ASSERT_NE(server, nullptr);
  asio::io_context io;
  // The rate-limit case spends the bucket of "tok" first (one request a
  // minute), on a complete request.
  ASSERT_EQ(raw_exchange(port, http_request("POST", "/mcp/alpha", {{"authorization", "Bearer tok"}}, LIST)).status,
            200u);
  struct Case {
    const char* name;
    std::string head;  // a request header whose body is never sent
    unsigned status;
    std::string body;
  };
  auto declared = [](const std::string& method, const std::string& path, std::size_t length) {
    return method + " " + path + " HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(length) + "\r\n\r\n";
  };
  const Case cases[] = {
      {"no token", post_header("alpha", "", ALMOST_MAX), 401, R"({"error":"unauthorized"})"},
      {"no token, the client waiting for 100-continue", post_header("alpha", "", ALMOST_MAX, "expect: 100-continue\r\n"),
       401, R"({"error":"unauthorized"})"},
      {"a token of another repository", post_header("alpha", "Bearer beta-tok", ALMOST_MAX), 403,
       R"({"error":"forbidden for this repo"})"},
      {"a refused repository id", post_header(".git", "Bearer tok", ALMOST_MAX), 400,
       R"({"error":"repo id may not start with '.'"})"},
      {"rate limited", post_header("alpha", "Bearer tok", ALMOST_MAX), 429, R"({"error":"rate limited"})"},
      {"an unknown path", declared("POST", "/nope", ALMOST_MAX), 404, ""},
      {"POST /healthz", declared("POST", "/healthz", ALMOST_MAX), 405, ""},
      {"POST /metrics", declared("POST", "/metrics", ALMOST_MAX), 405, ""},
      {"GET /healthz with a body of the largest size", declared("GET", "/healthz", MAX_BODY), 200, "ok"},
      {"GET /healthz with a body past the largest size", declared("GET", "/healthz", MAX_BODY + 1), 200, "ok"},
      {"GET /healthz with a chunked body", "GET /healthz HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n",
       200, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket s = connect_to(io, port);
    asio::write(s, asio::buffer(c.head));
    ASSERT_TRUE(all_readable({&s})) << "no answer before the body";
    bool closed = false;
    HttpReply r = read_reply(s, &closed);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(closed) << "the unread body ends the connection";
  }

  // Over HTTP/2 a refusal comes before the body too; the rest of the body is
  // then read (and dropped) up to the end of the stream, which is not reset.
  // A success is sent once the body has ended.
  struct H2Case {
    const char* name;
    std::string method;
    std::string path;
    std::string token;
    bool before_body;
    std::string body;
  };
  const H2Case h2_cases[] = {
      {"no token", "POST", "/mcp/alpha", "", true, R"({"error":"unauthorized"})"},
      {"POST /healthz", "POST", "/healthz", "", true, ""},
      {"GET /healthz with a body", "GET", "/healthz", "", false, "ok"},
  };
  h2::Connection conn(port);
  h2_open(conn);
  std::uint32_t stream = 1;
  for (const H2Case& c : h2_cases) {
    SCOPED_TRACE(c.name);
    bool reset = false;
    auto watch = [&](const h2::Frame& f) { reset = reset || (f.type == h2::RST_STREAM && f.stream == stream); };
    conn.send(h2_header(stream, c.method, c.path, c.token, PAST_FIRST_WINDOWS));
    std::optional<std::string> reply;
    if (c.before_body) reply = h2_reply(conn, stream, watch);
    ASSERT_TRUE(conn.send_body(stream, PAST_FIRST_WINDOWS, watch)) << "the server stopped granting window";
    if (!c.before_body) reply = h2_reply(conn, stream, watch);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, c.body);
    // Every frame the server sent for the stream has been read.
    ASSERT_TRUE(h2_round_trip(conn));
    EXPECT_FALSE(reset);
    stream += 2;
  }

  // Only the road's answers were counted and logged.
  HttpReply metrics = raw_exchange(port, http_request("GET", "/metrics", {}, ""));
  EXPECT_EQ(counter_value(metrics.body, "ok"), 1u);
  EXPECT_EQ(counter_value(metrics.body, "unauthorized"), 3u);
  EXPECT_EQ(counter_value(metrics.body, "forbidden"), 1u);
  EXPECT_EQ(counter_value(metrics.body, "bad_request"), 1u);
  EXPECT_EQ(counter_value(metrics.body, "rate_limited"), 1u);
  server->signal(SIGTERM);
  ASSERT_EQ(server->exit_status(), 0);
  const auto logged = lines_with(server->out(), "mcp request");
  ASSERT_EQ(logged.size(), 7u) << server->out();
  EXPECT_NE(logged[1].find("status=401"), std::string::npos) << logged[1];
  EXPECT_NE(logged[1].find("outcome=\"unauthorized\""), std::string::npos) << logged[1];
}

TEST(E2eRequestBodies, RequestsAnsweredOnTheirHeaderHoldNoRoom) {
  TempDir dir;
  unsigned short port = 0;
  auto server = start_server(dir.path(), port, {"--rate-limit", "0"});
  ASSERT_NE(server, nullptr);
  asio::io_context io;
  // Each attack declares as many bodies of the largest size as the budget
  // holds, and sends none of them, while an authenticated call with a body
  // is made.
  struct Attack {
    const char* name;
    bool h2;
    std::string method;
    std::string path;
    std::string token;
    bool answered_at_once;
  };
  const Attack attacks[] = {
      {"HTTP/1.1 GET /healthz", false, "GET", "/healthz", "", true},
      {"HTTP/1.1 POST /metrics", false, "POST", "/metrics", "", true},
      {"HTTP/1.1 a wrong token", false, "POST", "/mcp/alpha", "wrong", true},
      {"HTTP/2 GET /healthz", true, "GET", "/healthz", "", false},
      {"HTTP/2 POST /metrics", true, "POST", "/metrics", "", true},
      {"HTTP/2 no token", true, "POST", "/mcp/alpha", "", true},
  };
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    std::vector<tcp::socket> held;
    std::optional<h2::Connection> conn;
    if (!a.h2) {
      for (std::size_t i = 0; i < BODIES_IN_BUDGET; ++i) {
        held.push_back(connect_to(io, port));
        std::string head = a.method + " " + a.path + " HTTP/1.1\r\nhost: x\r\n";
        if (!a.token.empty()) head += "authorization: Bearer " + a.token + "\r\n";
        asio::write(held.back(), asio::buffer(head + "content-length: " + std::to_string(MAX_BODY) + "\r\n\r\n"));
      }
      // Answered on the header, every one.
      std::vector<const tcp::socket*> all;
      for (const tcp::socket& s : held) all.push_back(&s);
      ASSERT_TRUE(all_readable(all));
    } else {
      conn.emplace(port);
      h2_open(*conn);
      std::string burst;
      for (std::uint32_t i = 0; i < BODIES_IN_BUDGET; ++i) {
        burst += h2_header(2 * i + 1, a.method, a.path, a.token, MAX_BODY);
      }
      conn->send(burst);
      if (a.answered_at_once) {
        for (std::uint32_t i = 0; i < BODIES_IN_BUDGET; ++i) ASSERT_TRUE(h2_reply(*conn, 2 * i + 1).has_value());
      }
      ASSERT_TRUE(h2_round_trip(*conn));
    }
    HttpReply call = raw_exchange(port, http_request("POST", "/mcp/alpha", {{"authorization", "Bearer tok"}}, LIST));
    EXPECT_EQ(call.status, 200u) << call.body;
  }
  server->signal(SIGTERM);
  EXPECT_EQ(server->exit_status(), 0);
}

// The openssl command that writes a self-signed certificate and its key
// (ECDSA P-256, quick to make) into `dir`.
std::string make_certificate(const fs::path& dir) {
  return "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " +
         (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " -days 2 -subj /CN=localhost";
}

TEST(E2eRequestBodies, RealClientsKeepAnswersGivenOnTheHeaderWhateverTheBodySize) {
  const fs::path script = fs::path(MORVANE_SOURCE_DIR) / "tests" / "e2e" / "h2_post.py";
  ASSERT_EQ(run_command("/usr/bin/python3 -c \"import h2\"").status, 0) << "run scripts/setup-deps (python3-h2)";
  TempDir dir;
  ASSERT_EQ(run_command(make_certificate(dir.path())).status, 0);
  unsigned short plain_port = 0, tls_port = 0;
  auto plain = start_server(dir.path() / "plain", plain_port, {"--rate-limit", "0"});
  ASSERT_NE(plain, nullptr);
  auto tls = start_server(dir.path() / "tls", tls_port,
                          {"--rate-limit", "0", "--tls-cert", (dir.path() / "cert.pem").string(), "--tls-key",
                           (dir.path() / "key.pem").string()});
  ASSERT_NE(tls, nullptr);
  const std::size_t PAST_LIMIT = 3 * 1024 * 1024;
  for (std::size_t size : {PAST_FIRST_WINDOWS, PAST_LIMIT}) {
    write_file(dir.path() / ("body-" + std::to_string(size)), std::string(size, ' '));
  }

  struct Request {
    const char* name;
    std::string method;
    std::string path;
    std::string authorization;
    std::size_t size;
    std::string status;
  };
  const Request requests[] = {
      {"a wrong token", "POST", "/mcp/alpha", "Bearer wrong", PAST_FIRST_WINDOWS, "401"},
      {"a body past the limit", "POST", "/mcp/alpha", "Bearer tok", PAST_LIMIT, "413"},
      {"a wrong method", "POST", "/healthz", "", PAST_FIRST_WINDOWS, "405"},
      {"a route that reads no body", "GET", "/healthz", "", PAST_FIRST_WINDOWS, "200"},
  };
  // HTTP/1.1 answers and then closes the connection: curl keeps that
  // answer too.
  struct Transport {
    const char* name;
    std::string base;
    std::string curl_flags;
    std::string version;
  };
  const Transport transports[] = {
      {"h2c", "http://127.0.0.1:" + std::to_string(plain_port), "--http2-prior-knowledge", "2"},
      {"TLS", "https://127.0.0.1:" + std::to_string(tls_port), "--http2 -k", "2"},
      {"HTTP/1.1", "http://127.0.0.1:" + std::to_string(plain_port), "--http1.1", "1.1"},
  };
  for (const Transport& t : transports) {
    for (const Request& r : requests) {
      SCOPED_TRACE(std::string(t.name) + ", " + r.name);
      const std::string url = t.base + r.path;
      const std::string file = (dir.path() / ("body-" + std::to_string(r.size))).string();
      const std::string auth = r.authorization.empty() ? "" : " -H \"authorization: " + r.authorization + "\"";
      CommandResult curl = run_command("curl -s -o /dev/null -w %{http_code}:%{http_version} " + t.curl_flags +
                                       " -X " + r.method + auth + " --data-binary @" + file + " " + url);
      EXPECT_EQ(curl.status, 0) << curl.output;
      EXPECT_EQ(curl.output, r.status + ":" + t.version);
      if (t.version != "2") continue;
      CommandResult nghttp =
          run_command("nghttp -nv -H \":method: " + r.method + "\"" + auth + " -d " + file + " " + url);
      EXPECT_EQ(lines_with(nghttp.output, ":status: ").size(), 1u) << nghttp.output;
      EXPECT_NE(nghttp.output.find(":status: " + r.status), std::string::npos) << nghttp.output;
      CommandResult python = run_command("/usr/bin/python3 " + script.string() + " " + url + " " + r.method + " " +
                                         std::to_string(r.size) + " \"" + r.authorization + "\"");
      EXPECT_EQ(python.output.substr(0, 4), r.status + " ") << python.output;
    }
  }
}

TEST(E2eRequestBodies, BodiesPastTheBudgetAreAnswered503BeforeTheyAreRead) {
  TempDir dir;
  unsigned short port = 0;
  auto server = start_server(dir.path(), port, {"--rate-limit", "0"});
  ASSERT_NE(server, nullptr);
  asio::io_context io;
  // One more body than the budget holds, each declared and none sent:
  // whatever the order the server takes them in, exactly one finds no room.
  std::vector<tcp::socket> held;
  for (std::size_t i = 0; i <= BODIES_IN_BUDGET; ++i) {
    held.push_back(connect_to(io, port));
    asio::write(held.back(), asio::buffer(post_header("alpha", "Bearer tok", ALMOST_MAX)));
  }
  std::size_t refused_at = held.size();
  ASSERT_TRUE(wait_until([&] {
    for (std::size_t i = 0; i < held.size(); ++i) {
      if (readable(held[i])) refused_at = i;
    }
    return refused_at < held.size();
  }));
  bool closed = false;
  HttpReply refused = read_reply(held[refused_at], &closed);
  ASSERT_TRUE(refused.ok);
  EXPECT_EQ(refused.status, 503u);
  EXPECT_TRUE(closed);
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (i != refused_at) EXPECT_FALSE(readable(held[i])) << "connection " << i << " answered too";
  }

  // The same over HTTP/2, before any of the body.
  {
    h2::Connection conn(port);
    h2_open(conn);
    conn.send(h2_post_header(1, "/mcp/alpha", "tok", ALMOST_MAX));
    EXPECT_EQ(h2_reply(conn, 1), "too many request bodies in memory; retry later");
  }

  // A body that had its room is served, and its room goes back.
  tcp::socket& admitted = held[refused_at == 0 ? 1 : 0];
  std::string body = LIST + std::string(ALMOST_MAX - LIST.size(), ' ');
  asio::write(admitted, asio::buffer(body));
  HttpReply served = read_reply(admitted);
  ASSERT_TRUE(served.ok);
  EXPECT_EQ(served.status, 200u) << served.body.substr(0, 300);
  EXPECT_EQ(served.body.rfind(R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)", 0), 0u);
  tcp::socket next = connect_to(io, port);
  asio::write(next, asio::buffer(post_header("alpha", "Bearer tok", ALMOST_MAX) + body));
  EXPECT_EQ(read_reply(next).status, 200u);

  held.clear();
  server->signal(SIGTERM);
  EXPECT_EQ(server->exit_status(), 0);
}

// The pid of the one child of `parent` (the server a launcher started), or
// -1 when there is none yet.
pid_t only_child(pid_t parent) {
  std::istringstream in(read_file("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children"));
  pid_t child = -1;
  in >> child;
  return child;
}

// The socket reads in an strace log (recvfrom, recvmsg) that returned bytes:
// how many, and how many bytes they returned in all. A call that a call of
// another thread interrupts in the log takes two lines, the second one
// ("<... recvfrom resumed>") with the result.
std::pair<std::size_t, std::size_t> socket_reads(const std::string& log) {
  std::size_t calls = 0, bytes = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("recvfrom") == std::string::npos && line.find("recvmsg") == std::string::npos) continue;
    const auto eq = line.rfind(" = ");
    if (eq == std::string::npos) continue;
    const long n = std::strtol(line.c_str() + eq + 3, nullptr, 10);
    if (n <= 0) continue;
    ++calls;
    bytes += static_cast<std::size_t>(n);
  }
  return {calls, bytes};
}

// After an answer given on its header an HTTP/1.1 connection closes, and the
// rest of the body is read and dropped first, so that a reset does not
// destroy the answer. It used to be read 4 KiB at a time, a quarter of what
// reading a body (or dropping one over HTTP/2) takes per read, which made
// clients without a token that send large bodies cost more than any other;
// it is now read in pieces no smaller than those. The server runs under
// strace, which records the size of every socket read.
TEST(E2eRequestBodies, Http1BodiesDroppedAfterAnAnswerAreReadInLargePieces) {
  ASSERT_EQ(run_command("strace -V").status, 0) << "run scripts/setup-deps (strace)";
  TempDir dir;
  const fs::path log = dir.path() / "strace.log";
  unsigned short port = 0;
  auto server = start_server(dir.path(), port, {"--rate-limit", "0"},
                             {"strace", "-f", "-qq", "-e", "trace=recvfrom,recvmsg", "-e", "signal=none", "-o",
                              log.string(), "--"});
  ASSERT_NE(server, nullptr);
  asio::io_context io;
  const std::string whole(MAX_BODY, 'x');
  const std::string past_limit(4 * MAX_BODY, 'x');
  const std::string chunked = "400000\r\n" + past_limit.substr(0, 0x400000) + "\r\n0\r\n\r\n";
  const std::string chunked_head = "POST /mcp/alpha HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    const std::string& body;
    unsigned status;
  };
  const Case cases[] = {
      {"a wrong method",
       "POST /healthz HTTP/1.1\r\nhost: x\r\ncontent-length: " + std::to_string(MAX_BODY) + "\r\n\r\n", whole, 405},
      {"no token", post_header("alpha", "", MAX_BODY), whole, 401},
      {"a declared length past the limit", post_header("alpha", "Bearer tok", past_limit.size()), past_limit, 413},
      {"a chunked body without a token", chunked_head, chunked, 401},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket s = connect_to(io, port);
    asio::write(s, asio::buffer(c.head));
    HttpReply reply = read_reply(s);
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.status, c.status);
    // The whole body goes out: the server reads it until the client closes.
    boost::system::error_code ec;
    asio::write(s, asio::buffer(c.body), ec);
    EXPECT_FALSE(ec) << ec.message();
    sent += c.body.size();
    s.shutdown(tcp::socket::shutdown_send, ec);
    char byte;
    s.read_some(asio::buffer(&byte, 1), ec);
    EXPECT_EQ(ec, asio::error::eof) << "closed with a FIN, not reset";
  }
  EXPECT_EQ(raw_exchange(port, http_request("GET", "/healthz", {}, "")).body, "ok");

  // Stopped through the server itself: strace then writes out its log and
  // ends with the server's status.
  const pid_t traced = only_child(server->pid());
  ASSERT_GT(traced, 0);
  ::kill(traced, SIGTERM);
  EXPECT_EQ(server->exit_status(), 0);
  const auto [calls, bytes] = socket_reads(read_file(log));
  ASSERT_GE(bytes, sent) << "every body was read; " << calls << " reads";
  EXPECT_GE(bytes / calls, std::size_t{16384}) << calls << " reads took " << bytes << " bytes";
}

}  // namespace
}  // namespace morvane::e2e::e2e_request_bodies_test
