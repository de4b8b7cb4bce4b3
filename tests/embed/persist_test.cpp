// embed_and_persist with no-op, failing and wrong-length embedders, with and
// without a loaded vector index.
#include <gtest/gtest.h>

#include <limits>

#include "embed/ann.h"
#include "embed/brain_fixture.h"
#include "embed/persist.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::embed::persist_test {
namespace {

using testing::capture_stderr;
using testing::error_of;
using testing::FakeEmbedder;
using testing::TestBrain;

constexpr const char* MODEL = "bge-small-en-v1.5";

TEST(PersistTest, EmbedderThatMakesNoVectorWritesNothing) {
  TestBrain brain;
  brain.add({.id = "A", .text = "a"});
  NoopEmbedder noop;
  FakeEmbedder not_implemented(MODEL, 4, FakeEmbedder::Mode::NotImplemented);
  // One embedder is a no-op by type, the other is set to NotImplemented. Both count as having no
  // vector to store, so the answer is empty and nothing is printed or written.
  for (const Embedder* e : {static_cast<const Embedder*>(&noop), static_cast<const Embedder*>(&not_implemented)}) {
    std::optional<std::vector<float>> got;
    std::string err = capture_stderr([&] { got = embed_and_persist(brain.conn(), "A", "a", *e); });
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(err, "");
    EXPECT_FALSE(brain.embedding_of("A").has_value());
    EXPECT_FALSE(brain.model_of("A").has_value());
  }
}

TEST(PersistTest, FailuresLeaveTheRowUnchanged) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The cases cover a call that fails, a vector one short of dim (383 for 384), and vectors of the
  // right length holding a NaN or an infinity. For those the message gives the zero-based
  // component, so a NaN in second place is component 1.
  struct Case {
    FakeEmbedder::Mode mode;
    std::size_t dim;
    std::vector<float> answer;  // what the embedder returns for "a" (Normal mode)
    const char* message;
  } cases[] = {
      {FakeEmbedder::Mode::CallFails, 4, {}, "embed failed for memory A: embed call failed: fake embed: boom"},
      {FakeEmbedder::Mode::WrongLength, 384, {}, "embedder bge-small-en-v1.5 produced 383 dims, expected 384"},
      {FakeEmbedder::Mode::Normal, 4, {0.5f, nan, 0.5f, 0.5f},
       "embedder bge-small-en-v1.5 produced a non-finite value at component 1"},
      {FakeEmbedder::Mode::Normal, 4, {0.5f, 0.5f, 0.5f, -inf},
       "embedder bge-small-en-v1.5 produced a non-finite value at component 3"},
  };
  for (const auto& c : cases) {
    TestBrain brain;
    // The old vector has another length and another model than the fake, so a write of either
    // column would show in the checks below.
    std::vector<float> old = {0.5f, 0.5f};
    brain.add({.id = "A", .text = "a", .vector = old, .model = "jina-v2-base-code"});
    FakeEmbedder fake(MODEL, c.dim, c.mode);
    if (!c.answer.empty()) fake.set("a", c.answer);
    EXPECT_EQ(error_of([&] { embed_and_persist(brain.conn(), "A", "a", fake); }), c.message);
    EXPECT_EQ(brain.embedding_of("A").value(), encode_embedding(old));
    EXPECT_EQ(brain.model_of("A"), "jina-v2-base-code");
  }
}

TEST(PersistTest, StoresTheBlobAndModelWithoutAnIndex) {
  TestBrain brain;
  std::int64_t rowid = brain.add({.id = "A", .text = "a"});
  FakeEmbedder fake(MODEL, 4);
  auto got = embed_and_persist(brain.conn(), "A", "a", fake);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), 4u);
  // The stored blob is the encoding of the very vector returned, so a caller can use the answer
  // without reading the row back.
  EXPECT_EQ(brain.embedding_of("A").value(), encode_embedding(*got));
  EXPECT_EQ(brain.model_of("A"), MODEL);
  EXPECT_EQ(cached_handle(brain.conn()), nullptr);  // nothing was opened
  // The next open of the index takes it in.
  AnnHandle h = handle_for_query(brain.conn(), 4, MODEL);
  EXPECT_TRUE(h->index.contains(rowid));
}

