// Counts of MCP requests by how they ended, offered in the Prometheus text
// format at the metrics endpoint.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace morvane::remote::metrics {

// How one MCP request ended; the text is the log field "outcome" and the
// metric label "outcome".
enum class RequestOutcome : std::uint8_t {
  Ok = 0,
  Unauthorized = 1,
  Forbidden = 2,
  RateLimited = 3,
  BadRequest = 4,
  Error = 5,
};
inline constexpr std::size_t OUTCOME_COUNT = 6;

// "ok", "unauthorized", "forbidden", "rate_limited", "bad_request", "error".
std::string_view outcome_text(RequestOutcome outcome);

// Six request counters and the count of connections refused at the
// connection cap; all start at 0 and only grow. Not copyable; share it.
// Every member is safe from any thread without a lock.
class Metrics {
 public:
  Metrics() = default;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void count(RequestOutcome outcome);
  std::uint64_t value(RequestOutcome outcome) const;

  // A connection closed at once because the server held as many as it may.
  void count_refused_connection();
  std::uint64_t refused_connections() const;

  // Eleven lines, each ending with "\n":
  //   # HELP morvane_remote_requests_total Total MCP requests by outcome.
  //   # TYPE morvane_remote_requests_total counter
  //   morvane_remote_requests_total{outcome="ok"} 0
  //   ... (the six outcomes in enum order)
  //   # HELP morvane_remote_connections_refused_total Connections closed ...
  //   # TYPE morvane_remote_connections_refused_total counter
  //   morvane_remote_connections_refused_total 0
  // Each counter is read on its own (no snapshot across them).
  std::string render_prometheus() const;

 private:
  std::array<std::atomic<std::uint64_t>, OUTCOME_COUNT> counters_{};
  std::atomic<std::uint64_t> refused_connections_{0};
};

}  // namespace morvane::remote::metrics
