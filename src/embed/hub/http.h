// The few HTTP requests of the model-hub client, over libcurl: one GET at a
// time, redirects never followed automatically (the client decides where its
// token may travel), TLS verification always on, connect and low-speed
// timeouts, http and https only.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::embed::hub {

struct HttpTimeouts {
  std::chrono::milliseconds connect{30000};
  // A transfer slower than `low_speed_bytes` per second for this long fails.
  std::chrono::seconds low_speed_time{60};
  long low_speed_bytes = 1;
  // Whole-request limit for small requests (0: none; downloads use none).
  std::chrono::milliseconds total{0};
};

struct HttpRequest {
  std::string url;
  // Extra header lines, "Name: value". May hold a secret: never logged.
  std::vector<std::string> headers;
  HttpTimeouts timeouts;
};

struct HttpResponse {
  long status = 0;
  // Header names lower-cased, values trimmed, in arrival order.
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of header `name` (lower-case), if present.
  std::optional<std::string> header(std::string_view name) const;
};

// Receives the body in pieces; returning false stops the transfer without
// an error (used to read only the headers of a large answer).
using BodySink = std::function<bool(const char* data, std::size_t size)>;

// Sees the status and headers of the answer before its first body byte (an
// answer without a body never reaches it); returning false stops the
// transfer without an error, as a BodySink does.
using HeadSink = std::function<bool(const HttpResponse& head)>;

// Performs one GET. Throws morvane::Error("<url without query>: <curl
// error>") on transport failures (connection, TLS, timeouts, a body cut
// short); HTTP error statuses are returned, not thrown. Thread-safe.
HttpResponse http_get(const HttpRequest& request, const BodySink& sink, const HeadSink& head = {});

// The parts of an absolute http(s) URL; nullopt for anything else.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;    // lower case
  long port = 0;       // the scheme's default when not given
};
std::optional<UrlParts> parse_url(const std::string& url);

// `location` resolved against `base` (a redirect target): absolute URLs as
// they are, relative ones on the base's scheme, host and port. nullopt when
// the result is not an http(s) URL.
std::optional<std::string> resolve_url(const std::string& base, const std::string& location);

// True when `location` names no scheme and no host ("/x/y", "y", "?q").
bool is_relative_reference(std::string_view location);

// True when both URLs have the same scheme, host and port.
bool same_origin(const std::string& a, const std::string& b);

// True for 127.0.0.0/8, ::1 and "localhost".
bool is_loopback_host(std::string_view host);

}  // namespace morvane::embed::hub