TEST(PersistTest, AMemoryWithoutARowStillAnswersTheVector) {
  TestBrain brain;
  brain.add({.id = "A", .text = "a", .vector = std::vector<float>{1, 0, 0, 0}});
  AnnHandle h = handle_for_query(brain.conn(), 4, MODEL);
  FakeEmbedder fake(MODEL, 4);
  auto got = embed_and_persist(brain.conn(), "MISSING", "x", fake);
  EXPECT_TRUE(got.has_value());
  // Without a row there is no rowid to file the vector under, so the caller gets the vector but
  // the loaded index keeps its single entry.
  EXPECT_EQ(h->index.size(), 1u);
}

TEST(PersistTest, AddsToTheLoadedIndexAsAnUpsert) {
  TestBrain brain;
  std::int64_t a = brain.add({.id = "A", .text = "a", .vector = std::vector<float>{1, 0, 0, 0}});
  std::int64_t b = brain.add({.id = "B", .text = "b"});
  // Opened before the two calls, so the index is already loaded with A alone and both writes must
  // reach it through embed_and_persist.
  AnnHandle h = handle_for_query(brain.conn(), 4, MODEL);
  FakeEmbedder fake(MODEL, 4);
  fake.set("b", {0, 1, 0, 0});
  fake.set("a again", {0, 0, 1, 0});
  embed_and_persist(brain.conn(), "B", "b", fake);
  embed_and_persist(brain.conn(), "A", "a again", fake);
  // Taken after both calls, so that no shared lock is held while the index is being changed.
  std::shared_lock read(h->lock);
  // A's second vector replaces its first, so the count is 2 and not 3.
  EXPECT_EQ(h->index.size(), 2u);
  EXPECT_TRUE(h->index.contains(b));
  // A was written last, yet b stays the highest rowid: the index tracks a maximum, not the latest
  // insert.
  EXPECT_EQ(h->index.max_rowid_indexed(), b);
  auto hits = h->index.search(std::vector<float>{0, 0, 1, 0}, 1);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rowid, a);
}

TEST(PersistTest, AnIndexOfAnotherModelOrDimensionIsLeftAlone) {
  TestBrain brain;
  brain.add({.id = "A", .text = "a", .vector = std::vector<float>{1, 0, 0, 0}});
  brain.add({.id = "B", .text = "b"});
  AnnHandle h = handle_for_query(brain.conn(), 4, MODEL);

  // The index was built for MODEL, so a vector from another model is stored in the row but left
  // out of the index without a message, even at the same length.
  FakeEmbedder other_model("bge-m3", 4);
  std::string err = capture_stderr([&] { EXPECT_TRUE(embed_and_persist(brain.conn(), "B", "b", other_model)); });
  EXPECT_EQ(err, "");
  EXPECT_EQ(h->index.size(), 1u);
  EXPECT_EQ(brain.model_of("B"), "bge-m3");

  // Same model id, other length: the add fails, is printed, and the write stands.
  FakeEmbedder other_dim(MODEL, 3);
  err = capture_stderr([&] { EXPECT_TRUE(embed_and_persist(brain.conn(), "B", "b", other_dim)); });
  EXPECT_EQ(err,
            "morvane-brain: ann add failed for memory B: ann add: dim 3 != index dim 4 (index will reconcile on "
            "next open)\n");
  // Three 4-byte floats: the row took the new vector although the index refused it.
  EXPECT_EQ(brain.embedding_of("B").value().size(), 12u);
  EXPECT_EQ(h->index.size(), 1u);
}

}  // namespace
}  // namespace morvane::embed::persist_test
