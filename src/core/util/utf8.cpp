/*
 * Checks, repairs, builds and cuts UTF-8 text. The validity check and the lossy decoder share one
 * scanner, whose signed result says both whether the bytes at a position are well formed and how
 * far to step, so the decoder moves on even over bad bytes. The counting and cutting functions do
 * not validate: they only tell continuation bytes (10xxxxxx) from all others.
 */
#include "core/util/utf8.h"

#include <cstdint>

namespace morvane::util {
namespace {

// The well-formed byte sequences of Unicode Table 3-7. For a lead byte,
// returns the total length of the sequence and the allowed range of the
// second byte; length 0 means the byte cannot start a sequence.
struct LeadInfo {
  int length;
  unsigned char lo;
  unsigned char hi;
};

LeadInfo lead_info(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // excludes surrogates
  if (b == 0xF0) return {4, 0x90, 0xBF};  // excludes overlongs
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // <= U+10FFFF
  // 80..BF are continuation bytes, C0 and C1 could only start overlong forms, and F5 upward would
  // pass U+10FFFF.
  return {0, 0, 0};
}

// Length of the well-formed sequence at `pos`, or the negated length of the
// maximal ill-formed subpart there (at least 1 byte).
int sequence_at(std::string_view s, std::size_t pos) {
  const auto b = static_cast<unsigned char>(s[pos]);
  const LeadInfo info = lead_info(b);
  if (info.length == 1) return 1;
  if (info.length == 0) return -1;
  std::size_t i = 1;
  for (; i < static_cast<std::size_t>(info.length); ++i) {
    if (pos + i >= s.size()) return -static_cast<int>(i);
    const auto c = static_cast<unsigned char>(s[pos + i]);
    const unsigned char lo = i == 1 ? info.lo : 0x80;
    const unsigned char hi = i == 1 ? info.hi : 0xBF;
    // The byte that breaks the sequence is left out of the length, so the lossy decoder looks at
    // it afresh: E2 82 41 gives -2, and the 41 survives as 'A'.
    if (c < lo || c > hi) return -static_cast<int>(i);
  }
  return info.length;
}

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    // Fast path over ASCII.
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const int n = sequence_at(s, pos);
    if (n < 0) return false;
    pos += static_cast<std::size_t>(n);
  }
  return true;
}

std::string to_utf8_lossy(std::string_view s) {
  std::string out;
  // Only a first guess: a lone bad byte becomes three, so the output can outgrow the input.
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const int n = sequence_at(s, pos);
    if (n > 0) {
      out.append(s.substr(pos, static_cast<std::size_t>(n)));
      pos += static_cast<std::size_t>(n);
    } else {
      out.append(REPLACEMENT);
      pos += static_cast<std::size_t>(-n);
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Must come before the branches: it keeps the last one within 21 bits, so its lead byte stays in
  // F0..F4.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t count_scalars(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string_view take_scalars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte of scalar n + 1, which keeps the continuation bytes of the nth.
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::string_view truncate_at_char_boundary(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is readable, as the text is longer than max_bytes here. Cutting E2 82 AC at 2 steps
  // back to 0 and gives an empty view.
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace morvane::util
