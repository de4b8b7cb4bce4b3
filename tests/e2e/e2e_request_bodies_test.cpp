// Request bodies against the real binary: a request the road refuses on its
// header alone is answered before any of its body is sent, and bodies held
// in memory never pass the server's budget for them.
#include <gtest/gtest.h>
#include <poll.h>

#include "e2e_support.h"
#include "h2_frames.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::e2e::e2e_request_bodies_test {
namespace {

using morvane::testing::HANG_GUARD;
using morvane::testing::wait_until;

// The largest body the server takes (2 MiB) less one byte.
constexpr std::size_t ALMOST_MAX = 2 * 1024 * 1024 - 1;
// The README's budget for request bodies in memory (64 MiB): room for 32
// bodies of ALMOST_MAX bytes, not 33.
constexpr std::size_t BODIES_IN_BUDGET = 32;

const std::string LIST = R"({"id":1,"method":"tools/list"})";

std::unique_ptr<ServerProcess> start_server(const fs::path& dir, unsigned short& port,
                                            const std::vector<std::string>& extra = {}) {
  write_file(dir / "tokens.toml", "global = [\"tok\"]\n[per_repo]\nbeta = [\"beta-tok\"]\n");
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    std::vector<std::string> args = {"serve",          "--addr", "127.0.0.1:" + std::to_string(port),
                                     "--data",         (dir / "data").string(),
                                     "--tokens-file",  (dir / "tokens.toml").string(),
                                     "--reranker",     "off"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto server = std::make_unique<ServerProcess>(dir, args, std::map<std::string, std::string>{});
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

void h2_open(h2::Connection& c) {
  c.open();
  ASSERT_TRUE(c.read_until([](const h2::Frame& f) { return f.type == h2::SETTINGS && !(f.flags & h2::FLAG_ACK); }));
  c.send(h2::settings_ack());
}

// The HEADERS of a POST whose body of `length` bytes is not sent.
std::string h2_post_header(std::uint32_t stream, const std::string& path, const std::string& token,
                           std::size_t length) {
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", "POST"}, {":scheme", "http"}, {":authority", "127.0.0.1"}, {":path", path}};
  if (!token.empty()) fields.push_back({"authorization", "Bearer " + token});
  fields.push_back({"content-length", std::to_string(length)});
  return h2::headers(stream, fields, false);
}

// The reply body of `stream` and whether the server then reset the stream
// with NO_ERROR (it reads no more of the request); nullopt when the reply
// does not come.
std::optional<std::pair<std::string, bool>> h2_early_reply(h2::Connection& c, std::uint32_t stream) {
  std::string body;
  bool reset = false;
  auto last = c.read_until([&](const h2::Frame& f) {
    if (f.stream != stream) return false;
    if (f.type == h2::DATA) body += f.payload;
    if (f.type == h2::RST_STREAM) reset = f.u32_at(0) == 0;
    return f.type == h2::RST_STREAM;
  });
  if (!last) return std::nullopt;
  return std::pair{body, reset};
}

TEST(E2eRequestBodies, RefusalsOnTheHeaderComeBeforeAnyBodyByte) {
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
    std::string repo;
    std::string authorization;
    std::string extra;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"no token", "alpha", "", "", 401, R"({"error":"unauthorized"})"},
      {"no token, the client waiting for 100-continue", "alpha", "", "expect: 100-continue\r\n", 401,
       R"({"error":"unauthorized"})"},
      {"a token of another repository", "alpha", "Bearer beta-tok", "", 403, R"({"error":"forbidden for this repo"})"},
      {"a refused repository id", ".git", "Bearer tok", "", 400, R"({"error":"repo id may not start with '.'"})"},
      {"rate limited", "alpha", "Bearer tok", "", 429, R"({"error":"rate limited"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tcp::socket s = connect_to(io, port);
    asio::write(s, asio::buffer(post_header(c.repo, c.authorization, ALMOST_MAX, c.extra)));
    bool closed = false;
    HttpReply r = read_reply(s, &closed);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(closed) << "the unread body ends the connection";
  }

  h2::Connection conn(port);
  h2_open(conn);
  conn.send(h2_post_header(1, "/mcp/alpha", "", ALMOST_MAX));
  auto reply = h2_early_reply(conn, 1);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->first, R"({"error":"unauthorized"})");
  EXPECT_TRUE(reply->second) << "the stream is reset with NO_ERROR";
  // The connection goes on serving.
  conn.send(h2::get(3, "/healthz"));
  EXPECT_TRUE(conn.read_until([](const h2::Frame& f) { return f.stream == 3 && f.type == h2::DATA; }));

  // Each refusal was counted and logged as the road's answer.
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

  // The same over HTTP/2: the stream is answered and reset.
  h2::Connection conn(port);
  h2_open(conn);
  conn.send(h2_post_header(1, "/mcp/alpha", "tok", ALMOST_MAX));
  auto reply = h2_early_reply(conn, 1);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->first, "too many request bodies in memory; retry later");
  EXPECT_TRUE(reply->second);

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

}  // namespace
}  // namespace morvane::e2e::e2e_request_bodies_test
