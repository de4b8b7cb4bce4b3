// Conflict detection, recording, listing and resolution.
#include <gtest/gtest.h>

#include "core/util/json.h"
#include "embed/ann.h"
#include "embed/brain_fixture.h"
#include "embed/conflict.h"
#include "embed/providers.h"

// A namespace of its own: the test binary compiles files in batches, where
// this file's helpers would clash with another file's.
namespace morvane::embed::conflict_test {
namespace {

using core::MemoryScope;
using testing::capture_stderr;
using testing::FakeEmbedder;
using testing::MemorySpec;
using testing::ScopedEnv;
using testing::TestBrain;

// Checks how a new memory is compared with stored ones, and how the conflicts found are recorded,
// listed and resolved. A scan turns stored vectors into hits, recording turns a hit into a
// memory_conflicts row, and resolving that row can invalidate one of the two memories. Stored
// vectors are mostly two floats of about unit length and the query is (1,0), so a row's similarity
// is roughly its first float. Tests that need stored rows create their own brain, so the rows of
// one do not reach another.
constexpr const char* MODEL = "bge-small-en-v1.5";

std::vector<float> v2(float x, float y) { return {x, y}; }

// The embedder carries the same model name that MemorySpec uses by default, so rows added without
// a model are candidates for its scans. Its dimension of 2 fits v2().
struct ConflictBrain : TestBrain {
  FakeEmbedder embedder{MODEL, 2};
};

std::vector<std::string> ids_of(const std::vector<ConflictHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.memory_id);
  return out;
}

TEST(ConflictSwitchTest, EnvironmentTable) {
  // The default decides only when the variable is unset, blank or not valid UTF-8 (0xC3 must be
  // followed by a continuation byte, and 0x28 is not one). Otherwise 0, no, off and false switch
  // detection off, trimmed and in either case, and the other words here switch it on, even "none".
  struct Case {
    std::optional<std::string> value;
    bool with_default_true;
    bool with_default_false;
  } cases[] = {
      {std::nullopt, true, false}, {"", true, false},       {"  ", true, false},     {"0", false, false},
      {" NO ", false, false},      {"Off", false, false},   {"FALSE", false, false}, {"1", true, true},
      {"yes", true, true},         {"none", true, true},    {"on", true, true},
      {std::string("\xc3\x28", 2), true, false},
  };
  for (const auto& c : cases) {
    ScopedEnv env(DETECT_CONFLICTS_ENV, c.value);
    EXPECT_EQ(conflict_detection_enabled(true), c.with_default_true) << c.value.value_or("<unset>");
    EXPECT_EQ(conflict_detection_enabled(false), c.with_default_false) << c.value.value_or("<unset>");
  }
}

TEST(ConflictFindTest, ThresholdIsInclusiveAndTheRightRowsAreNeverReported) {
  ConflictBrain b;
  // (1,0) against (0.8,0.6): cosine exactly 0.8f.
  b.add({.id = "AT", .text = "use pnpm for installs", .vector = v2(0.8f, 0.6f)});
  // 0.79 / sqrt(0.79² + 0.6131²) is about 0.79, just under the 0.8 threshold.
  b.add({.id = "BELOW", .text = "below the threshold", .vector = v2(0.79f, 0.6131f)});
  b.add({.id = "SAME", .text = "Use NPM for installs.", .vector = v2(1.0f, 0.0f)});  // same normalised text
  // Its text differs from the query's, so only the excluded id passed to the scan keeps it out.
  b.add({.id = "SELF", .text = "the new memory", .vector = v2(1.0f, 0.0f)});
  // This row and the next two would score 1.0 and come before AT, so a missing filter on scope,
  // model or invalidation shows up at once.
  b.add({.id = "REPO", .text = "other scope", .scope = "repo", .vector = v2(1.0f, 0.0f)});
  b.add({.id = "M3", .text = "other model", .vector = v2(1.0f, 0.0f), .model = "bge-m3"});
  b.add({.id = "GONE", .text = "invalidated", .vector = v2(1.0f, 0.0f), .invalidated = true});
  // Three floats under a two-float model: the row is passed over and does not make the scan fail.
  b.add({.id = "BAD", .text = "three floats", .vector = std::vector<float>{1.0f, 0.0f, 0.0f}});
  b.add({.id = "BARE", .text = "no vector"});

  // The limit of 10 is above the nine rows stored, so it cannot be what hides one of them.
  auto hits = find_potential_conflicts_with_vec(b.conn(), MemoryScope::Project, "use npm for installs",
                                                v2(1.0f, 0.0f), 0.8f, b.embedder, std::string_view("SELF"), 10);
  ASSERT_EQ(ids_of(hits), std::vector<std::string>{"AT"});
  EXPECT_EQ(hits[0].similarity, 0.8f);
  EXPECT_EQ(hits[0].kind, "fact");
  EXPECT_EQ(hits[0].text, "use pnpm for installs");
  EXPECT_EQ(b.embedder.embed_calls.load(), 0);  // the given vector is used
}

TEST(ConflictFindTest, OrderLimitAndTies) {
  ConflictBrain b;
  // Rows go in out of order, so the order of the hits must come from sorting by similarity.
  b.add({.id = "LOW", .text = "low", .vector = v2(0.9f, 0.43589f)});
  b.add({.id = "TIE1", .text = "tie one", .vector = v2(0.95f, 0.31225f)});
  b.add({.id = "HIGH", .text = "high", .vector = v2(1.0f, 0.001f)});
  b.add({.id = "TIE2", .text = "tie two", .vector = v2(0.95f, 0.31225f)});
  auto all = find_potential_conflicts_with_vec(b.conn(), MemoryScope::Project, "q", v2(1, 0), 0.5f, b.embedder,
                                               std::nullopt, 10);
  // TIE1 and TIE2 have the same vector and so the same similarity; the row inserted first comes
  // first.
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"HIGH", "TIE1", "TIE2", "LOW"}));
  // The limit cuts between the two ties, so it has to be applied after the tie is settled: TIE1
  // stays and TIE2 drops out.
  auto two = find_potential_conflicts_with_vec(b.conn(), MemoryScope::Project, "q", v2(1, 0), 0.5f, b.embedder,
                                               std::nullopt, 2);
  EXPECT_EQ(ids_of(two), (std::vector<std::string>{"HIGH", "TIE1"}));
  EXPECT_TRUE(find_potential_conflicts_with_vec(b.conn(), MemoryScope::Project, "q", v2(1, 0), 0.5f, b.embedder,
                                                std::nullopt, 0)
                  .empty());
}

