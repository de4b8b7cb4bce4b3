#include "remote/server_ingest.h"

#include "core/util/error.h"
#include "remote/git.h"

namespace morvane::remote::rpc {

brain::RepoIngestSummary handle_server_ingest(const std::filesystem::path& checkout_dir, const std::string& repo_id,
                                              const std::string& url, const std::optional<std::string>& branch,
                                              const std::filesystem::path& brain_root) {
  const std::filesystem::path checkout = git::ensure_checkout(checkout_dir, repo_id, url, branch);
  try {
    return brain::ingest_repo_at_root(brain_root, checkout);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    // Any failure of the ingest is the call's error text, not a server fault.
    throw Error(std::string(error_text(e)));
  }
}

}  // namespace morvane::remote::rpc
