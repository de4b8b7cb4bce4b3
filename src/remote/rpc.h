// The MCP endpoint: one POST /mcp/<repo> request in, one JSON-RPC reply out,
// through the request road (repository id, bearer token, rate limit, brain
// root, JSON-RPC record, notification, user-wide write rule, brain creation,
// then ingest, reranked context or the tool layer's dispatch).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/util/json.h"
#include "remote/http/message.h"
#include "remote/ingest.h"
#include "remote/metrics.h"
#include "remote/state.h"

namespace morvane::mcp {
struct ToolAllowlist;
}

namespace morvane::remote::rpc {

using Json = util::Json;

// JSON-RPC error codes of the replies.
inline constexpr std::int64_t PARSE_ERROR = -32700;
inline constexpr std::int64_t INTERNAL_ERROR = -32603;
inline constexpr std::int64_t SERVER_ERROR = -32000;

inline constexpr std::string_view SESSION_HEADER = "mcp-session-id";

// The counts a server-side ingest reports.
struct IngestCounts {
  std::uint64_t indexed_files = 0;
  std::uint64_t manifests = 0;
  std::uint64_t skipped_files = 0;
};

// The blocking operations the road calls, each run on the blocking pool.
// Each throws morvane::Error with an error text the client sees; any other
// exception is reported as an internal error. Empty members are taken as
// "not available" (see Road).
struct ToolLayer {
  // Creates the repository's brain on first use.
  std::function<void(const std::filesystem::path& root)> ensure_initialized;
  // The tool layer's method router in remote mode.
  std::function<Json(const std::string& method, Json params, const std::filesystem::path& root,
                     const mcp::SkillConfig& skills, const mcp::ToolAllowlist& allowlist)>
      dispatch;
  // The context tool with the server's reranker.
  std::function<Json(const std::filesystem::path& root, Json arguments, const embed::Reranker& reranker)> context;
  // Checkout and ingest of a registered repository; called with the ingest
  // turn held (one at a time for the whole server).
  std::function<IngestCounts(const ingest::IngestState& ingest, const std::string& repo_id,
                             const ingest::RepoSpec& repo, const std::filesystem::path& root)>
      ingest;
};

// The real tool layer: repo::ensure_initialized, mcp::dispatch and the
// context tool. `ingest` is left empty until the repository ingest of the brain store
// is available; the ingest path then answers "ingest failed: ...".
ToolLayer default_tool_layer();

// Runs a task on the blocking pool (never on the calling I/O thread).
using BlockingRunner = std::function<void(std::function<void()>)>;

// Everything the road needs; shared read-only by all requests.
struct Road {
  state::AppState state;
  ToolLayer tools;
  BlockingRunner run_blocking;
};

using Outcome = metrics::RequestOutcome;
using RoadDone = std::function<void(http::Response, Outcome)>;

// The request road. `repo` is the percent-decoded path segment; `done` is
// called at most once, on an I/O thread (early answers) or a pool thread.
// When `abandoned` is raised before the request's blocking task starts (or,
// for an ingest, before its turn comes), the task is dropped and `done` is
// never called; a task already started runs to its end.
void dispatch_request(const std::shared_ptr<const Road>& road, const std::string& repo,
                      const http::Headers& headers, std::string body, RoadDone done,
                      std::shared_ptr<const std::atomic<bool>> abandoned = nullptr);

// The handler of POST /mcp/<repo>: runs the road, counts the outcome, logs
// one "mcp request" line and responds. A request whose client went away
// before its reply was ready is neither counted nor logged.
void handle_mcp(const std::shared_ptr<const Road>& road, std::string repo, http::Request request, http::Responder respond);

// A POST /mcp/<repo> request that passed the road's first steps (session id,
// repository id, bearer token, rate limit). These need only the path segment
// and the headers, so the server runs them as soon as the header is in,
// before any of the body is read; the rest of the road runs once the body is
// in.
struct AdmittedRequest {
  std::string repo;  // the path segment as received (logged)
  std::string canonical;
  std::string token;
  std::optional<std::string> session;
};

// The road's first steps. A refusal (400, 401, 403, 429) comes back as the
// reply to send, counted and logged like every answer of the road. The rate
// limit is charged here, once per request.
std::variant<http::Response, AdmittedRequest> admit_mcp(const std::shared_ptr<const Road>& road, std::string repo,
                                                        const http::Headers& headers);

// The rest of the road for an admitted request, once its body is in: counts
// the outcome, logs and responds as handle_mcp does.
void handle_admitted_mcp(const std::shared_ptr<const Road>& road, AdmittedRequest admitted, http::Request request,
                         http::Responder respond);

// Reply builders; every answer of the road goes through with_session.
http::Response with_session(http::Response response, const std::optional<std::string>& session);
http::Response http_error(unsigned status, std::string_view message, const std::optional<std::string>& session);
http::Response jsonrpc_ok(const Json& id, const Json& result, const std::optional<std::string>& session);
http::Response jsonrpc_err(unsigned status, const Json& id, std::int64_t code, std::string_view message,
                           const std::optional<std::string>& session);

// The presented bearer token: the first Authorization header, only tab and
// visible ASCII, trimmed, split once at whitespace into a scheme equal to
// "bearer" in any case and a non-blank rest (trimmed). nullopt otherwise.
std::optional<std::string> bearer_token(const http::Headers& headers);

// True for "tools/call" of morvane_benchmark_record_outcome, and of
// morvane_brain_memory_add / morvane_brain_memory_accept whose "scope"
// argument names the per-user (organisation) brain.
bool requires_global_memory_grant(std::string_view method, const Json& params);

// True when `arguments` is an object whose "scope" is a string that, trimmed
// and ASCII-lower-cased, the memory-scope reader takes for the per-user
// brain ("user", "global_user", "global-user").
bool argument_scope_is_global_user(const Json& arguments);

}  // namespace morvane::remote::rpc
