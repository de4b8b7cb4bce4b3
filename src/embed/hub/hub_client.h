// The model-hub download client: fetches single files of a model repository
// into the local cache (hub_cache.h) and answers later requests from the
// cache without any network.
//
// A fetch of <repo>/<file> that is not cached:
// 1. Metadata: GET <endpoint>/<repo>/resolve/main/<file> with
//    "Range: bytes=0-0". Relative redirects (a renamed repository) are
//    followed on the same host; the answer's "x-repo-commit" gives the
//    commit, "x-linked-etag" (else "etag") the blob name, "content-range"
//    the size. An absolute redirect (the content host) ends this walk: its
//    commit and ETag are taken from the redirect itself, and one ranged GET
//    at its target gives the size.
// 2. The commit must be 40 hex characters and the ETag [A-Za-z0-9] text
//    before either becomes a path.
// 3. Download into blobs/<etag>.incomplete, check the size (and the SHA-256
//    when the ETag is one), then rename it to blobs/<etag>; a cut or
//    oversized transfer never lands there. A cut transfer stays in the
//    partial file and the next fetch asks only for the rest ("Range:
//    bytes=<n>-"); when the server ignores or mangles the range, or the
//    result fails the checks, the file is fetched once more from its first
//    byte. While another live download holds the partial file, a private
//    temporary is used instead. Temporaries of writers that are gone are
//    removed first.
// 4. Link snapshots/<commit>/<file> to the blob and write refs/main.
//
// The token, when one is configured, is sent only to the endpoint's own
// origin, and only over https or to a loopback address; never to another
// host, port or scheme a redirect leads to. It is never logged.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "embed/hub/http.h"
#include "embed/hub/hub_cache.h"

namespace morvane::embed::hub {

inline constexpr const char* DEFAULT_ENDPOINT = "https://huggingface.co";
inline constexpr const char* HF_HOME_ENV = "HF_HOME";
inline constexpr const char* HF_ENDPOINT_ENV = "HF_ENDPOINT";
// The embedding engine's own cache-directory variable (used when HF_HOME is
// not set).
inline constexpr const char* MODEL_CACHE_ENV = "MORVANE_MODEL_CACHE_DIR";
inline constexpr int MAX_REDIRECTS = 5;

struct HubSettings {
  std::filesystem::path cache_dir;
  std::string endpoint = DEFAULT_ENDPOINT;  // no trailing slash
  std::optional<std::string> token;
  HttpTimeouts timeouts;
};

// The download client's defaults: cache "$HF_HOME/hub", else
// "~/.cache/huggingface/hub"; endpoint HF_ENDPOINT, else the public hub;
// token from "$HF_HOME/token", else "~/.cache/huggingface/token" (trimmed;
// absent or empty means none). Throws morvane::Error when no home folder is
// known and HF_HOME is unset.
HubSettings hub_settings_from_env();

// The embedding engine's defaults: the same endpoint and token, with the
// cache in "$HF_HOME" itself when set, else "$MORVANE_MODEL_CACHE_DIR", else
// "~/.cache/morvane/models".
HubSettings engine_hub_settings_from_env();

// Whether the token may be sent with a request to `url` for a client of
// `endpoint`: same scheme, host and port as the endpoint, and https or a
// loopback host.
bool may_send_token(const std::string& url, const std::string& endpoint);

// Metadata of one file, as the hub answered it.
struct FileMetadata {
  std::string commit;
  std::string etag;  // the blob name
  std::uint64_t size = 0;
  std::string download_url;
};

class HubClient {
 public:
  explicit HubClient(HubSettings settings);

  const HubSettings& settings() const { return settings_; }
  const HubCache& cache() const { return cache_; }

  // The cached path of <repo>/<file>, downloading it first when it is not
  // cached. Throws morvane::Error ("download <repo>/<file>: <cause>") on
  // every failure, including invalid names and HTTP errors such as 404.
  // Safe to call from several threads and processes at once.
  std::filesystem::path get(std::string_view repo, std::string_view file) const;

  // The metadata request alone (step 1 and 2). Throws like get().
  FileMetadata metadata(std::string_view repo, std::string_view file) const;

 private:
  std::vector<std::string> auth_headers_for(const std::string& url) const;
  void download(const FileMetadata& meta, util::LockedFile& part) const;

  HubSettings settings_;
  HubCache cache_;
};

}  // namespace morvane::embed::hub
