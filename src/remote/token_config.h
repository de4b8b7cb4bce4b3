// Collecting the bearer tokens of a server run from `--token`, the
// MORVANE_REMOTE_TOKEN variable and the tokens file (TOML:
// `global = [..]` plus a `[per_repo]` table of repository id -> tokens).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "remote/auth.h"
#include "remote/serve_args.h"

namespace morvane::remote::config {

inline constexpr std::string_view NO_TOKENS_MESSAGE =
    "no tokens configured \u2014 pass --token, MORVANE_REMOTE_TOKEN, or --tokens-file "
    "(refusing to start an unauthenticated server)";

// Builds the token configuration: the `--token` values in order, then the
// comma-separated pieces of MORVANE_REMOTE_TOKEN, then the tokens file's
// `global` list, then its `per_repo` table with keys canonicalised by
// repo::sanitize_repo_id. Every token is trimmed and blank ones are dropped.
// Reads the variable with getenv (unset or not UTF-8: nothing); it does not
// remove it from the environment; start-up does that before threads start.
// Throws morvane::Error with the message start-up prints:
//   "read tokens file <path>: <cause>"         (missing, unreadable, not UTF-8)
//   "parse tokens file: <cause>"               (TOML error or wrong value type)
//   "invalid per_repo token key \"k\": <why>"  (key not a repository id)
//   "duplicate per_repo token key after canonicalization: \"K\" -> \"k\""
//   NO_TOKENS_MESSAGE                          (no non-blank token anywhere)
auth::AuthConfig build_auth(const ServeArgs& args);

// As above with the variable's value given (nullopt: unset or not UTF-8).
auth::AuthConfig build_auth(const ServeArgs& args, const std::optional<std::string>& env_tokens);

}  // namespace morvane::remote::config
