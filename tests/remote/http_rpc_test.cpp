// The MCP request road in-process, with a fake tool layer: every branch of
// the road, its reply bodies, the session echo and the outcome counters.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/util/error.h"
#include "core/util/user_brain_grant.h"
#include "core/util/utf8.h"
#include "embed/embedder.h"
#include "remote/auth.h"
#include "remote/ingest.h"
#include "remote/jsonrpc.h"
#include "remote/metrics.h"
#include "remote/ratelimit.h"
#include "remote/rpc.h"
#include "remote_test_support.h"

namespace morvane::remote {
namespace {

using rpc::Json;
using Outcome = metrics::RequestOutcome;

class FakeReranker : public embed::Reranker {
 public:
  std::vector<float> rerank(std::string_view, const std::vector<std::string>& docs) const override {
    return std::vector<float>(docs.size(), 0.5f);
  }
  std::string model_id() const override { return "fake-reranker"; }
};

struct Calls {
  std::vector<std::filesystem::path> ensured;
  std::vector<std::string> dispatched;  // methods
  std::vector<std::filesystem::path> roots;
  std::vector<mcp::SkillConfig> skills;
  std::vector<bool> user_brain_writable;
  std::vector<Json> context_args;
  int ingests = 0;
};

class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    road_ = std::make_shared<rpc::Road>();
    auto& st = road_->state;
    st.data_dir = std::make_shared<const std::filesystem::path>(dir_.path());
    auth::AuthConfig auth;
    auth.global = {"global-tok"};
    auth.per_repo["alpha"] = {"alpha-tok"};
    auth.per_repo["beta"] = {"beta-tok"};
    st.auth = std::make_shared<const auth::AuthConfig>(auth);
    st.rate_limiter = std::make_shared<ratelimit::RateLimiter>(0);
    st.metrics = std::make_shared<metrics::Metrics>();
    road_->run_blocking = [](std::function<void()> task) { task(); };
    road_->tools.ensure_initialized = [this](const std::filesystem::path& root) {
      calls_.ensured.push_back(root);
      if (fail_init_) throw Error("init brain: disk full");
    };
    road_->tools.dispatch = [this](const std::string& method, Json params, const std::filesystem::path& root,
                                   const mcp::SkillConfig& skills, const mcp::ToolAllowlist&) -> Json {
      calls_.dispatched.push_back(method);
      calls_.roots.push_back(root);
      calls_.skills.push_back(skills);
      calls_.user_brain_writable.push_back(util::user_brain_writes_allowed());
      if (method == "tools/list") return Json{{"tools", Json::array()}};
      if (method == "crash") throw std::logic_error("index out of range");
      if (method == "tools/call") return Json{{"called", params["name"]}};
      throw Error("unsupported MCP method `" + method + "`");
    };
    road_->tools.context = [this](const std::filesystem::path&, Json args, const embed::Reranker& r) -> Json {
      calls_.context_args.push_back(args);
      return Json{{"reranker", r.model_id()}};
    };
    road_->tools.ingest = [this](const ingest::IngestState&, const std::string& repo, const ingest::RepoSpec& registered,
                                 const std::filesystem::path&) -> rpc::IngestCounts {
      ++calls_.ingests;
      if (registered.url == "bad") throw Error("git clone failed: no such repo");
      EXPECT_EQ(repo, "alpha");
      return rpc::IngestCounts{12, 3, 4};
    };
  }

  struct Reply {
    http::Response response;
    bool answered = false;
  };

  Reply post(const std::string& repo, const std::string& body, const std::string& token,
             std::optional<std::string> session = std::nullopt) {
    http::Request req;
    req.method = "POST";
    req.target = "/mcp/" + repo;
    if (!token.empty()) req.headers.push_back({"authorization", token});
    if (session) req.headers.push_back({"mcp-session-id", *session});
    req.body = body;
    Reply reply;
    rpc::handle_mcp(road_, repo, std::move(req), [&](http::Response r) {
      reply.response = std::move(r);
      reply.answered = true;
    });
    return reply;
  }