TEST(ConflictFindTest, EmbedsTheTextWhenNoVectorIsGivenAndReportsEmbedderErrors) {
  ConflictBrain b;
  b.add({.id = "A", .text = "existing", .vector = v2(1, 0)});
  b.embedder.set("new text", v2(1, 0));
  // nullopt makes the scan embed the text itself, which yields the vector set just above and costs
  // exactly one call.
  auto hits = find_potential_conflicts_with_vec(b.conn(), MemoryScope::Project, "new text", std::nullopt, 0.8f,
                                                b.embedder, std::nullopt, 3);
  EXPECT_EQ(ids_of(hits), std::vector<std::string>{"A"});
  EXPECT_EQ(b.embedder.embed_calls.load(), 1);

  // The embedder's own message is kept whole behind the scan's prefix, so the cause is still
  // readable.
  FakeEmbedder failing(MODEL, 2, FakeEmbedder::Mode::CallFails);
  try {
    find_potential_conflicts_with_vec(b.conn(), MemoryScope::Project, "x", std::nullopt, 0.8f, failing,
                                      std::nullopt, 3);
    FAIL();
  } catch (const morvane::Error& e) {
    EXPECT_STREQ(e.what(), "embedder failed during conflict scan: embed call failed: fake embed: boom");
  }
  // This embedder declares 2 dimensions but returns 1. The length is checked against the declared
  // one and reported with both numbers.
  FakeEmbedder short_vectors(MODEL, 2, FakeEmbedder::Mode::WrongLength);
  try {
    find_potential_conflicts_with_vec(b.conn(), MemoryScope::Project, "x", std::nullopt, 0.8f, short_vectors,
                                      std::nullopt, 3);
    FAIL();
  } catch (const morvane::Error& e) {
    EXPECT_STREQ(e.what(), "embedder bge-small-en-v1.5 returned 1 dims, expected 2");
  }
}

