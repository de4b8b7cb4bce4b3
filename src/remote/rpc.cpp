/*
 * Carries an MCP request from its headers to its reply. admit_request settles what the path
 * segment and headers can decide; continue_request then parses the body, answers notifications and
 * refused user-brain writes on the calling thread, and queues the remaining work on the blocking
 * pool. There run_tool_work either returns a reply or fills an IngestJob, which queue_ingest holds
 * until the ingest turn comes. Replies leave through a RoadDone callback; for the HTTP handlers
 * counted_reply builds it, adding the count and the log line. Request data is moved or copied into
 * the closures, since the handler may return before the pool work runs.
 */
#include "remote/rpc.h"

#include <chrono>
#include <exception>
#include <variant>

#include "core/memory.h"
#include "core/util/error.h"
#include "core/util/log.h"
#include "core/util/text.h"
#include "core/util/user_brain_grant.h"
#include "mcp/dispatch.h"
#include "mcp/tools/context_tool.h"
#include "mcp/tool_types.h"
#include "mcp/tools/context_tool.h"
#include "remote/auth.h"
#include "remote/catalog.h"
#include "remote/jsonrpc.h"
#include "remote/ratelimit.h"
#include "remote/repo.h"
#include "remote/server_ingest.h"

namespace morvane::remote::rpc {

namespace {

constexpr std::string_view LOG_TARGET = "morvane_remote::rpc";
constexpr std::string_view JSON_CONTENT_TYPE = "application/json";
constexpr std::string_view TOOLS_CALL = "tools/call";
constexpr std::string_view CONTEXT_TOOL = "morvane_brain_context";
constexpr std::string_view GLOBAL_GRANT_MESSAGE = "shared org/user memory writes require a global token";

http::Response json_response(unsigned status, std::string body) {
  http::Response r;
  r.status = status;
  r.headers.push_back(http::Header{"content-type", std::string(JSON_CONTENT_TYPE)});
  r.body = std::move(body);
  return r;
}

// params["name"] when it is a JSON string.
const std::string* tool_name(const Json& params) {
  if (!params.is_object()) return nullptr;
  auto it = params.find("name");
  if (it == params.end() || !it->is_string()) return nullptr;
  // The pointer leads into `params` itself, so it is valid only until `params` is moved from,
  // changed or destroyed. A non-null result also tells callers that `params` is an object.
  return it->get_ptr<const std::string*>();
}

// The tool layer's allow-list type, made once per ingest setting from the
// server's own list.
const mcp::ToolAllowlist& mcp_allowlist(bool ingest_configured) {
  auto build = [](bool ingest) {
    mcp::ToolAllowlist list;
    for (std::string_view name : catalog::allowlist(ingest)) list.names.emplace_back(name);
    return list;
  };
  // Both lists are built on the first call, whichever is asked for. Initialisation of
  // function-local statics is thread-safe, so pool threads may arrive here together, and the
  // returned reference stays good after the call.
  static const mcp::ToolAllowlist WITHOUT = build(false);
  static const mcp::ToolAllowlist WITH = build(true);
  return ingest_configured ? WITH : WITHOUT;
}

// A catch (...) block has lost the exception's type; rethrowing the captured pointer recovers it,
// so that a std::exception still contributes its text and anything else gets a fixed message.
std::string internal_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("internal error: ").append(error_text(ex));
  } catch (...) {
    return "internal error: unknown failure";
  }
}

using Reply = std::pair<http::Response, Outcome>;

// A server-side ingest of a registered repository, waiting for its turn.
struct IngestJob {
  // The job owns copies of all it needs, because it outlives the pool task that filled it and may
  // wait behind other ingests.
  std::string canonical;
  ingest::RepoSpec repo;
  std::filesystem::path root;
  Json id;
  std::optional<std::string> session;
  bool global_token = false;
  // Filled in by continue_request rather than run_tool_work, which is not given the flag.
  std::shared_ptr<const std::atomic<bool>> abandoned;
};

// A null flag means the caller does not track its client, and such a request never counts as
// abandoned.
bool is_abandoned(const std::shared_ptr<const std::atomic<bool>>& abandoned) {
  return abandoned && abandoned->load();
}

