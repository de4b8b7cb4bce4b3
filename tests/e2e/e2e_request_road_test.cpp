// The request road against the real binary: raw requests in, status, body,
// session echo, counter delta and the "mcp request" log line out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e_support.h"

namespace morvane::e2e {
namespace {

using nlohmann::json;

// The outcome labels a reply can be counted under. `counters()` reads these and the table compares
// each of them, so a label left out of this list would go unchecked, even when a request raised it
// by mistake.
const char* OUTCOMES[] = {"ok", "unauthorized", "forbidden", "rate_limited", "bad_request", "error"};

// Each test gets its own directory, port and server process, so counters start afresh and no brain
// is left over from another test. Nothing runs until `start()` is called, which lets a test choose
// its own flags first.
class E2eRoad : public ::testing::Test {
 protected:
  // Starts a server on a free port (retrying when another test took it).
  void start(std::vector<std::string> extra = {}) {
    // One token for all repositories and one for each of three. The split lets a row present a
    // valid token to the wrong repository (`alpha-tok` on beta gives 403, not 401) and lets gamma
    // try shared writes that need the global token.
    write_file(dir_ / "tokens.toml",
               "global = [\"global-tok\"]\n[per_repo]\nalpha = [\"alpha-tok\"]\nbeta = [\"beta-tok\"]\n"
               "gamma = [\"gamma-tok\"]\n");
    // The number from `free_port()` is not reserved: another process can bind it before the server
    // does. Each attempt therefore picks a new port and replaces the previous process object.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      std::vector<std::string> args = {"serve", "--addr", "127.0.0.1:" + std::to_string(port_), "--data",
                                       (dir_ / "data").string(), "--tokens-file", (dir_ / "tokens.toml").string(),
                                       "--reranker", "off"};
      // Appended after the fixed arguments, so a test adds flags such as `--rate-limit` without
      // repeating the address, data and token settings.
      args.insert(args.end(), extra.begin(), extra.end());
      server_ = std::make_unique<ServerProcess>(dir_.path(), args, std::map<std::string, std::string>{});
      if (server_->wait_ready(port_)) return;
      // Only a failed bind is worth another port. Other startup errors would come back on each
      // attempt, so the loop ends and the failure message shows the server's stderr.
      if (server_->err().find("bind ") == std::string::npos) break;
    }
    FAIL() << "server did not start: " << server_->err();
  }

  // Reads the outcome counters through a real GET /metrics. The table calls this before and after
  // each request and compares the difference, which works only because the scrape itself moves
  // none of these counters.
  std::map<std::string, std::uint64_t> counters() {
    HttpReply r = raw_exchange(port_, http_request("GET", "/metrics", {}, ""));
    std::map<std::string, std::uint64_t> m;
    for (const char* o : OUTCOMES) m[o] = counter_value(r.body, o);
    return m;
  }