TEST(ConflictFindTest, NoopEmbedderFindsNothing) {
  ConflictBrain b;
  b.add({.id = "A", .text = "existing", .vector = v2(1, 0)});
  NoopEmbedder noop;
  // The stored vector equals the query and the threshold is 0, so the empty result can only come
  // from the embedder being the no-op one.
  EXPECT_TRUE(find_potential_conflicts_with_vec(b.conn(), MemoryScope::Project, "x", v2(1, 0), 0.0f, noop,
                                                std::nullopt, 3)
                  .empty());
  // Having no real embedder is not a failure: the count is 0 and nothing is printed, unlike a scan
  // that throws.
  std::string err = capture_stderr(
      [&] { EXPECT_EQ(detect_and_record_with_vec(b.conn(), "NEW", MemoryScope::Project, "fact", "x", v2(1, 0), noop), 0u); });
  EXPECT_EQ(err, "");
  EXPECT_TRUE(list_unresolved_conflicts(b.conn(), 10).empty());
}

TEST(ConflictFindTest, OnlyOtherModelsInTheBrainGivesNothing) {
  ConflictBrain b;
  b.add({.id = "A", .text = "existing", .vector = v2(1, 0), .model = "bge-m3"});
  // With a threshold of 0 and an identical vector, only the model name keeps this row out.
  EXPECT_TRUE(find_potential_conflicts_with_vec(b.conn(), MemoryScope::Project, "x", v2(1, 0), 0.0f, b.embedder,
                                                std::nullopt, 3)
                  .empty());
}

TEST(ConflictFindTest, WorksThroughALoadedIndexAndItsCatchUp) {
  ConflictBrain b;
  b.add({.id = "A", .text = "first", .vector = v2(1, 0)});
  handle_for_query(b.conn(), 2, MODEL);  // registered now
  // B and C are written by plain INSERT after the index was loaded, so the scan must pick them up
  // from the database. C would score 1.0 but lies in another scope, which shows that rows added
  // late are filtered too.
  b.add({.id = "B", .text = "second", .vector = v2(0.99f, 0.141f)});
  b.add({.id = "C", .text = "third", .scope = "run", .vector = v2(1, 0)});
  auto hits = find_potential_conflicts_with_vec(b.conn(), MemoryScope::Project, "new", v2(1, 0), 0.8f, b.embedder,
                                                std::nullopt, 3);
  EXPECT_EQ(ids_of(hits), (std::vector<std::string>{"A", "B"}));
  // A vector of another length than the registered index is an error, not a crash.
  EXPECT_THROW(find_potential_conflicts_with_vec(b.conn(), MemoryScope::Project, "new",
                                                 std::vector<float>{1, 0, 0}, 0.8f, b.embedder, std::nullopt, 3),
               morvane::Error);
}