  std::map<Outcome, std::uint64_t> counts() const {
    std::map<Outcome, std::uint64_t> m;
    for (int i = 0; i < 6; ++i) m[Outcome(i)] = road_->state.metrics->value(Outcome(i));
    return m;
  }

  testing::TempDir dir_;
  std::shared_ptr<rpc::Road> road_;
  Calls calls_;
  bool fail_init_ = false;
};

const std::string CALL_ADD_GLOBAL =
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"morvane_brain_memory_add","arguments":{"scope":" Global_User ","text":"x"}}})";

struct RoadCase {
  std::string name;
  std::string repo;
  std::string auth;
  std::string body;
  unsigned status;
  std::string expected_body;  // exact, or a prefix when it ends with '*'
  Outcome outcome;
  bool creates_brain;
};

TEST_F(RoadTest, EveryBranchAnswersWithItsStatusBodyOutcomeAndSessionEcho) {
  const std::string LIST = R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})";
  const std::vector<RoadCase> cases = {
      {"refused repo id before token", ".git", "", LIST, 400, R"({"error":"repo id may not start with '.'"})",
       Outcome::BadRequest, false},
      {"no authorization", "alpha", "", LIST, 401, R"({"error":"unauthorized"})", Outcome::Unauthorized, false},
      {"basic scheme", "alpha", "Basic Z2xvYmFsLXRvaw==", LIST, 401, R"({"error":"unauthorized"})",
       Outcome::Unauthorized, false},
      {"bearer word only", "alpha", "Bearer", LIST, 401, R"({"error":"unauthorized"})", Outcome::Unauthorized, false},
      {"byte outside visible ascii", "alpha", "Bearer global-tok\x7f", LIST, 401, R"({"error":"unauthorized"})",
       Outcome::Unauthorized, false},
      {"unknown token", "alpha", "Bearer nope", LIST, 401, R"({"error":"unauthorized"})", Outcome::Unauthorized, false},
      {"other repo's token", "beta", "Bearer alpha-tok", LIST, 403, R"({"error":"forbidden for this repo"})",
       Outcome::Forbidden, false},
      {"scheme in any case, blanks around", "alpha", "BEARER   global-tok  ", LIST, 200,
       R"({"id":7,"jsonrpc":"2.0","result":{"tools":[]}})", Outcome::Ok, true},
      {"per-repo token on its repo", "alpha", "Bearer alpha-tok", LIST, 200,
       R"({"id":7,"jsonrpc":"2.0","result":{"tools":[]}})", Outcome::Ok, true},
      {"body is no json", "alpha", "Bearer alpha-tok", "nope", 400,
       R"({"error":{"code":-32700,"message":"parse error: *)", Outcome::BadRequest, false},
      {"batch", "alpha", "Bearer alpha-tok", "[" + LIST + "]", 400, R"({"error":{"code":-32700,*)",
       Outcome::BadRequest, false},
      {"notification", "alpha", "Bearer alpha-tok", R"({"jsonrpc":"2.0","method":"tools/call"})", 202, "", Outcome::Ok,
       false},
      {"null id is a notification", "alpha", "Bearer alpha-tok", R"({"id":null,"method":"tools/list"})", 202, "",
       Outcome::Ok, false},
      {"id 0 is answered", "alpha", "Bearer alpha-tok", R"({"id":0,"method":"tools/list"})", 200,
       R"({"id":0,"jsonrpc":"2.0","result":{"tools":[]}})", Outcome::Ok, true},
      {"empty string id is answered, no jsonrpc member needed", "alpha", "Bearer alpha-tok",
       R"({"id":"","method":"tools/list"})", 200, R"({"id":"","jsonrpc":"2.0","result":{"tools":[]}})", Outcome::Ok,
       true},
      {"array form", "alpha", "Bearer alpha-tok", R"([5,"tools/list"])", 200,
       R"({"id":5,"jsonrpc":"2.0","result":{"tools":[]}})", Outcome::Ok, true},
      {"user-wide write with a per-repo token", "alpha", "Bearer alpha-tok", CALL_ADD_GLOBAL, 403,
       R"({"error":{"code":-32000,"message":"shared org/user memory writes require a global token"},"id":3,"jsonrpc":"2.0"})",
       Outcome::Forbidden, false},
      {"user-wide write with a global token", "alpha", "Bearer global-tok", CALL_ADD_GLOBAL, 200,
       R"({"id":3,"jsonrpc":"2.0","result":{"called":"morvane_brain_memory_add"}})", Outcome::Ok, true},
      {"unsupported method", "alpha", "Bearer alpha-tok", R"({"id":1,"method":"resources/list"})", 200,
       R"({"error":{"code":-32000,"message":"unsupported MCP method `resources/list`"},"id":1,"jsonrpc":"2.0"})",
       Outcome::Ok, true},
      {"tool layer crash", "alpha", "Bearer alpha-tok", R"({"id":1,"method":"crash"})", 500,
       R"({"error":{"code":-32603,"message":"internal error: index out of range"},"id":1,"jsonrpc":"2.0"})",
       Outcome::Error, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto before = counts();
    std::size_t ensured = calls_.ensured.size();
    Reply r = post(c.repo, c.body, c.auth, "sess-\x01\xff");
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.response.status, c.status);
    if (!c.expected_body.empty() && c.expected_body.back() == '*') {
      EXPECT_EQ(r.response.body.substr(0, c.expected_body.size() - 1),
                c.expected_body.substr(0, c.expected_body.size() - 1));
    } else {
      EXPECT_EQ(r.response.body, c.expected_body);
    }
    const std::string* session = http::find_header(r.response.headers, "mcp-session-id");
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(*session, "sess-\x01\xff");
    auto after = counts();
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(after[Outcome(i)] - before[Outcome(i)], Outcome(i) == c.outcome ? 1u : 0u) << i;
    }
    EXPECT_EQ(calls_.ensured.size() - ensured, c.creates_brain ? 1u : 0u);
  }
}

