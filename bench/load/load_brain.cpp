// Brain-side helper of bench/server_load.sh.
//
//   load_brain seed <root> <count>
//     Creates the brain at <root> as the server does on a repository's first
//     request, then writes <count> active project memories (memory and
//     full-text rows, as the projection of memory.accepted leaves them) in
//     one transaction. The event road itself is not used: its projection
//     deletes the full-text row of each memory first, a scan of the whole
//     full-text table, which makes seeding 10k memories take tens of
//     seconds. Texts of 12 to 30 made-up words drawn with a skewed
//     distribution, among which the words of the search query.
//
//   load_brain search <root> <iterations> <query>
//     Calls tools/call morvane_brain_memory_search in-process, through the
//     same tool-layer entry point and allow-list the server's request road
//     uses, and prints "inprocess p50_ms=... p99_ms=... mean_ms=... n=..."
//     (after a short warm-up). This is the figure the HTTP latency of the
//     same call is compared with.
//
//   load_brain paired <root> <iterations> <query> <port> <token>
//     The same call in-process and over HTTP/1.1 (POST /mcp/bench on
//     127.0.0.1:<port>) back to back, and the median of the differences:
//     "paired inprocess_p50_ms=... http_p50_ms=... added_p50_ms=...".
//
// Run it with the server's environment (MORVANE_BRAIN_EMBEDDER=off, the same
// HOME), so both sides do the same work.
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "../memory_corpus.h"
#include "brain/project.h"
#include "brain/sqlite.h"
#include "core/ids.h"
#include "core/memory.h"
#include "core/paths.h"
#include "mcp/tool_types.h"
#include "remote/allocator.h"
#include "remote/catalog.h"
#include "remote/repo.h"
#include "remote/rpc.h"

namespace {

using Json = nlohmann::json;

int seed(const std::filesystem::path& root, long count) {
  const auto t0 = std::chrono::steady_clock::now();
  morvane::remote::repo::ensure_initialized(root);
  morvane::brain::ProjectHandle project = morvane::brain::load_project_at_root(root);
  morvane::brain::Connection& conn = project.conn;
  morvane::bench::MemoryTexts texts;
  static const char* kinds[] = {"preference", "convention", "command", "failure_pattern", "fact"};
  conn.exec("BEGIN IMMEDIATE");
  morvane::brain::Statement mem = conn.prepare(
      "INSERT INTO memories (memory_id, scope, kind, text, normalized_text, confidence, source_event_id, "
      "provenance_snapshot_json, created_at, use_count) "
      "VALUES (?1, 'project', ?2, ?3, ?4, 1.0, NULL, '{\"source\":\"manual_cli\"}', '2026-01-01T00:00:00Z', 0)");
  morvane::brain::Statement fts =
      conn.prepare("INSERT INTO memories_fts (memory_id, text, kind, scope) VALUES (?1, ?2, ?3, 'project')");
  for (long i = 0; i < count; ++i) {
    std::string text = texts.next();
    text += " (note " + std::to_string(i) + ")";
    const std::string id = morvane::core::new_id().to_string();
    const char* kind = kinds[i % 5];
    mem.reset();
    mem.bind(1, id).bind(2, kind).bind(3, text).bind(4, morvane::core::normalize_memory_text(text));
    mem.run();
    fts.reset();
    fts.bind(1, id).bind(2, text).bind(3, kind);
    fts.run();
  }
  conn.exec("COMMIT");
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("seeded %ld memories in %.2f s\n", count, s);
  return 0;
}

double percentile(std::vector<double> sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(i, sorted.size() - 1)];
}

struct Searcher {
  morvane::remote::rpc::ToolLayer tools = morvane::remote::rpc::default_tool_layer();
  morvane::mcp::ToolAllowlist allowlist;
  morvane::mcp::SkillConfig skills{{}, true, true, false};  // what the server's state holds
  Json params;
  std::filesystem::path root;
  std::size_t bytes = 0;

