// Serving: the router on the listening address, plain HTTP or HTTPS, until
// SIGTERM or Ctrl-C, then a graceful drain (without limit in plain mode, 10
// seconds over TLS).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "remote/http/limits.h"
#include "remote/rpc.h"
#include "remote/runtime.h"

namespace morvane::remote {

struct TlsPaths {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// How long HTTPS connections may take to finish after a shutdown request
// before they are closed.
inline constexpr std::chrono::seconds TLS_DRAIN_LIMIT{10};

// The address as the listening line and messages show it: "127.0.0.1:8787",
// "[::1]:8787".
std::string display_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// Builds the router and serves on `runtime` until a shutdown signal has
// arrived and the connections have drained. Blocks the calling thread.
// Returns nullopt on a clean stop, or the error text:
//   plain: "bind <addr>: <cause>", "serve: <cause>"
//   TLS:   "load TLS cert/key: <cause>", "serve tls: <cause>"
// SIGINT and SIGTERM are taken over from the moment the server waits for
// them (plain: after the bind; TLS: after the certificate and key are
// loaded) until the process exits; later signals are absorbed.
std::optional<std::string> serve(const boost::asio::ip::tcp::endpoint& addr, const std::optional<TlsPaths>& tls,
                                 std::shared_ptr<const rpc::Road> road, Runtime& runtime,
                                 const http::Limits& limits = {});

}  // namespace morvane::remote
