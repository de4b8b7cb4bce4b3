// Bearer-token authorisation of MCP requests. The configuration is built once
// at start-up (token_config.h) and then only read: every function here is
// safe to call from any number of threads at once and takes no lock.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace morvane::remote::auth {

// Lets the per-repository map be searched with a string_view, so a request's
// lookup allocates nothing.
struct RepoIdHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

struct AuthConfig {
  // Tokens valid for every repository, in collection order (duplicates stay).
  std::vector<std::string> global;
  // Canonical repository id -> tokens valid only for it. A key with an empty
  // list stays and grants nothing.
  std::unordered_map<std::string, std::vector<std::string>, RepoIdHash, std::equal_to<>> per_repo;
};

enum class AuthDecision {
  Allowed,       // go on to rate limiting
  Unauthorized,  // no token, a blank one, or one no list holds -> 401 "unauthorized"
  Forbidden,     // a per-repository token of another repository -> 403 "forbidden for this repo"
};

// Decides a request for the canonical repository id `repo` carrying `token`
// (as taken from the Authorization header; nullopt when there was none).
// The token is trimmed of Unicode White_Space. Comparisons run in time that
// depends only on the lengths of the tokens, never on where they differ, and
// every stored token is compared (no early exit), so timing tells nothing
// about which token nearly matched. Cannot fail.
AuthDecision check(const AuthConfig& config, std::string_view repo,
                   std::optional<std::string_view> token);

// True when `token`, trimmed and non-empty, equals one of the global tokens
// (constant-time as above). A per-repository token is never global.
bool is_global_token(const AuthConfig& config, std::optional<std::string_view> token);

// Constant-time equality of two byte strings: different lengths never match
// (lengths are not secret); equal lengths are compared byte by byte with no
// early exit. Exposed for tests.
bool constant_time_eq(std::string_view presented, std::string_view stored);

}  // namespace morvane::remote::auth