  // Declared before `server_` and so destroyed after it: the directory holding the server's data
  // and token file outlives the process object.
  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// A valid request of exactly `size` bytes, filled up inside a JSON string. The fixed text takes 37
// + 2 bytes, so `pad_to(2097152)` holds 2097113 times 'x'. `size` must be at least 39, because the
// unsigned subtraction would wrap below that.
std::string pad_to(std::size_t size) {
  std::string head = R"({"id":1,"method":"tools/list","pad":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The request object is itself the first level, so only `depth - 1` arrays go inside it:
// `nested(127)` has 126 opening brackets and `nested(128)` has 127. `depth` must be at least 2,
// since 1 leaves `params` without a value.
std::string nested(std::size_t depth) {
  return R"({"id":1,"method":"tools/list","params":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         "}";
}

// Both arguments are pasted in unescaped: `args` must be JSON text, and a JSON escape in `tool`
// reaches the server as an escape, which the row with a NUL in the tool name uses. The id 11 is
// the one the expected replies repeat.
std::string call(const std::string& tool, const std::string& args) {
  return R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args +
         "}}";
}

// One exchange and everything that must follow from it. The fields are filled by position, so the
// two with defaults stay last and most rows leave them out.
struct Row {
  std::string name;
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  unsigned status;
  std::string body_expect;  // exact; "prefix:" + text for a prefix; "*" for anything
  // Decides more than the counter: a non-empty value also means that the reply must echo the
  // session id and that one log line must appear. An empty one means that none of this may happen.
  std::string outcome;      // counter and log outcome; "" for neither
  std::string log_repo;     // repo field expected in the log line
  // When set, sent as they are instead of a request built from the fields
  // above, one piece after another; `close_after` closes the sending side
  // then. Status 0: the server closes the connection with no reply (or with
  // a 400).
  std::vector<std::string> raw_pieces = {};
  // Separates a client that hangs up from one that is merely slow: the same cut-off chunk must end
  // without a normal reply when the sending side closes, and must be served when the missing bytes
  // follow.
  bool close_after = false;
};

TEST_F(E2eRoad, RawRequestTable) {
  start();
  ASSERT_NE(server_, nullptr);
  // The name `.morvane` is where a brain's directory goes. A plain file there makes creating the
  // brain fail, which gives the 500 row its cause.
  fs::create_directories(dir_ / "data" / "broken");
  write_file(dir_ / "data" / "broken" / ".morvane", "not a directory");

  const std::string LIST = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
  // Holds a byte that is not valid UTF-8, so the echo has to return the header as raw bytes. The
  // '-' after `\xff` also ends the hex escape, which would otherwise take in following hex digits.
  const std::pair<std::string, std::string> SESSION = {"mcp-session-id", "sess-\xff-42"};
  // Takes the whole header value, not just the token, so that rows can also send another scheme,
  // odd letter case, extra blanks or no token at all.
  auto bearer = [](const std::string& t) { return std::pair<std::string, std::string>{"authorization", t}; };
  auto nul_fault = [](std::size_t line, std::size_t column) {
    return R"({"error":{"code":-32700,"message":"parse error: parse error at line )" + std::to_string(line) +
           ", column " + std::to_string(column) + R"(: unexpected NUL byte"},"id":null,"jsonrpc":"2.0"})";
  };
  // Chunk sizes are written in hexadecimal: the 46 bytes of `LIST` are announced as `2e`. A
  // decimal 46 would be read as 70 bytes.
  auto hex = [](std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  // A chunked request to a route that reads its body, up to its last chunk.
  const std::string chunked = "POST /mcp/alpha HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer alpha-tok\r\n"
                              "mcp-session-id: sess-\xff-42\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              hex(LIST.size()) + "\r\n" + LIST + "\r\n";

  // The rows run in this order against one server and share its data directory, so brains made by
  // earlier rows remain. The checks after the loop need `notified` and `gamma` to have no
  // directory: a new row that succeeds on either would break them. Rows that reach the road must
  // send `SESSION`, because its echo is checked for each of them.
  const std::vector<Row> rows = {
      {"health", "GET", "/healthz", {}, "", 200, "ok", "", ""},
      {"metrics post", "POST", "/metrics", {}, "", 405, "", "", ""},
      {"mcp get", "GET", "/mcp/alpha", {bearer("Bearer alpha-tok")}, "", 405, "", "", ""},
      {"mcp no segment", "POST", "/mcp/", {bearer("Bearer alpha-tok")}, LIST, 404, "", "", ""},
      {"mcp two segments", "POST", "/mcp/alpha/x", {bearer("Bearer alpha-tok")}, LIST, 404, "", "", ""},
      {"unknown path", "GET", "/nope", {}, "", 404, "", "", ""},
      {"refused id before auth", "POST", "/mcp/.git", {SESSION}, LIST, 400,
       R"({"error":"repo id may not start with '.'"})", "bad_request", ".git"},
      {"no authorization", "POST", "/mcp/alpha", {SESSION}, LIST, 401, R"({"error":"unauthorized"})", "unauthorized",
       "alpha"},
      {"basic scheme", "POST", "/mcp/alpha", {SESSION, bearer("Basic YWxwaGEtdG9r")}, LIST, 401,
       R"({"error":"unauthorized"})", "unauthorized", "alpha"},
      {"bearer and nothing", "POST", "/mcp/alpha", {SESSION, bearer("Bearer")}, LIST, 401,
       R"({"error":"unauthorized"})", "unauthorized", "alpha"},
      {"non-ascii byte in authorization", "POST", "/mcp/alpha", {SESSION, bearer("Bearer alpha-tok\xc3\xa9")}, LIST,
       401, R"({"error":"unauthorized"})", "unauthorized", "alpha"},
      {"other repo's token", "POST", "/mcp/beta", {SESSION, bearer("Bearer alpha-tok")}, LIST, 403,
       R"({"error":"forbidden for this repo"})", "forbidden", "beta"},
      {"scheme case and blanks", "POST", "/mcp/alpha", {SESSION, bearer("BEARER   alpha-tok  ")}, LIST, 200,
       "prefix:{\"id\":7,\"jsonrpc\":\"2.0\",\"result\":{\"tools\":[", "ok", "alpha"},
      {"not json", "POST", "/mcp/alpha", {SESSION, bearer("Bearer alpha-tok")}, "{nope", 400,
       "prefix:{\"error\":{\"code\":-32700,\"message\":\"parse error: ", "bad_request", "alpha"},
      {"batch", "POST", "/mcp/alpha", {SESSION, bearer("Bearer alpha-tok")}, "[" + LIST + "]", 400,
       "prefix:{\"error\":{\"code\":-32700,", "bad_request", "alpha"},
      {"notification creates no brain", "POST", "/mcp/notified", {SESSION, bearer("Bearer global-tok")},
       R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"morvane_brain_status"}})", 202, "", "ok",
       "notified"},
      {"user-wide write, spaced mixed case", "POST", "/mcp/gamma", {SESSION, bearer("Bearer gamma-tok")},
       call("morvane_brain_memory_add", R"({"scope":" Global_User ","text":"t"})"), 403,
       R"({"error":{"code":-32000,"message":"shared org/user memory writes require a global token"},"id":11,"jsonrpc":"2.0"})",
       "forbidden", "gamma"},
      {"user-wide write, hyphen alias", "POST", "/mcp/gamma", {SESSION, bearer("Bearer gamma-tok")},
       call("morvane_brain_memory_add", R"({"scope":"global-user","text":"t"})"), 403,
       R"({"error":{"code":-32000,"message":"shared org/user memory writes require a global token"},"id":11,"jsonrpc":"2.0"})",
       "forbidden", "gamma"},
      {"benchmark outcome with a per-repo token", "POST", "/mcp/gamma", {SESSION, bearer("Bearer gamma-tok")},
       call("morvane_benchmark_record_outcome", "{}"), 403,
       "prefix:{\"error\":{\"code\":-32000,\"message\":\"shared org/user", "forbidden", "gamma"},
      {"project write reaches the write gate", "POST", "/mcp/alpha", {SESSION, bearer("Bearer alpha-tok")},
       call("morvane_brain_memory_add", R"({"scope":"project","text":"t"})"), 200,
       "prefix:{\"error\":{\"code\":-32000,", "ok", "alpha"},
      {"ingest tool without ingest", "POST", "/mcp/alpha", {SESSION, bearer("Bearer alpha-tok")},
       call("morvane_brain_ingest_repo", "{}"), 200,
       R"({"error":{"code":-32000,"message":"tool `morvane_brain_ingest_repo` is not available in remote mode"},"id":11,"jsonrpc":"2.0"})",
       "ok", "alpha"},
      {"unsupported method", "POST", "/mcp/alpha", {SESSION, bearer("Bearer alpha-tok")},
       R"({"id":"x","method":"resources/list"})", 200,
       R"({"error":{"code":-32000,"message":"unsupported MCP method `resources/list`"},"id":"x","jsonrpc":"2.0"})", "ok",
       "alpha"},
      {"brain creation fails", "POST", "/mcp/broken", {SESSION, bearer("Bearer global-tok")}, LIST, 500,
       "prefix:{\"error\":{\"code\":-32603,\"message\":\"init brain: ", "error", "broken"},
      {"capitals logged as received", "POST", "/mcp/MyRepo", {SESSION, bearer("Bearer global-tok")}, LIST, 200, "*",
       "ok", "MyRepo"},
      {"body of exactly 2 MiB", "POST", "/mcp/alpha", {SESSION, bearer("Bearer alpha-tok")}, pad_to(2097152), 200,
       "prefix:{\"id\":1,", "ok", "alpha"},
      {"body over 2 MiB", "POST", "/mcp/alpha", {SESSION, bearer("Bearer alpha-tok")}, pad_to(2097153), 413, "*", "",
       ""},
      {"nesting 127", "POST", "/mcp/alpha", {SESSION, bearer("Bearer alpha-tok")}, nested(127), 200, "*", "ok",
       "alpha"},
      {"nesting 128", "POST", "/mcp/alpha", {SESSION, bearer("Bearer alpha-tok")}, nested(128), 400,
       "prefix:{\"error\":{\"code\":-32700,", "bad_request", "alpha"},
      {"body starting with a byte-order mark", "POST", "/mcp/alpha", {SESSION, bearer("Bearer alpha-tok")},
       "\xEF\xBB\xBF" + LIST, 400, "prefix:{\"error\":{\"code\":-32700,\"message\":\"parse error: ", "bad_request",
       "alpha"},
      // The body is read whole by its length: a NUL byte is no end of it.
      {"NUL after the request", "POST", "/mcp/alpha", {SESSION, bearer("Bearer alpha-tok")},
       LIST + std::string(1, '\0') + "garbage{{{", 400, nul_fault(1, LIST.size() + 1), "bad_request", "alpha"},
      {"NUL inside the request", "POST", "/mcp/alpha", {SESSION, bearer("Bearer alpha-tok")},
       "{\"id\":7,\n" + std::string(1, '\0') + R"("method":"tools/list"})", 400, nul_fault(2, 1), "bad_request",
       "alpha"},
      // A NUL in a text is passed on whole.
      {"tool name holding a NUL", "POST", "/mcp/alpha", {SESSION, bearer("Bearer alpha-tok")},
       call("nope\\u0000tail", "{}"), 200,
       R"({"error":{"code":-32000,"message":"tool `nope\u0000tail` is not available in remote mode"},"id":11,"jsonrpc":"2.0"})",
       "ok", "alpha"},
      {"method holding a NUL", "POST", "/mcp/alpha", {SESSION, bearer("Bearer alpha-tok")},
       R"({"id":"x","method":"a\u0000b"})", 200,
       R"({"error":{"code":-32000,"message":"unsupported MCP method `a\u0000b`"},"id":"x","jsonrpc":"2.0"})", "ok",
       "alpha"},
      {"absolute-form target", "GET", "http://127.0.0.1:8787/healthz", {}, "", 200, "ok", "", ""},
      {"absolute-form target with a query", "GET", "HTTP://example.invalid/healthz?x=1", {}, "", 200, "ok", "", ""},
      {"absolute-form target to the road", "POST", "http://127.0.0.1/mcp/alpha", {SESSION, bearer("Bearer alpha-tok")},
       LIST, 200, "prefix:{\"id\":7,", "ok", "alpha"},
      // Chunked bodies cut short at the last chunk: the connection ends, the
      // server lives on (each of these once ended the process).
      {"last chunk cut short, then closed", "", "", {}, "", 0, "", "", "", {chunked + "0\r\n\r"}, true},
      {"last-chunk line, then closed", "", "", {}, "", 0, "", "", "", {chunked + "0\r\n"}, true},
      {"last chunk cut short, then completed", "", "", {}, "", 200, "prefix:{\"id\":7,", "ok", "alpha",
       {chunked + "0\r\n\r", "\n"}},
      {"last-chunk line, then the rest", "", "", {}, "", 200, "prefix:{\"id\":7,", "ok", "alpha",
       {chunked + "0\r\n", "\r\n"}},
      {"road: last chunk cut short, then closed", "", "", {}, "", 0, "", "", "",
       {"POST /mcp/alpha HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer alpha-tok\r\nTransfer-Encoding: chunked\r\n\r\n" +
        hex(LIST.size()) + "\r\n" + LIST + "\r\n0\r\n\r"},
       true},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Taken before the request, as are the log lines below: the server is shared by all rows, so
    // only the change caused by this row means anything.
    auto before = counters();
    std::size_t logs_before = lines_with(server_->out(), "mcp request").size();
    HttpReply r = row.raw_pieces.empty()
                      ? raw_exchange(port_, http_request(row.method, row.path, row.headers, row.body))
                      : raw_pieces_exchange(port_, row.raw_pieces, row.close_after);
    // Raw rows whose request never became complete. Either no reply or a 400 will do, but the
    // process must still answer on a new connection, and the broken request must leave no trace in
    // counters or log.
    if (row.status == 0) {
      EXPECT_TRUE(!r.ok || r.status == 400) << r.status;
      EXPECT_EQ(raw_exchange(port_, http_request("GET", "/healthz", {}, "")).body, "ok") << "the server lives on";
      auto after = counters();
      for (const char* o : OUTCOMES) EXPECT_EQ(after[o], before[o]) << o;
      EXPECT_EQ(lines_with(server_->out(), "mcp request").size(), logs_before);
      continue;
    }
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, row.status);
    EXPECT_TRUE(r.headers.count("date")) << "every reply carries a Date";
    if (row.body_expect.rfind("prefix:", 0) == 0) {
      // Drops the 7 characters of `prefix:`. Comparing a cut of the same length also copes with a
      // reply shorter than the expected text, which then simply differs.
      std::string prefix = row.body_expect.substr(7);
      EXPECT_EQ(r.body.substr(0, prefix.size()), prefix) << r.body.substr(0, 300);
    } else if (row.body_expect != "*") {
      EXPECT_EQ(r.body, row.body_expect);
    }
    // From here on the outcome alone tells whether the request was handled as an MCP call. A 404,
    // a 405 or the 413 leaves it empty, even under `/mcp/`.
    bool on_road = !row.outcome.empty();
    if (on_road) {
      ASSERT_TRUE(r.headers.count("mcp-session-id"));
      EXPECT_EQ(r.headers["mcp-session-id"], "sess-\xff-42");
    } else {
      EXPECT_EQ(r.headers.count("mcp-session-id"), 0u);
    }
    auto after = counters();
    for (const char* o : OUTCOMES) {
      // Exactly one counter may move, and by one, so counting a request twice or under a second
      // label fails too. The values are unsigned: a counter that went down would wrap to a huge
      // difference and fail as well.
      EXPECT_EQ(after[o] - before[o], on_road && row.outcome == o ? 1u : 0u) << o;
    }
    auto logs = lines_with(server_->out(), "mcp request");
    // There is no wait here, so the line has to be written by the time the reply and the metrics
    // scrape are done. Stopping on a mismatch also keeps `logs.back()` below from being called on
    // an empty list.
    ASSERT_EQ(logs.size() - logs_before, on_road ? 1u : 0u);
    if (on_road) {
      // The text stops at `latency_ms=` because the number after it differs from run to run. The
      // repository name is the one from the path, with its capitals.
      std::string want = "mcp request repo=\"" + row.log_repo + "\" status=" + std::to_string(row.status) +
                         " outcome=\"" + row.outcome + "\" latency_ms=";
      EXPECT_NE(logs.back().find(want), std::string::npos) << logs.back();
    }
  }

  EXPECT_FALSE(fs::exists(dir_ / "data" / "notified")) << "a notification creates no brain";
  EXPECT_FALSE(fs::exists(dir_ / "data" / "gamma")) << "a refused user-wide write creates no brain";
  // The row sent `MyRepo`: the log keeps that spelling while the directory on disk is in lower
  // case.
  EXPECT_TRUE(fs::exists(dir_ / "data" / "myrepo" / ".morvane" / "brain.db"));
  EXPECT_TRUE(fs::exists(dir_ / "data" / "alpha" / ".morvane" / "brain.db"));

  // After all the malformed requests above, the server must still shut down in order: death by a
  // signal or an error code fails here.
  server_->signal(SIGTERM);
  EXPECT_EQ(server_->exit_status(), 0);
}

