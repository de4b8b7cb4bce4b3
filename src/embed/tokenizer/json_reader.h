// Reading tokenizer files: a compact read-only document over the file's
// text, with the number semantics of the JSON reader the reference
// tokenizer uses.
//
// Tokenizer files come from model hubs, and a damaged or hostile one must
// not take more than a small multiple of its size to load. A general DOM
// spends 16 to 100 bytes on a value that takes two bytes of text ("0,"), so
// the document here is a tape of 8 bytes per value that points back into the
// text: strings are unescaped and numbers converted only when read.
//
// The reference's reader does not round every decimal number correctly: it
// gathers at most the digits that fit a 64-bit unsigned integer, converts
// them to a double and scales by one power of ten. For about one score in
// seven of a real Unigram vocabulary the result is one unit in the last
// place away from the correctly rounded value, and where segmentations
// nearly tie that difference decides which one wins, so scores must be read
// the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The largest text a JsonDoc holds (its offsets are 28 bits wide).
inline constexpr std::size_t MAX_JSON_DOC_BYTES = (std::size_t{1} << 28) - 1;

class JsonDoc;

// One value of a JsonDoc, or none (a key that is absent). A small handle:
// copy it freely; it is valid while its document lives.
class Json {
 public:
  enum class Type : uint8_t { None, Null, False, True, Number, String, Array, Object };

  Json() = default;

  Type type() const { return type_; }
  // Absent (a key not found) or JSON null: what the readers treat alike.
  bool is_null() const { return type_ == Type::None || type_ == Type::Null; }
  bool is_boolean() const { return type_ == Type::False || type_ == Type::True; }
  bool is_number() const { return type_ == Type::Number; }
  // An integer that fits 64 bits (signed, or unsigned when not negative);
  // larger integers and "-0" are floats, as in the reference.
  bool is_number_integer() const;
  bool is_number_unsigned() const;
  bool is_string() const { return type_ == Type::String; }
  bool is_array() const { return type_ == Type::Array; }
  bool is_object() const { return type_ == Type::Object; }

  bool get_bool() const { return type_ == Type::True; }
  // Numbers: the integer value (floats truncated, saturating), or the
  // double the reference's reader makes of the text.
  int64_t get_int64() const;
  uint64_t get_uint64() const;
  double get_double() const;
  // A string's text, unescaped.
  std::string get_string() const;
  // A string's text without copying when it holds no escape; otherwise
  // unescaped into `scratch`.
  std::string_view get_string_view(std::string& scratch) const;
  // A string's raw text between its quotes (escapes as written).
  std::string_view raw_string() const;
  // The length of the raw text: an upper bound of the unescaped length.
  std::size_t raw_size() const;

  // Elements of an array, members of an object (each key counted), else 0.
  // Linear in the count.
  std::size_t size() const;
  // The i-th element of an array (linear in i), or none.
  Json operator[](std::size_t i) const;
  // The value of the last member named `key` (a later duplicate wins, as in
  // the reference), or none.
  Json find(std::string_view key) const;

  // Walks the elements of an array in order.
  class ArrayIterator;
  ArrayIterator begin() const;
  ArrayIterator end() const;

  // Calls fn(key, value) for each member ordered by key, one per key (the
  // last of duplicates): the order in which the reference visits an
  // object's entries.
  void for_each_sorted_member(const std::function<void(Json, Json)>& fn) const;

  // Calls fn(key, value) for each member in the text's order, duplicates
  // included; `key` is a Json string.
  template <typename Fn>
  void for_each_member(Fn&& fn) const;

 private:
  friend class JsonDoc;
  Json(const JsonDoc* doc, uint32_t index, Type type) : doc_(doc), index_(index), type_(type) {}
  // The index just past this value and everything inside it.
  uint32_t next_index() const;

  const JsonDoc* doc_ = nullptr;
  uint32_t index_ = 0;
  Type type_ = Type::None;
};

// A parsed document. It borrows the text: keep the text alive and unchanged
// while the document (or any Json of it) is used. Not copyable.
class JsonDoc {
 public:
  // Parses `text` as the reference's reader does: nullopt on a syntax error
  // (invalid UTF-8 in a string included), a number the reader refuses, a
  // text longer than MAX_JSON_DOC_BYTES, or nesting of util::MAX_JSON_DEPTH
  // levels or more. A leading UTF-8 BOM is accepted.
  static std::unique_ptr<JsonDoc> parse(std::string_view text);

  Json root() const { return at(0); }
  // Bytes held besides the text.
  std::size_t memory() const { return tape_.capacity() * sizeof(Entry); }

 private:
  friend class Json;
  friend class Json::ArrayIterator;
  // One value: where its text starts, its type, and for strings and
  // numbers the length of its text, for containers the index past it.
  struct Entry {
    uint32_t offset;
    uint32_t aux;  // type in the low 4 bits, the length or index above
  };
  explicit JsonDoc(std::string_view text) : text_(text) {}
  Json at(uint32_t index) const;
  uint32_t payload(uint32_t index) const { return tape_[index].aux >> 4; }
  std::string_view token(uint32_t index) const { return text_.substr(tape_[index].offset, payload(index)); }
  bool build(std::size_t values);

  std::string_view text_;
  std::vector<Entry> tape_;
};

class Json::ArrayIterator {
 public:
  Json operator*() const;
  ArrayIterator& operator++();
  bool operator==(const ArrayIterator& o) const { return index_ == o.index_; }
  bool operator!=(const ArrayIterator& o) const { return index_ != o.index_; }

 private:
  friend class Json;
  ArrayIterator(const JsonDoc* doc, uint32_t index) : doc_(doc), index_(index) {}
  const JsonDoc* doc_;
  uint32_t index_;
};

inline Json::ArrayIterator Json::begin() const {
  return ArrayIterator(doc_, type_ == Type::Array ? index_ + 1 : index_);
}
inline Json::ArrayIterator Json::end() const { return ArrayIterator(doc_, type_ == Type::Array ? next_index() : index_); }
inline Json Json::ArrayIterator::operator*() const { return doc_->at(index_); }
inline Json::ArrayIterator& Json::ArrayIterator::operator++() {
  index_ = doc_->at(index_).next_index();
  return *this;
}

template <typename Fn>
void Json::for_each_member(Fn&& fn) const {
  if (type_ != Type::Object) return;
  const uint32_t end = next_index();
  uint32_t i = index_ + 1;
  while (i < end) {
    const Json key = doc_->at(i);
    const Json value = doc_->at(i + 1);
    fn(key, value);
    i = value.next_index();
  }
}

}  // namespace morvane::embed::tokenizer
