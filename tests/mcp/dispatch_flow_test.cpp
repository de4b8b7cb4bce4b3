// One brain driven through the method router only, as a client would:
// record, proposals, accept, list, search and context.
#include <gtest/gtest.h>

#include "brain/project.h"
#include "core/paths.h"
#include "embed/engine_factory.h"
#include "mcp/dispatch.h"
#include "mcp/tool_test_support.h"
#include "support/temp_dir.h"

namespace morvane::mcp {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;

// Every request passes the same allow-list, so the router treats the client as remote: a tool must
// be on the list, and a write tool also needs the environment switch set below.
class DispatchFlow : public ToolTest {
 protected:
  // A tool call through dispatch; the tool's JSON result out of its envelope.
  json call(const std::string& tool, json args) {
    // The tool's answer travels as JSON text inside one content item, so it has to be parsed out
    // of that text. An error thrown by dispatch passes straight through to the test.
    json envelope = dispatch("tools/call", json{{"name", tool}, {"arguments", std::move(args)}}, dir_.path(),
                             SkillConfig{}, &allow_);
    EXPECT_EQ(envelope.at("content").size(), 1u);
    EXPECT_EQ(envelope.at("content")[0].at("type"), "text");
    return json::parse(envelope.at("content")[0].at("text").get<std::string>());
  }

  ScopedEnv ambient_{"MORVANE_BRAIN_AMBIENT", "0"};
  // With an allow-list in force the project setting can't open the write tools; without this
  // variable they would be refused.
  ScopedEnv writes_{"MORVANE_MCP_ENABLE_WRITE_TOOLS", "1"};
  ToolAllowlist allow_{{"morvane_brain_record", "morvane_brain_memory_proposals", "morvane_brain_memory_accept",
                        "morvane_brain_memory_list", "morvane_brain_memory_search", "morvane_brain_context"}};
};

TEST_F(DispatchFlow, RecordReviewAndRetrieve) {
  json init = dispatch("initialize", json::object(), dir_.path(), SkillConfig{}, &allow_);
  EXPECT_EQ(init.at("protocolVersion"), "2024-11-05");
  json listed = dispatch("tools/list", json::object(), dir_.path(), SkillConfig{}, &allow_);
  // Equal sizes mean that each allowed name exists in the catalogue; an unknown one would be
  // dropped from the list.
  EXPECT_EQ(listed.at("tools").size(), allow_.names.size());

  json kept = call("morvane_brain_record",
                   json{{"lesson", "Vendor the protobuf compiler; the system one is too old."},
                        {"tags", json::array({"protobuf", "build"})}});
  EXPECT_EQ(kept.at("result"), "added");
  // The lesson without a stated confidence was added at once; this one, at 0.5, waits as a
  // proposal.
  json pending = call("morvane_brain_record",
                      json{{"lesson", "Flaky integration tests pass when retried with a clean cache."},
                           {"confidence", 0.5}});
  ASSERT_EQ(pending.at("result"), "proposed");

  json proposals = call("morvane_brain_memory_proposals", json::object());
  ASSERT_EQ(proposals.at("proposals").size(), 1u);
  EXPECT_EQ(proposals.at("proposals")[0].at("proposal_id"), pending.at("proposal_id"));
  EXPECT_EQ(proposals.at("proposals")[0].at("proposed_confidence"), 0.5);

  json accepted = call("morvane_brain_memory_accept", json{{"proposal_id", pending.at("proposal_id")}});
  EXPECT_EQ(accepted.at("status"), "accepted");
  // Accepting takes the proposal off the pending list.
  EXPECT_TRUE(call("morvane_brain_memory_proposals", json::object()).at("proposals").empty());

  json list = call("morvane_brain_memory_list", json::object());
  // The lesson added directly plus the accepted one.
  EXPECT_EQ(list.at("count"), 2);
  json search = call("morvane_brain_memory_search", json{{"query", "flaky tests"}});
  ASSERT_EQ(search.at("count"), 1);
  EXPECT_EQ(search.at("results")[0].at("memory_id"), accepted.at("memory_id"));

  json context = call("morvane_brain_context", json{{"query", "protobuf compiler version"}, {"min_score", 0}});
  ASSERT_EQ(context.at("ok"), true) << context.dump();
  ASSERT_GE(context.at("capsule_count").get<int>(), 1);
  // The handle is built from the memory id that record returned, which ties the top capsule to the
  // protobuf lesson.
  EXPECT_EQ(context.at("capsules")[0].at("expansion_handle"), "memory:" + kept.at("memory_id").get<std::string>());

  // Outside the allow-list nothing runs, even a read-only tool.
  EXPECT_THROW(call("morvane_brain_status", json::object()), morvane::Error);
}

}  // namespace
}  // namespace morvane::mcp