TEST_F(RoadTest, NoSessionHeaderMeansNoneOnTheReply) {
  Reply r = post("alpha", R"({"id":1,"method":"tools/list"})", "Bearer alpha-tok");
  EXPECT_EQ(http::find_header(r.response.headers, "mcp-session-id"), nullptr);
  EXPECT_EQ(*http::find_header(r.response.headers, "content-type"), "application/json");
}

TEST_F(RoadTest, OnlyGlobalTokensMayWriteTheUserBrainDuringToolWork) {
  const std::string RESOLVE =
      R"({"id":1,"method":"tools/call","params":{"name":"morvane_brain_conflict_resolve","arguments":{}}})";
  post("alpha", RESOLVE, "Bearer alpha-tok");
  post("alpha", RESOLVE, "Bearer global-tok");
  EXPECT_EQ(calls_.user_brain_writable, (std::vector<bool>{false, true}));
  EXPECT_TRUE(util::user_brain_writes_allowed()) << "the denial ends with the request";
}

TEST_F(RoadTest, RateLimitedRequestStillEchoesTheSession) {
  road_->state.rate_limiter = std::make_shared<ratelimit::RateLimiter>(1);
  EXPECT_EQ(post("alpha", "{}", "Bearer alpha-tok", "s1").response.status, 400);  // charged, then refused
  Reply r = post("alpha", R"({"id":1,"method":"tools/list"})", "Bearer alpha-tok", "s2");
  EXPECT_EQ(r.response.status, 429);
  EXPECT_EQ(r.response.body, R"({"error":"rate limited"})");
  EXPECT_EQ(*http::find_header(r.response.headers, "mcp-session-id"), "s2");
  EXPECT_EQ(road_->state.metrics->value(Outcome::RateLimited), 1u);
}

