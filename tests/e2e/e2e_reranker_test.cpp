// The context tool through the server's own reranker: a server started with
// --reranker and a model cache holding the tiny cross-encoder fixture scores
// the retrieved capsules with that model and keeps the best of them.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "e2e_support.h"
#include "embed/hub/hub_cache.h"
#include "embed/ort/model_cache.h"
#include "embed/tokenizer/tokenizer.h"

namespace morvane::e2e {
namespace {

using nlohmann::json;

const char* const TOKEN = "rerank-tok";

std::string mcp_call(const std::string& tool, const json& args) {
  json body = {{"jsonrpc", "2.0"},
               {"id", 7},
               {"method", "tools/call"},
               {"params", {{"name", tool}, {"arguments", args}}}};
  return http_request("POST", "/mcp/rerank-repo", {{"authorization", std::string("Bearer ") + TOKEN}}, body.dump());
}

// The tool result's JSON payload from a tools/call reply.
json tool_payload(const HttpReply& reply) {
  json envelope = json::parse(reply.body);
  return json::parse(envelope.at("result").at("content").at(0).at("text").get<std::string>());
}

float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }

// Starts the server on a free port with the model cache under `dir`/hf,
// a hub it cannot reach, write tools on and --reranker naming the fixture's
// cross-encoder; `extra_env` adds to the environment.
void start_reranker_server(const TempDir& dir, const std::map<std::string, std::string>& extra_env,
                           std::unique_ptr<ServerProcess>& server, unsigned short& port) {
  std::map<std::string, std::string> env{{"HF_HOME", (dir / "hf").string()},
                                         {"HF_ENDPOINT", "http://127.0.0.1:9"},
                                         {"MORVANE_MCP_ENABLE_WRITE_TOOLS", "1"}};
  env.insert(extra_env.begin(), extra_env.end());
  for (int attempt = 0; attempt < 5; ++attempt) {
    port = free_port();
    server = std::make_unique<ServerProcess>(
        dir.path(),
        std::vector<std::string>{"serve", "--addr", "127.0.0.1:" + std::to_string(port), "--data",
                                 (dir / "data").string(), "--token", TOKEN, "--reranker", "jina-reranker-v1-turbo-en"},
        env);
    if (server->wait_ready(port)) break;
    ASSERT_NE(server->err().find("bind "), std::string::npos) << server->err() << server->out();
  }
  ASSERT_TRUE(can_connect(port)) << server->err();
}

// Adds a project command memory of each of `texts`; every add succeeds.
void add_command_memories(unsigned short port, const std::vector<std::string>& texts) {
  for (const std::string& text : texts) {
    HttpReply r = raw_exchange(port, mcp_call("morvane_brain_memory_add",
                                              {{"scope", "project"}, {"kind", "command"}, {"text", text}}));
    ASSERT_EQ(r.status, 200u) << r.body;
    ASSERT_EQ(json::parse(r.body).count("error"), 0u) << r.body;
  }
}

TEST(E2eReranker, ContextCapsulesAreScoredByTheServersReranker) {
  TempDir dir;
  // A model cache laid out as a download leaves it, holding the fixture
  // cross-encoder under the name the server is asked for.
  {
    embed::hub::HubCache cache(dir / "hf");
    const auto& fx = morvane::test::model_fixtures();
    int etag = 0;
    const std::string repo = "jinaai/jina-reranker-v1-turbo-en";
    for (const char* name : {"tokenizer.json", "config.json", "tokenizer_config.json", "special_tokens_map.json"}) {
      cache.store_file(repo, embed::testing::FIXTURE_COMMIT, name, "etag" + std::to_string(etag++),
                       fx / "tokenizer" / name);
    }
    cache.store_file(repo, embed::testing::FIXTURE_COMMIT, "onnx/model.onnx", "etag" + std::to_string(etag++),
                     fx / "rerank-logits" / "model.onnx");
  }

  unsigned short port = 0;
  std::unique_ptr<ServerProcess> server;
  start_reranker_server(dir, {}, server, port);
  if (HasFatalFailure()) return;
  ASSERT_NE(server->out().find("--reranker loaded; morvane_brain_context will rerank with jina-reranker-v1-turbo-en"),
            std::string::npos)
      << server->out() << server->err();

  const std::vector<std::string> lessons = {
      "cargo build fails when the cache is cold, warm the cargo cache first",
      "the cargo cache lives under the target folder of the build",
      "a cold cargo cache makes the first build slow",
      "run cargo build twice when the cache is cold",
      "cargo fmt before every cargo build keeps the diff small",
      "cargo clean empties the cache and the build starts cold",
  };
  add_command_memories(port, lessons);
  if (HasFatalFailure()) return;

  HttpReply r = raw_exchange(port, mcp_call("morvane_brain_context", {{"query", "why does the cargo build fail cold"}}));
  ASSERT_EQ(r.status, 200u) << r.body;
  json out = tool_payload(r);
  ASSERT_EQ(out.at("ok"), true) << out.dump();
  const std::string query = out.at("augmented_query").get<std::string>();
  const json& capsules = out.at("capsules");
  ASSERT_FALSE(capsules.empty()) << out.dump();
  // The caller keeps three; the reranker saw more candidates than that.
  EXPECT_LE(capsules.size(), 3u);

  // Every kept capsule carries the cross-encoder's sigmoid score of its
  // summary (the lexical pipeline never produces these values), in
  // descending order and above the reranker's cut.
  double previous = 2.0;
  for (const json& c : capsules) {
    const std::string summary = c.at("summary").get<std::string>();
    const float want = sigmoid(embed::testing::expected_rerank_logit(query, summary));
    EXPECT_NEAR(c.at("score").get<double>(), want, 1e-5) << summary;
    EXPECT_GE(c.at("score").get<double>(), 0.3) << summary;
    EXPECT_LE(c.at("score").get<double>(), previous) << summary;
    previous = c.at("score").get<double>();
  }
}

// Seeds the model cache under `dir`/hf with the fixture embedder and
// cross-encoder, then hands each repository's tokenizer file `name` (the
// stored file itself) to `damage`.
void seed_damaged_models(const TempDir& dir, const char* name, const std::function<void(const fs::path&)>& damage) {
  embed::hub::HubCache cache(dir / "hf");
  const auto& fx = morvane::test::model_fixtures();
  int etag = 0;
  for (const auto& [repo, model] : {std::pair<std::string, std::string>{"Xenova/bge-small-en-v1.5", "embed-lhs-tt-384"},
                                    {"jinaai/jina-reranker-v1-turbo-en", "rerank-logits"}}) {
    for (const char* file : {"tokenizer.json", "config.json", "tokenizer_config.json", "special_tokens_map.json"}) {
      const fs::path stored = cache.store_file(repo, embed::testing::FIXTURE_COMMIT, file,
                                               "etag" + std::to_string(etag++), fx / "tokenizer" / file);
      if (std::string(file) == name) damage(fs::canonical(stored));
    }
    cache.store_file(repo, embed::testing::FIXTURE_COMMIT, "onnx/model.onnx", "etag" + std::to_string(etag++),
                     fx / model / "model.onnx");
  }
}

// Adds memories of `texts` (every add succeeds), then asks the context tool
// for "cargo cache": its answer goes to `out`, and must hold a capsule.
void add_memories_and_find_cargo_cache(unsigned short port, const std::vector<std::string>& texts, json& out) {
  add_command_memories(port, texts);
  if (::testing::Test::HasFatalFailure()) return;
  HttpReply r = raw_exchange(port, mcp_call("morvane_brain_context", {{"query", "cargo cache"}}));
  ASSERT_EQ(r.status, 200u) << r.body;
  out = tool_payload(r);
  ASSERT_EQ(out.at("ok"), true) << out.dump();
  ASSERT_FALSE(out.at("capsules").empty()) << out.dump();
}

// Memories are stored and retrieved by full-text search: adding one
// succeeds, and the context tool finds it by its words.
void expect_full_text_retrieval(unsigned short port) {
  json out;
  add_memories_and_find_cargo_cache(
      port, {"warm the cargo cache before the first build", "the cargo cache lives in the target"}, out);
  if (::testing::Test::HasFatalFailure()) return;
  EXPECT_NE(out.at("capsules").at(0).at("summary").get<std::string>().find("cargo cache"), std::string::npos);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// A model cache whose tokenizer files are past the size limit (a damaged
// download): neither the embedder nor the reranker loads, the server says
// so, and memories are stored and retrieved by full-text search.
TEST(E2eReranker, OversizedTokenizerFilesLeaveTheServerOnFullTextRetrieval) {
  TempDir dir;
  // Sparse: the size is there, the bytes are not.
  seed_damaged_models(dir, "tokenizer.json",
                      [](const fs::path& p) { fs::resize_file(p, embed::MAX_TOKENIZER_FILE_BYTES + 1); });
  unsigned short port = 0;
  std::unique_ptr<ServerProcess> server;
  start_reranker_server(dir, {{"MORVANE_BRAIN_EMBEDDER", ""}}, server, port);
  if (HasFatalFailure()) return;
  EXPECT_EQ(server->out().find("--reranker loaded"), std::string::npos) << server->out();
  expect_full_text_retrieval(port);
  EXPECT_NE(server->err().find("morvane-brain: ort init failed (embedder load failed: ort init: tokenizer: "
                               "tokenizer.json has 134217729 bytes; a tokenizer file may have at most 134217728 "
                               "(128 MiB)); falling back to NoopEmbedder. Retrieval will stay FTS-only this session."),
            std::string::npos)
      << server->err();
}

// Models whose special tokens alone pass the input length they declare
// (one token, where the template puts [CLS] and [SEP] around every text):
// they could embed no text, so neither is loaded, the server says why in
// one line, and adding memories works on full-text retrieval instead of
// failing every time.
TEST(E2eReranker, SpecialTokensPastTheLengthLimitLeaveTheServerOnFullTextRetrieval) {
  TempDir dir;
  seed_damaged_models(dir, "tokenizer_config.json",
                      [](const fs::path& p) { std::ofstream(p, std::ios::trunc) << R"({"model_max_length": 1})"; });
  unsigned short port = 0;
  std::unique_ptr<ServerProcess> server;
  start_reranker_server(dir, {{"MORVANE_BRAIN_EMBEDDER", ""}}, server, port);
  if (HasFatalFailure()) return;
  EXPECT_EQ(server->out().find("--reranker loaded"), std::string::npos) << server->out();
  expect_full_text_retrieval(port);
  EXPECT_EQ(count_of(server->err(), "morvane-brain: ort init failed (embedder load failed: ort init: tokenizer: the "
                                    "special tokens (2) do not fit the length limit (1)); falling back to "
                                    "NoopEmbedder. Retrieval will stay FTS-only this session."),
            1u)
      << server->err();
  EXPECT_EQ(server->err().find("embed failed"), std::string::npos) << server->err();
}

// A BPE tokenizer file with its merges written with an escaped space and a
// "#version" line among them, forms the reference reads, over ids the
// fixture models take: both models load at once, memories are added and
// found, and the server stops on SIGTERM.
TEST(E2eReranker, TokenizerFilesWithEscapedMergesLoadAndTheServerStops) {
  TempDir dir;
  {
    std::string vocab = "{";
    for (char c = 'a'; c <= 'z'; ++c) vocab += "\"" + std::string(1, c) + "\":" + std::to_string(c - 'a') + ",";
    std::string merges = "[";
    int next = 26;
    for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
             {"c", "a"}, {"c", "h"}, {"ch", "e"}, {"ca", "che"}, {"ca", "r"}, {"g", "o"}, {"car", "go"},
             {"t", "h"}, {"th", "e"}, {"w", "a"}, {"wa", "r"}, {"war", "m"}, {"b", "u"}, {"i", "l"},
             {"bu", "il"}, {"buil", "d"}}) {
      vocab += "\"" + a + b + "\":" + std::to_string(next++) + ",";
      merges += "\"" + a + "\\u0020" + b + "\",";
    }
    merges += R"("#version: 0.2")";
    vocab.back() = '}';
    const fs::path tokenizer = dir / "bpe-tokenizer.json";
    std::ofstream(tokenizer) << R"({"pre_tokenizer":{"type":"Whitespace"},"model":{"type":"BPE","vocab":)" << vocab
                             << R"(,"merges":)" << merges << "]}}";
    // Every id, the special tokens added from the map beside it included,
    // stays within the fixture models' vocabulary.
    ASSERT_LT(next + 5, 56);
    seed_damaged_models(dir, "tokenizer.json", [&](const fs::path& stored) {
      fs::copy_file(tokenizer, stored, fs::copy_options::overwrite_existing);
    });
  }
  unsigned short port = 0;
  std::unique_ptr<ServerProcess> server;
  start_reranker_server(dir, {{"MORVANE_BRAIN_EMBEDDER", ""}}, server, port);
  if (HasFatalFailure()) return;
  EXPECT_NE(server->out().find("--reranker loaded"), std::string::npos) << server->out() << server->err();

  json out;
  add_memories_and_find_cargo_cache(port, {"warm the cargo cache before the first build", "the build runs twice"},
                                    out);
  if (HasFatalFailure()) return;
  EXPECT_EQ(server->err().find("ort init failed"), std::string::npos) << server->err();
  server->signal(SIGTERM);
  EXPECT_TRUE(server->exit_status(std::chrono::seconds(20)).has_value()) << server->err();
}

}  // namespace
}  // namespace morvane::e2e
