#include "brain/invalidate.h"

#include <gtest/gtest.h>

#include "core/util/user_brain_grant.h"

#include "brain/memory_test_support.h"
#include "support/error_text.h"
#include "brain/user_brain.h"
#include "core/util/error.h"

namespace morvane::brain {
namespace {

using morvane::testing::error_of;
using testing::count;
using testing::insert_conflict;
using testing::insert_row;
using testing::MemoryBrainTest;
using testing::text_of;

class MemoryInvalidateTest : public MemoryBrainTest {
 protected:
  std::string state(Connection& db, const std::string& id) {
    return text_of(db, "SELECT coalesce(invalidated_reason, 'active') FROM memories WHERE memory_id = '" + id + "'");
  }
};

TEST_F(MemoryInvalidateTest, InvalidateRecordsTheReason) {
  Connection db = project_db();
  insert_row(db, {.id = "m1", .text = "one"});
  struct Case {
    std::optional<std::string> reason;
    const char* recorded;
  };
  const Case cases[] = {
      {std::string("  stale since v2 "), "stale since v2"},
      {std::string(" "), "invalidated_by_cli"},
      {std::nullopt, "invalidated_by_cli"},
      {std::string("token ghp_abcdefghijklmnopqrstuvwxyz0123456789"), "token [REDACTED:github_pat]"},
  };
  for (const Case& c : cases) {
    invalidate_memory(root_, "m1", c.reason);  // again and again: each replaces time and reason
    EXPECT_EQ(state(db, "m1"), c.recorded);
    const std::string at = text_of(db, "SELECT invalidated_at FROM memories");
    EXPECT_EQ(at, text_of(db, "SELECT ts FROM events WHERE kind = 'memory.invalidated' ORDER BY rowid DESC LIMIT 1"));
  }
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM runs WHERE task = 'memory invalidate'"), 4);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM events WHERE payload_json LIKE '%ghp_%'"), 0);
}

TEST_F(MemoryInvalidateTest, InvalidateMissingWritesNothing) {
  EXPECT_EQ(error_of([&] { invalidate_memory(root_, "ghost", std::nullopt); }), "memory not found: ghost");
  Connection db = project_db();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM events"), 0);
}

TEST_F(MemoryInvalidateTest, ResolveConflictOutcomes) {
  struct Case {
    const char* resolution;
    const char* new_state;
    const char* existing_state;
    const char* recorded;
  };
  const Case cases[] = {
      {"kept_new", "active", "v0.5.2 conflict c0 resolved as kept_new", "kept_new"},
      {"kept_existing", "v0.5.2 conflict c1 resolved as kept_existing", "active", "kept_existing"},
      {" kept_both\n", "active", "active", "kept_both"},
  };
  int n = 0;
  for (const Case& c : cases) {
    Connection db = project_db();
    const std::string i = std::to_string(n++);
    insert_row(db, {.id = "new" + i, .text = "n" + i});
    insert_row(db, {.id = "old" + i, .text = "o" + i});
    insert_conflict(db, "c" + i, "new" + i, "old" + i);
    EXPECT_TRUE(resolve_conflict(root_, "c" + i, c.resolution)) << c.resolution;
    EXPECT_EQ(state(db, "new" + i), c.new_state);
    EXPECT_EQ(state(db, "old" + i), c.existing_state);
    EXPECT_EQ(text_of(db, "SELECT resolution || '|' || (resolved_at IS NOT NULL) FROM memory_conflicts "
                          "WHERE conflict_id = 'c" + i + "'"),
              std::string(c.recorded) + "|1");
    // Settled once: a second attempt finds nothing open.
    EXPECT_FALSE(resolve_conflict(root_, "c" + i, "kept_both"));
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / ".morvane" / "project.lock"));
}

TEST_F(MemoryInvalidateTest, EarlierInvalidationIsKept) {
  Connection db = project_db();
  insert_row(db, {.id = "new", .text = "n"});
  insert_row(db, {.id = "old", .text = "o"});
  invalidate_memory(root_, "old", std::string("manual"));
  const std::string at = text_of(db, "SELECT invalidated_at FROM memories WHERE memory_id = 'old'");
  insert_conflict(db, "c", "new", "old");
  EXPECT_TRUE(resolve_conflict(root_, "c", "kept_new"));
  EXPECT_EQ(text_of(db, "SELECT invalidated_at || '|' || invalidated_reason FROM memories WHERE memory_id = 'old'"),
            at + "|manual");
}

TEST_F(MemoryInvalidateTest, InvalidResolutionFailsBeforeAnythingIsOpened) {
  const std::string expected = "invalid conflict resolution \"Kept_New\"; expected kept_new | kept_existing | kept_both";
  EXPECT_EQ(error_of([&] { resolve_conflict(root_, "c", "Kept_New"); }), expected);
  // Not even the project is needed to refuse it.
  EXPECT_EQ(error_of([&] { resolve_conflict(dir_.path() / "nowhere", "c", " Kept_New "); }), expected);
}

