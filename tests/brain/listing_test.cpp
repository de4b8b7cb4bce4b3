/*
 * Checks how memories are listed, ranked by usefulness and searched across the project brain and
 * the per-user brain. The tests insert rows with chosen times, scopes and counters, then call the
 * reading functions on the project root and compare ids, sizes and order. A recurring rule is that
 * the per-user brain joins the first page alone: its rows follow the project's, and any offset
 * above zero leaves it unopened. The remaining tests pin default limits, the treatment of
 * invalidated rows and the cases that must throw.
 */
#include "brain/listing.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "brain/memory_test_support.h"
#include "brain/user_brain.h"
#include "core/util/error.h"

namespace morvane::brain {
namespace {

using testing::insert_row;
using testing::MemoryBrainTest;

// Turns a count of seconds into a time on one fixed day: 104 gives 00:01:44. The zero-padded
// fields make text order equal time order, as long as i stays below 86400.
std::string ts(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-02-01T%02d:%02d:%02dZ", i / 3600, (i / 60) % 60, i % 60);
  return buf;
}

std::vector<std::string> ids(const std::vector<MemoryRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.memory_id);
  return out;
}
// The same reduction for search hits, which are a type of their own.
std::vector<std::string> ids(const std::vector<MemorySearchHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.memory_id);
  return out;
}

class ListingTest : public MemoryBrainTest {
 protected:
  // Project: p0..p104 (p104 newest), every tenth of scope "repo", p3
  // invalidated. Per-user brain: u0..u2, u2 newest.
  void fill() {
    Connection db = project_db();
    db.exec("BEGIN");
    // Multiples of ten from 0 to 100 get scope "repo", which makes eleven such rows. The times
    // rise with i, so the highest number is the newest.
    for (int i = 0; i < 105; ++i) {
      insert_row(db, {.id = "p" + std::to_string(i), .text = "project memory " + std::to_string(i),
                      .scope = i % 10 == 0 ? "repo" : "project", .created_at = ts(i), .invalidated = i == 3});
    }
    db.exec("COMMIT");
    std::optional<Connection> user = open_user_brain();
    for (int i = 0; i < 3; ++i) {
      insert_row(*user, {.id = "u" + std::to_string(i), .text = "user memory " + std::to_string(i),
                         .scope = "global_user", .created_at = ts(i)});
    }
  }
};

TEST_F(ListingTest, NewestFirstPageWithThePerUserBrainOnTheFirstPage) {
  fill();
  struct Case {
    const char* label;
    MemoryListQuery query;
    std::size_t size;
    const char* first;
    const char* last;
  };
  // The user rows come on top of the limit: 100 project rows and 3 user rows make 103, and the
  // eleven "repo" rows with 3 user rows make 14. Offset 10 skips p104 to p95, so the page is p94
  // to p85. For "Repo", offset 1 skips p100 and limit 2 gives p90 and p80.
  const Case cases[] = {
      {"limit 0 means 100, user rows appended", {std::nullopt, 0, 0}, 103, "p104", "u0"},
      {"offset skips the per-user brain", {std::nullopt, 10, 10}, 10, "p94", "p85"},
      {"scope filter ignores case; user rows still appended", {std::string("REPO"), 0, 0}, 14, "p100", "u0"},
      {"scope filter with offset", {std::string("Repo"), 2, 1}, 2, "p90", "p80"},
      {"past the end", {std::nullopt, 5, 200}, 0, "", ""},
  };
  for (const Case& c : cases) {
    std::vector<MemoryRow> rows = list_memories_with(root_, c.query);
    ASSERT_EQ(rows.size(), c.size) << c.label;
    // An empty page has no front or back to look at.
    if (c.size == 0) continue;
    EXPECT_EQ(rows.front().memory_id, c.first) << c.label;
    EXPECT_EQ(rows.back().memory_id, c.last) << c.label;
  }
  // Invalidated project rows are listed.
  auto all = ids(list_memories_with(root_, {std::nullopt, 200, 0}));
  // The limit of 200 exceeds the 105 project rows, so p3 cannot be missing merely because a page
  // ended.
  EXPECT_NE(std::find(all.begin(), all.end(), "p3"), all.end());
  // The short form without a query must behave like limit 100 and offset 0, user rows included.
  EXPECT_EQ(list_memories(root_), list_memories_with(root_, {std::nullopt, 100, 0}));
  // The per-user brain switched off for the project: project rows only.
  set_use_user_brain(false);
  EXPECT_EQ(list_memories(root_).size(), 100u);
}

