#include "brain/memory_add.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "brain/invalidate.h"
#include "brain/listing.h"
#include "brain/memory_test_support.h"
#include "brain/user_brain.h"
#include "core/util/error.h"

namespace morvane::brain {
namespace {

using core::MemoryKind;
using core::MemoryScope;
using testing::count;
using testing::MemoryBrainTest;
using testing::text_of;
using testing::VectorTable;

class MemoryAddTest : public MemoryBrainTest {};

TEST_F(MemoryAddTest, DuplicateVariants) {
  const std::string first = add_memory(root_, MemoryScope::Project, MemoryKind::Fact, "Use ninja for builds.");
  struct Case {
    const char* label;
    MemoryScope scope;
    MemoryKind kind;
    const char* text;
    bool duplicate;
  };
  const Case cases[] = {
      {"letter case", MemoryScope::Project, MemoryKind::Fact, "USE NINJA FOR BUILDS", true},
      {"whitespace runs", MemoryScope::Project, MemoryKind::Fact, "  Use \t ninja\n\nfor   builds  ", true},
      {"trailing punctuation", MemoryScope::Project, MemoryKind::Fact, "Use ninja for builds!?:;..", true},
      {"other kind", MemoryScope::Project, MemoryKind::Command, "Use ninja for builds.", false},
      {"other scope", MemoryScope::Repo, MemoryKind::Fact, "Use ninja for builds.", false},
  };
  for (const Case& c : cases) {
    Connection db = project_db();
    const auto events_before = count(db, "SELECT COUNT(*) FROM events");
    std::string id;
    std::string err = testing::capture_stderr([&] { id = add_memory(root_, c.scope, c.kind, c.text); });
    EXPECT_EQ(id == first, c.duplicate) << c.label;
    EXPECT_EQ(count(db, "SELECT COUNT(*) FROM events") - events_before, c.duplicate ? 0 : 3) << c.label;
    if (c.duplicate) EXPECT_EQ(err, "") << c.label;
  }

  invalidate_memory(root_, first, std::nullopt);
  const std::string again = add_memory(root_, MemoryScope::Project, MemoryKind::Fact, "Use ninja for builds.");
  EXPECT_NE(again, first);
  EXPECT_EQ(again.size(), 26u);
}

TEST_F(MemoryAddTest, OneAddIsOneAdminRunWithTheAcceptedPayload) {
  const std::string id = add_memory(root_, MemoryScope::Repo, MemoryKind::Convention, "Tabs, not spaces!");
  Connection db = project_db();
  Statement s = db.prepare("SELECT run_id, kind, payload_json FROM events ORDER BY rowid");
  std::vector<std::string> kinds;
  std::vector<std::string> runs;
  std::string accepted;
  while (s.step()) {
    runs.push_back(s.text(0));
    kinds.push_back(s.text(1));
    if (kinds.back() == "memory.accepted") accepted = s.text(2);
  }
  ASSERT_EQ(kinds, (std::vector<std::string>{"run.started", "memory.accepted", "run.finished"}));
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_EQ(runs[1], runs[2]);
  EXPECT_EQ(accepted, R"({"confidence":1.0,"kind":"convention","memory_id":")" + id +
                          R"(","normalized_text":"tabs, not spaces","proposal_id":null,"provenance_snapshot":{"run_id":")" +
                          runs[0] + R"(","source":"manual_cli","text":"Tabs, not spaces!"},"scope":"repo","text":"Tabs, not spaces!"})");
  EXPECT_EQ(text_of(db, "SELECT task FROM runs WHERE run_id = '" + runs[0] + "'"), "memory add");
  EXPECT_EQ(text_of(db, "SELECT confidence || '|' || use_count || '|' || embedding_model FROM memories"),
            "1.0|0|bge-small-en-v1.5");
  EXPECT_FALSE(std::filesystem::exists(root_ / ".morvane" / "project.lock"));
}

