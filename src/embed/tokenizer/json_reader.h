// Reading tokenizer files with the number semantics of the JSON reader the
// reference tokenizer uses.
//
// That reader does not round every decimal number correctly: it gathers at
// most the digits that fit a 64-bit unsigned integer, converts them to a
// double and scales by one power of ten. For about one score in seven of a
// real Unigram vocabulary the result is one unit in the last place away
// from the correctly rounded value, and where segmentations nearly tie that
// difference decides which one wins, so scores must be read the same way.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace morvane::embed::tokenizer {

// The value of the JSON number text `text` (sign, digits, optional fraction
// and exponent; '.' or ',' as the decimal point) as the reference's reader
// computes it: the significand holds the leading digits while they fit
// 64 bits unsigned (further integer digits only raise the exponent, further
// fraction digits are dropped), is converted to the nearest double, then
// multiplied or divided by the double nearest 10^|exponent| (by 1e308 first,
// as often as needed, for exponents below -308). Returns nullopt when the
// value overflows to infinity, which that reader refuses.
std::optional<double> read_json_float(std::string_view text);

// Parses a tokenizer file as util::parse_json does (nullopt on a syntax
// error or nesting of util::MAX_JSON_DEPTH levels or more; a leading BOM is
// accepted), with every number that is not an integer read by
// read_json_float.
std::optional<nlohmann::json> parse_tokenizer_json(std::string_view text);

}  // namespace morvane::embed::tokenizer
