#include "remote/state.h"

namespace morvane::remote::state {

AppState AppState::with_rate_limit(std::filesystem::path data_dir, auth::AuthConfig auth,
                                   std::uint32_t rate_per_minute) {
  AppState s;
  s.data_dir = std::make_shared<const std::filesystem::path>(std::move(data_dir));
  s.auth = std::make_shared<const auth::AuthConfig>(std::move(auth));
  // Skills come only from the workspace folders of the brain root a request
  // works on: never from the server account's home, never from extra roots.
  mcp::SkillConfig skills;
  skills.extra_roots.clear();
  skills.enabled = true;
  skills.workspace_roots = true;
  skills.user_roots = false;
  s.skills = std::make_shared<const mcp::SkillConfig>(std::move(skills));
  s.rate_limiter = std::make_shared<ratelimit::RateLimiter>(rate_per_minute);
  s.metrics = std::make_shared<metrics::Metrics>();
  return s;
}

AppState AppState::with_reranker(std::shared_ptr<const embed::Reranker> reranker_in) const {
  AppState s = *this;
  s.reranker = std::move(reranker_in);
  return s;
}

AppState AppState::with_ingest(std::shared_ptr<const ingest::IngestState> ingest_in) const {
  AppState s = *this;
  s.ingest = std::move(ingest_in);
  return s;
}

}  // namespace morvane::remote::state
