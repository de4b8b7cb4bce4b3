/*
 * Decodes base64 by shifting six bits a character into an accumulator and taking a byte out once
 * eight have gathered.
 */
#include "embed/tokenizer/base64.h"

#include "embed/tokenizer/json_read.h"

namespace morvane::embed::tokenizer {

std::string base64_decode(std::string_view text) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One left-over character holds six bits, too few for a byte.
  if (text.size() % 4 == 1) load_error("base64 text has a bad length");
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) load_error("base64 text holds a bad character");
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      // For "TQ", 19 and 16 make 1232; shifted right by 4 that is 77, 'M', and four bits stay
      // unused.
      out.push_back(static_cast<char>((acc >> bits) & 0xFFu));
    }
  }
  return out;
}

}  // namespace morvane::embed::tokenizer