TEST_F(MemoryAddTest, SecretIsStoredOnlyRedacted) {
  const std::string secret = "AKIAIOSFODNN7EXAMPLE";
  std::string id;
  std::string err = testing::capture_stderr(
      [&] { id = add_memory(root_, MemoryScope::Project, MemoryKind::Fact, "deploy with key " + secret); });
  EXPECT_EQ(err, "morvane-brain: redacted 1 secret: aws_access_key\n");
  Connection db = project_db();
  EXPECT_EQ(text_of(db, "SELECT text FROM memories"), "deploy with key [REDACTED:aws_access_key]");
  EXPECT_EQ(text_of(db, "SELECT normalized_text FROM memories"), "deploy with key [redacted:aws_access_key]");
  EXPECT_EQ(text_of(db, "SELECT text FROM memories_fts"), "deploy with key [REDACTED:aws_access_key]");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM events WHERE payload_json LIKE '%" + secret + "%'"), 0);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM events WHERE payload_json LIKE '%[REDACTED:aws_access_key]%'"), 1);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memories WHERE provenance_snapshot_json LIKE '%" + secret + "%'"), 0);
}

TEST_F(MemoryAddTest, GlobalUserRouting) {
  struct Case {
    const char* label;
    const char* user_switch;  // MORVANE_USER_BRAIN, nullptr = unset
    bool project_allows;      // [morvane] use_user_brain
    bool discoverable;        // workspace is the project (else a bare directory)
    bool to_user_brain;
  };
  const Case cases[] = {
      {"user brain on", nullptr, true, true, true},
      {"switch off", " OFF ", true, true, false},
      {"switch 0 beats the project", "0", true, true, false},
      {"project switch off, variable unset", nullptr, false, true, false},
      {"variable on beats the project", "1", false, true, true},
      {"no discoverable project", nullptr, true, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    morvane::testing::ScopedEnv sw("MORVANE_USER_BRAIN", c.user_switch);
    set_use_user_brain(c.project_allows);
    std::filesystem::path workspace = root_;
    if (!c.discoverable) {
      workspace = dir_.path() / "bare";
      std::filesystem::create_directories(workspace);
    }
    const std::string text = "global lesson " + std::to_string(n++);
    const std::string id = add_memory(workspace, MemoryScope::GlobalUser, MemoryKind::Preference, text);
    Connection project = project_db();
    const auto in_project =
        count(project, "SELECT COUNT(*) FROM memories WHERE memory_id = '" + id + "' AND scope = 'global_user'");
    std::int64_t in_user = 0;
    if (std::filesystem::exists(user_db())) {
      Connection user = user_brain_db();
      in_user = count(user, "SELECT COUNT(*) FROM memories WHERE memory_id = '" + id + "'");
      EXPECT_EQ(count(user, "SELECT COUNT(*) FROM events"), 0) << c.label;
    }
    EXPECT_EQ(in_user, c.to_user_brain ? 1 : 0) << c.label;
    EXPECT_EQ(in_project, c.to_user_brain ? 0 : 1) << c.label;
    if (!c.to_user_brain) {
      EXPECT_EQ(count(project, "SELECT COUNT(*) FROM events WHERE payload_json LIKE '%" + text + "%'"), 1) << c.label;
    }
  }
}

TEST_F(MemoryAddTest, UnopenableUserBrainFailsWithoutFallingBack) {
  // A file where the per-user directory should be.
  testing::capture_stderr([] {});
  util::write_file_atomic(user_dir(), "not a directory");
  EXPECT_THROW(add_memory(root_, MemoryScope::GlobalUser, MemoryKind::Fact, "x y"), morvane::Error);
  Connection db = project_db();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memories"), 0);
}

TEST_F(MemoryAddTest, ConflictLinesCountExistingMemories) {
  // Axes 0..2 are unrelated memories; "four" lies near "one" only, "six" near "one" and "four".
  VectorTable::instance().set("alpha one", {1.0f, 0.0f, 0.0f});
  VectorTable::instance().set("alpha two", {0.0f, 1.0f, 0.0f});
  VectorTable::instance().set("alpha three", {0.0f, 0.0f, 1.0f});
  VectorTable::instance().set("alpha four", {0.95f, 0.0f, 0.0f, 0.312f});
  add_memory(root_, MemoryScope::Project, MemoryKind::Fact, "alpha one");
  add_memory(root_, MemoryScope::Project, MemoryKind::Fact, "alpha two");
  std::string none = testing::capture_stderr(
      [&] { add_memory(root_, MemoryScope::Project, MemoryKind::Fact, "alpha three"); });
  EXPECT_EQ(none, "");
  std::string id;
  std::string one = testing::capture_stderr(
      [&] { id = add_memory(root_, MemoryScope::Project, MemoryKind::Fact, "alpha four"); });
  EXPECT_EQ(one, "morvane-brain: memory " + id +
                     " conflicts with 1 existing memory (run `morvane brain memory conflicts` to review)\n");
  VectorTable::instance().set("alpha six", {0.9f, 0.0f, 0.0f, 0.3f, 0.3f});
  std::string two = testing::capture_stderr(
      [&] { id = add_memory(root_, MemoryScope::Project, MemoryKind::Fact, "alpha six"); });
  EXPECT_EQ(two, "morvane-brain: memory " + id +
                     " conflicts with 2 existing memories (run `morvane brain memory conflicts` to review)\n");
  {
    morvane::testing::ScopedEnv off("MORVANE_DETECT_CONFLICTS", "off");
    VectorTable::instance().set("alpha seven", {0.9f, 0.0f, 0.0f, 0.3f, 0.0f, 0.3f});
    EXPECT_EQ(testing::capture_stderr([&] { add_memory(root_, MemoryScope::Project, MemoryKind::Fact, "alpha seven"); }),
              "");
  }
}

class ProposeOrMergeTest : public MemoryBrainTest {};

TEST_F(ProposeOrMergeTest, ConfidenceDecidesBetweenAddAndProposal) {
  struct Case {
    float confidence;
    ProposeOrMergeKind expected;
  };
  const Case cases[] = {
      {0.7f, ProposeOrMergeKind::Added},
      {1.0f, ProposeOrMergeKind::Added},
      {0.69f, ProposeOrMergeKind::Proposed},
      {std::numeric_limits<float>::quiet_NaN(), ProposeOrMergeKind::Proposed},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string text = "independent lesson " + std::to_string(n++);
    ProposeOrMergeOutcome out =
        propose_or_merge_memory(root_, MemoryScope::Project, MemoryKind::Fact, text, c.confidence, "because");
    EXPECT_EQ(out.kind, c.expected) << c.confidence;
    Connection db = project_db();
    if (c.expected == ProposeOrMergeKind::Added) {
      EXPECT_EQ(text_of(db, "SELECT text || '|' || confidence FROM memories WHERE memory_id = '" + out.id + "'"),
                text + "|1.0");
    } else {
      EXPECT_EQ(text_of(db, "SELECT text || '|' || status || '|' || rationale FROM memory_proposals "
                            "WHERE proposal_id = '" + out.id + "'"),
                text + "|pending|because");
    }
  }
}

TEST_F(ProposeOrMergeTest, ExactDuplicateIsReported) {
  const std::string id = add_memory(root_, MemoryScope::Repo, MemoryKind::Command, "make check");
  EXPECT_EQ(propose_or_merge_memory(root_, MemoryScope::Repo, MemoryKind::Command, "  MAKE check. ", 0.1f, ""),
            (ProposeOrMergeOutcome{ProposeOrMergeKind::Duplicate, id}));
  // Another kind is no duplicate (and, here, unrelated by meaning).
  EXPECT_EQ(propose_or_merge_memory(root_, MemoryScope::Repo, MemoryKind::Fact, "make check", 0.9f, "").kind,
            ProposeOrMergeKind::Added);
}

TEST_F(ProposeOrMergeTest, NearDuplicateAtThresholdIsMerged) {
  VectorTable::instance().set("Run the linter before pushing", testing::axis_vector());
  VectorTable::instance().set("Zebrafish lint config lives in tools", testing::vector_at_cosine(0.85f));
  const std::string id =
      add_memory(root_, MemoryScope::Project, MemoryKind::Convention, "Run the linter before pushing");
  ProposeOrMergeOutcome out = propose_or_merge_memory(root_, MemoryScope::Project, MemoryKind::Fact,
                                                      "Zebrafish lint config lives in tools", 0.1f, "r");
  EXPECT_EQ(out, (ProposeOrMergeOutcome{ProposeOrMergeKind::Merged, id}));
  Connection db = project_db();
  const std::string merged = "Run the linter before pushing\n\nAlso: Zebrafish lint config lives in tools";
  EXPECT_EQ(text_of(db, "SELECT text FROM memories"), merged);
  EXPECT_EQ(text_of(db, "SELECT normalized_text FROM memories"), core::normalize_memory_text(merged));
  EXPECT_EQ(text_of(db, "SELECT use_count || '|' || kind || '|' || scope FROM memories"), "1|convention|project");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memory_proposals"), 0);
  EXPECT_FALSE(std::filesystem::exists(root_ / ".morvane" / "project.lock"));
  // The merged words are searchable.
  auto hits = search_memories(root_, "zebrafish", 0, 0, std::nullopt, std::nullopt);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].memory_id, id);
}

