// Reading environment switches: a value that is not valid UTF-8 counts as
// unset. Reads only; thread-safe as long as nobody calls setenv concurrently.
#pragma once

#include <optional>
#include <string>

namespace morvane::embed {

std::optional<std::string> env_text(const char* name);

}  // namespace morvane::embed
