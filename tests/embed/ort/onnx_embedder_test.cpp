/*
 * Runs OnnxEmbedder on tiny fixture models and compares its vectors with ones computed in C++ from
 * the formulas of the fixture tensors. A test normally seeds the cache first and then calls
 * try_open, which finds the files through the environment variables that EngineCache sets.
 * Downloads are refused there, so a model that was not seeded cannot load. The models differ in
 * output shape and pooling, and failures are checked by error kind and message. The last test
 * calls the pooling and normalising functions directly, without a model.
 */
#include "embed/onnx_embedder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

#include <string>
#include <vector>

#include "embed/brain_fixture.h"
#include "embed/ort/model_cache.h"
#include "embed/persist.h"
#include "embed/ort/runtime.h"

namespace morvane::embed {
namespace {

using testing::EngineCache;
using testing::error_of;
using testing::expect_near_vectors;
using testing::TestBrain;

// Repositories to seed, which are not the ids given to try_open: "jina-v2-base-code", for example,
// loads from jinaai/jina-embeddings-v2-base-code.
const char* const BGE_SMALL_REPO = "Xenova/bge-small-en-v1.5";
const char* const JINA_REPO = "jinaai/jina-embeddings-v2-base-code";
const char* const M3_REPO = "BAAI/bge-m3";

// The texts differ in length, so a batch of them contains padding.
const std::vector<std::string> TEXTS = {
    "fox",
    "The quick brown fox jumps over the lazy dog.",
    "cargo build fails when the cache is cold",
    "memory, vector, search!",
    "unknown words: zebra xylophone",
};

class OnnxEmbedderTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so every test starts with an empty cache and
  // has the environment in place before its first try_open.
  EngineCache cache;
};

TEST_F(OnnxEmbedderTest, ClsPoolingOfLastHiddenStateWithTokenTypes) {
  cache.seed(BGE_SMALL_REPO, "embed-lhs-tt-384", "onnx/model.onnx");
  auto e = OnnxEmbedder::try_open("bge-small-en-v1.5");
  EXPECT_EQ(e->model_id(), "bge-small-en-v1.5");
  EXPECT_EQ(e->dim(), 384u);
  EXPECT_FALSE(e->is_noop());
  // Position 0 is [CLS] with type 0 whatever the text, so the expected vector is the same for all
  // of them, and a word that leaked into the pooling would break the match.
  for (const std::string& text : TEXTS) {
    SCOPED_TRACE(text);
    // The model's first output is a pooled tanh vector; only
    // last_hidden_state pooled at CLS gives these numbers.
    expect_near_vectors(e->embed(text), testing::expected_cls_with_types(text, 384));
  }
}

TEST_F(OnnxEmbedderTest, MeanPoolingUnderTheMaskWithoutTokenTypes) {
  // The jina model declares no token_type_ids: feeding them would fail.
  cache.seed(JINA_REPO, "embed-lhs-768", "onnx/model.onnx");
  auto e = OnnxEmbedder::try_open("jina-v2-base-code");
  EXPECT_EQ(e->model_id(), "jina-v2-base-code");
  EXPECT_EQ(e->dim(), 768u);
  for (const std::string& text : TEXTS) {
    SCOPED_TRACE(text);
    // The mean runs over every position the mask keeps, so [CLS] and [SEP] count along with the
    // words.
    expect_near_vectors(e->embed(text), testing::expected_masked_sum(text, 768, true));
  }
}

TEST_F(OnnxEmbedderTest, TwoDimensionalOutputWithExternalDataIsOnlyNormalised) {
  cache.seed(M3_REPO, "embed-2d-1024", "onnx/model.onnx",
             {{"onnx/model.onnx_data", "model.onnx_data"}, {"onnx/Constant_7_attr__value", "model.onnx_data"}});
  auto e = OnnxEmbedder::try_open("bge-m3");
  EXPECT_EQ(e->model_id(), "bge-m3");
  EXPECT_EQ(e->dim(), 1024u);
  for (const std::string& text : TEXTS) {
    SCOPED_TRACE(text);
    std::vector<float> v = e->embed(text);
    // The model has already reduced the tokens to one vector per text, so the embedder must not
    // pool again. The expected value is the plain sum; its length does not matter, since both
    // sides are normalised.
    expect_near_vectors(v, testing::expected_masked_sum(text, 1024, false));
    // The length is checked on its own as well, without the helper that computes the expected
    // vectors.
    double sq = 0.0;
    for (float x : v) sq += static_cast<double>(x) * x;
    EXPECT_NEAR(sq, 1.0, 1e-5);
  }
}

TEST_F(OnnxEmbedderTest, TextAloneEqualsTheSameTextInAPaddedBatch) {
  // Padding positions of these models hold +100 in every component, so a
  // pooling that ignored the mask would show at once.
  cache.seed(JINA_REPO, "embed-lhs-768", "onnx/model.onnx");
  cache.seed(BGE_SMALL_REPO, "embed-lhs-tt-384", "onnx/model.onnx");
  // One model pools by mean and the other at [CLS], so both ways are compared with and without
  // padding.
  for (const char* id : {"jina-v2-base-code", "bge-small-en-v1.5"}) {
    SCOPED_TRACE(id);
    auto e = OnnxEmbedder::try_open(id);
    auto batch = e->embed_batch(TEXTS);
    ASSERT_EQ(batch.size(), TEXTS.size());
    // Both sides come from the same model, so the tolerance is ten times tighter than the default
    // used against the formulas.
    for (std::size_t i = 0; i < TEXTS.size(); ++i) expect_near_vectors(batch[i], e->embed(TEXTS[i]), 1e-6f);
  }
}

TEST_F(OnnxEmbedderTest, BatchesLargerThanOneModelCallKeepTheirOrder) {
  cache.seed(JINA_REPO, "embed-lhs-768", "onnx/model.onnx");
  auto e = OnnxEmbedder::try_open("jina-v2-base-code");
  std::vector<std::string> texts;
  // Text and number of exclamation marks repeat together only every 35 entries, so neighbours
  // differ: entry 255 is "fox!!!" and entry 256 is the sentence about the quick fox with four more
  // marks. A result that moved by one place would not match.
  for (int i = 0; i < 300; ++i) texts.push_back(TEXTS[i % TEXTS.size()] + std::string(i % 7, '!'));
  auto batch = e->embed_batch(texts);
  ASSERT_EQ(batch.size(), 300u);
  // The first and last entries and those on both sides of index 256 are checked, where a split
  // into several calls could lose or swap results.
  for (std::size_t i : {0u, 1u, 255u, 256u, 257u, 299u}) {
    SCOPED_TRACE(i);
    expect_near_vectors(batch[i], testing::expected_masked_sum(texts[i], 768, true));
  }
}

TEST_F(OnnxEmbedderTest, LongTextsAreCutAtTheModelLength) {
  cache.seed(JINA_REPO, "embed-lhs-768", "onnx/model.onnx");
  auto e = OnnxEmbedder::try_open("jina-v2-base-code");
  std::string text;
  // The "dog" words start at index 600, well after the cut, so including them would change the
  // mean.
  for (int i = 0; i < 700; ++i) text += (i < 600 ? "fox " : "dog ");
  // Only the first 510 words fit with [CLS] and [SEP]: no "dog" counts.
  std::string cut = "";
  // 510 words and the two special tokens make exactly 512, so the tokenizer that computes the
  // expected vector does not have to cut this text.
  for (int i = 0; i < 510; ++i) cut += "fox ";
  expect_near_vectors(e->embed(text), testing::expected_masked_sum(cut, 768, true));
}

TEST_F(OnnxEmbedderTest, OneModelServesManyThreads) {
  cache.seed(JINA_REPO, "embed-lhs-768", "onnx/model.onnx");
  std::shared_ptr<Embedder> e = OnnxEmbedder::try_open("jina-v2-base-code");
  std::vector<std::vector<float>> expected;
  for (const std::string& t : TEXTS) expected.push_back(testing::expected_masked_sum(t, 768, true));
  // The threads only count mismatches; the single assertion follows once they have ended.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 10; ++round) {
        // Adding the thread number makes threads work on different texts in the same round: in
        // round 4, thread 2 takes text 1 and thread 3 takes text 2.
        std::size_t i = static_cast<std::size_t>(t + round) % TEXTS.size();
        // Odd rounds embed one text alone. Even rounds send a batch of two and keep the first
        // result, so single and padded calls run at the same time on one session.
        std::vector<float> v = (round % 2) ? e->embed(TEXTS[i]) : e->embed_batch({TEXTS[i], TEXTS[0]})[0];
        for (std::size_t d = 0; d < v.size(); ++d) {
          if (std::fabs(v[d] - expected[i][d]) > 1e-5f) {
            ++wrong;
            // One wrong vector counts once, not once for each component.
            break;
          }
        }
      }
    });
  }
  // Joining makes the count final and keeps the locals captured by reference alive until the last
  // thread is done.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(OnnxEmbedderTest, WrongOutputWidthIsADimensionError) {
  // The fixture gives 16 components where this model id promises 384. Opening it succeeds; the
  // width is found wrong only when a text is embedded.
  cache.seed(BGE_SMALL_REPO, "embed-lhs-tt-16", "onnx/model.onnx");
  auto e = OnnxEmbedder::try_open("bge-small-en-v1.5");
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"embed", [&] { e->embed("fox"); }},
      {"embed_batch", [&] { e->embed_batch({"fox", "dog"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      // ADD_FAILURE does not leave the test, so the remaining case still runs.
      ADD_FAILURE() << "expected DimMismatch";
    } catch (const EmbedderError& err) {
      EXPECT_EQ(err.kind(), EmbedderErrorKind::DimMismatch);
      EXPECT_EQ(err.expected(), 384u);
      EXPECT_EQ(err.got(), 16u);
      EXPECT_STREQ(err.what(), "embedding dim mismatch: expected 384, got 16");
    }
  }
}

TEST_F(OnnxEmbedderTest, NonFiniteOutputIsACallFailureAndStoresNothing) {
  // The fixture's token table holds NaN for "cold" and +inf for "cache";
  // mean pooling carries either into the vector.
  cache.seed(JINA_REPO, "embed-nonfinite-768", "onnx/model.onnx");
  auto e = OnnxEmbedder::try_open("jina-v2-base-code");
  // A text without the two special words embeds normally, so the failures below come from the
  // values and not from the model as a whole.
  expect_near_vectors(e->embed("the quick fox"), testing::expected_masked_sum("the quick fox", 768, true));
  struct Case {
    const char* name;
    std::function<void()> call;
  } cases[] = {
      {"NaN", [&] { e->embed("the build is cold"); }},
      {"infinity", [&] { e->embed("a warm cache"); }},
      {"one text of a batch", [&] { e->embed_batch({"fox", "cold", "dog"}); }},
  };
  // In the batch case only "cold" is bad, yet the whole call fails and the vectors of its
  // neighbours are not returned.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "expected CallFailed";
    } catch (const EmbedderError& err) {
      EXPECT_EQ(err.kind(), EmbedderErrorKind::CallFailed);
      EXPECT_NE(std::string(err.what()).find("non-finite"), std::string::npos) << err.what();
    }
  }

  // A memory written before its embedding keeps its row, without a vector.
  TestBrain brain;
  brain.add({.id = "M1", .text = "the build is cold"});
  // The embedder throws before anything is stored, and the error that reaches the caller names the
  // memory.
  std::string message = error_of([&] { embed_and_persist(brain.conn(), "M1", "the build is cold", *e); });
  EXPECT_EQ(message.rfind("embed failed for memory M1: embed call failed: ort embed: ", 0), 0u) << message;
  // Neither the vector nor the model name may be left behind, since either alone would make the
  // row look partly embedded.
  EXPECT_FALSE(brain.embedding_of("M1").has_value());
  EXPECT_FALSE(brain.model_of("M1").has_value());
}

