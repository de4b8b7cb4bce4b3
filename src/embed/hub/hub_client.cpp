/*
 * Turns a repository and file name into a path on disk. A cache hit returns at once; otherwise one
 * metadata walk fixes the commit, blob name, size and address, and the transfer is checked against
 * them. get() sets the order: metadata, locked partial file, download, rename to the blob,
 * snapshot link, and refs/main last, so refs/main names a commit only once its blob and link
 * exist. The partial file is the state that outlives a failed attempt, and its length is the
 * resume offset. Redirects are walked here, hop by hop, so the token is decided anew for each
 * address.
 */
#include "embed/hub/hub_client.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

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
// Read size when hashing the part of a file an earlier attempt received.
constexpr std::size_t HASH_READ_CHUNK = 1 << 20;
// The metadata walk reads headers only; a whole-request limit keeps a
// silent server from holding a start-up forever.
constexpr std::chrono::milliseconds METADATA_TIMEOUT{60000};

// A variable set to the empty string counts as unset, so an empty HF_HOME falls through to the
// default instead of giving an empty path.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// HOME wins; the password database serves processes started without it. getpwuid_r puts its
// strings in `buf`, so pw_dir must be copied into the returned path before this function ends.
fs::path home_dir() {
  if (auto home = env_value("HOME")) return *home;
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  // A user without an entry gives a return of 0 with `out` null, so both are tested.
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

// An unreadable token file counts as no token: requests then go out without one instead of
// failing. Trimming drops the newline an editor leaves, which cannot stand in a header value.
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

// Content-Range comes first, because in a 206 answer Content-Length counts only the bytes sent:
// for "bytes 0-0/1234" it is 1, while the file has 1234. Content-Length gives the file size only
// in a 200, where the range was ignored. A malformed Content-Range gives nullopt, with no
// fallback.
std::optional<std::uint64_t> size_of(const HttpResponse& r) {
  if (auto range = r.header("content-range")) return content_range_total(*range);
  if (r.status == 200) {
    if (auto length = r.header("content-length")) return util::parse_u64(*length);
  }
  return std::nullopt;
}

bool is_redirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// Ends the transfer at the first body bytes; a server that ignores the one-byte range would
// otherwise send the whole file during the metadata walk.
bool stop_body(const char*, std::size_t) { return false; }

// A running digest. Bytes must be fed in file order, and hex() finishes the context, so reset()
// has to come before any further update.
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
      // High half first: the byte 0x3f gives "3", then "f".
      out += DIGITS[md[i] >> 4];
      out += DIGITS[md[i] & 15];
    }
    return out;
  }
};

// Decides whether the content can be checked against its ETag. With any other form of ETag the
// size is the only check. Upper case is accepted here because the later comparison lowers it.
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
  // Needed in every case, since the token is read from there even when the cache lies elsewhere.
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

// cache_ reads settings_, not the parameter, which has been moved from by then; this relies on
// settings_ being declared before cache_. The endpoint is trimmed again because callers may fill
// HubSettings by hand.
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
  // A copy, so the whole-request limit applies to these small requests and not to download(),
  // which uses the settings as given.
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
  // Stops at the first answer that is not a relative redirect. With MAX_REDIRECTS at 5, hops 0 to
  // 4 may each follow one, and a sixth redirect throws.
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
  // Taken from the hub's last answer, before the content host is asked; that host contributes only
  // the size.
  auto commit = response.header("x-repo-commit");
  auto etag = response.header("x-linked-etag");
  if (!etag) etag = response.header("etag");
  std::optional<std::uint64_t> size;
  if (is_redirect(response.status)) {
    auto location = response.header("location");
    if (!location) throw Error(what + ": redirect without a location");
    auto next = resolve_url(url, *location);
    if (!next) throw Error(what + ": bad redirect");
    // download() starts at this address and does not ask the hub again.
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

  // None of the three can be left out: commit and ETag become path parts, and the size tells a
  // whole transfer from a cut one.
  if (!commit) throw Error(what + ": the hub sent no commit");
  if (!is_valid_commit(*commit)) throw Error(what + ": refusing commit " + util::debug_quote(*commit));
  if (!etag) throw Error(what + ": the hub sent no etag");
  auto blob = etag_blob_name(*etag);
  if (!blob) throw Error(what + ": refusing etag " + util::debug_quote(*etag));
  if (!size) throw Error(what + ": the hub sent no size");
  meta.commit = *commit;
  // The reduced form is stored, so W/"abc123" is kept as abc123.
  meta.etag = *blob;
  meta.size = *size;
  return meta;
}

