// Small typed readers for the tokenizer's JSON sections: a missing or null
// key gives the default; a key of the wrong type is a load failure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/util/error.h"
#include "embed/tokenizer/json_reader.h"

namespace morvane::embed::tokenizer {

[[noreturn]] inline void load_error(const std::string& what) { throw Error("tokenizer: " + what); }

// `text` for an error message: at most a line's worth, cut at a character
// boundary (a vocabulary token can be as long as the file).
inline std::string clip(std::string_view text) {
  constexpr std::size_t LIMIT = 120;
  if (text.size() <= LIMIT) return std::string(text);
  std::size_t cut = LIMIT;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "...";
}

// The value of `key` in object `j`, or none when `j` is no object or the
// key is absent or null.
inline Json find_key(const Json& j, std::string_view key) {
  if (!j.is_object()) return Json{};
  Json v = j.find(key);
  return v.is_null() ? Json{} : v;
}

inline bool read_bool(const Json& j, std::string_view key, bool fallback) {
  const Json v = find_key(j, key);
  if (v.is_null()) return fallback;
  if (!v.is_boolean()) load_error("\"" + std::string(key) + "\" is not a boolean");
  return v.get_bool();
}

inline std::optional<std::string> read_string(const Json& j, std::string_view key) {
  const Json v = find_key(j, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) load_error("\"" + std::string(key) + "\" is not a string");
  return v.get_string();
}

inline std::optional<uint64_t> read_uint(const Json& j, std::string_view key) {
  const Json v = find_key(j, key);
  if (v.is_null()) return std::nullopt;
  if (!v.is_number_unsigned()) {
    if (v.is_number_integer() && v.get_int64() >= 0) return static_cast<uint64_t>(v.get_int64());
    load_error("\"" + std::string(key) + "\" is not a non-negative integer");
  }
  return v.get_uint64();
}

// The largest token id or type id: the reference keeps them in 32 bits
// and refuses a file with any other.
inline constexpr uint64_t MAX_TOKEN_ID = UINT32_MAX;

// `v` as an id: an integer from 0 to MAX_TOKEN_ID written without a
// fraction or exponent ("1.0" and "-0" are floats to the reference's
// reader), else nullopt.
inline std::optional<int64_t> as_token_id(const Json& v) {
  if (!v.is_number_unsigned() || v.get_uint64() > MAX_TOKEN_ID) return std::nullopt;
  return static_cast<int64_t>(v.get_uint64());
}

// The words of a load error about an id that as_token_id() refuses.
inline std::string not_a_token_id(std::string_view what) {
  return std::string(what) + " is not an integer from 0 to " + std::to_string(MAX_TOKEN_ID);
}

// An optional id of `j` under `key` (absent or null: nullopt).
inline std::optional<int64_t> read_token_id(const Json& j, std::string_view key) {
  const Json v = find_key(j, key);
  if (v.is_null()) return std::nullopt;
  const std::optional<int64_t> id = as_token_id(v);
  if (!id) load_error(not_a_token_id("\"" + std::string(key) + "\""));
  return id;
}

inline std::string type_of(const Json& section, std::string_view what) {
  auto t = read_string(section, "type");
  if (!t) load_error(std::string(what) + " without a \"type\"");
  return *t;
}

}  // namespace morvane::embed::tokenizer
