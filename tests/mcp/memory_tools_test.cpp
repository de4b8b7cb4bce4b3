/*
 * Drives the tools that write, list and reject memories through the router, then checks the JSON
 * answer and, where it matters, the rows that reached the project brain. Each test starts from an
 * empty brain, so row counts are exact, but calls within one test build on each other. Bad input
 * shows up in two ways: recording without a lesson returns an answer with ok set to false, while
 * the other tools throw and error_of turns the exception into text. The argument cases show which
 * values are trimmed, which are matched exactly and which fall back to a default.
 */
#include "mcp/tools/memory_tools.h"

#include <gtest/gtest.h>

#include "brain/listing.h"
#include "brain/project.h"
#include "brain/proposals.h"
#include "brain/review_listing.h"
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

class MemoryTools : public ToolTest {
 protected:
  brain::MemoryRow only_memory() {
    auto rows = brain::list_memories(root());
    // A fatal assertion cannot be used in a function that returns a value. On an empty list the
    // caller gets a default row, so its own comparisons fail instead of reading past the end.
    EXPECT_EQ(rows.size(), 1u);
    return rows.empty() ? brain::MemoryRow{} : rows[0];
  }

};

TEST_F(MemoryTools, RecordComposesTheStoredText) {
  // Lesson and context are trimmed, and the number 3 is dropped from the tags because it is not a
  // string. The parts are then joined into one line of text, which is what the row stores.
  json out = call("morvane_brain_record", json{{"lesson", "  Prefer X "},
                                               {"tags", json::array({"a", "b", 3})},
                                               {"context", " when Y  "},
                                               {"kind", "convention"}});
  EXPECT_EQ(out.at("ok"), true);
  EXPECT_EQ(out.at("result"), "added");
  EXPECT_EQ(out.at("lesson"), "Prefer X");
  EXPECT_EQ(out.at("tags"), json::array({"a", "b"}));
  EXPECT_EQ(out.at("kind"), "convention");
  brain::MemoryRow row = only_memory();
  EXPECT_EQ(row.text, "[tags: a b] Prefer X (context: when Y)");
  EXPECT_EQ(row.kind, "convention");
  EXPECT_EQ(row.scope, "project");
  EXPECT_EQ(row.memory_id, out.at("memory_id"));

  // These arguments are already trimmed, yet they compose the same stored text as the first call,
  // so the answer is a duplicate that carries the first row's id.
  json again = call("morvane_brain_record", json{{"lesson", "Prefer X"}, {"tags", json::array({"a", "b"})},
                                                 {"context", "when Y"}, {"kind", "convention"}});
  EXPECT_EQ(again.at("result"), "duplicate");
  EXPECT_EQ(again.at("memory_id"), out.at("memory_id"));
}

TEST_F(MemoryTools, RecordKindsConfidenceAndMissingLesson) {
  // An unknown kind is echoed in the answer as given, but the row is stored as a fact.
  json banana = call("morvane_brain_record", json{{"lesson", "one"}, {"kind", "banana"}});
  EXPECT_EQ(banana.at("kind"), "banana");
  EXPECT_EQ(only_memory().kind, "fact");

  // A confidence of 0.69 is too low for direct storage, so the lesson becomes a proposal and the
  // answer has a proposal_id. The call names no kind, and the answer shows the default.
  json low = call("morvane_brain_record", json{{"lesson", "two"}, {"confidence", 0.69}});
  EXPECT_EQ(low.at("result"), "proposed");
  EXPECT_EQ(low.at("kind"), "semantic_operator");
  EXPECT_TRUE(low.contains("proposal_id"));
  json as_string = call("morvane_brain_record", json{{"lesson", "three"}, {"confidence", "0.1"}});
  EXPECT_EQ(as_string.at("result"), "added");  // a string is not a number: 0.8

  json missing = call("morvane_brain_record", json{{"tags", json::array({"x"})}});
  EXPECT_EQ(missing.at("ok"), false);
  EXPECT_EQ(missing.at("error"), "missing `lesson`");
  EXPECT_EQ(missing.at("usage").get<std::string>().rfind("Pass a concrete, actionable rule, e.g. {\"lesson\":", 0), 0u);
  // Only "one" and "three" became memories: "two" waits as a proposal, and the call without a
  // lesson stored nothing.
  EXPECT_EQ(brain::list_memories(root()).size(), 2u);
}

