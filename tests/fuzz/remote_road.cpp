// The server's router and request road in-process, over the real tool layer
// and real brains below a scratch data directory: any method, target,
// headers and body end in exactly one answer, and the answer agrees with a
// reference written from the road's rules:
// - the repository id is canonicalised before the token is looked at, and a
//   refused id is a 400 with a plain error body;
// - the bearer token decides 401 "unauthorized" and 403 "forbidden for this
//   repo" exactly as the token rules say (global, per repository, other
//   repository, none);
// - the first "mcp-session-id" value comes back unchanged on every answer of
//   the road, and never on the HTTP layer's own refusals;
// - only POST /mcp/<repo> is counted, once;
// - brains are made only under the data directory, one folder per canonical
//   id, and only for requests that got past the token.
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths.h"
#include "core/util/json.h"
#include "embed/engine_factory.h"
#include "fuzz/fuzz_input.h"
#include "fuzz/scratch_dir.h"
#include "fuzz/tool_layer_env.h"
#include "remote/auth.h"
#include "remote/http/message.h"
#include "remote/metrics.h"
#include "remote/ratelimit.h"
#include "remote/routes.h"
#include "remote/rpc.h"
#include "remote/state.h"

namespace {

namespace fs = std::filesystem;
namespace http = morvane::remote::http;
namespace rpc = morvane::remote::rpc;
using morvane::fuzz::check;

// The data directory is emptied every so many inputs, so brains made by
// earlier inputs neither pile up without bound nor hide a first use.
constexpr std::size_t INPUTS_PER_DATA_DIR = 200;
// An answer that takes longer than this was never given.
constexpr auto ANSWER_WAIT = std::chrono::seconds(60);

const std::string GLOBAL_TOKEN = "global-token";
const std::string ALPHA_TOKEN = "alpha-token";
const std::string BETA_TOKEN = "beta-token";

// ---- reference rules ----------------------------------------------------

// The Unicode White_Space character that starts `s` at `at`, as its length
// in bytes (0 when none).
std::size_t white_space_at(std::string_view s, std::size_t at) {
  auto byte = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0u; };
  unsigned b0 = byte(at);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  if (b0 == 0xC2 && (byte(at + 1) == 0x85 || byte(at + 1) == 0xA0)) return 2;
  if (b0 == 0xE1 && byte(at + 1) == 0x9A && byte(at + 2) == 0x80) return 3;  // U+1680
  if (b0 == 0xE2 && byte(at + 1) == 0x80) {
    unsigned b2 = byte(at + 2);
    if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;  // U+2000-200A, 2028, 2029, 202F
  }
  if (b0 == 0xE2 && byte(at + 1) == 0x81 && byte(at + 2) == 0x9F) return 3;  // U+205F
  if (b0 == 0xE3 && byte(at + 1) == 0x80 && byte(at + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// The White_Space character that ends `s`, as its length in bytes.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (white_space_at(s.substr(0, end), end - len) == len) return len;
  }
  return 0;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t n;
  while (!s.empty() && (n = white_space_at(s, 0)) > 0) s.remove_prefix(n);
  while (!s.empty() && (n = white_space_before(s, s.size())) > 0) s.remove_suffix(n);
  return s;
}

std::optional<std::string> reference_repo_id(std::string_view raw) {
  std::string_view id = trim_unicode(raw);
  if (id.empty() || id.size() > 128 || id.front() == '.' || id.find("..") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string out;
  for (char c : id) {
    bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                   c == '_' || c == '-';
    if (!allowed) return std::nullopt;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

bool ascii_blank(char c) { return c == ' ' || c == '\t'; }

std::optional<std::string> reference_bearer(const http::Headers& headers) {
  const http::Header* first = nullptr;
  for (const auto& h : headers) {
    if (h.name == "authorization") {
      first = &h;
      break;
    }
  }
  if (first == nullptr) return std::nullopt;
  std::string_view v = first->value;
  for (char c : v) {
    if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)) {
      return std::nullopt;
    }
  }
  while (!v.empty() && ascii_blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && ascii_blank(v.back())) v.remove_suffix(1);
  std::size_t split = 0;
  while (split < v.size() && !ascii_blank(v[split])) ++split;
  if (split == v.size()) return std::nullopt;
  std::string_view scheme = v.substr(0, split);
  if (scheme.size() != 6) return std::nullopt;
  for (std::size_t i = 0; i < 6; ++i) {
    char c = scheme[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "bearer"[i]) return std::nullopt;
  }
  std::string_view rest = v.substr(split);
  while (!rest.empty() && ascii_blank(rest.front())) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  return std::string(rest);
}

enum class Decision { Allowed, Unauthorized, Forbidden };

Decision reference_decision(const std::string& repo, const std::optional<std::string>& token) {
  if (!token || token->empty()) return Decision::Unauthorized;
  if (*token == GLOBAL_TOKEN) return Decision::Allowed;
  if (repo == "alpha" && *token == ALPHA_TOKEN) return Decision::Allowed;
  if (repo == "beta" && *token == BETA_TOKEN) return Decision::Allowed;
  if (*token == ALPHA_TOKEN || *token == BETA_TOKEN) return Decision::Forbidden;
  return Decision::Unauthorized;
}

// ---- the server's state -------------------------------------------------

struct Server {
  fs::path data_dir;
  std::shared_ptr<rpc::Road> road;
  http::Handler router;
};

Server& server() {
  static Server* s = [] {
    auto* s = new Server();
    s->data_dir = morvane::fuzz::scratch_dir() / "data";
    fs::create_directories(s->data_dir);
    s->road = std::make_shared<rpc::Road>();
    morvane::remote::auth::AuthConfig auth;
    auth.global = {GLOBAL_TOKEN};
    auth.per_repo["alpha"] = {ALPHA_TOKEN};
    auth.per_repo["beta"] = {BETA_TOKEN};
    auth.per_repo["gamma"] = {};
    s->road->state = morvane::remote::state::AppState::with_rate_limit(s->data_dir, auth, 0);
    s->road->state.skills = std::make_shared<const morvane::mcp::SkillConfig>();
    s->road->tools = rpc::default_tool_layer();
    s->road->run_blocking = [](std::function<void()> task) { task(); };
    // The router's two steps in turn, as the transport takes them: the
    // header alone, then the whole request.
    s->router = [router = morvane::remote::app::build_router(s->road)](http::Request request,
                                                                         http::Responder respond) {
      http::Request head = request;
      head.body.clear();
      http::Admission admission = router(head);
      if (admission.reply) return respond(std::move(*admission.reply));
      admission.handler(std::move(request), std::move(respond));
    };
    return s;
  }();
  return *s;
}

std::uint64_t counted() {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < morvane::remote::metrics::OUTCOME_COUNT; ++i) {
    total += server().road->state.metrics->value(static_cast<morvane::remote::metrics::RequestOutcome>(i));
  }
  return total;
}

// Header lines "name: value", names lower-cased as the transport gives them.
http::Headers parse_headers(std::string_view block) {
  http::Headers headers;
  while (!block.empty()) {
    std::size_t end = block.find('\n');
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view{} : block.substr(end + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name(line.substr(0, colon));
    for (char& c : name) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.push_back({std::move(name), std::string(value)});
  }
  return headers;
}

const std::string* response_header(const http::Response& r, std::string_view name) {
  return http::find_header(r.headers, name);
}

std::optional<morvane::util::Json> json_body(const http::Response& r) {
  auto body = morvane::util::Json::parse(r.body, nullptr, false);
  if (body.is_discarded()) return std::nullopt;
  return body;
}

void check_plain_error(const http::Response& r, unsigned status, std::optional<std::string_view> message) {
  check(r.status == status, "the road's refusal has its status", std::to_string(r.status) + " " + r.body);
  auto body = json_body(r);
  check(body && body->is_object() && body->size() == 1 && body->contains("error") && (*body)["error"].is_string(),
        "a refusal before the request is read has a plain error body", r.body);
  if (message) check((*body)["error"].get<std::string>() == *message, "the refusal's message", r.body);
}

// Every folder below the data directory is one canonical repository id.
void check_data_dir() {
  for (const auto& entry : fs::directory_iterator(server().data_dir)) {
    const std::string name = entry.path().filename().string();
    auto canonical = reference_repo_id(name);
    check(canonical && *canonical == name && entry.is_directory() && !entry.is_symlink(),
          "the data directory holds only brains named by canonical ids", name);
  }
}

bool brain_exists(const std::string& id) {
  std::error_code ec;
  return fs::exists(server().data_dir / id, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  morvane::fuzz::set_up_tool_layer_process();
  (void)server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::size_t inputs = 0;
  if (inputs++ % INPUTS_PER_DATA_DIR == 0) {
    for (const auto& entry : fs::directory_iterator(server().data_dir)) fs::remove_all(entry.path());
  }

  // Fields: method, target, header lines, body.
  auto fields = morvane::fuzz::split_fields(data, size, 4);
  http::Request request;
  request.method = std::string(fields[0]);
  request.target = std::string(fields[1]);
  request.headers = parse_headers(fields[2]);
  request.body = std::string(fields[3]);
  const http::Headers headers = request.headers;

  // What the router is expected to do with the target.
  const std::string path(request.path());
  std::optional<std::string> segment;
  bool road_runs = false;
  if (path.rfind("/mcp/", 0) == 0) {
    std::string_view rest = std::string_view(path).substr(5);
    if (!rest.empty() && rest.find('/') == std::string_view::npos && request.method == "POST") {
      segment = morvane::remote::app::decode_path_segment(rest);
      road_runs = segment.has_value();
    }
  }
  std::optional<std::string> canonical = segment ? reference_repo_id(*segment) : std::nullopt;
  const bool brain_before = canonical && brain_exists(*canonical);
  const std::uint64_t counted_before = counted();

  std::mutex mutex;
  std::condition_variable answered_cv;
  std::optional<http::Response> answer;
  int answers = 0;
  server().router(std::move(request), [&](http::Response r) {
    std::lock_guard lock(mutex);
    ++answers;
    answer = std::move(r);
    answered_cv.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    check(answered_cv.wait_for(lock, ANSWER_WAIT, [&] { return answers > 0; }), "every request is answered");
  }
  const http::Response& r = *answer;
  check(answers == 1, "a request is answered once");
  check(counted() == counted_before + (road_runs ? 1 : 0), "only the road's requests are counted, once each");

  // The session id comes back on the road's answers only.
  const std::string* session_in = http::find_header(headers, rpc::SESSION_HEADER);
  const std::string* session_out = response_header(r, rpc::SESSION_HEADER);
  if (road_runs && session_in) {
    check(session_out && *session_out == *session_in, "the session id is echoed unchanged", *session_in);
  } else {
    check(session_out == nullptr, "no session id on an answer the road did not give");
  }

  if (!road_runs) {
    if (path == "/healthz" && (fields[0] == "GET" || fields[0] == "HEAD")) {
      check(r.status == 200 && r.body == "ok", "the health check answers ok");
    } else {
      check(r.status == 404 || r.status == 405 || r.status == 400 || r.status == 200,
            "the HTTP layer refuses what has no route", std::to_string(r.status));
    }
    check_data_dir();
    return 0;
  }

  if (!canonical) {
    check_plain_error(r, 400, std::nullopt);
  } else {
    const Decision decision = reference_decision(*canonical, reference_bearer(headers));
    if (decision == Decision::Unauthorized) {
      check_plain_error(r, 401, "unauthorized");
    } else if (decision == Decision::Forbidden) {
      check_plain_error(r, 403, "forbidden for this repo");
    } else {
      check(r.status != 401, "an allowed token is never refused as unauthorized", r.body);
      check(r.status == 200 || r.status == 202 || r.status == 400 || r.status == 403 || r.status == 500,
            "the road answers with one of its statuses", std::to_string(r.status));
      if (r.status == 202) check(r.body.empty(), "a notification's answer is empty");
      if (r.status != 202) {
        auto body = json_body(r);
        check(body && body->is_object(), "the road's answer is a JSON object", r.body);
        if (r.status == 200) {
          check((*body)["jsonrpc"] == "2.0" && body->contains("id") &&
                    (body->contains("result") != body->contains("error")),
                "a 200 answer is one JSON-RPC reply", r.body);
        }
      }
    }
    if (decision != Decision::Allowed && !brain_before) {
      check(!brain_exists(*canonical), "a refused request makes no brain", *canonical);
    }
  }
  check_data_dir();
  return 0;
}
