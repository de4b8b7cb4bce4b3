/*
 * Checks that the request and refused-connection counters are counted, named and rendered
 * correctly. The rendering tests compare the full Prometheus text, so a change to a help line, a
 * label or the order of the lines fails them. Every test builds its own Metrics object, so no
 * counts carry over from one to another. The last test reads a counter directly after several
 * threads have added to it.
 */
#include "remote/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace morvane::remote::metrics {
namespace {

TEST(Metrics, FreshCountersRenderZeros) {
  Metrics m;
  // All six outcomes appear even before the first request, so a scraper finds each series at zero
  // instead of missing.
  EXPECT_EQ(m.render_prometheus(),
            "# HELP morvane_remote_requests_total Total MCP requests by outcome.\n"
            "# TYPE morvane_remote_requests_total counter\n"
            "morvane_remote_requests_total{outcome=\"ok\"} 0\n"
            "morvane_remote_requests_total{outcome=\"unauthorized\"} 0\n"
            "morvane_remote_requests_total{outcome=\"forbidden\"} 0\n"
            "morvane_remote_requests_total{outcome=\"rate_limited\"} 0\n"
            "morvane_remote_requests_total{outcome=\"bad_request\"} 0\n"
            "morvane_remote_requests_total{outcome=\"error\"} 0\n"
            "# HELP morvane_remote_connections_refused_total Connections closed at once because the server held "
            "as many as it may.\n"
            "# TYPE morvane_remote_connections_refused_total counter\n"
            "morvane_remote_connections_refused_total 0\n");
}

TEST(Metrics, CountsLandOnTheirOwnLine) {
  Metrics m;
  // Unauthorized is counted before Ok, yet the text below still lists ok first: the order of the
  // lines is fixed and does not follow the calls.
  m.count(RequestOutcome::Unauthorized);
  m.count(RequestOutcome::Ok);
  // A five-digit count shows that numbers are written as plain digits, 12345, with no grouping.
  for (int i = 0; i < 12345; ++i) m.count(RequestOutcome::Error);
  m.count_refused_connection();
  m.count_refused_connection();
  EXPECT_EQ(m.render_prometheus(),
            "# HELP morvane_remote_requests_total Total MCP requests by outcome.\n"
            "# TYPE morvane_remote_requests_total counter\n"
            "morvane_remote_requests_total{outcome=\"ok\"} 1\n"
            "morvane_remote_requests_total{outcome=\"unauthorized\"} 1\n"
            "morvane_remote_requests_total{outcome=\"forbidden\"} 0\n"
            "morvane_remote_requests_total{outcome=\"rate_limited\"} 0\n"
            "morvane_remote_requests_total{outcome=\"bad_request\"} 0\n"
            "morvane_remote_requests_total{outcome=\"error\"} 12345\n"
            "# HELP morvane_remote_connections_refused_total Connections closed at once because the server held "
            "as many as it may.\n"
            "# TYPE morvane_remote_connections_refused_total counter\n"
            "morvane_remote_connections_refused_total 2\n");
}

TEST(Metrics, OutcomeTexts) {
  // These texts are the label values in the rendered output, so changing one also renames a
  // series.
  const std::vector<std::pair<RequestOutcome, std::string_view>> table = {
      {RequestOutcome::Ok, "ok"},           {RequestOutcome::Unauthorized, "unauthorized"},
      {RequestOutcome::Forbidden, "forbidden"}, {RequestOutcome::RateLimited, "rate_limited"},
      {RequestOutcome::BadRequest, "bad_request"}, {RequestOutcome::Error, "error"},
  };
  for (const auto& [o, text] : table) EXPECT_EQ(outcome_text(o), text);
}

TEST(Metrics, ConcurrentCountsAreNotLost) {
  Metrics m;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The threads share m by reference, so they must all be joined before it goes out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) m.count(RequestOutcome::RateLimited);
    });
  }
  for (auto& t : threads) t.join();
  // Four threads of 10,000 calls give 40,000. An increment made of a separate read and write could
  // lose updates and end lower.
  EXPECT_EQ(m.value(RequestOutcome::RateLimited), 40000u);
}

}  // namespace
}  // namespace morvane::remote::metrics