// The tool work of one request, on a pool thread: brain creation, then the
// chosen path. Returns the reply and the outcome, or nothing when the request
// is an ingest of a registered repository, which `ingest` then describes.
std::optional<Reply> run_tool_work(const Road& road, const std::string& canonical, const std::filesystem::path& root,
                                   JsonRpcRequest& req, const std::optional<std::string>& session, bool global_token,
                                   IngestJob& ingest) {
  // Only a global token may change the per-user brain that every repository
  // shares; the brain store consults this for operations that would fall
  // back to it (conflict resolution).
  std::optional<util::DenyUserBrainWrites> deny;
  // The guard lives until this function returns, so it spans brain creation as well as the tool
  // call. A queued ingest runs after that and sets up its own in run_ingest.
  if (!global_token) deny.emplace();
  // Dereferencing is valid because continue_request has already answered requests without an id.
  // The reference stays usable after req.params is moved out below.
  const Json& id = *req.id;
  try {
    // Runs for each request that reaches the pool, before the tool is even looked at, so an ingest
    // call for an unregistered repository also passes through here. Any std::exception becomes a
    // 500, whereas an Error from the later tool calls becomes a 200.
    road.tools.ensure_initialized(root);
  } catch (const std::exception& e) {
    return Reply{jsonrpc_err(500, id, INTERNAL_ERROR, error_text(e), session), Outcome::Error};
  }

  const auto& st = road.state;
  // `name` points into req.params, so it must not be read once dispatch has taken the params by
  // move.
  const std::string* name = req.method == TOOLS_CALL ? tool_name(req.params) : nullptr;

  // Must be tested ahead of the general dispatch: with ingest configured, this tool name is either
  // refused or queued here and never reaches the tool layer's own ingest. The lookup uses the
  // sanitized id, not the path segment as received.
  if (st.ingest && name && *name == catalog::INGEST_TOOL) {
    auto it = st.ingest->repos.find(canonical);
    if (it == st.ingest->repos.end()) {
      return Reply{jsonrpc_err(200, id, SERVER_ERROR,
                               "repo `" + canonical +
                                   "` is not registered for server-side ingest (add it to --repos-file)",
                               session),
                   Outcome::Ok};
    }
    ingest.canonical = canonical;
    ingest.repo = it->second;
    ingest.root = root;
    ingest.id = id;
    ingest.session = session;
    ingest.global_token = global_token;
    // Nothing is the signal to queue; returning it without filling every field above would send an
    // incomplete job to run_ingest.
    return std::nullopt;
  }

  // Without a reranker or a context function the same tool call simply goes on to dispatch below.
  if (st.reranker && road.tools.context && name && *name == CONTEXT_TOOL) {
    Json args = Json::object();
    // The params are known to be an object here, since tool_name found a string in them. A call
    // without "arguments" passes {} to the tool, not null.
    if (auto a = req.params.find("arguments"); a != req.params.end()) args = *a;
    try {
      Json result = road.tools.context(root, std::move(args), *st.reranker);
      // The context function returns the bare tool result, so the envelope is added here; the
      // result of dispatch further down is passed on as it is.
      return Reply{jsonrpc_ok(id, mcp::tool_result_envelope(result), session), Outcome::Ok};
    } catch (const Error& e) {
      return Reply{jsonrpc_err(200, id, SERVER_ERROR, error_text(e), session), Outcome::Ok};
    } catch (...) {
      return Reply{jsonrpc_err(500, id, INTERNAL_ERROR, internal_error(std::current_exception()), session),
                   Outcome::Error};
    }
  }

  try {
    const auto& allow = mcp_allowlist(st.ingest != nullptr);
    // A state built without one searches no skill folders at all.
    static const mcp::SkillConfig NO_SKILLS{{}, false, false, false};
    Json result = road.tools.dispatch(req.method, std::move(req.params), root, st.skills ? *st.skills : NO_SKILLS,
                                      allow);
    return Reply{jsonrpc_ok(id, result, session), Outcome::Ok};
  } catch (const Error& e) {
    // An Error is a failure the tool reports to its caller: HTTP 200 with code -32000 in the body,
    // counted as Ok. Any other exception is a server failure: HTTP 500 with code -32603, counted
    // as Error. The context path above follows the same split.
    return Reply{jsonrpc_err(200, id, SERVER_ERROR, error_text(e), session), Outcome::Ok};
  } catch (...) {
    return Reply{jsonrpc_err(500, id, INTERNAL_ERROR, internal_error(std::current_exception()), session),
                 Outcome::Error};
  }
}

