/*
 * Performs single GET requests over libcurl and does the URL work a caller needs to handle
 * redirects itself. http_get keeps a Transfer on its stack and libcurl's callbacks fill it: header
 * lines build the status and headers, the first body piece triggers the head sink, and body pieces
 * then go to the body sink. A sink that returns false aborts the transfer, and the `stopped` flag
 * lets http_get tell that from a real failure. Origin checks and the proxy choice rest on
 * parse_url, so they use libcurl's reading of a URL, not its raw text.
 */
#include "embed/hub/http.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/util/error.h"
#include "core/util/text.h"

namespace morvane::embed::hub {
namespace {

constexpr const char* USER_AGENT = "morvane-remote/1.5.1";

// libcurl's global setup has to come before its other calls and may not tolerate concurrent runs;
// call_once makes later callers wait for the first.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  HttpResponse response;
  const BodySink* sink = nullptr;
  const HeadSink* head = nullptr;
  bool head_seen = false;
  bool stopped = false;
};

// The status code of a status line "HTTP/1.1 206 Partial Content"; 0 when
// it cannot be read.
long status_of(std::string_view line) {
  std::size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  long code = 0;
  // Reads at most three characters after the first space: "HTTP/1.1 206 Partial Content" builds 2,
  // 20, 206. A non-digit among them gives 0.
  for (std::size_t i = sp + 1; i < line.size() && i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

// libcurl passes one complete header line per call, not null-terminated. Returning anything but
// `n` would abort the transfer, so lines without a colon, such as the blank line ending the
// headers, are skipped but still counted.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (an interim 1xx answer came before).
    t->response.headers.clear();
    // The head sink sees this value, since libcurl's own status is fetched only after the transfer
    // ends.
    t->response.status = status_of(line);
    return n;
  }
  // Splitting at the first colon keeps values that contain colons, such as a Location URL, whole.
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  std::string name = util::ascii_lower(line.substr(0, colon));
  std::string value(util::trim(line.substr(colon + 1)));
  t->response.headers.emplace_back(std::move(name), std::move(value));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t->head_seen) {
    t->head_seen = true;
    // An empty std::function is tested for first, because calling one throws, and here the
    // exception would cross libcurl's C frames.
    if (t->head && *t->head && !(*t->head)(t->response)) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
  }
  if (t->sink && *t->sink && !(*t->sink)(data, n)) {
    t->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return n;
}

// The URL for messages: without query or fragment (never carries secrets
// here, but signed CDN URLs do carry tokens in their query).
std::string url_for_message(const std::string& url) {
  std::size_t cut = url.find_first_of("?#");
  return cut == std::string::npos ? url : url.substr(0, cut);
}

// Owns one CURLU handle for a scope; a copy would free the same handle twice.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    // libcurl allocates this text, so it is copied out and released with curl_free.
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

HttpResponse http_get(const HttpRequest& request, const BodySink& sink, const HeadSink& head) {
  global_init();
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw Error(url_for_message(request.url) + ": cannot create an HTTP handle");
  CURL* c = curl.get();
  Transfer transfer;
  transfer.sink = &sink;
  transfer.head = &head;

  struct curl_slist* headers = nullptr;
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // libcurl stores only the list's pointer, so the owner must live until the transfer is over.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> header_owner(headers, curl_slist_free_all);

  // Starts empty so that a failure for which libcurl writes no detail falls back to
  // curl_easy_strerror.
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, USER_AGENT);
  // A 3xx answer is returned like any other; following it here could send the caller's extra
  // headers on to another host.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for timeouts, which would be unsafe in a multi-threaded
  // process.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeouts.connect.count()));
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, request.timeouts.low_speed_bytes);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.timeouts.low_speed_time.count()));
  if (request.timeouts.total.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeouts.total.count()));
  }
  // A loopback hub (a local mirror) is never reached through a proxy.
  if (auto parts = parse_url(request.url); parts && is_loopback_host(parts->host)) {
    // "*" matches every host and so overrides proxy settings taken from the environment.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  CURLcode rc = curl_easy_perform(c);
  // A write error counts as success only when a sink asked for the stop; the response then holds
  // the headers received so far.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && transfer.stopped)) {
    std::string why = error[0] ? error : curl_easy_strerror(rc);
    throw Error(url_for_message(request.url) + ": " + why);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &transfer.response.status);
  return std::move(transfer.response);
}

std::optional<UrlParts> parse_url(const std::string& url) {
  global_init();
  UrlHandle u;
  // Without flags libcurl guesses no scheme, so "host/path" is refused.
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  UrlParts parts{util::ascii_lower(*scheme), util::ascii_lower(*host), 0};
  if (parts.scheme != "http" && parts.scheme != "https") return std::nullopt;
  try {
    parts.port = std::stol(*port);
  } catch (...) {
    return std::nullopt;
  }
  return parts;
}

std::optional<std::string> resolve_url(const std::string& base, const std::string& location) {
  global_init();
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // With a base URL set, a relative reference is resolved against it.
  if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto out = u.get(CURLUPART_URL);
  // The second parse rejects results in other schemes that libcurl itself accepts.
  if (!out || !parse_url(*out)) return std::nullopt;
  return out;
}

bool is_relative_reference(std::string_view location) {
  if (location.starts_with("//")) return false;  // network-path reference: names a host
  for (char ch : location) {
    if (ch == ':') return false;  // a scheme comes before any '/', '?' or '#'
    if (ch == '/' || ch == '?' || ch == '#') return true;
  }
  return true;
}

bool same_origin(const std::string& a, const std::string& b) {
  auto pa = parse_url(a);
  auto pb = parse_url(b);
  // A URL that cannot be parsed matches nothing, not even an identical string.
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

bool is_loopback_host(std::string_view host) {
  // Expects a lower-case host, as parse_url gives; libcurl keeps the brackets of an IPv6 host,
  // hence both spellings.
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // The character test turns away names that merely begin like an address, such as
  // "127.example.com".
  return host.starts_with("127.") && host.find_first_not_of("0123456789.") == std::string_view::npos;
}

}  // namespace morvane::embed::hub