namespace {

// Reads the first `length` bytes of `fd` into `hash`; false on a read error
// or a file shorter than that.
bool hash_prefix(int fd, std::uint64_t length, Sha256& hash) {
  std::vector<char> buf(HASH_READ_CHUNK);
  std::uint64_t done = 0;
  while (done < length) {
    // For 2621440 bytes the requests are 1048576, 1048576 and 524288, as long as no read comes up
    // short.
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length - done));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ends before `length`; going on would loop forever.
    if (n <= 0) return false;
    hash.update(buf.data(), static_cast<std::size_t>(n));
    done += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The first byte position of "bytes 100-4999/5000"; nullopt otherwise.
std::optional<std::uint64_t> content_range_start(const std::string& value) {
  std::string_view v = util::trim(value);
  if (!v.starts_with("bytes ")) return std::nullopt;
  v.remove_prefix(6);
  std::size_t dash = v.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  return util::parse_u64(v.substr(0, dash));
}

}  // namespace

// The partial file holds what earlier attempts received (possibly nothing).
// Its bytes are kept only while they may still be a prefix of the file:
// whatever fails a check starts again from the first byte.
void HubClient::download(const FileMetadata& meta, util::LockedFile& part) const {
  const std::string part_text = util::path_text(part.path());
  const int fd = part.fd();
  const bool check_hash = is_sha256_hex(meta.etag);
  Sha256 hash;
  std::uint64_t have = 0;  // bytes of the file at the start of `part`

  // File, count and digest are reset together: the digest must cover exactly the first `have`
  // bytes, or a later comparison means nothing.
  auto restart = [&] {
    if (::ftruncate(fd, 0) != 0) throw os_error("truncate " + part_text, errno);
    have = 0;
    hash.reset();
  };
  // Checks a complete transfer; false (with the partial emptied) when its
  // content is not the file.
  std::string got;
  auto verified = [&]() -> bool {
    // Without a SHA-256 ETag, the size check made before this call has to be enough.
    if (!check_hash) return true;
    got = hash.hex();
    if (got == util::ascii_lower(meta.etag)) return true;
    restart();
    return false;
  };

  struct stat st {};
  if (::fstat(fd, &st) != 0) throw os_error("stat " + part_text, errno);
  have = static_cast<std::uint64_t>(st.st_size);
  // A file longer than the announced size cannot be a prefix of it. Kept bytes are read back
  // through the digest because its state is not stored between runs.
  if (have > meta.size || (check_hash && have > 0 && !hash_prefix(fd, have, hash))) restart();
  // An earlier run may have received everything and stopped before the rename; then no request is
  // needed. After a failed check `have` is 0 and the full download follows.
  if (have == meta.size && have > 0) {
    if (verified()) return;
  }

  bool resumed = have > 0;
  // At most two passes: each `continue` of this loop needs attempt 0 and follows a restart, so the
  // second pass begins at byte 0.
  for (int attempt = 0;; ++attempt) {
    // Fixed for the pass, since `have` grows as the body arrives and the answer's start must be
    // compared with what was asked.
    const std::uint64_t offset = have;
    // The callbacks can only stop the transfer; these flags tell the code after http_get why.
    bool too_long = false;
    bool bad_range = false;
    int write_errno = 0;
    bool writing = false;  // the answer's body is the file (or its rest)
    HeadSink on_head = [&](const HttpResponse& head) {
      writing = false;
      if (head.status == 206 && offset > 0) {
        auto range = head.header("content-range");
        auto start = range ? content_range_start(*range) : std::nullopt;
        // With 100 bytes kept, the answer must start at 100; from any other start the body would
        // be written at the wrong place.
        if (!start || *start != offset) {
          bad_range = true;
          return false;
        }
        writing = true;
      } else if (head.status == 200) {
        // The whole file: a server that ignores ranges answers this way.
        if (have > 0) restart();
        writing = true;
      }
      return true;
    };
    BodySink sink = [&](const char* data, std::size_t n) {
      if (!writing) return true;  // a redirect's or an error's own body
      // Tested before writing, so the partial never grows past the announced size: with 4990 of
      // 5000 bytes, a chunk of 20 is refused whole.
      if (have + n > meta.size) {
        too_long = true;
        return false;
      }
      std::size_t done = 0;
      while (done < n) {
        // pwrite may take fewer bytes than offered, so the rest is offered again at the matching
        // position.
        ssize_t w = ::pwrite(fd, data + done, n - done, static_cast<off_t>(have + done));
        if (w < 0) {
          if (errno == EINTR) continue;
          write_errno = errno;
          return false;
        }
        done += static_cast<std::size_t>(w);
      }
      // Digest and count move only after the whole chunk is on file. A failed write may leave the
      // file longer than `have`, but that ends the call, and the next one takes the length from
      // fstat.
      if (check_hash) hash.update(data, n);
      have += n;
      return true;
    };

    std::string url = meta.download_url;
    HttpResponse response;
    for (int hop = 0;; ++hop) {
      HttpRequest request{url, auth_headers_for(url), settings_.timeouts};
      if (have > 0) request.headers.push_back("Range: bytes=" + std::to_string(have) + "-");
      response = http_get(request, sink, on_head);
      if (write_errno != 0) throw os_error("write " + part_text, write_errno);
      if (too_long) {
        // Emptied so that nothing of it is resumed: get() keeps a partial only when its size is
        // above zero.
        restart();
        throw Error("more bytes than the " + std::to_string(meta.size) + " announced");
      }
      auto location = response.header("location");
      if (is_redirect(response.status) && location) {
        if (hop >= MAX_REDIRECTS) throw Error("too many redirects");
        auto next = resolve_url(url, *location);
        if (!next) throw Error("bad redirect");
        url = *next;
        continue;
      }
      break;
    }
    // A server that does not serve the asked range as asked: once more from
    // the first byte.
    bool range_refused = bad_range || (offset > 0 && response.status == 416);
    // The restart leaves nothing to resume, so the second pass sends no Range header and cannot be
    // refused for one.
    if (range_refused && attempt == 0) {
      restart();
      resumed = false;
      continue;
    }
    if (response.status != 200 && response.status != 206) throw Error("HTTP " + std::to_string(response.status));
    if (range_refused) throw Error("the server does not honour ranges");
    // With 3200 of 5000 bytes this throws, and the next call asks for "bytes=3200-". The size is
    // compared before the digest, because verified() finishes it.
    if (have != meta.size) {
      // Kept: the next attempt asks for the rest.
      throw Error("received " + std::to_string(have) + " bytes, expected " + std::to_string(meta.size));
    }
    if (!verified()) {
      // Bytes kept from an earlier attempt may be what did not match.
      if (resumed && attempt == 0) {
        resumed = false;
        continue;
      }
      throw Error("sha256 " + got + " does not match the etag");
    }
    break;
  }
  // Must come before the caller's rename, so that a power loss cannot leave a blob name on
  // unwritten content.
  if (::fsync(fd) != 0) throw os_error("sync " + part_text, errno);
}

