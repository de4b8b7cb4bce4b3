#include "brain/proposals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "brain/memory_test_support.h"
#include "support/error_text.h"
#include "core/util/error.h"

namespace morvane::brain {
namespace {

using core::MemoryKind;
using core::MemoryScope;
using morvane::testing::error_of;
using testing::count;
using testing::MemoryBrainTest;
using testing::text_of;

class ProposalTest : public MemoryBrainTest {
 protected:
  std::string propose(const std::string& text, float confidence = 0.5f, MemoryScope scope = MemoryScope::Project) {
    return propose_memory(root_, scope, MemoryKind::Fact, text, "seen twice", confidence);
  }
  std::int64_t events() {
    Connection db = project_db();
    return count(db, "SELECT COUNT(*) FROM events");
  }
};

TEST_F(ProposalTest, ProposeRecordsAPendingRowInItsAdminRun) {
  const std::string id = propose("Cache the toolchain", 0.6f);
  EXPECT_EQ(id.size(), 26u);
  Connection db = project_db();
  const std::string run = text_of(db, "SELECT run_id FROM events WHERE kind = 'memory.proposed'");
  EXPECT_EQ(text_of(db, "SELECT run_id || '|' || status || '|' || scope || '|' || kind || '|' || rationale "
                        "FROM memory_proposals"),
            run + "|pending|project|fact|seen twice");
  EXPECT_EQ(text_of(db, "SELECT group_concat(kind, ',') FROM (SELECT kind FROM events WHERE run_id = '" + run +
                            "' ORDER BY rowid)"),
            "run.started,memory.proposed,run.finished");
  EXPECT_EQ(text_of(db, "SELECT task FROM runs"), "memory propose");
  EXPECT_EQ(text_of(db, "SELECT payload_json FROM events WHERE kind = 'memory.proposed'"),
            R"({"kind":"fact","proposal_id":")" + id +
                R"(","proposed_confidence":0.6000000238418579,"rationale":"seen twice","scope":"project","source_event_ids":[],"text":"Cache the toolchain"})");
}

TEST_F(ProposalTest, ConfidenceIsClamped) {
  struct Case {
    float confidence;
    const char* in_payload;
    const char* stored;
  };
  const Case cases[] = {
      {1.7f, "1.0", "1.0"},
      {-0.2f, "0.0", "0.0"},
      {std::numeric_limits<float>::quiet_NaN(), "null", "0.5"},
      {0.7f, "0.699999988079071", "0.699999988079071"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = propose("clamp " + std::to_string(n++), c.confidence);
    Connection db = project_db();
    EXPECT_EQ(text_of(db, "SELECT json_extract(payload_json, '$.proposed_confidence') IS NULL FROM events "
                          "WHERE payload_json LIKE '%" + id + "%'") == "1",
              std::string(c.in_payload) == "null");
    EXPECT_NE(text_of(db, "SELECT payload_json FROM events WHERE payload_json LIKE '%" + id + "%'")
                  .find(std::string("\"proposed_confidence\":") + c.in_payload),
              std::string::npos);
    EXPECT_EQ(text_of(db, "SELECT proposed_confidence FROM memory_proposals WHERE proposal_id = '" + id + "'"),
              c.stored);
  }
}

TEST_F(ProposalTest, SecretsInTextAndRationaleAreRedacted) {
  std::string id;
  std::string err = testing::capture_stderr([&] {
    id = propose_memory(root_, MemoryScope::Repo, MemoryKind::Command, "use AKIAIOSFODNN7EXAMPLE",
                        "from ghp_abcdefghijklmnopqrstuvwxyz0123456789", 0.5f);
  });
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2);
  EXPECT_EQ(err.rfind("morvane-brain: redacted 1 secret: aws_access_key\nmorvane-brain: redacted 1 secret: ", 0), 0u);
  Connection db = project_db();
  EXPECT_EQ(text_of(db, "SELECT text FROM memory_proposals"), "use [REDACTED:aws_access_key]");
  EXPECT_EQ(text_of(db, "SELECT instr(rationale, 'ghp_') FROM memory_proposals"), "0");
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM events WHERE payload_json LIKE '%AKIA%' OR payload_json LIKE '%ghp_%'"),
            0);
}

TEST_F(ProposalTest, LoadPendingRefusesMissingAndDecided) {
  const std::string id = propose("pending one");
  Connection db = project_db();
  ProposalRow row = load_pending_proposal(db, id);
  EXPECT_EQ(row.proposal_id, id);
  EXPECT_EQ(row.text, "pending one");
  EXPECT_EQ(row.proposed_confidence, 0.5f);
  EXPECT_FALSE(row.decided_reason.has_value());

  EXPECT_EQ(error_of([&] { load_pending_proposal(db, "NOPE"); }), "memory proposal not found: NOPE");
  db.exec("UPDATE memory_proposals SET status = 'Pending'");
  EXPECT_EQ(error_of([&] { load_pending_proposal(db, id); }), "memory proposal " + id + " is Pending, not pending");
}

