/*
 * Scores documents against a query and compares each result with the sigmoid of a logit that a
 * helper predicts for the same pair. The OnnxReranker tests seed an EngineCache and open a model
 * by name, or load a TextRerank directly and hand it over so that its run counter can be read. The
 * HubReranker tests point HF_ENDPOINT at a local server and follow open_reranker_for_model from
 * download to cached reopening. Cache and endpoint must be set up first, because opening is when
 * the model is looked up.
 */
#include "embed/onnx_reranker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "embed/hub/stand_in_hub.h"
#include "embed/ort/model_cache.h"
#include "embed/providers.h"

namespace morvane::embed {
namespace {

using morvane::test::file_reply;
using morvane::test::HubReply;
using morvane::test::HubRequest;
using morvane::test::StandInHub;
using testing::EngineCache;

const std::string QUERY = "why does the cargo build fail";
const std::vector<std::string> DOCS = {
    "cargo build fails when the cache is cold",
    "the quick brown fox",
    "fix the bug in the index query, then run the test",
};

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Recomputes each score outside the reranker: a logit of 2 must come back as 1 / (1 + e^-2), about
// 0.8808. The size check is an ASSERT, so it leaves this helper before the loop can index past a
// shorter vector, but the calling test carries on.
void expect_scores_for(const std::vector<float>& got, const std::string& query, const std::vector<std::string>& docs) {
  ASSERT_EQ(got.size(), docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    float logit = testing::expected_rerank_logit(query, docs[i]);
    EXPECT_NEAR(got[i], 1.0f / (1.0f + std::exp(-logit)), 1e-6f) << docs[i];
    EXPECT_GT(got[i], 0.0f);
    EXPECT_LT(got[i], 1.0f);
  }
}

TEST(OnnxReranker, SigmoidScoresInDocumentOrder) {
  EngineCache cache;
  cache.seed("jinaai/jina-reranker-v1-turbo-en", "rerank-logits", "onnx/model.onnx");
  // A name outside the catalogue opens the default reranker, so the seeded repository is the
  // default's and model_id() names the model really opened.
  auto r = OnnxReranker::try_open("no-such-reranker");
  EXPECT_EQ(r->model_id(), "jina-reranker-v1-turbo-en");
  std::vector<float> scores = r->rerank(QUERY, DOCS);
  expect_scores_for(scores, QUERY, DOCS);
  // The logits differ, so document order is not score order here.
  EXPECT_NE(scores[0], scores[1]);
}

TEST(OnnxReranker, BuiltInWithItsGraphAtTheRepositoryRoot) {
  EngineCache cache;
  cache.seed("rozgo/bge-reranker-v2-m3", "rerank-logits", "model.onnx", {{"model.onnx.data", "model.onnx"}});
  auto r = OnnxReranker::try_open("bge-reranker-v2-m3");
  EXPECT_EQ(r->model_id(), "bge-reranker-v2-m3");
  expect_scores_for(r->rerank(QUERY, DOCS), QUERY, DOCS);
}

TEST(OnnxReranker, EmptyListNeverReachesTheEngine) {
  EngineCache cache;
  cache.seed("jinaai/jina-reranker-v1-turbo-en", "rerank-logits", "onnx/model.onnx");
  auto engine = TextRerank::load(morvane::test::model_fixtures() / "rerank-logits" / "model.onnx",
                                 Tokenizer::from_files(morvane::test::model_fixtures() / "tokenizer"));
  // Taken before the move empties engine; it stays valid while r owns the object.
  TextRerank* raw = engine.get();
  OnnxReranker r("test", std::move(engine));
  EXPECT_TRUE(r.rerank(QUERY, {}).empty());
  EXPECT_EQ(raw->runs(), 0u);
  // This call shows that the counter does move, so the 0 above means that no graph was run.
  r.rerank(QUERY, {"fox"});
  EXPECT_EQ(raw->runs(), 1u);
}

TEST(OnnxReranker, ManyDocumentsAreScoredInBatches) {
  auto engine = TextRerank::load(morvane::test::model_fixtures() / "rerank-logits" / "model.onnx",
                                 Tokenizer::from_files(morvane::test::model_fixtures() / "tokenizer"));
  TextRerank* raw = engine.get();
  OnnxReranker r("test", std::move(engine));
  std::vector<std::string> docs;
  // Neighbouring texts differ: 255 gives DOCS[0] with no suffix, 256 gives DOCS[1] plus one
  // exclamation mark, so a score from the wrong slot at the batch border can be noticed.
  for (int i = 0; i < 300; ++i) docs.push_back(DOCS[i % 3] + std::string(i % 5, '!'));
  std::vector<float> scores = r.rerank(QUERY, docs);
  EXPECT_EQ(raw->runs(), 2u);  // 256 + 44
  ASSERT_EQ(scores.size(), 300u);
  for (std::size_t i : {0u, 255u, 256u, 299u}) {
    float logit = testing::expected_rerank_logit(QUERY, docs[i]);
    EXPECT_NEAR(scores[i], 1.0f / (1.0f + std::exp(-logit)), 1e-6f) << i;
  }
}

TEST(OnnxReranker, LogisticIn32BitArithmetic) {
  EXPECT_EQ(logistic(0.0f), 0.5f);
  // e^200 is beyond the float range, so the division gives 1 / inf = 0. With the opposite sign,
  // e^-200 underflows to 0 and the result is exactly 1.
  EXPECT_EQ(logistic(-200.0f), 0.0f);
  EXPECT_EQ(logistic(200.0f), 1.0f);
  EXPECT_FLOAT_EQ(logistic(2.0f), 0.880797f);
}

TEST(OnnxReranker, MissingFilesAreLoadFailed) {
  EngineCache cache;
  try {
    OnnxReranker::try_open("bge-reranker-base");
    FAIL() << "expected LoadFailed";
  } catch (const EmbedderError& e) {
    EXPECT_EQ(e.kind(), EmbedderErrorKind::LoadFailed);
    EXPECT_EQ(std::string(e.what()).rfind("embedder load failed: ort reranker init: download BAAI/bge-reranker-base/", 0),
              0u)
        << e.what();
  }
}

// A hub repository holding the reranker fixture, with the graph at
// "model.onnx" only: "onnx/model.onnx" answers 404.
struct RerankerHub {
  const std::string commit = "1111111111111111111111111111111111111111";
  std::map<std::string, std::string> files;
  // The handler reads files through this on each request, so a test may change the map after
  // construction, and the object must stay where it was built. hub is declared last, so it is
  // destroyed before the members it reads.
  StandInHub hub{[this](const HubRequest& r) -> HubReply {
    for (const auto& [name, content] : files) {
      if (r.target == "/Owner/Repo/resolve/main/" + name) {
        return file_reply(r, content, commit, "e" + std::to_string(content.size()) + "n" + std::to_string(name.size()));
      }
    }
    return HubReply{404, {}, "Entry not found"};
  }};
  RerankerHub() {
    const auto& fx = morvane::test::model_fixtures();
    for (const char* name : {"tokenizer.json", "config.json", "tokenizer_config.json", "special_tokens_map.json"}) {
      files[name] = read(fx / "tokenizer" / name);
    }
    files["model.onnx"] = read(fx / "rerank-logits" / "model.onnx");
  }
};

TEST(HubReranker, DownloadedFromTheHubThenServedFromTheCache) {
  EngineCache cache;
  RerankerHub remote;
  testing::ScopedEnv endpoint("HF_ENDPOINT", remote.hub.url());
  std::filesystem::create_directories(cache.root());
  // ofstream creates no directories, hence the call above. The temporary stream closes at the end
  // of the statement, so the token is on disk before the reranker opens; its newline must not
  // reach the authorization header.
  std::ofstream(cache.root() / "token") << "hub-token\n";

  std::shared_ptr<Reranker> r = open_reranker_for_model("Owner/Repo");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->model_id(), "owner/repo");
  expect_scores_for(r->rerank(QUERY, DOCS), QUERY, DOCS);

