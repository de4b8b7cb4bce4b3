#include "remote/cli.h"

#include <gtest/gtest.h>

namespace morvane::remote {
namespace {

using Args = std::vector<std::string>;

Args serve(std::initializer_list<std::string> extra) {
  Args a = {"serve", "--data", "/srv/brains"};
  a.insert(a.end(), extra);
  return a;
}

TEST(CommandLine, DefaultsFillEveryField) {
  const CliOutcome r = parse_command_line(serve({}));
  ASSERT_TRUE(r.args) << r.err;
  const config::ServeArgs& a = *r.args;
  EXPECT_EQ(a.addr.address().to_string(), "127.0.0.1");
  EXPECT_EQ(a.addr.port(), 8787);
  EXPECT_EQ(a.data, "/srv/brains");
  EXPECT_TRUE(a.tokens.empty());
  EXPECT_FALSE(a.tokens_file);
  EXPECT_EQ(a.max_blocking_threads, 64u);
  EXPECT_EQ(a.rate_limit, 60u);
  EXPECT_FALSE(a.allow_public_http);
  EXPECT_FALSE(a.org_brain);
  EXPECT_FALSE(a.repos_file);
  EXPECT_FALSE(a.checkout_dir);
  EXPECT_FALSE(a.tls_cert);
  EXPECT_FALSE(a.tls_key);
  EXPECT_EQ(a.reranker, "jina-reranker-v1-tiny-en");
  EXPECT_FALSE(a.log);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.empty());
}

TEST(CommandLine, EveryOptionReachesItsField) {
  const CliOutcome r = parse_command_line(
      {"serve", "--addr=[::1]:9000", "--data=/d", "--token", "a", "--token=b,c", "--tokens-file", "/t.toml",
       "--max-blocking-threads", "0", "--rate-limit=4294967295", "--allow-public-http", "--org-brain", "/org",
       "--repos-file", "/r.toml", "--checkout-dir", "/co", "--tls-cert", "/c.pem", "--tls-key", "/k.pem",
       "--reranker", "off", "--log", "morvane_remote=debug"});
  ASSERT_TRUE(r.args) << r.err;
  const config::ServeArgs& a = *r.args;
  EXPECT_EQ(a.addr.address().to_string(), "::1");
  EXPECT_EQ(a.addr.port(), 9000);
  EXPECT_EQ(a.data, "/d");
  EXPECT_EQ(a.tokens, (std::vector<std::string>{"a", "b,c"}));  // one token per option, never split
  EXPECT_EQ(a.tokens_file, std::filesystem::path("/t.toml"));
  EXPECT_EQ(a.max_blocking_threads, 0u);  // start-up raises it to 1
  EXPECT_EQ(a.rate_limit, 4294967295u);
  EXPECT_TRUE(a.allow_public_http);
  EXPECT_EQ(a.org_brain, std::filesystem::path("/org"));
  EXPECT_EQ(a.repos_file, std::filesystem::path("/r.toml"));
  EXPECT_EQ(a.checkout_dir, std::filesystem::path("/co"));
  EXPECT_EQ(a.tls_cert, std::filesystem::path("/c.pem"));
  EXPECT_EQ(a.tls_key, std::filesystem::path("/k.pem"));
  EXPECT_EQ(a.reranker, "off");
  EXPECT_EQ(a.log, "morvane_remote=debug");
}

TEST(CommandLine, AcceptedAddresses) {
  struct Case {
    std::string addr, ip;
    unsigned short port;
  };
  for (const Case& c : std::vector<Case>{
           {"0.0.0.0:80", "0.0.0.0", 80},
           {"[::1]:9000", "::1", 9000},
           {"[::]:0", "::", 0},
           {"192.168.1.20:65535", "192.168.1.20", 65535},
           {"[fe80::1:2]:443", "fe80::1:2", 443},
       }) {
    const CliOutcome r = parse_command_line(serve({"--addr", c.addr}));
    ASSERT_TRUE(r.args) << c.addr << ": " << r.err;
    EXPECT_EQ(r.args->addr.address().to_string(), c.ip) << c.addr;
    EXPECT_EQ(r.args->addr.port(), c.port) << c.addr;
  }
  const CliOutcome scoped = parse_command_line(serve({"--addr", "[fe80::1%2]:80"}));
  ASSERT_TRUE(scoped.args) << scoped.err;
  EXPECT_EQ(scoped.args->addr.address().to_v6().scope_id(), 2u);
}

// argv -> exit status, stream, message.
TEST(CommandLine, ErrorsExitTwoWithMessageUsageAndHint) {
  struct Case {
    Args argv;
    std::string message;
  };
  const std::vector<Case> cases = {
      {serve({"--addr", "localhost:8787"}),
       "invalid value 'localhost:8787' for '--addr <ADDR>': invalid socket address syntax"},
      {serve({"--addr", "127.0.0.1"}), "invalid value '127.0.0.1' for '--addr <ADDR>': invalid socket address syntax"},
      {serve({"--addr", "::1:9000"}), "invalid value '::1:9000' for '--addr <ADDR>': invalid socket address syntax"},
      {serve({"--addr", "[fe80::1%eth0]:80"}),
       "invalid value '[fe80::1%eth0]:80' for '--addr <ADDR>': invalid socket address syntax"},
      {serve({"--addr", "1.2.3.4:+80"}), "invalid value '1.2.3.4:+80' for '--addr <ADDR>': invalid socket address syntax"},
      {serve({"--addr", "01.2.3.4:80"}), "invalid value '01.2.3.4:80' for '--addr <ADDR>': invalid socket address syntax"},
      {serve({"--addr", "127.0.0.1:65536"}),
       "invalid value '127.0.0.1:65536' for '--addr <ADDR>': invalid socket address syntax"},
      {serve({"--addr", "1.2.3.4:80", "--addr", "1.2.3.4:81"}),
       "the argument '--addr <ADDR>' cannot be used multiple times"},
      {{"serve"}, "the following required arguments were not provided:\n  --data <DATA>"},
      {{"serve", "--data", "/a", "--data", "/b"}, "the argument '--data <DATA>' cannot be used multiple times"},
      {{"serve", "--data="}, "a value is required for '--data <DATA>' but none was supplied"},
      {{"serve", "--data"}, "a value is required for '--data <DATA>' but none was supplied"},
      {serve({"--token", "--rate-limit", "5"}), "a value is required for '--token <TOKENS>' but none was supplied"},
      {serve({"--rate-limit", "4294967296"}),
       "invalid value '4294967296' for '--rate-limit <RATE_LIMIT>': number too large to fit in target type"},
      {serve({"--rate-limit", "ten"}),
       "invalid value 'ten' for '--rate-limit <RATE_LIMIT>': invalid digit found in string"},
      {serve({"--max-blocking-threads=-1"}),
       "invalid value '-1' for '--max-blocking-threads <MAX_BLOCKING_THREADS>': invalid digit found in string"},
      {serve({"--max-blocking-threads", "-1"}),
       "a value is required for '--max-blocking-threads <MAX_BLOCKING_THREADS>' but none was supplied"},
      {serve({"--allow-public-http", "--allow-public-http"}),
       "the argument '--allow-public-http' cannot be used multiple times"},
      {serve({"--allow-public-http=yes"}),
       "unexpected value 'yes' for '--allow-public-http' found; no more were expected"},
      {serve({"--repos-file", "/r.toml"}),
       "the following required arguments were not provided:\n  --checkout-dir <CHECKOUT_DIR>"},
      {serve({"--checkout-dir", "/co"}),
       "the following required arguments were not provided:\n  --repos-file <REPOS_FILE>"},
      {serve({"--tls-key", "/k.pem"}), "the following required arguments were not provided:\n  --tls-cert <TLS_CERT>"},
      {serve({"--tls-cert", "/c.pem"}), "the following required arguments were not provided:\n  --tls-key <TLS_KEY>"},
      {{"serve", "--tls-cert", "/c.pem"},
       "the following required arguments were not provided:\n  --data <DATA>\n  --tls-key <TLS_KEY>"},
      {serve({"--version"}), "unexpected argument '--version' found"},
      {serve({"-V"}), "unexpected argument '-V' found"},
      {serve({"--bogus"}), "unexpected argument '--bogus' found"},
      {serve({"--bogus=1"}), "unexpected argument '--bogus' found"},
      {serve({"extra"}), "unexpected argument 'extra' found"},
      {serve({"--", "--addr"}), "unexpected argument '--addr' found"},
      {serve({"--token", std::string("\xff")}), "invalid UTF-8 was detected in one or more arguments"},
      {{"start"}, "unrecognized subcommand 'start'"},
      {{"--data", "/x"}, "unexpected argument '--data' found"},
      {{"help", "start"}, "unrecognized subcommand 'start'"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const auto& a : c.argv) joined += a + " ";
    const CliOutcome r = parse_command_line(c.argv);
    EXPECT_FALSE(r.args) << joined;
    EXPECT_EQ(r.exit_code, 2) << joined;
    EXPECT_TRUE(r.out.empty()) << joined;
    const bool top = c.argv[0] != "serve";
    const std::string usage =
        top ? "Usage: morvane-remote <COMMAND>" : "Usage: morvane-remote serve [OPTIONS] --data <DATA>";
    EXPECT_EQ(r.err, "error: " + c.message + "\n\n" + usage + "\n\nFor more information, try '--help'.\n")
        << joined;
  }
}

TEST(CommandLine, HelpVersionAndNoArguments) {
  struct Case {
    Args argv;
    int status;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{}, 2, "", top_level_help()},
      {{"--version"}, 0, "morvane-remote 1.5.1\n", ""},
      {{"-V"}, 0, "morvane-remote 1.5.1\n", ""},
      {{"--help"}, 0, top_level_help(), ""},
      {{"-h"}, 0, top_level_help(), ""},
      {{"help"}, 0, top_level_help(), ""},
      {{"help", "serve"}, 0, serve_help(), ""},
      {{"serve", "--help"}, 0, serve_help(), ""},
      {{"serve", "-h"}, 0, serve_help(), ""},
      // Help wins over later mistakes, as it is acted on when met.
      {{"serve", "--help", "--bogus"}, 0, serve_help(), ""},
  };
  for (const Case& c : cases) {
    const CliOutcome r = parse_command_line(c.argv);
    EXPECT_FALSE(r.args);
    EXPECT_EQ(r.exit_code, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CommandLine, HelpTextsShowNamesDefaultsAndAbout) {
  const std::string top = top_level_help();
  EXPECT_EQ(top.rfind("Server-hosted Morvane brain over HTTP MCP (repo-keyed).\n", 0), 0u);
  EXPECT_NE(top.find("serve  Serve the HTTP MCP brain"), std::string::npos);
  EXPECT_NE(top.find("-V, --version"), std::string::npos);

  const std::string h = serve_help();
  EXPECT_EQ(h.rfind("Serve the HTTP MCP brain\n", 0), 0u);
  const std::vector<std::string> in_order = {
      "--addr <ADDR>\n          Address to bind, e.g. 127.0.0.1:8787\n\n          [default: 127.0.0.1:8787]",
      "--data <DATA>\n          Directory holding one brain per repo (`<data>/<repo-id>/.morvane/`). Should live "
      "OUTSIDE any git repository\n",
      "--token <TOKENS>",
      "--tokens-file <TOKENS_FILE>\n          TOML file of tokens: `global = [..]` plus a `[per_repo]` map",
      "--max-blocking-threads <MAX_BLOCKING_THREADS>",
      "[default: 64]",
      "--rate-limit <RATE_LIMIT>\n          Per-token request rate limit (requests/minute). `0` disables it\n\n"
      "          [default: 60]",
      "--allow-public-http\n",
      "--org-brain <ORG_BRAIN>",
      "--repos-file <REPOS_FILE>\n          Enable server-side ingest from a TOML file registering repo-id \u2192 git "
      "URL",
      "--checkout-dir <CHECKOUT_DIR>",
      "--tls-cert <TLS_CERT>",
      "--tls-key <TLS_KEY>\n          TLS private key (PEM). Pair with --tls-cert\n",
      "--reranker <RERANKER>",
      "[default: jina-reranker-v1-tiny-en]",
      "--log <LOG>",
      "(else `RUST_LOG` / `MORVANE_LOG`)",
  };
  std::size_t at = 0;
  for (const std::string& piece : in_order) {
    const std::size_t found = h.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece;
    at = found + 1;
  }
}

}  // namespace
}  // namespace morvane::remote
