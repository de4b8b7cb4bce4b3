#include "remote/auth.h"

#include <cstdint>

#include "core/util/text.h"

namespace morvane::remote::auth {

namespace {

// Hides a value from the optimiser so that the comparison loops below cannot
// be turned into early-exit code.
inline std::uint8_t barrier(std::uint8_t v) {
  asm volatile("" : "+r"(v));
  return v;
}

// ORs the match of `presented` against every token of `list`; never stops at
// the first match.
std::uint8_t matches_any(std::string_view presented, const std::vector<std::string>& list) {
  std::uint8_t any = 0;
  for (const std::string& stored : list) any = barrier(any | (constant_time_eq(presented, stored) ? 1 : 0));
  return any;
}

std::optional<std::string_view> usable(std::optional<std::string_view> token) {
  if (!token) return std::nullopt;
  std::string_view t = util::trim(*token);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

bool constant_time_eq(std::string_view presented, std::string_view stored) {
  if (presented.size() != stored.size()) return false;
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < presented.size(); ++i) {
    diff = barrier(diff | static_cast<std::uint8_t>(presented[i] ^ stored[i]));
  }
  return barrier(diff) == 0;
}

AuthDecision check(const AuthConfig& config, std::string_view repo, std::optional<std::string_view> token) {
  const auto t = usable(token);
  if (!t) return AuthDecision::Unauthorized;
  if (matches_any(*t, config.global)) return AuthDecision::Allowed;
  if (auto it = config.per_repo.find(repo); it != config.per_repo.end()) {
    if (matches_any(*t, it->second)) return AuthDecision::Allowed;
  }
  // Scan everything, so that a token valid for another repository is told
  // apart from one no list holds.
  std::uint8_t known = matches_any(*t, config.global);
  for (const auto& [id, list] : config.per_repo) known = barrier(known | matches_any(*t, list));
  return known ? AuthDecision::Forbidden : AuthDecision::Unauthorized;
}

bool is_global_token(const AuthConfig& config, std::optional<std::string_view> token) {
  const auto t = usable(token);
  return t && matches_any(*t, config.global) != 0;
}

}  // namespace morvane::remote::auth