// The checkout and ingest, on a pool thread, with the ingest turn held.
Reply run_ingest(const Road& road, const IngestJob& job) {
  // The guard made in run_tool_work ended when that function returned, so the restriction is set
  // again for this task from the flag kept in the job.
  std::optional<util::DenyUserBrainWrites> deny;
  if (!job.global_token) deny.emplace();
  try {
    // Never fall through to the tool layer's own ingest: it would index the
    // brain directory instead of the checkout.
    if (!road.tools.ingest) throw Error("server-side ingest is not available in this build");
    IngestCounts counts = road.tools.ingest(*road.state.ingest, job.canonical, job.repo, job.root);
    Json result = Json::object();
    result["indexed_files"] = counts.indexed_files;
    result["ingested"] = true;
    result["manifests"] = counts.manifests;
    result["skipped_files"] = counts.skipped_files;
    return {jsonrpc_ok(job.id, mcp::tool_result_envelope(result), job.session), Outcome::Ok};
  } catch (const Error& e) {
    // The status is 200 as for other tool errors, but the outcome is Error, so failed ingests show
    // up in the metrics, unlike an Error thrown by dispatch.
    return {jsonrpc_err(200, job.id, SERVER_ERROR, std::string("ingest failed: ").append(error_text(e)), job.session),
            Outcome::Error};
  } catch (...) {
    return {jsonrpc_err(500, job.id, INTERNAL_ERROR, internal_error(std::current_exception()), job.session),
            Outcome::Error};
  }
}

// Waits for the server-wide ingest turn without holding a thread, then runs
// the ingest on the pool. The turn passes on once the reply has been handed
// over, or at once when the client went away while the job waited.
void queue_ingest(const std::shared_ptr<const Road>& road, IngestJob job, RoadDone done) {
  road->state.ingest->lock.enqueue(
      [road, job = std::move(job), done = std::move(done)](std::shared_ptr<ingest::IngestTurn> turn) {
        // The turn only arrives here; the checkout itself goes to the pool so that whichever
        // thread grants the turn is not blocked. `job` and `done` are copied because the captures
        // of the enclosing non-mutable lambda are const.
        road->run_blocking([road, job, done, turn]() mutable {
          if (is_abandoned(job.abandoned)) return;  // dropped with its task; `turn` goes with it
          Reply reply = run_ingest(*road, job);
          done(std::move(reply.first), reply.second);
          // Dropped explicitly after `done`, so that this task's hold on the turn does not depend
          // on when the pool destroys the finished closure.
          turn.reset();
        });
      });
}

}  // namespace

ToolLayer default_tool_layer() {
  ToolLayer t;
  t.ensure_initialized = [](const std::filesystem::path& root) { repo::ensure_initialized(root); };
  t.dispatch = [](const std::string& method, Json params, const std::filesystem::path& root,
                  const mcp::SkillConfig& skills, const mcp::ToolAllowlist& allowlist) {
    return mcp::dispatch(method, std::move(params), root, skills, &allowlist);
  };
  t.context = [](const std::filesystem::path& root, Json arguments, const embed::Reranker& reranker) {
    return mcp::brain_context_tool(root, arguments, &reranker);
  };
  t.ingest = [](const ingest::IngestState& ingest, const std::string& repo_id, const ingest::RepoSpec& repo,
                const std::filesystem::path& root) {
    // The URL and branch come from the registered RepoSpec; the job carries none of the request's
    // arguments, so a caller cannot choose what is checked out.
    const brain::RepoIngestSummary s = handle_server_ingest(ingest.checkout_dir, repo_id, repo.url, repo.branch, root);
    return IngestCounts{s.indexed_files, s.manifests, s.skipped_files};
  };
  return t;
}