fs::path HubClient::get(std::string_view repo, std::string_view file) const {
  const std::string what = describe(repo, file);
  if (!is_valid_repo_name(repo)) throw Error(what + ": invalid repository name");
  if (!is_valid_repo_file(file)) throw Error(what + ": invalid file name");
  // A hit stays with the commit in refs/main; the hub is not asked whether a newer one exists.
  if (auto cached = cache_.lookup(repo, file)) return *cached;

  FileMetadata meta = metadata(repo, file);
  fs::path blob = cache_.blob_path(repo, meta.etag);
  // Blobs are named by ETag, so another commit or file with the same content may already have
  // brought this one.
  auto have_blob = [&] {
    std::error_code ec;
    return fs::is_regular_file(blob, ec) && fs::file_size(blob, ec) == meta.size && !ec;
  };
  if (!have_blob()) {
    try {
      cache_.reclaim_stale_temporaries(repo);
      // The partial file is created inside this folder, so the folder has to exist first.
      util::create_dirs(blob.parent_path(), 0700);
      // The shared partial file, unless another live download holds it: then
      // a private one, so neither waits for the other.
      std::optional<util::LockedFile> part = util::LockedFile::try_open(cache_.partial_blob_path(repo, meta.etag), 0644);
      if (!part) part.emplace(cache_.create_private_temporary(repo, meta.etag));
      if (have_blob()) {
        // Another download finished while we were getting here.
        part->remove();
      } else {
        try {
          download(meta, *part);
        } catch (...) {
          // What arrived stays for the next attempt, unless nothing did.
          struct stat st {};
          // Only the shared name is found again by a later attempt; a private temporary has a
          // fresh name and could not be resumed.
          bool shared = part->path() == cache_.partial_blob_path(repo, meta.etag);
          if (shared && ::fstat(part->fd(), &st) == 0 && st.st_size > 0) part->keep();
          throw;
        }
        // Both names lie in blobs/, so the rename is atomic: other processes see no blob or the
        // whole one.
        part->rename_to(blob);
      }
    } catch (const std::exception& e) {
      throw with_context(what, e);
    }
  }
  try {
    // Done even when the blob was already there, since a new commit needs its own link. If this
    // fails, refs/main still names the previous commit.
    fs::path link = cache_.link_snapshot(repo, meta.commit, file, meta.etag);
    cache_.write_main_ref(repo, meta.commit);
    return link;
  } catch (const std::exception& e) {
    throw with_context(what, e);
  }
}

}  // namespace morvane::embed::hub