TEST_F(RoadTest, RoadSplitAtTheHeaderChargesCountsAndLogsEachRequestOnce) {
  // Two requests a minute: the split road must charge the bucket on the
  // header only, so the third request is the one refused.
  road_->state.rate_limiter = std::make_shared<ratelimit::RateLimiter>(2);
  const http::Headers headers = {{"authorization", "Bearer alpha-tok"}, {"mcp-session-id", "s"}};
  ::testing::internal::CaptureStdout();
  for (int i = 0; i < 2; ++i) {
    auto admitted = rpc::admit_mcp(road_, "Alpha", headers);
    ASSERT_TRUE(std::holds_alternative<rpc::AdmittedRequest>(admitted)) << i;
    http::Request req;
    req.method = "POST";
    req.headers = headers;
    req.body = R"({"id":1,"method":"tools/list"})";
    std::optional<http::Response> reply;
    rpc::handle_admitted_mcp(road_, std::get<rpc::AdmittedRequest>(std::move(admitted)), std::move(req),
                             [&](http::Response r) { reply = std::move(r); });
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(*http::find_header(reply->headers, "mcp-session-id"), "s");
    EXPECT_EQ(calls_.roots.back(), dir_.path() / "alpha") << "the canonical id carries over";
  }
  auto refused = rpc::admit_mcp(road_, "Alpha", headers);
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(std::holds_alternative<http::Response>(refused));
  EXPECT_EQ(std::get<http::Response>(refused).status, 429);
  EXPECT_EQ(*http::find_header(std::get<http::Response>(refused).headers, "mcp-session-id"), "s");
  EXPECT_EQ(road_->state.metrics->value(Outcome::Ok), 2u);
  EXPECT_EQ(road_->state.metrics->value(Outcome::RateLimited), 1u);
  EXPECT_EQ(calls_.dispatched.size(), 2u);
  std::size_t lines = 0;
  for (std::size_t at = log.find("mcp request repo=\"Alpha\""); at != std::string::npos;
       at = log.find("mcp request repo=\"Alpha\"", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 3u) << log;
  EXPECT_NE(log.find("status=429 outcome=\"rate_limited\""), std::string::npos) << log;
}

TEST_F(RoadTest, BrainCreationFailureIsAnInternalError) {
  fail_init_ = true;
  Reply r = post("alpha", R"({"id":9,"method":"tools/list"})", "Bearer alpha-tok");
  EXPECT_EQ(r.response.status, 500);
  EXPECT_EQ(r.response.body,
            R"({"error":{"code":-32603,"message":"init brain: disk full"},"id":9,"jsonrpc":"2.0"})");
  EXPECT_TRUE(calls_.dispatched.empty());
  EXPECT_EQ(road_->state.metrics->value(Outcome::Error), 1u);
}

TEST_F(RoadTest, RepoIsCanonicalForTheBrainAndAsReceivedInTheLog) {
  ::testing::internal::CaptureStdout();
  Reply r = post("MyRepo", R"({"id":1,"method":"tools/list"})", "Bearer global-tok");
  std::string log = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.response.status, 200);
  ASSERT_EQ(calls_.roots.size(), 1u);
  EXPECT_EQ(calls_.roots[0], dir_.path() / "myrepo");
  EXPECT_NE(log.find("morvane_remote::rpc: mcp request repo=\"MyRepo\" status=200 outcome=\"ok\" latency_ms="),
            std::string::npos)
      << log;
}

TEST_F(RoadTest, ToolLayerGetsTheStatesSkillsConfiguration) {
  // Without one in the state, no skill folder is searched.
  post("alpha", R"({"id":1,"method":"tools/list"})", "Bearer alpha-tok");
  ASSERT_EQ(calls_.skills.size(), 1u);
  EXPECT_FALSE(calls_.skills[0].enabled);

  mcp::SkillConfig configured;
  configured.extra_roots = {dir_.path() / "skills"};
  configured.user_roots = false;
  road_->state.skills = std::make_shared<const mcp::SkillConfig>(configured);
  post("alpha", R"({"id":2,"method":"tools/list"})", "Bearer alpha-tok");
  ASSERT_EQ(calls_.skills.size(), 2u);
  EXPECT_TRUE(calls_.skills[1].enabled);
  EXPECT_FALSE(calls_.skills[1].user_roots);
  EXPECT_EQ(calls_.skills[1].extra_roots, configured.extra_roots);
}