http::Response with_session(http::Response response, const std::optional<std::string>& session) {
  // Without a session id in the request the reply has no session header at all, rather than an
  // empty one.
  if (session) response.set_header(SESSION_HEADER, *session);
  return response;
}

// Used for refusals up to and including the brain root, before any JSON-RPC record has been read.
// From body parsing onward the replies use jsonrpc_err instead.
http::Response http_error(unsigned status, std::string_view message, const std::optional<std::string>& session) {
  return with_session(json_response(status, plain_error_body(message)), session);
}

http::Response jsonrpc_ok(const Json& id, const Json& result, const std::optional<std::string>& session) {
  return with_session(json_response(200, jsonrpc_ok_body(id, result)), session);
}

http::Response jsonrpc_err(unsigned status, const Json& id, std::int64_t code, std::string_view message,
                           const std::optional<std::string>& session) {
  return with_session(json_response(status, jsonrpc_err_body(id, code, message)), session);
}

std::optional<std::string> bearer_token(const http::Headers& headers) {
  const std::string* value = http::find_header(headers, "authorization");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    // Control characters other than tab, DEL and all bytes from 0x80 up reject the whole header
    // instead of being stripped.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  // Only ASCII remains, so ASCII whitespace is all the whitespace there is.
  auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::string_view v = *value;
  while (!v.empty() && is_ws(v.front())) v.remove_prefix(1);
  while (!v.empty() && is_ws(v.back())) v.remove_suffix(1);
  std::size_t split = 0;
  while (split < v.size() && !is_ws(v[split])) ++split;
  // No whitespace after the first word means no token: "Bearer" alone gives split 6 of 6, and an
  // empty value gives 0 of 0.
  if (split == v.size()) return std::nullopt;
  std::string_view scheme = v.substr(0, split);
  // Only the first whitespace run separates. For "Bearer  a b" split is 6, the rest is " a b", and
  // the token becomes "a b" with its inner space kept.
  std::string_view rest = v.substr(split + 1);
  if (!util::ascii_iequals(scheme, "bearer")) return std::nullopt;
  while (!rest.empty() && is_ws(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

bool argument_scope_is_global_user(const Json& arguments) {
  if (!arguments.is_object()) return false;
  auto it = arguments.find("scope");
  if (it == arguments.end() || !it->is_string()) return false;
  // For example " Global-User " becomes "global-user" before it is parsed. A missing or non-string
  // scope has already returned false above.
  std::string scope = util::ascii_lower(util::trim(it->get_ref<const std::string&>()));
  // The memory-scope reader itself decides, so every spelling it accepts for
  // the per-user brain ("user", "global_user", "global-user") is covered.
  auto parsed = core::try_parse_memory_scope(scope);
  return parsed && *parsed == core::MemoryScope::GlobalUser;
}

bool requires_global_memory_grant(std::string_view method, const Json& params) {
  if (method != TOOLS_CALL) return false;
  const std::string* name = tool_name(params);
  if (!name) return false;
  // This tool needs the grant whatever its arguments are; the two memory tools below need it only
  // for the per-user scope.
  if (*name == "morvane_benchmark_record_outcome") return true;
  if (*name == "morvane_brain_memory_add" || *name == "morvane_brain_memory_accept") {
    auto it = params.find("arguments");
    // Missing arguments are passed as a JSON null, which is not an object and therefore asks for
    // no grant.
    return argument_scope_is_global_user(it == params.end() ? Json() : *it);
  }
  return false;
}

namespace {

// The road's first steps (1 to 4): they need only the path segment and the
// headers. Returns the refusal, or the admitted request.
std::variant<Reply, AdmittedRequest> admit_request(const Road& road, std::string repo, const http::Headers& headers) {
  AdmittedRequest admitted;
  admitted.repo = std::move(repo);
  // Read before any check, so that even a 400 for a bad repository id echoes the session header.
  if (const std::string* s = http::find_header(headers, SESSION_HEADER)) admitted.session = *s;
  const auto& session = admitted.session;

  try {
    admitted.canonical = repo::sanitize_repo_id(admitted.repo);
  } catch (const std::exception& e) {
    return Reply{http_error(400, error_text(e), session), Outcome::BadRequest};
  }

  std::optional<std::string> token = bearer_token(headers);
  std::optional<std::string_view> token_view;
  if (token) token_view = *token;
  // The decision is made for the sanitized id, so spellings that sanitize to the same id get the
  // same answer.
  switch (auth::check(*road.state.auth, admitted.canonical, token_view)) {
    case auth::AuthDecision::Forbidden:
      return Reply{http_error(403, "forbidden for this repo", session), Outcome::Forbidden};
    case auth::AuthDecision::Unauthorized:
      return Reply{http_error(401, "unauthorized", session), Outcome::Unauthorized};
    case auth::AuthDecision::Allowed:
      break;
  }

  // Comes after the token check, so refused callers do not use up any allowance. The limiter is
  // given only the token, not the repository. Dereferencing relies on auth::check answering
  // Allowed only when a token was presented.
  if (!road.state.rate_limiter->allow(*token)) {
    return Reply{http_error(429, "rate limited", session), Outcome::RateLimited};
  }
  admitted.token = std::move(*token);
  return admitted;
}

// The rest of the road (steps 5 to 11), once the body is in.
void continue_request(const std::shared_ptr<const Road>& road_ptr, AdmittedRequest admitted, std::string body,
                      RoadDone done, std::shared_ptr<const std::atomic<bool>> abandoned) {
  const Road& road = *road_ptr;
  std::optional<std::string> session = std::move(admitted.session);
  std::string canonical = std::move(admitted.canonical);

  std::filesystem::path root;
  try {
    root = repo::resolve_brain_root(*road.state.data_dir, canonical);
  } catch (const std::exception& e) {
    return done(http_error(400, error_text(e), session), Outcome::BadRequest);
  }

  JsonRpcRequest req;
  try {
    req = parse_jsonrpc_request(body);
  } catch (const std::exception& e) {
    // The id could not be read, so the error reply carries a null id, as JSON-RPC prescribes.
    return done(jsonrpc_err(400, Json(), PARSE_ERROR, std::string("parse error: ").append(error_text(e)), session),
                Outcome::BadRequest);
  }
  // The parsed request replaces the text from here on; a large body would otherwise stay in memory
  // until this function returns.
  body.clear();
  body.shrink_to_fit();

  // A request without an id is a notification: it gets an empty 202 and its method is not run. The
  // code after this point relies on the id being present.
  if (!req.id) {
    http::Response accepted;
    accepted.status = 202;
    return done(with_session(std::move(accepted), session), Outcome::Ok);
  }

  const bool global_token = auth::is_global_token(*road.state.auth, std::string_view(admitted.token));
  // Checked before anything is queued, so a refused write neither creates a brain nor takes a pool
  // thread. The result of the token test travels on as a bool, and the token itself is not
  // captured by the task.
  if (requires_global_memory_grant(req.method, req.params) && !global_token) {
    return done(jsonrpc_err(403, *req.id, SERVER_ERROR, GLOBAL_GRANT_MESSAGE, session), Outcome::Forbidden);
  }

  // Brain creation and all tool work block: they run on the pool, and the
  // I/O thread is free again as soon as the task is queued. A request whose
  // client has gone before its task starts is dropped with the task.
  auto work = [road_ptr, global_token, canonical = std::move(canonical), root = std::move(root), req = std::move(req),
               session = std::move(session), done = std::move(done), abandoned = std::move(abandoned)]() mutable {
    // The flag is read when the task starts, not when it is queued, so time spent waiting for a
    // pool thread is covered.
    if (is_abandoned(abandoned)) return;
    std::optional<Reply> reply;
    IngestJob ingest;
    try {
      reply = run_tool_work(*road_ptr, canonical, root, req, session, global_token, ingest);
    } catch (...) {
      reply = Reply{jsonrpc_err(500, Json(), INTERNAL_ERROR, internal_error(std::current_exception()), session),
                    Outcome::Error};
    }
    // An empty reply means run_tool_work has filled `ingest`. `done` is moved on one of the two
    // ways only, so the request is answered from one place.
    if (reply) return done(std::move(reply->first), reply->second);
    ingest.abandoned = std::move(abandoned);
    queue_ingest(road_ptr, std::move(ingest), std::move(done));
  };
  road.run_blocking(std::move(work));
}

// Counts the outcome, writes the "mcp request" line and responds; a request
// whose client has gone is dropped with its task.
RoadDone counted_reply(const Road& road, std::string logged_repo, std::shared_ptr<const std::atomic<bool>> abandoned,
                       http::Responder respond) {
  // The clock starts when the callback is built, so the latency includes waiting for the pool and
  // the ingest turn. For an admitted request that is in handle_admitted_mcp, which leaves out the
  // header checks and the reading of the body.
  const auto start = std::chrono::steady_clock::now();
  return [abandoned = std::move(abandoned), metrics = road.state.metrics, start, logged_repo = std::move(logged_repo),
          respond = std::move(respond)](http::Response response, Outcome outcome) {
    // The pool task tests the flag only before it starts; this second test catches a client that
    // left while the work was running.
    if (abandoned && abandoned->load()) return;
    metrics->count(outcome);
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    util::log_info(LOG_TARGET, "mcp request",
                   {{"repo", logged_repo},
                    {"status", response.status},
                    {"outcome", metrics::outcome_text(outcome)},
                    {"latency_ms", ms}});
    respond(std::move(response));
  };
}

}  // namespace

void dispatch_request(const std::shared_ptr<const Road>& road_ptr, const std::string& repo,
                      const http::Headers& headers, std::string body, RoadDone done,
                      std::shared_ptr<const std::atomic<bool>> abandoned) {
  // Hands `done` the bare outcome: counting and logging happen only if the caller's callback does
  // them.
  auto early = admit_request(*road_ptr, repo, headers);
  if (auto* reply = std::get_if<Reply>(&early)) return done(std::move(reply->first), reply->second);
  continue_request(road_ptr, std::move(std::get<AdmittedRequest>(early)), std::move(body), std::move(done),
                   std::move(abandoned));
}

std::variant<http::Response, AdmittedRequest> admit_mcp(const std::shared_ptr<const Road>& road, std::string repo,
                                                        const http::Headers& headers) {
  RoadDone done;
  std::optional<http::Response> refusal;
  // The callback stores the refusal in a local variable by reference, which works because `done`
  // is called before this function returns. The abandoned flag must be null here: a raised one
  // would make the callback return early and leave `refusal` empty when it is dereferenced.
  done = counted_reply(*road, repo, nullptr, [&refusal](http::Response r) { refusal = std::move(r); });
  auto early = admit_request(*road, std::move(repo), headers);
  if (auto* reply = std::get_if<Reply>(&early)) {
    done(std::move(reply->first), reply->second);
    return std::move(*refusal);
  }
  // Nothing has been counted or logged for an admitted request; that is left to the callback
  // handle_admitted_mcp builds.
  return std::move(std::get<AdmittedRequest>(early));
}

void handle_admitted_mcp(const std::shared_ptr<const Road>& road, AdmittedRequest admitted, http::Request request,
                         http::Responder respond) {
  auto abandoned = request.abandoned;
  // counted_reply takes its own copy of the repository name, so this must come before `admitted`
  // is moved away.
  RoadDone done = counted_reply(*road, admitted.repo, abandoned, std::move(respond));
  continue_request(road, std::move(admitted), std::move(request.body), std::move(done), std::move(abandoned));
}

void handle_mcp(const std::shared_ptr<const Road>& road, std::string repo, http::Request request, http::Responder respond) {
  auto abandoned = request.abandoned;
  // Built before the first checks, so refusals are counted and timed too, and before `repo` is
  // moved into admit_request.
  RoadDone done = counted_reply(*road, repo, abandoned, std::move(respond));
  auto early = admit_request(*road, std::move(repo), request.headers);
  if (auto* reply = std::get_if<Reply>(&early)) return done(std::move(reply->first), reply->second);
  continue_request(road, std::move(std::get<AdmittedRequest>(early)), std::move(request.body), std::move(done),
                   std::move(abandoned));
}

}  // namespace morvane::remote::rpc