TEST_F(ProposalTest, AcceptOverrides) {
  struct Case {
    const char* label;
    std::optional<std::string> scope;
    std::optional<float> confidence;
    const char* stored;            // scope|confidence of the memory
    const char* scope_override;    // JSON of provenance scope_override
    const char* confidence_override;
  };
  const Case cases[] = {
      {"none", std::nullopt, std::nullopt, "project|0.25", "null", "null"},
      {"padded scope", std::string("  repo  "), std::nullopt, "repo|0.25", "\"  repo  \"", "null"},
      {"blank scope", std::string("   "), std::nullopt, "project|0.25", "\"   \"", "null"},
      {"alias scope", std::string("user"), std::nullopt, "global_user|0.25", "\"user\"", "null"},
      {"confidence 3", std::nullopt, 3.0f, "project|1.0", "null", "3.0"},
      {"confidence -1", std::nullopt, -1.0f, "project|0.0", "null", "-1.0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string pid = propose("accept " + std::to_string(n++), 0.25f);
    const std::string mid = accept_proposal(root_, pid, AcceptOverrides{c.scope, c.confidence});
    Connection db = project_db();
    EXPECT_EQ(text_of(db, "SELECT scope || '|' || confidence FROM memories WHERE memory_id = '" + mid + "'"),
              c.stored)
        << c.label;
    const std::string prov = text_of(db, "SELECT provenance_snapshot_json FROM memories WHERE memory_id = '" + mid + "'");
    EXPECT_EQ(prov, std::string(R"({"confidence_override":)") + c.confidence_override + R"(,"proposal_id":")" + pid +
                        R"(","scope_override":)" + c.scope_override + R"(,"source":"memory_proposal","source_run_id":")" +
                        text_of(db, "SELECT run_id FROM memory_proposals WHERE proposal_id = '" + pid + "'") + "\"}")
        << c.label;
    EXPECT_EQ(text_of(db, "SELECT status || '|' || decided_by || '|' || (decided_at = (SELECT ts FROM events WHERE "
                          "kind = 'memory.accepted' AND payload_json LIKE '%" + mid + "%')) FROM memory_proposals "
                          "WHERE proposal_id = '" + pid + "'"),
              "accepted|cli|1")
        << c.label;
  }
}

TEST_F(ProposalTest, UnknownScopeOverrideWritesNothing) {
  const std::string pid = propose("scoped");
  const auto before = events();
  EXPECT_EQ(error_of([&] { accept_proposal(root_, pid, AcceptOverrides{std::string(" team "), std::nullopt}); }),
            "unknown memory scope: team");
  EXPECT_EQ(events(), before);
  Connection db = project_db();
  EXPECT_EQ(text_of(db, "SELECT status FROM memory_proposals"), "pending");
}

TEST_F(ProposalTest, SecondAcceptFailsAndWritesNothing) {
  const std::string pid = propose("accept me twice");
  accept_proposal(root_, pid, {});
  const auto before = events();
  EXPECT_EQ(error_of([&] { accept_proposal(root_, pid, {}); }), "memory proposal " + pid + " is accepted, not pending");
  EXPECT_EQ(events(), before);
  Connection db = project_db();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memories"), 1);
  EXPECT_EQ(error_of([&] { reject_proposal(root_, pid, std::nullopt); }),
            "memory proposal " + pid + " is accepted, not pending");
  EXPECT_EQ(error_of([&] { accept_proposal(root_, "NOPE", {}); }), "memory proposal not found: NOPE");
  EXPECT_FALSE(std::filesystem::exists(root_ / ".morvane" / "project.lock"));
}

TEST_F(ProposalTest, GlobalUserProposalStaysInTheProjectBrain) {
  const std::string pid = propose("org-wide lesson", 0.5f, MemoryScope::GlobalUser);
  const std::string mid = accept_proposal(root_, pid, {});
  Connection db = project_db();
  EXPECT_EQ(text_of(db, "SELECT scope FROM memories WHERE memory_id = '" + mid + "'"), "global_user");
  EXPECT_FALSE(std::filesystem::exists(user_db()));
  // Accepting runs no duplicate test: the same text again is a second memory.
  accept_proposal(root_, propose("org-wide lesson", 0.5f, MemoryScope::GlobalUser), {});
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memories"), 2);
}

TEST_F(ProposalTest, RejectReasons) {
  struct Case {
    std::optional<std::string> reason;
    const char* recorded;
  };
  const Case cases[] = {
      {std::string("  duplicate  "), "duplicate"},
      {std::string(""), "rejected_by_cli"},
      {std::string(" \t "), "rejected_by_cli"},
      {std::nullopt, "rejected_by_cli"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string pid = propose("reject " + std::to_string(n++));
    reject_proposal(root_, pid, c.reason);
    Connection db = project_db();
    EXPECT_EQ(text_of(db, "SELECT status || '|' || decided_by || '|' || decided_reason FROM memory_proposals "
                          "WHERE proposal_id = '" + pid + "'"),
              std::string("rejected|cli|") + c.recorded);
    EXPECT_EQ(text_of(db, "SELECT json_extract(payload_json, '$.reason') FROM events WHERE kind = 'memory.rejected' "
                          "AND payload_json LIKE '%" + pid + "%'"),
              c.recorded);
  }
  Connection db = project_db();
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM runs WHERE task = 'memory reject'"), 4);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM memories"), 0);
}

}  // namespace
}  // namespace morvane::brain
