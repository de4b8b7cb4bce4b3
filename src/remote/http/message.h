// The transport-neutral form of one HTTP request and its reply, shared by the
// HTTP/1.1 and HTTP/2 sessions and the application's router.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::remote::http {

// Header names are lower-cased by the transport; values are the raw bytes the
// peer sent (they need not be text).
struct Header {
  std::string name;
  std::string value;
};
using Headers = std::vector<Header>;

// The first value of a header (name compared without regard to ASCII case),
// or nullptr.
const std::string* find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method;   // "GET", "POST", ... as sent
  std::string target;   // path and query as sent, e.g. "/mcp/repo?x=1"
  Headers headers;
  std::string body;     // the whole body (empty when body_too_large)
  // Set when the body exceeded the transport's limit; the body is then empty
  // and the connection or stream is not reused.
  bool body_too_large = false;
  // Raised by the transport when the client went away before the reply was
  // ready (connection closed, stream reset). Never null.
  std::shared_ptr<const std::atomic<bool>> abandoned = std::make_shared<std::atomic<bool>>(false);

  // The path without the query string.
  std::string_view path() const;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;

  // Replaces every header of that name (ASCII case-insensitive) by one.
  void set_header(std::string_view name, std::string value);
};

// Hands the reply back to the transport. Call exactly once, from any thread;
// the transport moves back onto its own connection's executor.
using Responder = std::function<void(Response)>;

// The application: receives each complete request with its responder. Called
// on an I/O thread; it must not block (push blocking work to a pool).
using Handler = std::function<void(Request, Responder)>;

// What the application makes of a request whose header is in and whose
// body has not been read: a reply to send at once, or the handler that takes
// the whole request once its body is in. A reply sent at once leaves the
// body unkept and takes no room for it: HTTP/1.1 then closes the connection
// (unless the request had no body); HTTP/2 reads and drops the rest of the
// body until the client ends the stream or the body limit passes, and sends
// a success (status below 300) only once the body has ended.
struct Admission {
  std::optional<Response> reply;
  Handler handler;  // used when `reply` is empty; must then be set
};

// The application's first look at each request, once its header is in:
// `head` has its method, target and headers, no body, and `body_too_large`
// set when the declared length is already over the limit. Called on an I/O
// thread; it must not block.
using Router = std::function<Admission(const Request& head)>;

// A router that hands every request, body read, to `handler`.
Router route_all_to(Handler handler);

// The request target in origin form. A target in absolute form
// ("http://host:8787/healthz?x") loses its scheme and authority
// ("/healthz?x"; "/" when no path is left); any other target is returned as
// it is.
std::string origin_form(std::string_view target);

// The standard reason phrase of a status ("Not Found"), or "" when unknown.
std::string_view reason_phrase(unsigned status);

}  // namespace morvane::remote::http
