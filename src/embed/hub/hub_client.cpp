#include "embed/hub/hub_client.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "core/util/error.h"
#include "core/util/fd.h"
#include "core/util/fs.h"
#include "core/util/numbers.h"
#include "core/util/text.h"
#include "embed/hub/hub_names.h"

namespace morvane::embed::hub {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t SHA256_HEX_LENGTH = 64;
// The metadata walk reads headers only; a whole-request limit keeps a
// silent server from holding a start-up forever.
constexpr std::chrono::milliseconds METADATA_TIMEOUT{60000};

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

fs::path home_dir() {
  if (auto home = env_value("HOME")) return *home;
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &out) == 0 && out != nullptr && out->pw_dir) {
    return out->pw_dir;
  }
  throw Error("hub: no home folder to hold the model cache (set HF_HOME)");
}

std::string endpoint_from_env() {
  std::string endpoint = env_value(HF_ENDPOINT_ENV).value_or(DEFAULT_ENDPOINT);
  while (endpoint.size() > 1 && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

std::optional<std::string> token_from(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  try {
    std::string token(util::trim(util::read_file(file)));
    if (token.empty()) return std::nullopt;
    return token;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

fs::path hf_home() {
  if (auto v = env_value(HF_HOME_ENV)) return *v;
  return home_dir() / ".cache" / "huggingface";
}

std::string describe(std::string_view repo, std::string_view file) {
  std::string out = "download ";
  out += repo;
  out += "/";
  out += file;
  return out;
}

// The total of "bytes 0-0/1234"; nullopt for "*" or anything malformed.
std::optional<std::uint64_t> content_range_total(const std::string& value) {
  std::size_t slash = value.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return util::parse_u64(util::trim(std::string_view(value).substr(slash + 1)));
}

std::optional<std::uint64_t> size_of(const HttpResponse& r) {
  if (auto range = r.header("content-range")) return content_range_total(*range);
  if (r.status == 200) {
    if (auto length = r.header("content-length")) return util::parse_u64(*length);
  }
  return std::nullopt;
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

bool stop_body(const char*, std::size_t) { return false; }

struct Sha256 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Sha256() {
    if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) throw Error("sha256: cannot start");
  }
  ~Sha256() { EVP_MD_CTX_free(ctx); }
  void reset() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  void update(const char* p, std::size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, md, &n);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
      out += DIGITS[md[i] >> 4];
      out += DIGITS[md[i] & 15];
    }
    return out;
  }
};

bool is_sha256_hex(std::string_view etag) {
  if (etag.size() != SHA256_HEX_LENGTH) return false;
  for (char c : etag) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

HubSettings hub_settings_from_env() {
  HubSettings s;
  fs::path home = hf_home();
  s.cache_dir = home / "hub";
  s.endpoint = endpoint_from_env();
  s.token = token_from(home / "token");
  return s;
}

HubSettings engine_hub_settings_from_env() {
  HubSettings s;
  fs::path home = hf_home();
  if (auto v = env_value(HF_HOME_ENV)) {
    s.cache_dir = *v;
  } else if (auto own = env_value(MODEL_CACHE_ENV)) {
    s.cache_dir = *own;
  } else {
    s.cache_dir = home_dir() / ".cache" / "morvane" / "models";
  }
  s.endpoint = endpoint_from_env();
  s.token = token_from(home / "token");
  return s;
}

HubClient::HubClient(HubSettings settings) : settings_(std::move(settings)), cache_(settings_.cache_dir) {
  while (settings_.endpoint.size() > 1 && settings_.endpoint.back() == '/') settings_.endpoint.pop_back();
}

bool may_send_token(const std::string& url, const std::string& endpoint) {
  auto parts = parse_url(url);
  if (!parts) return false;
  // Only to the hub itself, and never in clear text over the network.
  if (!same_origin(url, endpoint)) return false;
  return parts->scheme == "https" || is_loopback_host(parts->host);
}

std::vector<std::string> HubClient::auth_headers_for(const std::string& url) const {
  if (!settings_.token || !may_send_token(url, settings_.endpoint)) return {};
  return {"Authorization: Bearer " + *settings_.token};
}

FileMetadata HubClient::metadata(std::string_view repo, std::string_view file) const {
  const std::string what = describe(repo, file);
  if (!is_valid_repo_name(repo)) throw Error(what + ": invalid repository name");
  if (!is_valid_repo_file(file)) throw Error(what + ": invalid file name");
  if (!parse_url(settings_.endpoint)) throw Error(what + ": invalid hub endpoint " + settings_.endpoint);

  std::string url = settings_.endpoint + "/" + std::string(repo) + "/resolve/main/" + std::string(file);
  HttpTimeouts timeouts = settings_.timeouts;
  timeouts.total = METADATA_TIMEOUT;
  auto ranged = [&](const std::string& target) {
    HttpRequest request{target, auth_headers_for(target), timeouts};
    request.headers.push_back("Range: bytes=0-0");
    try {
      return http_get(request, stop_body);
    } catch (const std::exception& e) {
      throw with_context(what, e);
    }
  };

  HttpResponse response;
  for (int hop = 0;; ++hop) {
    response = ranged(url);
    auto location = response.header("location");
    if (!is_redirect(response.status) || !location || !is_relative_reference(*location)) break;
    if (hop >= MAX_REDIRECTS) throw Error(what + ": too many redirects");
    auto next = resolve_url(url, *location);
    if (!next) throw Error(what + ": bad redirect");
    url = *next;
  }

  FileMetadata meta;
  auto commit = response.header("x-repo-commit");
  auto etag = response.header("x-linked-etag");
  if (!etag) etag = response.header("etag");
  std::optional<std::uint64_t> size;
  if (is_redirect(response.status)) {
    auto location = response.header("location");
    if (!location) throw Error(what + ": redirect without a location");
    auto next = resolve_url(url, *location);
    if (!next) throw Error(what + ": bad redirect");
    meta.download_url = *next;
    // The content host knows the size; ask it the same way.
    HttpResponse at_target = ranged(meta.download_url);
    if (at_target.status != 200 && at_target.status != 206) {
      throw Error(what + ": HTTP " + std::to_string(at_target.status));
    }
    size = size_of(at_target);
  } else if (response.status == 200 || response.status == 206) {
    meta.download_url = url;
    size = size_of(response);
  } else {
    throw Error(what + ": HTTP " + std::to_string(response.status));
  }

  if (!commit) throw Error(what + ": the hub sent no commit");
  if (!is_valid_commit(*commit)) throw Error(what + ": refusing commit " + util::debug_quote(*commit));
  if (!etag) throw Error(what + ": the hub sent no etag");
  auto blob = etag_blob_name(*etag);
  if (!blob) throw Error(what + ": refusing etag " + util::debug_quote(*etag));
  if (!size) throw Error(what + ": the hub sent no size");
  meta.commit = *commit;
  meta.etag = *blob;
  meta.size = *size;
  return meta;
}

void HubClient::download(const FileMetadata& meta, const fs::path& temp) const {
  util::Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out.ok()) throw os_error("create " + util::path_text(temp), errno);

  const bool check_hash = is_sha256_hex(meta.etag);
  Sha256 hash;
  std::uint64_t written = 0;
  bool too_long = false;
  int write_errno = 0;
  BodySink sink = [&](const char* data, std::size_t n) {
    if (written + n > meta.size) {
      too_long = true;
      return false;
    }
    std::size_t done = 0;
    while (done < n) {
      ssize_t w = ::write(out.get(), data + done, n - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        write_errno = errno;
        return false;
      }
      done += static_cast<std::size_t>(w);
    }
    if (check_hash) hash.update(data, n);
    written += n;
    return true;
  };

  std::string url = meta.download_url;
  for (int hop = 0;; ++hop) {
    HttpRequest request{url, auth_headers_for(url), settings_.timeouts};
    HttpResponse response = http_get(request, sink);
    if (write_errno != 0) throw os_error("write " + util::path_text(temp), write_errno);
    if (too_long) throw Error("more bytes than the " + std::to_string(meta.size) + " announced");
    auto location = response.header("location");
    if (is_redirect(response.status) && location) {
      if (hop >= MAX_REDIRECTS) throw Error("too many redirects");
      auto next = resolve_url(url, *location);
      if (!next) throw Error("bad redirect");
      url = *next;
      // A redirect's own body is not the file.
      if (::ftruncate(out.get(), 0) != 0 || ::lseek(out.get(), 0, SEEK_SET) != 0) {
        throw os_error("truncate " + util::path_text(temp), errno);
      }
      written = 0;
      hash.reset();
      continue;
    }
    if (response.status != 200) throw Error("HTTP " + std::to_string(response.status));
    break;
  }
  if (written != meta.size) {
    throw Error("received " + std::to_string(written) + " bytes, expected " + std::to_string(meta.size));
  }
  if (check_hash) {
    std::string got = hash.hex();
    if (got != util::ascii_lower(meta.etag)) throw Error("sha256 " + got + " does not match the etag");
  }
  if (::fsync(out.get()) != 0) throw os_error("sync " + util::path_text(temp), errno);
}

fs::path HubClient::get(std::string_view repo, std::string_view file) const {
  const std::string what = describe(repo, file);
  if (!is_valid_repo_name(repo)) throw Error(what + ": invalid repository name");
  if (!is_valid_repo_file(file)) throw Error(what + ": invalid file name");
  if (auto cached = cache_.lookup(repo, file)) return *cached;

  FileMetadata meta = metadata(repo, file);
  fs::path blob = cache_.blob_path(repo, meta.etag);
  std::error_code ec;
  bool have_blob = fs::is_regular_file(blob, ec) && fs::file_size(blob, ec) == meta.size && !ec;
  if (!have_blob) {
    fs::path temp;
    try {
      temp = cache_.temporary_blob_path(repo);
      download(meta, temp);
      fs::rename(temp, blob);
    } catch (const std::exception& e) {
      if (!temp.empty()) fs::remove(temp, ec);
      throw with_context(what, e);
    }
  }
  try {
    fs::path link = cache_.link_snapshot(repo, meta.commit, file, meta.etag);
    cache_.write_main_ref(repo, meta.commit);
    return link;
  } catch (const std::exception& e) {
    throw with_context(what, e);
  }
}

}  // namespace morvane::embed::hub