TEST_F(OnnxEmbedderTest, EmptyBatchAnswersAtOnce) {
  cache.seed(BGE_SMALL_REPO, "embed-lhs-tt-384", "onnx/model.onnx");
  auto e = OnnxEmbedder::try_open("bge-small-en-v1.5");
  EXPECT_TRUE(e->embed_batch({}).empty());
}

TEST_F(OnnxEmbedderTest, UnknownIdOpensTheDefaultModel) {
  cache.seed(BGE_SMALL_REPO, "embed-lhs-tt-384", "onnx/model.onnx");
  // Ids are matched exactly, capitals included, so "BGE-M3" counts as unknown too. Only the
  // default model is seeded, so choosing another would fail to load.
  for (const char* id : {"nope", "BGE-M3", "", "bge-small"}) {
    auto e = OnnxEmbedder::try_open(id);
    EXPECT_EQ(e->model_id(), "bge-small-en-v1.5") << id;
    EXPECT_EQ(e->dim(), 384u) << id;
  }
}

TEST_F(OnnxEmbedderTest, MissingModelIsLoadFailedWithTheEngineText) {
  // Nothing cached and the endpoint refuses connections.
  try {
    OnnxEmbedder::try_open("bge-m3");
    FAIL() << "expected LoadFailed";
  } catch (const EmbedderError& err) {
    EXPECT_EQ(err.kind(), EmbedderErrorKind::LoadFailed);
    // Only the start is compared, because the transport's error text follows it.
    EXPECT_EQ(std::string(err.what()).rfind("embedder load failed: ort init: download BAAI/bge-m3/tokenizer.json: ", 0),
              0u)
        << err.what();
  }
}

