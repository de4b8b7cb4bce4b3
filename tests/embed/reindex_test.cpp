// Re-embedding one brain: candidates, chunks, limits, dry runs, force, and
// the vector index dropped exactly when rows changed.
#include <gtest/gtest.h>

#include <limits>

#include "embed/ann.h"
#include "embed/brain_fixture.h"
#include "embed/reindex.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::embed::reindex_test {
namespace {

using testing::FakeEmbedder;
using testing::MemorySpec;
using testing::TestBrain;

// Has to equal the model that TestBrain records for a vector whose spec names none: the up-to-date
// tests leave the model out and expect no candidates.
constexpr const char* MODEL = "bge-small-en-v1.5";

// Adds `n` memories; `embedded` of them carry a vector of MODEL first.
void fill(TestBrain& brain, int n, const std::string& prefix, int embedded = 0) {
  brain::Transaction tx(brain.conn());
  for (int i = 0; i < n; ++i) {
    MemorySpec m{.id = prefix + std::to_string(i), .text = prefix + " text " + std::to_string(i)};
    // Four components, to match the dimension of the fake embedders and index handles used below.
    if (i < embedded) m.vector = std::vector<float>{1, 0, 0, 0};
    brain.add(m);
  }
  tx.commit();
}

// The condition is pasted into the SQL as it is, so pass only literal text. A COUNT without
// grouping yields exactly one row, so the result of step() needs no check.
std::int64_t count(TestBrain& brain, const std::string& where) {
  auto s = brain.conn().prepare("SELECT COUNT(*) FROM memories WHERE " + where);
  s.step();
  return s.int64(0);
}

// Texts are trimmed and compared without regard to case, and blank means All. An empty scope in
// the table marks a text that must throw; " Users " is there because a near miss of a known word
// must not be accepted.
TEST(ReindexScopeTest, ParseTable) {
  struct Case {
    const char* text;
    std::optional<ReindexScope> scope;
  } cases[] = {
      {"", ReindexScope::All},           {"  ", ReindexScope::All},       {"all", ReindexScope::All},
      {"ALL", ReindexScope::All},        {"repo", ReindexScope::Repo},    {"PROJECT", ReindexScope::Repo},
      {" Global\t", ReindexScope::User}, {"user", ReindexScope::User},    {"everything", std::nullopt},
      {" Users ", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.scope) {
      EXPECT_EQ(parse_reindex_scope(c.text), *c.scope) << c.text;
    } else {
      EXPECT_THROW(parse_reindex_scope(c.text), morvane::Error) << c.text;
    }
  }
  // Checks the message only. If nothing were thrown this block would pass silently, so it depends
  // on the EXPECT_THROW in the loop above. The message quotes the text trimmed and in lower case:
  // " Users " becomes `users`.
  try {
    parse_reindex_scope(" Users ");
  } catch (const morvane::Error& e) {
    EXPECT_STREQ(e.what(), "unknown reindex scope `users`");
  }
  try {
    parse_reindex_scope("everything");
  } catch (const morvane::Error& e) {
    EXPECT_STREQ(e.what(), "unknown reindex scope `everything`");
  }
}

TEST(ReindexTest, CandidatesAreActiveMemoriesWithoutAVectorOfTheModel) {
  TestBrain brain;
  brain.add({.id = "NULL", .text = "no vector"});
  // Differs from the target in both model and length. The run must replace its two components with
  // four, which the 16 bytes checked below (4 floats of 4 bytes) confirm.
  brain.add({.id = "OTHER", .text = "other model", .vector = std::vector<float>{1, 0}, .model = "bge-m3"});
  brain.add({.id = "SAME", .text = "same model", .vector = std::vector<float>{1, 0, 0, 0}});
  brain.add({.id = "GONE", .text = "invalidated", .invalidated = true});
  brain.add({.id = "MERGED", .text = "superseded", .superseded = true});
  FakeEmbedder fake(MODEL, 4);
  // Left empty, this means no limit; a value of 0 would mean that nothing may be embedded.
  std::optional<std::size_t> remaining;
  auto r = reindex_one_conn(brain.conn(), "project", fake, false, false, remaining);
  EXPECT_EQ(r.brain, "project");
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.total, 4u);       // the invalidated memory is not active
  EXPECT_EQ(r.candidates, 3u);  // NULL, OTHER and the superseded one
  EXPECT_EQ(r.updated, 3u);
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(brain.model_of("OTHER"), MODEL);
  EXPECT_EQ(brain.embedding_of("OTHER")->size(), 16u);
  EXPECT_FALSE(brain.model_of("GONE").has_value());
  EXPECT_EQ(fake.batch_calls.load(), 1);
}