// A project.toml that is no TOML, of the kinds that once ended the whole
// server: its own repository's status and config show answer, the server
// lives on and other repositories are served.
TEST_F(E2eRoad, AProjectFileThatIsNoTomlFailsOnlyItsRepository) {
  start();
  ASSERT_NE(server_, nullptr);
  // Uses the global token so that one helper can reach both the damaged repository and the healthy
  // one.
  auto post = [&](const std::string& repo, const std::string& body) {
    return raw_exchange(port_, http_request("POST", "/mcp/" + repo, {{"authorization", "Bearer global-tok"}}, body));
  };
  // Unwraps two layers: the reply is JSON, and the tool's result is a JSON document held as a
  // string in its first content item. An error reply has no `result`, so `at` throws and the test
  // fails.
  auto payload = [](const HttpReply& r) {
    return json::parse(json::parse(r.body).at("result").at("content").at(0).at("text").get<std::string>());
  };
  // This first call creates the brain together with its project file. The check that the file
  // exists then proves that the loop overwrites the path the server uses, not a stray one.
  ASSERT_EQ(post("alpha", call("morvane_brain_status", "{}")).status, 200u);
  const fs::path project_file = dir_ / "data" / "alpha" / ".morvane" / "project.toml";
  ASSERT_TRUE(fs::exists(project_file));

  const std::string documents[] = {
      "[!]\n", "[=]\n", "[ #]\n", "[[,]]\n", "\xEF\xBB\xBF[\n", "a = [}\n", "a = [1,}\n",
      "x = 1979-05-27T!7:32:00Z\n", "[X \xC2\xA1]\n", "[X \xEF\xB7\x90]\n", "\xD0\xBA = 1\n",
  };
  // The file is replaced while the server runs, with no restart in between, so each call has to
  // read the current text. The comparison with `raw` would expose a copy kept from the previous
  // document.
  for (const std::string& text : documents) {
    SCOPED_TRACE(text);
    write_file(project_file, text);
    HttpReply status = post("alpha", call("morvane_brain_status", "{}"));
    ASSERT_EQ(status.status, 200u) << status.body;
    // The default is the opposite of the expected value, so a reply without the field fails
    // instead of passing unnoticed.
    EXPECT_EQ(payload(status).value("initialized", true), false) << status.body;
    HttpReply shown = post("alpha", call("morvane_brain_config_show", "{}"));
    ASSERT_EQ(shown.status, 200u) << shown.body;
    // With no parsed config to show, the answer gives null and hands back the file's text
    // unchanged, so its owner can still see what is in it.
    EXPECT_TRUE(payload(shown).at("config").is_null()) << shown.body;
    EXPECT_EQ(payload(shown).at("raw"), text);
  }
  HttpReply other = post("beta", call("morvane_brain_status", "{}"));
  ASSERT_EQ(other.status, 200u);
  EXPECT_EQ(payload(other).at("initialized"), true) << other.body;
  // A wait of zero milliseconds only asks whether the process has ended; no value means that it is
  // still running.
  EXPECT_FALSE(server_->exit_status(std::chrono::milliseconds(0)).has_value()) << server_->err();
}