TEST_F(OnnxEmbedderTest, ModelNamingDataOutsideItsFolderIsLoadFailed) {
  // The model file itself is present, but it refers to ../outside.bin. The load must refuse it
  // already in try_open, before any text is embedded.
  cache.seed(BGE_SMALL_REPO, "external-escape", "onnx/model.onnx");
  try {
    OnnxEmbedder::try_open("bge-small-en-v1.5");
    FAIL() << "expected LoadFailed";
  } catch (const EmbedderError& err) {
    EXPECT_EQ(err.kind(), EmbedderErrorKind::LoadFailed);
    std::string text = err.what();
    // The message is checked in two pieces, leaving open how it names the model between them.
    EXPECT_EQ(text.rfind("embedder load failed: ort init: model ", 0), 0u) << text;
    EXPECT_NE(text.find("names external data outside its folder: ../outside.bin"), std::string::npos) << text;
  }
}

TEST(OnnxPooling, ClsMeanAndNormalisation) {
  // Two positions of width 3, the second one padding.
  const float hidden[] = {1.0f, 2.0f, 2.0f, 9.0f, 9.0f, 9.0f};
  // The array holds one position after another, so the mask keeps the values 1, 2, 2 and drops the
  // three nines. With one position kept, the mean equals the [CLS] vector.
  const std::int64_t mask[] = {1, 0};
  EXPECT_EQ(pool_tokens(hidden, 2, 3, mask, Pooling::Cls), (std::vector<float>{1.0f, 2.0f, 2.0f}));
  EXPECT_EQ(pool_tokens(hidden, 2, 3, mask, Pooling::Mean), (std::vector<float>{1.0f, 2.0f, 2.0f}));
  const std::int64_t both[] = {1, 1};
  // With both positions kept the means are (1 + 9) / 2 = 5 and (2 + 9) / 2 = 5.5.
  EXPECT_EQ(pool_tokens(hidden, 2, 3, both, Pooling::Mean), (std::vector<float>{5.0f, 5.5f, 5.5f}));
  const std::int64_t none[] = {0, 0};
  // With no position kept the count is zero, and the result must be zeros rather than the NaN of 0
  // / 0.
  EXPECT_EQ(pool_tokens(hidden, 2, 3, none, Pooling::Mean), (std::vector<float>{0.0f, 0.0f, 0.0f}));

  std::vector<float> v = {1.0f, 2.0f, 2.0f};
  // The length is sqrt(1 + 4 + 4) = 3, so the components become 1/3, 2/3 and 2/3, changed in
  // place.
  l2_normalize(v);
  EXPECT_FLOAT_EQ(v[0], 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(v[1], 2.0f / 3.0f);
  std::vector<float> zero = {0.0f, 0.0f};
  l2_normalize(zero);  // the epsilon keeps a zero vector finite
  EXPECT_EQ(zero, (std::vector<float>{0.0f, 0.0f}));
}

}  // namespace
}  // namespace morvane::embed
