// JSON text in the system's layout. nlohmann::json sorts object keys in byte
// order, as the system writes them; this writer fixes the number layout:
// shortest round-trip digits, plain decimal for 1e-5 <= |x| < 1e16, exponent
// form otherwise ("5e-6", "1e16"), whole floats keep ".0", non-finite is null.
#pragma once

#include <cmath>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Strings are escaped as serde_json does: \" \\ \n \r \t \b \f, other
// control characters as \u00XX (lower-case hex); '/', DEL and non-ASCII are
// written raw. A string (or key) holding invalid UTF-8 is written lossily
// (U+FFFD) instead of throwing. Integers print as integers, floats with
// format_json_number. All functions are pure and thread-safe.

// Compact text: no spaces ({"a":1,"b":[1,2]}).
std::string json_compact(const Json& value);
std::string json_compact(const OrderedJson& value);

// Pretty text: two-space indentation, "key": value, [] and {} for empty
// containers, no trailing newline.
std::string json_pretty(const Json& value);
std::string json_pretty(const OrderedJson& value);

// The text of one float in the system's layout ("0.00001", "1.0", "5e-6").
// A 32-bit float is widened to double first by the caller.
std::string format_json_number(double value);

// A number as a JSON value: a finite value as it is (a 32-bit float is
// widened exactly, so 0.1f stays 0.10000000149011612), anything else null.
inline Json float_json(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Containers nested deeper than this are refused by parse_json, as
// serde_json's recursion limit refuses them (127 levels pass, 128 do not);
// it also keeps the recursive writer's stack small.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// Parses JSON text. Returns nullopt on a syntax error or nesting of
// MAX_JSON_DEPTH levels or more. When `reject_duplicate_keys` is set, an
// object with a repeated key is an error too (nlohmann would keep the last
// one). A leading UTF-8 BOM is accepted;
// non-negative integers parse as unsigned, "5.0" as a float.
std::optional<Json> parse_json(std::string_view text, bool reject_duplicate_keys = false);

// parse_json keeping the document's key order (for files whose layout fixes
// an order).
std::optional<OrderedJson> parse_ordered_json(std::string_view text, bool reject_duplicate_keys = false);

}  // namespace morvane::util
