// The settings of one `morvane-remote serve` run, as the command line gives
// them (see cli.h for the parser). Plain data: copy or move freely.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::remote::config {

inline constexpr std::string_view DEFAULT_ADDR = "127.0.0.1:8787";
inline constexpr std::size_t DEFAULT_MAX_BLOCKING_THREADS = 64;
inline constexpr std::uint32_t DEFAULT_RATE_LIMIT = 60;
inline constexpr std::string_view DEFAULT_RERANKER = "jina-reranker-v1-tiny-en";

// The environment variables that complement the options; the parser never
// reads them. `--log` falls back to MORVANE_LOG, then to LOG_FILTER_VAR
// (the logger's standard filter variable, kept compatible with existing
// deployments), then to "info".
inline constexpr std::string_view TOKEN_ENV_VAR = "MORVANE_REMOTE_TOKEN";
inline constexpr std::string_view MORVANE_LOG_VAR = "MORVANE_LOG";
inline constexpr std::string_view LOG_FILTER_VAR = "RUST_LOG";

struct ServeArgs {
  // IP literal and port (IPv6 in brackets); host names are never resolved.
  boost::asio::ip::tcp::endpoint addr;
  // Data directory as passed (made absolute and canonical at start-up).
  std::filesystem::path data;
  // One entry per `--token`, in command-line order; never split at commas.
  std::vector<std::string> tokens;
  std::optional<std::filesystem::path> tokens_file;
  // 0 is accepted here; start-up raises it to 1.
  std::size_t max_blocking_threads = DEFAULT_MAX_BLOCKING_THREADS;
  // Requests per minute per token; 0 switches rate limiting off.
  std::uint32_t rate_limit = DEFAULT_RATE_LIMIT;
  bool allow_public_http = false;
  std::optional<std::filesystem::path> org_brain;
  // Given together with `checkout_dir` or not at all (the parser enforces it).
  std::optional<std::filesystem::path> repos_file;
  std::optional<std::filesystem::path> checkout_dir;
  // Given together or not at all (the parser enforces it).
  std::optional<std::filesystem::path> tls_cert;
  std::optional<std::filesystem::path> tls_key;
  std::string reranker = std::string(DEFAULT_RERANKER);
  std::optional<std::string> log;
};

}  // namespace morvane::remote::config
