/*
 * Reads JSON in two passes over the same text and serves values from it without building a tree.
 * nlohmann's parser first checks the text and counts its values; build() then lays down one tape
 * entry per value, keys included, in text order. A container's entry holds the index just past its
 * contents, which lets lookups step over whole subtrees. Numbers and strings stay as raw text and
 * are converted at each read, so a Json is a light handle that needs its JsonDoc alive.
 */
#include "embed/tokenizer/json_reader.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "core/util/json.h"
#include "core/util/utf8.h"

namespace morvane::embed::tokenizer {

namespace {

constexpr int MAX_POWER_OF_TEN = 308;
// Exponent digits beyond this are saturated: the value is 0 or out of range
// long before.
constexpr int64_t EXPONENT_LIMIT = 1'000'000'000;

// The doubles nearest 10^0 .. 10^308.
const std::array<double, MAX_POWER_OF_TEN + 1>& powers_of_ten() {
  // Built once, on first use. Each power is parsed from its own text because repeated
  // multiplication by ten would pile up rounding errors.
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

// The validating pass: nlohmann's parser decides what is JSON (so the
// accepted set stays that of the reader used before), nothing is kept but
// the count of values, which sizes the tape exactly.
class CountingSax {
 public:
  using Json = nlohmann::json;
  std::size_t values = 0;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(Json::number_integer_t) { return value(); }
  bool number_unsigned(Json::number_unsigned_t) { return value(); }
  // Integers too large for 64 bits arrive here too. A number out of a double's range ends the
  // parse, so the fallback of 0.0 in read_number() does not hide one.
  bool number_float(Json::number_float_t, const std::string& text) {
    return read_json_float(text).has_value() && value();
  }
  bool string(std::string&) { return value(); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return enter(); }
  // A key has a tape entry of its own: {"a":1} counts three, for the object, the key and the
  // number.
  bool key(std::string&) { return value(); }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) { return enter(); }
  bool end_array() {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool value() {
    ++values;
    return true;
  }
  bool enter() {
    // Returning false stops the parser, so at most MAX_JSON_DEPTH - 1 containers can be open at
    // once.
    if (depth_ >= util::MAX_JSON_DEPTH - 1) return false;
    ++depth_;
    return value();
  }
  std::size_t depth_ = 0;
};

// Tags share a 32-bit field with the payload and must fit its low four bits. They start at 1, so a
// zero field maps to Type::None.
enum Tag : uint32_t { NULL_TAG = 1, FALSE_TAG, TRUE_TAG, NUMBER_TAG, STRING_TAG, ARRAY_TAG, OBJECT_TAG };

Json::Type type_of_tag(uint32_t tag) {
  switch (tag) {
    case NULL_TAG: return Json::Type::Null;
    case FALSE_TAG: return Json::Type::False;
    case TRUE_TAG: return Json::Type::True;
    case NUMBER_TAG: return Json::Type::Number;
    case STRING_TAG: return Json::Type::String;
    case ARRAY_TAG: return Json::Type::Array;
    case OBJECT_TAG: return Json::Type::Object;
    default: return Json::Type::None;
  }
}

// How the reference's reader classifies a number text: an integer that
// fits 64 bits (signed when negative, else unsigned), or a float.
enum class NumberKind { Signed, Unsigned, Float };

// kind says which of the three values is set; the others stay zero.
struct NumberValue {
  NumberKind kind;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0.0;
};

NumberValue read_number(std::string_view text) {
  NumberValue v{NumberKind::Float};
  const bool is_integer = text.find_first_of(".eE") == std::string_view::npos;
  if (is_integer) {
    // strtoll() and strtoull() need a terminated string, which a view into the text is not. They
    // set errno on overflow but do not clear it, hence the reset. 18446744073709551616 overflows
    // and falls through to the float branch.
    const std::string s(text);
    errno = 0;
    char* end = nullptr;
    if (!s.empty() && s[0] == '-') {
      const long long x = std::strtoll(s.c_str(), &end, 10);
      // "-0" is the float -0.0 to the reference's reader, so no id.
      if (errno == 0 && end == s.c_str() + s.size() && x != 0) {
        v.kind = NumberKind::Signed;
        v.i = x;
        return v;
      }
    } else {
      const unsigned long long x = std::strtoull(s.c_str(), &end, 10);
      if (errno == 0 && end == s.c_str() + s.size()) {
        v.kind = NumberKind::Unsigned;
        v.u = x;
        return v;
      }
    }
  }
  v.f = read_json_float(text).value_or(0.0);
  return v;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Unescapes the raw text of a string the parser accepted (so every escape
// is well formed and surrogates come in pairs).
void unescape(std::string_view raw, std::string& out) {
  out.reserve(out.size() + raw.size());
  std::size_t i = 0;
  while (i < raw.size()) {
    const std::size_t slash = raw.find('\\', i);
    if (slash == std::string_view::npos) {
      out.append(raw.substr(i));
      break;
    }
    out.append(raw.substr(i, slash - i));
    i = slash + 1;
    const char c = raw[i++];
    switch (c) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto unit = [&] {
          uint32_t u = 0;
          for (int k = 0; k < 4 && i < raw.size(); ++k) u = (u << 4) | static_cast<uint32_t>(hex_value(raw[i++]));
          return u;
        };
        uint32_t cp = unit();
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < raw.size() && raw[i] == '\\' && raw[i + 1] == 'u') {
          i += 2;
          const uint32_t low = unit();
          // Each half of the pair carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 =
          // 0x1F600.
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        util::append_utf8(out, static_cast<char32_t>(cp));
        break;
      }
      default: out.push_back(c); break;  // '"', '\\', '/'
    }
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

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
    // The test keeps significand * 10 + digit within 64 bits. After the first digit that does not
    // fit, later ones are dropped too, even small ones, or they would land in the wrong place. A
    // digit dropped before the point still raises the exponent: 18446744073709551616 is kept as
    // 1844674407370955161 with exponent 1.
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
  // Exponents below -308 are worked off in steps of the largest table entry: 1e-310 is divided by
  // 1e308, then by 100. The loop ends because f reaches zero if the exponent is far lower still.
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
    // Tested before the range check, so that 0e999 is zero and not out of range.
    if (f == 0.0) break;
    if (exponent > 0) return std::nullopt;
    f /= pow10[MAX_POWER_OF_TEN];
    exponent += MAX_POWER_OF_TEN;
  }
  // A power within the table can still overflow the product, as in 2e308.
  if (std::isinf(f)) return std::nullopt;
  return negative ? -f : f;
}

// ---------------------------------------------------------------------------
// JsonDoc

std::unique_ptr<JsonDoc> JsonDoc::parse(std::string_view text) {
  // Offsets take 32 bits, and lengths and indices the 28 bits left beside the tag, so the text
  // must be bounded before build() narrows them. A limit of 2^28 bytes or more would let payloads
  // be cut short.
  if (text.size() > MAX_JSON_DOC_BYTES) return nullptr;
  CountingSax counter;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &counter)) return nullptr;
  std::unique_ptr<JsonDoc> doc(new JsonDoc(text));
  if (!doc->build(counter.values)) return nullptr;
  return doc;
}

// Lays the tape over text the parser has accepted, so the scan needs no
// checks: separators are skipped, each value is one entry.
bool JsonDoc::build(std::size_t values) {
  tape_.reserve(values);
  std::vector<uint32_t> open;  // indices of the containers not yet closed
  std::size_t p = 0;
  // The parser skips a byte order mark, so the scan must as well; its first byte would otherwise
  // reach the default case and fail the build.
  if (text_.size() >= 3 && text_.compare(0, 3, "\xEF\xBB\xBF") == 0) p = 3;
  const std::size_t n = text_.size();
  auto push = [&](uint32_t tag, std::size_t at, std::size_t payload) {
    // The payload is the length in bytes for a scalar and, once closed, the index after the last
    // descendant for a container.
    tape_.push_back(Entry{static_cast<uint32_t>(at), static_cast<uint32_t>(payload << 4) | tag});
  };
  while (p < n) {
    const char c = text_[p];
    if (is_space(c) || c == ',' || c == ':') {
      ++p;
      continue;
    }
    switch (c) {
      case '{':
      case '[':
        open.push_back(static_cast<uint32_t>(tape_.size()));
        push(c == '{' ? OBJECT_TAG : ARRAY_TAG, p, 0);
        ++p;
        break;
      case '}':
      case ']': {
        Entry& e = tape_[open.back()];
        open.pop_back();
        // Fills in the payload left at 0 on opening. For [1,2] at index 0 the tape now has three
        // entries, so the array's payload is 3; an empty container points to the entry right after
        // itself.
        e.aux = (e.aux & 0xFu) | static_cast<uint32_t>(tape_.size() << 4);
        ++p;
        break;
      }
      case '"': {
        // A backslash is skipped together with the byte after it, so an escaped quote does not end
        // the string. The length stored includes both quotes, which raw_string() takes off.
        std::size_t q = p + 1;
        while (q < n && text_[q] != '"') q += text_[q] == '\\' ? 2 : 1;
        push(STRING_TAG, p, q + 1 - p);
        p = q + 1;
        break;
      }
      case 't':
        push(TRUE_TAG, p, 4);
        p += 4;
        break;
      case 'f':
        push(FALSE_TAG, p, 5);
        p += 5;
        break;
      case 'n':
        push(NULL_TAG, p, 4);
        p += 4;
        break;
      default: {
        std::size_t q = p;
        while (q < n && (is_digit(text_[q]) || text_[q] == '-' || text_[q] == '+' || text_[q] == '.' ||
                         text_[q] == 'e' || text_[q] == 'E')) {
          ++q;
        }
        if (q == p) return false;  // cannot happen after the parser's check
        push(NUMBER_TAG, p, q - p);
        p = q;
        break;
      }
    }
  }
  // A count other than the parser's means that the two passes disagree about the text, and the
  // document is refused.
  return !tape_.empty() && open.empty() && tape_.size() == values;
}

Json JsonDoc::at(uint32_t index) const {
  if (index >= tape_.size()) return Json{};
  return Json(this, index, type_of_tag(tape_[index].aux & 0xFu));
}

// ---------------------------------------------------------------------------
// Json

uint32_t Json::next_index() const {
  if (doc_ == nullptr) return index_;
  // One step passes a container's whole subtree; scalars and keys take a single entry.
  if (type_ == Type::Array || type_ == Type::Object) return doc_->payload(index_);
  return index_ + 1;
}

// The text is converted anew at each call, so testing the kind and then getting the value parses
// the number twice.
bool Json::is_number_integer() const {
  return type_ == Type::Number && read_number(doc_->token(index_)).kind != NumberKind::Float;
}

bool Json::is_number_unsigned() const {
  return type_ == Type::Number && read_number(doc_->token(index_)).kind == NumberKind::Unsigned;
}

int64_t Json::get_int64() const {
  if (type_ != Type::Number) return 0;
  const NumberValue v = read_number(doc_->token(index_));
  switch (v.kind) {
    case NumberKind::Signed: return v.i;
    case NumberKind::Unsigned: return static_cast<int64_t>(v.u);
    case NumberKind::Float:
      // Casting a double outside the integer's range is undefined, so such values are clamped,
      // slightly inside the true limits of about 9.22e18. The negated comparison also catches NaN,
      // which gives 0.
      if (!(v.f > -9.2e18)) return v.f < 0 ? std::numeric_limits<int64_t>::min() : 0;
      if (v.f >= 9.2e18) return std::numeric_limits<int64_t>::max();
      return static_cast<int64_t>(v.f);
  }
  return 0;
}

uint64_t Json::get_uint64() const {
  if (type_ != Type::Number) return 0;
  const NumberValue v = read_number(doc_->token(index_));
  switch (v.kind) {
    case NumberKind::Signed: return static_cast<uint64_t>(v.i);
    case NumberKind::Unsigned: return v.u;
    case NumberKind::Float:
      // Negative fractions, zero and NaN all give 0; other floats lose their fraction, so 2.7
      // gives 2.
      if (!(v.f > 0.0)) return 0;
      if (v.f >= 1.8e19) return std::numeric_limits<uint64_t>::max();
      return static_cast<uint64_t>(v.f);
  }
  return 0;
}

double Json::get_double() const {
  if (type_ != Type::Number) return 0.0;
  const NumberValue v = read_number(doc_->token(index_));
  switch (v.kind) {
    case NumberKind::Signed: return static_cast<double>(v.i);
    case NumberKind::Unsigned: return static_cast<double>(v.u);
    case NumberKind::Float: return v.f;
  }
  return 0.0;
}

std::string_view Json::raw_string() const {
  if (type_ != Type::String) return {};
  const std::string_view t = doc_->token(index_);
  return t.substr(1, t.size() - 2);
}

// Counts escapes as written, which makes it an upper bound on the unescaped length at no cost of
// decoding.
std::size_t Json::raw_size() const { return raw_string().size(); }

std::string Json::get_string() const {
  const std::string_view raw = raw_string();
  std::string out;
  if (raw.find('\\') == std::string_view::npos) {
    out.assign(raw);
  } else {
    unescape(raw, out);
  }
  return out;
}

// The view points into the document's text, or into scratch when there are escapes. In that case
// it lasts until scratch is next changed, so two views held together need two scratch strings.
std::string_view Json::get_string_view(std::string& scratch) const {
  const std::string_view raw = raw_string();
  if (raw.find('\\') == std::string_view::npos) return raw;
  scratch.clear();
  unescape(raw, scratch);
  return scratch;
}

std::size_t Json::size() const {
  if (type_ != Type::Array && type_ != Type::Object) return 0;
  std::size_t count = 0;
  const uint32_t end = next_index();
  // Walks the direct children, so the cost grows with their number. Keys and values are siblings
  // on the tape: {"a":[1,2]} counts two, halved to one member.
  for (uint32_t i = index_ + 1; i < end; i = doc_->at(i).next_index()) ++count;
  return type_ == Type::Object ? count / 2 : count;
}

// Steps from the first element at each call, so indexing through a long array in a loop takes
// quadratic time. An index past the end gives an empty Json.
Json Json::operator[](std::size_t n) const {
  if (type_ != Type::Array) return Json{};
  const uint32_t end = next_index();
  uint32_t i = index_ + 1;
  for (std::size_t k = 0; k < n && i < end; ++k) i = doc_->at(i).next_index();
  return i < end ? doc_->at(i) : Json{};
}

namespace {

// Whether the JSON string `key` says `want`.
bool key_equals(const Json& key, std::string_view want) {
  const std::string_view raw = key.raw_string();
  if (raw.find('\\') == std::string_view::npos) return raw == want;
  // Rules out a longer key before paying for the unescaped copy.
  if (raw.size() < want.size()) return false;  // an escape never makes text longer
  return key.get_string() == want;
}

}  // namespace

// Goes through all members without stopping at a match, so the last of equal keys wins:
// {"a":1,"a":2} gives 2.
Json Json::find(std::string_view key) const {
  Json found;
  for_each_member([&](const Json& k, const Json& v) {
    if (key_equals(k, key)) found = v;
  });
  return found;
}

// Orders members by the bytes of their unescaped keys and sorts tape indices, not copies of the
// text. Keys with escapes are decoded again at each comparison.
void Json::for_each_sorted_member(const std::function<void(Json, Json)>& fn) const {
  if (type_ != Type::Object) return;
  // Key indices, in the text's order; the value follows its key.
  std::vector<uint32_t> keys;
  for_each_member([&](const Json& k, const Json&) { keys.push_back(k.index_); });
  auto text_of = [&](uint32_t i, std::string& scratch) -> std::string_view {
    const Json k = doc_->at(i);
    const std::string_view raw = k.raw_string();
    if (raw.find('\\') == std::string_view::npos) return raw;
    scratch = k.get_string();
    return scratch;
  };
  // Two strings, because both sides of a comparison may be escaped and must stay readable
  // together.
  std::string a_scratch, b_scratch;
  std::stable_sort(keys.begin(), keys.end(), [&](uint32_t a, uint32_t b) {
    return text_of(a, a_scratch) < text_of(b, b_scratch);
  });
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Of equal keys (kept in text order by the stable sort) the last wins.
    if (i + 1 < keys.size() && text_of(keys[i], a_scratch) == text_of(keys[i + 1], b_scratch)) continue;
    // A key takes one entry, so its value is always at the next index.
    fn(doc_->at(keys[i]), doc_->at(keys[i] + 1));
  }
}

}  // namespace morvane::embed::tokenizer
