/*
 * Trims, splits, lower-cases and quotes UTF-8 text. Trimming and splitting match White_Space on
 * the encoded bytes without decoding them, and hand back views into the caller's text, which must
 * outlive the result. Full lower-casing and debug quoting first turn ill-formed input into a lossy
 * copy, then ask ICU for case mappings and character properties.
 */
#include "core/util/text.h"

#include <unicode/uchar.h>
#include <unicode/ucasemap.h>

#include <memory>

#include "core/util/error.h"
#include "core/util/utf8.h"

namespace morvane::util {
namespace {

// Length in bytes of the White_Space character starting at s[i], or 0. Works
// byte-wise, so it is safe on ill-formed input too (a continuation byte never
// starts a match).
std::size_t whitespace_len_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  const std::size_t rest = s.size() - i;
  // The two-byte characters, U+0085 and U+00A0, come before the three-byte length check below, so
  // that one standing at the very end of the text is still recognised.
  if (b0 == 0xC2 && rest >= 2) {
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  // A sequence cut off by the end of the text is no match; this also keeps the reads of s[i + 1]
  // and s[i + 2] in range.
  if (rest < 3) return 0;
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  const auto b2 = static_cast<unsigned char>(s[i + 2]);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
  if (b0 == 0xE2) {
    if (b1 == 0x80) {
      // U+2000-200A, U+2028, U+2029, U+202F
      if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
      return 0;
    }
    if (b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
  }
  return 0;
}

// Length of the White_Space character ending at s[end-1], or 0.
std::size_t whitespace_len_before(std::string_view s, std::size_t end) {
  // Each probe cuts the view at `end` and accepts a match only if its length reaches exactly to
  // `end`. For text ending in U+3000 (E3 80 80), the probes one and two bytes back land on
  // continuation bytes and fail, and the third returns 3.
  if (end >= 1 && whitespace_len_at(s.substr(0, end), end - 1) == 1) return 1;
  if (end >= 2 && whitespace_len_at(s.substr(0, end), end - 2) == 2) return 2;
  if (end >= 3 && whitespace_len_at(s.substr(0, end), end - 3) == 3) return 3;
  return 0;
}

// Rust's notion of a printable character: not in the general categories
// Zs (except the space), Zl, Zp, Cc, Cf, Cs, Co or Cn.
bool is_printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
      return false;
    default:
      return true;
  }
}

void append_unicode_escape(std::string& out, char32_t cp) {
  static constexpr char HEX[] = "0123456789abcdef";
  out += "\\u{";
  bool started = false;
  // Walks six hex digits from the highest down, skipping leading zeros. U+001B has zeros until
  // shift 4, which writes `1`, and shift 0 then writes `b`. The `shift == 0` test guarantees at
  // least one digit.
  for (int shift = 20; shift >= 0; shift -= 4) {
    const unsigned digit = (cp >> shift) & 0xF;
    if (digit != 0 || started || shift == 0) {
      out.push_back(HEX[digit]);
      started = true;
    }
  }
  out.push_back('}');
}

}  // namespace

// The same set as the byte patterns in whitespace_len_at; change both together, or code points and
// encoded text will be judged differently.
bool is_unicode_whitespace(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = whitespace_len_at(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t n = whitespace_len_before(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0;
  std::size_t start = 0;
  bool in_piece = false;
  while (i < s.size()) {
    const std::size_t n = whitespace_len_at(s, i);
    if (n > 0) {
      // Only the first White_Space after a piece closes it. In "a  b" the second space finds
      // in_piece false, so no empty piece is added.
      if (in_piece) pieces.push_back(s.substr(start, i - start));
      in_piece = false;
      i += n;
    } else {
      if (!in_piece) start = i;
      in_piece = true;
      ++i;  // byte-wise: continuation bytes never start White_Space
    }
  }
  // A piece that runs to the end of the text has no White_Space after it to close it in the loop.
  if (in_piece) pieces.push_back(s.substr(start));
  return pieces;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Equal lengths are also what keeps b[i] in range below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string full_lower(std::string_view s) {
  const std::string valid = is_valid_utf8(s) ? std::string(s) : to_utf8_lossy(s);
  if (valid.empty()) return valid;
  UErrorCode status = U_ZERO_ERROR;
  // The root locale: no Turkish or Lithuanian tailoring.
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) throw Error(std::string("full_lower: ") + u_errorName(status));
  // Lower-casing can grow text (U+0130 is 2 bytes, its lower case 3).
  std::string out(valid.size() * 3 / 2 + 16, '\0');
  // Two passes are enough: on overflow ICU still returns the full length needed, so the second
  // pass gets a buffer of that size plus one byte for the terminator. Status is reset each time
  // because ICU does nothing when handed a failure code.
  for (int attempt = 0; attempt < 2; ++attempt) {
    status = U_ZERO_ERROR;
    const int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()),
                                           valid.data(), static_cast<int32_t>(valid.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    // A result that fills the buffer exactly has no room for a terminator, but it is complete,
    // since n gives its length.
    if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) {
      throw Error(std::string("full_lower: ") + u_errorName(status));
    }
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  throw Error("full_lower: buffer overflow");
}

std::string debug_quote(std::string_view s) {
  // `lossy` stays empty for valid input, and the next line then reads `s` in place instead of a
  // copy.
  const std::string lossy = is_valid_utf8(s) ? std::string() : to_utf8_lossy(s);
  const std::string_view text = lossy.empty() ? s : std::string_view(lossy);
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    // Advances pos past the character, so start to pos spans its bytes for the verbatim append
    // below. The result is dereferenced unchecked, which relies on `text` being valid UTF-8 and
    // pos being before its end.
    const char32_t cp = *next_scalar(text, pos);
    switch (cp) {
      // In these cases `continue` goes on with the while loop, so a character that got a short
      // escape is not written again below.
      case U'\0': out += "\\0"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\\': out += "\\\\"; continue;
      case U'"': out += "\\\""; continue;
      default: break;
    }
    if (cp >= 0x20 && cp < 0x7F) {
      out.push_back(static_cast<char>(cp));
    } else if (u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND) || !is_printable(cp)) {
      append_unicode_escape(out, cp);
    } else {
      out.append(text.substr(start, pos - start));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace morvane::util
