// Driving the real morvane-remote binary: a private temporary directory, a
// free loopback port, the server as a child process with its output in
// files, raw HTTP/1.1 exchanges and external commands (curl, openssl).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait_until.h"

extern char** environ;

namespace morvane::e2e {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

inline fs::path server_binary() { return fs::path(MORVANE_BINARY_DIR) / "morvane-remote"; }

using morvane::testing::TempDir;

inline void write_file(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port that was free a moment ago (the kernel's choice for port 0).
inline unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

inline bool can_connect(unsigned short port) {
  asio::io_context io;
  tcp::socket s(io);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// Runs a shell command with a time limit; returns its exit status and
// standard output (standard error goes to standard output too).
struct CommandResult {
  int status = -1;
  std::string output;
};

inline CommandResult run_command(const std::string& command) {
  CommandResult r;
  std::string full = "timeout 30 sh -c '" + command + "' 2>&1 </dev/null";
  // Quote the command for sh -c: the commands here hold no single quotes.
  FILE* p = popen(full.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The server as a child process. Standard output and error go to files in
// `dir`; the environment is the test's own with the given changes
// (an empty value removes a variable). A non-empty `launcher` is a command
// that runs the server as its last arguments (e.g. prlimit with limits, which
// then executes the server in the same process).
class ServerProcess {
 public:
  ServerProcess(const fs::path& dir, std::vector<std::string> args, std::map<std::string, std::string> env_changes,
                std::vector<std::string> launcher = {})
      : out_(dir / ("server-" + std::to_string(counter()++) + ".out")), err_(out_.string() + ".err") {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Never fetch models, never touch the real home folder.
    env["MORVANE_BRAIN_EMBEDDER"] = "off";
    env["HOME"] = dir.string();
    env["HF_HOME"] = (dir / "hf").string();
    env.erase("MORVANE_REMOTE_TOKEN");
    env.erase("MORVANE_LOG");
    env.erase("RUST_LOG");
    for (auto& [k, v] : env_changes) {
      if (v.empty()) env.erase(k); else env[k] = v;
    }
    std::vector<std::string> env_strings;
    for (auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> argv_strings = launcher;
    argv_strings.push_back(server_binary().string());
    for (auto& a : args) argv_strings.push_back(a);
    std::vector<char*> argv;
    for (auto& s : argv_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("spawn morvane-remote failed");
  }

  ~ServerProcess() {
    if (!exited_) {
      ::kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
  }

  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Waits (at most the hang guard) until `port` accepts connections; false
  // when the process ended first or time ran out.
  bool wait_ready(unsigned short port) {
    const auto end = std::chrono::steady_clock::now() + morvane::testing::HANG_GUARD;
    while (std::chrono::steady_clock::now() < end) {
      if (exit_status(std::chrono::milliseconds(0))) return false;
      if (can_connect(port)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit status once the process has ended within `limit` (-1 for a
  // death by signal), else nullopt.
  std::optional<int> exit_status(std::chrono::milliseconds limit = morvane::testing::HANG_GUARD) {
    if (exited_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int st = 0;
      pid_t r = waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        if (WIFSIGNALED(st)) signal_ = WTERMSIG(st);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // The signal that ended the process (0 when it exited or still runs),
  // once exit_status() has seen it end.
  int end_signal() const { return signal_; }

  std::string out() const { return read_file(out_); }
  std::string err() const { return read_file(err_); }

 private:
  static int& counter() {
    static int c = 0;
    return c;
  }
  fs::path out_, err_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = -1;
  int signal_ = 0;
};

// Starts a server that offers the write tools, on the brains under `data`
// with the tokens in `tokens_file`, on a free port (retrying when another
// test took it); its output goes to files in `dir` and a non-empty
// `launcher` runs it (see ServerProcess). Fails the test when it does not
// start for another reason, `server` then holding the last attempt.
inline void start_write_server(const fs::path& dir, const fs::path& data, const fs::path& tokens_file,
                               std::unique_ptr<ServerProcess>& server, unsigned short& port,
                               const std::vector<std::string>& launcher = {}) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    std::vector<std::string> args = {"serve",         "--addr",        "127.0.0.1:" + std::to_string(port),
                                     "--data",        data.string(),   "--tokens-file",
                                     tokens_file.string(), "--reranker", "off", "--rate-limit", "0"};
    server = std::make_unique<ServerProcess>(
        dir, args, std::map<std::string, std::string>{{"MORVANE_MCP_ENABLE_WRITE_TOOLS", "1"}}, launcher);
    if (server->wait_ready(port)) return;
    if (server->err().find("bind ") == std::string::npos) break;
  }
  FAIL() << "server did not start: " << server->err();
}

struct HttpReply {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, first value
  std::string body;
  bool ok = false;  // a complete reply was read
};

// `res`, read whole, as a reply: header names lower-cased (the first of
// repeated headers kept), `ok` true.
inline HttpReply complete_reply(const boost::beast::http::response<boost::beast::http::string_body>& res) {
  HttpReply reply;
  reply.status = res.result_int();
  for (const auto& f : res) {
    std::string name(f.name_string());
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers.emplace(name, std::string(f.value()));
  }
  reply.body = res.body();
  reply.ok = true;
  return reply;
}

// Sends `raw` (a complete HTTP/1.1 request) on a new connection and reads one
// reply, within 30 seconds.
inline HttpReply raw_exchange(unsigned short port, const std::string& raw) {
  namespace beast = boost::beast;
  HttpReply reply;
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(30));
  boost::system::error_code ec;
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return reply;
  asio::write(stream, asio::buffer(raw), ec);
  if (ec) return reply;
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  parser.body_limit(64 * 1024 * 1024);
  beast::http::read(stream, buffer, parser, ec);
  if (ec) return reply;
  return complete_reply(parser.get());
}

// Sends `pieces` one after another on a new connection (each written whole
// before the next), closes the sending side when `then_close`, and reads one
// reply within 30 seconds. `ok` false means the server closed the connection
// without a complete reply.
inline HttpReply raw_pieces_exchange(unsigned short port, const std::vector<std::string>& pieces, bool then_close) {
  namespace beast = boost::beast;
  HttpReply reply;
  asio::io_context io;
  beast::tcp_stream stream(io);
  boost::system::error_code ec;
  stream.socket().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return reply;
  stream.socket().set_option(tcp::no_delay(true), ec);
  for (const std::string& piece : pieces) {
    asio::write(stream.socket(), asio::buffer(piece), ec);
    if (ec) return reply;
  }
  if (then_close) stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  bool done = false;
  stream.expires_after(std::chrono::seconds(30));
  beast::http::async_read(stream, buffer, parser, [&](boost::system::error_code rec, std::size_t) {
    done = !rec;
  });
  io.run();
  if (!done) return reply;
  return complete_reply(parser.get());
}

inline std::string http_request(const std::string& method, const std::string& path,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& body) {
  std::string raw = method + " " + path + " HTTP/1.1\r\nhost: 127.0.0.1\r\nconnection: close\r\n";
  for (auto& [k, v] : headers) raw += k + ": " + v + "\r\n";
  if (method == "POST" || !body.empty()) raw += "content-length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  return raw;
}

// The value of one outcome counter from a /metrics text.
inline std::uint64_t counter_value(const std::string& metrics, const std::string& outcome) {
  std::string key = "morvane_remote_requests_total{outcome=\"" + outcome + "\"} ";
  auto pos = metrics.find(key);
  if (pos == std::string::npos) return ~0ull;
  return std::stoull(metrics.substr(pos + key.size()));
}

inline std::vector<std::string> lines_with(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

}  // namespace morvane::e2e