TEST_F(ListingTest, RowsCarryTheirValues) {
  Connection db = project_db();
  insert_row(db, {.id = "m", .text = "text", .scope = "repo", .kind = "command", .use_count = 3, .usefulness = 1.5});
  std::vector<MemoryRow> rows = list_memories(root_);
  ASSERT_EQ(rows.size(), 1u);
  // The insert names no confidence, so the 0.5f expected here is a default behind the helper. The
  // other values must come back as they were given.
  EXPECT_EQ(rows[0], (MemoryRow{"m", "repo", "command", "text", 0.5f, 3, 1.5f}));
}

TEST_F(ListingTest, UnreadablePerUserBrainFailsTheFirstPage) {
  fill();
  {
    Connection u = user_brain_db();
    // A schema version of 9 makes the per-user brain fail to open, while the project brain stays
    // as it was.
    u.exec("UPDATE schema_info SET value = '9' WHERE key = 'morvane_schema_version'");
  }
  // The error must reach the caller; a list of project rows alone would hide that the user's
  // memories are missing.
  EXPECT_THROW(list_memories(root_), morvane::Error);
  EXPECT_THROW(search_memories(root_, "memory", 0, 0, std::nullopt, std::nullopt), morvane::Error);
  EXPECT_EQ(list_memories_with(root_, {std::nullopt, 5, 5}).size(), 5u);  // later pages never open it
}

