/*
 * Maps a request head to an immediate answer or to a handler that waits for the body.
 * build_router() tests the fixed paths first, then decodes the one segment after /mcp/ and passes
 * it with the headers to rpc::admit_mcp(). A refusal is answered at once; an admission is moved
 * into the handler, which gives it to rpc::handle_admitted_mcp() with the full request. The router
 * and its handlers share the road through a shared_ptr, which keeps it alive while one of them
 * exists.
 */
#include "remote/routes.h"

#include "core/util/utf8.h"
#include "remote/metrics.h"

namespace morvane::remote::app {

namespace {

constexpr std::string_view MCP_PREFIX = "/mcp/";

http::Response bare(unsigned status) {
  http::Response r;
  r.status = status;
  return r;
}

http::Response text(unsigned status, std::string body, std::string_view content_type) {
  http::Response r;
  r.status = status;
  r.headers.push_back(http::Header{"content-type", std::string(content_type)});
  r.body = std::move(body);
  return r;
}

http::Response method_not_allowed(std::string_view allow) {
  http::Response r = bare(405);
  r.headers.push_back(http::Header{"allow", std::string(allow)});
  return r;
}

http::Response too_large() { return text(413, "length limit exceeded", "text/plain; charset=utf-8"); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

http::Response healthz() { return text(200, "ok", "text/plain; charset=utf-8"); }

http::Response metrics(const state::AppState& state) {
  return text(200, state.metrics->render_prometheus(), "text/plain; version=0.0.4");
}

std::optional<std::string> decode_path_segment(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  for (std::size_t i = 0; i < segment.size(); ++i) {
    // Both hex digits must lie inside the segment: in "%41" i + 2 is 2, below the size 3, and 'A'
    // comes out. A cut or malformed escape, such as "%4" or "%zz", is kept as plain text.
    if (segment[i] == '%' && i + 2 < segment.size()) {
      int hi = hex_value(segment[i + 1]), lo = hex_value(segment[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(segment[i]);
  }
  // Tested after decoding, since escapes can build broken text out of plain ASCII: "%FF" becomes
  // the single byte 0xFF and fails.
  if (!util::is_valid_utf8(out)) return std::nullopt;
  return out;
}

http::Router build_router(std::shared_ptr<const rpc::Road> road) {
  return [road = std::move(road)](const http::Request& head) -> http::Admission {
    // Answers that need nothing of the body are given as soon as the header
    // is in, so a refused request never has its body read.
    auto now = [](http::Response r) { return http::Admission{std::move(r), {}}; };
    auto after_body = [](http::Handler h) { return http::Admission{std::nullopt, std::move(h)}; };
    std::string_view path = head.path();
    bool get_like = head.method == "GET" || head.method == "HEAD";
    // The two GET routes read no body, whatever the method: their answer is
    // given on the header and no body of theirs takes room in the budget.
    if (path == "/healthz") return now(get_like ? healthz() : method_not_allowed("GET,HEAD"));
    if (path == "/metrics") return now(get_like ? metrics(road->state) : method_not_allowed("GET,HEAD"));
    // substr stops at the end of a short path, so "/mcp" fails the comparison and gets 404.
    if (path.substr(0, MCP_PREFIX.size()) != MCP_PREFIX) return now(bare(404));
    std::string_view segment = path.substr(MCP_PREFIX.size());
    if (segment.empty() || segment.find('/') != std::string_view::npos) return now(bare(404));
    // Tested after the path, so a GET of /mcp/a gets 405 but a GET of /mcp/ gets 404.
    if (head.method != "POST") return now(method_not_allowed("POST"));
    if (head.body_too_large) return now(too_large());
    auto repo = decode_path_segment(segment);
    if (!repo) return now(text(400, "invalid path segment", "text/plain; charset=utf-8"));
    auto admitted = rpc::admit_mcp(road, std::move(*repo), head.headers);
    if (auto* refusal = std::get_if<http::Response>(&admitted)) return now(std::move(*refusal));
    // Running the handler moves the admission out of it, which is why the lambda is mutable and
    // must not be run twice.
    return after_body([road, admitted = std::get<rpc::AdmittedRequest>(std::move(admitted))](
                          http::Request req, http::Responder respond) mutable {
      // A body of undeclared length can outgrow the limit while it arrives.
      if (req.body_too_large) return respond(too_large());
      rpc::handle_admitted_mcp(road, std::move(admitted), std::move(req), std::move(respond));
    });
  };
}

}  // namespace morvane::remote::app
