// JSON text in the system's layout. nlohmann::json sorts object keys in byte
// order, as the system writes them; this writer fixes the number layout:
// shortest round-trip digits, plain decimal for 1e-5 <= |x| < 1e16, exponent
// form otherwise ("5e-6", "1e16"), whole floats keep ".0", non-finite is null.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::util {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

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

// Parses JSON text. Returns nullopt on a syntax error. When
// `reject_duplicate_keys` is set, an object with a repeated key is an error
// too (nlohmann would keep the last one).
std::optional<Json> parse_json(std::string_view text, bool reject_duplicate_keys = false);

}  // namespace morvane::util
