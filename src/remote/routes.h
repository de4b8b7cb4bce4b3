// The HTTP routes of the server:
//   GET  /healthz      -> 200 "ok"                     (no authentication)
//   GET  /metrics      -> 200 Prometheus text          (no authentication)
//   POST /mcp/<repo>   -> the MCP request road (rpc.h)
// HEAD is answered like GET on the two GET routes. Other paths get 404, other
// methods on a route 405 (with Allow); a POST /mcp body above the transport's
// limit gets 413 and a path segment that does not decode to UTF-8 400, all
// before the road runs (so neither is counted or logged). These refusals and
// the road's own first steps (repository id, token, rate limit) are decided
// as soon as the header is in, before any of the body is read.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote/http/message.h"
#include "remote/rpc.h"
#include "remote/state.h"

namespace morvane::remote::app {

// The router over the road's state and tool layer.
http::Router build_router(std::shared_ptr<const rpc::Road> road);

http::Response healthz();
http::Response metrics(const state::AppState& state);

// Percent-decodes one path segment (an invalid escape stays as it is);
// nullopt when the result is not UTF-8.
std::optional<std::string> decode_path_segment(std::string_view segment);

}  // namespace morvane::remote::app