TEST_F(MemoryTools, MemoryAddScopesAndKinds) {
  ScopedEnv user_brain("MORVANE_USER_BRAIN", "0");
  // Unlike a recorded lesson, this text is kept with its surrounding spaces. The kind defaults to
  // fact when absent.
  json out = call("morvane_brain_memory_add", json{{"scope", "repo"}, {"text", " keep  "}});
  EXPECT_EQ(out.at("kind"), "fact");
  EXPECT_EQ(out.at("scope"), "repo");
  EXPECT_EQ(out.at("text"), " keep  ");
  // Scope and kind are matched exactly, so a leading space or a capital letter is refused and
  // quoted back unchanged. Text made only of spaces counts as missing.
  struct Case {
    json args;
    const char* error;
  } cases[] = {
      {json{{"scope", " project"}, {"text", "t"}}, "unknown memory scope:  project"},
      {json{{"scope", "project"}, {"kind", "Fact"}, {"text", "t"}}, "unknown memory kind: Fact"},
      {json{{"scope", "project"}, {"text", "   "}}, "missing `text`"},
      {json{{"text", "t"}}, "missing `scope`"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of("morvane_brain_memory_add", c.args), c.error) << c.args;
  // The one row is from the first call; none of the refused calls stored anything.
  EXPECT_EQ(brain::list_memories(root()).size(), 1u);
}

TEST_F(MemoryTools, MemoryListPaging) {
  for (int i = 0; i < 3; ++i) call("morvane_brain_memory_add", json{{"scope", "project"}, {"text", "m" + std::to_string(i)}});
  // A limit of 500 is cut to 100. The offset is a string, not a number, so it falls back to 0;
  // taken as 5 it would have skipped all three rows.
  json page = call("morvane_brain_memory_list", json{{"limit", 500}, {"offset", "5"}});
  EXPECT_EQ(page.at("limit"), 100);
  EXPECT_EQ(page.at("offset"), 0);
  EXPECT_EQ(page.at("count"), 3);
  // Skipping two of three rows leaves one, so count is the size of this page and not the total.
  json second = call("morvane_brain_memory_list", json{{"limit", 2}, {"offset", 2}});
  EXPECT_EQ(second.at("count"), 1);
  EXPECT_EQ(second.at("memories").size(), 1u);
  // The stored rows all have project scope, so this filter gives an empty page and no error.
  EXPECT_EQ(call("morvane_brain_memory_list", json{{"scope", "REPO"}}).at("count"), 0);
}

TEST_F(MemoryTools, RejectAndConflicts) {
  json proposed = call("morvane_brain_record", json{{"lesson", "maybe"}, {"confidence", 0.2}});
  const std::string id = proposed.at("proposal_id");
  // A blank reason is reported as null, the same as none. Comparing the whole object also catches
  // extra fields.
  json rejected = call("morvane_brain_memory_reject", json{{"proposal_id", id}, {"reason", "   "}});
  EXPECT_EQ(rejected, (json{{"proposal_id", id}, {"reason", nullptr}, {"status", "rejected"}}));
  // The proposal is no longer pending after the first rejection, so a second one fails.
  EXPECT_EQ(error_of("morvane_brain_memory_reject", json{{"proposal_id", id}}).rfind("morvane brain memory reject: ", 0),
            0u);
  EXPECT_EQ(error_of("morvane_brain_memory_reject", json::object()), "missing `proposal_id`");

  // A limit of zero is kept as it is here, while the string "10" below is ignored in favour of the
  // default of 50.
  json none = call("morvane_brain_memory_conflicts", json{{"limit", 0}});
  EXPECT_EQ(none.at("limit"), 0);
  EXPECT_EQ(none.at("open_count"), 0);
  EXPECT_EQ(none.at("usage").at("next_steps").size(), 4u);
  EXPECT_EQ(call("morvane_brain_memory_conflicts", json{{"limit", "10"}}).at("limit"), 50);
}

}  // namespace
}  // namespace morvane::mcp
