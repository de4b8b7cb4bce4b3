/*
 * Keeps request and refusal counts in atomics and turns them into Prometheus text. The numeric
 * value of a RequestOutcome is the index of both its counter and its text, which ties counting,
 * reading and rendering together. No lock is taken, so threads meet only in the atomics.
 */
#include "remote/metrics.h"

namespace morvane::remote::metrics {

namespace {

// The order must follow the enum: RateLimited is 3, so its text is the fourth. A missing entry
// would still compile and leave an empty label.
constexpr std::array<std::string_view, OUTCOME_COUNT> OUTCOME_TEXTS = {
    "ok", "unauthorized", "forbidden", "rate_limited", "bad_request", "error"};

}  // namespace

std::string_view outcome_text(RequestOutcome outcome) {
  return OUTCOME_TEXTS[static_cast<std::size_t>(outcome)];
}

// Relaxed order is enough: the add is atomic, so no count is lost, and no other data is published
// through it.
void Metrics::count(RequestOutcome outcome) {
  counters_[static_cast<std::size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t Metrics::value(RequestOutcome outcome) const {
  return counters_[static_cast<std::size_t>(outcome)].load(std::memory_order_relaxed);
}

void Metrics::count_refused_connection() { refused_connections_.fetch_add(1, std::memory_order_relaxed); }

std::uint64_t Metrics::refused_connections() const { return refused_connections_.load(std::memory_order_relaxed); }

std::string Metrics::render_prometheus() const {
  std::string out =
      "# HELP morvane_remote_requests_total Total MCP requests by outcome.\n"
      "# TYPE morvane_remote_requests_total counter\n";
  for (std::size_t i = 0; i < OUTCOME_COUNT; ++i) {
    out += "morvane_remote_requests_total{outcome=\"";
    out += OUTCOME_TEXTS[i];
    out += "\"} ";
    out += std::to_string(counters_[i].load(std::memory_order_relaxed));
    out += '\n';
  }
  out +=
      "# HELP morvane_remote_connections_refused_total Connections closed at once because the server held as many "
      "as it may.\n"
      "# TYPE morvane_remote_connections_refused_total counter\n"
      "morvane_remote_connections_refused_total ";
  out += std::to_string(refused_connections());
  out += '\n';
  return out;
}

}  // namespace morvane::remote::metrics
