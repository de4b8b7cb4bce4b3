#include "embed/tokenizer/json_reader.h"

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/util/json.h"

namespace morvane::embed::tokenizer {

namespace {

constexpr int MAX_POWER_OF_TEN = 308;
// Exponent digits beyond this are saturated: the value is 0 or out of range
// long before.
constexpr int64_t EXPONENT_LIMIT = 1'000'000'000;

// The doubles nearest 10^0 .. 10^308.
const std::array<double, MAX_POWER_OF_TEN + 1>& powers_of_ten() {
  static const std::array<double, MAX_POWER_OF_TEN + 1> table = [] {
    std::array<double, MAX_POWER_OF_TEN + 1> t{};
    for (int i = 0; i <= MAX_POWER_OF_TEN; ++i) {
      t[static_cast<std::size_t>(i)] = std::strtod(("1e" + std::to_string(i)).c_str(), nullptr);
    }
    return t;
  }();
  return table;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Collects the document through nlohmann's own DOM builder, swapping in the
// reference's reading of each non-integer number.
class TokenizerJsonSax {
 public:
  using Json = nlohmann::json;
  explicit TokenizerJsonSax(Json& root) : dom_(root, /*allow_exceptions=*/false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t, const std::string& text) {
    const std::optional<double> v = read_json_float(text);
    return v && dom_.number_float(*v, text);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(std::string& k) { return dom_.key(k); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool enter() {
    if (depth_ >= util::MAX_JSON_DEPTH - 1) return false;
    ++depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  std::size_t depth_ = 0;
};

}  // namespace

std::optional<double> read_json_float(std::string_view text) {
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  uint64_t significand = 0;
  int64_t exponent = 0;
  bool full = false;  // the significand took all the digits it can hold
  auto take = [&](char c, bool fraction) {
    const auto digit = static_cast<uint64_t>(c - '0');
    if (!full && significand <= (UINT64_MAX - digit) / 10) {
      significand = significand * 10 + digit;
      if (fraction) --exponent;
    } else {
      full = true;
      if (!fraction) ++exponent;
    }
  };
  for (; i < text.size() && is_digit(text[i]); ++i) take(text[i], false);
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    for (++i; i < text.size() && is_digit(text[i]); ++i) take(text[i], true);
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) exp_negative = text[i++] == '-';
    int64_t e = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) e = std::min(EXPONENT_LIMIT, e * 10 + (text[i] - '0'));
    exponent += exp_negative ? -e : e;
  }
  const auto& pow10 = powers_of_ten();
  double f = static_cast<double>(significand);
  while (true) {
    const int64_t magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude <= MAX_POWER_OF_TEN) {
      if (exponent >= 0) {
        f *= pow10[static_cast<std::size_t>(magnitude)];
      } else {
        f /= pow10[static_cast<std::size_t>(magnitude)];
      }
      break;
    }
    if (f == 0.0) break;
    if (exponent > 0) return std::nullopt;
    f /= pow10[MAX_POWER_OF_TEN];
    exponent += MAX_POWER_OF_TEN;
  }
  if (std::isinf(f)) return std::nullopt;
  return negative ? -f : f;
}

std::optional<nlohmann::json> parse_tokenizer_json(std::string_view text) {
  nlohmann::json root;
  TokenizerJsonSax sax(root);
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &sax)) return std::nullopt;
  return root;
}

}  // namespace morvane::embed::tokenizer
