/*
 * Copies an environment value into an owned string, so the result outlives later changes to the
 * environment.
 */
#include "embed/env.h"

#include <cstdlib>

#include "core/util/utf8.h"

namespace morvane::embed {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!util::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace morvane::embed