// The rank is usefulness divided by use count: best 2/1 = 2, half6 3/6 and half2 1/2 = 0.5, bad
// -1/4 = -0.25. The tie goes to the higher use count, so half6 precedes half2. "unused" and "gone"
// have the largest usefulness values but must not appear: one was never used, the other is
// invalidated.
TEST_F(ListingTest, TopRanksByUsefulnessRatio) {
  Connection db = project_db();
  insert_row(db, {.id = "unused", .text = "a", .use_count = 0, .usefulness = 9.0});
  insert_row(db, {.id = "half2", .text = "b", .use_count = 2, .usefulness = 1.0});
  insert_row(db, {.id = "half6", .text = "c", .use_count = 6, .usefulness = 3.0});
  insert_row(db, {.id = "best", .text = "d", .scope = "repo", .use_count = 1, .usefulness = 2.0});
  insert_row(db, {.id = "bad", .text = "e", .use_count = 4, .usefulness = -1.0});
  insert_row(db, {.id = "gone", .text = "f", .use_count = 1, .usefulness = 50.0, .invalidated = true});
  struct Case {
    const char* label;
    MemoryTopQuery query;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"min_uses 0 is 1; ties by use_count", {std::nullopt, 0, 0}, {"best", "half6", "half2", "bad"}},
      {"min_uses 3", {std::nullopt, 3, 0}, {"half6", "bad"}},
      {"limit", {std::nullopt, 1, 2}, {"best", "half6"}},
      {"scope ignores case", {std::string("Project"), 1, 0}, {"half6", "half2", "bad"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(list_memories_top(root_, c.query)), c.expected) << c.label;

  db.exec("BEGIN");
  for (int i = 0; i < 30; ++i) insert_row(db, {.id = "x" + std::to_string(i), .text = "x", .use_count = 1});
  db.exec("COMMIT");
  // With the 30 added rows, 34 memories qualify, so a result of 20 shows the default limit at
  // work.
  EXPECT_EQ(list_memories_top(root_, {std::nullopt, 0, 0}).size(), 20u);
}

// Each row of the table varies one argument of the search. Term, scope and kind follow different
// rules: terms match as prefixes without regard to case, scope ignores case, and kind must match
// exactly.
TEST_F(ListingTest, SearchFindsActiveMemoriesOfBothBrains) {
  Connection db = project_db();
  insert_row(db, {.id = "p-sqlite", .text = "sqlite needs WAL mode for readers", .kind = "fact"});
  insert_row(db, {.id = "p-wal-cmd", .text = "checkpoint the WAL with sqlite3", .scope = "repo", .kind = "command"});
  insert_row(db, {.id = "p-old", .text = "sqlite stale advice", .invalidated = true});
  insert_row(db, {.id = "p-other", .text = "unrelated note about cmake"});
  {
    std::optional<Connection> user = open_user_brain();
    insert_row(*user, {.id = "u-sqlite", .text = "always use sqlite strict tables", .scope = "global_user"});
    insert_row(*user, {.id = "u-cmd", .text = "sqlite3 .dump for backups", .scope = "global_user",
                       .kind = "command"});
  }
  struct Case {
    const char* label;
    const char* query;
    std::uint32_t offset;
    std::optional<std::string> kind;
    std::optional<std::string> scope;
    std::vector<std::string> expected;  // sorted
  };
  // "sqlite" also finds "sqlite3" because terms are prefixes. In the offset case p-sqlite is the
  // one active project fact that matches, so offset 1 steps past it, and u-sqlite stays out
  // because the per-user brain is not read.
  const Case cases[] = {
      {"both brains", "sqlite", 0, std::nullopt, std::nullopt, {"p-sqlite", "p-wal-cmd", "u-cmd", "u-sqlite"}},
      {"facts on the first page", "sqlite", 0, std::string("fact"), std::nullopt, {"p-sqlite", "u-sqlite"}},
      {"offset skips the per-user brain", "sqlite", 1, std::string("fact"), std::nullopt, {}},
      {"kind is exact", "sqlite", 0, std::string("Fact"), std::nullopt, {}},
      {"kind filters both brains", "sqlite", 0, std::string("command"), std::nullopt, {"p-wal-cmd", "u-cmd"}},
      {"scope ignores case", "sqlite", 0, std::nullopt, std::string("GLOBAL_USER"), {"u-cmd", "u-sqlite"}},
      {"prefix terms", "SQL", 0, std::nullopt, std::string("repo"), {"p-wal-cmd"}},
      {"invalidated never found", "stale advice", 0, std::nullopt, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    std::vector<MemorySearchHit> hits = search_memories(root_, c.query, 0, c.offset, c.kind, c.scope);
    auto got = ids(hits);
    if (c.offset == 0 && !got.empty()) {
      // Project hits come first, then the per-user brain's.
      auto first_user = std::find_if(got.begin(), got.end(), [](const std::string& s) { return s[0] == 'u'; });
      // From the first user id on, no project id may follow. If there is no user hit the range is
      // empty and the check holds.
      EXPECT_TRUE(std::all_of(first_user, got.end(), [](const std::string& s) { return s[0] == 'u'; })) << c.label;
    }
    // Sorting removes the rank order within each brain, which this table leaves open; the next
    // test covers ranks.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected) << c.label;
    for (const auto& h : hits) EXPECT_GE(h.rank, 0.0f);
  }
}

TEST_F(ListingTest, SearchLimitsAndRanks) {
  Connection db = project_db();
  db.exec("BEGIN");
  for (int i = 0; i < 30; ++i) {
    // The filler word grows with i, so the texts differ in length and the ranks have something to
    // vary with.
    insert_row(db, {.id = "m" + std::to_string(i), .text = "gadget " + std::string(i, 'x') + " filler words"});
  }
  // Inserted last, with the term three times and no other words, so it has to come first by rank
  // and not by insertion order.
  insert_row(db, {.id = "best", .text = "gadget gadget gadget"});
  db.exec("COMMIT");
  std::vector<MemorySearchHit> hits = search_memories(root_, "gadget", 0, 0, std::nullopt, std::nullopt);
  // 31 rows match, and limit 0 gives the default of 20.
  ASSERT_EQ(hits.size(), 20u);
  EXPECT_EQ(hits[0].memory_id, "best");
  // A higher rank is a better match, so ranks may stay equal or fall along the list.
  for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].rank, hits[i].rank);
  // Offset 28 leaves three of the 31 matches, fewer than the limit of 5.
  EXPECT_EQ(search_memories(root_, "gadget", 5, 28, std::nullopt, std::nullopt).size(), 3u);
}

TEST_F(ListingTest, QueryWithoutTermsOpensNothing) {
  // Punctuation holds no search term, so the call returns before it touches the path. The missing
  // directory therefore causes no error and is not created, while a real word on the same path
  // must throw.
  EXPECT_TRUE(search_memories(dir_.path() / "no-project-here", " ?! , ", 0, 0, std::nullopt, std::nullopt).empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "no-project-here"));
  EXPECT_THROW(search_memories(dir_.path() / "no-project-here", "word", 0, 0, std::nullopt, std::nullopt),
               morvane::Error);
}

TEST_F(ListingTest, MalformedExpressionIsAStoreError) {
  Connection db = project_db();
  // The quote is never closed, so the text is no valid match expression. That has to surface as an
  // Error, not as an empty result.
  EXPECT_THROW(search_memories_in_conn(db, "\"unbalanced", 0, 0, std::nullopt, std::nullopt), morvane::Error);
}

}  // namespace
}  // namespace morvane::brain
