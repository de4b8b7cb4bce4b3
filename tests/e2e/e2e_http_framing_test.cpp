// Where requests begin and end, against the real binary: a request whose
// framing a proxy in front could read differently gets exactly one answer and
// the connection closes, so bytes of its body are never served as a request
// of their own; the header size limit holds however the header arrives.
#include <gtest/gtest.h>
#include <poll.h>

#include "e2e_support.h"
#include "h2_frames.h"

namespace morvane::e2e::e2e_http_framing_test {
namespace {

namespace bhttp = boost::beast::http;

const std::string LIST = R"({"id":1,"method":"tools/list"})";
// Bytes that, read as the next request, would get an answer of their own.
const std::string SMUGGLED = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";

// A server on a free port (retrying when another test took it).
std::unique_ptr<ServerProcess> start_server(const fs::path& dir, unsigned short& port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    std::vector<std::string> args = {"serve", "--addr",  "127.0.0.1:" + std::to_string(port),
                                     "--data", (dir / "data").string(),
                                     "--token", "tok", "--reranker", "off"};
    auto server = std::make_unique<ServerProcess>(dir, args, std::map<std::string, std::string>{});
    if (server->wait_ready(port)) return server;
  }
  return nullptr;
}

// Everything the server sent on one connection until it closed it.
struct Conversation {
  std::vector<unsigned> statuses;  // of the complete replies, in order
  std::string rest;                // bytes after them that make no complete reply
  bool closed = false;             // the server closed the connection
};

// Writes `pieces` one after another on a new connection, then reads until the
// server closes it (or the hang guard passes) and splits what came into
// replies.
Conversation converse(unsigned short port, const std::vector<std::string>& pieces) {
  Conversation c;
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  s.set_option(tcp::no_delay(true));
  boost::system::error_code ec;
  for (const std::string& piece : pieces) asio::write(s, asio::buffer(piece), ec);
  std::string all;
  const auto end = std::chrono::steady_clock::now() + morvane::testing::HANG_GUARD;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{s.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[16384];
    const std::size_t n = s.read_some(asio::buffer(buf), ec);
    if (ec) {
      c.closed = true;
      break;
    }
    all.append(buf, n);
  }
  std::string_view left = all;
  while (!left.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.eager(true);
    const std::size_t n = parser.put(asio::buffer(left.data(), left.size()), ec);
    if (ec || !parser.is_done()) break;
    c.statuses.push_back(parser.get().result_int());
    left.remove_prefix(n);
  }
  c.rest = left;
  return c;
}

std::string hex(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

std::string chunked(const std::string& body) { return hex(body.size()) + "\r\n" + body + "\r\n0\r\n\r\n"; }

class E2eHttpFraming : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = start_server(dir_.path(), port_);
    ASSERT_NE(server_, nullptr);
  }
  void TearDown() override {
    if (!server_) return;
    server_->signal(SIGTERM);
    EXPECT_EQ(server_->exit_status(), 0);
  }

  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(E2eHttpFraming, AmbiguousFramingGetsOneAnswerThenTheClose) {
  const std::string POST = "POST /mcp/r HTTP/1.1\r\nHost: x\r\n";
  const std::string AUTHORIZED = "POST /mcp/r HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer tok\r\nConnection: close\r\n";
  const std::string LENGTH = "Content-Length: " + std::to_string(SMUGGLED.size()) + "\r\n";
  struct Case {
    const char* name;
    std::string request;
    unsigned status;
  };
  const Case cases[] = {
      // Transfer-Encoding other than one final chunked.
      {"chunked twice", POST + "Transfer-Encoding: chunked, chunked\r\n\r\n" + SMUGGLED, 400},
      {"chunked twice in two fields", POST + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                          chunked(LIST) + SMUGGLED,
       400},
      {"a coding named like chunked", POST + "Transfer-Encoding: xchunked\r\n\r\n" + SMUGGLED, 400},
      {"chunked not final", POST + "Transfer-Encoding: chunked, identity\r\n\r\n" + chunked(LIST) + SMUGGLED, 400},
      {"only identity, with a length", POST + "Transfer-Encoding: identity\r\n" + LENGTH + "\r\n" + SMUGGLED, 400},
      {"only identity, with a length past the body limit",
       POST + "Transfer-Encoding: identity\r\nContent-Length: 3000000\r\n\r\n" + SMUGGLED, 400},
      {"only an unknown coding", POST + "Transfer-Encoding: gzip\r\n\r\n" + SMUGGLED, 400},
      {"chunked with a parameter", POST + "Transfer-Encoding: chunked;x=1\r\n\r\n" + chunked(LIST) + SMUGGLED, 400},
      {"empty", POST + "Transfer-Encoding: \r\n\r\n" + SMUGGLED, 400},
      {"only commas", POST + "Transfer-Encoding: , ,\r\n\r\n" + SMUGGLED, 400},
      {"not a coding", POST + "Transfer-Encoding: chunked, \"gzip\"\r\n\r\n" + chunked(LIST) + SMUGGLED, 400},
      // Both framings: refused rather than read by one of them.
      {"chunked, then a length", POST + "Transfer-Encoding: chunked\r\n" + LENGTH + "\r\n" + SMUGGLED, 400},
      {"a length, then chunked", POST + LENGTH + "Transfer-Encoding: chunked\r\n\r\n" + SMUGGLED, 400},
      {"unknown coding, then a length", POST + "Transfer-Encoding: gzip\r\n" + LENGTH + "\r\n" + SMUGGLED, 400},
      {"chunked in HTTP/1.0", "POST /mcp/r HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(LIST) + SMUGGLED,
       400},
      // A final chunked after codings this server does not implement.
      {"gzip, chunked", POST + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked(LIST) + SMUGGLED, 501},
      {"gzip and chunked in two fields",
       POST + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(LIST) + SMUGGLED, 501},
      // Host.
      {"no Host", "GET /healthz HTTP/1.1\r\n\r\n" + SMUGGLED, 400},
      {"no Host, a length past the body limit", "POST /mcp/r HTTP/1.1\r\nContent-Length: 3000000\r\n\r\n" + SMUGGLED,
       400},
      {"two Host fields", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n" + SMUGGLED, 400},
      {"two Host fields, one empty", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost:\r\n\r\n" + SMUGGLED, 400},
      {"Host with a blank", "GET /healthz HTTP/1.1\r\nHost: a b\r\n\r\n" + SMUGGLED, 400},
      {"Host with a path", "GET /healthz HTTP/1.1\r\nHost: x/y\r\n\r\n" + SMUGGLED, 400},
      {"Host with a bad port", "GET /healthz HTTP/1.1\r\nHost: x:80a\r\n\r\n" + SMUGGLED, 400},
      {"Host with user info", "GET /healthz HTTP/1.1\r\nHost: u@x\r\n\r\n" + SMUGGLED, 400},
      {"Host with a bad escape", "GET /healthz HTTP/1.1\r\nHost: x%4\r\n\r\n" + SMUGGLED, 400},
      {"Host with an open bracket", "GET /healthz HTTP/1.1\r\nHost: [::1\r\n\r\n" + SMUGGLED, 400},
      // Sound requests, each asking for the close.
      {"chunked, any case, blanks around",
       AUTHORIZED + "Transfer-Encoding:  Chunked \r\n\r\n" + chunked(LIST), 200},
      {"chunked after empty elements", AUTHORIZED + "Transfer-Encoding: ,chunked,\r\n\r\n" + chunked(LIST), 200},
      {"HTTP/1.0 without Host", "GET /healthz HTTP/1.0\r\n\r\n", 200},
      {"empty Host", "GET /healthz HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", 200},
      {"Host with a port", "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:8787\r\nConnection: close\r\n\r\n", 200},
      {"Host as an IPv6 literal", "GET /healthz HTTP/1.1\r\nHost: [::1]:8787\r\nConnection: close\r\n\r\n", 200},
      {"Host with an escape", "GET /healthz HTTP/1.1\r\nHost: a%2Db.example\r\nConnection: close\r\n\r\n", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Conversation got = converse(port_, {c.request});
    EXPECT_EQ(got.statuses, std::vector<unsigned>{c.status}) << "exactly one answer";
    EXPECT_EQ(got.rest, "");
    EXPECT_TRUE(got.closed) << "then the close";
  }
}

// A header section of `size` bytes: the request line, Host, the close, then
// small fields, the last one padded to the size.
std::string header_of(std::size_t size) {
  std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
  for (int i = 0; head.size() + 40 < size; ++i) head += "x" + std::to_string(i) + ": v\r\n";
  const std::string last = "z: ";
  head += last + std::string(size - head.size() - last.size() - 4, 'p') + "\r\n\r\n";
  return head;
}

TEST_F(E2eHttpFraming, HeaderLimitCountsTheHeaderHoweverItArrives) {
  constexpr std::size_t LIMIT = 64 * 1024;
  std::string many_fields = "GET /healthz HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 12000; ++i) many_fields += "f" + std::to_string(i) + ": v\r\n";
  many_fields += "\r\n";
  ASSERT_GT(many_fields.size(), 90'000u);
  std::vector<std::string> dribbled;
  for (std::size_t at = 0; at < many_fields.size(); at += 1000) dribbled.push_back(many_fields.substr(at, 1000));
  ASSERT_EQ(header_of(LIMIT).size(), LIMIT);

  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    unsigned status;
  };
  const Case cases[] = {
      {"12,000 small fields in one write", {many_fields}, 431},
      {"the same in pieces", dribbled, 431},
      {"one byte past the limit in one write", {header_of(LIMIT + 1)}, 431},
      {"exactly the limit in one write", {header_of(LIMIT)}, 200},
      {"exactly the limit in two writes", {header_of(LIMIT).substr(0, 40'000), header_of(LIMIT).substr(40'000)}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Conversation got = converse(port_, c.pieces);
    EXPECT_EQ(got.statuses, std::vector<unsigned>{c.status});
    EXPECT_TRUE(got.closed);
  }
}

TEST_F(E2eHttpFraming, Http2HeaderListLimitCountsEveryFieldOfTheBlock) {
  // Each field counts its name, its value and 32 bytes.
  auto fields_totalling = [](std::size_t size) {
    std::vector<std::pair<std::string, std::string>> f = {
        {":method", "GET"}, {":scheme", "http"}, {":authority", "x"}, {":path", "/healthz"}};
    std::size_t total = 0;
    for (auto& [n, v] : f) total += n.size() + v.size() + 32;
    for (int i = 0; total + 120 < size; ++i) {
      f.emplace_back("f" + std::to_string(i), "v");
      total += f.back().first.size() + 1 + 32;
    }
    f.emplace_back("z", std::string(size - total - 1 - 32, 'p'));
    return f;
  };
  struct Case {
    const char* name;
    std::string frames;
    bool served;
  };
  std::vector<std::pair<std::string, std::string>> many = {
      {":method", "GET"}, {":scheme", "http"}, {":authority", "x"}, {":path", "/healthz"}};
  for (int i = 0; i < 3000; ++i) many.emplace_back("f" + std::to_string(i), "v");
  const Case cases[] = {
      {"3,000 small fields over HEADERS and CONTINUATION", h2::headers_in_frames(1, many, true), false},
      {"one byte past the limit", h2::headers_in_frames(1, fields_totalling(64 * 1024 + 1), true), false},
      {"exactly the limit, in small frames", h2::headers_in_frames(1, fields_totalling(64 * 1024), true, 4096), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h2::Connection conn(port_);
    conn.open();
    ASSERT_TRUE(conn.read_until([](const h2::Frame& f) { return f.type == h2::SETTINGS && !(f.flags & h2::FLAG_ACK); }));
    conn.send(h2::settings_ack() + c.frames);
    // The stream is answered or reset; anything else runs into the bound.
    auto end = conn.read_until([](const h2::Frame& f) {
      return f.stream == 1 && (f.type == h2::HEADERS || f.type == h2::RST_STREAM);
    });
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->type, c.served ? h2::HEADERS : h2::RST_STREAM);
  }
}

// A request's header block in HEADERS and four CONTINUATION frames is served
// however its bytes are split on the way: each write goes out on its own
// (no delay) and the next follows after a pause, so the server reads the
// pieces one by one, frame headers in several reads included.
TEST_F(E2eHttpFraming, Http2HeaderBlockInFramesIsServedHoweverItIsSplit) {
  const std::vector<std::pair<std::string, std::string>> fields = {{":method", "GET"},
                                                                   {":scheme", "http"},
                                                                   {":authority", "127.0.0.1"},
                                                                   {":path", "/healthz"},
                                                                   {"x-padding", std::string(40, 'p')}};
  const std::string frames = h2::headers_in_frames(1, fields, true, 24);
  // Where each frame starts.
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < frames.size();) {
    starts.push_back(at);
    const std::size_t length = (std::size_t(std::uint8_t(frames[at])) << 16) |
                               (std::size_t(std::uint8_t(frames[at + 1])) << 8) | std::uint8_t(frames[at + 2]);
    at += 9 + length;
  }
  ASSERT_EQ(starts.size(), 5u) << "HEADERS and four CONTINUATION frames";
  // The pieces that cutting `frames` at `cuts` (sorted, within the bytes) makes.
  auto cut_at = [&frames](std::vector<std::size_t> cuts) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (std::size_t at : cuts) {
      pieces.push_back(frames.substr(from, at - from));
      from = at;
    }
    pieces.push_back(frames.substr(from));
    return pieces;
  };
  std::vector<std::size_t> every_byte, every_header_byte, headers_in_three;
  for (std::size_t at = 1; at < frames.size(); ++at) every_byte.push_back(at);
  for (std::size_t start : starts) {
    for (std::size_t i = start == 0 ? 1 : 0; i < 9; ++i) every_header_byte.push_back(start + i);
    for (std::size_t i : {0, 3, 8}) {
      if (start + i > 0) headers_in_three.push_back(start + i);
    }
  }
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"one write", {frames}},
      {"each frame header byte on its own", cut_at(every_header_byte)},
      {"frame headers cut after their length and before their last byte", cut_at(headers_in_three)},
      {"every byte on its own", cut_at(every_byte)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h2::Connection conn(port_);
    conn.open();
    ASSERT_TRUE(conn.read_until([](const h2::Frame& f) { return f.type == h2::SETTINGS && !(f.flags & h2::FLAG_ACK); }));
    ASSERT_TRUE(conn.send(h2::settings_ack()));
    bool sent = true;
    for (std::size_t i = 0; i < c.pieces.size() && sent; ++i) {
      sent = conn.send(c.pieces[i]);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(sent) << "the server closed the connection";
    std::string body;
    auto end = conn.read_until([&body](const h2::Frame& f) {
      if (f.stream == 1 && f.type == h2::DATA) body += f.payload;
      return f.type == h2::GOAWAY || f.type == h2::RST_STREAM || (f.stream == 1 && (f.flags & h2::FLAG_END_STREAM));
    });
    if (!end) {
      ADD_FAILURE() << "the connection ended without a reply";
      continue;
    }
    EXPECT_EQ(end->type, h2::DATA);
    EXPECT_EQ(body, "ok");
  }
}

}  // namespace
}  // namespace morvane::e2e::e2e_http_framing_test
