/*
 * Checks the listings of memory proposals and of memory conflicts against brains filled by direct
 * inserts. Rows go in through SQL helpers, then the listing functions read the same project root
 * over their own connections, and the tests compare ids, order and field values. Proposals come
 * from the project brain and are filtered and paged; conflicts are merged from the project brain
 * and the per-user brain, each entry tagged with its source. The last test needs no brain and pins
 * the JSON form of one conflict.
 */
#include "brain/review_listing.h"

#include <gtest/gtest.h>

#include "brain/memory_test_support.h"
#include "brain/user_brain.h"
#include "core/util/error.h"
#include "core/util/json.h"

namespace morvane::brain {
namespace {

using testing::insert_conflict;
using testing::insert_row;
using testing::MemoryBrainTest;

// The text is built from the id, so "c" gets "text c", and tests can predict it. A reason is
// stored for the status 'rejected' alone; the CASE has no ELSE, so other rows get NULL and list
// without a reason.
void insert_proposal(Connection& conn, const std::string& id, const std::string& scope, const std::string& run,
                     double confidence, const std::string& status) {
  Statement s = conn.prepare(
      "INSERT INTO memory_proposals (proposal_id, run_id, scope, kind, text, rationale, proposed_confidence, "
      "source_event_ids_json, status, decided_reason) VALUES (?1, ?2, ?3, 'fact', 'text ' || ?1, 'why', ?4, '[]', "
      "?5, CASE WHEN ?5 = 'rejected' THEN 'dup' END)");
  s.bind(1, id).bind(2, run).bind(3, scope).bind(4, confidence).bind(5, status);
  s.run();
}

// Reduces rows to their ids in listing order, so one comparison checks both which rows came back
// and how they were sorted.
std::vector<std::string> ids(const std::vector<ProposalRow>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.proposal_id);
  return out;
}

class ReviewListingTest : public MemoryBrainTest {};

TEST_F(ReviewListingTest, ProposalFilters) {
  {
    Connection db = project_db();
    // 0.7f widens to about 0.69999999, a little below the double 0.7. The filter's 0.7f widens to
    // the same value, so the row passes an "at least" test; a limit taken as the double 0.7 would
    // lose it.
    insert_proposal(db, "a", "project", "R1", 0.7f, "pending");  // stored from a float, as proposals are
    insert_proposal(db, "b", "project", "R1", 0.69f, "pending");
    insert_proposal(db, "c", "repo", "R2", 0.9, "rejected");
    insert_proposal(db, "d", "Project", "R2", 1.0, "accepted");
  }
  struct Case {
    const char* label;
    ProposalFilter filter;
    std::vector<std::string> expected;
  };
  // The inserts give no time, so the expected "newest first" is the reverse of the insertion
  // order: d, c, b, a. Status "ANY" acts like no status filter, and scope tells "Project" from
  // "project". Limit 2 with offset 1 skips d and returns c and b.
  const Case cases[] = {
      {"no filter: all, newest first", {}, {"d", "c", "b", "a"}},
      {"status ANY", {.status = std::string("ANY")}, {"d", "c", "b", "a"}},
      {"status pending", {.status = std::string("pending")}, {"b", "a"}},
      {"scope is exact", {.scope = std::string("Project")}, {"d"}},
      {"kind", {.kind = std::string("fact")}, {"d", "c", "b", "a"}},
      {"run id", {.run_id = std::string("R1")}, {"b", "a"}},
      {"min confidence 0.7 keeps 0.7", {.min_confidence = 0.7f}, {"d", "c", "a"}},
      {"combined", {.scope = std::string("project"), .min_confidence = 0.5f, .status = std::string("pending")},
       {"b", "a"}},
      {"limit and offset", {.limit = 2, .offset = 1}, {"c", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(list_proposals(root_, c.filter)), c.expected) << c.label;

  std::vector<ProposalRow> rows = list_proposals(root_, {.status = std::string("rejected")});
  ASSERT_EQ(rows.size(), 1u);
  // The confidence was inserted as the double 0.9 and is compared as 0.9f, because rows carry it
  // as a float.
  EXPECT_EQ(rows[0], (ProposalRow{"c", "R2", "repo", "fact", "text c", "why", 0.9f, "rejected", "dup"}));
  EXPECT_FALSE(list_proposals(root_, {.status = std::string("pending")})[0].decided_reason.has_value());
}

TEST_F(ReviewListingTest, ProposalPagesPastTheDefaultLimit) {
  Connection db = project_db();
  db.exec("BEGIN");
  // p249 is inserted last and so is the newest, which makes position k of the listing p(249 - k).
  for (int i = 0; i < 250; ++i) insert_proposal(db, "p" + std::to_string(i), "project", "R", 0.5, "pending");
  db.exec("COMMIT");
  // Limit 0 stands for the default of 100. Offset 100 skips p249 to p150, so the page runs from
  // p149 to p50.
  std::vector<ProposalRow> page = list_proposals(root_, {.limit = 0, .offset = 100});
  ASSERT_EQ(page.size(), 100u);
  EXPECT_EQ(page.front().proposal_id, "p149");
  EXPECT_EQ(page.back().proposal_id, "p50");
  // A rationale that is not text breaks the whole listing.
  db.exec("UPDATE memory_proposals SET rationale = x'00ff' WHERE proposal_id = 'p0'");
  // p0 is the oldest row, so offset 249 lands exactly on the damaged one.
  EXPECT_THROW(list_proposals(root_, {.limit = 1, .offset = 249}), morvane::Error);
  // The newest row alone is asked for, and the damaged p0 at the far end does not disturb that
  // page.
  EXPECT_EQ(list_proposals(root_, {.limit = 1}).size(), 1u);
}

TEST_F(ReviewListingTest, ConflictsOfBothBrainsNewestFirst) {
  {
    Connection db = project_db();
    insert_row(db, {.id = "pe", .text = "project existing"});
    for (int i = 0; i < 6; ++i) {
      insert_row(db, {.id = "pn" + std::to_string(i), .text = "project new"});
      // The first conflict names an existing memory id that has no row, to show later that such a
      // conflict is still listed, with an empty text. The dates rise with i, so pc5 is the newest.
      insert_conflict(db, "pc" + std::to_string(i), "pn" + std::to_string(i), i == 0 ? "deleted" : "pe",
                      "2026-01-0" + std::to_string(i + 1) + "T00:00:00Z");
    }
    std::optional<Connection> user = open_user_brain();
    for (int i = 0; i < 6; ++i) {
      // The user conflicts share the project's days but carry a fraction of a second, which makes
      // the two time texts differ in form.
      insert_conflict(*user, "uc" + std::to_string(i), "un" + std::to_string(i), "ue",
                      "2026-01-0" + std::to_string(i + 1) + "T00:00:00.5Z");
    }
  }
  // The limit holds for each brain, not for the merged list: five of six conflicts from both give
  // ten, and the oldest, pc0 and uc0, drop out.
  std::vector<ScopedConflict> all = list_conflicts(root_, 5);
  ASSERT_EQ(all.size(), 10u);
  std::vector<std::string> order;
  for (const auto& c : all) order.push_back(c.source + ":" + c.report.conflict_id);
  // Within one day the project entry comes before the user entry. Comparing the times as text in
  // descending order gives just this: after the shared "00:00:00", 'Z' sorts above '.'.
  EXPECT_EQ(order, (std::vector<std::string>{"project:pc5", "user:uc5", "project:pc4", "user:uc4", "project:pc3",
                                             "user:uc3", "project:pc2", "user:uc2", "project:pc1", "user:uc1"}));
  EXPECT_EQ(all[0].report.new_text, "project new");
  EXPECT_EQ(all[1].report.new_text, "");  // the per-user brain holds no such memory rows
  // Here limit 0 means no rows, unlike the proposal listing, where it means the default.
  EXPECT_TRUE(list_conflicts(root_, 0).empty());

  // With the per-user brain off, the limit of 100 leaves just the six project conflicts, pc0 among
  // them.
  set_use_user_brain(false);
  EXPECT_EQ(list_conflicts(root_, 100).size(), 6u);
  std::vector<ScopedConflict> project_only = list_conflicts(root_, 100);
  EXPECT_EQ(project_only.back().report.conflict_id, "pc0");
  EXPECT_EQ(project_only.back().report.existing_text, "");  // a deleted memory still lists
}

TEST_F(ReviewListingTest, ScopedConflictJson) {
  ScopedConflict c{"user", embed::ConflictReport{"c1", "n1", "new", "e1", "old", "global_user", "fact", 0.9f,
                                                 "2026-01-01T00:00:00Z", std::nullopt, std::nullopt}};
  // The report's fields and the source share one flat object with its keys in alphabetical order.
  // Missing optionals are written as null, and 0.9f shows its widened double value,
  // 0.8999999761581421.
  EXPECT_EQ(util::json_compact(scoped_conflict_json(c)),
            R"({"conflict_id":"c1","detected_at":"2026-01-01T00:00:00Z","existing_memory_id":"e1","existing_text":"old",)"
            R"("kind":"fact","new_memory_id":"n1","new_text":"new","resolution":null,"resolved_at":null,)"
            R"("scope":"global_user","similarity":0.8999999761581421,"source":"user"})");
}

}  // namespace
}  // namespace morvane::brain
