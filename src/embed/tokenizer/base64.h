// Standard base64 (with padding), as tokenizer.json stores the precompiled
// character map.
#pragma once

#include <string>
#include <string_view>

namespace morvane::embed::tokenizer {

// Throws morvane::Error on a character outside the alphabet or a bad length.
std::string base64_decode(std::string_view text);

}  // namespace morvane::embed::tokenizer