TEST_F(ProposeOrMergeTest, TargetRetiredBeforeTheMergeIsNotMerged) {
  VectorTable::instance().set("Run the linter before pushing", testing::axis_vector());
  VectorTable::instance().set("lint the tests as well", testing::vector_at_cosine(0.95f));
  const std::string id =
      add_memory(root_, MemoryScope::Project, MemoryKind::Convention, "Run the linter before pushing");
  // Another writer invalidates the target right after the near-duplicate
  // search embedded the lesson, before the merge takes the lock.
  VectorTable::instance().on_embed([&](std::string_view text) {
    if (text != "lint the tests as well") return;
    Connection other = project_db();
    other.exec("UPDATE memories SET invalidated_at = '2026-01-01T00:00:00Z' WHERE memory_id = '" + id + "'");
  });
  ProposeOrMergeOutcome out = propose_or_merge_memory(root_, MemoryScope::Project, MemoryKind::Fact,
                                                      "lint the tests as well", 0.3f, "r");
  VectorTable::instance().on_embed(nullptr);
  EXPECT_EQ(out.kind, ProposeOrMergeKind::Proposed);
  Connection db = project_db();
  EXPECT_EQ(text_of(db, "SELECT text || '|' || use_count FROM memories WHERE memory_id = '" + id + "'"),
            "Run the linter before pushing|0");
  EXPECT_EQ(text_of(db, "SELECT text FROM memory_proposals"), "lint the tests as well");
}

