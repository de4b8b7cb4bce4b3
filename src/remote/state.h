// The shared server state every request handler receives. A small value of
// shared handles: copying it copies handles, never the data behind them. Built
// once before serving and never changed afterwards; what changes inside
// (counters, rate buckets, the ingest lock) is guarded by those members, so
// copies may be used from any number of threads at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "mcp/tool_types.h"
#include "remote/auth.h"
#include "remote/ingest.h"
#include "remote/metrics.h"
#include "remote/ratelimit.h"

namespace morvane::embed {
class Reranker;
}

namespace morvane::remote::state {

struct AppState {
  // Canonical data directory (one brain per repository below it).
  std::shared_ptr<const std::filesystem::path> data_dir;
  std::shared_ptr<const auth::AuthConfig> auth;
  // Skills are looked up only in the workspace folders of the brain root a
  // request works on: no extra roots, never the server account's home.
  std::shared_ptr<const mcp::SkillConfig> skills;
  std::shared_ptr<ratelimit::RateLimiter> rate_limiter;
  std::shared_ptr<metrics::Metrics> metrics;
  // Present only with --repos-file.
  std::shared_ptr<const ingest::IngestState> ingest;
  // Present only when the --reranker model could be opened.
  std::shared_ptr<const embed::Reranker> reranker;

  // The state of a run: takes over the canonical data directory and the
  // token configuration; a limiter of `rate_per_minute` with no buckets,
  // zeroed metrics, no ingest state and no reranker.
  static AppState with_rate_limit(std::filesystem::path data_dir, auth::AuthConfig auth,
                                  std::uint32_t rate_per_minute);

  // This state with `reranker` replaced (nullptr clears it).
  AppState with_reranker(std::shared_ptr<const embed::Reranker> reranker) const;

  // This state with the ingest state set.
  AppState with_ingest(std::shared_ptr<const ingest::IngestState> ingest) const;
};

}  // namespace morvane::remote::state