TEST(ReindexTest, NoopEmbedderOnlyCounts) {
  TestBrain brain;
  fill(brain, 5, "m");
  AnnHandle h = handle_for_query(brain.conn(), 4, MODEL);
  NoopEmbedder noop;
  std::optional<std::size_t> remaining;
  // The two flags are dry_run and force, in that order. This is a real, forced run, and still the
  // noop embedder leaves the rows and the cached index alone.
  auto r = reindex_one_conn(brain.conn(), "user", noop, false, true, remaining);
  EXPECT_EQ(r.brain, "user");
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.total, 5u);
  EXPECT_EQ(r.candidates + r.updated + r.failed, 0u);
  EXPECT_EQ(count(brain, "embedding IS NOT NULL"), 0);
  EXPECT_EQ(cached_handle(brain.conn()), h);
}

TEST(ReindexTest, UpToDateBrainKeepsItsIndexUnlessForced) {
  TestBrain brain;
  fill(brain, 4, "m", 4);
  AnnHandle h = handle_for_query(brain.conn(), 4, MODEL);
  // Writes the index to disk, so that the file checks below can tell a kept index from one that
  // was never saved.
  save_all();
  ASSERT_TRUE(std::filesystem::exists(brain.index_file()));
  FakeEmbedder fake(MODEL, 4);
  std::optional<std::size_t> remaining;
  auto r = reindex_one_conn(brain.conn(), "project", fake, false, false, remaining);
  EXPECT_EQ(r.candidates, 0u);
  EXPECT_EQ(r.updated, 0u);
  EXPECT_EQ(fake.batch_calls.load(), 0);
  EXPECT_EQ(cached_handle(brain.conn()), h);
  EXPECT_TRUE(std::filesystem::exists(brain.index_file()));

  // Force takes all 4 rows although their vectors are current. Since rows were rewritten, the
  // cached handle and both files on disk must go, or searches would use an index built from the
  // old vectors.
  auto forced = reindex_one_conn(brain.conn(), "project", fake, false, true, remaining);
  EXPECT_EQ(forced.candidates, 4u);
  EXPECT_EQ(forced.updated, 4u);
  EXPECT_EQ(cached_handle(brain.conn()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(brain.index_file()));
  EXPECT_FALSE(std::filesystem::exists(brain.manifest_file()));
}

TEST(ReindexTest, WrongLengthVectorsAllFailAndTheIndexStays) {
  TestBrain brain;
  fill(brain, 3, "m");
  AnnHandle h = handle_for_query(brain.conn(), 4, MODEL);
  FakeEmbedder fake(MODEL, 4, FakeEmbedder::Mode::WrongLength);
  std::optional<std::size_t> remaining;
  // Every vector is rejected, so no row changes and the index still matches the table. Dropping it
  // depends on rows updated, not on candidates found.
  auto r = reindex_one_conn(brain.conn(), "project", fake, false, false, remaining);
  EXPECT_EQ(r.candidates, 3u);
  EXPECT_EQ(r.updated, 0u);
  EXPECT_EQ(r.failed, 3u);
  EXPECT_EQ(count(brain, "embedding IS NOT NULL"), 0);
  EXPECT_EQ(cached_handle(brain.conn()), h);
}

TEST(ReindexTest, NonFiniteVectorsFailInBatchesAndSingleEmbeds) {
  // Normal checks the vectors returned by a batch, BatchFails those from the single embeds used
  // afterwards. Both paths must reject NaN and infinity.
  for (auto mode : {FakeEmbedder::Mode::Normal, FakeEmbedder::Mode::BatchFails}) {
    TestBrain brain;
    fill(brain, 3, "m");
    FakeEmbedder fake(MODEL, 4, mode);
    fake.set("m text 0", {0.5f, std::numeric_limits<float>::quiet_NaN(), 0.5f, 0.5f});
    fake.set("m text 2", {std::numeric_limits<float>::infinity(), 0.0f, 0.0f, 0.0f});
    std::optional<std::size_t> remaining;
    auto r = reindex_one_conn(brain.conn(), "project", fake, false, false, remaining);
    EXPECT_EQ(r.updated, 1u);
    EXPECT_EQ(r.failed, 2u);
    EXPECT_FALSE(brain.embedding_of("m0").has_value());
    // This row lies between the two bad ones: a rejected vector must not stop or shift the rows
    // around it.
    EXPECT_EQ(brain.model_of("m1"), MODEL);
    EXPECT_FALSE(brain.embedding_of("m2").has_value());
  }
}

TEST(ReindexTest, AFailedBatchFallsBackToSingleEmbeds) {
  TestBrain brain;
  fill(brain, 4, "m");
  FakeEmbedder fake(MODEL, 4, FakeEmbedder::Mode::BatchFails);
  // With the batch failing as a whole, each text is tried alone, so one bad text costs one row: 3
  // updated and 1 failed out of 4. m3 shows that the work goes on after the failure.
  fake.fail_on("m text 2");
  std::optional<std::size_t> remaining;
  auto r = reindex_one_conn(brain.conn(), "project", fake, false, false, remaining);
  EXPECT_EQ(r.candidates, 4u);
  EXPECT_EQ(r.updated, 3u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_FALSE(brain.model_of("m2").has_value());
  EXPECT_EQ(brain.model_of("m3"), MODEL);
}

TEST(ReindexTest, RowsBeyondAShortBatchCountOnlyAsCandidates) {
  TestBrain brain;
  fill(brain, 5, "m");
  FakeEmbedder fake(MODEL, 4, FakeEmbedder::Mode::ShortBatch);
  std::optional<std::size_t> remaining;
  // The embedder returns 4 vectors for 5 texts. The row left over is neither updated nor failed,
  // so those two counts need not add up to the candidates. It keeps its NULL embedding and remains
  // a candidate for a later run.
  auto r = reindex_one_conn(brain.conn(), "project", fake, false, false, remaining);
  EXPECT_EQ(r.candidates, 5u);
  EXPECT_EQ(r.updated, 4u);
  EXPECT_EQ(r.failed, 0u);
  EXPECT_EQ(count(brain, "embedding IS NULL"), 1);
}

TEST(ReindexTest, DryRunCountsEveryCandidateAndWritesNothing) {
  TestBrain brain;
  fill(brain, 300, "m");
  AnnHandle h = handle_for_query(brain.conn(), 4, MODEL);
  FakeEmbedder fake(MODEL, 4);
  // A nonzero limit neither caps the count of a dry run nor is used up by it: all 300 rows are
  // reported, more than one chunk of 256, and remaining is still 10.
  std::optional<std::size_t> remaining = 10;
  auto r = reindex_one_conn(brain.conn(), "project", fake, true, false, remaining);
  EXPECT_EQ(r.candidates, 300u);
  EXPECT_EQ(r.updated, 0u);
  EXPECT_EQ(remaining, 10u);
  EXPECT_EQ(fake.embed_calls.load() + fake.batch_calls.load(), 0);
  EXPECT_EQ(count(brain, "embedding IS NOT NULL"), 0);
  EXPECT_EQ(cached_handle(brain.conn()), h);
}

TEST(ReindexTest, LimitZeroReadsNothingInDryAndRealRuns) {
  TestBrain brain;
  fill(brain, 3, "m");
  FakeEmbedder fake(MODEL, 4);
  for (bool dry : {true, false}) {
    // Set anew for each pass, since the call takes it by reference and may lower it. Zero stops
    // the dry run too, unlike the limit of 10 in the test above, while the total is still counted.
    std::optional<std::size_t> remaining = 0;
    auto r = reindex_one_conn(brain.conn(), "project", fake, dry, false, remaining);
    EXPECT_EQ(r.total, 3u);
    EXPECT_EQ(r.candidates, 0u);
    EXPECT_EQ(r.updated, 0u);
  }
  EXPECT_EQ(fake.batch_calls.load(), 0);
}

TEST(ReindexTest, ALimitSpansChunksAndBrains) {
  TestBrain project;
  TestBrain user;
  fill(project, 600, "p");
  fill(user, 100, "u");
  FakeEmbedder fake(MODEL, 4);
  // Both calls share this variable, and that is how the limit spans brains: the project lowers it
  // from 300 to 0, and the user brain then runs with nothing left.
  std::optional<std::size_t> remaining = 300;
  auto p = reindex_one_conn(project.conn(), "project", fake, false, false, remaining);
  auto u = reindex_one_conn(user.conn(), "user", fake, false, false, remaining);
  EXPECT_EQ(p.candidates, 300u);
  EXPECT_EQ(p.updated, 300u);
  EXPECT_EQ(u.candidates, 0u);
  EXPECT_EQ(u.updated, 0u);
  EXPECT_TRUE(u.ran);
  EXPECT_EQ(remaining, 0u);
  // The first chunk is full at 256; the second is cut to the 300 - 256 = 44 rows still allowed.
  EXPECT_EQ(fake.batch_sizes, (std::vector<std::size_t>{256, 44}));
  EXPECT_EQ(count(project, "embedding IS NOT NULL"), 300);
  EXPECT_EQ(count(user, "embedding IS NOT NULL"), 0);

  // Without a limit: chunks of 256.
  FakeEmbedder all(MODEL, 4);
  std::optional<std::size_t> none;
  auto rest = reindex_one_conn(project.conn(), "project", all, false, false, none);
  EXPECT_EQ(rest.candidates, 300u);
  EXPECT_EQ(all.batch_sizes, (std::vector<std::size_t>{256, 44}));
}

TEST(ReindexTest, FlushStopsAtTheLimit) {
  TestBrain brain;
  fill(brain, 5, "m");
  FakeEmbedder fake(MODEL, 4);
  std::vector<std::pair<std::string, std::string>> chunk;
  // Pairs of id and text; the ids must be those that fill() made, because the vectors are stored
  // by id.
  for (int i = 0; i < 5; ++i) chunk.emplace_back("m" + std::to_string(i), "m text " + std::to_string(i));
  std::size_t updated = 0;
  std::size_t failed = 0;
  std::optional<std::size_t> remaining = 2;
  // Only 2 of the 5 entries fit the limit. The chunk is emptied all the same, so the 3 entries not
  // embedded are dropped from it and keep their NULL embeddings in the table.
  EXPECT_TRUE(flush_reindex_chunk(brain.conn(), fake, chunk, updated, failed, remaining));
  EXPECT_TRUE(chunk.empty());
  EXPECT_EQ(updated, 2u);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(count(brain, "embedding IS NOT NULL"), 2);
  EXPECT_FALSE(flush_reindex_chunk(brain.conn(), fake, chunk, updated, failed, remaining));  // empty chunk
}

}  // namespace
}  // namespace morvane::embed::reindex_test