TEST_F(ProposeOrMergeTest, BelowThresholdOrWithoutVectorsNothingMerges) {
  VectorTable::instance().set("Run the linter before pushing", testing::axis_vector());
  VectorTable::instance().set("lesson at 0.84", testing::vector_at_cosine(0.84f));
  VectorTable::instance().set("lesson at 0.95", testing::vector_at_cosine(0.95f));
  add_memory(root_, MemoryScope::Project, MemoryKind::Convention, "Run the linter before pushing");
  EXPECT_EQ(propose_or_merge_memory(root_, MemoryScope::Project, MemoryKind::Fact, "lesson at 0.84", 0.9f, "").kind,
            ProposeOrMergeKind::Added);
  // Another scope is never searched.
  EXPECT_EQ(propose_or_merge_memory(root_, MemoryScope::Repo, MemoryKind::Fact, "lesson at 0.95", 0.1f, "").kind,
            ProposeOrMergeKind::Proposed);
  {
    morvane::testing::ScopedEnv off("MORVANE_DETECT_CONFLICTS", "no");
    EXPECT_EQ(propose_or_merge_memory(root_, MemoryScope::Project, MemoryKind::Fact, "lesson at 0.95", 0.2f, "").kind,
              ProposeOrMergeKind::Proposed);
  }
  {
    morvane::testing::ScopedEnv off("MORVANE_BRAIN_EMBEDDER", "off");
    EXPECT_EQ(propose_or_merge_memory(root_, MemoryScope::Project, MemoryKind::Fact, "lesson at 0.95", 0.8f, "").kind,
              ProposeOrMergeKind::Added);
  }
  Connection db = project_db();
  EXPECT_EQ(text_of(db, "SELECT text FROM memories WHERE kind = 'convention'"), "Run the linter before pushing");
}

}  // namespace
}  // namespace morvane::brain