TEST_F(RoadTest, AbandonedRequestIsNeitherCountedNorAnswered) {
  struct Case {
    const char* name;
    bool gone_before_start;
    std::size_t tool_runs;
  };
  for (const Case& c : {Case{"gone before its task starts: dropped with the task", true, 0},
                        Case{"gone while its task runs: the task ends, its reply is dropped", false, 1}}) {
    SCOPED_TRACE(c.name);
    calls_ = Calls{};
    http::Request req;
    req.method = "POST";
    req.headers.push_back({"authorization", "Bearer alpha-tok"});
    req.body = R"({"id":1,"method":"tools/list"})";
    auto gone = std::make_shared<std::atomic<bool>>(c.gone_before_start);
    req.abandoned = gone;
    auto dispatch = road_->tools.dispatch;
    road_->tools.dispatch = [&](const std::string& method, Json params, const std::filesystem::path& root,
                                const mcp::SkillConfig& skills, const mcp::ToolAllowlist& allow) {
      gone->store(true);
      return dispatch(method, std::move(params), root, skills, allow);
    };
    bool answered = false;
    rpc::handle_mcp(road_, "alpha", std::move(req), [&](http::Response) { answered = true; });
    road_->tools.dispatch = dispatch;
    EXPECT_FALSE(answered);
    EXPECT_EQ(calls_.dispatched.size(), c.tool_runs);
    EXPECT_EQ(calls_.ensured.size(), c.tool_runs) << "a dropped task creates no brain either";
    for (int i = 0; i < 6; ++i) EXPECT_EQ(road_->state.metrics->value(Outcome(i)), 0u);
  }
}

