// Server-side ingests wait for their turn without holding blocking threads:
// with a git remote that never answers, queued ingests leave the pool to the
// other brains, and no second git command starts while the first runs.
#include <gtest/gtest.h>

#include <future>

#include "e2e_support.h"
#include "hung_remote.h"

namespace morvane::e2e {
namespace {

std::string ingest_call(int id) {
  return R"({"id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":"morvane_brain_ingest_repo","arguments":{}}})";
}

const std::string SEARCH =
    R"({"id":9,"method":"tools/call","params":{"name":"morvane_brain_memory_search","arguments":{"query":"build"}}})";

TEST(E2eIngestQueue, QueuedIngestsHoldNoThreadAndOtherBrainsKeepAnswering) {
  TempDir dir;
  HungRemote remote;
  const std::vector<std::string> repos = {"one", "two", "three", "four"};
  std::string file = "[repos]\n";
  for (const auto& r : repos) file += r + " = \"" + remote.url(r) + "\"\n";
  write_file(dir / "repos.toml", file);

  std::unique_ptr<ServerProcess> server;
  unsigned short port = 0;
  for (int attempt = 0; attempt < 5 && !server; ++attempt) {
    port = free_port();
    // Two blocking threads: the first ingest's git holds one, and nothing
    // else may take the other.
    server = std::make_unique<ServerProcess>(
        dir.path(),
        std::vector<std::string>{"serve", "--addr", "127.0.0.1:" + std::to_string(port), "--data",
                                 (dir / "data").string(), "--token", "tok", "--reranker", "off",
                                 "--max-blocking-threads", "2", "--repos-file", (dir / "repos.toml").string(),
                                 "--checkout-dir", (dir / "co").string()},
        std::map<std::string, std::string>{});
    if (!server->wait_ready(port)) server.reset();
  }
  ASSERT_NE(server, nullptr);

  auto post = [port](const std::string& repo, const std::string& body) {
    return raw_exchange(port, http_request("POST", "/mcp/" + repo, {{"authorization", "Bearer tok"}}, body));
  };
  std::vector<std::future<HttpReply>> ingests;
  ingests.push_back(std::async(std::launch::async, post, repos[0], ingest_call(1)));
  ASSERT_TRUE(remote.wait_accepted(1)) << "the first ingest's git reached the remote";
  for (std::size_t i = 1; i < repos.size(); ++i) {
    ingests.push_back(std::async(std::launch::async, post, repos[i], ingest_call(static_cast<int>(i) + 1)));
  }

  // Three ingests wait behind the hung one; a search on another brain still
  // gets the free blocking thread. (Without that it would wait for git's own
  // ten-minute limit: the bound only turns such a hang into a failure.)
  auto search = std::async(std::launch::async, post, "elsewhere", SEARCH);
  const bool answered = search.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  EXPECT_TRUE(answered) << "the search waited behind the queued ingests";
  EXPECT_EQ(remote.accepted(), 1) << "no second git command while the first runs";

  remote.release();
  HttpReply found = search.get();
  EXPECT_EQ(found.status, 200u);
  EXPECT_EQ(found.body.rfind(R"({"id":9,"jsonrpc":"2.0","result":)", 0), 0u) << found.body.substr(0, 300);
  for (auto& f : ingests) {
    HttpReply r = f.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_NE(r.body.find(R"("message":"ingest failed: )"), std::string::npos) << r.body.substr(0, 300);
  }
  EXPECT_EQ(remote.accepted(), 4) << "each queued ingest ran its own git command in turn";
  server->signal(SIGTERM);
  EXPECT_EQ(server->exit_status(), 0);
}

}  // namespace
}  // namespace morvane::e2e
