// The blocking body of a server-side ingest: refresh the registered
// repository's shallow checkout, then index it into the repository's brain.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "brain/ingest.h"

namespace morvane::remote::rpc {

// Brings `checkout_dir`/`repo_id` up to date from `url` (and `branch`) with
// git::ensure_checkout, then runs the brain store's ingest of that checkout
// into the brain at `brain_root` (rows under the brain root's canonical
// text). Blocking; the caller holds the server-wide ingest lock. Throws
// morvane::Error whose message is the checkout's message or the ingest's
// error text, without context of its own.
brain::RepoIngestSummary handle_server_ingest(const std::filesystem::path& checkout_dir, const std::string& repo_id,
                                              const std::string& url, const std::optional<std::string>& branch,
                                              const std::filesystem::path& brain_root);

}  // namespace morvane::remote::rpc