  std::vector<std::string> asked;
  for (const HubRequest& q : remote.hub.requests()) {
    auto range = q.headers.find("range");
    // Each file is asked for once with a one-byte range, so these requests alone give the order
    // tried. onnx/model.onnx gets a 404 and the graph at the root comes next.
    if (range != q.headers.end() && range->second == "bytes=0-0") {
      asked.push_back(q.target.substr(std::string("/Owner/Repo/resolve/main/").size()));
    }
    EXPECT_EQ(q.headers.at("authorization"), "Bearer hub-token");
  }
  EXPECT_EQ(asked, (std::vector<std::string>{"tokenizer.json", "config.json", "tokenizer_config.json",
                                             "special_tokens_map.json", "onnx/model.onnx", "model.onnx"}));
  // The hub client's own cache: $HF_HOME/hub.
  auto snapshot = cache.root() / "hub" / "models--Owner--Repo" / "snapshots" / remote.commit;
  EXPECT_TRUE(std::filesystem::is_symlink(snapshot / "model.onnx"));
  EXPECT_FALSE(std::filesystem::exists(snapshot / "onnx"));

  // With the server gone, a later opening can only succeed from the cache.
  remote.hub.stop();
  std::shared_ptr<Reranker> again = open_reranker_for_model(" Owner/Repo");  // name kept as given: refused
  EXPECT_EQ(again, nullptr);
  again = open_reranker_for_model("Owner/Repo");
  ASSERT_NE(again, nullptr);
  expect_scores_for(again->rerank(QUERY, DOCS), QUERY, DOCS);
}

TEST(HubReranker, NoModelFileGivesNoReranker) {
  EngineCache cache;
  RerankerHub remote;
  remote.files.erase("model.onnx");
  testing::ScopedEnv endpoint("HF_ENDPOINT", remote.hub.url());
  EXPECT_EQ(open_reranker_for_model("Owner/Repo"), nullptr);
  EXPECT_THROW(download_user_defined_reranker("Owner/Repo", "owner/repo"), Error);
}

}  // namespace
}  // namespace morvane::embed
