/*
 * Exercises the review side of the brain through the router: listing and accepting proposals,
 * invalidating memories, resolving conflicts, and ranking, searching and pruning by usage. The
 * fixture's helpers create proposals and memories directly in the brain and set usage counters by
 * SQL, so a test fixes its starting state without going through the tools' argument handling. The
 * tools are then called in sequence on that state, and later checks depend on what earlier calls
 * changed. The cases also pin down how loosely each argument is read, since some numeric strings
 * are parsed and others are ignored.
 */
#include "mcp/tools/review_tools.h"

#include <gtest/gtest.h>

#include "brain/memory_add.h"
#include "brain/project.h"
#include "brain/proposals.h"
#include "brain/sqlite.h"
#include "core/paths.h"
#include "embed/engine_factory.h"
#include "mcp/args.h"
#include "mcp/call_tool.h"
#include "mcp/tool_test_support.h"
#include "support/temp_dir.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

class ReviewTools : public ToolTest {
 protected:
  // Returns the proposal's id. The default confidence of 0.5 matters only to tests that filter on
  // it or look at what was stored.
  std::string propose(const std::string& text, float confidence = 0.5f) {
    return brain::propose_memory(root(), core::MemoryScope::Project, core::MemoryKind::Fact, text, "test",
                                 confidence);
  }
  std::string add(const std::string& text) {
    return brain::add_memory(root(), core::MemoryScope::Project, core::MemoryKind::Fact, text);
  }
  // Writes the counters straight into the row, so the ratio of score to uses is known exactly. An
  // id that matches no row updates nothing and raises no error.
  void set_usage(const std::string& memory_id, int uses, double score) {
    brain::Connection conn = brain::Connection::open(root() / ".morvane" / "brain.db", brain::OpenMode::ReadWrite);
    conn.prepare("UPDATE memories SET use_count = ?1, usefulness_score = ?2 WHERE memory_id = ?3")
        .bind(1, uses)
        .bind(2, score)
        .bind(3, memory_id)
        .run();
  }

};

TEST_F(ReviewTools, ProposalsFilterAndLimits) {
  propose("low one", 0.3f);
  propose("high one", 0.75f);
  // A blank status is accepted, and both pending proposals come back.
  json all = call("morvane_brain_memory_proposals", json{{"status", "  "}});
  ASSERT_EQ(all.at("proposals").size(), 2u);
  EXPECT_EQ(all.at("proposals")[0].at("status"), "pending");
  // Here a numeric string is parsed: "0.7" keeps 0.75 and drops 0.3. The unparsable "x" on the
  // next line filters nothing, and the limit of 0 after it is raised to 1.
  EXPECT_EQ(call("morvane_brain_memory_proposals", json{{"min_confidence", "0.7"}}).at("proposals").size(), 1u);
  EXPECT_EQ(call("morvane_brain_memory_proposals", json{{"min_confidence", "x"}}).at("proposals").size(), 2u);
  EXPECT_EQ(call("morvane_brain_memory_proposals", json{{"limit", 0}}).at("proposals").size(), 1u);
  EXPECT_EQ(call("morvane_brain_memory_proposals", json{{"status", "accepted"}}).at("proposals").size(), 0u);
}

TEST_F(ReviewTools, AcceptAndInvalidate) {
  const std::string id = propose("use ninja");
  // The id is matched exactly, so a leading space makes it unknown. The failed call leaves the
  // proposal pending, which the successful accept below relies on.
  EXPECT_EQ(error_of("morvane_brain_memory_accept", json{{"proposal_id", " " + id}})
                .rfind("morvane brain memory accept: ", 0),
            0u);
  json accepted = call("morvane_brain_memory_accept", json{{"proposal_id", id}, {"scope", "repo"}});
  EXPECT_EQ(accepted.at("status"), "accepted");
  EXPECT_EQ(accepted.at("proposal_id"), id);
  const std::string memory_id = accepted.at("memory_id");
  // Accepting uses the proposal up, so the same id cannot be accepted a second time.
  EXPECT_EQ(error_of("morvane_brain_memory_accept", json{{"proposal_id", id}}).rfind("morvane brain memory accept: ", 0),
            0u);

  json invalidated = call("morvane_brain_memory_invalidate", json{{"memory_id", memory_id}});
  EXPECT_EQ(invalidated, (json{{"memory_id", memory_id}, {"reason", nullptr}, {"status", "invalidated"}}));
  // An id that matches nothing is reported with the tool's prefix, whereas a blank id is caught
  // earlier as a missing argument and has none.
  EXPECT_EQ(error_of("morvane_brain_memory_invalidate", json{{"memory_id", "nope"}}),
            "morvane brain memory invalidate: memory not found: nope");
  EXPECT_EQ(error_of("morvane_brain_memory_invalidate", json{{"memory_id", " "}}), "missing `memory_id`");
}

