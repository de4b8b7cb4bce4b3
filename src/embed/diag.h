// One-line diagnostics of the brain on standard error ("morvane-brain: ...").
#pragma once

#include <string_view>

namespace morvane::embed {

// Writes `line` and a line break to standard error with one write call, so
// lines of concurrent threads never interleave. Never fails.
void print_brain_line(std::string_view line);

}  // namespace morvane::embed