TEST_F(RoadTest, IngestPathChecksRegistrationThenRunsUnderTheLock) {
  ingest::RepoMap repos;
  repos["alpha"] = ingest::RepoSpec{"https://example.invalid/alpha.git", std::nullopt};
  repos["beta"] = ingest::RepoSpec{"bad", std::nullopt};
  auto state = std::make_shared<ingest::IngestState>(dir_.path() / "checkouts", repos);
  road_->state.ingest = state;
  const std::string CALL = R"({"id":4,"method":"tools/call","params":{"name":"morvane_brain_ingest_repo"}})";

  Reply ok = post("alpha", CALL, "Bearer global-tok");
  EXPECT_EQ(ok.response.status, 200);
  Json body = Json::parse(ok.response.body);
  Json inner = Json::parse(body["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(inner, (Json{{"indexed_files", 12}, {"ingested", true}, {"manifests", 3}, {"skipped_files", 4}}));
  EXPECT_FALSE(state->lock.busy()) << "lock released after the reply";

  Reply failed = post("beta", CALL, "Bearer global-tok");
  EXPECT_EQ(failed.response.status, 200);
  EXPECT_EQ(failed.response.body,
            R"({"error":{"code":-32000,"message":"ingest failed: git clone failed: no such repo"},"id":4,"jsonrpc":"2.0"})");

  Reply unregistered = post("gamma", CALL, "Bearer global-tok");
  EXPECT_EQ(unregistered.response.status, 200);
  EXPECT_EQ(Json::parse(unregistered.response.body)["error"]["message"],
            "repo `gamma` is not registered for server-side ingest (add it to --repos-file)");
  EXPECT_EQ(calls_.ingests, 2);
  EXPECT_EQ(road_->state.metrics->value(Outcome::Ok), 2u);
  EXPECT_EQ(road_->state.metrics->value(Outcome::Error), 1u);
  EXPECT_TRUE(calls_.dispatched.empty());
}

TEST_F(RoadTest, IngestWithoutAnIngestBodyNeverFallsThroughToTheToolLayer) {
  ingest::RepoMap repos;
  repos["alpha"] = ingest::RepoSpec{"https://example.invalid/alpha.git", std::nullopt};
  road_->state.ingest = std::make_shared<ingest::IngestState>(dir_.path() / "checkouts", repos);
  road_->tools.ingest = nullptr;
  Reply r = post("alpha", R"({"id":4,"method":"tools/call","params":{"name":"morvane_brain_ingest_repo"}})",
                 "Bearer global-tok");
  EXPECT_EQ(r.response.body,
            R"({"error":{"code":-32000,"message":"ingest failed: server-side ingest is not available in this build"},"id":4,"jsonrpc":"2.0"})");
  EXPECT_TRUE(calls_.dispatched.empty());
}

TEST_F(RoadTest, ContextToolGoesToTheRerankerOnlyWhenOneIsLoaded) {
  const std::string CALL =
      R"({"id":2,"method":"tools/call","params":{"name":"morvane_brain_context","arguments":{"query":"q"}}})";
  Reply without = post("alpha", CALL, "Bearer alpha-tok");
  EXPECT_EQ(Json::parse(without.response.body)["result"], (Json{{"called", "morvane_brain_context"}}));
  EXPECT_TRUE(calls_.context_args.empty());

  road_->state.reranker = std::make_shared<FakeReranker>();
  Reply with = post("alpha", CALL, "Bearer alpha-tok");
  ASSERT_EQ(calls_.context_args.size(), 1u);
  EXPECT_EQ(calls_.context_args[0], (Json{{"query", "q"}}));
  Json text = Json::parse(Json::parse(with.response.body)["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(text, (Json{{"reranker", "fake-reranker"}}));
}

struct GrantCase {
  std::string params;
  bool global_needed;
};

TEST(UserWideWriteRule, ClassifiesByToolAndScope) {
  const std::vector<GrantCase> cases = {
      {R"({"name":"morvane_benchmark_record_outcome"})", true},
      {R"({"name":"morvane_benchmark_record_outcome","arguments":{"scope":"project"}})", true},
      {R"({"name":"morvane_brain_memory_add","arguments":{"scope":" Global_User "}})", true},
      {R"({"name":"morvane_brain_memory_add","arguments":{"scope":"USER"}})", true},
      {R"({"name":"morvane_brain_memory_add","arguments":{"scope":"global-user"}})", true},
      {R"({"name":"morvane_brain_memory_accept","arguments":{"scope":"\tuser\n"}})", true},
      {R"({"name":"morvane_brain_memory_add","arguments":{"scope":"project"}})", false},
      {R"({"name":"morvane_brain_memory_add","arguments":{"scope":"  "}})", false},
      {R"({"name":"morvane_brain_memory_add","arguments":{"scope":7}})", false},
      {R"({"name":"morvane_brain_memory_add","arguments":"scope=user"})", false},
      {R"({"name":"morvane_brain_memory_add"})", false},
      {R"({"name":"morvane_brain_memory_list","arguments":{"scope":"user"}})", false},
      {R"({"name":7})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params);
    EXPECT_EQ(rpc::requires_global_memory_grant("tools/call", Json::parse(c.params)), c.global_needed);
  }
  EXPECT_FALSE(rpc::requires_global_memory_grant("tools/list", Json::parse(cases[0].params)));
}

struct BearerCase {
  std::vector<http::Header> headers;
  std::optional<std::string> token;
};

TEST(BearerToken, ParsesTheFirstAuthorizationHeader) {
  const std::vector<BearerCase> cases = {
      {{}, std::nullopt},
      {{{"authorization", "Bearer abc"}}, "abc"},
      {{{"authorization", "bearer\tabc"}}, "abc"},
      {{{"authorization", "BEARER   abc  "}}, "abc"},
      {{{"authorization", "  BeArEr abc def "}}, "abc def"},
      {{{"authorization", "Bearer"}}, std::nullopt},
      {{{"authorization", "Bearer    "}}, std::nullopt},
      {{{"authorization", "Bearerx abc"}}, std::nullopt},
      {{{"authorization", "Basic abc"}}, std::nullopt},
      {{{"authorization", "Bearer ab\xc3\xa9"}}, std::nullopt},
      {{{"authorization", "Bearer first"}, {"Authorization", "Bearer second"}}, "first"},
      {{{"x-other", "Bearer abc"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rpc::bearer_token(c.headers), c.token);
  }
}

std::string nested(std::size_t depth) {
  // {"id":1,"method":"m","params": + (depth-2) arrays + }: the record counts as level 1.
  std::string s = R"({"id":1,"method":"m","params":)";
  s += std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  return s;
}

// `before`, a NUL byte, then `after`.
std::string with_nul(const std::string& before, const std::string& after) { return before + '\0' + after; }

struct ParseCase {
  std::string body;
  bool ok;
};

TEST(JsonRpcRecord, AcceptsTheObjectAndArrayFormsOnly) {
  const std::vector<ParseCase> cases = {
      {R"({"id":1,"method":"m","params":{"a":1}})", true},
      {R"({"method":"m"})", true},
      {R"({"method":"m","x":1,"x":2})", true},  // ignored members may repeat
      {R"({"id":1,"method":"m","jsonrpc":"1.0"})", true},
      {R"({"id":1,"id":2,"method":"m"})", false},
      {R"({"method":"m","method":"m"})", false},
      {R"({"method":"m","params":1,"params":2})", false},
      {R"({"id":1})", false},
      {R"({"id":1,"method":5})", false},
      {R"([1,"m"])", true},
      {R"([1,"m",{"a":1}])", true},
      {R"([1])", false},
      {R"([1,"m",{},4])", false},
      {R"([1,2])", false},
      {R"("m")", false},
      {"null", false},
      {"", false},
      {R"({"method":"m"} x)", false},
      {"  {\"method\":\"m\"}  \n", true},
      {"\xEF\xBB\xBF{\"method\":\"m\"}", false},  // a byte-order mark is no JSON value
      {"\xEF\xBB{\"method\":\"m\"}", false},
      {"{\"method\":\"m\"}\xEF\xBB\xBF", false},
      {nested(127), true},
      {nested(128), false},
      // A NUL byte is no end of the body, wherever it stands.
      {with_nul(R"({"method":"m"})", ""), false},
      {with_nul(R"({"method":"m"})", "garbage{{{"), false},
      {with_nul(R"({"method":"m"} )", " "), false},
      {with_nul(R"({"method":)", R"("m"})"), false},
      {with_nul(R"({"method":"m)", R"("})"), false},
      {R"({"method":"m\u0000"})", true},  // an escaped NUL is text
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    if (c.ok) {
      EXPECT_NO_THROW(rpc::parse_jsonrpc_request(c.body));
    } else {
      EXPECT_THROW(rpc::parse_jsonrpc_request(c.body), Error);
    }
  }
  auto r = rpc::parse_jsonrpc_request(R"([null,"m"])");
  EXPECT_FALSE(r.id.has_value());
  EXPECT_TRUE(r.params.is_null());
  EXPECT_EQ(rpc::parse_jsonrpc_request(R"({"method":"a\u0000b"})").method, with_nul("a", "b"));
}

TEST(JsonRpcRecord, AFaultBeforeANulIsReportedAsItself) {
  struct Case {
    std::string body;
    std::string fault;
  };
  const Case cases[] = {
      {with_nul(R"({"method":"m"})", "x"), "parse error at line 1, column 15: unexpected NUL byte"},
      {with_nul("{\n\"method\":", ""), "parse error at line 2, column 10: unexpected NUL byte"},
      {with_nul(R"({"id":1,"id":2,"method":"m"})", ""), "duplicate field `id`"},
  };
  for (const Case& c : cases) {
    try {
      rpc::parse_jsonrpc_request(c.body);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.fault);
    }
  }
}

TEST(JsonRpcRecord, AReadingErrorIsTextWhateverBytesItQuotes) {
  // The reader's message quotes what it last read: here half a character.
  for (std::string body : {std::string("{\"id\":1,\"met\xff\":1}"), std::string("{\"method\":\"m\xc3"),
                           std::string("[1,\"m\",\xe2\x82]")}) {
    try {
      rpc::parse_jsonrpc_request(body);
      ADD_FAILURE() << "accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(util::is_valid_utf8(e.what())) << e.what();
      EXPECT_NE(std::string(e.what()).find("parse error"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace morvane::remote
