// Start-up refusals, TLS (PEM forms, ALPN) and graceful shutdown of the real
// binary.
#include <gtest/gtest.h>

#include <boost/asio/ssl.hpp>

#include "e2e_support.h"
#include "remote/serve.h"
#include "support/wait_until.h"

namespace morvane::e2e {
namespace {

using morvane::testing::HANG_GUARD;
using morvane::testing::wait_until;

// Compared with the whole of stderr, so the trailing newline counts and any additional output on
// that stream fails the test.
const std::string NO_TOKENS =
    "morvane-remote: no tokens configured \u2014 pass --token, MORVANE_REMOTE_TOKEN, or --tokens-file (refusing to "
    "start an unauthenticated server)\n";

// Holds the arguments shared by the servers in this file; tests append tokens, TLS files and other
// flags to the returned vector.
std::vector<std::string> base_args(const std::string& addr, const fs::path& data) {
  return {"serve", "--addr", addr, "--data", data.string(), "--reranker", "off"};
}

std::vector<std::string> base_args(unsigned short port, const fs::path& data) {
  return base_args("127.0.0.1:" + std::to_string(port), data);
}

// The directory test has to come first, since fs::is_empty is also true for a regular file of size
// zero.
bool dir_is_empty(const fs::path& p) { return fs::is_directory(p) && fs::is_empty(p); }

// Reads the interim "100 Continue" reply a request with "expect:
// 100-continue" gets once the server has read its header: from then on the
// connection carries a request, which a drain must let finish.
template <class Stream>
std::string read_interim_reply(Stream& stream) {
  std::string interim;
  char buf[256];
  // One read may return only part of the reply, so reading goes on until the blank line that ends
  // the header.
  while (interim.find("\r\n\r\n") == std::string::npos) {
    boost::system::error_code ec;
    const std::size_t n = stream.read_some(asio::buffer(buf), ec);
    // On an error or a closed connection the partial text is returned, and the caller's comparison
    // with CONTINUE then fails.
    if (ec) break;
    interim.append(buf, n);
  }
  return interim;
}

// Callers compare for equality, so the interim reply may carry no header fields and no bytes may
// follow it.
const std::string CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

// Each case starts the real binary with one bad configuration and checks four things: exit status
// 1, the exact stderr text, no listener on the port, and a data directory without any files.
TEST(E2eStartup, RefusalsExitOneWithTheirMessageAndServeNothing) {
  TempDir dir;
  fs::path data = dir / "data";
  fs::path org = data / "org";
  // The directory must exist before the next line, because fs::canonical throws for a missing
  // path. The expected messages use the canonical form, which differs from the given path when the
  // temporary directory is reached through a symlink.
  fs::create_directories(data);
  fs::path canon_data = fs::canonical(data);
  write_file(dir / "repos.toml", "[repos]\nalpha = \"https://example.invalid/alpha.git\"\n");
  // One port serves all cases, because a refused server never listens on it.
  unsigned short port = free_port();
  struct Case {
    std::string name;
    std::vector<std::string> extra;
    std::map<std::string, std::string> env;
    std::string stderr_text;
    std::string addr = "";
  };
  const std::vector<Case> cases = {
      {"no tokens", {}, {}, NO_TOKENS},
      {"blank env tokens only", {}, {{"MORVANE_REMOTE_TOKEN", " , ,"}}, NO_TOKENS},
      {"org brain inside data",
       {"--token", "t", "--org-brain", org.string()},
       {},
       "morvane-remote: --org-brain " + (canon_data / "org").string() + " must be OUTSIDE --data " +
           canon_data.string() +
           " (repo brains live under --data, keyed by repo id \u2014 an org brain there would collide)\n"},
      {"org brain equal to data",
       {"--token", "t", "--org-brain", data.string()},
       {},
       "morvane-remote: --org-brain " + canon_data.string() + " must be OUTSIDE --data " + canon_data.string() +
           " (repo brains live under --data, keyed by repo id \u2014 an org brain there would collide)\n"},
      {"checkout inside data",
       {"--token", "t", "--repos-file", (dir / "repos.toml").string(), "--checkout-dir", (data / "co").string()},
       {},
       "morvane-remote: --checkout-dir " + (canon_data / "co").string() + " must be OUTSIDE --data " +
           canon_data.string() + "\n"},
      {"public address without tls",
       {"--token", "t"},
       {},
       "morvane-remote: refusing plaintext HTTP bind on non-loopback address 0.0.0.0:" + std::to_string(port) +
           "; use --addr 127.0.0.1:8787, configure TLS, or pass --allow-public-http for a trusted network\n",
       "0.0.0.0:" + std::to_string(port)},
      {"ipv4-mapped loopback is not loopback",
       {"--token", "t"},
       {},
       "morvane-remote: refusing plaintext HTTP bind on non-loopback address [::ffff:127.0.0.1]:" +
           std::to_string(port) +
           "; use --addr 127.0.0.1:8787, configure TLS, or pass --allow-public-http for a trusted network\n",
       "[::ffff:127.0.0.1]:" + std::to_string(port)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.addr.empty() ? base_args(port, data) : base_args(c.addr, data);
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ServerProcess server(dir.path(), args, c.env);
    EXPECT_EQ(server.exit_status(), 1);
    EXPECT_EQ(server.err(), c.stderr_text);
    EXPECT_EQ(server.out().find("listening"), std::string::npos);
    EXPECT_FALSE(can_connect(port));
    // Directories made before the refusal stay, but nothing is put in them.
    EXPECT_FALSE(fs::exists(org / "brain.db"));
    // An entry such as data/org may exist, but it must be an empty directory; a stray file
    // directly under data fails as well.
    for (auto& e : fs::directory_iterator(data)) EXPECT_TRUE(dir_is_empty(e.path())) << e.path();
  }
}

TEST(E2eStartup, BindFailureNamesTheAddress) {
  TempDir dir;
  asio::io_context io;
  // Port 0 lets the system choose a port, and this constructor binds and listens at once. The
  // acceptor stays alive to the end of the test, so the server can't get the same address.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  unsigned short port = taken.local_endpoint().port();
  auto args = base_args(port, dir / "data");
  args.insert(args.end(), {"--token", "t"});
  ServerProcess server(dir.path(), args, {});
  EXPECT_EQ(server.exit_status(), 1);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test. The rest of the line is the system's error text and is left open.
  EXPECT_EQ(server.err().rfind("morvane-remote: bind 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << server.err();
  EXPECT_EQ(server.out().find("listening"), std::string::npos);
}

TEST(E2eStartup, OrgBrainExistsBeforeTheFirstRequestAndWarningsAreLogged) {
  TempDir dir;
  // An empty .git directory in a parent of the data directory is enough to trigger the warning.
  fs::create_directories(dir / "repo" / ".git");  // the data directory sits inside a work tree
  fs::path data = dir / "repo" / "data";
  fs::path org = dir / "org";
  // Another process can take a free port before the server binds it, so a failed start is retried
  // with a new port, up to five times.
  for (int attempt = 0; attempt < 5; ++attempt) {
    unsigned short port = free_port();
    auto args = base_args(port, data);
    args.insert(args.end(), {"--token", "t", "--org-brain", org.string()});
    ServerProcess server(dir.path(), args, {});
    if (!server.wait_ready(port)) continue;
    EXPECT_TRUE(fs::is_regular_file(org / "brain.db"));
    // The mask drops bits outside the permission set, such as setgid. What remains must be 0700,
    // so group and others have no access to the shared brain.
    EXPECT_EQ(fs::status(org).permissions() & fs::perms::all, fs::perms::owner_all);
    std::string out = server.out();
    EXPECT_NE(out.find(" WARN morvane_remote: data dir is inside a git repository \u2014 prefer a dir outside any repo "
                       "so brains aren't picked up by git tooling path=\"" + fs::canonical(data).string() + "\""),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(" WARN morvane_remote: shared org brain ENABLED \u2014 global_user memories are shared across "
                       "ALL repos on this server and merged into every repo's retrieval path=\"" +
                       fs::canonical(org).string() + "\""),
              std::string::npos);
    server.signal(SIGTERM);
    EXPECT_EQ(server.exit_status(), 0);
    // A successful attempt leaves the test here, so the failure after the loop is reached only
    // when all five starts failed.
    return;
  }
  FAIL() << "server did not start";
}

// A running plain server with one token.
class E2eShutdown : public ::testing::Test {
 protected:
  // Retries with a new port, as a chosen port may be taken before the bind. If all attempts fail,
  // the fatal failure keeps googletest from running the test body, so tests can rely on a ready
  // server at port_.
  void SetUp() override {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      auto args = base_args(port_, dir_ / "data");
      args.insert(args.end(), {"--token", "tok"});
      server_ = std::make_unique<ServerProcess>(dir_.path(), args, std::map<std::string, std::string>{});
      if (server_->wait_ready(port_)) return;
    }
    FAIL() << "server did not start: " << server_->err();
  }
  // Members are destroyed in reverse order, so the process object goes before the directory its
  // server works in.
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// One complete exchange leaves an HTTP/1.1 connection open with no request on it. The signal must
// end the server although the client never closes its side.
TEST_F(E2eShutdown, SigtermWhileIdleExitsZeroAndClosesKeptAliveConnections) {
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  std::string req = "GET /healthz HTTP/1.1\r\nhost: x\r\n\r\n";
  asio::write(idle, asio::buffer(req));
  char buf[512];
  std::size_t n = idle.read_some(asio::buffer(buf));
  ASSERT_NE(std::string(buf, n).find("200 OK"), std::string::npos);

  server_->signal(SIGTERM);
  // The time limit turns a server that waits for the idle client into a failure instead of a stuck
  // test run.
  EXPECT_EQ(server_->exit_status(HANG_GUARD), 0);
  boost::system::error_code ec;
  idle.read_some(asio::buffer(buf), ec);
  // Depending on how the socket is torn down, the client sees an orderly end of stream or a reset;
  // both show that the connection is closed.
  EXPECT_TRUE(ec == asio::error::eof || ec == asio::error::connection_reset) << ec.message();
}

// The request is held half sent across the signal: the body has 30 bytes, of which 10 go out
// before SIGTERM and 20 after. The server must wait for the rest, answer normally and then exit.
TEST_F(E2eShutdown, SigtermDuringASlowRequestDeliversTheReplyThenExitsZero) {
  const std::string body = R"({"id":1,"method":"initialize"})";
  std::string head = "POST /mcp/alpha HTTP/1.1\r\nhost: x\r\nauthorization: Bearer tok\r\nexpect: 100-continue\r\n"
                     "content-length: " + std::to_string(body.size()) + "\r\n\r\n";
  asio::io_context io;
  tcp::socket slow(io);
  slow.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  asio::write(slow, asio::buffer(head + body.substr(0, 10)));
  // Without this wait the signal could arrive before the server has read the header; the
  // connection would count as idle and be closed without a reply.
  ASSERT_EQ(read_interim_reply(slow), CONTINUE);

  server_->signal(SIGTERM);
  // A refused connection is the visible sign that the drain has begun, so the second signal below
  // is certain to arrive during it.
  EXPECT_TRUE(wait_until([&] { return !can_connect(port_); })) << "the drain closes the listener";
  server_->signal(SIGINT);  // a second signal during the drain is absorbed
  // An empty optional means the process was still running after 300 ms, so neither signal cut the
  // pending request short.
  EXPECT_FALSE(server_->exit_status(std::chrono::milliseconds(300)).has_value()) << "waits for the request";

  asio::write(slow, asio::buffer(body.substr(10)));
  boost::asio::streambuf reply;
  boost::system::error_code ec;
  // Reading into a streambuf has no length limit and stops only on an error, so ec is expected to
  // be set here; the reply text is what gets checked.
  asio::read(slow, reply, ec);  // until the server closes
  slow.close();
  std::string text(asio::buffers_begin(reply.data()), asio::buffers_end(reply.data()));
  EXPECT_EQ(text.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << text;
  // The reply tells the client that the connection won't be reused, since the server is about to
  // stop.
  EXPECT_NE(text.find("Connection: close"), std::string::npos);
  EXPECT_NE(text.find(R"({"id":1,"jsonrpc":"2.0","result":)"), std::string::npos);
  EXPECT_EQ(server_->exit_status(), 0);
  // Exactly one request was logged, so the connection probes made by can_connect were not counted
  // as requests.
  EXPECT_EQ(lines_with(server_->out(), "mcp request").size(), 1u);
}

TEST_F(E2eShutdown, CtrlCStopsTheServerToo) {
  server_->signal(SIGINT);
  EXPECT_EQ(server_->exit_status(HANG_GUARD), 0);
}

// ---- TLS ----

class E2eTls : public ::testing::Test {
 protected:
  // Builds every certificate and key file with the openssl command line. Order matters, because
  // later commands read files written by earlier ones, for example pkcs8.pem for each of the other
  // RSA forms.
  void SetUp() override {
    auto sh = [&](const std::string& cmd) {
      auto r = run_command("cd " + dir_.path().string() + " && " + cmd);
      // ASSERT_EQ returns from the lambda only, so the remaining commands still run; the recorded
      // fatal failure then keeps the test body from running.
      ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
    };
    sh("openssl req -x509 -newkey rsa:2048 -nodes -keyout pkcs8.pem -out rsa-cert.pem -days 2 -subj /CN=localhost");
    // This is the same key in another encoding, so it still matches rsa-cert.pem.
    sh("openssl rsa -in pkcs8.pem -traditional -out pkcs1.pem");
    sh("openssl ecparam -name prime256v1 -genkey -noout -out sec1.pem");
    sh("openssl req -x509 -key sec1.pem -out ec-cert.pem -days 2 -subj /CN=localhost");
    // This and the next command produce the two encrypted forms, the PKCS#8 container and the
    // traditional PEM with an encryption header.
    sh("openssl pkcs8 -topk8 -in pkcs8.pem -out encrypted.pem -passout pass:secret");
    sh("openssl rsa -in pkcs8.pem -traditional -aes256 -passout pass:secret -out legacy-encrypted.pem");
    // Either key is readable by itself; the file is meant to be refused because it holds two.
    sh("cat pkcs1.pem sec1.pem > two-keys.pem");
    // Holds certificate and key together, so one path can be given for both options.
    sh("cat rsa-cert.pem pkcs8.pem > combined.pem");
  }

  // Starts a TLS server; returns the process (already ended on failure).
  std::unique_ptr<ServerProcess> start(const std::string& cert, const std::string& key, unsigned short port) {
    auto args = base_args(port, dir_ / "data");
    args.insert(args.end(), {"--token", "tok", "--tls-cert", (dir_ / cert).string(), "--tls-key", (dir_ / key).string()});
    return std::make_unique<ServerProcess>(dir_.path(), args, std::map<std::string, std::string>{});
  }

  TempDir dir_;
};

TEST_F(E2eTls, EveryKeyFormLoadsAndBadKeyFilesAreRefusedBeforeBinding) {
  struct Case {
    std::string cert, key;
    // Three forms are used. Empty means the server must start, a text ending in "*" is matched as
    // a prefix of the cause, and other text must equal the whole cause.
    std::string cause;  // empty: starts
  };
  // The cases with exact text pin the server's own wording. Those with "*" leave open the part
  // after the star, so the test doesn't depend on the details reported there.
  const std::vector<Case> cases = {
      {"rsa-cert.pem", "pkcs8.pem", ""},
      {"rsa-cert.pem", "pkcs1.pem", ""},
      {"ec-cert.pem", "sec1.pem", ""},
      {"combined.pem", "combined.pem", ""},
      {"rsa-cert.pem", "two-keys.pem", "private key format not supported"},
      {"rsa-cert.pem", "rsa-cert.pem", "private key format not supported"},
      {"rsa-cert.pem", "encrypted.pem", "private key format not supported"},
      {"rsa-cert.pem", "legacy-encrypted.pem", "private key format not supported"},
      {"rsa-cert.pem", "sec1.pem", "*"},  // a key of another certificate
      {"pkcs8.pem", "pkcs8.pem", "*"},    // no certificate
      {"missing.pem", "pkcs8.pem", "failed to read from file `" + (dir_ / "missing.pem").string() + "`: *"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cert + " + " + c.key);
    unsigned short port = free_port();
    auto server = start(c.cert, c.key, port);
    if (c.cause.empty()) {
      ASSERT_TRUE(server->wait_ready(port)) << server->err();
      // The certificate is self-signed, so curl needs -k to accept it.
      auto r = run_command("curl -sk https://127.0.0.1:" + std::to_string(port) + "/healthz");
      EXPECT_EQ(r.output, "ok");
      EXPECT_NE(server->out().find("morvane-remote listening (https) addr=\"127.0.0.1:" + std::to_string(port)),
                std::string::npos);
      const auto signalled = std::chrono::steady_clock::now();
      server->signal(SIGTERM);
      EXPECT_EQ(server->exit_status(HANG_GUARD), 0);
      // The upper limit shows that an idle TLS server exits early; the last test in this file
      // checks the opposite bound with a request still open.
      EXPECT_LT(std::chrono::steady_clock::now() - signalled, remote::TLS_DRAIN_LIMIT)
          << "no open connection: no wait for the drain limit";
      continue;
    }
    // Refused before anything is bound, and without asking for a passphrase
    // (standard input is /dev/null; a prompt would fail differently or hang).
    EXPECT_EQ(server->exit_status(), 1);
    std::string err = server->err();
    std::string prefix = "morvane-remote: load TLS cert/key: ";
    EXPECT_EQ(err.rfind(prefix, 0), 0u) << err;
    if (c.cause.back() == '*') {
      // Drops the star and compares only that many characters. A bare "*" leaves an empty string,
      // so just the common prefix and the non-zero exit are checked.
      std::string fixed = c.cause.substr(0, c.cause.size() - 1);
      EXPECT_EQ(err.substr(prefix.size(), fixed.size()), fixed) << err;
    } else {
      EXPECT_EQ(err, prefix + c.cause + "\n");
    }
    EXPECT_EQ(server->out().find("listening"), std::string::npos);
    EXPECT_FALSE(can_connect(port));
  }
}

TEST_F(E2eTls, AlpnPrefersH2AndFallsBackToHttp11) {
  unsigned short port = free_port();
  auto server = start("rsa-cert.pem", "pkcs8.pem", port);
  ASSERT_TRUE(server->wait_ready(port)) << server->err();
  std::string target = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string offer, chosen;
  };
  // The third case lists http/1.1 first and still expects h2, which shows that the server's
  // preference decides and not the client's order.
  for (const Case& c : {Case{"h2,http/1.1", "h2"}, Case{"http/1.1", "http/1.1"}, Case{"http/1.1,h2", "h2"}}) {
    SCOPED_TRACE(c.offer);
    auto r = run_command("openssl s_client -connect " + target + " -alpn " + c.offer);
    EXPECT_NE(r.output.find("ALPN protocol: " + c.chosen), std::string::npos) << r.output;
  }
  // Limits the client to TLS 1.2, where the suite name shows the key exchange; TLS 1.3 suite names
  // don't include it.
  auto tls12 = run_command("openssl s_client -connect " + target + " -tls1_2 -brief");
  EXPECT_NE(tls12.output.find("ECDHE"), std::string::npos) << tls12.output;
  // AES128-SHA combines RSA key transport with AES in CBC mode. It is the only TLS 1.2 suite
  // offered, so a server without it can't complete the handshake.
  auto cbc = run_command("openssl s_client -connect " + target + " -tls1_2 -cipher AES128-SHA -brief");
  EXPECT_EQ(cbc.output.find("CONNECTION ESTABLISHED"), std::string::npos) << "no static-RSA or CBC suites";

  for (std::string flag : {"--http2", "--http1.1"}) {
    auto r = run_command("curl -sk " + flag + " -w \" %{http_version}\" -H \"Authorization: Bearer tok\" -d "
                         "\"{\\\"id\\\":1,\\\"method\\\":\\\"tools/list\\\"}\" https://" + target + "/mcp/alpha");
    // The -w option appends a space and the protocol version after the body. The last 2 characters
    // are therefore " 2" for HTTP/2, and the last 4 are " 1.1" for HTTP/1.1.
    EXPECT_EQ(r.output.substr(r.output.size() - (flag == "--http2" ? 2 : 4)), flag == "--http2" ? " 2" : " 1.1");
    // Both protocols must return the same start of the JSON body, so the tool listing doesn't
    // depend on the negotiated version.
    EXPECT_EQ(r.output.rfind(R"({"id":1,"jsonrpc":"2.0","result":{"tools":[)", 0), 0u);
  }
  server->signal(SIGTERM);
  EXPECT_EQ(server->exit_status(HANG_GUARD), 0);
}

// Complements the slow request test on plain HTTP: here the client never finishes, so the drain
// must end by its limit. The exit status is still 0, because cutting off such a request counts as
// a normal stop.
TEST_F(E2eTls, ShutdownClosesARequestStillOpenAfterTheDrainLimit) {
  unsigned short port = free_port();
  auto server = start("rsa-cert.pem", "pkcs8.pem", port);
  ASSERT_TRUE(server->wait_ready(port)) << server->err();

  asio::io_context io;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The server's certificate is self-signed, so verification would end the handshake before the
  // test gets to the drain.
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<tcp::socket> client(io, ctx);
  client.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  client.handshake(asio::ssl::stream_base::client);
  // A request whose body never completes keeps the connection busy, once
  // the server has read its header (a connection that has not shown a
  // request yet counts as idle, and a drain closes idle connections at once).
  std::string head = "POST /mcp/alpha HTTP/1.1\r\nhost: x\r\nauthorization: Bearer tok\r\nexpect: 100-continue\r\n"
                     "content-length: 100\r\n\r\n{";
  asio::write(client, asio::buffer(head));
  ASSERT_EQ(read_interim_reply(client), CONTINUE);

  // Taken before the signal is sent, so the measured time covers the whole drain and the lower
  // bound below can't fail through a late start of the clock.
  const auto signalled = std::chrono::steady_clock::now();
  server->signal(SIGTERM);
  EXPECT_EQ(server->exit_status(HANG_GUARD), 0) << "closes the request and stops cleanly";
  EXPECT_GE(std::chrono::steady_clock::now() - signalled, remote::TLS_DRAIN_LIMIT)
      << "the drain waits for the request until its limit";
  char buf[64];
  boost::system::error_code ec;
  client.read_some(asio::buffer(buf), ec);
  // Any error is accepted, since a TLS connection may end with a proper close, a truncated stream
  // or a reset.
  EXPECT_TRUE(ec) << "the connection was closed";
}

}  // namespace
}  // namespace morvane::e2e
