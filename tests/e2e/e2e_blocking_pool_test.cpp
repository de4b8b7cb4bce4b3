// The blocking pool of the real binary: bounds beyond what any machine gives,
// a memory limit, and a system that refuses threads at start.
#include <gtest/gtest.h>

#include <thread>

#include "e2e_support.h"

namespace morvane::e2e {
namespace {

// Threads of a running process, from /proc.
int thread_count(pid_t pid) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\nThreads:");
  if (at == std::string::npos) return -1;
  return std::stoi(status.substr(at + 9));
}

std::vector<std::string> serve_args(unsigned short port, const fs::path& data, const std::string& max_threads) {
  return {"serve",   "--addr",    "127.0.0.1:" + std::to_string(port), "--data", data.string(), "--reranker",
          "off",     "--token",   "tok",
          "--max-blocking-threads", max_threads};
}

const std::string LIST = R"({"id":1,"method":"tools/list"})";

// Starts the server (retrying when another test took the port), checks that
// it serves brain work, then stops it; returns its thread count at start.
int serve_once(const fs::path& dir, const std::string& max_threads, const std::vector<std::string>& launcher = {}) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    unsigned short port = free_port();
    ServerProcess server(dir, serve_args(port, dir / "data", max_threads), {}, launcher);
    if (!server.wait_ready(port)) {
      EXPECT_FALSE(server.exit_status(std::chrono::milliseconds(0)).has_value())
          << "the server ended: " << server.err();
      if (server.exit_status(std::chrono::milliseconds(0))) return -1;
      continue;
    }
    const int threads = thread_count(server.pid());
    HttpReply r = raw_exchange(port, http_request("POST", "/mcp/alpha", {{"authorization", "Bearer tok"}}, LIST));
    EXPECT_EQ(r.status, 200u) << r.body.substr(0, 200);
    server.signal(SIGTERM);
    EXPECT_EQ(server.exit_status(), 0) << server.err();
    return threads;
  }
  ADD_FAILURE() << "server did not start";
  return -1;
}

TEST(E2eBlockingPool, BoundsBeyondTheMachineStartServeAndCostOneBlockingThread) {
  TempDir dir;
  // Main thread, one I/O thread per CPU, the warm-up thread, one blocking
  // thread, and room for the threads libraries start.
  const int most = static_cast<int>(std::thread::hardware_concurrency()) + 8;
  for (const std::string max : {"5000", "2147483648", "18446744073709551615"}) {
    SCOPED_TRACE(max);
    const int threads = serve_once(dir.path(), max);
    EXPECT_GT(threads, 0);
    EXPECT_LE(threads, most) << "the pool is created on demand, not in full at start";
  }
}

TEST(E2eBlockingPool, AnAddressSpaceLimitDoesNotEndTheServer) {
  TempDir dir;
  // 5000 thread stacks would need about 40 GiB of address space.
  const int threads = serve_once(dir.path(), "5000", {"prlimit", "--as=3221225472", "--"});
  EXPECT_GT(threads, 0);
}

TEST(E2eBlockingPool, ThreadsRefusedAtStartAreABuildRuntimeError) {
  // An account without other processes, limited to two: the main thread and
  // the warm-up thread fit, the runtime's threads do not. Run as that account
  // (the limit does not bind root).
  TempDir dir;
  const std::string uid = "48611";
  ASSERT_EQ(::chown(dir.path().c_str(), 48611, 48611), 0);
  unsigned short port = free_port();
  ServerProcess server(dir.path(), serve_args(port, dir / "data", "4"), {},
                       {"prlimit", "--nproc=2:2", "--", "setpriv", "--reuid=" + uid, "--regid=" + uid,
                        "--clear-groups", "--"});
  EXPECT_EQ(server.exit_status(), 1) << server.err();
  EXPECT_EQ(server.err().rfind("morvane-remote: build runtime: ", 0), 0u) << server.err();
  EXPECT_EQ(server.out().find("listening"), std::string::npos);
  EXPECT_FALSE(can_connect(port));
}

}  // namespace
}  // namespace morvane::e2e