TEST(ConflictRecordTest, DetectionRecordsOncePerPair) {
  ConflictBrain b;
  b.add({.id = "OLD", .text = "use pnpm", .vector = v2(0.8f, 0.6f)});
  b.add({.id = "NEW", .text = "use npm", .vector = v2(1, 0)});
  EXPECT_EQ(detect_and_record_with_vec(b.conn(), "NEW", MemoryScope::Project, "convention", "use npm", v2(1, 0),
                                       b.embedder),
            1u);
  // The count is of conflicts found, not of new rows: the second run returns 1 again, while the
  // list below still holds one entry.
  EXPECT_EQ(detect_and_record_with_vec(b.conn(), "NEW", MemoryScope::Project, "convention", "use npm", v2(1, 0),
                                       b.embedder),
            1u);
  auto listed = list_unresolved_conflicts(b.conn(), 10);
  ASSERT_EQ(listed.size(), 1u);
  const auto& r = listed[0];
  EXPECT_EQ(r.new_memory_id, "NEW");
  EXPECT_EQ(r.new_text, "use npm");
  EXPECT_EQ(r.existing_memory_id, "OLD");
  EXPECT_EQ(r.existing_text, "use pnpm");
  EXPECT_EQ(r.scope, "project");
  // The kind is the one passed in for the new memory; the stored row OLD is a "fact".
  EXPECT_EQ(r.kind, "convention");
  EXPECT_EQ(r.similarity, 0.8f);
  EXPECT_EQ(r.conflict_id.size(), 26u);
  EXPECT_FALSE(r.resolved_at.has_value());

  // Similarity differs from the recorded 0.8 and kind from "convention", yet the existing id comes
  // back. A conflict is identified by its ordered pair of memory ids.
  ConflictHit hit{"OLD", "fact", "use pnpm", 0.95f};
  EXPECT_EQ(record_conflict(b.conn(), "NEW", MemoryScope::Project, "fact", hit), r.conflict_id);
  // The reverse pair is another conflict.
  ConflictHit reverse{"NEW", "fact", "use npm", 0.8f};
  EXPECT_NE(record_conflict(b.conn(), "OLD", MemoryScope::Project, "fact", reverse), r.conflict_id);
  EXPECT_EQ(list_unresolved_conflicts(b.conn(), 10).size(), 2u);
  EXPECT_EQ(list_unresolved_conflicts(b.conn(), 1).size(), 1u);
  EXPECT_TRUE(list_unresolved_conflicts(b.conn(), 0).empty());
}

TEST(ConflictRecordTest, ScanAndRecordingFailuresArePrintedNotThrown) {
  ConflictBrain b;
  b.add({.id = "OLD", .text = "use pnpm", .vector = v2(1, 0)});
  FakeEmbedder failing(MODEL, 2, FakeEmbedder::Mode::CallFails);
  // A start value that neither call should return, so the 0 below must have been assigned by the
  // call.
  std::uint32_t n = 99;
  std::string err = capture_stderr(
      [&] { n = detect_and_record_with_vec(b.conn(), "NEW", MemoryScope::Project, "fact", "x", std::nullopt, failing); });
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(err,
            "morvane-brain: conflict scan skipped: embedder failed during conflict scan: embed call failed: fake "
            "embed: boom\n");

  // The scan still finds OLD, but the trigger refuses the insert. A conflict that could not be
  // recorded is left out of the count.
  b.exec("CREATE TRIGGER no_conflicts BEFORE INSERT ON memory_conflicts BEGIN SELECT RAISE(ABORT, 'refused'); END");
  err = capture_stderr(
      [&] { n = detect_and_record_with_vec(b.conn(), "NEW", MemoryScope::Project, "fact", "x", v2(1, 0), b.embedder); });
  EXPECT_EQ(n, 0u);
  // rfind with position 0 tests for a prefix. What follows comes from the database layer, so only
  // the trigger's own word is looked for in it.
  EXPECT_EQ(err.rfind("morvane-brain: failed to record conflict NEW <-> OLD: ", 0), 0u) << err;
  EXPECT_NE(err.find("refused"), std::string::npos);
}

// Keeping one side invalidates the other, and kept_both invalidates neither. Spaces, tabs and line
// breaks around the resolution are trimmed, and the trimmed word is what gets stored and quoted in
// the reason.
struct ResolveCase {
  const char* resolution;
  bool new_invalidated;
  bool existing_invalidated;
  const char* stored;
};

