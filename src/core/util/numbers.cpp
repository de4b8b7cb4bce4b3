/*
 * Converts text to floats and integers, and doubles to fixed-point text. The parsers take the sign
 * off first and must consume the entire input, returning nullopt otherwise. Floats pass a grammar
 * check that also yields a decimal magnitude, which parse_float needs to turn an out-of-range
 * result into infinity or zero. Integers share one digits-only helper and reject values out of
 * range instead of saturating.
 */
#include "core/util/numbers.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "core/util/text.h"

namespace morvane::util {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Checks the decimal grammar (Digit+ | Digit+ '.' Digit* | Digit* '.' Digit+)
// ('e' Sign? Digit+)? over the whole of `s` (no sign), and returns the
// decimal exponent of the first significant digit (0 for "1", -1 for "0.1";
// saturated), used to tell overflow from underflow. nullopt when `s` does not
// follow the grammar.
struct DecimalShape {
  long long magnitude;  // decimal exponent of the leading significant digit
  // When set, `magnitude` holds no more than the written exponent and must not be used;
  // parse_float returns zero before reading it.
  bool all_zero;
};

// For "0012.5e3" the first nonzero digit is at index 2 of 4 integer digits, so first_sig is 4 - 1
// - 2 = 1; adding the exponent 3 gives magnitude 4, as 12500 is 1.25e4.
std::optional<DecimalShape> check_decimal(std::string_view s) {
  std::size_t i = 0;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  long long first_sig = 0;  // position relative to the point: 0 = units digit
  bool found_sig = false;
  while (i < s.size() && is_digit(s[i])) {
    if (!found_sig && s[i] != '0') {
      found_sig = true;
      first_sig = static_cast<long long>(int_digits);  // fixed up below
    }
    ++int_digits;
    ++i;
  }
  if (found_sig) first_sig = static_cast<long long>(int_digits) - 1 - first_sig;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) {
      if (!found_sig && s[i] != '0') {
        found_sig = true;
        // In "0.05" one fraction digit precedes the 5, giving -1 - 1 = -2.
        first_sig = -static_cast<long long>(frac_digits) - 1;
      }
      ++frac_digits;
      ++i;
    }
  }
  // Rejects "", "." and "e5"; a digit on either side of the point is enough, so "5." and ".5"
  // pass.
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  long long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      neg = s[i] == '-';
      ++i;
    }
    if (i >= s.size() || !is_digit(s[i])) return std::nullopt;
    while (i < s.size() && is_digit(s[i])) {
      // Stops accumulating at a billion so that a long exponent cannot overflow, while the loop
      // still consumes its digits for the grammar check.
      if (exp < 1'000'000'000LL) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  if (i != s.size()) return std::nullopt;
  return DecimalShape{first_sig + exp, !found_sig};
}

template <typename T>
std::optional<T> parse_float(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  const T sign = negative ? T(-1) : T(1);
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return sign * std::numeric_limits<T>::infinity();
  }
  if (ascii_iequals(body, "nan")) {
    return negative ? -std::numeric_limits<T>::quiet_NaN() : std::numeric_limits<T>::quiet_NaN();
  }
  // from_chars accepts a leading minus of its own, so without this check "--1" would pass once the
  // first sign is removed.
  const auto shape = check_decimal(body);
  if (!shape) return std::nullopt;
  // Multiplying by the sign keeps "-0" as negative zero. A zero mantissa is zero whatever its
  // exponent.
  if (shape->all_zero) return sign * T(0);
  T value{};
  const auto res = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code and leaves `value` unset. As a
    // double, "1e400" has magnitude 400 and becomes infinity, while "1e-400" becomes zero.
    return shape->magnitude > 0 ? sign * std::numeric_limits<T>::infinity() : sign * T(0);
  }
  if (res.ec != std::errc() || res.ptr != body.data() + body.size()) return std::nullopt;
  return sign * value;
}

// Decimal digits only, after the sign has been taken off.
template <typename T>
std::optional<T> parse_digits(std::string_view s) {
  // Also covers a lone sign, which the callers have already stripped.
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
  }
  T value{};
  const auto res = std::from_chars(s.data(), s.data() + s.size(), value);
  // A value too large for T ends here: "4294967296" is nullopt for 32 bits.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::optional<float> parse_f32(std::string_view s) { return parse_float<float>(s); }
std::optional<double> parse_f64(std::string_view s) { return parse_float<double>(s); }

// Only a plus is stripped, so even "-0" is refused.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return parse_digits<std::uint64_t>(s);
}

std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  return parse_digits<std::uint32_t>(s);
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Parse the magnitude unsigned so that INT64_MIN fits.
  const auto magnitude = parse_digits<std::uint64_t>(s);
  if (!magnitude) return std::nullopt;
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    if (*magnitude > max + 1) return std::nullopt;
    // Returned directly because the magnitude 9223372036854775808 has no positive int64_t
    // counterpart to negate.
    if (*magnitude == max + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > max) return std::nullopt;
  return static_cast<std::int64_t>(*magnitude);
}

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // printf treats a negative precision as absent and would print six decimals.
  if (decimals < 0) decimals = 0;
  char small[64];
  const int n = std::snprintf(small, sizeof small, "%.*f", decimals, value);
  if (n < 0) return {};
  // `n` excludes the terminating NUL, so a length of exactly 64 did not fit. Large values take the
  // second pass: 1e300 with 2 decimals needs 304 characters.
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  // One extra byte for the NUL that snprintf writes; the resize below drops it.
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", decimals, value);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace morvane::util