TEST_F(ReviewTools, AcceptTakesOnlyAFiniteConfidence) {
  struct Case {
    json confidence;
    double stored;   // memories.confidence, widened from 32 bits
    bool override;   // recorded as an override in the provenance
  };
  // Text that reads as NaN or infinity leaves the proposal's own 0.2 in place. So does 1e300,
  // which is finite as a double but overflows a 32-bit float. A usable value is clamped to the
  // range 0 to 1, so 7 is stored as 1 and -1 as 0, and both count as overrides.
  const std::vector<Case> cases = {
      {json("nan"), 0.2f, false},   {json("NaN"), 0.2f, false}, {json("inf"), 0.2f, false},
      {json("-infinity"), 0.2f, false}, {json(1e300), 0.2f, false}, {json("0.5"), 0.5f, true},
      {json(7), 1.0f, true},        {json(-1), 0.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.confidence.dump());
    // The confidence is part of the text so that each round proposes something different and gets
    // a memory of its own.
    const std::string id = propose("proposal " + c.confidence.dump(), 0.2f);
    json accepted = call("morvane_brain_memory_accept", json{{"proposal_id", id}, {"confidence", c.confidence}});
    brain::Connection conn = brain::Connection::open(root() / ".morvane" / "brain.db", brain::OpenMode::ReadOnly);
    // Extracting a key that is not in the JSON gives SQL NULL, so the second column is 1 only when
    // the provenance holds an override.
    brain::Statement s = conn.prepare(
        "SELECT confidence, json_extract(provenance_snapshot_json, '$.confidence_override') IS NOT NULL "
        "FROM memories WHERE memory_id = ?1");
    s.bind(1, accepted.at("memory_id").get<std::string>());
    ASSERT_TRUE(s.step());
    // Exact equality works because the expected values are float literals widened to double, as
    // the stored ones are; 0.2f widened is not the same number as 0.2.
    EXPECT_EQ(s.real(0), c.stored);
    EXPECT_EQ(s.int64(1) != 0, c.override);
  }
}

TEST_F(ReviewTools, ConflictResolveArguments) {
  // Each row has one thing wrong. The resolution is compared without trimming or case folding, so
  // a capital letter or a leading space is refused with the full list of choices.
  struct Case {
    json args;
    const char* error;
  } cases[] = {
      {json{{"resolution", "kept_new"}}, "missing `conflict_id`"},
      {json{{"conflict_id", "c"}}, "missing `resolution`"},
      {json{{"conflict_id", "c"}, {"resolution", "Kept_new"}},
       "`resolution` must be one of: kept_new, kept_existing, kept_both"},
      {json{{"conflict_id", "c"}, {"resolution", " kept_new"}},
       "`resolution` must be one of: kept_new, kept_existing, kept_both"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("morvane_brain_conflict_resolve", c.args), c.error) << c.args;
  // Well-formed arguments for an id with no open conflict give an ordinary answer with ok set to
  // false, not an exception.
  json unknown = call("morvane_brain_conflict_resolve", json{{"conflict_id", "c"}, {"resolution", "kept_both"}});
  EXPECT_EQ(unknown.at("ok"), false);
  EXPECT_EQ(unknown.at("resolved"), false);
  EXPECT_EQ(unknown.at("usage"), "No open conflict with that id (already resolved or unknown).");
}

TEST_F(ReviewTools, TopSearchAndPrune) {
  const std::string good = add("always pin the compiler version");
  const std::string bad = add("never pin anything at all");
  const std::string rare = add("pin rarely");
  // The ratios are 3.0 / 4 = 0.75 for good, -2.5 / 5 = -0.5 for bad and -1.0 / 1 = -1 for rare.
  // Rare has the worst ratio but only one use, so the minimum number of uses decides whether it is
  // seen at all.
  set_usage(good, 4, 3.0);
  set_usage(bad, 5, -2.5);
  set_usage(rare, 1, -1.0);

  json top = call("morvane_brain_memory_top", json{{"limit", "+7"}});
  ASSERT_EQ(top.at("memories").size(), 2u);  // min_uses defaults to 3
  EXPECT_EQ(top.at("memories")[0].at("memory_id"), good);
  EXPECT_EQ(top.at("memories")[0].at("usefulness_ratio"), 0.75);

  // The string offset is ignored and reported as 0. All three memories contain "pin", so the count
  // of 2 comes from the limit.
  json found = call("morvane_brain_memory_search", json{{"query", "pin"}, {"offset", "1"}, {"limit", 2}});
  EXPECT_EQ(found.at("offset"), 0);
  EXPECT_EQ(found.at("count"), 2);
  EXPECT_EQ(found.at("results").size(), 2u);
  EXPECT_TRUE(found.at("results")[0].at("rank").is_number());
  // A query of punctuation alone finds nothing but is still a valid call, unlike a missing query.
  EXPECT_EQ(call("morvane_brain_memory_search", json{{"query", "?? !!"}}).at("count"), 0);
  EXPECT_EQ(error_of("morvane_brain_memory_search", json::object()), "missing `query`");

  // Only a real boolean turns pruning on. The string "true" leaves this a dry run, which lists bad
  // as a candidate but invalidates nothing.
  json dry = call("morvane_brain_prune", json{{"apply", "true"}});
  EXPECT_EQ(dry.at("apply"), false);
  ASSERT_EQ(dry.at("candidate_count"), 1);
  EXPECT_EQ(dry.at("candidates")[0].at("memory_id"), bad);
  EXPECT_EQ(dry.at("candidates")[0].at("usefulness_score"), -2.5);
  EXPECT_EQ(dry.at("invalidated"), 0);

  // With min_uses lowered to 1, rare joins bad as a candidate, while good stays out with its ratio
  // of 0.75.
  json applied = call("morvane_brain_prune", json{{"apply", true}, {"min_uses", 1}, {"max_ratio", "0.25"}});
  EXPECT_EQ(applied.at("candidate_count"), 2);
  EXPECT_EQ(applied.at("invalidated"), 2);
  EXPECT_EQ(applied.at("failed"), 0);
  // Invalidated memories drop out of search, so of the three that matched "pin" only good is left.
  EXPECT_EQ(call("morvane_brain_memory_search", json{{"query", "pin"}}).at("count"), 1);
}

}  // namespace
}  // namespace morvane::mcp