TEST(ConflictResolveTest, ResolutionTable) {
  ResolveCase cases[] = {
      {"kept_new", false, true, "kept_new"},
      {" kept_new ", false, true, "kept_new"},
      {"kept_existing", true, false, "kept_existing"},
      {"\tkept_both\n", false, false, "kept_both"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.resolution);
    ConflictBrain b;
    std::int64_t existing_row = b.add({.id = "OLD", .text = "use pnpm", .vector = v2(0.8f, 0.6f)});
    std::int64_t new_row = b.add({.id = "NEW", .text = "use npm", .vector = v2(1, 0)});
    // Taken before the resolution and kept, so the contains() checks below look at the index that
    // was already loaded, not at one rebuilt from the database.
    AnnHandle h = handle_for_query(b.conn(), 2, MODEL);
    std::string id = record_conflict(b.conn(), "NEW", MemoryScope::Project, "fact", {"OLD", "fact", "use pnpm", 0.8f});
    EXPECT_TRUE(resolve_conflict(b.conn(), id, c.resolution));
    EXPECT_FALSE(b.conn().in_transaction());

    auto s = b.conn().prepare("SELECT invalidated_reason FROM memories WHERE memory_id = ?1");
    for (auto [mid, expect] : {std::pair{"NEW", c.new_invalidated}, std::pair{"OLD", c.existing_invalidated}}) {
      // SQLite refuses to bind a statement that has been stepped and not reset, so the second
      // round needs this.
      s.reset();
      s.bind(1, mid);
      ASSERT_TRUE(s.step());
      auto reason = s.optional_text(0);
      EXPECT_EQ(reason.has_value(), expect) << mid;
      if (reason) EXPECT_EQ(*reason, "v0.5.2 conflict " + id + " resolved as " + c.stored);
    }
    // The loser leaves the loaded index at once.
    EXPECT_EQ(h->index.contains(new_row), !c.new_invalidated);
    EXPECT_EQ(h->index.contains(existing_row), !c.existing_invalidated);

    auto r = b.conn().prepare("SELECT resolution, resolved_at FROM memory_conflicts WHERE conflict_id = ?1");
    r.bind(1, id);
    ASSERT_TRUE(r.step());
    EXPECT_EQ(r.text(0), c.stored);
    EXPECT_FALSE(r.text(1).empty());
    EXPECT_TRUE(list_unresolved_conflicts(b.conn(), 10).empty());
    // Resolved for good.
    EXPECT_FALSE(resolve_conflict(b.conn(), id, "kept_both"));
  }
}

