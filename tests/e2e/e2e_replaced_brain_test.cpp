// The real binary, with few descriptors allowed, on a brain that an
// operator restores again and again by renaming a copy over it while
// clients keep using it: every search and context call answers, another
// program reads the brain between, and the server holds only a bounded
// number of the files renamed over.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "e2e_support.h"
#include "support/removed_files.h"

namespace morvane::e2e {
namespace {

using nlohmann::json;

// Far below what one set of descriptors per replaced file would take over
// the renames below, well above what the server needs with none held.
constexpr const char* NOFILE_LIMIT = "--nofile=128:128";
constexpr int RENAMES = 40;
// The files renamed over a brain that the server may hold at once.
constexpr std::size_t MAX_REPLACED_HELD = 2;

using morvane::testing::removed_files_held;

class E2eReplacedBrain : public ::testing::Test {
 protected:
  void SetUp() override { write_file(dir_ / "tokens.toml", "global = [\"tok\"]\n"); }

  void start() {
    start_write_server(dir_.path(), dir_ / "data", dir_ / "tokens.toml", server_, port_,
                       {"prlimit", NOFILE_LIMIT, "--"});
  }

  // The tool's result, or the error text of a refused call.
  std::pair<json, std::string> call(const std::string& tool, const json& args) {
    const json request = {{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"method", "tools/call"},
                          {"params", {{"name", tool}, {"arguments", args}}}};
    const HttpReply reply = raw_exchange(
        port_, http_request("POST", "/mcp/restored",
                            {{"authorization", "Bearer tok"}, {"content-type", "application/json"}}, request.dump()));
    if (!reply.ok) return {json(), "no reply"};
    const json body = json::parse(reply.body, nullptr, false);
    if (body.contains("error")) return {json(), body.dump()};
    const json& result = body.at("result");
    json answer = json::parse(result.at("content").at(0).at("text").get<std::string>(), nullptr, false);
    if (result.value("isError", false)) return {json(), answer.dump()};
    return {answer, ""};
  }

  TempDir dir_;
  unsigned short port_ = 0;
  std::unique_ptr<ServerProcess> server_;
};

// A nightly restore into a brain in use, many nights over: each copy renamed
// over the brain, then a search, a context call and another program's read.
TEST_F(E2eReplacedBrain, RenamesOverABrainInUseHoldBoundedFilesAndEveryCallAnswers) {
  start();
  if (HasFatalFailure()) return;
  for (const char* text : {"walrus tusks point down", "the walrus sleeps on ice", "narwhal tusks are teeth"}) {
    auto [added, error] = call("morvane_brain_memory_add", {{"scope", "project"}, {"kind", "fact"}, {"text", text}});
    ASSERT_TRUE(error.empty()) << error;
  }
  const fs::path state = dir_ / "data" / "restored" / ".morvane";
  const fs::path brain = state / "brain.db";
  const fs::path backup = dir_ / "backup.db";
  const fs::path copy = state / "brain.db.restore";
  ASSERT_EQ(run_command("sqlite3 " + brain.string() + " \".backup " + backup.string() + "\"").status, 0);
  for (int night = 0; night < RENAMES; ++night) {
    SCOPED_TRACE("rename " + std::to_string(night));
    fs::copy_file(backup, copy, fs::copy_options::overwrite_existing);
    fs::rename(copy, brain);
    auto [found, search_error] = call("morvane_brain_memory_search", {{"query", "walrus"}});
    ASSERT_TRUE(search_error.empty()) << search_error;
    EXPECT_EQ(found.value("count", 0), 2) << found.dump();
    auto [context, context_error] = call("morvane_brain_context", {{"query", "walrus tusks"}, {"min_score", 0}});
    ASSERT_TRUE(context_error.empty()) << context_error;
    EXPECT_GE(context.value("capsule_count", 0), 1) << context.dump();
    const CommandResult read = run_command("sqlite3 " + brain.string() + " \"SELECT count(*) FROM memories;\"");
    ASSERT_EQ(read.status, 0) << read.output;
    EXPECT_EQ(read.output, "3\n");
    EXPECT_LE(removed_files_held(server_->pid(), dir_.path()).size(), MAX_REPLACED_HELD);
  }
  const std::string log = server_->out() + server_->err();
  EXPECT_EQ(log.find("unable to open database file"), std::string::npos) << log;
}

}  // namespace
}  // namespace morvane::e2e
