/*
 * Writes nlohmann JSON values as text and parses text under limits on nesting and, on request,
 * repeated keys. For writing, dump starts a Writer that walks the value recursively and appends to
 * one string, with strings going through append_json_string and floating-point numbers through
 * format_json_number. For parsing, a callback watches each container and key while the library
 * builds the value, and can refuse the whole document. The templates serve both Json and
 * OrderedJson, so a change to them affects both types.
 */
#include "core/util/json.h"

#include <charconv>
#include <cmath>
#include <set>
#include <vector>

#include "core/util/utf8.h"

namespace morvane::util {
namespace {

constexpr char HEX[] = "0123456789abcdef";

// serde_json's string escaping: the two-character escapes it knows, other
// control characters as \u00XX (lower-case hex); '/', DEL and non-ASCII raw.
void append_json_string(std::string& out, std::string_view raw) {
  // Owns the repaired text that s may point into, so it must live as long as the loop; valid input
  // is used in place without a copy.
  std::string lossy;
  std::string_view s = raw;
  if (!is_valid_utf8(raw)) {
    lossy = to_utf8_lossy(raw);
    s = lossy;
  }
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of unescaped bytes
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      default: break;
    }
    // c is unsigned, so the bytes of multi-byte characters are 0x80 or more and stay in the run,
    // which copies such characters whole.
    if (esc == nullptr && c >= 0x20) continue;
    // The pending run goes out before the escape. For the three bytes a"b, the run "a" is flushed
    // at i = 1, the escaped quote follows, and run moves to 2.
    out.append(s.substr(run, i - run));
    if (esc != nullptr) {
      out += esc;
    } else {
      out += "\\u00";
      out.push_back(HEX[c >> 4]);
      out.push_back(HEX[c & 0xF]);
    }
    run = i + 1;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

// Appends a value to a string by recursion. The string is held by reference and must outlive the
// writer; depth is the nesting level of the current value and only affects indentation.
template <typename J>
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void write(const J& v, int depth) {
    switch (v.type()) {
      case nlohmann::detail::value_t::null:
      case nlohmann::detail::value_t::discarded:
        out_ += "null";
        break;
      case nlohmann::detail::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        break;
      case nlohmann::detail::value_t::number_integer:
        out_ += std::to_string(v.template get<std::int64_t>());
        break;
      case nlohmann::detail::value_t::number_unsigned:
        // Unsigned values are read as such because those above the int64_t maximum would not
        // survive the signed branch.
        out_ += std::to_string(v.template get<std::uint64_t>());
        break;
      case nlohmann::detail::value_t::number_float:
        out_ += format_json_number(v.template get<double>());
        break;
      case nlohmann::detail::value_t::string:
        append_json_string(out_, v.template get_ref<const typename J::string_t&>());
        break;
      case nlohmann::detail::value_t::binary: {
        // Not produced by the system; written as an array of byte values.
        J arr = J::array();
        for (auto b : v.get_binary()) arr.push_back(static_cast<unsigned>(b));
        write(arr, depth);
        break;
      }
      case nlohmann::detail::value_t::array: {
        // Empty containers stay on one line in pretty mode too, so the code below can count on at
        // least one item.
        if (v.empty()) {
          out_ += "[]";
          break;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& item : v) {
          if (!first) out_.push_back(',');
          first = false;
          newline(depth + 1);
          write(item, depth + 1);
        }
        // Items sit one level deeper than the closing bracket: a pretty [1] at depth 0 is "[", a
        // line with two spaces and 1, then "]" at the margin.
        newline(depth);
        out_.push_back(']');
        break;
      }
      case nlohmann::detail::value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          break;
        }
        out_.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_.push_back(',');
          first = false;
          newline(depth + 1);
          append_json_string(out_, it.key());
          out_ += pretty_ ? ": " : ":";
          write(it.value(), depth + 1);
        }
        newline(depth);
        out_.push_back('}');
        break;
      }
    }
  }

 private:
  void newline(int depth) {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }

  std::string& out_;
  bool pretty_;
};

template <typename J>
std::string dump(const J& value, bool pretty) {
  std::string out;
  Writer<J>(out, pretty).write(value, 0);
  return out;
}

template <typename J>
std::optional<J> parse(std::string_view text, bool reject_duplicate_keys) {
  // One set of keys per open container (arrays get an unused one so the
  // stack follows the nesting); its size is the nesting depth.
  std::vector<std::set<std::string>> keys;
  bool rejected = false;
  auto callback = [&](int /*depth*/, nlohmann::detail::parse_event_t event, J& parsed) {
    using E = nlohmann::detail::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // The size is the number of containers already open, so a limit of 4 would allow three
        // nested containers and refuse the fourth.
        if (keys.size() >= MAX_JSON_DEPTH - 1) rejected = true;
        keys.emplace_back();
        break;
      case E::object_end:
      case E::array_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key:
        // insert reports false for a key the innermost open object already holds. Each object has
        // its own set, so {"a":{"a":1}} passes while {"a":1,"a":2} is refused.
        if (reject_duplicate_keys && !keys.empty() &&
            !keys.back().insert(parsed.template get<std::string>()).second) {
          rejected = true;
        }
        break;
      case E::value:
        break;
    }
    return !rejected;  // stop building once the document is refused
  };
  J v = J::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  // A syntax error comes back as a discarded value, not as an exception. The flag is tested as
  // well because a callback that returns false only filters values out of the result.
  if (v.is_discarded() || rejected) return std::nullopt;
  return v;
}

}  // namespace

std::string format_json_number(double value) {
  if (!std::isfinite(value)) return "null";
  // Zero lies below the plain-notation range and would come out as "0e0"; its sign is kept.
  if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t epos = sci.find('e');
  std::string_view mantissa = sci.substr(0, epos);
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.remove_prefix(1);
  // The digits without the point, to be placed again below: 12.5 arrives as "1.25e+01" and gives
  // digits "125" and exponent 1.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(epos + 1);
  // from_chars does not accept a leading plus sign.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

  std::string out;
  if (negative) out.push_back('-');
  const double magnitude = std::fabs(value);
  if (magnitude >= 1e-5 && magnitude < 1e16) {
    if (exponent >= 0) {
      // The number of digits before the point. For 1500, digits "15" are padded to length 4 and
      // give "1500.0"; for 12.5, "125" is split after 2 digits.
      const auto int_len = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= int_len) {
        out += digits;
        out.append(int_len - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, int_len);
        out.push_back('.');
        out.append(digits, int_len, std::string::npos);
      }
    } else {
      out += "0.";
      // The point is followed by one zero fewer than the negative exponent: 0.0025 is 2.5e-03, so
      // two zeros precede "25".
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    }
  } else {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    // to_string adds no plus sign or zero padding, so the results read "1e16" and "1.5e-7".
    out += std::to_string(exponent);
  }
  return out;
}

std::string json_compact(const Json& value) { return dump(value, false); }
std::string json_compact(const OrderedJson& value) { return dump(value, false); }
std::string json_pretty(const Json& value) { return dump(value, true); }
std::string json_pretty(const OrderedJson& value) { return dump(value, true); }

// The text "null" gives a value that holds null, whereas nullopt means the text was refused.
std::optional<Json> parse_json(std::string_view text, bool reject_duplicate_keys) {
  return parse<Json>(text, reject_duplicate_keys);
}

std::optional<OrderedJson> parse_ordered_json(std::string_view text, bool reject_duplicate_keys) {
  return parse<OrderedJson>(text, reject_duplicate_keys);
}

}  // namespace morvane::util