TEST(ConflictResolveTest, InvalidResolutionsFailBeforeTouchingTheDatabase) {
  // Input is trimmed first, so the message quotes the trimmed text with an inner quote escaped:
  // kept"new is shown as "kept\"new". Case counts, unlike in the environment switch: Kept_New is
  // refused.
  struct Case {
    const char* input;
    const char* message;
  } cases[] = {
      {"keep", "invalid conflict resolution \"keep\"; expected kept_new | kept_existing | kept_both"},
      {"Kept_New", "invalid conflict resolution \"Kept_New\"; expected kept_new | kept_existing | kept_both"},
      {" kept\"new\t ", "invalid conflict resolution \"kept\\\"new\"; expected kept_new | kept_existing | kept_both"},
      {"", "invalid conflict resolution \"\"; expected kept_new | kept_existing | kept_both"},
  };
  // A closed-over connection to nothing: any database use would fail differently.
  auto conn = brain::Connection::open_memory();
  for (const auto& c : cases) {
    try {
      resolve_conflict(conn, "X", c.input);
      ADD_FAILURE() << c.input;
    } catch (const morvane::Error& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ConflictResolveTest, UnknownIdAndEarlierInvalidation) {
  ConflictBrain b;
  b.add({.id = "OLD", .text = "use pnpm", .vector = v2(0.8f, 0.6f)});
  b.add({.id = "NEW", .text = "use npm", .vector = v2(1, 0)});
  // An unknown id is an ordinary false; only a malformed resolution or a database failure throws.
  EXPECT_FALSE(resolve_conflict(b.conn(), "NO-SUCH-CONFLICT", "kept_new"));
  std::string id = record_conflict(b.conn(), "NEW", MemoryScope::Project, "fact", {"OLD", "fact", "use pnpm", 0.8f});
  // NEW is the side that kept_existing would invalidate. Since it already is, its first time and
  // reason must survive, while the conflict itself is still marked resolved.
  b.exec("UPDATE memories SET invalidated_at = '2020-02-02T00:00:00Z', invalidated_reason = 'earlier'"
         " WHERE memory_id = 'NEW'");
  EXPECT_TRUE(resolve_conflict(b.conn(), id, "kept_existing"));
  auto s = b.conn().prepare("SELECT invalidated_at, invalidated_reason FROM memories WHERE memory_id = 'NEW'");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.text(0), "2020-02-02T00:00:00Z");
  EXPECT_EQ(s.text(1), "earlier");
}

TEST(ConflictResolveTest, AFailingStatementChangesNothing) {
  ConflictBrain b;
  b.add({.id = "OLD", .text = "use pnpm", .vector = v2(0.8f, 0.6f)});
  b.add({.id = "NEW", .text = "use npm", .vector = v2(1, 0)});
  std::string id = record_conflict(b.conn(), "NEW", MemoryScope::Project, "fact", {"OLD", "fact", "use pnpm", 0.8f});
  // Only the update of memory_conflicts is blocked; invalidating OLD in memories would succeed on
  // its own. Both must therefore share one transaction for the count below to be 0.
  b.exec("CREATE TRIGGER no_resolve BEFORE UPDATE ON memory_conflicts BEGIN SELECT RAISE(ABORT, 'locked'); END");
  EXPECT_THROW(resolve_conflict(b.conn(), id, "kept_new"), morvane::Error);
  auto s = b.conn().prepare("SELECT COUNT(*) FROM memories WHERE invalidated_at IS NOT NULL");
  ASSERT_TRUE(s.step());
  EXPECT_EQ(s.int64(0), 0);  // the invalidation was rolled back with the failed mark
  // The conflict is still open, so it can be resolved again later.
  EXPECT_EQ(list_unresolved_conflicts(b.conn(), 10).size(), 1u);
}

TEST(ConflictListTest, MissingMemoriesGiveEmptyTextsAndJsonForm) {
  ConflictBrain b;
  b.add({.id = "NEW", .text = "use npm", .vector = v2(1, 0)});
  // No memory DELETED was ever added, and recording accepts that. The hit's text "gone" is not
  // kept: the listing reads texts from the memories table and gives "" when the row is absent.
  record_conflict(b.conn(), "NEW", MemoryScope::GlobalUser, "command", {"DELETED", "fact", "gone", 0.85f});
  auto listed = list_unresolved_conflicts(b.conn(), 5);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].existing_text, "");
  EXPECT_EQ(listed[0].scope, "global_user");
  auto j = conflict_report_json(listed[0]);
  std::string text = util::json_compact(j);
  // The float is widened to double before printing, so 0.85f appears with the digits of its
  // nearest float and not as 0.85.
  EXPECT_NE(text.find("\"similarity\":0.8500000238418579"), std::string::npos) << text;
  EXPECT_NE(text.find("\"resolution\":null,\"resolved_at\":null"), std::string::npos) << text;
  // Key order is part of the output: conflict_id comes first.
  EXPECT_EQ(text.rfind("{\"conflict_id\":", 0), 0u);

  ConflictReport odd = listed[0];
  // JSON has no NaN, so the similarity must turn into null.
  odd.similarity = std::numeric_limits<float>::quiet_NaN();
  odd.resolution = "kept_both";
  auto oj = conflict_report_json(odd);
  EXPECT_TRUE(oj["similarity"].is_null());
  EXPECT_EQ(oj["resolution"], "kept_both");
}

}  // namespace
}  // namespace morvane::embed::conflict_test