  Searcher(std::filesystem::path r, const std::string& query) : root(std::move(r)) {
    for (std::string_view name : morvane::remote::catalog::allowlist(false)) allowlist.names.emplace_back(name);
    params = {{"name", "morvane_brain_memory_search"}, {"arguments", {{"query", query}}}};
  }
  void call() {
    Json result = tools.dispatch("tools/call", params, root, skills, allowlist);
    bytes = result.dump().size();
  }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

int search(const std::filesystem::path& root, long iterations, const std::string& query) {
  Searcher searcher(root, query);
  for (int i = 0; i < 20; ++i) searcher.call();
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(iterations));
  for (long i = 0; i < iterations; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    searcher.call();
    ms.push_back(ms_since(t0));
  }
  double sum = 0;
  for (double v : ms) sum += v;
  std::sort(ms.begin(), ms.end());
  std::printf("inprocess p50_ms=%.3f p99_ms=%.3f mean_ms=%.3f n=%ld result_bytes=%zu\n", percentile(ms, 0.50),
              percentile(ms, 0.99), sum / static_cast<double>(ms.size()), iterations, searcher.bytes);
  return 0;
}

// One in-process call, then the same call as a POST over one kept-alive
// HTTP/1.1 connection, back to back, <iterations> times: on a busy machine
// the two sides of a pair see the same load, so the median of the per-pair
// differences is a much steadier figure of what HTTP adds than the
// difference of two medians taken apart.
int paired(const std::filesystem::path& root, long iterations, const std::string& query, const std::string& port,
           const std::string& token) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  Searcher searcher(root, query);
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  asio::connect(socket, asio::ip::tcp::resolver(ioc).resolve("127.0.0.1", port));
  socket.set_option(asio::ip::tcp::no_delay(true));
  const Json body = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", searcher.params}};
  http::request<http::string_body> req(http::verb::post, "/mcp/bench", 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::authorization, "Bearer " + token);
  req.set(http::field::content_type, "application/json");
  req.body() = body.dump();
  req.prepare_payload();
  boost::beast::flat_buffer buffer;
  std::size_t http_bytes = 0;
  auto post = [&] {
    http::write(socket, req);
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    if (res.result() != http::status::ok || res.body().find("\"error\"") != std::string::npos) {
      throw std::runtime_error("HTTP " + std::to_string(res.result_int()) + ": " + res.body().substr(0, 200));
    }
    http_bytes = res.body().size();
  };
  for (int i = 0; i < 20; ++i) {
    searcher.call();
    post();
  }
  std::vector<double> in, over, diff;
  for (long i = 0; i < iterations; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    searcher.call();
    in.push_back(ms_since(t0));
    t0 = std::chrono::steady_clock::now();
    post();
    over.push_back(ms_since(t0));
    diff.push_back(over.back() - in.back());
  }
  std::sort(in.begin(), in.end());
  std::sort(over.begin(), over.end());
  std::sort(diff.begin(), diff.end());
  std::printf("paired inprocess_p50_ms=%.3f http_p50_ms=%.3f added_p50_ms=%.3f n=%ld http_body_bytes=%zu\n",
              percentile(in, 0.50), percentile(over, 0.50), percentile(diff, 0.50), iterations, http_bytes);
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: load_brain seed <root> <count>\n"
               "       load_brain search <root> <iterations> <query>\n"
               "       load_brain paired <root> <iterations> <query> <port> <token>\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  // As the server does at start-up: every directory served is its own
  // project root, and no per-user brain takes part without an org brain.
  morvane::core::pin_discover_to_root();
  setenv("MORVANE_USER_BRAIN", "0", 1);
  morvane::remote::tune_allocator();
  const std::string command = argv[1];
  const std::filesystem::path root = argv[2];
  const long n = std::strtol(argv[3], nullptr, 10);
  try {
    if (command == "seed") return seed(root, n);
    if (command == "search" && argc >= 5) return search(root, n, argv[4]);
    if (command == "paired" && argc >= 7) return paired(root, n, argv[4], argv[5], argv[6]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "load_brain: %s\n", e.what());
    return 1;
  }
  return usage();
}
