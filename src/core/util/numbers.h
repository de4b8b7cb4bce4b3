// Number parsing and fixed-decimal printing in the system's grammar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::util {

// Float grammar: optional sign (including '+'), digits, optional fraction,
// optional exponent, or "inf" / "infinity" / "nan" in any case. No
// whitespace, no hex, no "nan(...)". Overflow gives +-inf, underflow +-0.
// The whole text must be consumed; nullopt otherwise.
std::optional<float> parse_f32(std::string_view s);
std::optional<double> parse_f64(std::string_view s);

// Unsigned integers: optional '+', decimal digits only, range-checked.
std::optional<std::uint64_t> parse_u64(std::string_view s);
std::optional<std::uint32_t> parse_u32(std::string_view s);
std::optional<std::int64_t> parse_i64(std::string_view s);

// Fixed decimals as "{:.N}" prints a float: the exact value rounded
// half-to-even; NaN prints "NaN", infinities "inf" / "-inf".
std::string format_fixed(double value, int decimals);

}  // namespace morvane::util
