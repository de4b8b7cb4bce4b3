// The official MCP TypeScript client (pinned, installed by scripts/setup-deps)
// against the real server over streamable HTTP.
#include <nlohmann/json.hpp>

#include "e2e_support.h"

namespace morvane::e2e {
namespace {

using nlohmann::json;

// Both the check for the installed client and the NODE_PATH given to node start from this
// directory, so the two can't drift apart when the location changes.
fs::path sdk_dir() { return fs::path(MORVANE_SOURCE_DIR) / ".deps" / "mcp-sdk"; }

// Two servers run from the same binary with the same token; they differ in port, data directory
// and the value of MORVANE_MCP_ENABLE_WRITE_TOOLS. One run of the node script talks to both and
// prints a JSON object, and the assertions below read that object key by key.
TEST(E2eSdkClient, ToolsOverStreamableHttp) {
  // A missing client fails the test instead of skipping it, and stops it before any server is
  // started.
  ASSERT_TRUE(fs::exists(sdk_dir() / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "run scripts/setup-deps to install the MCP client";
  TempDir dir;
  const std::string token = "e2e-sdk-token";
  const unsigned short write_port = free_port();
  ServerProcess writer(dir.path(),
                       {"serve", "--addr", "127.0.0.1:" + std::to_string(write_port), "--data",
                        (dir / "data").string(), "--token", token},
                       {{"MORVANE_MCP_ENABLE_WRITE_TOOLS", "1"}});
  const unsigned short gated_port = free_port();
  // The second server gets its own data directory, so nothing the first one stores can show up
  // here.
  ServerProcess gated(dir.path(),
                      {"serve", "--addr", "127.0.0.1:" + std::to_string(gated_port), "--data",
                       (dir / "data-gated").string(), "--token", token},
                      {{"MORVANE_MCP_ENABLE_WRITE_TOOLS", ""}});
  ASSERT_TRUE(writer.wait_ready(write_port)) << writer.err() << writer.out();
  ASSERT_TRUE(gated.wait_ready(gated_port)) << gated.err() << gated.out();

  const std::string script = (fs::path(MORVANE_SOURCE_DIR) / "tests" / "e2e" / "sdk" / "client.cjs").string();
  // NODE_PATH lets the script, which lives under tests/, find packages installed under .deps. Its
  // arguments are positional: the writable URL, the token, then the gated URL.
  CommandResult r = run_command("NODE_PATH=" + (sdk_dir() / "node_modules").string() + " node " + script +
                                " http://127.0.0.1:" + std::to_string(write_port) + "/mcp/sdk-repo " + token +
                                " http://127.0.0.1:" + std::to_string(gated_port) + "/mcp/sdk-repo");
  ASSERT_EQ(r.status, 0) << r.output << "\nserver log:\n" << writer.out();
  // The captured output has to be one JSON document, because any extra text makes the parse throw.
  json out = json::parse(r.output);

  EXPECT_EQ(out.at("server").at("name"), "morvane");
  EXPECT_EQ(out.at("server").at("version"), "1.5.1");
  // Vector equality compares order as well as content, so adding, removing or moving a tool in the
  // server's listing means editing this list too.
  const std::vector<std::string> expected_tools = {
      "morvane_brain_status",           "morvane_brain_context",          "morvane_brain_record",
      "morvane_benchmark_context",      "morvane_benchmark_record_outcome", "morvane_brain_memory_list",
      "morvane_brain_memory_top",       "morvane_brain_memory_add",       "morvane_brain_memory_proposals",
      "morvane_brain_memory_accept",    "morvane_brain_memory_reject",    "morvane_brain_memory_invalidate",
      "morvane_brain_memory_blame",     "morvane_brain_memory_conflicts", "morvane_brain_model_list",
      "morvane_brain_memory_search",    "morvane_brain_conflict_resolve", "morvane_brain_prune",
      "morvane_brain_config_show",      "morvane_brain_insights",
  };
  EXPECT_EQ(out.at("tools").get<std::vector<std::string>>(), expected_tools);

  EXPECT_EQ(out.at("add").at("scope"), "project");
  EXPECT_EQ(out.at("add").at("kind"), "command");
  EXPECT_EQ(out.at("record").at("result"), "proposed");
  ASSERT_EQ(out.at("proposals").at("proposals").size(), 1u);
  // The single listed proposal must be the one that the record call returned.
  EXPECT_EQ(out.at("proposals").at("proposals")[0].at("proposal_id"), out.at("record").at("proposal_id"));
  EXPECT_EQ(out.at("accept").at("status"), "accepted");
  // Two memories fit one added directly plus one that came from the accepted proposal.
  EXPECT_EQ(out.at("list").at("count"), 2);
  // This is a fatal assertion because the next line indexes element 0; the capsule check below is
  // guarded in the same way.
  ASSERT_GE(out.at("search").at("count").get<int>(), 1);
  EXPECT_EQ(out.at("search").at("results")[0].at("memory_id"), out.at("add").at("memory_id"));
  EXPECT_EQ(out.at("context").at("ok"), true);
  ASSERT_GE(out.at("context").at("capsule_count").get<int>(), 1);
  EXPECT_EQ(out.at("context").at("capsules")[0].at("expansion_handle"),
            "memory:" + out.at("add").at("memory_id").get<std::string>());

  // The gated server's refusal reaches the client as an error with a code and a message, and only
  // a fragment of the message is pinned.
  EXPECT_EQ(out.at("gated").at("code"), -32000);
  EXPECT_NE(out.at("gated").at("message").get<std::string>().find("requires explicit approval"), std::string::npos);
}

}  // namespace
}  // namespace morvane::e2e