TEST_F(E2eRoad, RateLimitedReplyEchoesTheSession) {
  // A limit of 1 lets the first call through and leaves nothing for the second with the same
  // token, so the refusal needs no timing or burst of requests.
  start({"--rate-limit", "1"});
  ASSERT_NE(server_, nullptr);
  const std::string LIST = R"({"id":1,"method":"tools/list"})";
  auto first = raw_exchange(port_, http_request("POST", "/mcp/alpha", {{"authorization", "Bearer alpha-tok"}}, LIST));
  EXPECT_EQ(first.status, 200);
  auto second = raw_exchange(
      port_, http_request("POST", "/mcp/alpha", {{"authorization", "Bearer alpha-tok"}, {"mcp-session-id", "s-2"}}, LIST));
  EXPECT_EQ(second.status, 429);
  EXPECT_EQ(second.body, R"({"error":"rate limited"})");
  EXPECT_EQ(second.headers["mcp-session-id"], "s-2");
  // The scrape carries no token and still gets its answer after the limit is spent. It must show
  // the one refusal, not the served call.
  EXPECT_EQ(counters()["rate_limited"], 1u);
}

TEST_F(E2eRoad, CurlSpeaksHttp2PriorKnowledgeAndHttp11) {
  start();
  ASSERT_NE(server_, nullptr);
  std::string base = "http://127.0.0.1:" + std::to_string(port_);
  struct CurlCase {
    std::string flag;
    std::string version;
  };
  for (const CurlCase& c : {CurlCase{"--http2-prior-knowledge", "2"}, CurlCase{"--http1.1", "1.1"}}) {
    SCOPED_TRACE(c.flag);
    // `-w` prints after the body, so one string checks three things: body `ok`, protocol version
    // and status, as in `ok 2 200`. The version proves that curl did not fall back to another
    // protocol.
    auto health = run_command("curl -s " + c.flag + " -w \" %{http_version} %{http_code}\" " + base + "/healthz");
    EXPECT_EQ(health.output, "ok " + c.version + " 200");
    // `-D -` writes the reply's headers to the same output as the body, so the searches below
    // cover both. The doubled escapes leave `\"` for the shell, which passes plain quotes on to
    // curl, and `-d` makes the request a POST.
    auto mcp = run_command("curl -s " + c.flag +
                           " -H \"Authorization: Bearer alpha-tok\" -H \"mcp-session-id: s9\" -D - -d "
                           "\"{\\\"id\\\":3,\\\"method\\\":\\\"initialize\\\"}\" " +
                           base + "/mcp/alpha");
    EXPECT_EQ(mcp.status, 0);
    // The two protocols print different status lines: HTTP/2 has no minor version. The header
    // search after it is case-sensitive, so the session header's name must be in lower case over
    // HTTP/1.1 too.
    EXPECT_NE(mcp.output.find(c.version == "2" ? "HTTP/2 200" : "HTTP/1.1 200"), std::string::npos) << mcp.output;
    EXPECT_NE(mcp.output.find("mcp-session-id: s9"), std::string::npos) << mcp.output;
    EXPECT_NE(mcp.output.find(R"({"id":3,"jsonrpc":"2.0","result":{)"), std::string::npos);
  }
}

}  // namespace
}  // namespace morvane::e2e