TEST_F(MemoryInvalidateTest, ConflictsOfThePerUserBrain) {
  {
    std::optional<Connection> user = open_user_brain();
    ASSERT_TRUE(user);
    insert_row(*user, {.id = "un", .text = "n", .scope = "global_user"});
    insert_row(*user, {.id = "uo", .text = "o", .scope = "global_user"});
    insert_conflict(*user, "uc", "un", "uo");
  }
  EXPECT_FALSE(resolve_conflict(root_, "nowhere", "kept_new"));
  {
    // Switched off for the project: the per-user brain is not consulted.
    set_use_user_brain(false);
    EXPECT_FALSE(resolve_conflict(root_, "uc", "kept_existing"));
    set_use_user_brain(true);
  }
  {
    // A caller denied per-user writes never falls through to that brain.
    util::DenyUserBrainWrites deny;
    EXPECT_FALSE(resolve_conflict(root_, "uc", "kept_existing"));
  }
  EXPECT_TRUE(resolve_conflict(root_, "uc", "kept_existing"));
  Connection user = user_brain_db();
  EXPECT_EQ(state(user, "un"), "v0.5.2 conflict uc resolved as kept_existing");
  EXPECT_EQ(state(user, "uo"), "active");
}

class MemoryPruneTest : public MemoryInvalidateTest {
 protected:
  void SetUp() override {
    MemoryInvalidateTest::SetUp();
    Connection db = project_db();
    // id, scope, use_count, usefulness -> ratio
    insert_row(db, {.id = "never", .text = "a", .use_count = 0, .usefulness = -5.0});        // never used
    insert_row(db, {.id = "neg", .text = "b", .use_count = 4, .usefulness = -2.0});          // -0.50
    insert_row(db, {.id = "zero2", .text = "c", .use_count = 2, .usefulness = 0.0});         // 0.00
    insert_row(db, {.id = "zero5", .text = "d", .scope = "repo", .use_count = 5, .usefulness = 0.0});  // 0.00
    insert_row(db, {.id = "good", .text = "e", .use_count = 2, .usefulness = 1.5});          // 0.75
    insert_row(db, {.id = "gone", .text = "f", .use_count = 3, .usefulness = -3.0, .invalidated = true});
  }
  std::vector<std::string> ids(const PruneSummary& s) {
    std::vector<std::string> out;
    for (const auto& c : s.candidates) out.push_back(c.memory_id);
    return out;
  }
};

TEST_F(MemoryPruneTest, DryRunListsLowestRatioFirstAndChangesNothing) {
  struct Case {
    const char* label;
    std::optional<std::string> scope;
    std::uint32_t min_uses;
    float max_ratio;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"min_uses 0 is 1; tie: larger use_count first", std::nullopt, 0, 0.0f, {"neg", "zero5", "zero2"}},
      {"min_uses 3", std::nullopt, 3, 0.0f, {"neg", "zero5"}},
      {"higher max_ratio", std::nullopt, 1, 1.0f, {"neg", "zero5", "zero2", "good"}},
      {"negative max_ratio", std::nullopt, 1, -0.5f, {"neg"}},
      {"scope REPO", std::string("REPO"), 1, 0.0f, {"zero5"}},
      {"empty scope", std::string(""), 1, 10.0f, {}},
  };
  for (const Case& c : cases) {
    PruneSummary s = prune_low_usefulness(root_, PruneOptions{c.scope, c.min_uses, c.max_ratio, false});
    EXPECT_EQ(ids(s), c.expected) << c.label;
    EXPECT_EQ(s.invalidated, 0u);
    EXPECT_EQ(s.failed, 0u);
  }
  Connection db = project_db();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memories WHERE invalidated_at IS NULL"), 5);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM events"), 0);
}

TEST_F(MemoryPruneTest, ApplyInvalidatesWithTheRatioInTheReason) {
  PruneSummary s = prune_low_usefulness(root_, PruneOptions{std::nullopt, 1, 0.0f, true});
  EXPECT_EQ(ids(s), (std::vector<std::string>{"neg", "zero5", "zero2"}));
  EXPECT_EQ(s.invalidated, 3u);
  EXPECT_EQ(s.failed, 0u);
  Connection db = project_db();
  EXPECT_EQ(state(db, "neg"), "pruned_by_usefulness ratio=-0.50 use_count=4");
  EXPECT_EQ(state(db, "zero5"), "pruned_by_usefulness ratio=+0.00 use_count=5");
  EXPECT_EQ(state(db, "zero2"), "pruned_by_usefulness ratio=+0.00 use_count=2");
  EXPECT_EQ(state(db, "good"), "active");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM runs WHERE task = 'memory invalidate'"), 3);

  PruneSummary again = prune_low_usefulness(root_, PruneOptions{std::nullopt, 1, 0.0f, true});
  EXPECT_TRUE(again.candidates.empty());
  EXPECT_EQ(again.invalidated, 0u);
  EXPECT_EQ(again.failed, 0u);
}

TEST(MemoryPruneReason, SignAndTwoDecimals) {
  EXPECT_EQ(prune_reason(0.0f, 3), "pruned_by_usefulness ratio=+0.00 use_count=3");
  EXPECT_EQ(prune_reason(-2.0f, 4), "pruned_by_usefulness ratio=-0.50 use_count=4");
  EXPECT_EQ(prune_reason(1.0f, 3), "pruned_by_usefulness ratio=+0.33 use_count=3");
  EXPECT_EQ(prune_reason(0.5f, 0), "pruned_by_usefulness ratio=+0.50 use_count=0");
}

}  // namespace
}  // namespace morvane::brain
